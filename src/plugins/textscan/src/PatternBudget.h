// Patterns of the product-log search against text others write (file names,
// log lines): matched in linear time with RE2 where RE2 means the same, and
// otherwise by the backtracking engine under the call's time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/clock.h"

namespace re2 {
class RE2;
}

namespace Telemetry {

// The budget's clock: the platform's tick count (monotonic, in milliseconds),
// which tests can hold and move.
struct SearchClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SearchClock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    return time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(vexa::platform::TickCount64())));
  }
};

// What one "collectlogs" call may spend: the backtracking engines (the
// file-name std::wregex and the keyword's Python expression where RE2 cannot
// stand in) stop there, so a pattern that backtracks exponentially on a
// crafted name or line does not hold the collection thread; the line
// searches stop there too (after the chunk or line at hand), keeping what
// they found and where they stopped, and no file is begun past it.
constexpr std::chrono::seconds kPatternBudget{30};

// Raised when the budget has run out in a match.
class BudgetExceeded : public std::runtime_error {
 public:
  BudgetExceeded() : std::runtime_error("the time budget of the search patterns ran out") {}
};

// The deadline of the search running on this thread (SearchClock::time_point::max()
// when none is set); set for the life of the object.
class ScopedSearchDeadline {
 public:
  explicit ScopedSearchDeadline(SearchClock::time_point deadline);
  ~ScopedSearchDeadline();
  ScopedSearchDeadline(const ScopedSearchDeadline&) = delete;
  ScopedSearchDeadline& operator=(const ScopedSearchDeadline&) = delete;

 private:
  SearchClock::time_point previous_;
};
SearchClock::time_point CurrentSearchDeadline();

// RE2 keeps a few objects for the life of the process that no unload frees:
// its library stays loaded once a pattern has been compiled. Called before
// every RE2 compile; pins once.
void KeepLinearEngineLoaded();

// The RE2 text that means what the ECMAScript `pattern` (std::wregex, default
// options) means for a whole-name match, or "" when the pattern uses something
// outside the subset known to mean the same (back-references, look-ahead,
// word boundaries, escapes RE2 reads otherwise, ...).
std::string Re2OfEcmaScript(const std::wstring& pattern);

// A file-name pattern: case-sensitive, whole-name match.
class NamePattern {
 public:
  // Throws std::regex_error for a pattern std::wregex refuses.
  explicit NamePattern(const std::wstring& pattern);
  ~NamePattern();
  NamePattern(const NamePattern&) = delete;
  NamePattern& operator=(const NamePattern&) = delete;

  // Throws BudgetExceeded when the backtracking engine passes `deadline`.
  bool Matches(const std::wstring& name, SearchClock::time_point deadline) const;
  bool Linear() const { return linear_ != nullptr; }

 private:
  std::wregex regex_;
  std::unique_ptr<re2::RE2> linear_;
  bool patternHasReplacement_ = false;
};

}  // namespace Telemetry
