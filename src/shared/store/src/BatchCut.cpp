#include "BatchCut.h"

#include <algorithm>
#include <limits>

#include "DaoImpl.h"
#include "DaoSupport.h"

namespace TelemetryCommonUtils {
namespace store {

namespace {

// The rows from the window's first on, in order.
constexpr char16_t kScanSql[] =
    u"SELECT AutoId, ValueSize FROM ClientData WHERE AutoId >= ? ORDER BY AutoId;";
// The rows in (bound 1, bound 2] whose size may lower a running total: a
// negative number, or a text or blob (read as a number, it may be negative),
// which compares above every number.
constexpr char16_t kLoweringSql[] =
    u"SELECT AutoId, ValueSize FROM ClientData WHERE AutoId > ? AND AutoId <= ? AND "
    u"(ValueSize < 0 OR ValueSize > 9223372036854775807) ORDER BY AutoId;";
// The same rows, and those whose size is above bound 3, with both tests as
// SQLite makes them.
constexpr char16_t kLoweringOrLargerSql[] =
    u"SELECT AutoId, ValueSize, ValueSize < 0 OR ValueSize > 9223372036854775807, "
    u"ValueSize > ?3 FROM ClientData WHERE AutoId > ?1 AND AutoId <= ?2 AND (ValueSize < 0 OR "
    u"ValueSize > 9223372036854775807 OR ValueSize > ?3) ORDER BY AutoId;";
constexpr char16_t kDataVersionSql[] = u"PRAGMA data_version;";
constexpr char16_t kLastIdSql[] = u"SELECT MAX(AutoId) FROM ClientData;";

// Sums up to this size are the same in 64-bit integers and in doubles.
constexpr std::int64_t kExact = std::int64_t{1} << 53;
// What the lowering rows can take off at most, when it is more or unknown.
// Twice it still fits in 64 bits.
constexpr std::int64_t kUnbounded = std::int64_t{1} << 61;

}  // namespace

int BatchCutter::LookForLarger(CSqliteDataMgr* mgr, int limit, bool* larger) {
  *larger = false;
  return Refresh(mgr, limit, larger);
}

int BatchCutter::Refresh(CSqliteDataMgr* mgr, int limit, bool* larger) {
  mgr->AssertLocked();
  std::int64_t version = 0;
  int rc = RunQueryLocked(mgr, kDataVersionSql, nullptr,
                          [&](const SqliteFunctions& api, sqlite3_stmt* s) {
                            version = api.column_int64(s, 0);
                          });
  if (rc != SQLITE_OK) return rc;
  if (!known_ || version != dataVersion_) {
    // Another connection committed: it may have changed any row.
    known_ = false;
    lowering_.clear();
    checkedUpTo_ = std::numeric_limits<std::int64_t>::min();
  }
  bool any = false;
  std::int64_t top = 0;
  rc = RunQueryLocked(mgr, kLastIdSql, nullptr, [&](const SqliteFunctions& api, sqlite3_stmt* s) {
    any = api.column_type(s, 0) != SQLITE_NULL;
    top = api.column_int64(s, 0);
  });
  if (rc != SQLITE_OK) return rc;
  if (larger != nullptr && checkedUpTo_ != std::numeric_limits<std::int64_t>::min()) {
    return SQLITE_DONE;  // the pass would not read the whole table
  }
  if (any && top > checkedUpTo_) {
    const std::size_t before = lowering_.size();
    rc = RunQueryLocked(
        mgr, larger != nullptr ? kLoweringOrLargerSql : kLoweringSql,
        [&](const SqliteFunctions& api, sqlite3_stmt* s) {
          api.bind_int64(s, 1, checkedUpTo_);
          api.bind_int64(s, 2, top);
          if (larger != nullptr) api.bind_int(s, 3, limit);
        },
        [&](const SqliteFunctions& api, sqlite3_stmt* s) {
          if (larger != nullptr) {
            if (api.column_int(s, 3) != 0) *larger = true;
            if (api.column_int(s, 2) == 0) return;  // larger only
          }
          const std::int64_t size = api.column_int64(s, 1);
          const bool counted = api.column_type(s, 1) == SQLITE_INTEGER && size >= -kExact;
          lowering_.push_back({api.column_int64(s, 0), counted ? -size : kUnbounded});
        });
    if (rc != SQLITE_OK) {
      known_ = false;
      return rc;
    }
    checkedUpTo_ = top;
    if (lowering_.size() != before) {
      // What each can take off together with those after it.
      std::int64_t after = 0;
      for (auto row = lowering_.rbegin(); row != lowering_.rend(); ++row) {
        after = std::min(kUnbounded, after + std::min(kUnbounded, row->canTakeOff));
        row->canTakeOff = after;
      }
    }
  }
  known_ = true;
  dataVersion_ = version;
  return SQLITE_OK;
}

std::int64_t BatchCutter::CanTakeOffAfter(std::int64_t autoId) const {
  const auto next =
      std::upper_bound(lowering_.begin(), lowering_.end(), autoId,
                       [](std::int64_t id, const LoweringRow& row) { return id < row.autoId; });
  return next == lowering_.end() ? 0 : next->canTakeOff;
}

int BatchCutter::Cut(CSqliteDataMgr* mgr, int first, int budget, int* last) {
  mgr->AssertLocked();
  int rc = Refresh(mgr);
  if (rc != SQLITE_OK) return rc;
  std::int64_t total = 0;
  std::int64_t end = 0;  // no row within the budget: 0, as the NULL of an empty MAX reads
  bool exact = true;
  rc = RunQueryLockedWhile(
      mgr, kScanSql, [&](const SqliteFunctions& api, sqlite3_stmt* s) { api.bind_int(s, 1, first); },
      [&](const SqliteFunctions& api, sqlite3_stmt* s) {
        const int type = api.column_type(s, 1);
        if (type == SQLITE_INTEGER) {
          const std::int64_t size = api.column_int64(s, 1);
          exact = size <= kExact && size >= -kExact;
          if (exact) total += size;
          exact = exact && total <= kExact && total >= -kExact;
        } else if (type != SQLITE_NULL) {
          exact = false;
        }
        if (!exact) return false;
        const std::int64_t autoId = api.column_int64(s, 0);
        if (total <= budget) {
          end = autoId;
          return true;
        }
        // Past the budget: go on only while the rows after could bring the
        // total back within it.
        return total - budget <= CanTakeOffAfter(autoId);
      });
  if (rc != SQLITE_OK) return rc;
  if (!exact) {
    bool gotRow = false;
    int window = 0;
    rc = RunQueryLocked(
        mgr, kBatchWindowSql,
        [&](const SqliteFunctions& api, sqlite3_stmt* s) {
          api.bind_int(s, 1, first);
          api.bind_int(s, 2, budget);
        },
        [&](const SqliteFunctions& api, sqlite3_stmt* s) {
          gotRow = true;
          window = api.column_int(s, 0);
        });
    if (rc != SQLITE_OK) return rc;
    if (!gotRow) return SQLITE_EMPTY;
    *last = window;
    return SQLITE_OK;
  }
  *last = static_cast<int>(end);  // as SQLite reads a 64-bit AutoId as an int
  return SQLITE_OK;
}

}  // namespace store
}  // namespace TelemetryCommonUtils
