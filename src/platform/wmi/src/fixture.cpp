// root\vexatest: classes, instances and methods from the JSON file that
// VEXA_WMI_FIXTURE names.
//
//   {"classes": [{"name": "Vexa_Values",
//                 "properties": [["Text", "CIM_STRING"], ...],      (optional)
//                 "instances": [{"Text": {"vt": "VT_BSTR", "value": "x"},
//                                "Grid": {"vt": "VT_ARRAY|VT_I4", "counts": [2, 2],
//                                         "value": [1, 2, 3, 4]},
//                                "Ref": {"vt": "VT_I4", "byref": true, "value": 5}}],
//                 "methods": [{"name": "Echo", "in": [["Text", "CIM_STRING"]],
//                              "out": [["ReturnValue", "CIM_UINT32"]],
//                              "action": "echo" | "zero" | "fail"}]}]}
//
// A method without "in" has no input signature, one without "out" gives no
// output object.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/json_tree.h"
#include "model.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vexa::wmi::detail {

namespace {

// Builds the test namespace from a JSON fixture: FixtureNamespace reads the file named by
// VEXA_WMI_FIXTURE, parses it and turns each entry of "classes" into a ClassDef through ClassOf.
// ClassOf takes a schema from "properties" and extends it with any instance property not declared
// there. It converts each instance value with ValueOf, which relies on VarTypeOf and Scalar, and
// builds methods through Parameters and CimTypeOf. Parsing is lenient: unknown type names fall
// back to CIM_STRING or VT_EMPTY and missing fields take defaults instead of failing the load. The
// read is bounded by kMaxFixtureBytes.
constexpr std::size_t kMaxFixtureBytes = 4 * 1024 * 1024;

// Maps a CIM type name to its value, keeping an optional array prefix. For example
// "CIM_FLAG_ARRAY|CIM_UINT32" gives 19 | 0x2000 = 0x2013. A null name gives CIM_STRING, and an
// unknown name gives CIM_STRING with any array flag kept.
CIMTYPE CimTypeOf(const char* text) {
  static const struct {
    const char* name;
    CIMTYPE type;
  } kTypes[] = {
      {"CIM_SINT8", CIM_SINT8},       {"CIM_UINT8", CIM_UINT8},         {"CIM_SINT16", CIM_SINT16},
      {"CIM_UINT16", CIM_UINT16},     {"CIM_SINT32", CIM_SINT32},       {"CIM_UINT32", CIM_UINT32},
      {"CIM_SINT64", CIM_SINT64},     {"CIM_UINT64", CIM_UINT64},       {"CIM_REAL32", CIM_REAL32},
      {"CIM_REAL64", CIM_REAL64},     {"CIM_BOOLEAN", CIM_BOOLEAN},     {"CIM_STRING", CIM_STRING},
      {"CIM_DATETIME", CIM_DATETIME}, {"CIM_REFERENCE", CIM_REFERENCE}, {"CIM_CHAR16", CIM_CHAR16},
      {"CIM_OBJECT", CIM_OBJECT}};
  if (text == nullptr) return CIM_STRING;
  CIMTYPE flags = 0;
  std::string name = text;
  // rfind at position 0 is a starts-with test; 15 is the length of "CIM_FLAG_ARRAY|".
  if (name.rfind("CIM_FLAG_ARRAY|", 0) == 0) {
    flags = CIM_FLAG_ARRAY;
    name = name.substr(15);
  }
  for (const auto& t : kTypes) {
    if (name == t.name) return t.type | flags;
  }
  return CIM_STRING | flags;
}

// Names are matched against VarTypeName's spelling for every value from 0 to VT_HRESULT, so
// "VT_ARRAY|VT_I4" gives 3 | 0x2000 = 0x2003. VT_BYREF is not a name here; the separate "byref"
// key sets it. An unknown name gives VT_EMPTY with any array flag kept.
std::uint16_t VarTypeOf(const std::string& text) {
  std::uint16_t flags = 0;
  std::string base = text;
  if (base.rfind("VT_ARRAY|", 0) == 0) {
    flags = VT_ARRAY;
    base = base.substr(9);
  }
  for (std::uint16_t vt = 0; vt <= VT_HRESULT; ++vt) {
    if (VarTypeName(vt) == base) return vt | flags;
  }
  return VT_EMPTY | flags;
}

// The scalar of one JSON value for a plain type.
Variant Scalar(std::uint16_t vt, const cJSON* value) {
  Variant v;
  v.vt = vt;
  // A string that holds a number is parsed with strtod. A missing value or one that is neither
  // string nor number reads as "" and 0.
  const std::string text = cJSON_IsString(value) ? value->valuestring : "";
  const double number =
      cJSON_IsNumber(value) ? value->valuedouble : std::strtod(text.c_str(), nullptr);
  switch (vt) {
    case VT_BSTR:
      v.bstrVal = vexa::platform::Utf8ToUtf16(text);
      break;
    case VT_I1:
      v.cVal = static_cast<std::int8_t>(number);
      break;
    case VT_UI1:
      v.bVal = static_cast<std::uint8_t>(number);
      break;
    case VT_I2:
      v.iVal = static_cast<std::int16_t>(number);
      break;
    case VT_UI2:
      v.uiVal = static_cast<std::uint16_t>(number);
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      // The value goes through int64 first so a negative number wraps instead of overflowing a
      // direct conversion; for the unsigned cases below, -1 becomes 4294967295.
      v.lVal = static_cast<std::int32_t>(static_cast<std::int64_t>(number));
      break;
    case VT_UI4:
    case VT_UINT:
    case VT_HRESULT:
      v.ulVal = static_cast<std::uint32_t>(static_cast<std::int64_t>(number));
      break;
    case VT_I8:
    case VT_CY:
      // String input is parsed as an integer so 64-bit values beyond a double's 53-bit precision
      // stay exact.
      v.llVal = cJSON_IsString(value) ? std::strtoll(text.c_str(), nullptr, 10)
                                      : static_cast<std::int64_t>(number);
      break;
    case VT_UI8:
      v.ullVal = cJSON_IsString(value) ? std::strtoull(text.c_str(), nullptr, 10)
                                       : static_cast<std::uint64_t>(number);
      break;
    case VT_R4:
      v.fltVal = static_cast<float>(number);
      break;
    case VT_R8:
    case VT_DATE:
      v.dblVal = number;
      break;
    case VT_BOOL:
      // JSON true and false give -1 and 0; a number is kept as written, so 1 stays 1 rather than
      // becoming VARIANT_TRUE.
      v.boolVal = cJSON_IsTrue(value)    ? std::int16_t{kVARIANT_TRUE}
                  : cJSON_IsFalse(value) ? std::int16_t{kVARIANT_FALSE}
                                         : static_cast<std::int16_t>(number);
      break;
    // VT_EMPTY, VT_NULL and other tags keep the tag with the zeroed union.
    default:
      break;
  }
  return v;
}

// Turns one property spec ({"vt", "value", optional "counts" and "byref"}) into a Variant. A
// missing or non-string "vt" gives VT_EMPTY.
Variant ValueOf(const cJSON* spec) {
  const cJSON* vtItem = cJSON_GetObjectItemCaseSensitive(spec, "vt");
  const std::uint16_t vt =
      cJSON_IsString(vtItem) ? VarTypeOf(vtItem->valuestring) : std::uint16_t{VT_EMPTY};
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(spec, "value");
  Variant out;
  if (vt & VT_ARRAY) {
    out.vt = vt;
    out.parray = std::make_shared<SafeArray>();
    // Masking with 0x0FFF strips the array flag to leave the element type.
    out.parray->elementType = vt & 0x0FFF;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, value) {
      out.parray->elements.push_back(Scalar(out.parray->elementType, item));
    }
    const cJSON* counts = cJSON_GetObjectItemCaseSensitive(spec, "counts");
    if (cJSON_IsArray(counts)) {
      cJSON_ArrayForEach(item, counts) {
        out.parray->counts.push_back(static_cast<std::uint32_t>(item->valuedouble));
      }
    } else {
      // Without "counts" the array is one-dimensional with one entry per element, so [1, 2, 3]
      // gets counts {3}.
      out.parray->counts = {static_cast<std::uint32_t>(out.parray->elements.size())};
    }
  } else {
    out = Scalar(vt, value);
  }
  // The plain value moves into a shared Variant that every copy of the result keeps alive; byref
  // points at its bstrVal for VT_BSTR and otherwise at the start of its union.
  if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(spec, "byref"))) {
    const std::uint16_t plain = out.vt;
    Variant byref;
    byref.vt = plain | VT_BYREF;
    byref.referenced = std::make_shared<Variant>(std::move(out));
    byref.byref = plain == VT_BSTR ? static_cast<void*>(&byref.referenced->bstrVal)
                                   : static_cast<void*>(&byref.referenced->llVal);
    return byref;
  }
  return out;
}

// The CIM type a VARIANT stands for, for a fixture value without a schema.
CIMTYPE CimTypeOfValue(const Variant& v) {
  // The mask also strips VT_BYREF, so a by-reference value is typed by its plain type; VT_BSTR and
  // any unlisted tag map to CIM_STRING.
  switch (v.vt & 0x0FFF) {
    case VT_I2:
      return CIM_SINT16;
    case VT_I4:
      return CIM_SINT32;
    case VT_R4:
      return CIM_REAL32;
    case VT_R8:
      return CIM_REAL64;
    case VT_BOOL:
      return CIM_BOOLEAN;
    case VT_UI1:
      return CIM_UINT8;
    case VT_I1:
      return CIM_SINT8;
    case VT_UI2:
      return CIM_UINT16;
    case VT_UI4:
      return CIM_UINT32;
    case VT_I8:
      return CIM_SINT64;
    case VT_UI8:
      return CIM_UINT64;
    default:
      return CIM_STRING;
  }
}

// Each item is a [name, type] pair. Items without a string name are skipped, and a missing type
// gives CIM_STRING. A null or absent list yields no parameters.
std::vector<Parameter> Parameters(const cJSON* list) {
  std::vector<Parameter> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    const cJSON* name = cJSON_GetArrayItem(item, 0);
    const cJSON* type = cJSON_GetArrayItem(item, 1);
    if (!cJSON_IsString(name)) continue;
    out.push_back(
        {name->valuestring, CimTypeOf(cJSON_IsString(type) ? type->valuestring : nullptr)});
  }
  return out;
}

ClassDef ClassOf(const cJSON* spec) {
  ClassDef def;
  const cJSON* name = cJSON_GetObjectItemCaseSensitive(spec, "name");
  def.name = cJSON_IsString(name) ? name->valuestring : "";
  def.schema = Parameters(cJSON_GetObjectItemCaseSensitive(spec, "properties"));
  std::vector<Instance> instances;
  const cJSON* instance = nullptr;
  cJSON_ArrayForEach(instance, cJSON_GetObjectItemCaseSensitive(spec, "instances")) {
    Instance values;
    const cJSON* property = nullptr;
    cJSON_ArrayForEach(property, instance) {
      Variant value = ValueOf(property);
      // A declared property keeps its declared type whatever its vt. An undeclared one is appended
      // to the schema with an inferred type, so its first appearance fixes the type for later
      // instances.
      const Parameter* declared = def.FindProperty(property->string);
      CIMTYPE type = declared != nullptr ? declared->type : CimTypeOfValue(value);
      if (declared == nullptr) def.schema.push_back({property->string, type});
      // The second lookup finds the schema entry just appended, since the first pointer is null
      // for an undeclared property.
      values.push_back({def.FindProperty(property->string)->name, type, std::move(value)});
    }
    instances.push_back(std::move(values));
  }
  // The instances are copied into the callback, which ignores the request and returns all of them
  // on every call.
  def.enumerate = [instances](const InstanceRequest&) { return instances; };
  const cJSON* method = nullptr;
  cJSON_ArrayForEach(method, cJSON_GetObjectItemCaseSensitive(spec, "methods")) {
    MethodDef m;
    const cJSON* methodName = cJSON_GetObjectItemCaseSensitive(method, "name");
    m.name = cJSON_IsString(methodName) ? methodName->valuestring : "";
    const cJSON* in = cJSON_GetObjectItemCaseSensitive(method, "in");
    const cJSON* out = cJSON_GetObjectItemCaseSensitive(method, "out");
    // Only an array counts, so "in": [] gives an input signature with no parameters, while a
    // missing "in" gives none.
    m.hasInput = cJSON_IsArray(in);
    m.input = Parameters(in);
    m.hasOutput = cJSON_IsArray(out);
    m.output = Parameters(out);
    const cJSON* action = cJSON_GetObjectItemCaseSensitive(method, "action");
    // A missing or unrecognised action falls back to Zero.
    const std::string a = cJSON_IsString(action) ? action->valuestring : "zero";
    m.action = a == "echo"   ? MethodAction::Echo
               : a == "fail" ? MethodAction::Fail
                             : MethodAction::Zero;
    def.methods.push_back(std::move(m));
  }
  return def;
}

}  // namespace

// Returns null when the variable is unset or empty, the read fails or the JSON does not parse. A
// file without "classes" gives an empty namespace. Each call reads the file again.
std::shared_ptr<const Namespace> FixtureNamespace() {
  const char* path = std::getenv("VEXA_WMI_FIXTURE");
  if (path == nullptr || *path == '\0') return nullptr;
  // Only a regular file, read whole within the bound: a FIFO, device or
  // folder named there gives no namespace instead of a read that waits for
  // a writer or never ends.
  std::string text;
  if (platform::ReadRegularFileBytes(platform::BytesToWidePath(path), text, kMaxFixtureBytes) !=
      platform::kErrorSuccess)
    return nullptr;
  // ParseWithLength parses exactly the bytes read, so the buffer needs no terminating NUL.
  const TelemetryCommonUtils::JsonTree json(cJSON_ParseWithLength(text.data(), text.size()));
  if (json == nullptr) return nullptr;
  auto ns = std::make_shared<Namespace>();
  const cJSON* spec = nullptr;
  cJSON_ArrayForEach(spec, cJSON_GetObjectItemCaseSensitive(json.get(), "classes")) {
    ns->classes.push_back(ClassOf(spec));
  }
  return ns;
}

}  // namespace vexa::wmi::detail
