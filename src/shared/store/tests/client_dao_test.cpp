// The ClientData table: inserts, reads, the batch window and the deletes.
#include <random>

#include "store_fixture.h"

namespace vexa::testkit {
namespace {

class ClientDaoTest : public ClientStoreTest {
 protected:
  // Rows with AutoIds 5, 6, 7 (four rows made and deleted first).
  void RowsFiveSixSeven(const std::vector<std::pair<const char*, int>>& rows) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Insert(dao_.get(), "gone", "x"), 0);
    ASSERT_EQ(dao_->deleteAllClientData(), 0);
    for (const auto& [key, size] : rows) {
      if (key == nullptr) {
        ASSERT_EQ(Exec("INSERT INTO ClientData(Key,Value,ValueSize) VALUES(NULL,'n'," +
                       std::to_string(size) + ");"),
                  0);
      } else {
        ASSERT_EQ(Insert(dao_.get(), key, "v", size), 0);
      }
    }
  }
  static void Free(std::list<tcu::IClientData*>& rows) {
    for (auto* row : rows) row->destroy();
    rows.clear();
  }
};

TEST_F(ClientDaoTest, BatchWindowTable) {
  RowsFiveSixSeven({{"a", 400}, {"b", 500}, {"c", 300}});
  struct Case {
    int start, budget;
    int rc, first, last;
  } cases[] = {
      {1, 1000, 0, 5, 6},  // 400 + 500 fits, + 300 does not
      {1, 300, 0, 5, 0},   // not even the first row fits
      {1, 900, 0, 5, 6},   // exactly the budget
      {1, 1200, 0, 5, 7}, {1, 100000, 0, 5, 7}, {6, 800, 0, 6, 7},
      {7, 299, 0, 7, 0},  {8, 1000, 16, 0, -1},  // nothing at or after start
  };
  for (const Case& c : cases) {
    int first = -1, last = -1;
    EXPECT_EQ(dao_->getBatchRange(c.start, c.budget, &first, &last), c.rc)
        << c.start << "/" << c.budget;
    EXPECT_EQ(first, c.first) << c.start << "/" << c.budget;
    EXPECT_EQ(last, c.last) << c.start << "/" << c.budget;
  }
}

TEST_F(ClientDaoTest, BatchWindowAndRowsWithoutKey) {
  // Only rows without a Key after start: nothing to send.
  RowsFiveSixSeven({{nullptr, 10}, {nullptr, 20}});
  int first = -1, last = -1;
  EXPECT_EQ(dao_->getBatchRange(1, 1000, &first, &last), 16);
  // A keyed row starts a window; keyless rows inside it count and are read
  // back with an empty Key.
  ASSERT_EQ(Insert(dao_.get(), "k", "v", 100), 0);                                          // 7
  ASSERT_EQ(Exec("INSERT INTO ClientData(Key,Value,ValueSize) VALUES(NULL,NULL,50);"), 0);  // 8
  ASSERT_EQ(Insert(dao_.get(), "k", "v", 900), 0);                                          // 9
  EXPECT_EQ(dao_->getBatchRange(1, 1000, &first, &last), 0);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(last, 8);
  std::list<tcu::IClientData*> rows;
  EXPECT_EQ(dao_->getClientDataRange(first, last, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back()->getKey(), "");
  EXPECT_EQ(rows.back()->getValue(), "");
  EXPECT_EQ(rows.back()->getValueSize(), 50);
  Free(rows);
}

TEST_F(ClientDaoTest, LinearWindowAgreesWithTheCorrelatedQuery) {
  // Random sizes, some NULL and some negative, random starts and budgets: the
  // running-sum statement gives what the correlated one gives.
  std::mt19937 gen(11);
  std::string sql = "INSERT INTO ClientData(Key,Value,ValueSize) VALUES";
  for (int i = 0; i < 300; ++i) {
    const int kind = gen() % 20;
    const std::string size = kind == 0 ? "NULL" : kind == 1 ? "-50" : std::to_string(gen() % 700);
    sql += std::string(i ? "," : "") + "('k','v'," + size + ")";
  }
  ASSERT_EQ(Exec(sql + ";"), 0);
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  ASSERT_NE(mgr, nullptr);
  auto one = [&](const char16_t* text, std::vector<int> params) {
    sqlite3_stmt* s = nullptr;
    const void* tail = nullptr;
    EXPECT_EQ(st::sqlite3_prepare16x(mgr, text, -1, &s, &tail), 0);
    for (std::size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_int(s, static_cast<int>(i + 1), params[i]);
    int value = -1;
    if (sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return value;
  };
  {
    vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
    for (int i = 0; i < 200; ++i) {
      const int first = 1 + static_cast<int>(gen() % 320);
      const int budget = static_cast<int>(gen() % 20000);
      EXPECT_EQ(one(st::kBatchWindowSql, {first, budget}),
                one(st::kBatchWindowCorrelatedSql, {first, budget, first}))
          << first << "/" << budget;
    }
  }
  st::CSqliteDataMgr::releaseSqliteDataMgr();
}

TEST_F(ClientDaoTest, InsertRefusesEmptyKeyOrValueAndKeepsEveryByte) {
  EXPECT_EQ(Insert(dao_.get(), "k", ""), 1);
  EXPECT_EQ(Insert(dao_.get(), "", "v"), 1);
  EXPECT_EQ(dao_->insertClientData(nullptr), 1);
  EXPECT_EQ(dao_->getClientDataCount(), 0);

  const std::string withZero("abc\0defghi", 10);
  ASSERT_EQ(Insert(dao_.get(), "bin", withZero), 0);
  ASSERT_EQ(Insert(dao_.get(), "sized", "abc", 10), 0);  // the declared size is stored
  std::list<tcu::IClientData*> rows;
  EXPECT_EQ(dao_->getClientDataByKey("bin", rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front()->getValue(), withZero);
  EXPECT_EQ(rows.front()->getValueSize(), 10);
  EXPECT_EQ(rows.front()->getLastModified(), "");
  // Reads append to the caller's list.
  EXPECT_EQ(dao_->getClientDataByKey("sized", rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back()->getValue(), "abc");
  EXPECT_EQ(rows.back()->getValueSize(), 10);
  Free(rows);
  // LastModified is now in milliseconds (the fixed clock of the test).
  EXPECT_EQ(QueryInt("SELECT LastModified FROM ClientData WHERE Key='bin'"), st::NowMs());
}

TEST_F(ClientDaoTest, OddColumnsReadSafely) {
  // Rows this product never writes: NULL texts read as empty text, a value of
  // zero bytes as one zero byte.
  ASSERT_EQ(Exec("INSERT INTO ClientData(Key,Value,ValueSize) VALUES(NULL,NULL,NULL);"
                 "INSERT INTO ClientData(Key,Value,ValueSize) VALUES('empty','',0);"),
            0);
  std::list<tcu::IClientData*> rows;
  EXPECT_EQ(dao_->getFirstClientData(10, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.front()->getKey(), "");
  EXPECT_EQ(rows.front()->getValue(), "");
  EXPECT_EQ(rows.back()->getKey(), "empty");
  EXPECT_EQ(rows.back()->getValue(), std::string(1, '\0'));
  EXPECT_EQ(rows.back()->getValueSize(), 0);
  Free(rows);
}

// Every stored text reads back with the bytes SQLite's own conversion to
// UTF-8 gives (as read on a connection of the test's own), whether the read
// can skip that conversion (ASCII stored as UTF-16) or not: texts of every
// shape the file can hold, as Key and as Value.
TEST_F(ClientDaoTest, RowsReadWithTheBytesOfSqlitesOwnConversion) {
  const std::vector<std::string> stored = {
      "'{\"name\":\"Package 1\",\"ok\":true}'",
      "'tab' || char(9) || 'and del' || char(127)",
      "'caf' || char(233)",                 // non-ASCII
      "CAST(X'4100420000004300' AS TEXT)",  // A B NUL C
      "CAST(X'410000D8' AS TEXT)",          // A and a lone high surrogate
      "CAST(X'00DC4200' AS TEXT)",          // a lone low surrogate, B
      "CAST(X'3DD800DE' AS TEXT)",          // a surrogate pair
      "CAST(X'41000001' AS TEXT)",          // A and U+0100: a zero low byte
      "CAST(X'41008000' AS TEXT)",          // A and U+0080
      "CAST(X'410042004300000144004500' AS TEXT)",  // A B C U+0100 D E
      "CAST(X'410042' AS TEXT)",            // an odd byte count
      "''",
      "NULL",
      "12345",
      "1.5",
      "X'41004200'",  // a blob
      "substr(replace(hex(zeroblob(3000)), '0', 'ab'), 1, 6000)",  // overflow pages
  };
  int n = 0;
  for (const std::string& key : stored) {
    ++n;
    ASSERT_EQ(Exec("INSERT INTO ClientData(Key,Value,ValueSize) VALUES(" + key + "," +
                   stored[stored.size() - n] + "," + std::to_string(n) + ");"),
              0)
        << key;
  }
  // What the connection's own conversion gives, read as the DAO's contract
  // says: a Key up to its first zero byte, a Value of all bytes (one zero
  // byte for none), NULL as empty text.
  std::vector<std::pair<std::string, std::string>> expected;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Narrow(DbPath()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Key, Value FROM ClientData ORDER BY AutoId", -1, &s,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      const int bytes = sqlite3_column_bytes(s, 1);
      expected.emplace_back(key != nullptr ? std::string(key) : std::string(),
                            value == nullptr ? std::string()
                            : bytes == 0     ? std::string(1, '\0')
                                             : std::string(value, static_cast<std::size_t>(bytes)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  ASSERT_EQ(expected.size(), stored.size());
  EXPECT_EQ(expected[3].first, "AB");  // the fixture holds what it says
  EXPECT_EQ(expected[stored.size() - 4].second, std::string("AB\0C", 4));

  for (const bool range : {true, false}) {
    std::list<tcu::IClientData*> rows;
    EXPECT_EQ(range ? dao_->getClientDataRange(1, 100, rows) : dao_->getFirstClientData(100, rows),
              0);
    ASSERT_EQ(rows.size(), expected.size());
    std::size_t i = 0;
    for (auto* row : rows) {
      EXPECT_EQ(row->getKey(), expected[i].first) << "row " << i + 1 << ": " << stored[i];
      EXPECT_EQ(row->getValue(), expected[i].second)
          << "row " << i + 1 << ": " << stored[stored.size() - 1 - i];
      ++i;
    }
    Free(rows);
  }
}

// Every invalid UTF-8 sequence in a stored key or value reads back as U+FFFD,
// never as another character (SQLite's own conversion to the file's UTF-16
// would make some of them one); valid text and NULs read back unchanged, and
// a key with invalid bytes still finds and deletes its row.
TEST_F(ClientDaoTest, InvalidUtf8IsStoredAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string text;
    std::string read;  // the bytes read back
  };
  const std::vector<Case> cases = {
      {"beyond U+10FFFF, 4 bytes", "a\xF4\x90\x80\x80" "b", "a" + r + r + r + r + "b"},
      {"beyond U+10FFFF, 5-byte lead", "a\xF8\x88\x80\x80\x80" "b",
       "a" + r + r + r + r + r + "b"},
      {"lone continuation byte", "a\x80" "b", "a" + r + "b"},
      {"lead byte without continuation", "a\xC3" "b", "a" + r + "b"},
      {"truncated 3-byte sequence at the end", "ab\xE2\x82", "ab" + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong 3-byte NUL", "x\xE0\x80\x80", "x" + r + r + r},
      {"UTF-8 encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"bytes FE FF", "\xFE\xFF", r + r},
      {"valid text is unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"NUL is kept", std::string("a\0\xFF", 3), std::string("a\0", 2) + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform's validator agrees with the table.
    ASSERT_EQ(platform::WideToUtf8(platform::Utf8ToWide(c.text)), c.read);
    ASSERT_EQ(dao_->deleteAllClientData(), 0);
    const std::string key = "k" + std::string(c.text.c_str());  // a row's key ends at a NUL
    ASSERT_EQ(Insert(dao_.get(), key, c.text), 0);
    std::list<tcu::IClientData*> rows;
    EXPECT_EQ(dao_->getFirstClientData(10, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front()->getKey(), std::string(("k" + c.read).c_str()));
    EXPECT_EQ(rows.front()->getValue(), c.read);
    Free(rows);
    EXPECT_EQ(dao_->getClientDataByKey(key, rows), 0);
    EXPECT_EQ(rows.size(), 1u);
    Free(rows);
    EXPECT_EQ(dao_->deleteClientDataByKey(key), 0);
    EXPECT_EQ(dao_->getClientDataCount(), 0);
  }
}

TEST_F(ClientDaoTest, DeletesTakeExactlyTheirRows) {
  // AutoIds 1..6 with sizes 10..60 and keys a,a,b,b,c,c.
  const char* keys[] = {"a", "a", "b", "b", "c", "c"};
  auto fill = [&] {
    ASSERT_EQ(dao_->deleteAllClientData(), 0);
    ASSERT_EQ(Exec("DELETE FROM sqlite_sequence WHERE name='ClientData';"), 0);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Insert(dao_.get(), keys[i], "v", (i + 1) * 10), 0);
  };
  auto ids = [&] {
    std::string out;
    sqlite3* db = nullptr;
    sqlite3_open(Narrow(DbPath()).c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT AutoId FROM ClientData ORDER BY AutoId", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) out += std::to_string(sqlite3_column_int(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  };
  struct Case {
    const char* what;
    std::function<int()> run;
    const char* left;
  } cases[] = {
      {"by key", [&] { return dao_->deleteClientDataByKey("b"); }, "1256"},
      {"first two", [&] { return dao_->deleteFirstClientData(2); }, "3456"},
      {"range", [&] { return dao_->deleteClientDataRange(2, 4); }, "156"},
      {"range, size 0", [&] { return dao_->deleteClientDataRangeLargerThan(2, 5, 0); }, "16"},
      {"range, larger", [&] { return dao_->deleteClientDataRangeLargerThan(2, 5, 30); }, "1236"},
      {"larger", [&] { return dao_->deleteClientDataLargerThan(40); }, "1234"},
      {"all", [&] { return dao_->deleteAllClientData(); }, ""},
  };
  for (const Case& c : cases) {
    fill();
    EXPECT_EQ(c.run(), 0) << c.what;
    EXPECT_EQ(ids(), c.left) << c.what;
    EXPECT_EQ(dao_->getClientDataCount(), static_cast<int>(std::string(c.left).size())) << c.what;
  }
}

TEST_F(ClientDaoTest, AgePurgeUsesSixtyFourBitDays) {
  const std::int64_t now = st::NowMs();
  const std::int64_t sixty = 60LL * 86400000;
  for (std::int64_t at : {now - sixty - 1, now - sixty, now - sixty + 1, now}) {
    ASSERT_EQ(Exec("INSERT INTO ClientData(Key,Value,ValueSize,LastModified) VALUES('k','v',1," +
                   std::to_string(at) + ");"),
              0);
  }
  // 50000 days reach before 1970: nothing is old enough (a 32-bit product
  // would wrap and delete).
  EXPECT_EQ(dao_->deleteClientDataOlderThan(50000), 0);
  EXPECT_EQ(dao_->getClientDataCount(), 4);
  EXPECT_EQ(dao_->deleteClientDataOlderThan(60), 0);
  EXPECT_EQ(dao_->getClientDataCount(), 3);
  EXPECT_EQ(QueryInt("SELECT MIN(LastModified) FROM ClientData"), now - sixty);
  EXPECT_EQ(dao_->deleteClientDataOlderThan(0), 0);
  EXPECT_EQ(dao_->getClientDataCount(), 1);
}

}  // namespace
}  // namespace vexa::testkit
