// Result codes of the rule engine.
#pragma once

#include <cstdint>

namespace Telemetry {

constexpr std::int32_t kRulesOk = 0;
constexpr std::int32_t kRulesInitFailed = -1;          // InitScriptEngine
constexpr std::int32_t kRulesInvalidParams = -2;       // null or empty argument
constexpr std::int32_t kRulesCommonUtilsMissing = -7;  // start-up: vexashared or its entry object
constexpr std::int32_t kRulesContentMissing = -13;     // Eval: the named file does not exist
constexpr std::int32_t kRulesIntegrityRefused = -19;   // load hook: file refused
constexpr std::int32_t kRulesCryptoInitFailed = -42;   // start-up: the facade did not initialise
constexpr std::int32_t kRulesContentLoadFailed = -45;  // Eval: a content file failed to load
constexpr std::int32_t kRulesRestoreFailed = -46;      // content restore
constexpr std::int32_t kRulesCollectionBusy = -47;     // collect: another collection is running
constexpr std::int32_t kRulesNoState = -71;            // Eval: no interpreter state
constexpr std::int32_t kRulesUnexpected = -99;         // an exception reached an entry point

}  // namespace Telemetry
