// An in-memory stand-in for the common utilities library as the data
// collector sees it: entry object, data-access layer, factories, the ClientData
// and StaticData objects, with switches that make each step fail. The
// serialiser is the real one.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "EntryHandOuts.h"
#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/DataSerializer.h"
#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"

namespace collector_test {

namespace tcu = TelemetryCommonUtils;

// State shared by every fake object. Tests reset it by assigning a fresh FakeStore, which also
// clears the switches and counters.
struct FakeStore {
  struct Row {
    std::string key;
    std::string value;
    // The size the row reported, kept apart from value so tests can check it equals the value's
    // byte length.
    int valueSize;
  };
  std::vector<Row> clientRows;
  std::map<std::string, std::string> staticRows;

  // Failure switches.
  bool noEntry = false;
  bool noLayer = false;
  bool noDaoFactory = false;
  bool noObjectFactory = false;
  bool noClientDao = false;
  bool noClientData = false;
  bool noSerializerFactory = false;
  bool noStaticDao = false;
  bool noStaticData = false;
  // Checked before anything else in insertClientData, so a forced failure returns with no row
  // stored.
  int insertResult = 0;  // non-zero: insertClientData fails with it

  // Objects alive, and how often each process-wide object was acquired.
  int live = 0;
  int entryAcquired = 0;
  int layerAcquired = 0;
  int daoFactoriesMade = 0;
  int staticInserts = 0;
  int staticUpdates = 0;
};

// Defined in the test source as a function-local static, so all fakes share one instance.
FakeStore& Store();

class FakeClientData final : public tcu::IDataObject, public tcu::IClientData {
 public:
  FakeClientData() { ++Store().live; }
  ~FakeClientData() override { --Store().live; }
  int getCommonField() override { return 0; }
  std::string getKey() override { return key_; }
  std::string getValue() override { return value_; }
  int getValueSize() override { return size_; }
  std::string getLastModified() override { return {}; }
  void setKey(const char* key) override { key_ = key; }
  // The value is copied by length, so embedded zero bytes survive, and the size follows it.
  // setValueSize can still override the size afterwards.
  void setValue(const char* data, int length) override {
    value_.assign(data, length);
    size_ = length;
  }
  void setValueSize(int size) override { size_ = size; }
  void destroy() override { delete this; }

 private:
  std::string key_, value_;
  int size_ = 0;
};

class FakeStaticData final : public tcu::IDataObject, public tcu::IStaticData {
 public:
  FakeStaticData() { ++Store().live; }
  ~FakeStaticData() override { --Store().live; }
  int getCommonField() override { return 0; }
  std::string getKey() override { return key_; }
  std::string getValue() override { return value_; }
  std::string getLastModified() override { return {}; }
  void setKey(const char* key) override { key_ = key; }
  void setValue(const char* data, int length) override { value_.assign(data, length); }
  void destroy() override { delete this; }

 private:
  std::string key_, value_;
};

class FakeClientDAO final : public tcu::IDAO, public tcu::IClientDAO {
 public:
  FakeClientDAO() { ++Store().live; }
  ~FakeClientDAO() override { --Store().live; }
  // An empty key or value is refused with 1. Otherwise a copy of the row is appended, so the
  // caller still owns and must destroy its object.
  int insertClientData(tcu::IClientData* row) override {
    if (Store().insertResult != 0) return Store().insertResult;
    if (row->getKey().empty() || row->getValue().empty()) return 1;
    Store().clientRows.push_back({row->getKey(), row->getValue(), row->getValueSize()});
    return 0;
  }
  // The remaining queries and deletes return 1 without touching the store; only the row count
  // reads it.
  int getClientDataByKey(const std::string&, std::list<tcu::IClientData*>&) override { return 1; }
  int getFirstClientData(int, std::list<tcu::IClientData*>&) override { return 1; }
  int getClientDataRange(int, int, std::list<tcu::IClientData*>&) override { return 1; }
  int getBatchRange(int, int, int*, int*) override { return 1; }
  int deleteClientDataByKey(const std::string&) override { return 1; }
  int deleteFirstClientData(int) override { return 1; }
  int deleteClientDataRange(int, int) override { return 1; }
  int deleteClientDataRangeLargerThan(int, int, int) override { return 1; }
  int getClientDataCount() override { return static_cast<int>(Store().clientRows.size()); }
  int deleteAllClientData() override { return 1; }
  int deleteClientDataOlderThan(unsigned) override { return 1; }
  int deleteClientDataLargerThan(int) override { return 1; }
  void release() override { delete this; }
};

class FakeStaticDAO final : public tcu::IDAO, public tcu::IStaticDAO {
 public:
  FakeStaticDAO() { ++Store().live; }
  ~FakeStaticDAO() override { --Store().live; }
  // Counted separately from updates, so tests can tell a first record from a changed one. An
  // existing key is simply overwritten.
  int insertStaticData(tcu::IStaticData* row) override {
    ++Store().staticInserts;
    Store().staticRows[row->getKey()] = row->getValue();
    return 0;
  }
  // An absent key gives 101 and leaves *out untouched. A found key yields a new row that the
  // caller must destroy, or live stays above zero.
  int getStaticData(const std::string& key, tcu::IStaticData** out) override {
    const auto found = Store().staticRows.find(key);
    if (found == Store().staticRows.end()) return 101;
    auto* row = new FakeStaticData();
    row->setKey(found->first.c_str());
    row->setValue(found->second.data(), static_cast<int>(found->second.size()));
    *out = row;
    return 0;
  }
  int updateStaticData(const std::string& key, const std::string& value) override {
    ++Store().staticUpdates;
    Store().staticRows[key] = value;
    return 0;
  }
  int deleteStaticData(const std::string&) override { return 1; }
  int deleteAllStaticData() override { return 1; }
  void release() override { delete this; }
};

class FakeDAOFactory final : public tcu::IDAOFactory {
 public:
  FakeDAOFactory() { ++Store().live; }
  ~FakeDAOFactory() { --Store().live; }
  // Only "ClientDAO" and "StaticDAO" are known, and each can be switched off. Anything else gives
  // -18.
  int getDAO(const char* name, tcu::IDAO** out) override {
    const std::string n = name;
    if (n == "ClientDAO" && !Store().noClientDao) {
      *out = new FakeClientDAO();
      return 0;
    }
    if (n == "StaticDAO" && !Store().noStaticDao) {
      *out = new FakeStaticDAO();
      return 0;
    }
    return -18;
  }
  void destroy() override { delete this; }
};

class FakeObjectFactory final : public tcu::IDataObjectFactory {
 public:
  FakeObjectFactory() { ++Store().live; }
  ~FakeObjectFactory() { --Store().live; }
  // Only "ClientData" and "StaticData" are made. Unknown or disabled names give -3.
  int createDataObject(const char* name, tcu::IDataObject** out) override {
    const std::string n = name;
    if (n == "ClientData" && !Store().noClientData) {
      *out = new FakeClientData();
      return 0;
    }
    if (n == "StaticData" && !Store().noStaticData) {
      *out = new FakeStaticData();
      return 0;
    }
    return -3;
  }
  void destroy() override { delete this; }
};

class FakeLayer final : public tcu::IDataAccessLayer {
 public:
  FakeLayer() { ++Store().live; }
  ~FakeLayer() { --Store().live; }
  // The type must be exactly "SQLITE". Counting successful factories lets tests see whether a
  // retry made a second one.
  int getDAOFactory(const char* type, tcu::IDAOFactory** out) override {
    if (Store().noDaoFactory || std::string(type) != "SQLITE") return -3;
    ++Store().daoFactoriesMade;
    *out = new FakeDAOFactory();
    return 0;
  }
  int getDataObjectFactory(const char* type, tcu::IDataObjectFactory** out) override {
    // The object factory wants "SQLITE_OBJECT", a different name from the access-object factory.
    if (Store().noObjectFactory || std::string(type) != "SQLITE_OBJECT") return -3;
    *out = new FakeObjectFactory();
    return 0;
  }
  void release() override { delete this; }
};

class FakeEntry final : public tcu::ITelemetryCommonUtils {
 public:
  FakeEntry() { ++Store().live; }
  ~FakeEntry() { --Store().live; }
  // Each call makes a new layer, counted so tests can see how often a collector acquired one.
  tcu::IDataAccessLayer* getDataAccessLayer() override {
    if (Store().noLayer) return nullptr;
    ++Store().layerAcquired;
    return new FakeLayer();
  }
  void* reservedGetter1() override { return nullptr; }
  void* reservedGetter2() override { return nullptr; }
  void* reservedGetter3() override { return nullptr; }
  tcu::IConfigAccessFactory* getConfigAccessFactory() override { return nullptr; }
  // The serialiser factory comes from the real library function, so JSON output is produced by
  // real code.
  tcu::IDataSerializerFactory* getDataSerializerFactory() override {
    return Store().noSerializerFactory ? nullptr : tcu::NewDataSerializerFactory();
  }
  tcu::ITeleDataFormatterFactory* getTeleDataFormatterFactory() override { return nullptr; }
  tcu::crypto::ICryptoAPI* getCryptoAPI() override { return nullptr; }
  void release() override { delete this; }
};

// The entry point installed with SetCommonUtilsEntryForTesting. When noEntry is set it fails with
// -1 and *out is not written.
inline int FakeGetTelemetryCommonUtils(tcu::ITelemetryCommonUtils** out) {
  if (Store().noEntry) return -1;
  ++Store().entryAcquired;
  *out = new FakeEntry();
  return 0;
}

}  // namespace collector_test
