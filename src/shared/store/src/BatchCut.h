// The batch window of getBatchRange, cut in one ordered pass that reads only
// the rows the window can reach.
//
// The window starting at `first` ends at the largest AutoId at or after it
// whose running total of ValueSize from `first` is at most the budget (a NULL
// size counts 0). Sizes that are never negative make the running total grow,
// so the pass could stop at the first row that exceeds the budget; a negative
// size further on can bring the total back, though, and then a later row is
// the answer. The cutter therefore knows the rows whose size may lower the
// total (negative, or not an integer) and, for each, how much they can take
// off together from there to the end; the pass goes on past the budget only
// while the rows after it could take off enough. That knowledge comes from one
// pass over the table, then only from the rows appended since; it is redone
// when another connection has committed. This connection only appends
// (AutoIds grow) and deletes rows of ClientData, and a deleted row can only
// make the bound larger than it needs to be. A size the pass cannot add up
// as SQLite does, exactly (a REAL, a text, a blob, beyond 2^53), leaves the
// window to the running-total statement.
#pragma once

#include <cstdint>
#include <vector>

#include "SqliteDataMgr.h"

namespace TelemetryCommonUtils {
namespace store {

class BatchCutter {
 public:
  // The last AutoId of the window that starts at `first`: 0 when no row at or
  // after `first` stays within `budget`. Returns the SQLite code; `*last` is
  // set only on success. With the connection lock held.
  [[nodiscard]] int Cut(CSqliteDataMgr* mgr, int first, int budget, int* last)
      VEXA_REQUIRES(mgr->connectionLock());

  // Whether any row's ValueSize is above `limit` (as SQLite compares it: a
  // text or blob is above every number), found in the pass that brings the
  // cutter up to date when that pass reads the whole table anyway (a new
  // cutter, or one another connection's commit made start again):
  // SQLITE_OK with `*larger` set. SQLITE_DONE, with nothing looked at, when
  // the cutter knows the table already; any other code on failure.
  [[nodiscard]] int LookForLarger(CSqliteDataMgr* mgr, int limit, bool* larger)
      VEXA_REQUIRES(mgr->connectionLock());
  // Forgets the table: the next cut reads it again. For rows this connection
  // deleted that the cutter may count on.
  void Forget() { known_ = false; }

 private:
  // A row whose size may lower the running total, with what it and the rows
  // of this kind after it can take off at most (capped; an unknown amount is
  // the cap).
  struct LoweringRow {
    std::int64_t autoId;
    std::int64_t canTakeOff;
  };
  // Brings the rows that may lower the total up to date with the table. With
  // `larger`, only when that reads the whole table (else SQLITE_DONE), and
  // `*larger` tells whether a row's ValueSize is above `limit`.
  [[nodiscard]] int Refresh(CSqliteDataMgr* mgr, int limit = 0, bool* larger = nullptr)
      VEXA_REQUIRES(mgr->connectionLock());
  // What the rows after `autoId` can take off the running total at most.
  std::int64_t CanTakeOffAfter(std::int64_t autoId) const;

  // Read and changed only by Cut and Refresh, which need the connection lock
  // held.
  bool known_ = false;              // lowering_ holds for the rows up to checkedUpTo_
  std::int64_t dataVersion_ = 0;    // the connection's data version when it was found
  std::int64_t checkedUpTo_ = 0;    // the largest AutoId looked at
  std::vector<LoweringRow> lowering_;  // in AutoId order
};

}  // namespace store
}  // namespace TelemetryCommonUtils
