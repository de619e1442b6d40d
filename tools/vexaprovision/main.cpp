// vexaprovision: writes the registry values a managed machine has into the
// machine root ($VEXA_ROOT), so the product can run there: the product key,
// the management agent's key for the product, the time-zone key taken from
// this system's zone, and the default user's regional date and time formats.
// The agent's LPC runtime and framework COM server it registers are taken from
// the stand-ins' install beside the product unless named on the command line;
// a file or folder that does not exist is never registered.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/product_helpers.h"
#include "common/tool_cli.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tools/tool_output.h"

using namespace vexa::platform;
namespace cli = TelemetryCommonUtils::cli;

namespace {

const char kUsage[] =
    "usage: vexaprovision [--install-dir <folder>] [--use-ipc <0|1>] [--product-version <text>]\n"
    "                     [--lpc-runtime <folder>] [--zeb-server <module>]\n"
    "       vexaprovision --help | --version\n"
    "\n"
    "  --install-dir  the product's program folder (default: this program's folder)\n"
    "  --use-ipc      the agent's \"Use Ipc\" switch (default 1)\n"
    "  --product-version\n"
    "                 the product version the agent reports (default " VEXA_PRODUCT_VERSION
    ")\n"
    "  --lpc-runtime  the folder of the agent's LPC runtime, KV_LPC_RUNTIME (default\n"
    "                 <program folder>/" VEXA_STANDINS_FROM_PROGRAM_FOLDER "/lpc)\n"
    "  --zeb-server   the agent framework's COM server module (default\n"
    "                 <program folder>/" VEXA_STANDINS_FROM_PROGRAM_FOLDER "/zebserver.so)\n"
    "\n"
    "The machine root is $VEXA_ROOT (or the platform's default root). The LPC runtime\n"
    "folder and the COM server module must exist.\n";

using TelemetryCommonUtils::kAgentProductKeyPath;
using TelemetryCommonUtils::kInternationalKeyPath;
using TelemetryCommonUtils::kProductKeyPath;
using TelemetryCommonUtils::kTimeZoneKeyPath;
using TelemetryCommonUtils::kTimeZonesKeyPath;

long long AsUtcSeconds(const std::tm& t) {
  return DaysFromCivil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                       static_cast<unsigned>(t.tm_mday)) *
             86400LL +
         t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

// Minutes east of UTC of this system's zone at `when`.
long OffsetMinutesAt(std::time_t when) {
  std::tm local = *std::localtime(&when);
  std::tm utc = *std::gmtime(&when);
  return static_cast<long>((AsUtcSeconds(local) - AsUtcSeconds(utc)) / 60);
}

// The zone's name: $TZ, /etc/timezone, or the zone file /etc/localtime names.
std::string ZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
  }
  std::string text;
  if (ReadFileBytes(L"/etc/timezone", text, 256) == kErrorSuccess) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
  }
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  const std::size_t at = target.find("zoneinfo/");
  if (!ec && at != std::string::npos) return target.substr(at + 9);
  return "UTC";
}

bool IsUtcName(const std::string& name) {
  for (const char* utc : {"UTC", "Etc/UTC", "Etc/Universal", "Universal", "Zulu", "Etc/Zulu", "UCT",
                          "Etc/UCT", "GMT", "Etc/GMT"}) {
    if (name == utc) return true;
  }
  return false;
}

std::wstring DisplayOffset(long minutes) {
  if (minutes == 0) return L"(UTC)";
  const long a = minutes < 0 ? -minutes : minutes;
  return FormatString(L"(UTC%lc%02ld:%02ld)", minutes < 0 ? L'-' : L'+', a / 60, a % 60);
}

// Where the stand-ins' install puts the agent's components, seen from this
// program's folder: the packages lay both out under one "Program Files".
std::wstring StandinsPath(const wchar_t* name) {
  const std::filesystem::path path =
      std::filesystem::path(WideToUtf8(ProgramFolder())) / VEXA_STANDINS_FROM_PROGRAM_FOLDER /
      WideToUtf8(name);
  return Utf8ToWide(path.lexically_normal().string());
}

// The registry keeps absolute paths: the processes that read them run in
// other folders.
std::wstring AbsolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return Utf8ToWide(ec ? path : absolute.lexically_normal().string());
}

// The registry must not name a component that is not there: every later
// update would fail on it.
[[nodiscard]] bool Exists(const char* what, const std::wstring& path, bool folder) {
  if (folder ? DirectoryExists(path) : RegularFileExists(path)) return true;
  std::fprintf(stderr, "vexaprovision: the %s %s is not an existing %s\n", what,
               WideToUtf8(path).c_str(), folder ? "folder" : "file");
  return false;
}

[[nodiscard]] bool Write(
    RegistryRoot root, const std::wstring& path,
    const std::initializer_list<std::pair<const wchar_t*, std::wstring>>& texts,
    const std::initializer_list<std::pair<const wchar_t*, Dword>>& dwords = {}) {
  RegistryKey key;
  Result r = RegistryKey::Create(root, path, RegistryAccess::ReadWrite, RegistryView::Default, key);
  for (const auto& [name, value] : texts) {
    if (r == kErrorSuccess) r = key.SetString(name, value);
  }
  for (const auto& [name, value] : dwords) {
    if (r == kErrorSuccess) r = key.SetDword(name, value);
  }
  if (r != kErrorSuccess) {
    std::fprintf(stderr, "vexaprovision: writing %s\\%s failed (error %d)\n",
                 WideToUtf8(RegistryRootName(root)).c_str(), WideToUtf8(path).c_str(), r);
    return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  std::wstring installDir = ProgramFolder();
  Dword useIpc = 1;
  std::wstring version = Utf8ToWide(VEXA_PRODUCT_VERSION);
  std::wstring lpcRuntime = StandinsPath(L"lpc");
  std::wstring zebServer = StandinsPath(L"zebserver.so");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int exitCode = 0;
    if (cli::AnswerInfoOption(arg, "vexaprovision", kUsage, exitCode)) return exitCode;
    const bool takesValue = arg == "--install-dir" || arg == "--use-ipc" ||
                            arg == "--product-version" || arg == "--lpc-runtime" ||
                            arg == "--zeb-server";
    if (!takesValue)
      return cli::UsageError(
          "vexaprovision",
          (arg.compare(0, 1, "-") == 0 ? "unknown option " : "unexpected argument ") + arg);
    if (i + 1 >= argc) return cli::UsageError("vexaprovision", arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--install-dir") {
      installDir = Utf8ToWide(value);
    } else if (arg == "--use-ipc") {
      if (value != "0" && value != "1")
        return cli::UsageError("vexaprovision", "--use-ipc takes 0 or 1, not " + value);
      useIpc = value == "1" ? 1 : 0;
    } else if (arg == "--product-version") {
      version = Utf8ToWide(value);
    } else if (arg == "--lpc-runtime") {
      lpcRuntime = AbsolutePath(value);
    } else {
      zebServer = AbsolutePath(value);
    }
  }
  if (!Exists("LPC runtime folder", lpcRuntime, true) ||
      !Exists("COM server module", zebServer, false))
    return 1;
  const std::wstring dataPath =
      JoinPath(KnownFolderPath(KnownFolder::CommonAppData), L"Corvane/Telemetry");
  // The product key names this folder: a machine without it is not provisioned.
  if (const Result made = CreateDirectories(dataPath); made != kErrorSuccess) {
    std::fprintf(stderr, "vexaprovision: creating %s failed (error %d)\n",
                 WideToUtf8(dataPath).c_str(), made);
    return 1;
  }

  // The zone: its standard offset is the smaller of winter's and summer's.
  const std::time_t now = std::time(nullptr);
  std::tm nowLocal = *std::localtime(&now);
  std::tm january{}, july{};
  january.tm_year = july.tm_year = nowLocal.tm_year;
  january.tm_mday = july.tm_mday = 1;
  july.tm_mon = 6;
  january.tm_isdst = july.tm_isdst = -1;
  const long winter = OffsetMinutesAt(std::mktime(&january));
  const long summer = OffsetMinutesAt(std::mktime(&july));
  const long standard = winter < summer ? winter : summer;
  const long active = OffsetMinutesAt(now);
  const std::string zone = ZoneName();
  const std::wstring keyName = IsUtcName(zone) ? L"UTC" : Utf8ToWide(zone);
  const std::wstring display = DisplayOffset(standard) + L" " +
                               (keyName == L"UTC" ? L"Coordinated Universal Time" : keyName);

  bool ok = true;
  ok &= Write(RegistryRoot::LocalMachine, kProductKeyPath,
              {{L"szInstallDir", installDir}, {L"Data Path", dataPath}});
  ok &= Write(RegistryRoot::LocalMachine, kAgentProductKeyPath,
              {{L"Install Path", installDir}, {L"Version", version}}, {{L"Use Ipc", useIpc}});
  // The agent's LPC runtime, and the plug-in keys of its common updater and
  // of our updater (whose passphrase digest goes there).
  ok &= Write(RegistryRoot::LocalMachine, L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework",
              {{L"KV_LPC_RUNTIME", lpcRuntime}});
  ok &= Write(RegistryRoot::LocalMachine,
              L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\KVRFRSH_3000", {});
  ok &= Write(RegistryRoot::LocalMachine,
              L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAUPDT1000", {});
  // The agent framework's COM class, served in process by its module.
  ok &= Write(RegistryRoot::LocalMachine,
              L"Software\\Classes\\CLSID\\{50CCECAC-7286-4CA0-9AD0-E309A2318482}\\InprocServer32",
              {{L"", zebServer}});
  ok &= Write(
      RegistryRoot::LocalMachine, kTimeZoneKeyPath,
      {{L"StandardName", keyName}, {L"DaylightName", keyName}, {L"TimeZoneKeyName", keyName}},
      {{L"Bias", static_cast<Dword>(-standard)}, {L"ActiveTimeBias", static_cast<Dword>(-active)}});
  ok &= Write(RegistryRoot::LocalMachine, std::wstring(kTimeZonesKeyPath) + L"\\" + keyName,
              {{L"Display", display}, {L"Std", keyName}, {L"Dlt", keyName}});
  ok &= Write(RegistryRoot::Users, kInternationalKeyPath,
              {{L"sShortDate", L"M/d/yyyy"},
               {L"sLongDate", L"dddd, MMMM d, yyyy"},
               {L"sTimeFormat", L"h:mm:ss tt"}});
  if (!ok) return 1;
  std::printf("vexaprovision: provisioned %s (install folder %s, Use Ipc %u, zone %s)\n",
              WideToUtf8(MachineRoot()).c_str(), WideToUtf8(installDir).c_str(), useIpc,
              WideToUtf8(keyName).c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  return vexa::tools::FinishOutput("vexaprovision", Run(argc, argv));
}
