// A child program for the store's tests: it plays another product process, or
// another program, on the database of the machine root named by $VEXA_ROOT.
//
//   store <record-file> <tag> <rows-per-run> <runs>
//       Runs of the store as a collection does them: a layer per run, a client
//       data-access object per stored row. Every row whose insert returned 0
//       is appended to record-file ("<tag>:<n>" a line) at once. runs 0: until
//       killed. Exit code: the number of failed stores (at most 100). The
//       store's waits for a busy database last a twentieth of the product's:
//       the tests are about the rows kept, not about how long a wait lasts.
//   crash <rows>
//       Stores rows in one run, leaves a write transaction open and ends
//       without releasing anything, as a killed collection does.
//   lock <database> <ready-file>
//       Opens the database with a connection of its own, takes an exclusive
//       lock on the file, writes ready-file and holds the lock until killed.
//   writelock <database> <ready-file>
//       As the sqlite3 shell does with "BEGIN EXCLUSIVE;" kept open: holds the
//       write lock (readers of a write-ahead log still read) until killed.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "DaoImpl.h"
#include "DataAccessLayer.h"
#include "DataObjects.h"
#include "SqliteDataMgr.h"
#include "platform/clock.h"

namespace st = TelemetryCommonUtils::store;
namespace tcu = TelemetryCommonUtils;

namespace {

void ShortStoreSleep(vexa::platform::Dword milliseconds) {
  vexa::platform::SleepMs(milliseconds / 20 + 1);
}

int StoreRows(const std::string& recordFile, const std::string& tag, int rowsPerRun, int runs) {
  st::SetStoreSleepForTesting(&ShortStoreSleep);
  std::ofstream record(recordFile, std::ios::app);
  int failed = 0;
  int n = 0;
  for (int run = 0; runs == 0 || run < runs; ++run) {
    tcu::IDataAccessLayer* layer = st::DataAccessLayer::Acquire();
    tcu::IDAOFactory* factory = nullptr;
    if (layer->getDAOFactory("SQLITE", &factory) != 0) return 100;
    for (int i = 0; i < rowsPerRun; ++i, ++n) {
      tcu::IDAO* base = nullptr;
      tcu::IClientDAO* dao = nullptr;
      if (factory->getDAO("ClientDAO", &base) == 0) dao = tcu::DataAccessAs<tcu::IClientDAO>(base);
      if (dao == nullptr) {
        ++failed;
        continue;
      }
      const std::string value = tag + ":" + std::to_string(n);
      st::ClientData row;
      row.setKey("helper");
      row.setValue(value.data(), static_cast<int>(value.size()));
      if (dao->insertClientData(&row) == 0) {
        record << value << '\n' << std::flush;
      } else {
        ++failed;
      }
      dao->release();
    }
    factory->destroy();
    layer->release();
  }
  return failed > 100 ? 100 : failed;
}

int StoreAndCrash(int rows) {
  tcu::IDataAccessLayer* layer = st::DataAccessLayer::Acquire();
  auto* dao = new st::ClientDAOImpl();
  st::ClientData row;
  row.setKey("helper");
  row.setValue("v", 1);
  for (int i = 0; i < rows; ++i) {
    if (dao->insertClientData(&row) != 0) return 1;
  }
  st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
  vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
  if (st::ExecSQL(mgr,
                  u"BEGIN; INSERT INTO ClientData(Key,Value,ValueSize) VALUES('half','x',1);") !=
      SQLITE_OK) {
    return 2;
  }
  (void)layer;  // never released: the process ends as if killed
  std::_Exit(0);
}

int HoldLock(const std::string& database, const std::string& readyFile, bool fileLock) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return 2;
  // The exclusive locking mode holds the file's own lock, which keeps every
  // other connection out whatever the journal (with a write-ahead log, an
  // exclusive transaction alone keeps out writers, not readers).
  if (sqlite3_exec(db, fileLock ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;" : "BEGIN EXCLUSIVE;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return 3;
  }
  std::ofstream(readyFile) << "locked\n";
  for (int waited = 0; waited < 600; ++waited) vexa::platform::SleepMs(100);
  return 4;  // the test should have ended it long before
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "store" && argc == 6) {
    return StoreRows(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "crash" && argc == 3) return StoreAndCrash(std::atoi(argv[2]));
  if (mode == "lock" && argc == 4) return HoldLock(argv[2], argv[3], true);
  if (mode == "writelock" && argc == 4) return HoldLock(argv[2], argv[3], false);
  std::fprintf(stderr, "usage: see the head of store_helper.cpp\n");
  return 64;
}
