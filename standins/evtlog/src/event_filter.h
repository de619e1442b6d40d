// The XPath subset of event queries: "*" or "Event", optionally with one
// predicate over System[...] and EventData[...], joined with and, or, not()
// and parentheses.
//   System: Provider[@Name op 'x'], EventID, Level, Task, Opcode, Keywords,
//     EventRecordID, Channel, Computer (op literal), Security[@UserID op 'x'],
//     TimeCreated[@SystemTime op 'time'], TimeCreated[timediff(@SystemTime) op ms],
//     band(Keywords, mask) [op n]
//   EventData: Data[@Name op 'x'] [op 'y'], Data op 'y'
// Numbers compare numerically, SystemTime as a time, text without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "event_store.h"

namespace vexa::evtlog {

// `now` is in the store's unit (for timediff).
using EventFilter = std::function<bool(const EventRecord& event, std::int64_t now)>;

// false for text outside the subset.
[[nodiscard]] bool ParseEventFilter(const std::string& xpath, EventFilter& out);

}  // namespace vexa::evtlog
