/*
 * Stands in for the agent's updater behind the ZEBWrapper interface, answering each call from a
 * JSON script and appending each call as one JSON line to a journal. initialize loads the script
 * into the members below, and the other methods read that state under mu_, each counting its own
 * calls. runUpdateNow keeps the update-complete event so that scripted notifications can set it
 * later. getUpdateState picks the n-th scripted answer, switching to the stop answers once
 * stopUpdate has run, if the script gives any. MakeScriptedAgentOrBinding picks this agent or the
 * real binding by whether the script file exists.
 */
#include "scripted_agent.h"

#include <cjson/cJSON.h>

#include <memory>
#include <mutex>
#include <vector>

#include "UpdaterLog.h"
#include "common/json_tree.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "refresh/AgentWrapper.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

// 1 << 20 is 1,048,576 bytes, the read limit passed to ReadRegularFileBytes.
constexpr std::uint64_t kMaxScriptBytes = 1 << 20;
// The journal open waits up to 5000 ms for the file's lock.
constexpr vp::Dword kJournalLockWaitMs = 5000;

using JsonPtr = TelemetryCommonUtils::JsonTree;

std::wstring AgentFolder() {
  return vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::CommonAppData),
                      L"Halbrook/Keystane/agent");
}

// The default, state -1 and error 0, is what Pick returns when the scripted list is empty.
struct StateAnswer {
  std::int32_t state = -1;
  std::int32_t error = 0;
};

// atQuery is matched against the running query count, which is at least 1 when checked, so an
// atQuery of 0 never fires.
struct Callback {
  bool atRun = false;
  int atQuery = 0;  // 1-based
  std::int32_t state = 0;
};

// Fractions are cut off by the cast; a missing or non-number item gives the fallback.
std::int32_t IntOf(const cJSON* item, std::int32_t fallback) {
  return cJSON_IsNumber(item) ? static_cast<std::int32_t>(item->valuedouble) : fallback;
}

// Items that are neither numbers nor objects are skipped and take no position: [10, "x", 5] gives
// 10 for query 1 and 5 for query 2. A missing array gives an empty list.
std::vector<StateAnswer> ReadStates(const cJSON* array) {
  std::vector<StateAnswer> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    StateAnswer answer;
    if (cJSON_IsNumber(item)) {
      answer.state = IntOf(item, -1);
    } else if (cJSON_IsObject(item)) {
      answer.state = IntOf(cJSON_GetObjectItemCaseSensitive(item, "state"), -1);
      answer.error = IntOf(cJSON_GetObjectItemCaseSensitive(item, "error"), 0);
    } else {
      continue;
    }
    out.push_back(answer);
  }
  return out;
}

class ScriptedAgent : public ZEBWrapper {
 public:
  void initialize() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string reason;
    initialized_ = LoadScript(reason);
    JsonPtr line = Line("initialize");
    cJSON_AddBoolToObject(line.get(), "ok", initialized_);
    if (!reason.empty()) cJSON_AddStringToObject(line.get(), "reason", reason.c_str());
    Journal(line);
  }

  bool isInitialized() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return initialized_;
  }

  std::int32_t runUpdateNow(const std::string& softwareId, std::uint32_t cookie,
                            const vp::EventHandle& updateCompleteEvent) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The event is stored before the run callbacks fire, so a callback at "run" with state 26 can
    // set it.
    event_ = updateCompleteEvent;
    JsonPtr line = Line("runUpdateNow");
    cJSON_AddStringToObject(line.get(), "softwareId", softwareId.c_str());
    cJSON_AddNumberToObject(line.get(), "cookie", cookie);
    cJSON_AddNumberToObject(line.get(), "code", runCode_);
    Journal(line);
    for (const Callback& c : callbacks_) {
      if (c.atRun) Notify(c.state);
    }
    return runCode_;
  }

  std::int32_t getUpdateState(std::int32_t& state) override {
    std::lock_guard<std::mutex> lock(mu_);
    // queries_ counts every query, including those after stopUpdate. The stop answers use their
    // own counter, so with states [10, 5] and stop states [2], queries 1 and 2 answer 10 and 5,
    // and every query after the stop answers 2.
    ++queries_;
    StateAnswer answer;
    // Without stop states, the queries after the stop keep walking states_.
    if (stopped_ && haveStopStates_) {
      answer = Pick(stopStates_, ++queriesAfterStop_);
    } else {
      answer = Pick(states_, queries_);
    }
    state = answer.state;
    JsonPtr line = Line("getUpdateState");
    cJSON_AddNumberToObject(line.get(), "n", queries_);
    cJSON_AddNumberToObject(line.get(), "state", answer.state);
    cJSON_AddNumberToObject(line.get(), "error", answer.error);
    Journal(line);
    for (const Callback& c : callbacks_) {
      // Query callbacks fire after the journal line, when their 1-based position equals the total
      // count.
      if (!c.atRun && c.atQuery == queries_) Notify(c.state);
    }
    // The state is written even when the scripted error is nonzero.
    return answer.error;
  }

  std::int32_t stopUpdate() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    JsonPtr line = Line("stopUpdate");
    cJSON_AddNumberToObject(line.get(), "code", stopCode_);
    Journal(line);
    return stopCode_;
  }

  std::int32_t getLastUpdateState() override {
    std::lock_guard<std::mutex> lock(mu_);
    JsonPtr line = Line("getLastUpdateState");
    cJSON_AddNumberToObject(line.get(), "state", lastState_);
    Journal(line);
    return lastState_;
  }

 protected:
  void onRelease() override {
    std::lock_guard<std::mutex> lock(mu_);
    JsonPtr line = Line("release");
    Journal(line);
  }

 private:
  // n is 1-based, and past the end the last answer repeats: for [10, 5], n = 3 gives index 2,
  // which is out of range, so the answer is 5.
  static StateAnswer Pick(const std::vector<StateAnswer>& answers, int n) {
    if (answers.empty()) return StateAnswer{};
    const std::size_t index = static_cast<std::size_t>(n - 1);
    return index < answers.size() ? answers[index] : answers.back();
  }

  // A notification of the agent's updater (with mu_ held).
  void Notify(std::int32_t state) {
    JsonPtr line = Line("callback");
    cJSON_AddNumberToObject(line.get(), "state", state);
    Journal(line);
    // Only state 9 changes what getLastUpdateState reports. State 26 sets the event only after
    // runUpdateNow has stored one.
    if (state == 9) lastState_ = 9;
    if (state == 26 && event_) event_->Set();
  }

  bool LoadScript(std::string& reason) {
    const std::wstring path = UpdaterScriptPath();
    vp::FileOwnership owner;
    if (vp::GetFileOwnership(path, owner) != vp::kErrorSuccess) {
      reason = "no script";
      return false;
    }
    // A script owned by another user, or writable by its group or by others, is refused before it
    // is read.
    if (!owner.ownedByCurrentUser || owner.groupWritable || owner.othersWritable) {
      VEXA_LOG(Error, nullptr, L"The updater script %s may be written by others; not used",
               path.c_str());
      reason = "script writable by others";
      return false;
    }
    std::string text;
    if (vp::ReadRegularFileBytes(path, text, kMaxScriptBytes) != vp::kErrorSuccess) {
      reason = "script unreadable";
      return false;
    }
    JsonPtr script(cJSON_ParseWithLength(text.data(), text.size()));
    if (!cJSON_IsObject(script.get())) {
      reason = "script is not a JSON object";
      return false;
    }
    const cJSON* init = cJSON_GetObjectItemCaseSensitive(script.get(), "initialize");
    runCode_ = IntOf(cJSON_GetObjectItemCaseSensitive(script.get(), "runUpdateNow"), 0);
    states_ = ReadStates(cJSON_GetObjectItemCaseSensitive(script.get(), "states"));
    const cJSON* item = nullptr;
    // A callback whose "at" is neither the string "run" nor a number is dropped.
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(script.get(), "callbacks")) {
      Callback c;
      const cJSON* at = cJSON_GetObjectItemCaseSensitive(item, "at");
      if (cJSON_IsString(at) && std::string(at->valuestring) == "run") {
        c.atRun = true;
      } else if (cJSON_IsNumber(at)) {
        c.atQuery = at->valueint;
      } else {
        continue;
      }
      c.state = IntOf(cJSON_GetObjectItemCaseSensitive(item, "state"), 0);
      callbacks_.push_back(c);
    }
    const cJSON* stop = cJSON_GetObjectItemCaseSensitive(script.get(), "stop");
    // A missing "stop" object leaves stopCode_ at 0 and no stop states.
    stopCode_ = IntOf(cJSON_GetObjectItemCaseSensitive(stop, "code"), 0);
    const cJSON* stopStates = cJSON_GetObjectItemCaseSensitive(stop, "states");
    haveStopStates_ = cJSON_IsArray(stopStates) && cJSON_GetArraySize(stopStates) > 0;
    stopStates_ = ReadStates(stopStates);
    // "initialize": false is checked last, so the other fields are already loaded. A missing or
    // true value succeeds.
    if (cJSON_IsFalse(init)) {
      reason = "the script fails initialisation";
      return false;
    }
    return true;
  }

  static JsonPtr Line(const char* call) {
    JsonPtr line(cJSON_CreateObject());
    cJSON_AddStringToObject(line.get(), "call", call);
    cJSON_AddNumberToObject(line.get(), "pid", vp::CurrentProcessId());
    return line;
  }

  // Appends one line; a journal that cannot be written is logged, never fatal.
  static void Journal(const JsonPtr& line) {
    // If printing fails, the line is dropped without a log entry.
    char* text = cJSON_PrintUnformatted(line.get());
    if (text == nullptr) return;
    std::string bytes(text);
    cJSON_free(text);
    bytes += '\n';
    const std::wstring path = UpdaterJournalPath();
    (void)vp::CreateDirectories(AgentFolder(), true);  // a failure shows at the open
    vp::AppendFile file;
    // The append runs only after a successful open. Either failure ends in the warning below.
    vp::Result r = vp::AppendFile::OpenWaiting(path, kJournalLockWaitMs, file, true);
    if (r == vp::kErrorSuccess) r = file.Append(bytes);
    if (r != vp::kErrorSuccess) {
      VEXA_LOG_STATUS(Warning, r, nullptr, L"Failed to write the updater journal %s", path.c_str());
    }
  }

  mutable std::mutex mu_;  // guards everything below
  bool initialized_ = false;
  std::int32_t runCode_ = 0;
  std::vector<StateAnswer> states_;
  std::vector<Callback> callbacks_;
  std::int32_t stopCode_ = 0;
  bool haveStopStates_ = false;
  std::vector<StateAnswer> stopStates_;
  bool stopped_ = false;
  int queries_ = 0;
  int queriesAfterStop_ = 0;
  // Stays -1 until a callback with state 9 arrives.
  std::int32_t lastState_ = -1;
  vp::EventHandle event_;
};

}  // namespace

std::wstring UpdaterScriptPath() { return vp::JoinPath(AgentFolder(), L"updater-script.json"); }
std::wstring UpdaterJournalPath() { return vp::JoinPath(AgentFolder(), L"updater-journal.jsonl"); }

// Returns null on allocation failure instead of throwing.
ZEBWrapper* MakeScriptedAgent() { return new (std::nothrow) ScriptedAgent(); }

ZEBWrapper* MakeScriptedAgentOrBinding() {
  // Only the file's existence is checked. A script that is present but refused still yields the
  // scripted agent, whose initialize then fails.
  return vp::FileExists(UpdaterScriptPath()) ? MakeScriptedAgent() : MakeAgentWrapper();
}

}  // namespace Telemetry
