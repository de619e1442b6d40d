// Private header of vexahostinfoextn: the two service objects, the value
// conversion they share and the plug-in's log component.
#pragma once

#include <cstdint>
#include <string>

#include "CREPlugin/CREPlugin.h"
#include "platform/wmi.h"

#define VEXA_LOG_COMPONENT "SystemPropertyPlugin"
#include "LogUtils/Log.h"
#include "LogUtils/LogUtils.h"

namespace Telemetry {

// Result codes of the two objects.
constexpr std::int32_t kHostInvalidArgument = -2;
constexpr std::int32_t kHostStatFailed = -23;
constexpr std::int32_t kHostNoMatch = -24;
constexpr std::int32_t kHostNoNamespace = -49;
constexpr std::int32_t kHostNoClassName = -50;
constexpr std::int32_t kHostNoProperty = -51;
constexpr std::int32_t kHostNameCountMismatch = -52;
constexpr std::int32_t kHostComSecurity = -54;
constexpr std::int32_t kHostLocator = -55;
constexpr std::int32_t kHostConnect = -56;
constexpr std::int32_t kHostProxyBlanket = -57;
constexpr std::int32_t kHostQuery = -58;
constexpr std::int32_t kHostNothingCollected = -59;
constexpr std::int32_t kHostNoArgList = -60;
constexpr std::int32_t kHostNoReturnVal = -61;
constexpr std::int32_t kHostMethod = -62;
constexpr std::int32_t kHostClass = -63;
constexpr std::int32_t kHostExecMethod = -65;
constexpr std::int32_t kHostArgumentName = -66;
constexpr std::int32_t kHostArgumentValue = -67;
constexpr std::int32_t kHostArgumentType = -68;
constexpr std::int32_t kHostPropertyNotSupported = -69;

IScriptableServiceObject* NewSystemProperty();
IScriptableServiceObject* NewStockSystemProperty();
std::int32_t InitializeComSecurity();

// A WMI value as a script-bound value, by the conversion table; false when
// the type has no conversion (nothing is produced).
bool ConvertVariant(const vexa::wmi::Variant& value, boost::any& out);

// Reads a text key; false when absent. A value of another type throws
// boost::bad_any_cast.
bool ReadText(const AnyMap& input, const char* key, std::string& out);

// The answer of a property read: 0 when it collected anything, otherwise
// kHostNothingCollected; logs which.
std::int32_t CollectionResult(const AnyList& output);

}  // namespace Telemetry
