// The updater program: with /Start it asks the agent's updater to update one
// software identifier, waits for the outcome with two time-outs and, for the
// product, records it in "dwLastUpdateStatus"; with /Stop it tells a running
// updater to give up through the updater's named stop event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/agent_ipc.h"
#include "platform/named_event.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "refresh/ZEBWrapper.h"

namespace Telemetry {

// "VEXAPROD1000": the only identifier whose outcome is recorded.
extern const char kProductSoftwareIdText[];

class TelemetryUpdater {
 public:
  TelemetryUpdater();
  ~TelemetryUpdater();
  TelemetryUpdater(const TelemetryUpdater&) = delete;
  TelemetryUpdater& operator=(const TelemetryUpdater&) = delete;

  // Single-instance check, worker start, wait for the worker. Always 0.
  int run();
  // Sets a running updater's stop event, if there is one. Always 0.
  int stop();
  // The worker: binds the agent, runs the update, records a product
  // update's outcome, unbinds. 0, or -1 without an updater.
  static vexa::platform::Dword UpdateWorkerThread(TelemetryUpdater* updater);
  [[nodiscard]] bool LoadCommonServices();
  // Releases the wrapper whenever one was obtained. Always true.
  bool UnLoadCommonServices();
  // Asks for the update and waits for its outcome; the result to record.
  std::int32_t performUpdate();
  // Asks the agent to stop the update; its code (0 without a wrapper).
  std::int32_t stopUpdate();

  vexa::platform::EventHandle startedEvent;
  vexa::platform::NamedEventHandle stopEvent;
  vexa::platform::ThreadHandle workerThread;
  const vexa::platform::EventHandle updateCompleteEvent;
  ZEBWrapper* agent = nullptr;
  std::string softwareId;
  vexa::platform::Dword updateCheckTimeout = 60000;
  vexa::platform::Dword updateCompleteTimeout = 180000;

 private:
  // The state query: state -1 and error 0 unless the wrapper answers.
  std::int32_t QueryState(std::int32_t& state);
  // Asks for the stop and logs its outcome.
  void StopAndLog();
};

// The command line the program parses: argv[0] in double quotes, then each
// argument; a "/name=value" switch quotes only a value that holds a blank or
// is empty, any other argument that does is quoted whole.
std::wstring BuildCommandLine(const std::vector<std::string>& argv);

// A time-out switch's value as the runtime's wide-to-long conversion reads it
// (leading blanks, a sign, digits; none give 0; saturated to 32 bits), as an
// unsigned count of milliseconds.
vexa::platform::Dword ParseTimeout(const std::wstring& text);

// The program: parses the command line and runs the job. The exit code: 1
// when no switch is recognised, else 0.
int UpdaterMain(const std::vector<std::string>& argv);

}  // namespace Telemetry
