// The store reads a collection run cannot leave out, done by SQLite alone: a
// C program that opens a store file with SQLite's own file layer, runs the
// integrity check the store runs at open and the purge's look for old rows,
// and exits. Started by collection_bench on the small and the 20k store as
// "anchor/store_reads_small" and "anchor/store_reads_20k": what the 20k store
// adds to this program is the least it can add to a run.
//
// Usage: store_reads <store file>; exit 0 when the check answered "ok".
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace {

// Steps `sql` once; the first column of the first row, as text, goes to
// `first` (empty when no row came back).
bool StepOnce(sqlite3* db, const char* sql, char* first, std::size_t size) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
  const int rc = sqlite3_step(statement);
  first[0] = '\0';
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text != nullptr) std::snprintf(first, size, "%s", reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_reads <store file>\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "store_reads: cannot open %s\n", argv[1]);
    sqlite3_close(db);
    return 1;
  }
  char answer[64];
  const bool sound = StepOnce(db, "PRAGMA integrity_check;", answer, sizeof answer) &&
                     std::strcmp(answer, "ok") == 0;
  // Nothing is older than the epoch: the look reads the whole table, as it
  // does in a run that finds nothing old.
  const bool looked =
      StepOnce(db, "SELECT 1 FROM ClientData WHERE LastModified < 0 LIMIT 1;", answer, sizeof answer);
  sqlite3_close(db);
  return sound && looked ? 0 : 1;
}
