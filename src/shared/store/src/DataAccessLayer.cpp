#include "DataAccessLayer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "DaoImpl.h"
#include "DataObjects.h"
#include "EntryHandOuts.h"
#include "IntegrityChecker.h"
#include "Logging.h"
#include "SqliteDataMgr.h"
#include "WriterMark.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

vp::CriticalSection g_layerLock;

namespace {

DataAccessLayer* g_layer VEXA_GUARDED_BY(g_layerLock) = nullptr;
std::atomic<std::uint64_t> g_created{0};

// How often the stamp is looked at again when it or the file moved while it
// was being checked (another process of the product finishing its writes).
constexpr int kValidateAttempts = 10;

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
  vp::CriticalSectionLock guard(g_layerLock);
  if (g_layer == nullptr) {
    g_layer = new DataAccessLayer();
    g_created.fetch_add(1);
    validateDatabaseOnFirstUse();
    CSqliteDataMgr::HoldForLayer();
  }
  ++g_layer->references_;
  return g_layer;
}

std::uint64_t DataAccessLayer::CreatedCount() { return g_created.load(); }

void DataAccessLayer::release() {
  vp::CriticalSectionLock guard(g_layerLock);
  if (--references_ > 0) return;
  applyDatabaseIntegrity();
  if (g_layer == this) g_layer = nullptr;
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
  g_layerLock.AssertHeld();
  const std::wstring path = DatabasePath();
  if (path.empty()) return;
  // A connection of this process still open (a data-access object outlived
  // the previous layer) means the product is using the file: nothing outside
  // changed it, and a file must never be deleted under an open connection.
  const bool closed = CSqliteDataMgr::RunWhileClosed([&] { CheckStamp(path); });
  if (!closed) {
    VEXA_LOG(Debug, nullptr, L"Database in use by this process; integrity check not needed");
  }
}

void DataAccessLayer::CheckStamp(const std::wstring& path) {
  for (int attempt = 0; attempt < kValidateAttempts; ++attempt) {
    const std::wstring before = StampSnapshot(path);
    const int result = ValidateDatabaseStamp(path);
    if (result == kNoChecker) return;
    if (result == kStampUnreadable) {
      VEXA_LOG(Error, nullptr, L"The database stamp cannot be read; TelemetryClientDB.db kept unchecked");
      return;
    }
    const WriterMarks marks = FindWriterMarks(path);
    if (result == 0) {
      // Marks of writers that died after their stamp explain nothing more,
      // unless a log is beside the file: its commits reach the file (and move
      // its time) when the last connection closes.
      if (!HasWriteAheadLog(path)) RemoveWriterMarks(marks);
      return;
    }
    if (marks.live) {
      VEXA_LOG(Debug, nullptr, L"Database being written by another process of the product");
      return;
    }
    if (marks.AnyDead()) {
      RecoverAfterCrash(path, marks);
      return;
    }
    // No write of ours under way. Unless the file or its stamp moved while we
    // looked (a writer finishing), another program changed the file.
    if (StampSnapshot(path) == before) {
      VEXA_LOG(Error, nullptr, L"Integrity failed. Deleting TelemetryClientDB.db");
      DeleteDatabaseFiles(path);
      return;
    }
  }
  VEXA_LOG(Warning, nullptr, L"Database kept changing while its stamp was checked; kept");
}

void DataAccessLayer::RecoverAfterCrash(const std::wstring& path, const WriterMarks& deadWriters) {
  // A writer of ours died between a commit and its stamp. Its changes are
  // accepted when the file passes SQLite's own check (which also rolls back
  // what it left half done); a file proven damaged is deleted by that open.
  VEXA_LOG(Warning, nullptr, L"Database written by a process that ended early; checking it");
  auto library = std::make_shared<SqliteLibrary>();
  std::string why;
  if (!library->Load(why)) {
    VEXA_LOG(Error, nullptr, "Cannot check the database: %s", why.c_str());
    return;
  }
  bool checked;
  {
    // As a writer of its own: closing it stamps the file as it now is.
    CSqliteDataMgr probe(library);
    probe.MarkWriting();
    checked = probe.openDatabase(path) == SQLITE_OK;
  }
  // Unchecked (locked by another program), the marks stay for the next start.
  if (checked) RemoveWriterMarks(deadWriters);
}

void DataAccessLayer::applyDatabaseIntegrity() {
  // The manager the layer kept open closes when no data-access object holds
  // it any more; closing stamps the file when the run changed it.
  CSqliteDataMgr::ReleaseLayerHold();
}

}  // namespace store

// The entry object's slot 0.
IDataAccessLayer* AcquireDataAccessLayer() { return store::DataAccessLayer::Acquire(); }

}  // namespace TelemetryCommonUtils
