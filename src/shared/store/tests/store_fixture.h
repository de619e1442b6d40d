// Fixture of the store's tests: a fresh machine root with the product key,
// recorded (not slept) retry waits, and helpers to reach the layer, the
// data-access objects and the database file.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DaoImpl.h"
#include "DataAccessLayer.h"
#include "DataObjects.h"
#include "IntegrityChecker.h"
#include "SqliteDataMgr.h"
#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "common/owned.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "shared_fixture.h"

namespace vexa::testkit {

namespace tcu = TelemetryCommonUtils;
namespace st = TelemetryCommonUtils::store;

// The store's helper program (store_helper.cpp) sits beside the test program
// in the build's tests folder, a sibling of the program folder the test kit
// starts programs from.
inline constexpr wchar_t kStoreHelper[] = L"../tests/vexashared_store_helper";

// Waits the store asked for, in milliseconds, instead of sleeping.
struct SleepLog {
  static std::mutex lock;
  static std::vector<platform::Dword> waits;
  static void (*hook)();  // runs on every wait when set
  static void Record(platform::Dword ms) {
    {
      std::lock_guard<std::mutex> guard(lock);
      waits.push_back(ms);
    }
    if (hook != nullptr) hook();
  }
  static std::size_t Count(platform::Dword ms) {
    std::lock_guard<std::mutex> guard(lock);
    std::size_t n = 0;
    for (auto w : waits) n += w == ms ? 1 : 0;
    return n;
  }
  static void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    waits.clear();
    hook = nullptr;
  }
};

// A data-access object or layer, released through its own last operation.
template <typename T>
using Held = TelemetryCommonUtils::Releasing<T>;

class StoreTest : public SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    SleepLog::Clear();
    st::SetStoreSleepForTesting(&SleepLog::Record);
    CreateProductKey();
  }
  void TearDown() override {
    st::SetStoreSleepForTesting(nullptr);
    st::SetSqliteLibraryNameForTesting(L"");
    SleepLog::Clear();
    SharedLibraryTest::TearDown();
  }

  static void CreateProductKey() {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::LocalMachine, kProductKey,
                                            platform::RegistryAccess::ReadWrite,
                                            platform::RegistryView::Default, key),
              platform::kErrorSuccess);
  }

  std::wstring DbPath() const {
    return platform::JoinPath(Root(), L"ProgramData/Corvane/Telemetry/TelemetryClientDB.db");
  }
  std::filesystem::path DbFsPath() const { return std::filesystem::path(Narrow(DbPath())); }

  // The stamp as stored, decoded; "" when absent.
  std::string StoredStamp() const {
    platform::RegistryKey key;
    if (platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, kProductKey,
                                    platform::RegistryAccess::Read, platform::RegistryView::Default,
                                    key) != 0) {
      return "";
    }
    std::wstring text;
    if (key.QueryString(L"LastUpdateTime", text) != 0) return "";
    std::string decoded;
    tcu::crypto::DecodeText(platform::WideToUtf8(text), decoded);
    return decoded;
  }
  std::string FileTimeText() const {
    return platform::WideToUtf8(st::ModificationTimeText(DbPath()));
  }

  // Moves the file's modification time `seconds` into the past.
  void AgeFile(int seconds) const {
    const auto t = std::filesystem::last_write_time(DbFsPath());
    std::filesystem::last_write_time(DbFsPath(), t - std::chrono::seconds(seconds));
  }

  static Held<tcu::IDataAccessLayer> Layer() {
    return Held<tcu::IDataAccessLayer>(st::DataAccessLayer::Acquire());
  }

  template <typename Interface>
  static Held<Interface> Dao(tcu::IDataAccessLayer* layer, const char* name, int* rc = nullptr) {
    tcu::IDAOFactory* factory = nullptr;
    if (layer->getDAOFactory("SQLITE", &factory) != 0) return nullptr;
    tcu::IDAO* dao = nullptr;
    const int result = factory->getDAO(name, &dao);
    factory->destroy();
    if (rc != nullptr) *rc = result;
    return Held<Interface>(tcu::DataAccessAs<Interface>(dao));
  }

  // Runs SQL on the process's connection (the data-access objects' one).
  static int Exec(const std::u16string& sql) {
    st::CSqliteDataMgr* mgr = st::CSqliteDataMgr::getSqliteDataMgr();
    if (mgr == nullptr) return -1;
    int rc;
    {
      vexa::platform::CriticalSectionLock lock(mgr->connectionLock());
      rc = st::ExecSQL(mgr, sql.c_str());
    }
    st::CSqliteDataMgr::releaseSqliteDataMgr();
    return rc;
  }
  static int Exec(const std::string& sql) { return Exec(platform::Utf8ToUtf16(sql)); }

  // One integer from a query on a separate connection of the test's own.
  std::int64_t QueryInt(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(Narrow(DbPath()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        value = sqlite3_column_int64(s, 0);
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
  }

  // One collection: a layer, a client object, rows, everything released.
  void Collect(int rows) {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    for (int i = 0; i < rows; ++i) ASSERT_EQ(Insert(dao.get(), "k", "v" + std::to_string(i)), 0);
  }
  // The rows a new run finds (its layer checks the stamp first).
  int RowsNow() {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    return dao ? dao->getClientDataCount() : -1;
  }
  // The writer marks: files beside the database, and an earlier version's
  // values under the product key.
  std::size_t Marks() const {
    std::size_t marks = MarkFiles().size();
    platform::RegistryKey key;
    std::vector<platform::RegistryValue> values;
    if (platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine, kProductKey,
                                    platform::RegistryAccess::Read, platform::RegistryView::Default,
                                    key) != platform::kErrorSuccess ||
        key.Values(values) != platform::kErrorSuccess) {
      return marks;
    }
    for (const auto& value : values) marks += value.name.rfind(L"DatabaseWriter.", 0) == 0;
    return marks;
  }
  // The names of the mark files beside the database.
  std::vector<std::string> MarkFiles() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(DbFsPath().parent_path(), ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("TelemetryClientDB.db-writer.", 0) == 0) names.push_back(name);
    }
    return names;
  }

  static tcu::IClientData* NewRow(const std::string& key, const std::string& value) {
    auto* row = new st::ClientData();
    row->setKey(key.c_str());
    row->setValue(value.data(), static_cast<int>(value.size()));
    return row;
  }
  static int Insert(tcu::IClientDAO* dao, const std::string& key, const std::string& value,
                    int size = -1) {
    tcu::IClientData* row = NewRow(key, value);
    if (size >= 0) row->setValueSize(size);
    const int rc = dao->insertClientData(row);
    row->destroy();
    return rc;
  }
};

// A store with a layer and a ClientDAO held open for the test.
class ClientStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    layer_ = Layer();
    dao_ = Dao<tcu::IClientDAO>(layer_.get(), "ClientDAO");
    ASSERT_TRUE(dao_);
  }
  void TearDown() override {
    dao_.reset();
    layer_.reset();
    StoreTest::TearDown();
  }
  Held<tcu::IDataAccessLayer> layer_;
  Held<tcu::IClientDAO> dao_;
};

}  // namespace vexa::testkit
