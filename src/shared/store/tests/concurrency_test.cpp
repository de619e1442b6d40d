// Several threads on the one connection: inserts, batching with backlog
// groups and acknowledgements, and groups added and purged, all at once; and
// the layer's count of references under threads acquiring and releasing it.
#include <set>
#include <thread>

#include "store_fixture.h"

namespace vexa::testkit {
namespace {

class ConcurrencyTest : public StoreTest {};

TEST_F(ConcurrencyTest, EveryCountAndIdStaysExact) {
  auto layer = Layer();
  constexpr int kInserters = 4;
  constexpr int kRowsEach = 150;
  constexpr int kBacklogThreads = 2;
  constexpr int kGroupsEach = 60;
  std::atomic<int> insertersLeft{kInserters};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kInserters; ++t) {
    threads.emplace_back([&, t] {
      auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
      for (int i = 0; i < kRowsEach; ++i) {
        if (!dao || Insert(dao.get(), "rule", std::to_string(t) + ":" + std::to_string(i)) != 0)
          ++failures;
      }
      --insertersLeft;
    });
  }
  // Groups of other threads, each checked against its own range at once.
  std::mutex idsLock;
  std::set<int> ids;
  std::set<int> kept;
  for (int t = 0; t < kBacklogThreads; ++t) {
    threads.emplace_back([&, t] {
      auto dao = Dao<tcu::IUploadBacklogDAO>(layer.get(), "uploadbacklogdao");
      for (int i = 0; i < kGroupsEach && dao; ++i) {
        const int mark = 1000000 * (t + 1) + i;
        st::UploadBacklogData range;
        range.setRange(mark, mark);
        int id = -1;
        if (dao->addUploadGroup(&range, &id) != 0) {
          ++failures;
          continue;
        }
        tcu::IUploadBacklogData* group = nullptr;
        int start = 0, end = 0;
        if (dao->getUploadGroup(id, &group) != 0 || group == nullptr) {
          ++failures;
          continue;
        }
        group->getRange(&start, &end);
        group->destroy();
        if (start != mark) ++failures;  // the id named another thread's group
        std::lock_guard<std::mutex> guard(idsLock);
        if (!ids.insert(id).second) ++failures;
        if (i % 2 == 0) {
          if (dao->purgeByUploadGroupId(id) != 0) ++failures;
        } else {
          kept.insert(id);
        }
      }
    });
  }
  // The aggregator: batches, a backlog row per batch, then the
  // acknowledgement's deletes.
  std::multiset<std::string> sent;
  std::set<int> batchIds;
  threads.emplace_back([&] {
    auto client = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    auto backlog = Dao<tcu::IUploadBacklogDAO>(layer.get(), "uploadbacklogdao");
    int start = 1;
    while (client && backlog) {
      int first = 0, last = 0;
      const int rc = client->getBatchRange(start, 200, &first, &last);
      if (rc == 16) {
        if (insertersLeft.load() == 0 && client->getClientDataCount() == 0) break;
        std::this_thread::yield();
        continue;
      }
      if (rc != 0 || last < first) {
        ++failures;
        break;
      }
      std::list<tcu::IClientData*> rows;
      client->getClientDataRange(first, last, rows);
      for (auto* row : rows) {
        sent.insert(row->getValue());
        row->destroy();
      }
      st::UploadBacklogData range;
      range.setRange(first, last);
      int id = -1;
      if (backlog->addUploadGroup(&range, &id) != 0) ++failures;
      tcu::IUploadBacklogData* group = nullptr;
      int s = 0, e = 0;
      if (backlog->getUploadGroup(id, &group) == 0 && group != nullptr) {
        group->getRange(&s, &e);
        group->destroy();
      }
      if (s != first || e != last) ++failures;
      {
        std::lock_guard<std::mutex> guard(idsLock);
        if (!ids.insert(id).second) ++failures;
      }
      batchIds.insert(id);
      if (client->deleteClientDataRange(first, last) != 0) ++failures;
      if (backlog->purgeByUploadGroupId(id) != 0) ++failures;
      start = last + 1;
    }
  });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kInserters * kRowsEach));
  for (int t = 0; t < kInserters; ++t) {
    for (int i = 0; i < kRowsEach; ++i) {
      EXPECT_EQ(sent.count(std::to_string(t) + ":" + std::to_string(i)), 1u);
    }
  }
  auto client = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  auto backlog = Dao<tcu::IUploadBacklogDAO>(layer.get(), "uploadbacklogdao");
  EXPECT_EQ(client->getClientDataCount(), 0);
  EXPECT_EQ(backlog->getUploadGroupCount(), static_cast<int>(kept.size()));
  // Ids were handed out once each, from 1 without gaps.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBacklogThreads * kGroupsEach) + batchIds.size());
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), static_cast<int>(ids.size()));
}

TEST_F(ConcurrencyTest, LayerCountStaysExactUnderThreadsAcquiringAndReleasing) {
  // One reference held throughout: while it is, the layer is never made
  // again, and a lost increment or decrement shows as a new layer during the
  // race or as no new layer after the last release.
  tcu::IDataAccessLayer* held = st::DataAccessLayer::Acquire();
  ASSERT_NE(held, nullptr);
  const std::uint64_t created = st::DataAccessLayer::CreatedCount();
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  constexpr int kPairsEach = 2000;
  std::atomic<int> wrongLayer{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kPairsEach; ++i) {
          tcu::IDataAccessLayer* layer = st::DataAccessLayer::Acquire();
          if (layer != held) ++wrongLayer;
          layer->release();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(wrongLayer.load(), 0) << "round " << round;
    ASSERT_EQ(st::DataAccessLayer::CreatedCount(), created) << "round " << round;
  }
  // The held reference is the last one: its release ends the layer.
  held->release();
  tcu::IDataAccessLayer* next = st::DataAccessLayer::Acquire();
  EXPECT_EQ(st::DataAccessLayer::CreatedCount(), created + 1);
  next->release();
}

}  // namespace
}  // namespace vexa::testkit
