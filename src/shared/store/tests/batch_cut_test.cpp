// The batch window of getBatchRange against the correlated statement that
// totals the rows before every candidate, on the same store: a table of small
// stores with the sizes and AutoIds that matter, a randomized store, and a
// store that changes between two cuts (through another connection, and
// through this one).
#include <optional>
#include <random>

#include "store_fixture.h"

namespace vexa::testkit {
namespace {

// A row to store: its AutoId (or the next one), its Key (null: NULL) and its
// ValueSize as SQL text ("NULL", "-50", "2.5", "'abc'").
struct StoredRow {
  std::optional<std::int64_t> autoId;
  const char* key;
  std::string size;
};

// What getBatchRange answers.
struct Window {
  int rc;
  int first;
  int last;
  bool operator==(const Window& o) const {
    return rc == o.rc && first == o.first && last == o.last;
  }
};

std::ostream& operator<<(std::ostream& out, const Window& w) {
  return out << "rc " << w.rc << " [" << w.first << ", " << w.last << "]";
}

class BatchCutTest : public ClientStoreTest {
 protected:
  void SetUp() override {
    ClientStoreTest::SetUp();
    // The test's own connection: it writes the stores and runs the reference.
    ASSERT_EQ(sqlite3_open(Narrow(DbPath()).c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  void TearDown() override {
    sqlite3_close(db_);
    ClientStoreTest::TearDown();
  }

  void Run(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }

  // Replaces the rows of ClientData with `rows`, through the test's connection.
  void Store(const std::vector<StoredRow>& rows) {
    std::string sql = "BEGIN; DELETE FROM ClientData;";
    for (const StoredRow& row : rows) {
      sql += "INSERT INTO ClientData(AutoId,Key,Value,ValueSize,LastModified) VALUES(" +
             (row.autoId ? std::to_string(*row.autoId) : std::string("NULL")) + "," +
             (row.key != nullptr ? "'" + std::string(row.key) + "'" : std::string("NULL")) +
             ",'v'," + row.size + ",0);";
    }
    Run(sql + "COMMIT;");
  }

  // The window as the product's statements find it: the first keyed row at or
  // after start, then the correlated statement. `last` stays -1 when there is
  // nothing to send (the product leaves it untouched then).
  Window Reference(int start, int budget) {
    Window w{SQLITE_EMPTY, 0, -1};
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(
                  db_, "SELECT MIN(AutoId) FROM ClientData WHERE AutoId >= ? AND Key IS NOT NULL;",
                  -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(s, 1, start);
    if (sqlite3_step(s) == SQLITE_ROW) w.first = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (w.first == 0) return w;
    EXPECT_EQ(sqlite3_prepare16_v2(db_, st::kBatchWindowCorrelatedSql, -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int(s, 1, w.first);
    sqlite3_bind_int(s, 2, budget);
    sqlite3_bind_int(s, 3, w.first);
    if (sqlite3_step(s) == SQLITE_ROW) {
      w.rc = 0;
      w.last = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return w;
  }

  Window Cut(int start, int budget) {
    Window w{-1, -1, -1};
    w.rc = dao_->getBatchRange(start, budget, &w.first, &w.last);
    return w;
  }

  // The AutoIds of the store, in order.
  std::vector<std::int64_t> Ids() {
    std::vector<std::int64_t> ids;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT AutoId FROM ClientData ORDER BY AutoId;", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    return ids;
  }

  sqlite3* db_ = nullptr;
};

std::vector<StoredRow> Keyed(const std::vector<std::string>& sizes) {
  std::vector<StoredRow> rows;
  for (const std::string& size : sizes) rows.push_back({std::nullopt, "k", size});
  return rows;
}

TEST_F(BatchCutTest, AgreesWithTheCorrelatedQueryOnATableOfStores) {
  const std::string big = std::to_string((std::int64_t{1} << 53) + 1);
  const struct {
    const char* what;
    std::vector<StoredRow> rows;
  } stores[] = {
      {"NULL sizes count 0", Keyed({"100", "NULL", "NULL", "300", "NULL", "NULL", "700"})},
      {"negative sizes bring the total back",
       Keyed({"600", "600", "-500", "100", "-900", "50", "800", "-2000", "10"})},
      {"a negative size far behind the cut",
       Keyed({"400", "400", "400", "400", "400", "400", "400", "400", "-2500", "400"})},
      {"zero sizes", Keyed({"0", "0", "0", "500", "0", "0", "500", "0"})},
      {"rows larger than the budget", Keyed({"2000", "10", "3000", "20", "30", "5000"})},
      {"rows whose keys are NULL",
       {{std::nullopt, nullptr, "10"},
        {std::nullopt, "k", "100"},
        {std::nullopt, nullptr, "200"},
        {std::nullopt, nullptr, "900"},
        {std::nullopt, "k", "50"},
        {std::nullopt, nullptr, "5"},
        {std::nullopt, nullptr, "-400"}}},
      {"gaps in AutoId",
       {{3, "k", "300"}, {10, "k", "300"}, {11, "k", "300"}, {40, "k", "-100"}, {41, nullptr, "300"},
        {90, "k", "300"}}},
      {"the budget exactly reached", Keyed({"250", "250", "250", "250", "500", "500"})},
      {"sizes that are not integers",
       Keyed({"100", "2.5", "'abc'", "-3.5", "'-40x'", "X'01'", "100", "300"})},
      {"a text size that reads as a negative number, behind the cut",
       Keyed({"400", "400", "400", "'-900x'", "400"})},
      {"a negative REAL size behind the cut", Keyed({"400", "400", "400", "-900.5", "400"})},
      {"sizes beyond 2^53", Keyed({"100", big, "-" + big, "100", "200"})},
      {"one row", Keyed({"500"})},
      {"no rows", {}},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.what);
    Store(store.rows);
    const std::vector<std::int64_t> ids = Ids();
    std::vector<int> starts = {-1, 0, 1};
    for (std::int64_t id : ids) {
      starts.push_back(static_cast<int>(id));
      starts.push_back(static_cast<int>(id) + 1);
    }
    // Budgets around the usual sizes, and every running total from every row
    // (each budget then exactly reached).
    std::vector<int> budgets = {-1000, -1, 0, 1, 99, 100, 101, 499, 500, 501, 1000, 1200, 100000};
    for (std::size_t i = 0; i < store.rows.size(); ++i) {
      long long total = 0;
      for (std::size_t j = i; j < store.rows.size(); ++j) {
        const long long size = std::atoll(store.rows[j].size.c_str());
        if (size > 100000 || size < -100000) break;
        total += size;
        budgets.push_back(static_cast<int>(total));
      }
    }
    for (int start : starts) {
      for (int budget : budgets) {
        EXPECT_EQ(Cut(start, budget), Reference(start, budget))
            << "start " << start << ", budget " << budget;
      }
    }
  }
}

TEST_F(BatchCutTest, AgreesWithTheCorrelatedQueryOnARandomizedStore) {
  std::mt19937 gen(26);
  const auto pick = [&](int below) { return static_cast<int>(gen() % static_cast<unsigned>(below)); };
  std::vector<StoredRow> rows;
  for (int i = 0; i < 2000; ++i) {
    const int kind = pick(100);
    std::string size;
    if (kind < 5) {
      size = "NULL";
    } else if (kind < 10) {
      size = std::to_string(-1 - pick(300));
    } else if (kind < 11) {
      size = std::to_string(-5000 - pick(20000));  // can bring an exceeded total back
    } else if (kind < 16) {
      size = "0";
    } else if (kind < 18) {
      size = std::to_string(15000 + pick(20000));  // larger than most budgets
    } else {
      size = std::to_string(pick(700));
    }
    rows.push_back({std::nullopt, pick(20) == 0 ? nullptr : "k", size});
  }
  Store(rows);
  Run("DELETE FROM ClientData WHERE abs(random()) % 10 = 0;");  // gaps
  const std::vector<std::int64_t> ids = Ids();
  ASSERT_GT(ids.size(), 1600u);

  // Every window of a run, as the aggregator asks for them.
  for (int budget : {60000}) {
    int start = 1;
    int windows = 0;
    for (;;) {
      const Window want = Reference(start, budget);
      ASSERT_EQ(Cut(start, budget), want) << "start " << start << ", budget " << budget;
      if (want.rc != 0) break;
      ++windows;
      start = (want.last > want.first ? want.last : want.first) + 1;
    }
    EXPECT_GT(windows, 5) << budget;
  }
  // And windows from random rows with random budgets.
  for (int i = 0; i < 30; ++i) {
    const int start = static_cast<int>(ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))]);
    const int budget = pick(40000) - 1000;
    EXPECT_EQ(Cut(start, budget), Reference(start, budget))
        << "start " << start << ", budget " << budget;
  }
}

// The purge of rows larger than the budget before a run's first cut: a new
// cutter finds them in the pass it makes anyway, one that knows the table
// looks for them on its own. Either way it deletes exactly the rows the
// statement "ValueSize > budget" deletes (texts and blobs among them, NULL
// sizes not), writes nothing when there are none, and the windows cut after
// it are those of the correlated statement.
TEST_F(BatchCutTest, TheOversizePurgeDeletesExactlyTheLargerRowsAndTheCutFollows) {
  constexpr int kBudget = 1000;
  const struct {
    const char* what;
    std::vector<std::string> sizes;
  } stores[] = {
      {"none larger", {"100", "NULL", "-50", "1000", "0", "900"}},
      {"larger at the start", {"1001", "5000", "100", "200"}},
      {"larger in the middle", {"100", "200", "70000", "300", "-400", "2000", "50"}},
      {"larger at the end", {"100", "-300", "NULL", "200", "1001"}},
      {"all larger", {"2000", "3000"}},
      {"sizes that are not integers", {"100", "'abc'", "1000.5", "-2.5", "X'01'", "999.9", "300"}},
      {"a negative size and larger ones behind it", {"900", "-2000", "1500", "800", "NULL", "4000"}},
      {"no rows", {}},
  };
  for (const bool cutFirst : {false, true}) {
    for (const auto& store : stores) {
      SCOPED_TRACE(std::string(store.what) + (cutFirst ? ", a cutter that knows the table" : ""));
      Store(Keyed(store.sizes));
      std::vector<std::int64_t> kept;
      {
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_,
                                     "SELECT AutoId FROM ClientData WHERE (ValueSize > ?) IS NOT 1 "
                                     "ORDER BY AutoId;",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(s, 1, kBudget);
        while (sqlite3_step(s) == SQLITE_ROW) kept.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
      }
      if (cutFirst) (void)Cut(1, kBudget);
      const std::size_t marks = Marks();
      EXPECT_EQ(dao_->deleteClientDataLargerThan(kBudget), 0);
      EXPECT_EQ(Ids(), kept);
      // With nothing to delete the file is not marked as being written.
      if (kept.size() == store.sizes.size()) {
        EXPECT_EQ(Marks(), marks);
      }
      int start = 1;
      for (int windows = 0; windows < 20; ++windows) {
        const Window want = Reference(start, kBudget);
        ASSERT_EQ(Cut(start, kBudget), want) << "start " << start;
        if (want.rc != 0) break;
        start = (want.last > want.first ? want.last : want.first) + 1;
      }
    }
  }
}

TEST_F(BatchCutTest, FollowsChangesBetweenCuts) {
  Store(Keyed({"400", "400", "400", "400", "400"}));
  EXPECT_EQ(Cut(1, 1000), (Window{0, 1, 2}));
  // Another connection lowers a size far behind the cut: the next cut sees it.
  Run("UPDATE ClientData SET ValueSize = -2000 WHERE AutoId = 5;");
  EXPECT_EQ(Cut(1, 1000), Reference(1, 1000));
  EXPECT_EQ(Cut(1, 1000).last, 5);
  // This connection appends rows; one of them lowers the total again.
  Run("UPDATE ClientData SET ValueSize = 400 WHERE AutoId = 5;");
  EXPECT_EQ(Cut(1, 1000), (Window{0, 1, 2}));
  ASSERT_EQ(Insert(dao_.get(), "k", "v", 400), 0);  // 6
  tcu::IClientData* row = NewRow("k", "v");
  row->setValueSize(-2100);
  ASSERT_EQ(dao_->insertClientData(row), 0);  // 7
  row->destroy();
  EXPECT_EQ(Cut(1, 1000), Reference(1, 1000));
  EXPECT_EQ(Cut(1, 1000).last, 7);
  // Deleting the lowering row ends the window at the budget again.
  ASSERT_EQ(dao_->deleteClientDataRange(7, 7), 0);
  EXPECT_EQ(Cut(1, 1000), (Window{0, 1, 2}));
  EXPECT_EQ(Cut(3, 1000), (Window{0, 3, 4}));
}

}  // namespace
}  // namespace vexa::testkit
