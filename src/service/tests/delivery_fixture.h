// Fixture of the collection and delivery tests: a program folder staged under
// the machine root (the built modules, and either the real or the stand-in
// rule engine), the agent stand-in running in this process, the service bound
// to it and both opt-ins set.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>

#include "agent_fixture.h"
#include "common/product_helpers.h"
#include "platform/bytes.h"
#include "platform/system.h"
#include "service/Aggregator.h"
#include "testing/child_process.h"
#include "testing/store_seeder.h"

namespace vexa::servicetest {

namespace fs = std::filesystem;

inline const char kCollectionTaskId[] = "{E3351F27-82DF-4273-A4A9-3A422D6F691D}";

class DeliveryTest : public AgentStandInTest {
 protected:
  enum class Engine { kFake, kReal, kNone };

  void SetUp() override {
    AgentStandInTest::SetUp();
    SetValue(testkit::kProductKey, L"szMachineID",
             std::wstring(L"0f0e0d0c-0b0a-0908-0706-050403020100"));
    SetValue(testkit::kProductKey, L"optIn", vp::Dword{1});
    SetValue(testkit::kProductKey, L"ServerOptIn", vp::Dword{1});
    // A product updater started a day ago: no product update is due.
    SetValue(
        testkit::kProductKey, L"szLastUpdChkTime",
        std::to_wstring(std::stoll(TelemetryCommonUtils::GetCurrentTimeMsString()) - 86400000));
    StageProgramFolder(Engine::kFake);
  }
  void TearDown() override {
    AgentStandInTest::TearDown();
    vp::SetProgramFolderForTesting(L"");
  }

  fs::path Program() const { return fs::path(testkit::Narrow(InstallFolder())); }

  // The built modules, linked into the program folder, with the rule engine
  // asked for.
  void StageProgramFolder(Engine engine) {
    const fs::path bin(testkit::Narrow(testkit::BinFolder()));
    const fs::path program = Program();
    fs::create_directories(program);
    for (const char* name :
         {"vexashared.so", "cjson.so", "vexasender.so", "cvncryptc.so", "telemetrypubkey.bin"}) {
      fs::remove(program / name);
      fs::create_symlink(bin / name, program / name);
    }
    // The agent's clock is the system's, the service's the fixed test clock:
    // a scheduled task would be due at once. Tests run their tasks themselves.
    std::string config = testkit::ReadAll(bin / "Config.xml");
    const std::size_t enabled = config.find("enabled=\"1\"");
    if (enabled != std::string::npos) config.replace(enabled, 11, "enabled=\"0\"");
    fs::remove(program / "Config.xml");
    testkit::WriteAll(program / "Config.xml", config);
    fs::remove_all(program / "Content");
    fs::create_directory_symlink(bin / "Content", program / "Content");
    fs::remove(program / "vexarules.so");
    if (engine == Engine::kFake) {
      fs::create_symlink(bin.parent_path() / "tests/fake-engine/vexarules.so",
                         program / "vexarules.so");
    } else if (engine == Engine::kReal) {
      fs::create_symlink(bin / "vexarules.so", program / "vexarules.so");
    }
    vp::SetProgramFolderForTesting(InstallFolder());
  }

  // The rows the stand-in engine inserts at its next collect.
  void EngineRows(const std::vector<testkit::SeedRow>& rows) {
    std::string text;
    for (const auto& r : rows) text += r.key + " " + std::to_string(r.size) + "\n";
    testkit::WriteAll(fs::path(testkit::Narrow(Root())) / "Temp/fake-engine-rows.txt", text);
  }
  std::vector<std::string> EngineCalls() const {
    std::vector<std::string> out;
    std::string text =
        testkit::ReadAll(fs::path(testkit::Narrow(Root())) / "Temp/fake-engine-calls.txt");
    std::size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  void Seed(const std::vector<testkit::SeedRow>& rows) {
    std::string error;
    ASSERT_TRUE(testkit::SeedClientRows(InstallFolder(), rows, error)) << error;
  }
  testkit::StoreSnapshot Store() {
    testkit::StoreSnapshot snapshot;
    std::string error;
    EXPECT_TRUE(testkit::ReadStore(InstallFolder(), snapshot, error)) << error;
    return snapshot;
  }

  // One outbox entry: its correlation id and its bytes.
  struct Sent {
    std::uint32_t id;
    std::string bytes;
  };
  std::vector<Sent> Outbox() const {
    std::vector<Sent> out;
    const fs::path folder =
        fs::path(testkit::Narrow(Root())) / "ProgramData/Halbrook/Keystane/agent/outbox";
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".bin") files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return std::stoull(a.stem().string()) < std::stoull(b.stem().string());
    });
    for (const fs::path& f : files) {
      std::string bytes = testkit::ReadAll(f);
      const std::uint32_t id = bytes.size() >= 4 ? vp::LoadLe32(bytes, 0) : 0xFFFFFFFFu;
      out.push_back({id, bytes});
    }
    return out;
  }
  std::vector<std::uint32_t> OutboxIds() const {
    std::vector<std::uint32_t> ids;
    for (const Sent& s : Outbox()) ids.push_back(s.id);
    return ids;
  }

  // Starts an upload run on a thread of its own with the agent holding its
  // `nth` hand-over: true once the hand-over is held. The caller releases it
  // ("fault release") and joins the run.
  bool StartRunHeldAt(int nth, std::thread& run) {
    if (Agent({"fault", "sendfile", "hold:" + std::to_string(nth)}) != as::kExitDone) return false;
    run = std::thread([] {
      Telemetry::Aggregator aggregator;
      aggregator.run();
      aggregator.cleanup();
    });
    return WaitUntil([&] { return AgentText({"fault"}).find("held 1") != std::string::npos; });
  }

  // Runs the collection task and waits for its end: the cookie and the final
  // status as `run-task --wait` prints them.
  std::string RunCollection() {
    std::string out;
    EXPECT_EQ(Agent({"run-task", kCollectionTaskId, "--wait"}, &out), as::kExitDone) << out;
    return out;
  }
};

}  // namespace vexa::servicetest
