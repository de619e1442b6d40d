// Test support: running the helper program as the "other process".
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "testing/machine_root.h"

namespace vexa::platform::testhelp {

inline std::wstring HelperPath() { return JoinPath(ProgramFolder(), L"vexa_platform_helper"); }

// Starts the helper; the test fails when it cannot.
inline ProcessHandle StartHelper(const std::vector<std::wstring>& args) {
  ProcessHandle process;
  Result r = Process::Start(HelperPath(), args, process);
  EXPECT_EQ(r, 0) << "cannot start the helper";
  return process;
}

// Runs a started program to its end and returns its exit code (or 1000 when
// it did not end within 20 s; it is then killed).
inline Dword WaitForExit(const ProcessHandle& process) {
  if (!process) return 1001;
  if (WaitForSingle(process, 20000) != kWaitObject0) {
    (void)process->Terminate(1000);  // a failed kill shows as the time-out below
    (void)WaitForSingle(process, 5000);
    return 1000;
  }
  return process->ExitCode();
}

// Runs the helper to its end and returns its exit code (see WaitForExit).
inline Dword RunHelper(const std::vector<std::wstring>& args) {
  return WaitForExit(StartHelper(args));
}

// The user and group "nobody", for checks that permissions must bind.
constexpr unsigned kUnprivilegedId = 65534;

// Runs the helper as an unprivileged user: as ourselves unless we are the
// superuser, then as "nobody" through setpriv.
inline Dword RunHelperUnprivileged(const std::vector<std::wstring>& args) {
  if (::geteuid() != 0) return RunHelper(args);
  const std::wstring id = std::to_wstring(kUnprivilegedId);
  std::vector<std::wstring> all{L"--reuid=" + id, L"--regid=" + id, L"--clear-groups",
                                HelperPath()};
  all.insert(all.end(), args.begin(), args.end());
  ProcessHandle process;
  EXPECT_EQ(Process::Start(L"/usr/bin/setpriv", all, process), 0) << "cannot start setpriv";
  return WaitForExit(process);
}

// Waits until a file exists (the helper's "ready" mark).
inline bool WaitForFile(const std::wstring& path, Dword timeoutMs = 20000) {
  for (Dword waited = 0; waited < timeoutMs; waited += 5) {
    if (FileExists(path)) return true;
    SleepMs(5);
  }
  return FileExists(path);
}

// Kills a helper that is still running at the end of a test.
class HelperGuard {
 public:
  explicit HelperGuard(ProcessHandle p) : p_(std::move(p)) {}
  HelperGuard(const HelperGuard&) = delete;
  HelperGuard& operator=(const HelperGuard&) = delete;
  ~HelperGuard() {
    if (p_ && !p_->Finished()) {
      (void)p_->Terminate(1);  // one that cannot be killed has ended meanwhile
      (void)WaitForSingle(p_, 5000);
    }
  }
  const ProcessHandle& get() const { return p_; }

 private:
  ProcessHandle p_;
};

// A fresh machine root per test.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::make_unique<testkit::TemporaryMachineRoot>(); }
  void TearDown() override { root_.reset(); }
  const std::wstring& Root() const { return root_->path(); }

 private:
  std::unique_ptr<testkit::TemporaryMachineRoot> root_;
};

}  // namespace vexa::platform::testhelp
