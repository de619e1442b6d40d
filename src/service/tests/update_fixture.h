// Fixture of the update tests: the delivery fixture's program folder and
// bound service, with an updater program staged in the program folder (the
// stand-in that records its starts, the real one, or the tests' one playing
// the scripted agent) and helpers for Config.xml, the stand-in's records and
// the machine's processes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/agent_ipc.h"
#include "delivery_fixture.h"
#include "platform/file_ops.h"
#include "platform/module.h"
#include "service/CommonUtilsContext.h"
#include "service/ProductUpdate.h"

namespace vexa::servicetest {

inline const char kUpdateTaskId[] = "{C23E258C-9C5B-4D40-9C02-C53F1E6D58CD}";

class UpdateTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{1});
  }
  void TearDown() override {
    // No updater outlives its test.
    for (int i = 0; i < 3 && UpdaterRunning(); ++i) {
      StopRunningUpdater();
    }
    vp::SetFailingOpenForTesting(L"", 0);
    DeliveryTest::TearDown();
  }

  // Copies the updater (the stand-in, or the real program) and the modules
  // of the program folder the real one may load into the program folder:
  // copies, as an installed product has them.
  void StageUpdater(bool real) {
    const fs::path bin(testkit::Narrow(testkit::BinFolder()));
    StageUpdaterProgram(real ? bin / "vexarefresh"
                             : bin.parent_path() / "tests/fake-refresh/vexarefresh");
  }
  // The same with the updater of the tests that plays the scripted agent.
  void StageScriptedUpdater() {
    const fs::path bin(testkit::Narrow(testkit::BinFolder()));
    StageUpdaterProgram(bin.parent_path() / "tests/vexarefresh_scripted");
  }
  void StageUpdaterProgram(const fs::path& program) {
    const fs::path bin(testkit::Narrow(testkit::BinFolder()));
    fs::copy_file(program, Program() / "vexarefresh", fs::copy_options::overwrite_existing);
    std::vector<std::wstring> modules;
    ASSERT_EQ(vp::ProgramFolderModules(vp::Utf8ToWide((bin / "vexarefresh").string()), modules),
              vp::kErrorSuccess);
    for (const std::wstring& module : modules) {
      const std::string name = vp::WideToUtf8(module);
      fs::remove(Program() / name);
      fs::copy_file(bin / name, Program() / name);
    }
  }

  // Replaces the attributes of the Config.xml elements <updatetask> and
  // <contentupdate>, and drops the working copy so that the next read takes
  // the new file.
  void UpdateConfig(const std::string& updatetask, const std::string& contentupdate) {
    std::string config = testkit::ReadAll(Program() / "Config.xml");
    config = std::regex_replace(config, std::regex("<updatetask[^>]*/>"),
                                "<updatetask " + updatetask + "/>");
    config = std::regex_replace(config, std::regex("<contentupdate[^>]*/>"),
                                "<contentupdate " + contentupdate + "/>");
    fs::remove(Program() / "Config.xml");
    testkit::WriteAll(Program() / "Config.xml", config);
    fs::remove(fs::path(testkit::Narrow(Telemetry::WorkingConfigPath())));
  }

  // The stand-in's orders: its run time and the status it records.
  void FakeOrders(unsigned runMs, int status = -1) {
    std::string text = "runMs " + std::to_string(runMs) + "\n";
    if (status >= 0) text += "status " + std::to_string(status) + "\n";
    testkit::WriteAll(fs::path(testkit::Narrow(Root())) / "Temp/fake-refresh-orders.txt", text);
  }

  // One start of the stand-in.
  struct FakeStart {
    std::string pid, exe, cwd;
    int nice = 0;
    bool sessionLeader = false;
    std::string folderMode, folderFiles;
    std::vector<std::string> args;
  };
  std::vector<std::vector<std::string>> FakeRecords() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(fs::path(testkit::Narrow(Root())) / "Temp/fake-refresh-calls.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      std::string f;
      while (std::getline(ss, f, '\t')) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  }
  std::vector<FakeStart> FakeStarts() const {
    std::vector<FakeStart> out;
    for (const auto& r : FakeRecords()) {
      if (r.size() < 8 || r[0] != "start") continue;
      FakeStart s{r[1], r[2], r[3], std::stoi(r[4]), r[5] == "1", r[6], r[7], {}};
      s.args.assign(r.begin() + 8, r.end());
      out.push_back(s);
    }
    return out;
  }
  // The descriptors above stderr the stand-in with `pid` found open at its start.
  std::string FakeInheritedDescriptors(const std::string& pid) const {
    for (const auto& r : FakeRecords()) {
      if (r.size() >= 2 && r[0] == "fds" && r[1] == pid) return r.size() > 2 ? r[2] : "";
    }
    return "(no record)";
  }
  // How the stand-in with `pid` ended; "" while it runs.
  std::string FakeEnd(const std::string& pid) const {
    for (const auto& r : FakeRecords()) {
      if (r.size() == 3 && r[0] == "end" && r[1] == pid) return r[2];
    }
    return "";
  }
  void ClearFakeRecords() {
    fs::remove(fs::path(testkit::Narrow(Root())) / "Temp/fake-refresh-calls.txt");
  }

  std::vector<std::wstring> TempFolders() const {
    std::vector<std::wstring> out;
    for (const auto& name : ListFolder(vp::JoinPath(Root(), L"Temp"))) {
      if (name.rfind(L"TEL", 0) == 0) out.push_back(name);
    }
    return out;
  }

  static bool UpdaterRunning() {
    vp::NamedEventHandle event;
    return vp::NamedEvent::Open(Telemetry::kUpdaterStopEventName, event) == vp::kErrorSuccess;
  }

  static void StopRunningUpdater() {
    {
      vp::NamedEventHandle event;
      if (vp::NamedEvent::Open(Telemetry::kUpdaterStopEventName, event) == vp::kErrorSuccess) {
        event->Set();
      }
    }  // our own handle would keep the event in existence
    (void)WaitUntil([] { return !UpdaterRunning(); }, 10000);
  }

  // Children of this process that ended and were never reaped.
  static std::vector<std::string> Zombies() {
    std::vector<std::string> out;
    const std::string self = std::to_string(::getpid());
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::stringstream rest(text.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (state == "Z" && ppid == self) out.push_back(e->d_name);
    }
    ::closedir(dir);
    return out;
  }

  // The product key's value, or `fallback` when it is missing.
  static vp::Dword ProductDwordOr(const wchar_t* name, vp::Dword fallback) {
    vp::RegistryKey key;
    vp::Dword value = fallback;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                              vp::RegistryAccess::Read, vp::RegistryView::Default,
                              key) != vp::kErrorSuccess ||
        key.QueryDword(name, value) != vp::kErrorSuccess) {
      return fallback;
    }
    return value;
  }
  void DeleteProductValue(const wchar_t* name) {
    vp::RegistryKey key;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                              vp::RegistryAccess::Write, vp::RegistryView::Default,
                              key) == vp::kErrorSuccess) {
      (void)key.DeleteValue(name);  // missing already is fine
    }
  }
  Telemetry::TelemetryTaskEnforcementImpl* Task() {
    return dynamic_cast<Telemetry::TelemetryTaskEnforcementImpl*>(
        HLXExtension::HlxAgent::getInstance()->getTaskEnforcementService());
  }
};

}  // namespace vexa::servicetest
