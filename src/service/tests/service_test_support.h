// Fixture of the service's tests: a fresh machine root with debug logging of
// every component into "service.txt", and helpers to run the real
// vexaservice program as a child process and to read its log lines.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "service/ServiceHelpers.h"
#include "service/ServiceModule.h"
#include "service/TaskTracker.h"
#include "testing/machine_root.h"

namespace vexa::servicetest {

namespace vp = vexa::platform;

// Stops a child process that is still running when the test ends.
class ChildGuard {
 public:
  explicit ChildGuard(vp::ProcessHandle p = nullptr) : p_(std::move(p)) {}
  ~ChildGuard() { Stop(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void Reset(vp::ProcessHandle p) {
    Stop();
    p_ = std::move(p);
  }
  const vp::ProcessHandle& get() const { return p_; }
  void Stop() {
    if (p_ && !p_->Finished()) {
      (void)p_->Terminate(1);             // it may have ended meanwhile
      (void)vp::WaitForSingle(p_, 5000);  // reaps it; nobody reads its code
    }
  }

 private:
  vp::ProcessHandle p_;
};

class ServiceTest : public testkit::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Children must not believe the service manager started them.
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID", vp::kServiceDispatchVariable}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    // The tracker lives as long as the process: a stop an earlier test made
    // must not refuse this test's tasks.
    Telemetry::TaskTracker::Instance().Reopen();
    SetLogValue(L"bDebugEnable", vp::Dword{1});
    WriteOnlyTopic(L"service", {{L"filter", std::wstring(L"*.*.*")},
                                {L"filename", std::wstring(L"service.txt")}});
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    MachineRootTest::TearDown();
  }

  static std::wstring ServicePath() {
    const char* bin = std::getenv("VEXA_BIN_DIR");
    return vp::JoinPath(vp::Utf8ToWide(bin != nullptr ? bin : "."), L"vexaservice");
  }

  static vp::ProcessHandle StartService(const std::vector<std::wstring>& args) {
    vp::ProcessHandle process;
    EXPECT_EQ(vp::Process::Start(ServicePath(), args, process), vp::kErrorSuccess);
    return process;
  }

  // Waits for the child's end; 1000 when it did not end in time (then it is
  // killed).
  static vp::Dword WaitExit(const vp::ProcessHandle& process, vp::Dword timeoutMs = 20000) {
    if (!process) return 1001;
    if (vp::WaitForSingle(process, timeoutMs) != vp::kWaitObject0) {
      (void)process->Terminate(1000);          // it may have ended meanwhile
      (void)vp::WaitForSingle(process, 5000);  // reaps it; the outcome is known
      return 1000;
    }
    return process->ExitCode();
  }

  static vp::Dword RunService(const std::vector<std::wstring>& args) {
    return WaitExit(StartService(args));
  }

  // Polls `condition` until it holds or `timeoutMs` passes.
  template <typename Condition>
  static bool WaitUntil(Condition condition, vp::Dword timeoutMs = 20000) {
    for (vp::Dword waited = 0; waited < timeoutMs; waited += 10) {
      if (condition()) return true;
      vp::SleepMs(10);
    }
    return condition();
  }

  // True once a "Start" process holds the shared stop event.
  static bool StopEventExists() {
    vp::NamedEventHandle event;
    return vp::NamedEvent::Open(Telemetry::kStopEventName, event) == vp::kErrorSuccess;
  }

  // Starts "vexaservice <args>", waits until it runs, stops it with a
  // "Stop" process and returns the exit codes of both.
  std::pair<vp::Dword, vp::Dword> StartThenStop(const std::vector<std::wstring>& args) {
    ChildGuard start(StartService(args));
    EXPECT_TRUE(WaitUntil([&] { return StopEventExists() || start.get()->Finished(); }));
    const vp::Dword stopCode = RunService({L"/Stop"});
    const vp::Dword startCode = WaitExit(start.get());
    return {startCode, stopCode};
  }

  // The messages of the service's log lines, in order.
  std::vector<std::string> ServiceMessages() const {
    std::string text = ReadLog(L"service.txt");
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<std::string> out;
    const std::string marker = "(TelemetryService.) ";
    for (const std::string& line : SplitLines(text)) {
      const std::size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

  // Index of the first message at or after `from` that starts with `prefix`,
  // or -1.
  static int Find(const std::vector<std::string>& messages, const std::string& prefix,
                  int from = 0) {
    for (int i = from; i < static_cast<int>(messages.size()); ++i) {
      if (messages[i].rfind(prefix, 0) == 0) return i;
    }
    return -1;
  }

  static std::string Joined(const std::vector<std::string>& messages) {
    std::string out;
    for (const std::string& m : messages) out += "  " + m + "\n";
    return out;
  }

  // A text under the product key; empty when it cannot be read.
  static std::wstring ProductString(const std::wstring& name) {
    vp::RegistryKey key;
    std::wstring text;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                              vp::RegistryAccess::Read, vp::RegistryView::Default,
                              key) == vp::kErrorSuccess) {
      if (key.QueryString(name, text) != vp::kErrorSuccess) text.clear();
    }
    return text;
  }
  static std::wstring StoredMachineId() { return ProductString(L"szMachineID"); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace vexa::servicetest
