// The scriptable data collector: the script class "scriptabledatacollector"
// whose method store(data, info) turns a script value into JSON and stores it
// as one ClientData row (and, for a static record, keeps it in StaticData).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/any.hpp>
#include <lua.hpp>
#include <luabind/object.hpp>

#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"
#include "platform/module.h"

namespace TelemetryCommonUtils {
class IDataAccessLayer;
class IDAOFactory;
class IDataObjectFactory;
class IDataSerializer;
}  // namespace TelemetryCommonUtils

namespace Telemetry {

// Results of store that are not the store's or the serialiser's own codes.
constexpr std::int32_t kCollectorInvalidArgument =
    -2;  // "static" neither yes nor no; info not a table
constexpr std::int32_t kCollectorNoCommonUtils = -7;
constexpr std::int32_t kCollectorNoDataAccessLayer = -17;
constexpr std::int32_t kCollectorNoDaoFactory = -18;
constexpr std::int32_t kCollectorNoAccessObject =
    -20;  // no data-object factory or no access object
constexpr std::int32_t kCollectorNoDataObject =
    -21;  // no data object, serialiser factory or serialiser
constexpr std::int32_t kCollectorValueTooLarge = -41;  // the value passes kMaxStoredValueBytes
// Between the static step and store only.
constexpr std::int32_t kStaticChanged = -38;
constexpr std::int32_t kStaticUnchanged = -39;

// Nesting deeper than this, or a table met again inside itself, is a
// conversion error of that table.
constexpr int kMaxTableDepth = 64;

// The largest JSON text one store keeps: 16 MiB. It lies far above any batch
// budget (the aggregator's maximum batch is 100 KiB), so a value between the
// budget and this cap is still stored and then dropped by the aggregator as
// one no batch can hold. A larger value is refused with
// kCollectorValueTooLarge (and logged) before it is converted or serialised:
// each store holds a few copies of its text at once, so a value the size of
// the collector's memory must not reach the serialiser.
constexpr std::size_t kMaxStoredValueBytes = 16u * 1024 * 1024;

class ScriptableDataCollector {
 public:
  ScriptableDataCollector() = default;
  ~ScriptableDataCollector();
  ScriptableDataCollector(const ScriptableDataCollector&) = delete;
  ScriptableDataCollector& operator=(const ScriptableDataCollector&) = delete;

  std::int32_t store(const luabind::object& data, const luabind::object& info);

 private:
  // Acquires what is still missing: 0 or the code store returns.
  std::int32_t acquire();
  // Releases everything acquired, clearing each member as it goes.
  void releaseAll();
  // The static path: `insertClientData` runs only for a new or changed
  // record, and the StaticData row is written only after it succeeded.
  std::int32_t storeStaticData(const std::string& key, const std::string& value,
                               const std::function<std::int32_t()>& insertClientData);

  vexa::platform::ModuleHandle library_;
  TelemetryCommonUtils::ITelemetryCommonUtils* commonUtils_ = nullptr;
  TelemetryCommonUtils::IDataAccessLayer* dataAccessLayer_ = nullptr;
  TelemetryCommonUtils::IDAOFactory* daoFactory_ = nullptr;
  TelemetryCommonUtils::IDataObjectFactory* dataObjectFactory_ = nullptr;
};

// Registers the class on a state on which luabind is already open.
void RegisterDataCollectorClass(lua_State* L);

// The collector's converters (see store). A top-level string is held as a
// char* into the script's own string, which lives as long as `data`; the
// serialiser prints it as it prints a std::string.
boost::any GetAnyFromLuaObject(const luabind::object& data);
// A lower bound of the length of the JSON text of `value`, counted only until
// it passes `limit`.
std::size_t JsonLengthAtLeast(const luabind::object& value, std::size_t limit);
void GetAnyFromLuaTable(const luabind::object& table, boost::any& value);
std::map<std::string, boost::any> GetMapFromLuaTable(const luabind::object& table);
// A script number as a 32-bit unsigned value: 0 for NaN, infinities and
// anything outside 0..4294967295 (fractions are cut).
std::uint32_t ScriptNumberToUnsigned(double number);

#if VEXA_TEST_HOOKS
// Tests: call this in place of loading vexashared.so and looking up its
// export (null restores the library).
void SetCommonUtilsEntryForTesting(TelemetryCommonUtils::GetTelemetryCommonUtilsFunction entry);
#endif

}  // namespace Telemetry
