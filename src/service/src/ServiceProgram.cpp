#include "service/ServiceProgram.h"

#include <cctype>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/module_trust.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/text.h"
#include "service/ServiceLog.h"
#include "service/ServiceModule.h"

namespace Telemetry {

namespace vp = vexa::platform;

const wchar_t* FindNextSwitch(const wchar_t* text, const wchar_t* switchChars) {
  if (text == nullptr || switchChars == nullptr) return nullptr;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if (std::wcschr(switchChars, *p) != nullptr) return p + 1;
  }
  return nullptr;
}

std::wstring WideEntryName(const std::wstring& name) {
  std::wstring wide = name;
  const std::size_t at = wide.find(L'@');
  if (at == std::wstring::npos) {
    wide.push_back(L'W');
  } else {
    wide.insert(at, 1, L'W');
  }
  return wide;
}

namespace {
// A refused "RunDLL=" says why on standard error too: its caller is a person
// or a script at a command line, who does not read the service's log.
void TellRunDllRefusal(const std::wstring& why) {
  std::fprintf(stderr, "vexaservice: RunDLL: %s\n", vp::WideToUtf8(why).c_str());
}
}  // namespace

bool RunDLL(const wchar_t* text) {
  const std::wstring all = text != nullptr ? text : L"";
  VEXA_LOG(Debug, nullptr, L"TelemetryService: RunDLL called: %s", all.c_str());
  std::size_t split = all.find(L',');
  if (split == std::wstring::npos) split = all.find(L';');
  if (split == std::wstring::npos) {
    TellRunDllRefusal(L"expected <module>,<entry> after RunDLL=");
    return false;
  }
  const std::wstring library = all.substr(0, split);
  const std::wstring rest = all.substr(split + 1);
  const std::size_t blank = rest.find(L' ');
  const std::wstring entry = rest.substr(0, blank);
  const std::wstring args = blank == std::wstring::npos ? std::wstring() : rest.substr(blank + 1);

  // Only a module of the program folder (links resolved) that no one but
  // root or the service's user may change: the program may run as root.
  vp::ModuleHandle module;
  const vp::Result loaded =
      Telemetry::LoadOwnModule(library, module, vp::ProgramFolder(), kServiceComponent);
  if (loaded != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Warning, loaded, nullptr, L"Could not load dll %s", library.c_str());
    TellRunDllRefusal(loaded == vp::kErrorAccessDenied
                          ? L"refusing " + library + L": only the program folder's own modules run"
                          : L"could not load " + library + L" (error " +
                                std::to_wstring(loaded) + L")");
    return false;
  }

  const std::wstring wideName = WideEntryName(entry);
  VEXA_LOG(Debug, nullptr, L"Checking if API %s exists", wideName.c_str());
  if (auto entryW = module->GetExportAs<RunDllEntryW>(vp::WideToUtf8(wideName).c_str())) {
    VEXA_LOG(Debug, nullptr, L"Calling the unicode version : %s", wideName.c_str());
    std::wstring buffer = args;
    entryW(nullptr, module.get(), buffer.data(), 5);
  } else if (auto entryA = module->GetExportAs<RunDllEntryA>(vp::WideToUtf8(entry).c_str())) {
    VEXA_LOG(Debug, nullptr, L"Calling the ANSI version : %s", entry.c_str());
    std::string buffer = vp::WideToUtf8(args);
    entryA(nullptr, module.get(), buffer.data(), 5);
  } else {
    // Nothing was run: a caller must not take that for success.
    TellRunDllRefusal(library + L" exports neither " + wideName + L" nor " + entry);
    return false;
  }
  module.reset();
  return true;
}

vp::Dword ServiceCtrl_Handler(vp::Dword control, vp::Dword /*eventType*/, void* /*eventData*/,
                              void* context) {
  auto* module = static_cast<TelemetryServiceModule*>(context);
  if (module == nullptr) {
    VEXA_LOG(Warning, nullptr, L"NULL value passed for lpContext in ServiceCtrl_Handler");
    return vp::kErrorSuccess;
  }
  if (control == vp::kServiceControlStop || control == vp::kServiceControlShutdown) {
    module->ReportStatus(vp::kServiceStopPending);
    module->Stop();
  }
  return vp::kErrorSuccess;
}

void ServiceMain(const std::vector<std::wstring>& args) {
  LogUtils::ScopeTimer timer(kServiceComponent, L"ServiceMain");
  const std::wstring name = args.empty() ? std::wstring(kServiceName) : args[0];
  VEXA_LOG(Debug, nullptr, L"arguments to ServiceMain: %ls", name.c_str());

  // The control handler may run until the dispatcher ends, after this
  // function has returned: it holds the module too.
  auto module = std::make_shared<TelemetryServiceModule>(false, name);
  module->SetStatusHandle(vp::RegisterServiceControlHandler(name, [module](vp::Dword control) {
    return ServiceCtrl_Handler(control, 0, nullptr, module.get());
  }));
  if (module->StatusHandle() != nullptr) module->ReportStatus(vp::kServiceStartPending);
  module->ReportStatus(vp::kServiceRunning);
  SetRunningServiceModule(module.get());
  const int code = module->run();
  SetRunningServiceModule(nullptr);
  module->SetExitCode(static_cast<vp::Dword>(code));
  module->ReportStatus(vp::kServiceStopped);
}

namespace {

bool SwitchIs(const wchar_t* text, const wchar_t* name) { return vp::EqualsNoCase(text, name); }

// A "Start" or "Stop" that failed says so on standard error: its caller is at
// a command line or in a unit file and does not read the service's log.
void TellStartStopFailure(const char* which, const char* what, vp::Dword code) {
  std::string why = vp::SystemMessage(code);
  while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
  std::fprintf(stderr, "vexaservice: %s: %s (error %u%s%s)\n", which, what,
               static_cast<unsigned>(code), why.empty() ? "" : ": ", why.c_str());
}

// The single-instance test: the installed service must not be active.
bool InstalledServiceActive() {
  vp::ServiceStatus status;
  if (vp::QueryServiceStatus(kServiceName, status) != vp::kErrorSuccess) return false;
  switch (status.currentState) {
    case vp::kServiceStartPending:
    case vp::kServiceRunning:
    case vp::kServiceContinuePending:
    case vp::kServicePausePending:
    case vp::kServicePaused:
      return true;
    default:
      return false;
  }
}

int RunStart() {
  if (InstalledServiceActive()) {
    VEXA_LOG(Warning, nullptr,
             L"An existing instance of Corvane Telemetry Service is running on the "
             L"system, hence not starting the service...");
    return 1;
  }
  TelemetryServiceModule module(true);
  TelemetryCoreService& core = module.Core();
  // An interrupted in-process run tears down as a "Stop" would.
  const bool watching = vp::WatchStopSignals([&core] { core.requestStop(); }) == vp::kErrorSuccess;
  const bool ran = module.RunInProcess();
  if (watching) vp::StopWatchingStopSignals();
  if (!ran) {
    // A service that never ran must not look like one that ran and was
    // stopped.
    TellStartStopFailure("Start", "the service could not start", module.Status().win32ExitCode);
    return 1;
  }
  return 0;
}

int ScanAndRun(const std::wstring& commandLine) {
  VEXA_LOG(Debug, nullptr, L"CmdLine=%s", commandLine.c_str());
  const wchar_t* text = commandLine.c_str();
  while ((text = FindNextSwitch(text, L"-/")) != nullptr) {
    if (vp::StartsWithNoCase(std::wstring_view(text), L"RunDLL=")) {
      return RunDLL(text + 7) ? 0 : 1;
    }
    if (SwitchIs(text, L"Start")) return RunStart();
    if (SwitchIs(text, L"Stop")) {
      TelemetryServiceModule module(true);
      module.Stop();
      const vp::Result unreached = module.Core().StopError();
      if (unreached != vp::kErrorSuccess) {
        TellStartStopFailure("Stop", "the service's stop event could not be reached", unreached);
        return 1;
      }
      return 0;
    }
    if (SwitchIs(text, L"Break")) {
      if (vp::IsDebuggerPresent()) {
        vp::DebugBreak();
      } else {
        VEXA_LOG(Debug, nullptr, L"Break: no debugger attached, going on");
      }
    }
  }
  const vp::Result r = vp::StartServiceDispatcher(kServiceName, ServiceMain);
  if (r != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Error, r, nullptr, L"Unable to start Corvane Telemetry Service");
  }
  return 0;
}

}  // namespace

int ServiceProgramMain(const std::wstring& commandLine) {
  bool comInitialized = false;
  int code = 1;
  try {
    // COM for the main thread, which runs "Start" and "RunDLL=" entries.
    if (vp::Failed(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded))) {
      throw std::runtime_error("CoInitialize failed");
    }
    comInitialized = true;
    code = ScanAndRun(commandLine);
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, L"%hs", e.what());
    code = 1;
  }
  if (comInitialized) vp::CoUninitialize();
  return code;
}

}  // namespace Telemetry
