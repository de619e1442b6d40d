/*
 * Loads the library named by kCommonUtilsLibraryName from a program folder and reaches through its
 * entry object to the SQLite data-access layer, whose client and upload-backlog DAOs let a test
 * put rows in and read them back. Each public function builds its own Store, calls Open, does one
 * job and leaves the Store's destructor to release what Open obtained, in the reverse of the order
 * it got it. SeedClientRows writes client rows whose values ClientValueOfSize pads to an exact
 * length, AddBacklogRow adds one upload range, and ReadStore copies both tables into a
 * StoreSnapshot.
 */
#include "testing/store_seeder.h"

#include <climits>
#include <functional>
#include <list>

#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"
#include "platform/files.h"
#include "platform/module.h"

namespace vexa::testkit {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

namespace {

// The store's objects for one call, released in reverse order.
struct Store {
  // Declared first, so it is destroyed last, after every release call the destructor body makes
  // into the loaded code.
  vp::ModuleHandle library;
  tcu::ITelemetryCommonUtils* utils = nullptr;
  tcu::IDataAccessLayer* layer = nullptr;
  tcu::IDAOFactory* daos = nullptr;
  tcu::IDataObjectFactory* objects = nullptr;
  tcu::IClientDAO* client = nullptr;
  tcu::IUploadBacklogDAO* backlog = nullptr;

  // A pointer is non-null only if Open got that far, so after a failed Open this releases just
  // what was obtained: a missing backlog DAO still has client released here.
  ~Store() {
    if (client != nullptr) client->release();
    if (backlog != nullptr) backlog->release();
    if (objects != nullptr) objects->destroy();
    if (daos != nullptr) daos->destroy();
    if (layer != nullptr) layer->release();  // stamps the database
    if (utils != nullptr) utils->release();
  }

  bool Open(const std::wstring& programFolder, std::string& error) {
    if (vp::Module::Load(vp::JoinPath(programFolder, tcu::kCommonUtilsLibraryName), library) !=
        vp::kErrorSuccess) {
      error = "cannot load vexashared: " + vp::LastLoadError();
      return false;
    }
    auto get = library->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
        tcu::kGetTelemetryCommonUtilsExport);
    // Three failures end here: the export is missing, the call returns nonzero, or it succeeds but
    // leaves utils null.
    if (get == nullptr || get(&utils) != 0 || utils == nullptr) {
      error = "no entry object";
      return false;
    }
    layer = utils->getDataAccessLayer();
    if (layer == nullptr || layer->getDAOFactory("SQLITE", &daos) != 0 ||
        layer->getDataObjectFactory("SQLITE_OBJECT", &objects) != 0) {
      error = "no data-access layer";
      return false;
    }
    tcu::IDAO* dao = nullptr;
    if (daos->getDAO("ClientDAO", &dao) == 0) client = tcu::DataAccessAs<tcu::IClientDAO>(dao);
    // Cleared so that a failed second getDAO cannot leave the ClientDAO pointer in dao to be cast
    // as a backlog DAO.
    dao = nullptr;
    if (daos->getDAO("uploadbacklogdao", &dao) == 0)
      backlog = tcu::DataAccessAs<tcu::IUploadBacklogDAO>(dao);
    if (client == nullptr || backlog == nullptr) {
      error = "no data-access objects";
      return false;
    }
    return true;
  }
};

}  // namespace

// Gives exactly size characters whenever size is 2 or more. With marker "k1" the head is 22
// characters and the tail 2, so size 30 gives a JSON object padded with 6 x's. Below 24 a quoted
// string is used instead: size 10 gives "k1xxxxxx", and a longer marker is cut, so "abcdef" with
// size 5 gives "abc". Sizes under 2 still give the two quotes.
std::string ClientValueOfSize(const std::string& marker, int size) {
  const std::string head = "{\"marker\":\"" + marker + "\",\"pad\":\"";
  const std::string tail = "\"}";
  const int fixed = static_cast<int>(head.size() + tail.size());
  if (size >= fixed) return head + std::string(static_cast<std::size_t>(size - fixed), 'x') + tail;
  const int inner = size < 2 ? 0 : size - 2;
  return "\"" + marker.substr(0, static_cast<std::size_t>(inner)) +
         std::string(static_cast<std::size_t>(inner) - std::min<std::size_t>(marker.size(), inner),
                     'x') +
         "\"";
}

bool SeedClientRows(const std::wstring& programFolder, const std::vector<SeedRow>& rows,
                    std::string& error) {
  Store store;
  if (!store.Open(programFolder, error)) return false;
  // One Store serves every row; rows inserted before a failing one are not removed here.
  for (const SeedRow& row : rows) {
    tcu::IDataObject* object = nullptr;
    (void)store.objects->createDataObject("ClientData", &object);  // checked below
    tcu::IClientData* data = tcu::DataAccessAs<tcu::IClientData>(object);
    if (data == nullptr) {
      error = "no ClientData object";
      return false;
    }
    const std::string value = ClientValueOfSize(row.key, row.size);
    data->setKey(row.key.c_str());
    data->setValue(value.data(), static_cast<int>(value.size()));
    const int rc = store.client->insertClientData(data);
    // Destroyed before rc is checked, so the object is released on the failing path too.
    data->destroy();
    if (rc != 0) {
      error = "insert failed with " + std::to_string(rc);
      return false;
    }
  }
  return true;
}

bool AddBacklogRow(const std::wstring& programFolder, int start, int end, int& id,
                   std::string& error) {
  Store store;
  if (!store.Open(programFolder, error)) return false;
  tcu::IDataObject* object = nullptr;
  (void)store.objects->createDataObject("uploadbacklogdata", &object);  // checked below
  tcu::IUploadBacklogData* range = tcu::DataAccessAs<tcu::IUploadBacklogData>(object);
  if (range == nullptr) {
    error = "no backlog object";
    return false;
  }
  range->setRange(start, end);
  // On success addUploadGroup writes the new group's id into the caller's id.
  const int rc = store.backlog->addUploadGroup(range, &id);
  range->destroy();
  if (rc != 0) error = "backlog insert failed with " + std::to_string(rc);
  return rc == 0;
}

bool ReadStore(const std::wstring& programFolder, StoreSnapshot& out, std::string& error) {
  // Reset first, so after a failure the snapshot holds only what was read before it.
  out = StoreSnapshot();
  Store store;
  if (!store.Open(programFolder, error)) return false;
  int first = 0, last = 0;
  // If no range comes back, the client part of the snapshot stays empty and the backlog is still
  // read.
  if (store.client->getBatchRange(1, INT_MAX, &first, &last) == 0) {
    // Ids are read one at a time, so gaps are skipped: first 3 and last 5 with id 4 deleted give
    // rows for 3 and 5 only.
    for (int id = first; id <= last; ++id) {
      std::list<tcu::IClientData*> rows;
      (void)store.client->getClientDataRange(id, id, rows);  // none when the id is gone
      for (tcu::IClientData* row : rows) {
        out.rows.push_back({id, row->getKey(), row->getValue(), row->getValueSize()});
        row->destroy();
      }
    }
  }
  const int count = store.backlog->getUploadGroupCount();
  for (int i = 0; i < count; ++i) {
    int id = -1;
    tcu::IUploadBacklogData* group = nullptr;
    // Position i is first turned into a group id, then that id into the group; a failure at either
    // step ends the whole read.
    if (store.backlog->getUploadGroupIdAt(i, &id) != 0 ||
        store.backlog->getUploadGroup(id, &group) != 0 || group == nullptr) {
      error = "backlog row " + std::to_string(i) + " cannot be read";
      return false;
    }
    BacklogRow row{id, 0, 0};
    (void)group->getRange(&row.start, &row.end);  // always true
    group->destroy();
    out.backlog.push_back(row);
  }
  return true;
}

}  // namespace vexa::testkit
