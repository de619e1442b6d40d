// The agent's updater and the framework COM server's agent side. zebserver.so
// in the updater's process turns each COM call into one request on
// <root>/run/agent/zeb.sock; the answers come from here. runUpdateNow starts
// the scenario set for the software id (`vexa-agent update-scenario`) on a
// thread of its own, which calls the updater's servants through the LPC
// broker. State: <agent>/zeb/ (0700) and <agent>/updater/ (scenarios.json,
// journal.jsonl: the COM requests and the LPC calls in one order).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "agent_state.h"
#include "framework_role.h"
#include "lpc_broker.h"
#include "platform/sync.h"
#include "wire.h"

namespace vexa::agentstandin {

constexpr const char kUpdaterFolder[] = "updater";
constexpr const char kScenariosFile[] = "scenarios.json";
constexpr const char kAgentJournalFile[] = "journal.jsonl";

// Faults, set with `vexa-agent fault zeb:<name> <value>`:
//   zeb:interface <Name>   getInterface of that name answers E_NOINTERFACE
//   zeb:run <hresult>      runUpdateNow answers this HRESULT and starts nothing
//   zeb:state fail         getUpdateState fails (E_FAIL) and writes no state
//   zeb:callback fail      registerCallback fails (E_FAIL)
class AgentUpdater {
 public:
  AgentUpdater(AgentState& state, Faults& faults, LpcBroker& broker, Logger log);
  ~AgentUpdater();
  AgentUpdater(const AgentUpdater&) = delete;
  AgentUpdater& operator=(const AgentUpdater&) = delete;

  [[nodiscard]] bool Start(std::string& error);
  void Stop();

 private:
  void Serve(serving::Connection& connection);
  // One request: its HRESULT; `out` receives the outputs.
  std::int32_t Handle(const cJSON* request, cJSON* out);
  // Starts the scenario of the selected software id; its calls go to the
  // runtime of `pluginKey`.
  std::int32_t RunUpdateNow(const std::string& pluginKey);
  void StopJob();
  void RunJob(std::string pluginKey, std::string softwareId, std::string scenario,
              std::string package, long delayMs);
  // Waits `ms` or until the job is stopped; false when stopped.
  bool Pause(long ms);
  // One call of the updater's servant; its status (0 done).
  std::uint32_t CallUpdater(const std::string& softwareId, const std::string& interfaceName,
                            const std::string& method, const std::vector<std::string>& args,
                            std::vector<std::string>& replies);
  bool InstallNewer(const std::string& pluginKey, const std::string& softwareId,
                    const std::string& package, bool product);
  void Journal(cJSON* entry);

  AgentState& state_;
  Faults& faults_;
  LpcBroker& broker_;
  const Logger log_;
  std::string socketPath_;
  std::string updaterFolder_;
  serving::Server server_;
  bool serving_ = false;
  vexa::platform::Mutex journalMu_;

  vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;
  std::int64_t nextSession_ VEXA_GUARDED_BY(mu_) = 1;
  std::string selectedSoftwareId_ VEXA_GUARDED_BY(mu_);  // "SelectiveClientUpdateList"
  std::thread job_ VEXA_GUARDED_BY(mu_);
  bool jobStop_ VEXA_GUARDED_BY(mu_) = false;
  std::atomic<std::int32_t> updateState_{0};
};

// `vexa-agent update-scenario <software id> <scenario> [--package DIR]
// [--delay MS]`: stores the scenario; no running agent needed.
int SetUpdateScenario(const std::vector<std::string>& args, std::string& out);

}  // namespace vexa::agentstandin
