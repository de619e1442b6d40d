// "systemprop": properties of WMI classes, and static WMI class methods.
#include <boost/any.hpp>

#include "HostInfo.h"
#include "common/stricmp.h"
#include "platform/system.h"
#include "platform/text.h"

namespace Telemetry {

namespace wmi = vexa::wmi;
using wmi::WmiPtr;

namespace {

// WMI calls take UTF-16 text, so each name, query and namespace passes through this conversion.
std::u16string Bstr(const std::string& utf8) { return vexa::platform::Utf8ToUtf16(utf8); }

// Tokens between commas; no empty tokens.
std::vector<std::string> SplitTokens(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Only spaces and tabs are removed. A text made only of them, or an empty one, gives "".
std::string TrimBlanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The inverse of SplitTokens for non-empty tokens: {"A","B"} gives "A,B", and no tokens give "".
std::string Join(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) out += (out.empty() ? "" : ",") + token;
  return out;
}

// CIM type of an argument's type text (case-sensitive; unknown: 0).
wmi::CIMTYPE CimTypeOfText(const std::string& text) {
  static const struct {
    const char* text;
    wmi::CIMTYPE type;
  } kTypes[] = {
      {"CIM_EMPTY", 0},   {"CIM_SINT8", 16},        {"CIM_UINT8", 17},      {"CIM_SINT16", 2},
      {"CIM_UINT16", 18}, {"CIM_SINT32", 3},        {"CIM_UINT32", 19},     {"CIM_SINT64", 20},
      {"CIM_UINT64", 21}, {"CIM_REAL32", 4},        {"CIM_REAL64", 5},      {"CIM_BOOLEAN", 11},
      {"CIM_STRING", 8},  {"CIM_DATETIME", 101},    {"CIM_REFERENCE", 102}, {"CIM_CHAR16", 103},
      {"CIM_OBJECT", 13}, {"CIM_FLAG_ARRAY", 8192}, {"CIM_ILLEGAL", 4095}};
  for (const auto& t : kTypes) {
    if (text == t.text) return t.type;
  }
  return 0;
}

// The namespace and class both operations address; 0, or the code of the
// first one missing.
std::int32_t ReadTarget(const AnyMap& input, std::string& ns, std::string& className) {
  if (!ReadText(input, "namespace", ns)) {
    VEXA_LOG(Error, nullptr, "No namespace provided as input");
    return kHostNoNamespace;
  }
  if (!ReadText(input, "classname", className)) {
    VEXA_LOG(Error, nullptr, "No classname provided as input");
    return kHostNoClassName;
  }
  return 0;
}

// Locator, connection and proxy blanket, as both operations open them.
std::int32_t ConnectTo(const std::string& ns, WmiPtr<wmi::IWbemLocator>& locator,
                       WmiPtr<wmi::IWbemServices>& services) {
  wmi::HRESULT hr = wmi::CreateWbemLocator(locator.put());
  if (hr != wmi::kS_OK) {
    VEXA_LOG(Error, nullptr, "Failed to create IWbemLocator object. Err code = %x",
             static_cast<unsigned>(hr));
    return kHostLocator;
  }
  hr = locator->ConnectServer(Bstr(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              services.put());
  if (hr != wmi::kS_OK) {
    VEXA_LOG(Error, nullptr, "Could not connect. Err code = %x", static_cast<unsigned>(hr));
    return kHostConnect;
  }
  VEXA_LOG(Debug, nullptr, "Connected to %s WMI namespace", ns.c_str());
  constexpr std::uint32_t kAuthnWinNt = 10, kAuthzNone = 0, kAuthnLevelCall = 3,
                          kImpLevelImpersonate = 3, kEoacNone = 0;
  hr = wmi::CoSetProxyBlanket(services.get(), kAuthnWinNt, kAuthzNone, nullptr, kAuthnLevelCall,
                              kImpLevelImpersonate, nullptr, kEoacNone);
  if (hr != wmi::kS_OK) {
    VEXA_LOG(Error, nullptr, "Could not set proxy blanket. Error code = %x",
             static_cast<unsigned>(hr));
    return kHostProxyBlanket;
  }
  return 0;
}

class SystemPropertyImpl final : public IScriptableServiceObject {
 public:
  const char* getClassName() override { return "systemprop"; }

  // Flow: read the target and property list, answer Win32_BIOS "Type" locally, then query WMI for
  // the rest. Each row's values go either into one map per row (when propertynames is given) or
  // into one flat list for all rows.
  std::int32_t getProperty(AnyMap& input, AnyList& output) override {
    std::string ns, className, property, filters, propertyNames;
    if (const std::int32_t code = ReadTarget(input, ns, className); code != 0) return code;
    if (!ReadText(input, "property", property)) {
      VEXA_LOG(Error, nullptr, "No property provided as input");
      return kHostNoProperty;
    }
    (void)ReadText(input, "filters", filters);  // optional
    (void)ReadText(input, "propertynames", propertyNames);

    const bool namesGiven = !propertyNames.empty();
    std::vector<std::string> names =
        namesGiven ? SplitTokens(propertyNames) : std::vector<std::string>{};
    std::vector<std::string> properties = SplitTokens(property);
    // Names pair with properties by position, so "a,b" with names "x" gives kHostNameCountMismatch
    // before any connection is made.
    if (namesGiven && names.size() != properties.size()) return kHostNameCountMismatch;

    // Firmware entries placed here end up only in the first row's map, because instance is cleared
    // after each row is pushed. If the query returns no rows, they are never output.
    AnyMap instance;
    // Type is answered here, not by WMI. find is only a prefilter on the raw text; each token must
    // equal "Type" exactly once trimmed. For example, properties "Manufacturer, Type" with names
    // "m,t" put t = firmware into instance and leave "Manufacturer" for the query.
    if (ns == "root\\CIMV2" && className == "Win32_BIOS" &&
        property.find("Type") != std::string::npos) {
      std::vector<std::string> keptProperties, keptNames;
      for (std::size_t i = 0; i < properties.size(); ++i) {
        if (TrimBlanks(properties[i]) == "Type") {
          const std::string firmware = FirmwareType();
          if (namesGiven) {
            instance.emplace(names[i], firmware);
          } else {
            output.push_back(firmware);
          }
        } else {
          keptProperties.push_back(properties[i]);
          if (namesGiven) keptNames.push_back(names[i]);
        }
      }
      properties = std::move(keptProperties);
      names = std::move(keptNames);
      property = Join(properties);
      // When Type was the only property, the instance is pushed and 0 is returned without
      // connecting. Without names, that instance is an empty map pushed after the bare firmware
      // text.
      if (properties.empty()) {
        output.push_back(instance);
        return 0;
      }
    }

    // For example, property "Name,Version", class Win32_BIOS and filters "Primary=TRUE" give
    // "SELECT Name,Version FROM Win32_BIOS WHERE Primary=TRUE"; the texts go in as given.
    std::string query = "SELECT " + property + " FROM " + className;
    if (!filters.empty()) query += " WHERE " + filters;

    WmiPtr<wmi::IWbemLocator> locator;
    WmiPtr<wmi::IWbemServices> services;
    if (const std::int32_t code = ConnectTo(ns, locator, services); code != 0) return code;
    WmiPtr<wmi::IEnumWbemClassObject> rows;
    const wmi::HRESULT hr = services->ExecQuery(
        Bstr("WQL"), Bstr(query), wmi::kWBEM_FLAG_FORWARD_ONLY | wmi::kWBEM_FLAG_RETURN_IMMEDIATELY,
        nullptr, rows.put());
    if (hr != wmi::kS_OK) {
      VEXA_LOG(Error, nullptr,
               "Query for the properties %s of the class %s failed. Error code = %x",
               property.c_str(), className.c_str(), static_cast<unsigned>(hr));
      return kHostQuery;
    }
    VEXA_LOG(Debug, nullptr, "Iterating through instances.");
    while (true) {
      WmiPtr<wmi::IWbemClassObject> row;
      std::uint32_t returned = 0;
      // Rows are fetched one at a time. The loop stops at a non-OK result, at zero rows returned,
      // or at a null row.
      if (rows->Next(wmi::kWBEM_INFINITE, 1, row.put(), &returned) != wmi::kS_OK || returned == 0 ||
          !row)
        break;
      for (std::size_t i = 0; i < properties.size(); ++i) {
        wmi::Variant value;
        // A property the row cannot supply is skipped. With names, the row's map then lacks that
        // key; without names, the flat list is shorter, so positions do not show which property a
        // value came from.
        if (row->Get(Bstr(TrimBlanks(properties[i])), 0, &value, nullptr, nullptr) != wmi::kS_OK)
          continue;
        boost::any converted;
        // Values of a type ConvertVariant does not know are dropped the same way as missing ones.
        if (ConvertVariant(value, converted)) {
          if (namesGiven) {
            // Names are trimmed too. emplace keeps the first value when two names are the same.
            instance.emplace(TrimBlanks(names[i]), std::move(converted));
          } else {
            output.push_back(std::move(converted));
          }
        }
        value.Clear();
      }
      if (namesGiven) {
        output.push_back(instance);
        instance.clear();
      }
    }
    VEXA_LOG(Debug, nullptr, "Performing cleanup");
    // An empty output, from no rows or nothing convertible, gives kHostNothingCollected.
    return CollectionResult(output);
  }

  std::int32_t setProperty(AnyMap&, AnyList&) override { return kPluginNotSupported; }

  std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) override {
    if (TelemetryCommonUtils::_stricmp(method, "invokewmiclassmethod") == 0) {
      return invokeWMIClassMethod(input, output);
    }
    return kPluginNotSupported;
  }

  void release() override { delete this; }

 private:
  ~SystemPropertyImpl() = default;

  // The answer rests only on the last error after the call: kErrorInvalidFunction means "Legacy",
  // and any other value means "UEFI".
  static std::string FirmwareType() {
    (void)vexa::platform::GetFirmwareEnvironmentVariableA(
        "", "{00000000-0000-0000-0000-000000000000}", nullptr, 0);  // only the last error tells
    return vexa::platform::GetLastError() == vexa::platform::kErrorInvalidFunction ? "Legacy"
                                                                                   : "UEFI";
  }

  // Checks run in order: namespace, classname, methodname, arglist, returnval. A missing
  // methodname returns kHostNothingCollected. arglist must hold an AnyMap whose entries are maps
  // of "name", "value" and "type" texts; otherwise boost::any_cast throws, and nothing here
  // catches it.
  std::int32_t invokeWMIClassMethod(AnyMap& input, AnyMap& output) {
    VEXA_LOG(Debug, nullptr, "Inside SystemPropertyImpl::invokeWMIClassMethod");
    std::string ns, className, methodName, returnVal;
    if (const std::int32_t code = ReadTarget(input, ns, className); code != 0) return code;
    if (!ReadText(input, "methodname", methodName)) {
      VEXA_LOG(Error, nullptr, "No methodname provided as input");
      return kHostNothingCollected;
    }
    const auto args = input.find("arglist");
    if (args == input.end()) {
      VEXA_LOG(Error, nullptr, "No arglist provided as input");
      return kHostNoArgList;
    }
    const AnyMap arglist = boost::any_cast<AnyMap>(args->second);
    if (!ReadText(input, "returnval", returnVal)) {
      VEXA_LOG(Error, nullptr, "No returnVal provided as input");
      return kHostNoReturnVal;
    }

    WmiPtr<wmi::IWbemLocator> locator;
    WmiPtr<wmi::IWbemServices> services;
    if (const std::int32_t code = ConnectTo(ns, locator, services); code != 0) return code;
    WmiPtr<wmi::IWbemClassObject> classObject;
    wmi::HRESULT hr = services->GetObject(Bstr(className), 0, nullptr, classObject.put(), nullptr);
    if (hr != wmi::kS_OK) {
      VEXA_LOG(Error, nullptr, "Retrival of WMI Class failed = %x", static_cast<unsigned>(hr));
      return kHostClass;
    }
    WmiPtr<wmi::IWbemClassObject> inSignature;
    hr = classObject->GetMethod(Bstr(methodName), 0, inSignature.put(), nullptr);
    if (hr != wmi::kS_OK) {
      VEXA_LOG(Error, nullptr, "Retrival of WMI Method failed = %x", static_cast<unsigned>(hr));
      return kHostMethod;
    }
    // A method without input parameters has no signature to spawn from: the
    // arguments are still checked, then left out.
    WmiPtr<wmi::IWbemClassObject> inParams;
    if (inSignature) {
      hr = inSignature->SpawnInstance(0, inParams.put());
      if (hr != wmi::kS_OK || !inParams) {
        VEXA_LOG(Error, nullptr, "SpawnInstance of the input parameters failed = %x",
                 static_cast<unsigned>(hr));
        return kHostMethod;
      }
    }
    // Arguments are checked in map order, and the first entry missing a field stops the call with
    // that field's code before ExecMethod runs. Every value is stored as a text Variant tagged
    // with the declared CIM type.
    for (const auto& [key, entry] : arglist) {
      const AnyMap& argument = boost::any_cast<const AnyMap&>(entry);
      std::string name, value, type;
      if (!ReadText(argument, "name", name)) {
        VEXA_LOG(Error, nullptr, "Argument name missing");
        return kHostArgumentName;
      }
      if (!ReadText(argument, "value", value)) {
        VEXA_LOG(Error, nullptr, "Argument value missing");
        return kHostArgumentValue;
      }
      if (!ReadText(argument, "type", type)) {
        VEXA_LOG(Error, nullptr, "Argument type missing");
        return kHostArgumentType;
      }
      if (!inParams) continue;
      const wmi::Variant text = wmi::Variant::Bstr(value);
      // As the method's own checks decide what a value may be, Put's result
      // is not examined.
      (void)inParams->Put(Bstr(name), 0, &text, CimTypeOfText(type));
    }
    if (!inSignature && !arglist.empty()) {
      VEXA_LOG(Warning, nullptr,
               "The method %s takes no input parameters: the arguments are not passed",
               methodName.c_str());
    }
    WmiPtr<wmi::IWbemClassObject> outParams;
    // inParams.get() is null when the method has no input signature, so the method then runs
    // without arguments.
    hr = services->ExecMethod(Bstr(className), Bstr(methodName), 0, nullptr, inParams.get(),
                              outParams.put(), nullptr);
    if (hr != wmi::kS_OK) {
      VEXA_LOG(Error, nullptr, "Could not execute the method Error code = %x",
               static_cast<unsigned>(hr));
      return kHostExecMethod;
    }
    // "Result" is always set on success. It is an empty list when there are no out parameters, the
    // returnval property is absent, or its type cannot be converted.
    AnyList result;
    if (outParams) {
      wmi::Variant value;
      if (outParams->Get(Bstr(returnVal), 0, &value, nullptr, nullptr) == wmi::kS_OK) {
        boost::any converted;
        if (ConvertVariant(value, converted)) result.push_back(std::move(converted));
        value.Clear();
      }
    }
    output["Result"] = std::move(result);
    VEXA_LOG(Debug, nullptr, "Performing cleanup");
    return 0;
  }
};

// For a by-reference Variant, T is read through the byref pointer; otherwise the union member
// passed as direct is returned. The caller must pick the T that matches the Variant's type.
template <typename T>
const T& Plain(const wmi::Variant& v, const T& direct) {
  return (v.vt & wmi::VT_BYREF) != 0 ? *static_cast<const T*>(v.byref) : direct;
}

}  // namespace

// Only emptiness is checked, so values pushed earlier in the same call, such as the firmware text,
// count as collected.
std::int32_t CollectionResult(const AnyList& output) {
  if (!output.empty()) {
    VEXA_LOG(Debug, nullptr, "Property collection successfully completed");
    return 0;
  }
  VEXA_LOG(Error, nullptr, "Wrong property or classname  or filter provided as input");
  return kHostNothingCollected;
}

// An empty text counts as present, which is why optional keys are later checked with empty().
bool ReadText(const AnyMap& input, const char* key, std::string& out) {
  const auto it = input.find(key);
  if (it == input.end()) return false;
  out = boost::any_cast<std::string>(it->second);
  return true;
}

// The VT_BYREF bit is cleared first, so a value and a reference to it share one case; a reference
// with a null pointer is rejected. VT_NULL becomes the text "NULL".
bool ConvertVariant(const wmi::Variant& v, boost::any& out) {
  using namespace vexa::wmi;
  const bool byref = (v.vt & VT_BYREF) != 0;
  if (byref && v.byref == nullptr) return false;
  const std::uint16_t type = v.vt & ~VT_BYREF;
  switch (type) {
    case VT_NULL:
      out = std::string("NULL");
      return true;
    case VT_I2:
      out = static_cast<short>(Plain(v, v.iVal));
      return true;
    case VT_I4:
      out = static_cast<long>(Plain(v, v.lVal));
      return true;
    case VT_R4:
      out = Plain(v, v.fltVal);
      return true;
    case VT_R8:
      out = Plain(v, v.dblVal);
      return true;
    case VT_BSTR:
      out = vexa::platform::Utf16ToUtf8(Plain(v, v.bstrVal));
      return true;
    case VT_BOOL:
      // Only kVARIANT_TRUE becomes 1; every other value becomes 0.
      out = Plain(v, v.boolVal) == kVARIANT_TRUE ? 1 : 0;
      return true;
    case VT_I1:
      out = static_cast<char>(Plain(v, v.cVal));
      return true;
    case VT_UI1:
      out = static_cast<unsigned char>(Plain(v, v.bVal));
      return true;
    case VT_UI2:
      out = static_cast<unsigned short>(Plain(v, v.uiVal));
      return true;
    case VT_UI4:
      out = static_cast<unsigned long>(Plain(v, v.ulVal));
      return true;
    case VT_I8:
      out = static_cast<long long>(Plain(v, v.llVal));
      return true;
    case VT_UI8:
      out = static_cast<unsigned long long>(Plain(v, v.ullVal));
      return true;
    case VT_INT:
      out = static_cast<int>(Plain(v, v.intVal));
      return true;
    case VT_UINT:
      out = static_cast<unsigned int>(Plain(v, v.uintVal));
      return true;
    case VT_HRESULT:
      // An HRESULT is converted only when held directly, never by reference.
      if (byref) return false;
      out = static_cast<unsigned long>(v.ulVal);
      return true;
    default:
      break;
  }
  // Arrays are converted only when held directly with a non-null parray. Just two element types
  // are handled; any other type returns false and leaves out untouched.
  if (byref || v.parray == nullptr) return false;
  const SafeArray& array = *v.parray;
  if (type == (VT_ARRAY | VT_I4)) {
    AnyList list;
    // The first dimension's count limits the values read, and so does the number of elements held.
    // For example, counts {3} with 5 elements give 3 values, and no counts give an empty list.
    const std::size_t first = array.counts.empty() ? 0 : array.counts[0];
    for (std::size_t i = 0; i < first && i < array.elements.size(); ++i) {
      list.push_back(static_cast<long>(array.elements[i].lVal));
    }
    out = std::move(list);
    return true;
  }
  if (type == (VT_ARRAY | VT_BSTR)) {
    AnyList list;
    // Unlike the I4 case, every element is taken, whatever the counts say.
    for (const Variant& element : array.elements) {
      list.push_back(vexa::platform::Utf16ToUtf8(element.bstrVal));
    }
    out = std::move(list);
    return true;
  }
  return false;
}

// The caller owns the new object and must end it with release, since the destructor is private.
IScriptableServiceObject* NewSystemProperty() { return new SystemPropertyImpl(); }

}  // namespace Telemetry
