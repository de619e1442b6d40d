// The RuleData, StaticData and UploadbacklogData tables.
#include "store_fixture.h"

namespace vexa::testkit {
namespace {

// Each test gets one layer acquired after the base fixture is set up. TearDown drops that layer
// before the base teardown runs, so no DAO outlives the layer it came from.
class TablesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    layer_ = Layer();
  }
  void TearDown() override {
    layer_.reset();
    StoreTest::TearDown();
  }
  Held<tcu::IDataAccessLayer> layer_;
};

TEST_F(TablesTest, RuleBookkeeping) {
  auto dao = Dao<tcu::IRuleDAO>(layer_.get(), "RuleDAO");
  ASSERT_TRUE(dao);
  // The sentinel shows that a lookup of a missing rule returns 0 and writes nothing to out.
  // Updates of a missing rule also return 0.
  std::string out = "untouched";
  EXPECT_EQ(dao->getBookmarkData("missing", out), 0);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(dao->updateBookmarkData("missing", "x"), 0);
  EXPECT_EQ(dao->updateLastRunStatus("missing", "x"), 0);

  st::RuleData row;
  row.setRuleId("rule1");
  row.setBookmarkData("bm1");
  row.setLastRunStatus("ok");
  // This value is not kept. The insert stores the clock's current millisecond count instead, which
  // the next reads check as text of 13 characters.
  row.setLastSuccessfulRunTime("ignored");
  ASSERT_EQ(dao->insertRuleData(&row), 0);
  EXPECT_EQ(dao->getBookmarkData("rule1", out), 0);
  EXPECT_EQ(out, "bm1");
  EXPECT_EQ(dao->getLastRunStatus("rule1", out), 0);
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(dao->getLastSuccessfulRunTime("rule1", out), 0);
  EXPECT_EQ(out, std::to_string(st::NowMs()));
  EXPECT_EQ(out.size(), 13u);

  // Moving the test clock 1500 ms makes the update's time differ from the insert's.
  // LastSuccessfulRunTime and LastModified must both hold the later value, read back as integers.
  AdvanceClock(1500);
  const std::int64_t later = st::NowMs();
  EXPECT_EQ(dao->updateBookmarkData("rule1", "bm2"), 0);
  EXPECT_EQ(dao->updateLastRunStatus("rule1", "failed"), 0);
  EXPECT_EQ(dao->updateLastSuccessfulRunTime("rule1"), 0);
  EXPECT_EQ(dao->getBookmarkData("rule1", out), 0);
  EXPECT_EQ(out, "bm2");
  EXPECT_EQ(dao->getLastRunStatus("rule1", out), 0);
  EXPECT_EQ(out, "failed");
  EXPECT_EQ(QueryInt("SELECT LastSuccessfulRunTime FROM RuleData"), later);
  EXPECT_EQ(QueryInt("SELECT LastModified FROM RuleData"), later);

  // A NULL column reads as empty text.
  ASSERT_EQ(Exec("UPDATE RuleData SET BookmarkData=NULL;"), 0);
  EXPECT_EQ(dao->getBookmarkData("rule1", out), 0);
  EXPECT_EQ(out, "");

  // RuleId is not unique: the same row inserts a second time, and deleteRuleData removes every row
  // of that rule at once.
  EXPECT_EQ(dao->insertRuleData(&row), 0);  // a second row for the same rule
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM RuleData"), 2);
  EXPECT_EQ(dao->deleteRuleData("rule1"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM RuleData"), 0);
  ASSERT_EQ(dao->insertRuleData(&row), 0);
  EXPECT_EQ(dao->deleteAllRuleData(), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM RuleData"), 0);
}

TEST_F(TablesTest, StaticPairs) {
  auto dao = Dao<tcu::IStaticDAO>(layer_.get(), "StaticDAO");
  ASSERT_TRUE(dao);
  tcu::IStaticData* out = nullptr;
  // A missing key still returns 0 and leaves out null, so a caller must test the pointer, not the
  // code.
  EXPECT_EQ(dao->getStaticData("missing", &out), 0);
  EXPECT_EQ(out, nullptr);

  st::StaticData row;
  row.setKey("os");
  // The six bytes hold a zero byte at index 3, so the value must be stored and read by its length,
  // not as C text.
  const std::string bytes("lin\0ux", 6);
  row.setValue(bytes.data(), 6);
  ASSERT_EQ(dao->insertStaticData(&row), 0);
  ASSERT_EQ(dao->getStaticData("os", &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getKey(), "os");
  EXPECT_EQ(out->getValue(), bytes);
  // Each object that getStaticData hands out is released through destroy before out is reused.
  out->destroy();

  EXPECT_EQ(dao->updateStaticData("os", ""), 0);  // zero bytes read back as one zero byte
  out = nullptr;
  ASSERT_EQ(dao->getStaticData("os", &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getValue(), std::string(1, '\0'));
  out->destroy();

  // A NULL Value reads back as empty text. This differs from the zero-byte update above, which
  // reads back as one zero byte.
  ASSERT_EQ(Exec("UPDATE StaticData SET Value=NULL;"), 0);
  out = nullptr;
  ASSERT_EQ(dao->getStaticData("os", &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getValue(), "");
  out->destroy();

  EXPECT_EQ(dao->deleteStaticData("os"), 0);
  out = nullptr;
  EXPECT_EQ(dao->getStaticData("os", &out), 0);
  EXPECT_EQ(out, nullptr);
  st::StaticData empty;  // empty keys and values are stored as they are
  EXPECT_EQ(dao->insertStaticData(&empty), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM StaticData"), 1);
  EXPECT_EQ(dao->deleteAllStaticData(), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM StaticData"), 0);
}

TEST_F(TablesTest, UploadBacklogGroups) {
  auto dao = Dao<tcu::IUploadBacklogDAO>(layer_.get(), "uploadbacklogdao");
  ASSERT_TRUE(dao);
  int maxEnd = -1;
  // maxEnd starts at -1, so reading 0 shows the call wrote it for an empty table. Group ids begin
  // at 1.
  EXPECT_EQ(dao->getMaxEndId(&maxEnd), 0);
  EXPECT_EQ(maxEnd, 0);

  st::UploadBacklogData range;
  range.setRange(10, 25);
  int id = -1;
  ASSERT_EQ(dao->addUploadGroup(&range, &id), 0);
  EXPECT_EQ(id, 1);
  tcu::IUploadBacklogData* group = nullptr;
  ASSERT_EQ(dao->getUploadGroup(1, &group), 0);
  ASSERT_NE(group, nullptr);
  int start = 0, end = 0;
  EXPECT_TRUE(group->getRange(&start, &end));
  EXPECT_EQ(start, 10);
  EXPECT_EQ(end, 25);
  group->destroy();
  EXPECT_EQ(dao->getMaxEndId(&maxEnd), 0);
  EXPECT_EQ(maxEnd, 25);
  int at = -1;
  // getUploadGroupIdAt takes a position counted from 0. A position past the end still returns 0
  // and leaves at untouched.
  EXPECT_EQ(dao->getUploadGroupIdAt(0, &at), 0);
  EXPECT_EQ(at, 1);
  at = -1;
  EXPECT_EQ(dao->getUploadGroupIdAt(1, &at), 0);
  EXPECT_EQ(at, -1);
  // After the purge, getUploadGroup for that id returns 0 with a null group, in the same way as a
  // missing static key.
  EXPECT_EQ(dao->purgeByUploadGroupId(1), 0);
  EXPECT_EQ(dao->getUploadGroupCount(), 0);
  group = nullptr;
  EXPECT_EQ(dao->getUploadGroup(1, &group), 0);
  EXPECT_EQ(group, nullptr);

  // Ids keep rising after a purge.
  range.setRange(26, 30);
  ASSERT_EQ(dao->addUploadGroup(&range, &id), 0);
  EXPECT_EQ(id, 2);
  range.setRange(31, 40);
  ASSERT_EQ(dao->addUploadGroup(&range, &id), 0);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(dao->getUploadGroupCount(), 2);
  // With group 1 purged, position 0 holds id 2 and position 1 holds id 3.
  EXPECT_EQ(dao->getUploadGroupIdAt(1, &at), 0);
  EXPECT_EQ(at, 3);
  // purgeAll empties the table but does not reset the ids: the next group gets 4.
  EXPECT_EQ(dao->purgeAll(), 0);
  EXPECT_EQ(dao->getUploadGroupCount(), 0);
  ASSERT_EQ(dao->addUploadGroup(&range, &id), 0);
  EXPECT_EQ(id, 4);
}

// Several groups in one commit: all recorded in order with their own ids, or,
// when one insert fails, none of them.
TEST_F(TablesTest, UploadBacklogGroupsAreRecordedTogetherOrNotAtAll) {
  auto dao = Dao<tcu::IUploadBacklogDAO>(layer_.get(), "uploadbacklogdao");
  ASSERT_TRUE(dao);
  // ranges walks the positions 0 to count-1, maps each position to its id and then to its group,
  // and collects the (start, end) pairs in that order. A step that fails is reported and skipped.
  const auto ranges = [&] {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < dao->getUploadGroupCount(); ++i) {
      int id = -1;
      tcu::IUploadBacklogData* group = nullptr;
      if (dao->getUploadGroupIdAt(i, &id) != 0 || dao->getUploadGroup(id, &group) != 0 ||
          group == nullptr) {
        ADD_FAILURE() << "group " << i;
        continue;
      }
      int start = 0, end = 0;
      group->getRange(&start, &end);
      group->destroy();
      out.emplace_back(start, end);
    }
    return out;
  };

  // A one-row range such as 20 to 20 is accepted, and the ids come back in the order of the input.
  int starts[] = {1, 8, 20};
  int ends[] = {7, 19, 20};
  int ids[] = {-1, -1, -1};
  ASSERT_EQ(dao->addUploadGroups(starts, ends, 3, ids), 0);
  EXPECT_EQ(std::vector<int>(ids, ids + 3), (std::vector<int>{1, 2, 3}));
  const std::vector<std::pair<int, int>> recorded = {{1, 7}, {8, 19}, {20, 20}};
  EXPECT_EQ(ranges(), recorded);

  // The third insert is refused: the first two go with it.
  ASSERT_EQ(Exec("CREATE TRIGGER refuse BEFORE INSERT ON UploadbacklogData WHEN NEW.StartID = 40 "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            0);
  // The trigger aborts only the insert with StartID 40, the third of this batch. The whole call
  // fails and the groups stay exactly as recorded before.
  int more[] = {21, 30, 40};
  int moreEnds[] = {29, 39, 45};
  EXPECT_NE(dao->addUploadGroups(more, moreEnds, 3, ids), 0);
  EXPECT_EQ(ranges(), recorded);
  // The connection is usable afterwards, and no id was used up.
  ASSERT_EQ(Exec("DROP TRIGGER refuse;"), 0);
  // With the trigger dropped, the first two ranges get 4 and 5: the failed batch used up no id.
  ASSERT_EQ(dao->addUploadGroups(more, moreEnds, 2, ids), 0);
  EXPECT_EQ(std::vector<int>(ids, ids + 2), (std::vector<int>{4, 5}));
  EXPECT_EQ(dao->getUploadGroupCount(), 5);

  // Nothing to record, and arguments that cannot be read.
  EXPECT_EQ(dao->addUploadGroups(nullptr, nullptr, 0, nullptr), 0);
  // A count of 0 with every pointer null does nothing and returns 0. Null starts with a count of
  // 1, or a negative count, give SQLITE_MISUSE and add no group.
  EXPECT_EQ(dao->addUploadGroups(nullptr, moreEnds, 1, ids), SQLITE_MISUSE);
  EXPECT_EQ(dao->addUploadGroups(more, moreEnds, -1, ids), SQLITE_MISUSE);
  EXPECT_EQ(dao->getUploadGroupCount(), 5);
}

TEST_F(TablesTest, BacklogIdIsTheGroupsOwnAfterOtherInserts) {
  auto backlog = Dao<tcu::IUploadBacklogDAO>(layer_.get(), "uploadbacklogdao");
  auto client = Dao<tcu::IClientDAO>(layer_.get(), "ClientDAO");
  ASSERT_TRUE(backlog && client);
  // Five ClientData rows are inserted first, and another one between the two groups, so the ids 1
  // and 2 cannot come from whatever row the connection inserted last.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert(client.get(), "k", "v"), 0);
  st::UploadBacklogData range;
  range.setRange(1, 5);
  int id = -1;
  ASSERT_EQ(backlog->addUploadGroup(&range, &id), 0);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(Insert(client.get(), "k", "v"), 0);
  ASSERT_EQ(backlog->addUploadGroup(&range, &id), 0);
  EXPECT_EQ(id, 2);
}

// A store made anew (its file deleted) hands out batch ids past every id a
// deleted file handed out, whether it was recorded alone or in a group; ids
// within a file still follow each other. A file written before ids were
// reserved has them reserved when it is opened. Without the product key, or
// with a reservation that cannot be read, nothing is recorded.
TEST_F(TablesTest, BacklogIdsOfAStoreMadeAnewFollowEveryIdADeletedStoreHandedOut) {
  // The fixture's layer is dropped, so each record call acquires and releases its own layer and
  // reopens the file after it was deleted.
  layer_.reset();
  // record fills ids with -1, then takes the single-group call for a count of 1 and the batch call
  // otherwise. Every range is 1 to 1. It returns -1 when no DAO is available.
  const auto record = [&](int count, std::vector<int>& ids) {
    auto layer = Layer();
    auto dao = Dao<tcu::IUploadBacklogDAO>(layer.get(), "uploadbacklogdao");
    if (!dao) return -1;
    ids.assign(static_cast<std::size_t>(count), -1);
    if (count == 1) {
      st::UploadBacklogData range;
      range.setRange(1, 1);
      return dao->addUploadGroup(&range, &ids[0]);
    }
    std::vector<int> starts(ids.size(), 1), ends(ids.size(), 1);
    return dao->addUploadGroups(starts.data(), ends.data(), count, ids.data());
  };
  const auto deleteStore = [&] { st::DeleteDatabaseFiles(DbPath()); };
  std::vector<int> ids;
  ASSERT_EQ(record(3, ids), 0);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  int last = 3;
  // Counts 1, 2, 1 and 5 try the single and batch paths after each deletion. The first new id must
  // exceed every id handed out before, the ids of a batch must follow each other, and one more
  // record in the same file gets the next id.
  for (const int count : {1, 2, 1, 5}) {
    SCOPED_TRACE(count);
    deleteStore();
    ASSERT_EQ(record(count, ids), 0);
    EXPECT_GT(ids[0], last);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    last = ids.back();
    ASSERT_EQ(record(1, ids), 0);  // the same file: the next id
    EXPECT_EQ(ids[0], last + 1);
    last = ids[0];
  }

  // A file from before the reservation: its ids are reserved once it opens.
  platform::RegistryKey key;
  // The product key is opened read-write so the test can delete or replace the
  // dwUploadBatchIdsReserved value.
  ASSERT_EQ(platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, kProductKey,
                                        platform::RegistryAccess::ReadWrite,
                                        platform::RegistryView::Default, key),
            0);
  // Deleting both the file and the reservation makes a store as if written before ids were
  // reserved, so its ids start again at 1.
  deleteStore();
  ASSERT_EQ(key.DeleteValue(L"dwUploadBatchIdsReserved"), 0);
  ASSERT_EQ(record(2, ids), 0);
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  // Once the value is gone again, merely opening the existing file reserves its ids. After the
  // next deletion, the first id therefore exceeds 2.
  ASSERT_EQ(key.DeleteValue(L"dwUploadBatchIdsReserved"), 0);
  {
    // The block ends this layer's life, so the file is closed before it is deleted.
    auto reopened = Layer();
    ASSERT_TRUE(Dao<tcu::IUploadBacklogDAO>(reopened.get(), "uploadbacklogdao"));
  }
  deleteStore();
  ASSERT_EQ(record(1, ids), 0);
  EXPECT_GT(ids[0], 2);
  last = ids[0];

  // A reservation that cannot be read, then no product key: nothing recorded.
  ASSERT_EQ(key.SetString(L"dwUploadBatchIdsReserved", L"4096"), 0);
  // A text value where the reservation is read cannot be read. Both the single and the batch
  // record then fail.
  EXPECT_NE(record(1, ids), 0);
  EXPECT_NE(record(2, ids), 0);
  // MAX(AutoId) is still the last id recorded, so the failed calls added no row.
  EXPECT_EQ(QueryInt("SELECT MAX(AutoId) FROM UploadbacklogData"), last);
  ASSERT_EQ(key.DeleteValue(L"dwUploadBatchIdsReserved"), 0);
  key.Close();
  platform::RegistryKey parent;
  ASSERT_EQ(platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane",
                                        platform::RegistryAccess::ReadWrite,
                                        platform::RegistryView::Default, parent),
            0);
  // Removing the Telemetry subtree takes the product key with it. With no key at all, both forms
  // of record fail.
  ASSERT_EQ(parent.DeleteTree(L"Telemetry"), 0);
  EXPECT_NE(record(1, ids), 0);
  EXPECT_NE(record(2, ids), 0);
}

}  // namespace
}  // namespace vexa::testkit
