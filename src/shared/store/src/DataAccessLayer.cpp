#include "DataAccessLayer.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "DaoImpl.h"
#include "DataObjects.h"
#include "IntegrityChecker.h"
#include "LibraryParts.h"
#include "Logging.h"
#include "SqliteDataMgr.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

namespace {

std::mutex gLayerLock;
DataAccessLayer* gLayer = nullptr;
std::atomic<std::uint64_t> gCreated{0};

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

bool Is(const char* given, const char* name) {
  return vp::EqualsNoCase(std::string_view(given), std::string_view(name));
}

class SQLiteDAOFactory final : public IDAOFactory {
 public:
  int getDAO(const char* name, IDAO** out) override {
    if (Empty(name) || out == nullptr) return kDataAccessInvalidArgument;
    *out = nullptr;
    try {
      if (Is(name, "clientdao")) {
        *out = new ClientDAOImpl();
      } else if (Is(name, "ruledao")) {
        *out = new RuleDAOImpl();
      } else if (Is(name, "staticdao")) {
        *out = new StaticDAOImpl();
      } else if (Is(name, "uploadbacklogdao")) {
        *out = new UploadBacklogDAOImpl();
      } else {
        return kDataAccessUnknownType;
      }
      return kDataAccessOk;
    } catch (const std::exception& e) {
      VEXA_LOG(Error, nullptr, "Exception caught in SQLiteDAOFactory::getDAO %s", e.what());
    } catch (...) {
      VEXA_LOG(Error, nullptr, "Exception caught in SQLiteDAOFactory::getDAO %s", "unknown");
    }
    *out = nullptr;
    return kDataAccessNotConstructed;
  }
  void destroy() override { delete this; }
};

class DataObjectFactory final : public IDataObjectFactory {
 public:
  int createDataObject(const char* name, IDataObject** out) override {
    if (Empty(name) || out == nullptr) return kDataAccessInvalidArgument;
    *out = nullptr;
    if (Is(name, "clientdata")) {
      *out = new ClientData();
    } else if (Is(name, "ruledata")) {
      *out = new RuleData();
    } else if (Is(name, "staticdata")) {
      *out = new StaticData();
    } else if (Is(name, "uploadbacklogdata")) {
      *out = new UploadBacklogData();
    } else {
      return kDataAccessUnknownType;
    }
    return kDataAccessOk;
  }
  void destroy() override { delete this; }
};

}  // namespace

IDataAccessLayer* DataAccessLayer::Acquire() {
  std::lock_guard<std::mutex> guard(gLayerLock);
  if (gLayer == nullptr) {
    gLayer = new DataAccessLayer();
    gCreated.fetch_add(1);
    validateDatabaseOnFirstUse();
  }
  ++gLayer->references_;
  return gLayer;
}

std::uint64_t DataAccessLayer::CreatedCount() { return gCreated.load(); }

void DataAccessLayer::release() {
  std::lock_guard<std::mutex> guard(gLayerLock);
  if (--references_ > 0) return;
  applyDatabaseIntegrity();
  if (gLayer == this) gLayer = nullptr;
  delete this;
}

int DataAccessLayer::getDAOFactory(const char* type, IDAOFactory** out) {
  if (Empty(type) || out == nullptr) return kDataAccessInvalidArgument;
  if (!Is(type, "sqlite")) return kDataAccessUnknownType;
  *out = new (std::nothrow) SQLiteDAOFactory();
  return *out != nullptr ? kDataAccessOk : kDataAccessNotConstructed;
}

int DataAccessLayer::getDataObjectFactory(const char* type, IDataObjectFactory** out) {
  if (Empty(type) || out == nullptr) return kDataAccessInvalidArgument;
  if (!Is(type, "sqlite_object")) return kDataAccessUnknownType;
  *out = new (std::nothrow) DataObjectFactory();
  return *out != nullptr ? kDataAccessOk : kDataAccessNotConstructed;
}

void DataAccessLayer::validateDatabaseOnFirstUse() {
  const std::wstring path = DatabasePath();
  if (path.empty()) return;
  // A connection of this process still open (a data-access object outlived
  // the previous layer) means the product is using the file: nothing outside
  // changed it, and a file must never be deleted under an open connection.
  const bool closed = CSqliteDataMgr::RunWhileClosed([&] {
    IDataIntegrityChecker* checker = NewIntegrityChecker(path);
    if (checker == nullptr) return;
    const int result = checker->ValidateIntegrity();
    checker->destroy();
    if (result != 0) {
      VEXA_LOG(Error, nullptr, L"Integrity failed. Deleting TelemetryClientDB.db");
      DeleteDatabaseFiles(path);
    }
  });
  if (!closed) {
    VEXA_LOG(Debug, nullptr, L"Database in use by this process; integrity check not needed");
  }
}

void DataAccessLayer::applyDatabaseIntegrity() {
  const std::wstring path = DatabasePath();
  // Between two writes, so that a write of another thread never lands after
  // the file time read here and before the stamp is stored.
  if (!path.empty()) CSqliteDataMgr::RunBetweenWrites([&] { ApplyDatabaseStamp(path); });
}

}  // namespace store

// The entry object's slot 0.
IDataAccessLayer* AcquireDataAccessLayer() { return store::DataAccessLayer::Acquire(); }

}  // namespace TelemetryCommonUtils
