// VARIANT values: construction by CIM type, numbers and texts of them.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "model.h"
#include "platform/text.h"

namespace vexa::wmi {

Variant Variant::Null() {
  Variant v;
  // VT_NULL marks a known-missing value. It is what TextValue's counterpart NullValue gives and
  // what VariantText prints as "NULL".
  v.vt = VT_NULL;
  return v;
}

Variant Variant::Bstr(const std::string& utf8) {
  Variant v;
  v.vt = VT_BSTR;
  // Text is held as UTF-16, converted from the UTF-8 given.
  v.bstrVal = vexa::platform::Utf8ToUtf16(utf8);
  return v;
}

Variant Variant::I4(std::int32_t value) {
  Variant v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

Variant Variant::Bool(bool value) {
  Variant v;
  v.vt = VT_BOOL;
  v.boolVal = value ? kVARIANT_TRUE : kVARIANT_FALSE;
  return v;
}

// Clear resets the variant to a default-constructed Variant, dropping any text, array or reference
// it held.
void Variant::Clear() { *this = Variant(); }

std::string VarTypeName(std::uint16_t vt) {
  static const struct {
    std::uint16_t vt;
    const char* name;
  } kNames[] = {{VT_EMPTY, "VT_EMPTY"},     {VT_NULL, "VT_NULL"},
                {VT_I2, "VT_I2"},           {VT_I4, "VT_I4"},
                {VT_R4, "VT_R4"},           {VT_R8, "VT_R8"},
                {VT_CY, "VT_CY"},           {VT_DATE, "VT_DATE"},
                {VT_BSTR, "VT_BSTR"},       {VT_DISPATCH, "VT_DISPATCH"},
                {VT_ERROR, "VT_ERROR"},     {VT_BOOL, "VT_BOOL"},
                {VT_VARIANT, "VT_VARIANT"}, {VT_UNKNOWN, "VT_UNKNOWN"},
                {VT_DECIMAL, "VT_DECIMAL"}, {VT_I1, "VT_I1"},
                {VT_UI1, "VT_UI1"},         {VT_UI2, "VT_UI2"},
                {VT_UI4, "VT_UI4"},         {VT_I8, "VT_I8"},
                {VT_UI8, "VT_UI8"},         {VT_INT, "VT_INT"},
                {VT_UINT, "VT_UINT"},       {VT_HRESULT, "VT_HRESULT"}};
  std::string out;
  // The flag names come first and the base type after them, so VT_ARRAY|VT_BSTR gives
  // "VT_ARRAY|VT_BSTR". Masking with 0x0FFF drops the flag bits from the base.
  if (vt & VT_BYREF) out += "VT_BYREF|";
  if (vt & VT_ARRAY) out += "VT_ARRAY|";
  const std::uint16_t base = vt & 0x0FFF;
  for (const auto& n : kNames) {
    if (n.vt == base) return out + n.name;
  }
  // A base type missing from the table is printed as its number.
  return out + std::to_string(base);
}

namespace {

// The plain value a VT_BYREF variant points at.
Variant Dereferenced(const Variant& value) {
  // Only one level of reference is followed. A by-reference variant with a null target is returned
  // unchanged.
  if ((value.vt & VT_BYREF) == 0 || value.referenced == nullptr) return value;
  return *value.referenced;
}

std::string NumberText(long double v) {
  char buffer[64];
  // Integral values below 1e19 print with no decimals, so 3600 gives "3600". Anything else uses up
  // to nine significant digits: 0.1 gives "0.1" and 1e20 gives "1e+20".
  if (v == std::floor(v) && std::fabs(v) < 1e19L) {
    std::snprintf(buffer, sizeof buffer, "%.0Lf", v);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.9Lg", v);
  }
  return buffer;
}

}  // namespace

std::string VariantText(const Variant& value) {
  const Variant v = Dereferenced(value);
  // Arrays print their elements recursively in brackets: {"a","b"} gives "[a, b]", and an array
  // with no storage gives "[]".
  if (v.vt & VT_ARRAY) {
    std::string out = "[";
    if (v.parray != nullptr) {
      for (std::size_t i = 0; i < v.parray->elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += VariantText(v.parray->elements[i]);
      }
    }
    return out + "]";
  }
  if (v.vt == VT_NULL) return "NULL";
  return detail::PlainText(v);
}

namespace detail {

std::string PlainText(const Variant& value) {
  const Variant v = Dereferenced(value);
  // Only the low 12 bits select the case. VT_EMPTY, VT_NULL and any type not listed fall to the
  // default and give "".
  switch (v.vt & 0x0FFF) {
    case VT_BSTR:
      return vexa::platform::Utf16ToUtf8(v.bstrVal);
    case VT_I2:
      return std::to_string(v.iVal);
    case VT_I4:
    case VT_INT:
      return std::to_string(v.lVal);
    case VT_ERROR:
    case VT_HRESULT:
    case VT_UI4:
    case VT_UINT:
      return std::to_string(v.ulVal);
    case VT_R4:
      return NumberText(v.fltVal);
    case VT_R8:
    case VT_DATE:
      return NumberText(v.dblVal);
    case VT_BOOL:
      // Any boolVal other than kVARIANT_TRUE reads "FALSE".
      return v.boolVal == kVARIANT_TRUE ? "TRUE" : "FALSE";
    case VT_I1:
      return std::to_string(v.cVal);
    case VT_UI1:
      return std::to_string(v.bVal);
    case VT_UI2:
      return std::to_string(v.uiVal);
    case VT_I8:
    case VT_CY:
      return std::to_string(v.llVal);
    case VT_UI8:
      return std::to_string(v.ullVal);
    default:
      return "";
  }
}

Variant NullValue() { return Variant::Null(); }
Variant TextValue(const std::string& utf8) { return Variant::Bstr(utf8); }

Variant TextArrayValue(const std::vector<std::string>& items) {
  Variant v;
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = std::make_shared<SafeArray>();
  v.parray->elementType = VT_BSTR;
  // The array has one dimension, whose count is the number of items. An empty list gives an array
  // with no elements, not NULL.
  v.parray->counts = {static_cast<std::uint32_t>(items.size())};
  for (const std::string& item : items) v.parray->elements.push_back(Variant::Bstr(item));
  return v;
}

std::string DateTimeText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r gives UTC, so 0 seconds gives "19700101000000.000000+000".
  gmtime_r(&t, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d.000000+000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

namespace {

bool InRange(long double v, long double low, long double high) { return v >= low && v <= high; }

bool ParseInteger(const std::string& text, long double& out) {
  // Digits, with a leading '-' at most: no blanks, no '+'.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
    return false;
  const char* s = text.c_str();
  char* end = nullptr;
  // errno is cleared first because an overflow is reported only through ERANGE.
  // "18446744073709551615" parses, while "18446744073709551616" fails.
  errno = 0;
  if (text[0] == '-') {
    const long long v = std::strtoll(s, &end, 10);
    // *end must be the terminator, so trailing text such as "5 " or "5x" fails the whole parse.
    if (errno != 0 || *end != '\0' || end == s) return false;
    out = static_cast<long double>(v);
  } else {
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || end == s) return false;
    out = static_cast<long double>(v);
  }
  return true;
}

bool IsDateTime(const std::string& t) {
  // The text must be exactly 25 characters, with '.' at index 14, a sign at index 21 and digits
  // everywhere else: "20210315000000.000000+000" passes.
  if (t.size() != 25 || t[14] != '.' || (t[21] != '+' && t[21] != '-')) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 14 || i == 21) continue;
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

}  // namespace

Variant NumberValue(CIMTYPE type, long double value) {
  Variant v;
  switch (type) {
    case CIM_UINT32:
    case CIM_SINT32:
    case CIM_UINT16:
      v.vt = VT_I4;
      // UINT32 and UINT16 travel as VT_I4. Going through int64 makes 4294967295 land as lVal -1,
      // which NumberOf turns back into 4294967295 for a CIM_UINT32 property.
      v.lVal = static_cast<std::int32_t>(static_cast<std::int64_t>(value));
      break;
    case CIM_SINT16:
    case CIM_SINT8:
    case CIM_CHAR16:
      v.vt = VT_I2;
      v.iVal = static_cast<std::int16_t>(static_cast<std::int64_t>(value));
      break;
    case CIM_UINT8:
      v.vt = VT_UI1;
      v.bVal = static_cast<std::uint8_t>(static_cast<std::int64_t>(value));
      break;
    case CIM_BOOLEAN:
      v.vt = VT_BOOL;
      v.boolVal = value != 0 ? kVARIANT_TRUE : kVARIANT_FALSE;
      break;
    case CIM_REAL32:
      v.vt = VT_R4;
      v.fltVal = static_cast<float>(value);
      break;
    case CIM_REAL64:
      v.vt = VT_R8;
      v.dblVal = static_cast<double>(value);
      break;
    // 64-bit integers are sent as decimal text from NumberText, matching how TypedValue keeps
    // their text.
    default:  // 64-bit integers and the rest travel as text
      v = Variant::Bstr(NumberText(value));
      break;
  }
  return v;
}

bool TypedValue(CIMTYPE type, const std::string& text, Variant& out) {
  long double n = 0;
  switch (type) {
    case CIM_STRING:
    case CIM_REFERENCE:
    case CIM_EMPTY:
      out = Variant::Bstr(text);
      return true;
    case CIM_DATETIME:
      if (!IsDateTime(text)) return false;
      out = Variant::Bstr(text);
      return true;
    case CIM_BOOLEAN:
      // Booleans accept "true" or "false" in any case, or "1" or "0". Any other text fails.
      if (SameName(text, "true") || text == "1") {
        out = Variant::Bool(true);
      } else if (SameName(text, "false") || text == "0") {
        out = Variant::Bool(false);
      } else {
        return false;
      }
      return true;
    case CIM_REAL32:
    case CIM_REAL64: {
      if (text.empty()) return false;
      char* end = nullptr;
      const long double v = std::strtold(text.c_str(), &end);
      // The whole text must parse and the value must be finite, so "1.5x", "inf" and "nan" fail.
      if (*end != '\0' || !std::isfinite(v)) return false;
      out = NumberValue(type, v);
      return true;
    }
    default:
      break;
  }
  if (!ParseInteger(text, n)) return false;
  bool fits = false;
  switch (type) {
    case CIM_SINT8:
      fits = InRange(n, -128, 127);
      break;
    case CIM_UINT8:
      fits = InRange(n, 0, 255);
      break;
    case CIM_SINT16:
      fits = InRange(n, -32768, 32767);
      break;
    case CIM_UINT16:
    case CIM_CHAR16:
      fits = InRange(n, 0, 65535);
      break;
    case CIM_SINT32:
      fits = InRange(n, -2147483648.0L, 2147483647.0L);
      break;
    case CIM_UINT32:
      fits = InRange(n, 0, 4294967295.0L);
      break;
    case CIM_SINT64:
      // A negative text has already passed strtoll's range, so only the positive side needs a
      // check.
      fits = text[0] == '-' || InRange(n, 0, 9223372036854775807.0L);
      break;
    case CIM_UINT64:
      // For UINT64 only the sign is checked, because strtoull has already rejected values that are
      // too large.
      fits = text[0] != '-';
      break;
    default:
      return false;
  }
  if (!fits) return false;
  // 64-bit values keep their text, so they carry no rounding through long double.
  if (type == CIM_SINT64 || type == CIM_UINT64) {
    out = Variant::Bstr(text[0] == '+' ? text.substr(1) : text);
  } else {
    out = NumberValue(type, n);
  }
  return true;
}

bool NumberOf(const Property& property, long double& out) {
  const Variant v = Dereferenced(property.value);
  switch (v.vt) {
    case VT_BSTR:
      // Text reads as a number only if it is an integer, so "1.5" or "abc" in a string property
      // gives false.
      return ParseInteger(vexa::platform::Utf16ToUtf8(v.bstrVal), out);
    case VT_I4:
    case VT_INT:
      // The property's CIM type decides signedness: a VT_I4 of -1 reads 4294967295 for CIM_UINT32
      // and -1 otherwise.
      out = property.type == CIM_UINT32
                ? static_cast<long double>(static_cast<std::uint32_t>(v.lVal))
                : v.lVal;
      return true;
    case VT_I2:
      out = property.type == CIM_CHAR16
                ? static_cast<long double>(static_cast<std::uint16_t>(v.iVal))
                : v.iVal;
      return true;
    case VT_UI1:
      out = v.bVal;
      return true;
    case VT_I1:
      out = v.cVal;
      return true;
    case VT_UI2:
      out = v.uiVal;
      return true;
    case VT_UI4:
    case VT_UINT:
    case VT_HRESULT:
      out = v.ulVal;
      return true;
    case VT_I8:
      out = static_cast<long double>(v.llVal);
      return true;
    case VT_UI8:
      out = static_cast<long double>(v.ullVal);
      return true;
    case VT_R4:
      out = v.fltVal;
      return true;
    case VT_R8:
      out = v.dblVal;
      return true;
    case VT_BOOL:
      out = v.boolVal == kVARIANT_TRUE ? 1 : 0;
      return true;
    // The switch uses the whole vt, so VT_NULL, VT_EMPTY and any variant with VT_ARRAY set land
    // here.
    default:
      return false;
  }
}

}  // namespace detail

}  // namespace vexa::wmi
