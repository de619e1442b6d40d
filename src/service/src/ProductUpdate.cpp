#include "service/ProductUpdate.h"

#include <cstdlib>
#include <vector>

#include "LogUtils/ScopeTimer.h"
#include "common/agent_ipc.h"
#include "common/product_helpers.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/in_use_lock.h"
#include "platform/module.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "service/CollectionSchedule.h"
#include "service/CommonUtilsContext.h"
#include "service/ServiceHelpers.h"
#include "service/ServiceLog.h"
#include "service/TaskTracker.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

constexpr wchar_t kProductId[] = L"VEXAPROD1000";
constexpr wchar_t kContentId[] = L"VEXACONT1000";
constexpr int kLaunchFailed = -72;
constexpr std::int64_t kDayMs = 86400000;

// The configuration reader for the life of one read, released on every path.
class ScopedConfig {
 public:
  ScopedConfig() { loadCommonUtils(context_); }
  ~ScopedConfig() { releaseCommonUtils(context_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;
  std::int32_t Integer(const wchar_t* section, const wchar_t* key, std::int32_t fallback) const {
    if (context_.m_configReader == nullptr) return fallback;
    return ReadConfigInteger(*context_.m_configReader, section, key).value_or(fallback);
  }

 private:
  CommonUtilsContext context_;
};

// The updater's argv after the program, for a start job.
std::vector<std::wstring> StartArguments(const wchar_t* softwareId, std::int32_t checkTimeout,
                                         std::int32_t completeTimeout) {
  return {L"/Start", std::wstring(L"/SoftwareId=") + softwareId,
          L"/updchecktimeout=" + std::to_wstring(checkTimeout),
          L"/updcompletetimeout=" + std::to_wstring(completeTimeout)};
}

// The command line a log line shows: the program in quotes, then the
// arguments as given.
std::wstring Shown(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  std::wstring text = L"\"" + program + L"\"";
  for (const auto& a : arguments) text += L" " + a;
  return text;
}

// Starts the updater in a session of its own, so that a Ctrl-C of a service
// run in a terminal does not reach it. An updater started from its private
// folder shares the folder's in-use mark for its whole life.
vp::Result StartUpdater(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        vp::ProcessHandle& process, const vp::InUseLock* folderMark = nullptr) {
  vp::ProcessOptions options;
  options.newSession = true;
  options.sharedLock = folderMark;
  return vp::Process::Start(program, arguments, process, options);
}

std::wstring ProgramFolderUpdater() {
  return vp::JoinPath(vp::ProgramFolder(), kUpdaterProgramName);
}

// The leading decimal number of a text, as a signed 64-bit value; 0 without
// digits.
std::int64_t LeadingInt64(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int digit = text[i] - L'0';
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The updater's folder goes unless the updater still runs from it (it holds
// the folder's mark); then a later start or update removes it.
void DeleteTempFolder(const std::wstring& folder) {
  if (folder.empty() || !vp::DirectoryExists(folder)) return;
  (void)RemoveIfNoLongerInUse(folder);  // a folder still in use is logged and left
}

// Writes (1) or deletes the product update's in-progress mark under the
// product key (common/agent_ipc.h). A failure is logged: without the mark a
// killed update waits out the interval, as it did before there was one.
void SetProductUpdateInProgress(bool inProgress) {
  vp::RegistryKey key;
  vp::Result r = vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                       vp::RegistryAccess::Write, vp::RegistryView::Default, key);
  if (r == vp::kErrorSuccess) {
    r = inProgress ? key.SetDword(kProductUpdateInProgressValue, 1)
                   : key.DeleteValue(kProductUpdateInProgressValue);
  }
  if (r != vp::kErrorSuccess && !(r == vp::kErrorFileNotFound && !inProgress)) {
    VEXA_LOG_STATUS(Warning, r, nullptr, L"Failed to write %s", kProductUpdateInProgressValue);
  }
}

}  // namespace

UpdateTimings DefaultUpdateTimings() {
  UpdateTimings timings;
#if VEXA_TEST_HOOKS
  std::string hooks, value;
  if (!vp::GetEnvironmentVariable("VEXA_TEST_HOOKS", hooks) || hooks != "1" ||
      !vp::GetEnvironmentVariable("VEXA_UPDATE_WAIT_MS", value)) {
    return timings;
  }
  char* end = nullptr;
  const unsigned long ms = std::strtoul(value.c_str(), &end, 10);
  if (end != value.c_str() && *end == '\0' && ms <= timings.workerWaitMs) {
    timings.workerWaitMs = static_cast<vp::Dword>(ms);
    timings.updateWaitMs = timings.workerWaitMs + 500;
  }
#endif
  return timings;
}

bool IProductUpdate::isUpdaterRunning() {
  vp::NamedEventHandle event;
  return vp::NamedEvent::Open(kUpdaterStopEventName, event) == vp::kErrorSuccess;
}

bool ProductUpdate::isProductUpdateRequired() {
  vp::Dword enabled = 1;
  vp::Dword lastStatus = 0;
  vp::Dword inProgress = 0;
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey, vp::RegistryAccess::Read,
                            vp::RegistryView::Default, key) == vp::kErrorSuccess) {
    if (key.QueryDword(L"bEnableProductAutoUpdate", enabled) != vp::kErrorSuccess) enabled = 1;
    if (key.QueryDword(kLastUpdateStatusValue, lastStatus) != vp::kErrorSuccess) lastStatus = 0;
    if (key.QueryDword(kProductUpdateInProgressValue, inProgress) != vp::kErrorSuccess) {
      inProgress = 0;
    }
  }
  if (enabled == 0) {
    VEXA_LOG(Warning, nullptr, L"Telemetry Product Auto Update is Disabled");
    return false;
  }
  std::wstring stored;
  if (!TelemetryCommonUtils::ReadProductRegString(L"szLastUpdChkTime", stored)) return true;
  if (lastStatus != 0) {
    VEXA_LOG(Warning, nullptr, L"Last Update failed, attempting an update now");
    return true;
  }
  // A product updater was started but recorded no outcome, and none runs any
  // more: it (or the service with it) was killed, so the update counts as
  // not done. While one runs, its outcome is still to come.
  if (inProgress != 0 && !isUpdaterRunning()) {
    VEXA_LOG(Warning, nullptr,
             L"Last Product Update recorded no outcome, attempting an update now");
    return true;
  }
  // Days cannot be negative: such a value would make every check due.
  std::int32_t repeatDays = ScopedConfig().Integer(L"/settings/updatetask", L"repeatDays", 7);
  if (repeatDays < 0) {
    VEXA_LOG(Warning, nullptr,
             L"The update setting /settings/updatetask repeatDays is negative (%d); using 7",
             repeatDays);
    repeatDays = 7;
  }
  const std::int64_t interval = static_cast<std::int64_t>(repeatDays) * kDayMs;
  const std::int64_t now = LeadingInt64(TelemetryCommonUtils::GetCurrentTimeMsString());
  const std::int64_t last = LeadingInt64(stored);
  // A stored time before 1970 is garbage (and its distance to now may not
  // fit in 64 bits): the update is due.
  if (last >= 0 && now > last && now - last < interval) {
    VEXA_LOG(Debug, nullptr,
             L"Skipping Product Update as we still haven't surpassed the Product Update interval");
    return false;
  }
  return true;
}

int ProductUpdate::doProductUpdate(std::wstring softwareId, int threadPriority) {
  VEXA_LOG(Debug, nullptr, L"Inside doProductUpdate with ProductID: %s and ThereadPriority:%d",
           softwareId.c_str(), threadPriority);
  // This call's own reference: a teardown that clears the published event
  // meanwhile leaves this wait and the worker's intact.
  const ServiceStopEventHandle stopEvent = GetServiceStopEvent();
  if (!stopEvent) {
    VEXA_LOG(Debug, nullptr, L"Service is stopping. Hence not updating %s", softwareId.c_str());
    return 1;
  }
  if (TaskTracker::Instance().BeginUpdate() != TaskTracker::Admission::kAdmitted) {
    VEXA_LOG(Debug, nullptr, L"Service is stopping. Hence not updating %s", softwareId.c_str());
    return 1;
  }
  vp::SuspendedThread worker([this, id = softwareId, stopEvent]() -> vp::Dword {
    const vp::Dword code = UpdateWorkerThread(id, stopEvent);
    // The last touch of this object: the stop may delete it once counted out.
    TaskTracker::Instance().EndUpdate();
    return code;
  });
  if (!worker.handle()) {
    TaskTracker::Instance().EndUpdate();
    VEXA_LOG(Error, nullptr, L"Failed to start the update worker thread for %s",
             softwareId.c_str());
    return 0;
  }
  if (!vp::SetThreadPriority(worker.handle(), threadPriority)) {
    VEXA_LOG_STATUS(Warning, vp::GetLastError(), nullptr,
                    L"Failed to set the update thread's priority %d", threadPriority);
  }
  worker.Resume();
  // The stop event first: once the service stops, the worker ends too, and
  // the stop must win.
  const vp::Dword waited =
      vp::WaitForAny({stopEvent->Waitable(), worker.handle()}, timings_.updateWaitMs);
  return waited == vp::kWaitObject0 ? 1 : 0;
}

vp::Dword ProductUpdate::UpdateWorkerThread(const std::wstring& softwareId,
                                            const ServiceStopEventHandle& stopEvent) {
  LogUtils::ScopeTimer timer(kServiceComponent, L"Worker Thread");
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskEnforcementImpl::UpdateWorkerThread");
  const bool product = softwareId == kProductId;
  // What killed services and updaters left behind goes before a new update.
  RemoveStaleTemporaryFiles();
  vp::ProcessHandle process;
  std::wstring tempFolder;
  int code = 0;
  if (product) {
    code = launchProductUpdater(tempFolder, process);
  } else if (softwareId == kContentId) {
    code = launchContentUpdater(process);
  } else {
    VEXA_LOG(Debug, nullptr, L"UnSupported PRODUCT ID %s", softwareId.c_str());
    return 0;
  }
  if (code != 0) {
    VEXA_LOG(Debug, nullptr, L"Failed to launch updater with: %ld", code);
    if (product) DeleteTempFolder(tempFolder);
    return static_cast<vp::Dword>(code);
  }
  if (!process) {
    VEXA_LOG(Debug, nullptr, L"hUpdaterProcess is NULL,Hence return");
    return static_cast<vp::Dword>(-2);
  }
  const vp::Dword waited =
      vp::WaitForAny({process, stopEvent ? stopEvent->Waitable() : nullptr}, timings_.workerWaitMs);
  VEXA_LOG(Debug, nullptr, L"waitResult : %lu", waited);
  if (waited == vp::kWaitObject0) {
    VEXA_LOG(Debug, nullptr, L"hUpdaterProcess is signled");
  } else if (waited == vp::kWaitTimeout) {
    (void)stopUpdater();  // its failure is logged
    VEXA_LOG(Debug, nullptr, L"WAIT_TIMEOUT is signled");
  } else if (waited != vp::kWaitObject0 + 1) {
    (void)stopUpdater();  // its failure is logged
    VEXA_LOG(Debug, nullptr, L"WAIT_FAILED is signled");
  }
  // The service's stop leaves the updater running.
  if (product) DeleteTempFolder(tempFolder);
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryTaskEnforcementImpl::UpdateWorkerThread");
  return 0;
}

int ProductUpdate::launchProductUpdater(std::wstring& tempFolder, vp::ProcessHandle& process) {
  process.reset();
  tempFolder.clear();
  std::int32_t launchFromTemp, checkTimeout, completeTimeout;
  {
    ScopedConfig config;
    launchFromTemp = config.Integer(L"/settings/updatetask", L"LaunchFromTemp", 1);
    checkTimeout = config.Integer(L"/settings/updatetask", L"checktimeout", 60000);
    completeTimeout = config.Integer(L"/settings/updatetask", L"completetimeout", 1800000);
  }
  std::wstring updater = ProgramFolderUpdater();
  // Held from the folder's creation until the updater shares it: no moment
  // in which a clean-up could take the folder for a leftover.
  vp::InUseLock folderMark;
  if (launchFromTemp != 0) {
    // A private folder whose name and existence come in one step.
    const vp::Result made = vp::CreateTempFolder(kUpdaterFolderPrefix, tempFolder, &folderMark);
    if (made != vp::kErrorSuccess) {
      const std::wstring shownFolder =
          vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::Temp), kUpdaterFolderPrefix);
      VEXA_LOG_STATUS(Error, made, nullptr, L"Failed to create directory %s", shownFolder.c_str());
      return kLaunchFailed;
    }
    VEXA_LOG(Debug, nullptr, L"Creating temporary directory %s", tempFolder.c_str());
    // The updater and every module of the program folder it may load (the
    // libraries it links, the modules the platform loads on demand): its
    // runpath is its own folder. Every copy is tried.
    std::vector<std::wstring> files;
    const vp::Result listed = vp::ProgramFolderModules(updater, files);
    bool copied = listed == vp::kErrorSuccess;
    if (!copied) {
      VEXA_LOG_STATUS(Debug, listed, nullptr, L"Reading the modules of %s failed", updater.c_str());
    }
    files.insert(files.begin(), kUpdaterProgramName);
    for (const std::wstring& name : files) {
      const vp::Result r = vp::CopyFile(vp::JoinPath(vp::ProgramFolder(), name),
                                        vp::JoinPath(tempFolder, name), false);
      if (r != vp::kErrorSuccess) {
        VEXA_LOG_STATUS(Debug, r, nullptr, L"Copying %s failed", name.c_str());
        copied = false;
      }
    }
    if (!copied) {
      VEXA_LOG(Error, nullptr, L"Failed to copy to %s", tempFolder.c_str());
      return kLaunchFailed;
    }
    updater = vp::JoinPath(tempFolder, kUpdaterProgramName);
  }
  const std::vector<std::wstring> arguments =
      StartArguments(kProductId, checkTimeout, completeTimeout);
  const std::wstring shown = Shown(updater, arguments);
  // Before the start: the updater deletes the mark when it records its
  // outcome, which may come before this thread runs again.
  SetProductUpdateInProgress(true);
  const vp::Result started = StartUpdater(updater, arguments, process, &folderMark);
  if (started != vp::kErrorSuccess) {
    SetProductUpdateInProgress(false);
    VEXA_LOG_STATUS(Error, started, nullptr, L"Failed to launch Updater Successfully as %s",
                    shown.c_str());
    return kLaunchFailed;
  }
  if (!WriteProductRegString(L"szLastUpdChkTime", TelemetryCommonUtils::GetCurrentTimeMsString())) {
    VEXA_LOG(Warning, nullptr, L"Failed to write szLastUpdChkTime");
  }
  VEXA_LOG(Debug, nullptr, L"Product Updater launched Successfully %s", shown.c_str());
  return 0;
}

int ProductUpdate::launchContentUpdater(vp::ProcessHandle& process) {
  process.reset();
  std::int32_t checkTimeout, completeTimeout;
  {
    ScopedConfig config;
    checkTimeout = config.Integer(L"/settings/contentupdate", L"checktimeout", 60000);
    completeTimeout = config.Integer(L"/settings/contentupdate", L"completetimeout", 1800000);
  }
  const std::wstring updater = ProgramFolderUpdater();
  const std::vector<std::wstring> arguments =
      StartArguments(kContentId, checkTimeout, completeTimeout);
  const std::wstring shown = Shown(updater, arguments);
  const vp::Result started = StartUpdater(updater, arguments, process);
  if (started != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Failed to launch Updater Successfully as %s with error:%lu",
             shown.c_str(), static_cast<vp::Dword>(started));
    return kLaunchFailed;
  }
  VEXA_LOG(Debug, nullptr, L"Content Updater launched Successfully %s", shown.c_str());
  return 0;
}

int ProductUpdate::stopUpdater() {
  // An argument vector: a program folder with blanks stays one path.
  const std::wstring updater = ProgramFolderUpdater();
  const std::vector<std::wstring> arguments = {L"/Stop"};
  const std::wstring shown = Shown(updater, arguments);
  vp::ProcessHandle process;  // not waited for; the platform reaps it
  const vp::Result started = StartUpdater(updater, arguments, process);
  if (started != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Error, started, nullptr, L"Failed to launch Updater Successfully as %s",
                    shown.c_str());
    return -1;
  }
  VEXA_LOG(Debug, nullptr, L"Product Updater launched Successfully as %s", shown.c_str());
  return 0;
}

}  // namespace Telemetry
