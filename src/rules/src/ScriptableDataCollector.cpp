#include "ScriptableDataCollector.h"

#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <luabind/iterator_policy.hpp>
#include <luabind/luabind.hpp>

#include "ModuleTrust.h"
#include "RulesLog.h"
#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/DataSerializer.h"
#include "common/owned.h"
#include "common/product_helpers.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

namespace {

#if VEXA_TEST_HOOKS
vp::Mutex g_entryOverrideLock;
tcu::GetTelemetryCommonUtilsFunction g_entryOverride VEXA_GUARDED_BY(g_entryOverrideLock) = nullptr;
#endif

tcu::GetTelemetryCommonUtilsFunction EntryOverride() {
#if VEXA_TEST_HOOKS
  vp::MutexLock guard(g_entryOverrideLock);
  return g_entryOverride;
#else
  return nullptr;
#endif
}

void LogStoreFailure(std::int32_t code) {
  VEXA_LOG(Error, nullptr, L"Failed to store data with error %ld", code);
}

void LogValueTooLarge(std::size_t length) {
  VEXA_LOG(Error, nullptr,
           L"Refused to store data whose JSON text holds at least %llu bytes: the limit is %llu "
           L"bytes",
           static_cast<unsigned long long>(length),
           static_cast<unsigned long long>(kMaxStoredValueBytes));
  LogStoreFailure(kCollectorValueTooLarge);
}

// Runs `action` when the scope ends.
template <typename Action>
class OnExit {
 public:
  explicit OnExit(Action action) : action_(std::move(action)) {}
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Action action_;
};
template <typename Action>
OnExit(Action) -> OnExit<Action>;

// The identity of a table, to notice a table met again inside itself.
const void* TableIdentity(const luabind::object& table) {
  lua_State* L = table.interpreter();
  table.push(L);
  const void* identity = lua_topointer(L, -1);
  lua_pop(L, 1);
  return identity;
}

void ConvertTable(const luabind::object& table, boost::any& value, int depth,
                  std::set<const void*>& path);

// A value inside a list or a map.
boost::any ElementValue(const luabind::object& element, int depth, std::set<const void*>& path) {
  switch (luabind::type(element)) {
    case LUA_TSTRING:
      return luabind::object_cast<std::string>(element);
    case LUA_TNUMBER:
      return luabind::object_cast<double>(element);
    case LUA_TTABLE: {
      boost::any inner;
      ConvertTable(element, inner, depth + 1, path);
      return inner;
    }
    default:
      return boost::any();
  }
}

void ConvertTable(const luabind::object& table, boost::any& value, int depth,
                  std::set<const void*>& path) {
  try {
    // Each nested traversal keeps a few values on the interpreter's stack,
    // which does not grow by itself for code called from a script.
    if (!lua_checkstack(table.interpreter(), 8)) throw std::runtime_error("interpreter stack full");
    const void* identity = TableIdentity(table);
    if (depth >= kMaxTableDepth || path.count(identity) != 0) {
      throw std::runtime_error("table nested too deeply or inside itself");
    }
    path.insert(identity);
    OnExit leave([&path, identity] { path.erase(identity); });

    luabind::iterator it(table), end;
    if (it == end) return;  // an empty table leaves the value as it was
    if (luabind::type(it.key()) == LUA_TNUMBER) {
      tcu::ValueList list;
      for (; it != end; ++it) list.push_back(ElementValue(luabind::object(*it), depth, path));
      value = std::move(list);
    } else {
      tcu::ValueMap map;
      for (; it != end; ++it) {
        // A key that is not a string ends the conversion of this table.
        std::string key = luabind::object_cast<std::string>(it.key());
        map[std::move(key)] = ElementValue(luabind::object(*it), depth, path);
      }
      value = std::move(map);
    }
  } catch (const luabind::error&) {
    VEXA_LOG(Warning, nullptr, L"Lua bind Error while processing lua table");
    value = std::wstring();
  } catch (...) {
    VEXA_LOG(Warning, nullptr, L"Error while processing lua table");
    value = std::wstring();
  }
}

// The JSON text of `value`; whatever the serialiser printed (nothing on -1).
// The value is moved into the serialiser, which takes it by value.
std::string JsonText(tcu::IDataSerializer* serializer, boost::any value) {
  std::string text;
  serializer->serializeToString(std::move(value), text);
  return text;
}

// Adds to `length` a lower bound of the JSON text of the value at `index`,
// until it passes `limit`. `path` holds the tables being counted: a table met
// inside itself, or nesting past kMaxTableDepth, is a conversion error whose
// text is "" (two bytes).
void AddJsonLength(lua_State* L, int index, std::size_t limit, int depth,
                   std::vector<const void*>& path, std::size_t& length) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      length += lua_objlen(L, index) + 2;  // at least the quotes
      return;
    case LUA_TTABLE:
      break;
    default:
      length += 1;  // a number, 0 or null
      return;
  }
  const void* identity = lua_topointer(L, index);
  if (depth >= kMaxTableDepth || std::find(path.begin(), path.end(), identity) != path.end() ||
      !lua_checkstack(L, 4)) {
    length += 2;
    return;
  }
  path.push_back(identity);
  const int table = index < 0 ? lua_gettop(L) + index + 1 : index;
  length += 2;  // the brackets
  lua_pushnil(L);
  while (length <= limit && lua_next(L, table) != 0) {
    // A string key of a map adds its quotes and colon; a comma per entry.
    if (lua_type(L, -2) == LUA_TSTRING) length += lua_objlen(L, -2) + 3;
    length += 1;
    AddJsonLength(L, lua_gettop(L), limit, depth + 1, path, length);
    lua_pop(L, 1);
  }
  if (length > limit) lua_pop(L, 1);  // the key lua_next left
  path.pop_back();
}

boost::any Entry(const std::map<std::string, boost::any>& map, const char* name) {
  const auto found = map.find(name);
  return found != map.end() ? found->second : boost::any();
}

}  // namespace

std::uint32_t ScriptNumberToUnsigned(double number) {
  // Written so that NaN fails the test too.
  if (!(number >= 0.0 && number < 4294967296.0)) return 0;
  return static_cast<std::uint32_t>(number);
}

std::size_t JsonLengthAtLeast(const luabind::object& value, std::size_t limit) {
  lua_State* L = value.interpreter();
  if (L == nullptr) return 1;
  value.push(L);
  std::vector<const void*> path;
  std::size_t length = 0;
  AddJsonLength(L, lua_gettop(L), limit, 0, path, length);
  lua_pop(L, 1);
  return length;
}

boost::any GetAnyFromLuaObject(const luabind::object& data) {
  boost::any result = 0;
  try {
    switch (luabind::type(data)) {
      case LUA_TNUMBER:
        result = luabind::object_cast<double>(data);
        break;
      case LUA_TSTRING: {
        // No copy of what may be the largest text of the call: the bytes
        // stay the script's, which `data` keeps alive.
        lua_State* L = data.interpreter();
        data.push(L);
        result = const_cast<char*>(lua_tostring(L, -1));
        lua_pop(L, 1);
        break;
      }
      case LUA_TTABLE:
        GetAnyFromLuaTable(data, result);
        break;
      default:
        break;  // nil, boolean, function, userdata, thread: 0
    }
    VEXA_LOG(Debug, nullptr, L"Processed result string");
  } catch (...) {
    VEXA_LOG(Warning, nullptr, L"Error while getting json data");
    result = std::wstring();
  }
  return result;
}

void GetAnyFromLuaTable(const luabind::object& table, boost::any& value) {
  std::set<const void*> path;
  ConvertTable(table, value, 0, path);
}

std::map<std::string, boost::any> GetMapFromLuaTable(const luabind::object& table) {
  std::map<std::string, boost::any> map;
  int counter = 1;
  for (luabind::iterator it(table), end; it != end; ++it, ++counter) {
    const luabind::object key = it.key();
    std::string keyText;
    switch (luabind::type(key)) {
      case LUA_TNUMBER:
        keyText = vp::FormatString("%u", ScriptNumberToUnsigned(luabind::object_cast<double>(key)));
        break;
      case LUA_TSTRING:
        keyText = luabind::object_cast<std::string>(key);
        break;
      default:
        keyText = vp::FormatString("%d", counter);
        break;
    }
    const luabind::object item(*it);
    boost::any value;
    switch (luabind::type(item)) {
      case LUA_TNUMBER:
        value = ScriptNumberToUnsigned(luabind::object_cast<double>(item));
        break;
      case LUA_TSTRING:
        value = luabind::object_cast<std::string>(item);
        break;
      case LUA_TBOOLEAN:
        value = luabind::object_cast<bool>(item);
        break;
      default:
        value = 0;
        break;
    }
    map[keyText] = std::move(value);
  }
  return map;
}

#if VEXA_TEST_HOOKS
void SetCommonUtilsEntryForTesting(tcu::GetTelemetryCommonUtilsFunction entry) {
  vp::MutexLock guard(g_entryOverrideLock);
  g_entryOverride = entry;
}
#endif

void RegisterDataCollectorClass(lua_State* L) {
  luabind::module(L)[luabind::class_<ScriptableDataCollector>("scriptabledatacollector")
                         .def(luabind::constructor<>())
                         .def("store", &ScriptableDataCollector::store)];
}

ScriptableDataCollector::~ScriptableDataCollector() { releaseAll(); }

void ScriptableDataCollector::releaseAll() {
  if (dataObjectFactory_ != nullptr) std::exchange(dataObjectFactory_, nullptr)->destroy();
  if (daoFactory_ != nullptr) std::exchange(daoFactory_, nullptr)->destroy();
  if (dataAccessLayer_ != nullptr) std::exchange(dataAccessLayer_, nullptr)->release();
  if (commonUtils_ != nullptr) std::exchange(commonUtils_, nullptr)->release();
  library_.reset();
}

std::int32_t ScriptableDataCollector::acquire() {
  const tcu::GetTelemetryCommonUtilsFunction entryOverride = EntryOverride();
  if (library_ == nullptr && entryOverride == nullptr && commonUtils_ == nullptr) {
    // The library is checked for its code signature as any library a script
    // loads.
    const std::wstring path = vp::JoinPath(vp::ProgramFolder(), tcu::kCommonUtilsLibraryName);
    if (!LoadSignedLibrary(path, library_) || library_ == nullptr) {
      library_.reset();
      LogStoreFailure(kCollectorNoCommonUtils);
      return kCollectorNoCommonUtils;
    }
  }
  if (commonUtils_ == nullptr) {
    tcu::GetTelemetryCommonUtilsFunction entry = entryOverride;
    if (entry == nullptr && library_ != nullptr) {
      entry = library_->GetExportAs<tcu::GetTelemetryCommonUtilsFunction>(
          tcu::kGetTelemetryCommonUtilsExport);
    }
    if (entry != nullptr) entry(&commonUtils_);
    if (commonUtils_ == nullptr) {
      LogStoreFailure(kCollectorNoCommonUtils);
      releaseAll();
      return kCollectorNoCommonUtils;
    }
  }
  if (dataAccessLayer_ == nullptr) {
    dataAccessLayer_ = commonUtils_->getDataAccessLayer();
    if (dataAccessLayer_ == nullptr) {
      LogStoreFailure(kCollectorNoDataAccessLayer);
      releaseAll();
      return kCollectorNoDataAccessLayer;
    }
  }
  if (daoFactory_ == nullptr) {
    tcu::IDAOFactory* factory = nullptr;
    if (dataAccessLayer_->getDAOFactory("SQLITE", &factory) != 0) factory = nullptr;
    if (factory == nullptr) {
      LogStoreFailure(kCollectorNoDaoFactory);
      releaseAll();
      return kCollectorNoDaoFactory;
    }
    daoFactory_ = factory;
  }
  if (dataObjectFactory_ == nullptr) {
    tcu::IDataObjectFactory* factory = nullptr;
    if (dataAccessLayer_->getDataObjectFactory("SQLITE_OBJECT", &factory) != 0) factory = nullptr;
    if (factory == nullptr) {
      LogStoreFailure(kCollectorNoAccessObject);
      return kCollectorNoAccessObject;
    }
    dataObjectFactory_ = factory;
  }
  return 0;
}

std::int32_t ScriptableDataCollector::store(const luabind::object& data,
                                            const luabind::object& info) {
  VEXA_LOG(Debug, nullptr, L"Entered the store method in DataCollector");
  // `info` is walked as a table: anything else is refused before it is read.
  if (luabind::type(info) != LUA_TTABLE) return kCollectorInvalidArgument;

  // Measured before anything is converted: a value too large to store
  // never reaches the serialiser.
  if (const std::size_t length = JsonLengthAtLeast(data, kMaxStoredValueBytes);
      length > kMaxStoredValueBytes) {
    LogValueTooLarge(length);
    return kCollectorValueTooLarge;
  }

  std::int32_t code = acquire();
  if (code != 0) return code;

  // Per call: the ClientData access and data objects and a serialiser.
  tcu::IDAO* daoBase = nullptr;
  daoFactory_->getDAO("ClientDAO", &daoBase);
  const tcu::Releasing<tcu::IClientDAO> clientDao(tcu::DataAccessAs<tcu::IClientDAO>(daoBase));
  if (clientDao == nullptr) {
    LogStoreFailure(kCollectorNoAccessObject);
    return kCollectorNoAccessObject;
  }

  tcu::IDataObject* rowBase = nullptr;
  dataObjectFactory_->createDataObject("ClientData", &rowBase);
  const tcu::Destroying<tcu::IClientData> row(tcu::DataAccessAs<tcu::IClientData>(rowBase));
  if (row == nullptr) {
    LogStoreFailure(kCollectorNoDataObject);
    return kCollectorNoDataObject;
  }

  const tcu::Destroying<tcu::IDataSerializerFactory> serializers(
      commonUtils_->getDataSerializerFactory());
  if (serializers == nullptr) {
    LogStoreFailure(kCollectorNoDataObject);
    return kCollectorNoDataObject;
  }
  tcu::IDataSerializer* made = nullptr;
  if (serializers->createSerializer("json", &made) != 0) made = nullptr;
  const tcu::Destroying<tcu::IDataSerializer> serializer(made);
  if (serializer == nullptr) {
    LogStoreFailure(kCollectorNoDataObject);
    return kCollectorNoDataObject;
  }
  code = serializer->init();
  if (code != 0) {
    LogStoreFailure(code);
    return code;
  }

  std::string dataText = JsonText(serializer.get(), GetAnyFromLuaObject(data));
  // Escapes can make the text longer than the value's own bytes.
  if (dataText.size() > kMaxStoredValueBytes) {
    LogValueTooLarge(dataText.size());
    return kCollectorValueTooLarge;
  }
  const std::map<std::string, boost::any> infoMap = GetMapFromLuaTable(info);
  const tcu::ValueMap keyMap = {
      {"ruleguid", Entry(infoMap, "id")},
      {"teletype", Entry(infoMap, "teletype")},
      {"timecollected", tcu::WideToUtf8(tcu::GetCurrentTimeMsString())},
  };
  const std::string keyText = JsonText(serializer.get(), keyMap);
  const std::string idText = JsonText(serializer.get(), Entry(infoMap, "id"));
  const std::string staticText = JsonText(serializer.get(), Entry(infoMap, "static"));

  // `keepText`: the static path still needs the text after the insert;
  // otherwise the row's copy is the only one kept while the store writes it.
  auto insert = [&](bool keepText) -> std::int32_t {
    row->setKey(keyText.c_str());
    row->setValue(dataText.data(), static_cast<int>(dataText.size()));
    if (!keepText) std::string().swap(dataText);
    const std::int32_t result = clientDao->insertClientData(row.get());
    if (result != 0) {
      LogStoreFailure(result);
    } else {
      VEXA_LOG(Debug, nullptr, L"Data collector successfully stored the data");
    }
    return result;
  };

  if (vp::EqualsNoCase(std::string_view(staticText), std::string_view("\"yes\""))) {
    return storeStaticData(idText, dataText, [&insert] { return insert(true); });
  }
  if (staticText == "null" ||
      vp::EqualsNoCase(std::string_view(staticText), std::string_view("\"no\""))) {
    return insert(false);
  }
  return kCollectorInvalidArgument;
}

std::int32_t ScriptableDataCollector::storeStaticData(
    const std::string& key, const std::string& value,
    const std::function<std::int32_t()>& insertClientData) {
  tcu::IDAO* daoBase = nullptr;
  daoFactory_->getDAO("StaticDAO", &daoBase);
  const tcu::Releasing<tcu::IStaticDAO> dao(tcu::DataAccessAs<tcu::IStaticDAO>(daoBase));
  if (dao == nullptr) return kCollectorNoAccessObject;

  tcu::IDataObject* rowBase = nullptr;
  dataObjectFactory_->createDataObject("StaticData", &rowBase);
  const tcu::Destroying<tcu::IStaticData> row(tcu::DataAccessAs<tcu::IStaticData>(rowBase));
  if (row == nullptr) {
    LogStoreFailure(kCollectorNoDataObject);
    return kCollectorNoDataObject;
  }

  bool exists = false;
  bool same = false;
  tcu::IStaticData* found = nullptr;
  dao->getStaticData(key, &found);
  if (found != nullptr) {
    exists = !found->getKey().empty();
    same = found->getValue() == value;
    found->destroy();
  }
  const std::int32_t state = exists && same ? kStaticUnchanged : kStaticChanged;
  if (state == kStaticUnchanged) return 0;

  // A new or changed record is sent first; only once its row is stored does
  // StaticData take the new value, so a failed insert is tried again next time.
  const std::int32_t result = insertClientData();
  if (result != 0) return result;
  std::int32_t written;
  if (exists) {
    written = dao->updateStaticData(key, value);
  } else {
    row->setKey(key.c_str());
    row->setValue(value.data(), static_cast<int>(value.size()));
    written = dao->insertStaticData(row.get());
  }
  if (written != 0) {
    VEXA_LOG(Warning, nullptr, L"Failed to keep the static record with error %ld", written);
  }
  return 0;
}

}  // namespace Telemetry
