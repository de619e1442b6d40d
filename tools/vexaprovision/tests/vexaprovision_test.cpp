// Runs vexaprovision against a temporary machine root and checks the values
// it leaves in the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/machine_root.h"

namespace vexa::platform {
namespace {

class VexaprovisionTest : public testkit::MachineRootTest {
 protected:
  // Runs the tool with TZ set to `zone`; returns its exit code. Unless the
  // arguments name them, the build's stand-ins are the LPC runtime and COM
  // server: the tool's own default is the stand-ins' install beside the
  // installed product, which a build has not.
  static Dword Run(std::vector<std::wstring> args, const char* zone = "UTC") {
    const auto named = [&args](const wchar_t* option) {
      return std::find(args.begin(), args.end(), option) != args.end();
    };
    if (!named(L"--lpc-runtime")) {
      args.insert(args.end(), {L"--lpc-runtime", Utf8ToWide(VEXA_LPC_RUNTIME_DIR)});
    }
    if (!named(L"--zeb-server")) {
      args.insert(args.end(), {L"--zeb-server", Utf8ToWide(VEXA_ZEB_SERVER_PATH)});
    }
    return RunAsIs(args, zone);
  }
  static Dword RunAsIs(const std::vector<std::wstring>& args, const char* zone = "UTC") {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TZ", zone, 1);
    ProcessHandle process;
    const Result started = Process::Start(Utf8ToWide(VEXAPROVISION_PATH), args, process);
    if (previous != nullptr) {
      ::setenv("TZ", saved.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    if (started != kErrorSuccess) return 1001;
    if (WaitForSingle(process, 20000) != kWaitObject0) {
      (void)process->Terminate(1000);      // it may have ended meanwhile
      (void)WaitForSingle(process, 5000);  // reaps it; the outcome is known
      return 1000;
    }
    return process->ExitCode();
  }

  static std::wstring Text(RegistryRoot root, const std::wstring& key, const std::wstring& name) {
    RegistryKey k;
    std::wstring value = L"<missing>";
    if (RegistryKey::Open(root, key, RegistryAccess::Read, RegistryView::Default, k) ==
        kErrorSuccess) {
      const Result r = k.QueryString(name, value);
      if (r != kErrorSuccess) value = r == kErrorFileNotFound ? L"<missing>" : L"<unreadable>";
    }
    return value;
  }
  static std::int32_t Number(const std::wstring& key, const std::wstring& name) {
    RegistryKey k;
    Dword value = 0xDEADu;
    if (RegistryKey::Open(RegistryRoot::LocalMachine, key, RegistryAccess::Read,
                          RegistryView::Default, k) == kErrorSuccess) {
      if (k.QueryDword(name, value) != kErrorSuccess) value = 0xBADu;
    }
    return static_cast<std::int32_t>(value);
  }

  static constexpr const wchar_t* kAgentKey =
      L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000";
  static constexpr const wchar_t* kZoneKey =
      L"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
};

TEST_F(VexaprovisionTest, WritesTheProductAndAgentValues) {
  ASSERT_EQ(
      Run({L"--install-dir", L"/opt/vexa/bin", L"--use-ipc", L"0", L"--product-version", L"2.5.1"}),
      0u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, testkit::kProductKey, L"szInstallDir"),
            L"/opt/vexa/bin");
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, testkit::kProductKey, L"Data Path"),
            JoinPath(Root(), L"ProgramData/Corvane/Telemetry"));
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, kAgentKey, L"Install Path"), L"/opt/vexa/bin");
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, kAgentKey, L"Version"), L"2.5.1");
  EXPECT_EQ(Number(kAgentKey, L"Use Ipc"), 0);
  EXPECT_EQ(Text(RegistryRoot::Users, L".DEFAULT\\Control Panel\\International", L"sShortDate"),
            L"M/d/yyyy");

  // Defaults: the agent allows local communication.
  ASSERT_EQ(Run({}), 0u);
  EXPECT_EQ(Number(kAgentKey, L"Use Ipc"), 1);
}

TEST_F(VexaprovisionTest, WritesTheLpcRuntimeAndThePlugInKeysOfTheUpdaters) {
  const std::wstring framework = L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework";
  const std::wstring plugins = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\";
  const std::wstring lpc = JoinPath(Root(), L"agent/lpc");
  ASSERT_EQ(CreateDirectories(lpc), kErrorSuccess);
  ASSERT_EQ(Run({L"--lpc-runtime", lpc}), 0u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, framework, L"KV_LPC_RUNTIME"), lpc);
  for (const wchar_t* id : {L"KVRFRSH_3000", L"VEXAUPDT1000"}) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Open(RegistryRoot::LocalMachine, plugins + id, RegistryAccess::Read,
                                RegistryView::Default, key),
              kErrorSuccess)
        << WideToUtf8(id);
  }
  ASSERT_EQ(Run({}), 0u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, framework, L"KV_LPC_RUNTIME"),
            Utf8ToWide(VEXA_LPC_RUNTIME_DIR));
  EXPECT_EQ(Run({L"--lpc-runtime"}), 2u);
}

TEST_F(VexaprovisionTest, RegistersTheFrameworkComServer) {
  const std::wstring key =
      L"Software\\Classes\\CLSID\\{50CCECAC-7286-4CA0-9AD0-E309A2318482}\\InprocServer32";
  ASSERT_EQ(Run({}), 0u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, key, L""), Utf8ToWide(VEXA_ZEB_SERVER_PATH));
  const std::wstring module = JoinPath(Root(), L"agent/zebserver.so");
  ASSERT_EQ(CreateDirectories(ParentFolder(module)), kErrorSuccess);
  ASSERT_EQ(WriteFileAtomically(module, "module"), kErrorSuccess);
  ASSERT_EQ(Run({L"--zeb-server", module}), 0u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, key, L""), module);
  EXPECT_EQ(Run({L"--zeb-server"}), 2u);
}

// A registry that names a missing runtime or server makes every update fail:
// the tool refuses (exit 1) and writes nothing. Its own defaults are the
// stand-ins' install beside the installed product, which a build has not.
TEST_F(VexaprovisionTest, RefusesStandInsThatDoNotExist) {
  const std::wstring missing = JoinPath(Root(), L"gone");
  const std::wstring folder = JoinPath(Root(), L"afolder");
  ASSERT_EQ(CreateDirectories(folder), kErrorSuccess);
  const std::vector<std::vector<std::wstring>> cases = {
      {L"--lpc-runtime", missing},
      {L"--zeb-server", missing},
      {L"--zeb-server", folder},  // a folder is not a module
      {L"--lpc-runtime", Utf8ToWide(VEXA_ZEB_SERVER_PATH)},  // nor a file a folder
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(WideToUtf8(args[0] + L" " + args[1]));
    EXPECT_EQ(Run(args), 1u);
  }
  EXPECT_EQ(RunAsIs({}), 1u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, kAgentKey, L"Install Path"), L"<missing>");
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, testkit::kProductKey, L"szInstallDir"), L"<missing>");
}

// The product key names the data folder: when it cannot be made, the tool
// fails and writes nothing.
TEST_F(VexaprovisionTest, FailsWhenTheDataFolderCannotBeMade) {
  ASSERT_EQ(CreateDirectories(JoinPath(Root(), L"ProgramData")), kErrorSuccess);
  ASSERT_EQ(WriteFileAtomically(JoinPath(Root(), L"ProgramData/Corvane"), "a file"), kErrorSuccess);
  EXPECT_EQ(Run({}), 1u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, testkit::kProductKey, L"Data Path"), L"<missing>");
}

TEST_F(VexaprovisionTest, RefusesUnknownArguments) {
  EXPECT_EQ(Run({L"--use-ipc", L"2"}), 2u);
  EXPECT_EQ(Run({L"--frobnicate"}), 2u);
  EXPECT_EQ(Run({L"--product-version"}), 2u);
  EXPECT_EQ(Run({L"stray"}), 2u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, kAgentKey, L"Install Path"), L"<missing>");
  // --version tells the program's own version and writes nothing.
  EXPECT_EQ(Run({L"--version"}), 0u);
  EXPECT_EQ(Text(RegistryRoot::LocalMachine, kAgentKey, L"Install Path"), L"<missing>");
}

// The bias is minutes west of UTC: zones east of UTC have a negative one.
TEST_F(VexaprovisionTest, TimeZoneValuesFollowTheSystemZone) {
  struct Case {
    const char* tz;
    std::int32_t bias;
    std::vector<std::int32_t> activeBiases;
    const wchar_t* keyName;
    const wchar_t* display;
  };
  const std::vector<Case> cases = {
      {"UTC", 0, {0}, L"UTC", L"(UTC) Coordinated Universal Time"},
      {"IST-5:30", -330, {-330}, L"IST-5:30", L"(UTC+05:30) IST-5:30"},
      {"<-03>3", 180, {180}, L"<-03>3", L"(UTC-03:00) <-03>3"},
      {"EST5EDT,M3.2.0,M11.1.0",
       300,
       {300, 240},
       L"EST5EDT,M3.2.0,M11.1.0",
       L"(UTC-05:00) EST5EDT,M3.2.0,M11.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ASSERT_EQ(Run({}, c.tz), 0u);
    EXPECT_EQ(Number(kZoneKey, L"Bias"), c.bias);
    const std::int32_t active = Number(kZoneKey, L"ActiveTimeBias");
    EXPECT_NE(std::find(c.activeBiases.begin(), c.activeBiases.end(), active), c.activeBiases.end())
        << active;
    EXPECT_EQ(Text(RegistryRoot::LocalMachine, kZoneKey, L"TimeZoneKeyName"), c.keyName);
    const std::wstring zones = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\";
    EXPECT_EQ(Text(RegistryRoot::LocalMachine, zones + c.keyName, L"Display"), c.display);
  }
}

}  // namespace
}  // namespace vexa::platform
