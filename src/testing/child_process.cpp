#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"

namespace vexa::testkit {

namespace vp = vexa::platform;

std::wstring BinFolder() {
  const char* bin = std::getenv("VEXA_BIN_DIR");
  return bin != nullptr && *bin != '\0' ? vp::Utf8ToWide(bin) : vp::ProgramFolder();
}

namespace {
// A program of the product, else a helper program of the tests beside the
// running test program (helpers are not staged with the product).
std::wstring ProgramPath(const std::wstring& name) {
  const std::wstring staged = vp::JoinPath(BinFolder(), name);
  if (vp::FileExists(staged)) return staged;
  const std::wstring beside = vp::JoinPath(vp::ProgramFolder(), name);
  return vp::FileExists(beside) ? beside : staged;
}
}  // namespace

vp::ProcessHandle StartProgram(const std::wstring& name, const std::vector<std::wstring>& args) {
  vp::ProcessHandle process;
  const vp::Result r = vp::Process::Start(ProgramPath(name), args, process);
  EXPECT_EQ(r, 0) << "cannot start " << vp::WideToUtf8(name);
  return process;
}

vp::Dword RunProgram(const std::wstring& name, const std::vector<std::wstring>& args,
                     vp::Dword timeoutMs) {
  vp::ProcessHandle process = StartProgram(name, args);
  if (!process) return kProgramNotStarted;
  if (vp::WaitForSingle(process, timeoutMs) != vp::kWaitObject0) {
    (void)process->Terminate(kProgramTimedOut);  // it may have ended meanwhile
    (void)vp::WaitForSingle(process, 5000);      // reaps it; the result is already known
    return kProgramTimedOut;
  }
  return process->ExitCode();
}

std::uint32_t RandomSeed(const char* variable) {
  if (const char* v = std::getenv(variable)) {
    return static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
  }
  return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace vexa::testkit
