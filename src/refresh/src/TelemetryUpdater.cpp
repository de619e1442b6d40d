/*
 * Runs one product update as a command-line process. UpdaterMain rebuilds a quoted command line
 * from argv, reads the start, stop, softwareid and time-out switches, and either runs a
 * TelemetryUpdater or signals a running one to stop. run creates a named stop event, so that only
 * one instance runs, then starts a worker thread and waits for it. The worker loads the agent
 * wrapper, calls performUpdate, records the result in the registry for the default product and
 * releases the wrapper. performUpdate waits on the stop and update-complete events and polls the
 * agent's state whenever a time-out ends the wait.
 */
#include "refresh/TelemetryUpdater.h"

#include <climits>
#include <cstdint>
#include <exception>

#include "LogUtils/ScopeTimer.h"
#include "UpdaterLog.h"
#include "common/CmdLine.h"
#include "common/agent_ipc.h"
#include "common/product_keys.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

// Product ID used when /softwareid is absent; only an updater with this ID writes its status and
// clears the in-progress value in the registry.
const char kProductSoftwareIdText[] = "VEXAPROD1000";

namespace {

// The state a caller sees before the agent answers, and the one QueryState leaves when there is no
// agent.
constexpr std::int32_t kNoStateResult = -1;

// What a cancelled, stopped or interrupted update records: the run request's
// failure, else -1, never the 0 that reads as success.
std::int32_t InterruptedResult(std::int32_t runCode) { return runCode != 0 ? runCode : -1; }

bool IsWideSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

TelemetryUpdater::TelemetryUpdater() : updateCompleteEvent(vp::Event::Create(false, false)) {}

TelemetryUpdater::~TelemetryUpdater() = default;

// Always returns 0, whether another instance is running, the stop event cannot be created, or the
// update fails; the outcome shows only in the log and the registry.
int TelemetryUpdater::run() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryUpdater::run");
  // Creating tells at once whether another updater holds the event: no
  // window between the test and the creation.
  vp::NamedEventHandle created;
  bool alreadyExisted = false;
  const vp::Result r =
      vp::NamedEvent::Create(kUpdaterStopEventName, true, false, created, &alreadyExisted);
  if (r == vp::kErrorSuccess && alreadyExisted) {
    VEXA_LOG(Warning, nullptr, L"An instance of Updater is already running, hence exiting...");
    return 0;
  }
  if (r != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Error, r, nullptr, L"Failed to create the stop event %s",
                    kUpdaterStopEventName);
    return 0;
  }
  stopEvent = created;
  startedEvent = vp::Event::Create(true, false);
  // SIGTERM and SIGINT end the wait as a stop job does.
  const bool watching =
      vp::WatchStopSignals([event = stopEvent] { event->Set(); }) == vp::kErrorSuccess;
  if (!watching) VEXA_LOG(Debug, nullptr, L"Stop signals are not watched in this process");

  // The worker gets this object, which must outlive the thread; run ensures this by waiting for
  // the thread to end before it returns.
  workerThread = vp::Thread::Start([this] { return UpdateWorkerThread(this); });
  if (!workerThread) {
    VEXA_LOG(Error, nullptr, L"Failed to create the updater's worker thread");
  } else {
    // Waits first for the worker to signal that it has begun, then for the thread itself to end;
    // if the thread could not start, no update runs and run still returns 0.
    WaitWithMessagePump(startedEvent);
    WaitWithMessagePump(workerThread);
  }
  stopEvent->Set();
  if (watching) vp::StopWatchingStopSignals();
  stopEvent.reset();
  workerThread.reset();
  startedEvent.reset();
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryUpdater::run");
  return 0;
}

// Opens the named event that a running instance's run created and sets it, which ends that
// instance's performUpdate wait as a stop; with no instance running, the open fails and nothing
// happens.
int TelemetryUpdater::stop() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryUpdater::stop");
  vp::NamedEventHandle event;
  if (vp::NamedEvent::Open(kUpdaterStopEventName, event) == vp::kErrorSuccess) event->Set();
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryUpdater::stop");
  return 0;
}

vp::Dword TelemetryUpdater::UpdateWorkerThread(TelemetryUpdater* updater) {
  LogUtils::ScopeTimer timer(kUpdaterComponent, L"Worker Thread");
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryUpdater::UpdateWorkerThread");
  if (updater == nullptr) {
    VEXA_LOG(Debug, nullptr, L"Leaving TelemetryUpdater::UpdateWorkerThread");
    return static_cast<vp::Dword>(-1);
  }
  // Set before the services are loaded, so run's first wait ends even when loading fails.
  if (updater->startedEvent) updater->startedEvent->Set();
  if (!updater->LoadCommonServices()) {
    VEXA_LOG(Error, nullptr,
             L"Failed to load CommonServices, exiting the Updater's worker thread...");
    // A wrapper obtained before the failure is released all the same.
    updater->UnLoadCommonServices();
    return 0;
  }
  // 0 on success; 9 from the agent's last callback state; another agent state or the run request's
  // code; or -1 for an interruption or a failed state query.
  const std::int32_t result = updater->performUpdate();
  if (result != 0) {
    VEXA_LOG(Error, nullptr, L"Update failed for product %hs with an error code of %d",
             updater->softwareId.c_str(), result);
  }
  if (updater->softwareId == kProductSoftwareIdText) {
    // If the key cannot be opened for writing, neither the status nor the in-progress mark
    // changes.
    vp::RegistryKey key;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, TelemetryCommonUtils::kProductKeyPath,
                              vp::RegistryAccess::Write, vp::RegistryView::Default,
                              key) == vp::kErrorSuccess) {
      (void)key.SetDword(kLastUpdateStatusValue, static_cast<vp::Dword>(result));  // as logged
      // The outcome is recorded: the service's in-progress mark goes with it
      // (after the status, so a kill between the two only repeats an update).
      (void)key.DeleteValue(kProductUpdateInProgressValue);  // absent when started by hand
      VEXA_LOG(Debug, nullptr, L"Product update status: %d updated successfully", result);
    } else {
      VEXA_LOG(Debug, nullptr, L"Failed to update Product update status: %d", result);
    }
  }
  updater->UnLoadCommonServices();
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryUpdater::UpdateWorkerThread");
  return 0;
}

// Succeeds only when IPC is enabled and the wrapper instance reports itself initialized; an
// exception from getting or initializing it is logged and becomes false.
bool TelemetryUpdater::LoadCommonServices() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryUpdater::LoadCommonServices");
  if (!IsIpcEnabled()) {
    VEXA_LOG(Error, nullptr, L"Use IPC in Registry is not set to 1");
    return false;
  }
  try {
    agent = ZEBWrapper::getInstance();
    if (agent != nullptr) agent->initialize();
    if (agent == nullptr || !agent->isInitialized()) {
      VEXA_LOG(Error, nullptr, L"Failed to intialize the ZEBWrapper");
      return false;
    }
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, L"%hs", e.what());
    return false;
  }
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryUpdater::LoadCommonServices");
  return true;
}

bool TelemetryUpdater::UnLoadCommonServices() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryUpdater::UnLoadCommonServices");
  // Whatever "Use Ipc" says now: a wrapper obtained is always released.
  if (agent != nullptr) {
    agent->release();
    agent = nullptr;
  }
  VEXA_LOG(Debug, nullptr, L"Leaving TelemetryUpdater::UnLoadCommonServices");
  return true;
}

// Returns the agent's error code, or 0 without an agent; state is reset to -1 first. Example: with
// no agent the caller gets error 0 and state -1, which performUpdate treats as a state of 0 or
// below and cancels.
std::int32_t TelemetryUpdater::QueryState(std::int32_t& state) {
  state = kNoStateResult;
  return agent != nullptr ? agent->getUpdateState(state) : 0;
}

std::int32_t TelemetryUpdater::stopUpdate() {
  VEXA_LOG(Debug, nullptr, L"TelemetryUpdater::stopUpdate called");
  return agent != nullptr ? agent->stopUpdate() : 0;
}

void TelemetryUpdater::StopAndLog() {
  const std::int32_t code = stopUpdate();
  if (code != 0) {
    VEXA_LOG(Error, nullptr,
             L"Failed to stop the update for Product : %hs with an error code of %d",
             softwareId.c_str(), code);
  } else {
    VEXA_LOG(Debug, nullptr, L"Succeeded in stopping the update for Product : %hs",
             softwareId.c_str());
  }
}

// Starts the update and waits at most twice: once with updateCheckTimeout, and a second time with
// updateCompleteTimeout only when the first time-out found a state of 10 or more. Every other path
// returns.
std::int32_t TelemetryUpdater::performUpdate() {
  // The cookie is the low 32 bits of this object's address, sent with the run request.
  const auto cookie = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this));
  const std::int32_t runCode =
      agent != nullptr ? agent->runUpdateNow(softwareId, cookie, updateCompleteEvent) : 0;
  std::int32_t result = runCode;
  vp::Dword timeout = updateCheckTimeout;
  // The phase is held apart from the time-out: with equal time-outs a
  // running update still moves on to the complete phase and is cancelled
  // there, instead of being checked again without end.
  bool checkPhase = true;
  // Index 0 is the stop event and index 1 the complete event; the checks below depend on this
  // order.
  const std::vector<vp::WaitableHandle> objects = {stopEvent, updateCompleteEvent};
  for (;;) {
    const vp::Dword waited = vp::WaitForAny(objects, timeout);
    if (waited == vp::kWaitObject0) {
      VEXA_LOG(Debug, nullptr, L"Received stop event...");
      StopAndLog();
      // Example: a run request that returned 0 and is then stopped yields -1; one that returned 5
      // yields 5.
      return InterruptedResult(runCode);
    }
    if (waited == vp::kWaitObject0 + 1) {
      VEXA_LOG(Debug, nullptr, L"WAIT_OBJECT_0+1");
      std::int32_t state = kNoStateResult;
      (void)QueryState(state);  // the state is only logged here
      VEXA_LOG(Debug, nullptr, L"KVUpdater updateState %d", state);
      const std::int32_t last = agent != nullptr ? agent->getLastUpdateState() : -1;
      VEXA_LOG(Debug, nullptr, L"Callback updateState %d", last);
      VEXA_LOG(Debug, nullptr, L"Received Update Complete event...");
      // A last callback state of 9 wins; otherwise the run request's code stands, because result
      // changes only on the time-out path, which always returns.
      return last == 9 ? 9 : result;
    }
    if (waited != vp::kWaitTimeout) return InterruptedResult(runCode);  // a failed wait

    std::int32_t state = kNoStateResult;
    const std::int32_t error = QueryState(state);
    VEXA_LOG(Debug, nullptr, L"KVUpdater updateState %d", state);
    std::int32_t last = agent != nullptr ? agent->getLastUpdateState() : -1;
    VEXA_LOG(Debug, nullptr, L"Callback updateState value: %d", last);
    if (error != 0) {
      VEXA_LOG(Error, nullptr,
               L"Unable to get the Update state for the product : %hs The API getUpdateState "
               L"returned an error %d",
               softwareId.c_str(), error);
      return -1;
    }
    if (!checkPhase) {
      last = agent != nullptr ? agent->getLastUpdateState() : -1;
      VEXA_LOG(Debug, nullptr, L"Callback updateState value: %d", last);
    }
    bool cancel = false;
    // Example: state 12 at the first time-out switches to the complete time-out and waits again;
    // state 12 at the second time-out cancels and returns 12. State 1 returns 0. States 2 to 9
    // return 9 if the callback last reported 9, otherwise 0 for 2 or 3 and the state itself for
    // the rest.
    if (state >= 10) {
      if (checkPhase) {
        checkPhase = false;
        timeout = updateCompleteTimeout;
        continue;
      }
      cancel = true;
    } else if (state == 1) {
      VEXA_LOG(Debug, nullptr, L"Product Update for : %hs succeeded", softwareId.c_str());
      result = 0;
    } else if (state <= 0) {
      cancel = true;
    } else if (last == 9) {
      VEXA_LOG(Error, nullptr, L"Product Update for: %hs failed with an error code %d",
               softwareId.c_str(), 9);
      result = 9;
    } else if (state == 2 || state == 3) {
      VEXA_LOG(Warning, nullptr, L"Product Update for : %hs finished as no updates are available",
               softwareId.c_str());
      result = 0;
    } else {
      VEXA_LOG(Warning, nullptr, L"Product Update for : %hs failed with an error code %d",
               softwareId.c_str(), state);
      result = state;
    }
    if (cancel) {
      VEXA_LOG(Warning, nullptr,
               L"Product Update for : %hs seems to take longer than %u milliseconds with a "
               L"status code of %d. Hence cancelling the update...",
               softwareId.c_str(), timeout, state);
      StopAndLog();
      // Example: state 0 with run code 0 gives -1; state -1 gives -1; state 12 gives 12.
      result = state == 0 ? InterruptedResult(runCode) : state;
    }
    return result;
  }
}

// argv[0] is always quoted, and becomes "" when argv is empty. Example: {"upd", "/softwareid=My
// App", "/start"} becomes "upd" /softwareid="My App" /start; an empty argument becomes "", and /x=
// becomes /x="".
std::wstring BuildCommandLine(const std::vector<std::string>& argv) {
  std::wstring line = L"\"" + (argv.empty() ? std::wstring() : vp::Utf8ToWide(argv[0])) + L"\"";
  auto needsQuotes = [](const std::wstring& text) {
    return text.empty() || text.find(L' ') != std::wstring::npos;
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::wstring arg = vp::Utf8ToWide(argv[i]);
    line += L' ';
    // A token that starts with a quote is positional: a switch keeps its
    // name bare and quotes its value.
    const std::size_t eq = arg.find(L'=');
    // Only the value is quoted when the switch name before '=' has no space; an argument such as
    // -a b=c is quoted whole instead.
    if (!arg.empty() && (arg[0] == L'/' || arg[0] == L'-') && eq != std::wstring::npos &&
        arg.substr(0, eq).find(L' ') == std::wstring::npos) {
      const std::wstring value = arg.substr(eq + 1);
      line += needsQuotes(value) ? arg.substr(0, eq + 1) + L"\"" + value + L"\"" : arg;
    } else {
      line += needsQuotes(arg) ? L"\"" + arg + L"\"" : arg;
    }
  }
  return line;
}

// Reads a leading signed decimal number and clamps it to the int32 range. Leading whitespace and
// one sign are accepted, reading stops at the first non-digit, and no digits give 0. Examples: "
// 30s" gives 30, "abc" gives 0, "99999999999" gives 2147483647.
vp::Dword ParseTimeout(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && IsWideSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Capping at INT32_MAX + 1 keeps the int64 from overflowing on long digit runs, yet still lets
    // "-2147483648" reach INT32_MIN exactly.
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1)
      value = static_cast<std::int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<vp::Dword>(static_cast<std::int32_t>(value));
}

// Returns 1 only when none of the five switches is present; every other path returns 0, including
// softwareid or a time-out given without start or stop. start wins when both start and stop are
// given.
int UpdaterMain(const std::vector<std::string>& argv) {
  const std::wstring line = BuildCommandLine(argv);
  CCmdLine cmd;
  cmd.parse(line);
  VEXA_LOG(Debug, nullptr, L"CmdLine=%s", line.c_str());
  const CSwitch* start = cmd.findSwitch(L"start");
  const CSwitch* stop = cmd.findSwitch(L"stop");
  const CSwitch* softwareId = cmd.findSwitch(L"softwareid");
  const CSwitch* checkTimeout = cmd.findSwitch(L"updchecktimeout");
  const CSwitch* completeTimeout = cmd.findSwitch(L"updcompletetimeout");
  if (start == nullptr && stop == nullptr && softwareId == nullptr && checkTimeout == nullptr &&
      completeTimeout == nullptr) {
    VEXA_LOG(Error, nullptr, L"Invalid arguments. Exiting...");
    return 1;
  }
  if (start != nullptr) {
    TelemetryUpdater updater;
    updater.softwareId =
        softwareId != nullptr ? vp::WideToUtf8(softwareId->switchValue) : kProductSoftwareIdText;
    if (checkTimeout != nullptr)
      updater.updateCheckTimeout = ParseTimeout(checkTimeout->switchValue);
    if (completeTimeout != nullptr) {
      updater.updateCompleteTimeout = ParseTimeout(completeTimeout->switchValue);
    }
    (void)updater.run();  // always 0
    return 0;
  }
  if (stop != nullptr) {
    TelemetryUpdater updater;
    (void)updater.stop();  // always 0
    return 0;
  }
  VEXA_LOG(Error, nullptr, L"Invalid arguments. Exiting...");
  return 0;
}

}  // namespace Telemetry
