// The scripted agent, for tests only: a ZEBWrapper that plays the agent's
// updater from the JSON script
// <common app data>/Halbrook/Keystane/agent/updater-script.json and appends
// every call as one JSON line to updater-journal.jsonl beside it.
// What happens is keyed by call counts, never by time:
//
//   {
//     "initialize": true,                  // false: initialisation fails
//     "runUpdateNow": 0,                   // the run request's code
//     "states": [10, {"state": 5, "error": 0}],
//                                          // the n-th state query's answer;
//                                          // the last one repeats
//     "callbacks": [{"at": "run", "state": 9}, {"at": 2, "state": 26}],
//                                          // notifications at the run request
//                                          // or at the n-th state query: 9
//                                          // becomes the last state, 26 sets
//                                          // the update-complete event
//     "stop": {"code": 0, "states": [2]}   // stopUpdate's code and the
//                                          // answers of the queries after it
//   }
//
// Without a script (or with one that others may write, or that is not a JSON
// object) initialisation fails. No state answer gives state -1, error 0.
#pragma once

#include <string>

#include "refresh/ZEBWrapper.h"

namespace Telemetry {

// The agent state folder's script and journal.
std::wstring UpdaterScriptPath();
std::wstring UpdaterJournalPath();

// A new scripted agent.
ZEBWrapper* MakeScriptedAgent();
// The scripted agent when a script is installed, else the agent binding:
// the maker the tests and vexarefresh_scripted install (SetZEBWrapperMaker).
ZEBWrapper* MakeScriptedAgentOrBinding();

}  // namespace Telemetry
