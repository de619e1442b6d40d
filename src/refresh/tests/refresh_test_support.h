// Fixture of the updater's tests: a fresh machine root with the agent's
// "Use Ipc" switch on, and the scripted agent (played when a script is
// installed, as vexarefresh_scripted does) with its script and journal at
// hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scripted_agent.h"
#include "testing/machine_root.h"

namespace vexa::refreshtest {

namespace vp = vexa::platform;

inline const wchar_t kAgentPluginKey[] =
    L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000";

class RefreshTest : public testkit::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    SetValue(kAgentPluginKey, L"Use Ipc", vp::Dword{1});
    SetLogValue(L"bDebugEnable", vp::Dword{1});
    Telemetry::SetZEBWrapperMaker(Telemetry::MakeScriptedAgentOrBinding);
  }
  void TearDown() override {
    Telemetry::SetZEBWrapperMaker(nullptr);
    MachineRootTest::TearDown();
  }

  static void Script(const std::string& json) {
    testkit::WriteAll(testkit::Narrow(Telemetry::UpdaterScriptPath()), json);
  }

  // The "call" of every journal line, in order.
  static std::vector<std::string> Calls() {
    std::vector<std::string> out;
    const std::string text = testkit::ReadAll(testkit::Narrow(Telemetry::UpdaterJournalPath()));
    const std::string marker = "\"call\":\"";
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      const std::size_t start = at + marker.size();
      out.push_back(text.substr(start, text.find('"', start) - start));
    }
    return out;
  }
  static int Count(const std::vector<std::string>& calls, const std::string& call) {
    int n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }

  // "dwLastUpdateStatus" under the product key; nothing when missing.
  static bool LastStatus(vp::Dword& out) {
    vp::RegistryKey key;
    return vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                 vp::RegistryAccess::Read, vp::RegistryView::Default,
                                 key) == vp::kErrorSuccess &&
           key.QueryDword(L"dwLastUpdateStatus", out) == vp::kErrorSuccess;
  }
};

}  // namespace vexa::refreshtest
