// The local store: the data-access layer handed out by the entry object
// (getDataAccessLayer), its two factories, the data-access objects of the four
// tables of TelemetryClientDB.db and their row objects.
//
//   IDataAccessLayer* layer = utils->getDataAccessLayer();
//   IDAOFactory* daos = nullptr;
//   layer->getDAOFactory("SQLITE", &daos);
//   IDAO* dao = nullptr;
//   daos->getDAO("ClientDAO", &dao);
//   IClientDAO* client = dynamic_cast<IClientDAO*>(dao);   // the name's interface
//   ...; client->release(); daos->destroy(); layer->release();
//
// Factory names are compared without regard to ASCII case. Operations of the
// data-access objects return SQLite result codes (0 success, 5 busy, 16 no
// data, 17 schema, 100 row, 101 done) unless stated. Every object is freed by
// the last operation of its own interface, inside this library. One database
// connection serves the whole process; each operation holds it for itself
// (a write from its BEGIN to its COMMIT or ROLLBACK), so objects may be used
// from several threads.
#pragma once

#include <list>
#include <string>

namespace TelemetryCommonUtils {

// Result codes of the layer and the factories.
enum DataAccessResult : int {
  kDataAccessOk = 0,
  kDataAccessInvalidArgument = -2,
  kDataAccessUnknownType = -3,
  kDataAccessNotConstructed = -18,
  kDataAccessIntegrityMismatch = -19,
};

// Common base of the data-access objects: a marker.
class IDAO {
 public:
  virtual ~IDAO() = default;
};

// Common base of the row objects: one integer that starts at 0 and that no
// operation changes.
class IDataObject {
 public:
  virtual ~IDataObject() = default;
  virtual int getCommonField() = 0;
};

// --- Row objects -----------------------------------------------------------

class IClientData {
 public:
  virtual int getCommonField() = 0;           // 0
  virtual std::string getKey() = 0;           // 1
  virtual std::string getValue() = 0;         // 2: all bytes
  virtual int getValueSize() = 0;             // 3
  virtual std::string getLastModified() = 0;  // 4: always empty
  virtual void setKey(const char* key) = 0;   // 5: NUL-terminated
  // 6: exactly `length` bytes; ValueSize becomes `length`.
  virtual void setValue(const char* data, int length) = 0;
  virtual void setValueSize(int size) = 0;  // 7
  virtual void destroy() = 0;               // 8

 protected:
  ~IClientData() = default;
};

class IRuleData {
 public:
  virtual int getCommonField() = 0;                             // 0
  virtual std::string getRuleId() = 0;                          // 1
  virtual std::string getBookmarkData() = 0;                    // 2
  virtual std::string getLastModified() = 0;                    // 3: always empty
  virtual std::string getLastRunStatus() = 0;                   // 4
  virtual std::string getLastSuccessfulRunTime() = 0;           // 5
  virtual void setRuleId(const std::string& value) = 0;         // 6
  virtual void setBookmarkData(const std::string& value) = 0;   // 7
  virtual void setLastRunStatus(const std::string& value) = 0;  // 8
  // 9: kept in the object only; the table's value comes from the clock.
  virtual void setLastSuccessfulRunTime(const std::string& value) = 0;
  virtual void destroy() = 0;  // 10

 protected:
  ~IRuleData() = default;
};

class IStaticData {
 public:
  virtual int getCommonField() = 0;                         // 0
  virtual std::string getKey() = 0;                         // 1
  virtual std::string getValue() = 0;                       // 2: all bytes
  virtual std::string getLastModified() = 0;                // 3: always empty
  virtual void setKey(const char* key) = 0;                 // 4: NUL-terminated
  virtual void setValue(const char* data, int length) = 0;  // 5: exactly `length` bytes
  virtual void destroy() = 0;                               // 6

 protected:
  ~IStaticData() = default;
};

class IUploadBacklogData {
 public:
  virtual int getCommonField() = 0;                 // 0
  virtual bool getRange(int* start, int* end) = 0;  // 1: always true
  virtual std::string getLastModified() = 0;        // 2: always empty
  virtual void setRange(int start, int end) = 0;    // 3
  virtual void destroy() = 0;                       // 4

 protected:
  ~IUploadBacklogData() = default;
};

// --- Data-access objects -----------------------------------------------------

// The ClientData table: the queue of collected records.
class IClientDAO {
 public:
  // 0: one row, its own transaction. 1 (nothing stored) for an empty Key or
  // Value.
  virtual int insertClientData(IClientData* row) = 0;
  // 1-3: rows appended to `out` (not cleared first); the caller destroys each.
  // A NULL text column reads as empty text; a zero-byte Value as one zero byte.
  virtual int getClientDataByKey(const std::string& key, std::list<IClientData*>& out) = 0;
  virtual int getFirstClientData(int count, std::list<IClientData*>& out) = 0;
  virtual int getClientDataRange(int first, int last, std::list<IClientData*>& out) = 0;
  // 4: the batch window from `start`: `first` is the lowest AutoId at or after
  // `start` with a Key, `last` the largest AutoId whose running total of
  // ValueSize from `first` stays within `budget` (0 when even `first` is too
  // large). 16 when there is no such `first`.
  virtual int getBatchRange(int start, int budget, int* first, int* last) = 0;
  virtual int deleteClientDataByKey(const std::string& key) = 0;  // 5
  virtual int deleteFirstClientData(int count) = 0;               // 6
  virtual int deleteClientDataRange(int first, int last) = 0;     // 7
  // 8: size 0 deletes the whole range, otherwise the rows larger than `size`.
  virtual int deleteClientDataRangeLargerThan(int first, int last, int size) = 0;
  // 9: the row count itself.
  virtual int getClientDataCount() = 0;
  virtual int deleteAllClientData() = 0;                     // 10
  virtual int deleteClientDataOlderThan(unsigned days) = 0;  // 11
  virtual int deleteClientDataLargerThan(int size) = 0;      // 12
  virtual void release() = 0;                                // 13

 protected:
  ~IClientDAO() = default;
};

// The RuleData table: per-rule bookkeeping of the content scripts.
class IRuleDAO {
 public:
  virtual int insertRuleData(IRuleData* row) = 0;  // 0
  // 1-3: `out` replaced when the rule has a row, untouched otherwise.
  virtual int getBookmarkData(const std::string& ruleId, std::string& out) = 0;                // 1
  virtual int getLastSuccessfulRunTime(const std::string& ruleId, std::string& out) = 0;       // 2
  virtual int getLastRunStatus(const std::string& ruleId, std::string& out) = 0;               // 3
  virtual int updateBookmarkData(const std::string& ruleId, const std::string& bookmark) = 0;  // 4
  virtual int updateLastRunStatus(const std::string& ruleId, const std::string& status) = 0;   // 5
  virtual int updateLastSuccessfulRunTime(const std::string& ruleId) = 0;                      // 6
  virtual int deleteRuleData(const std::string& ruleId) = 0;                                   // 7
  virtual int deleteAllRuleData() = 0;                                                         // 8
  virtual void release() = 0;                                                                  // 9

 protected:
  ~IRuleDAO() = default;
};

// The StaticData table: key/value pairs of the content scripts.
class IStaticDAO {
 public:
  virtual int insertStaticData(IStaticData* row) = 0;  // 0
  // 1: a new row object in `out` (the caller destroys it) when the key has a
  // row; `out` untouched otherwise.
  virtual int getStaticData(const std::string& key, IStaticData** out) = 0;
  virtual int updateStaticData(const std::string& key, const std::string& value) = 0;  // 2
  virtual int deleteStaticData(const std::string& key) = 0;                            // 3
  virtual int deleteAllStaticData() = 0;                                               // 4
  virtual void release() = 0;                                                          // 5

 protected:
  ~IStaticDAO() = default;
};

// The UploadbacklogData table: one row per uploaded batch, the inclusive
// range of ClientData AutoIds it carried.
class IUploadBacklogDAO {
 public:
  // 0: `id` receives the new group's AutoId (taken inside the insert's
  // transaction, so another thread's insert never gives it its id).
  virtual int addUploadGroup(IUploadBacklogData* range, int* id) = 0;
  virtual int getUploadGroupIdAt(int offset, int* id) = 0;           // 1
  virtual int getMaxEndId(int* out) = 0;                             // 2
  virtual int getUploadGroup(int id, IUploadBacklogData** out) = 0;  // 3
  virtual int purgeByUploadGroupId(int id) = 0;                      // 4
  virtual int purgeAll() = 0;                                        // 5
  virtual int getUploadGroupCount() = 0;                             // 6: the count
  virtual void release() = 0;                                        // 7
  // 8: records the ranges starts[i]..ends[i] in order in one transaction
  // (one commit, so one set of syncs, for the lot): 0 with ids[i] the new
  // group's AutoId, or the failing code with none of them recorded.
  virtual int addUploadGroups(const int* starts, const int* ends, int count, int* ids) = 0;

 protected:
  ~IUploadBacklogDAO() = default;
};

// --- Factories and the layer ---------------------------------------------------

class IDAOFactory {
 public:
  // 0 with a new object ("ClientDAO", "RuleDAO", "StaticDAO",
  // "uploadbacklogdao"); -2 for a null or empty name or a null `out`; -3 (out
  // null) for an unknown name; -18 (out null) when the object could not be
  // made (no database, table not created).
  virtual int getDAO(const char* name, IDAO** out) = 0;
  virtual void destroy() = 0;

 protected:
  ~IDAOFactory() = default;
};

class IDataObjectFactory {
 public:
  // 0 with a new, empty row object ("ClientData", "RuleData", "StaticData",
  // "uploadbacklogdata"); -2; -3 (out null) for an unknown name.
  virtual int createDataObject(const char* name, IDataObject** out) = 0;
  virtual void destroy() = 0;

 protected:
  ~IDataObjectFactory() = default;
};

class IDataAccessLayer {
 public:
  // 0 with a new factory; -2 for a null or empty type or a null `out`; -3 for
  // a type other than "SQLITE".
  virtual int getDAOFactory(const char* type, IDAOFactory** out) = 0;
  // The same for "SQLITE_OBJECT".
  virtual int getDataObjectFactory(const char* type, IDataObjectFactory** out) = 0;
  // Lowers the layer's count; the last release stamps the database file.
  virtual void release() = 0;

 protected:
  ~IDataAccessLayer() = default;
};

}  // namespace TelemetryCommonUtils

namespace TelemetryCommonUtils {

// The interface a data-access object or row object of a given name carries:
// null when `base` is null or not of that kind.
template <typename Interface>
Interface* DataAccessAs(IDAO* base) {
  return dynamic_cast<Interface*>(base);
}
template <typename Interface>
Interface* DataAccessAs(IDataObject* base) {
  return dynamic_cast<Interface*>(base);
}

}  // namespace TelemetryCommonUtils
