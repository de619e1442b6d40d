// The data-access layer: factories, the integrity stamp over the life of the
// layer, and the store as callers reach it through vexashared.so.
#include <unistd.h>

#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "platform/module.h"
#include "store_fixture.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

class LayerTest : public StoreTest {
 protected:
  // One collection: a layer, a client object, rows, everything released.
  void Collect(int rows) {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    ASSERT_TRUE(dao);
    for (int i = 0; i < rows; ++i) ASSERT_EQ(Insert(dao.get(), "k", "v" + std::to_string(i)), 0);
  }
  int RowsNow() {
    auto layer = Layer();
    auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
    return dao ? dao->getClientDataCount() : -1;
  }
  int Validate() {
    st::IDataIntegrityChecker* checker = st::NewIntegrityChecker(DbPath());
    if (checker == nullptr) return -100;
    const int rc = checker->ValidateIntegrity();
    checker->destroy();
    return rc;
  }
  void DeleteStamp() {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              0);
    key.DeleteValue(L"LastUpdateTime");
  }
};

TEST_F(LayerTest, FactoriesByNameWithoutRegardToCase) {
  auto layer = Layer();
  EXPECT_EQ(Layer().get(), layer.get());  // one layer while held
  struct TypeCase {
    const char* type;
    int daoRc, objectRc;
  } types[] = {
      {"sqlite", 0, -3},        {"Sqlite", 0, -3}, {"SQLITE", 0, -3}, {"SQLITE_OBJECT", -3, 0},
      {"sqlite_Object", -3, 0}, {"xml", -3, -3},   {"", -2, -2},      {nullptr, -2, -2}};
  for (const auto& c : types) {
    tcu::IDAOFactory* daos = nullptr;
    tcu::IDataObjectFactory* objects = nullptr;
    EXPECT_EQ(layer->getDAOFactory(c.type, &daos), c.daoRc) << (c.type ? c.type : "null");
    EXPECT_EQ(layer->getDataObjectFactory(c.type, &objects), c.objectRc)
        << (c.type ? c.type : "null");
    if (daos != nullptr) daos->destroy();
    if (objects != nullptr) objects->destroy();
  }
  EXPECT_EQ(layer->getDAOFactory("SQLITE", nullptr), -2);

  tcu::IDAOFactory* daos = nullptr;
  ASSERT_EQ(layer->getDAOFactory("SQLITE", &daos), 0);
  struct DaoCase {
    const char* name;
    int rc;
    bool (*is)(tcu::IDAO*);
  } names[] = {
      {"CLIENTDAO", 0,
       [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IClientDAO>(d) != nullptr; }},
      {"RuleDAO", 0, [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IRuleDAO>(d) != nullptr; }},
      {"staticdao", 0,
       [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IStaticDAO>(d) != nullptr; }},
      {"UploadBacklogDAO", 0,
       [](tcu::IDAO* d) { return tcu::DataAccessAs<tcu::IUploadBacklogDAO>(d) != nullptr; }},
      {"clientdata", -3, nullptr},
      {"", -2, nullptr},
  };
  for (const auto& c : names) {
    tcu::IDAO* dao = reinterpret_cast<tcu::IDAO*>(0x1);
    EXPECT_EQ(daos->getDAO(c.name, &dao), c.rc) << c.name;
    if (c.rc == 0) {
      ASSERT_NE(dao, nullptr);
      EXPECT_TRUE(c.is(dao)) << c.name;
      delete dao;  // the test's shortcut: every object's last operation does the same
    } else if (c.rc == -3) {
      EXPECT_EQ(dao, nullptr) << c.name;
    }
  }
  daos->destroy();

  tcu::IDataObjectFactory* objects = nullptr;
  ASSERT_EQ(layer->getDataObjectFactory("SQLITE_OBJECT", &objects), 0);
  for (const char* name : {"ClientData", "ruledata", "STATICDATA", "uploadbacklogdata"}) {
    tcu::IDataObject* object = nullptr;
    EXPECT_EQ(objects->createDataObject(name, &object), 0) << name;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getCommonField(), 0);
    delete object;
  }
  tcu::IDataObject* object = nullptr;
  EXPECT_EQ(objects->createDataObject("ClientDAO", &object), -3);
  EXPECT_EQ(object, nullptr);
  tcu::IDataObject* row = nullptr;
  ASSERT_EQ(objects->createDataObject("ClientData", &row), 0);
  tcu::IClientData* client = tcu::DataAccessAs<tcu::IClientData>(row);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(tcu::DataAccessAs<tcu::IStaticData>(row), nullptr);
  client->destroy();
  objects->destroy();
}

TEST_F(LayerTest, StampScenarios) {
  // No database: nothing to check, nothing made by the layer alone.
  EXPECT_EQ(Validate(), 0);
  { auto layer = Layer(); }
  EXPECT_FALSE(Exists(DbPath()));

  // The last release stamps the file; the next start keeps the rows.
  Collect(3);
  EXPECT_EQ(StoredStamp(), FileTimeText());
  EXPECT_EQ(Validate(), 0);
  EXPECT_EQ(RowsNow(), 3);

  // Changed outside the product (its time moved): deleted on the next start.
  AgeFile(100);
  EXPECT_EQ(Validate(), -19);
  EXPECT_EQ(RowsNow(), 0);
  EXPECT_TRUE(Logged("Integrity failed. Deleting TelemetryClientDB.db"));

  // No stamp at all: -1, deleted.
  Collect(2);
  DeleteStamp();
  EXPECT_EQ(Validate(), -1);
  EXPECT_EQ(RowsNow(), 0);

  // An empty stamp passes.
  Collect(2);
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey,
                                  vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
            0);
  key.SetString(L"LastUpdateTime", L"");
  AgeFile(100);
  EXPECT_EQ(Validate(), 0);
  EXPECT_EQ(RowsNow(), 2);
}

TEST_F(LayerTest, ChangeByAnotherProgramIsDetected) {
  Collect(2);
  // The product's last write was a while ago (the stamp holds whole seconds).
  AgeFile(100);
  st::ApplyDatabaseStamp(DbPath());
  ASSERT_EQ(Validate(), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Narrow(DbPath()).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO ClientData(Key,Value) VALUES('planted','x');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(RowsNow(), 0);
}

TEST_F(LayerTest, MissingProductKeyWritesNoStamp) {
  DeleteKeyTree(kProductKey);
  Collect(1);
  st::IDataIntegrityChecker* checker = st::NewIntegrityChecker(DbPath());
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->ApplyIntegrity(), -19);
  EXPECT_EQ(checker->ValidateIntegrity(), -1);
  checker->destroy();
  EXPECT_EQ(StoredStamp(), "");
}

TEST_F(LayerTest, StampFollowsEveryCommittedWrite) {
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  for (int round = 0; round < 3; ++round) {
    AgeFile(100 + round);
    ASSERT_NE(StoredStamp(), FileTimeText());
    ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
    // Current while the layer is still held: a crash now loses nothing.
    EXPECT_EQ(StoredStamp(), FileTimeText()) << round;
  }
}

TEST_F(LayerTest, CrashDuringACollectionKeepsTheRows) {
  // The child process collects, leaves a write transaction open and dies
  // without releasing anything.
  EXPECT_EXIT(
      {
        tcu::IDataAccessLayer* layer = st::DataAccessLayer::Acquire();
        auto dao = Dao<tcu::IClientDAO>(layer, "ClientDAO");
        for (int i = 0; i < 3; ++i) Insert(dao.get(), "k", "v");
        Exec("BEGIN; INSERT INTO ClientData(Key,Value,ValueSize) VALUES('half','x',1);");
        _exit(dao->getClientDataCount() == 4 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Validate(), 0);
  EXPECT_EQ(RowsNow(), 3);
  EXPECT_FALSE(Logged("Integrity failed. Deleting TelemetryClientDB.db"));
}

TEST_F(LayerTest, FileInUseIsNeverDeleted) {
  // A data-access object outlives its layer; the next layer finds no valid
  // stamp but must not delete the file under the open connection.
  auto layer = Layer();
  auto dao = Dao<tcu::IClientDAO>(layer.get(), "ClientDAO");
  ASSERT_TRUE(dao);
  ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
  layer.reset();
  DeleteStamp();
  layer = Layer();
  EXPECT_TRUE(Exists(DbPath()));
  ASSERT_EQ(Insert(dao.get(), "k", "v"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ClientData"), 2);
}

// --- Through the built module ------------------------------------------------

TEST_F(LayerTest, StoreThroughTheModule) {
  static const vp::ModuleHandle* journal = [] {
    auto* handle = new vp::ModuleHandle();
    vp::Module::Load(
        vp::JoinPath(vp::ParentFolder(vp::Utf8ToWide(VEXASHARED_SO)), L"vexajournal.so"), *handle);
    return handle;
  }();
  ASSERT_TRUE(journal && *journal) << vp::LastLoadError();
  vp::ModuleHandle module;
  ASSERT_EQ(vp::Module::Load(vp::Utf8ToWide(VEXASHARED_SO), module), vp::kErrorSuccess)
      << vp::LastLoadError();
  auto get = module->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
      tcu::kGetTelemetryCommonUtilsExport);
  ASSERT_NE(get, nullptr);
  tcu::ITelemetryCommonUtils* utils = nullptr;
  ASSERT_EQ(get(&utils), 0);
  tcu::IDataAccessLayer* layer = utils->getDataAccessLayer();
  ASSERT_NE(layer, nullptr);
  {
    auto dao = Dao<tcu::IClientDAO>(layer, "ClientDAO");
    ASSERT_TRUE(dao);  // the interface is found across the module boundary
    tcu::IDataObjectFactory* objects = nullptr;
    ASSERT_EQ(layer->getDataObjectFactory("SQLITE_OBJECT", &objects), 0);
    tcu::IDataObject* object = nullptr;
    ASSERT_EQ(objects->createDataObject("ClientData", &object), 0);
    objects->destroy();
    tcu::IClientData* row = tcu::DataAccessAs<tcu::IClientData>(object);
    ASSERT_NE(row, nullptr);
    row->setKey("rule");
    row->setValue("{\"a\":1}", 7);
    EXPECT_EQ(dao->insertClientData(row), 0);
    row->destroy();
    EXPECT_EQ(dao->getClientDataCount(), 1);
  }
  layer->release();
  utils->release();
  EXPECT_EQ(StoredStamp(), FileTimeText());
}

}  // namespace
}  // namespace vexa::testkit
