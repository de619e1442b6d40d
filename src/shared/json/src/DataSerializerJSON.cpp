// The "json" serialiser and its factory.
#include "DataSerializerJSON.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "CompactJson.h"
#include "EntryHandOuts.h"
#include "Logging.h"
#include "common/json_tree.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

namespace {

constexpr const char kUnsupportedText[] = "UNSUPPORTED_TYPE";

template <typename T>
bool Holds(const boost::any& value) {
  return value.type() == typeid(T);
}

void LogInitFailure(int code) {
  VEXA_LOG(Error, nullptr, L"Failed to intialize formatter with error %d", code);
}

}  // namespace

namespace {

// True when `text` is ASCII and, unless `nulAllowed`, holds no NUL.
bool IsAscii(const std::string& text, bool nulAllowed = true) {
  // Eight bytes at a time: values and keys run to hundreds of bytes.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & kHigh) != 0) return false;
    // With every high bit clear, a byte's high bit after the subtraction is
    // set only for a zero byte (or, by a borrow, above one).
    if (!nulAllowed && ((word - kOnes) & kHigh) != 0) return false;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80 || (!nulAllowed && *p == '\0')) return false;
  }
  return true;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// `text` when it is ASCII without NUL, else its valid form made in
// `converted`: most texts are ASCII and go to cJSON without a copy. cJSON
// holds C strings, so a NUL would end the text there: it becomes U+FFFD, as
// an invalid sequence does, and nothing after it is lost.
const char* ValidUtf8Text(const std::string& text, std::string& converted) {
  if (IsAscii(text, false)) return text.c_str();
  converted = ValidUtf8(text);
  if (converted.find('\0') != std::string::npos) {
    // One pass: replacing NULs one at a time would move the rest of the
    // text for each, a cost growing with the square of their number.
    std::string mended;
    mended.reserve(converted.size() + 16);
    for (const char c : converted) {
      if (c == '\0') {
        mended += kReplacement;
      } else {
        mended += c;
      }
    }
    converted.swap(mended);
  }
  return converted.c_str();
}

// A copy of JSON text with each escaped NUL ("\u0000") written as "\uFFFD",
// which cJSON's parse can hold; false when there is none. The escape is
// recognised only where a backslash starts one.
bool WithoutEscapedNul(const char* text, std::string& out) {
  bool found = false;
  for (const char* p = std::strchr(text, '\\'); p != nullptr; p = std::strchr(p, '\\')) {
    if (p[1] == 'u' && p[2] == '0' && p[3] == '0' && p[4] == '0' && p[5] == '0') {
      if (!found) out.assign(text);
      found = true;
      out.replace(static_cast<std::size_t>(p - text) + 2, 4, "FFFD");
      p += 6;
    } else {
      p += p[1] != '\0' ? 2 : 1;  // the escaped character is skipped
    }
  }
  return found;
}

}  // namespace

std::string ValidUtf8(std::string text) {
  if (IsAscii(text)) return text;
  // Valid UTF-8 comes back unchanged; each invalid sequence becomes U+FFFD.
  return vp::WideToUtf8(vp::Utf8ToWide(text));
}

// ---------------------------------------------------------------------------
// DataSerializerJSON

void DataSerializerJSON::destroy() {
  fn_ = JsonFunctions();
  module_.reset();
  delete this;
}

int DataSerializerJSON::init() {
  try {
    if (module_ != nullptr) return kSerializerOk;
    const std::wstring path = vp::JoinPath(vp::ProgramFolder(), kJsonLibraryName);
    vp::ModuleHandle module;
    if (vp::Module::Load(path, module) != 0 || module == nullptr) {
      LogInitFailure(kSerializerLibraryNotLoaded);
      return kSerializerLibraryNotLoaded;
    }
    JsonFunctions fn;
    bool complete = true;
    auto resolve = [&](auto& slot, const char* name) {
      using Slot = std::remove_reference_t<decltype(slot)>;
      slot = module->GetExportAs<Slot>(name);
      if (slot == nullptr) complete = false;
    };
    resolve(fn.Delete, "cJSON_Delete");
    resolve(fn.CreateArray, "cJSON_CreateArray");
    resolve(fn.CreateObject, "cJSON_CreateObject");
    resolve(fn.CreateTrue, "cJSON_CreateTrue");
    resolve(fn.CreateFalse, "cJSON_CreateFalse");
    resolve(fn.CreateNull, "cJSON_CreateNull");
    resolve(fn.AddItemToArray, "cJSON_AddItemToArray");
    resolve(fn.AddItemToObject, "cJSON_AddItemToObject");
    resolve(fn.IsObjectOrList, "is_JSONobjectORlist");
    resolve(fn.CreateString, "cJSON_CreateString");
    resolve(fn.CreateNumber, "cJSON_CreateNumber");
    resolve(fn.PrintUnformatted, "cJSON_PrintUnformatted");
    resolve(fn.FreeItem, "cJSON_FreeItem");
    if (!complete) {
      LogInitFailure(kSerializerFunctionMissing);
      return kSerializerFunctionMissing;  // `module` goes, and with it the library
    }
    fn_ = fn;
    module_ = std::move(module);
    return kSerializerOk;
  } catch (const std::exception&) {
    LogInitFailure(kSerializerLibraryNotLoaded);
    return kSerializerLibraryNotLoaded;
  }
}

namespace {

// False when cJSON's parse could not give an object or array: what follows an
// optional byte order mark and white space (bytes 1 to 32) opens neither.
bool MayHoldContainer(const char* text) {
  if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
  while (*text != '\0' && static_cast<unsigned char>(*text) <= 32) ++text;
  return *text == '{' || *text == '[';
}

}  // namespace

cJSON* DataSerializerJSON::textItem(const std::string& text, bool outlivesTree) {
  std::string converted;
  const char* valid = ValidUtf8Text(text, converted);
  // A text of the value tree, unconverted, outlives the item tree (printed
  // and freed within print): its item can point at it instead of a copy.
  const bool borrow = outlivesTree && valid == text.c_str();
  // A text already in the compact form cJSON prints is embedded as it is: its
  // parse and print would give the same bytes back. The item is a cJSON raw
  // item, printed verbatim.
  if (CompactJsonContainerLength(valid) != 0) return verbatimItem(valid, cJSON_Raw, borrow);
  if (MayHoldContainer(valid)) {
    // cJSON's parse would end a string at an escaped NUL.
    std::string parsed;
    const char* parseText = WithoutEscapedNul(valid, parsed) ? parsed.c_str() : valid;
    if (cJSON* embedded = fn_.IsObjectOrList(parseText)) return embedded;
  }
  return verbatimItem(valid, cJSON_String, borrow);
}

cJSON* DataSerializerJSON::verbatimItem(const char* text, int type, bool borrow) {
  if (!borrow) {
    cJSON* item = fn_.CreateString(text);  // a copy, freed with the item
    if (item != nullptr) item->type = type;
    return item;
  }
  // As cJSON's own string references: the item does not free the text.
  cJSON* item = fn_.CreateNull();
  if (item == nullptr) return nullptr;
  item->type = type | cJSON_IsReference;
  item->valuestring = const_cast<char*>(text);
  return item;
}

cJSON* DataSerializerJSON::toJsonItem(const boost::any& value, int& code) {
  code = kSerializerOk;
  if (Holds<ValueList>(value)) {
    JsonTree array(fn_.CreateArray(), JsonDelete{fn_.Delete});
    if (array.get() == nullptr) return nullptr;
    for (const boost::any& element : *boost::any_cast<ValueList>(&value)) {
      int ignored = 0;
      cJSON* item = toJsonItem(element, ignored);
      if (item == nullptr) return nullptr;
      if (!fn_.AddItemToArray(array.get(), item)) {
        fn_.Delete(item);
        return nullptr;
      }
    }
    return array.release();
  }
  if (Holds<ValueMap>(value)) {
    JsonTree object(fn_.CreateObject(), JsonDelete{fn_.Delete});
    if (object.get() == nullptr) return nullptr;
    for (const auto& entry : *boost::any_cast<ValueMap>(&value)) {
      int ignored = 0;
      cJSON* item = toJsonItem(entry.second, ignored);
      if (item == nullptr) return nullptr;
      std::string converted;
      if (!fn_.AddItemToObject(object.get(), ValidUtf8Text(entry.first, converted), item)) {
        fn_.Delete(item);
        return nullptr;
      }
    }
    return object.release();
  }
  if (Holds<bool>(value)) {
    return *boost::any_cast<bool>(&value) ? fn_.CreateTrue() : fn_.CreateFalse();
  }
  if (Holds<std::string>(value)) {
    return textItem(*boost::any_cast<const std::string>(&value), true);
  }
  if (Holds<std::wstring>(value)) {
    return textItem(vp::WideToUtf8(*boost::any_cast<std::wstring>(&value)), false);
  }
  if (Holds<char*>(value)) {
    const char* text = *boost::any_cast<char*>(&value);
    return textItem(text != nullptr ? std::string(text) : std::string(), false);
  }
  if (Holds<int>(value)) return fn_.CreateNumber(*boost::any_cast<int>(&value));
  if (Holds<short>(value)) return fn_.CreateNumber(*boost::any_cast<short>(&value));
  if (Holds<long>(value)) {
    return fn_.CreateNumber(static_cast<double>(*boost::any_cast<long>(&value)));
  }
  if (Holds<unsigned int>(value)) return fn_.CreateNumber(*boost::any_cast<unsigned int>(&value));
  if (Holds<unsigned short>(value)) {
    return fn_.CreateNumber(*boost::any_cast<unsigned short>(&value));
  }
  if (Holds<unsigned long>(value)) {
    return fn_.CreateNumber(static_cast<double>(*boost::any_cast<unsigned long>(&value)));
  }
  if (Holds<float>(value)) return fn_.CreateNumber(*boost::any_cast<float>(&value));
  if (Holds<double>(value)) return fn_.CreateNumber(*boost::any_cast<double>(&value));
  if (Holds<long long>(value)) {
    return fn_.CreateNumber(static_cast<double>(*boost::any_cast<long long>(&value)));
  }
  if (Holds<unsigned long long>(value)) {
    return fn_.CreateNumber(static_cast<double>(*boost::any_cast<unsigned long long>(&value)));
  }
  if (Holds<char>(value)) {
    const char c = *boost::any_cast<char>(&value);
    return textItem(c == '\0' ? std::string() : std::string(1, c), false);
  }
  if (Holds<unsigned char>(value)) {
    const char c = static_cast<char>(*boost::any_cast<unsigned char>(&value));
    return textItem(c == '\0' ? std::string() : std::string(1, c), false);
  }
  if (Holds<unsigned char*>(value)) {
    const unsigned char* text = *boost::any_cast<unsigned char*>(&value);
    return textItem(
        text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string(), false);
  }
  if (value.empty()) return fn_.CreateNull();
  code = kSerializerUnsupportedType;
  return fn_.CreateString(kUnsupportedText);
}

int DataSerializerJSON::print(const boost::any& value, std::string& text) {
  if (module_ == nullptr) return kSerializerNothingPrinted;  // init did not succeed
  int code = kSerializerOk;
  JsonTree item(toJsonItem(value, code), JsonDelete{fn_.Delete});
  if (item.get() == nullptr) return kSerializerNothingPrinted;
  char* printed = fn_.PrintUnformatted(item.get());
  if (printed == nullptr) return kSerializerNothingPrinted;
  try {
    text.assign(printed);
  } catch (...) {
    fn_.FreeItem(printed);
    throw;
  }
  fn_.FreeItem(printed);
  if (text.empty()) return kSerializerNothingPrinted;
  return code;
}

int DataSerializerJSON::serializeToWideString(boost::any value, std::wstring& out) {
  try {
    std::string text;
    const int code = print(value, text);
    if (code == kSerializerNothingPrinted) return code;
    out = vp::Utf8ToWide(text);
    return code;
  } catch (const std::exception&) {
    VEXA_LOG(Error, nullptr, L"serializeToWideString failed with an exception");
    return kSerializerNothingPrinted;
  }
}

int DataSerializerJSON::serializeToString(boost::any value, std::string& out) {
  try {
    std::string text;
    const int code = print(value, text);
    if (code == kSerializerNothingPrinted) return code;
    out.swap(text);
    return code;
  } catch (const std::exception&) {
    VEXA_LOG(Error, nullptr, L"serializeToString failed with an exception");
    return kSerializerNothingPrinted;
  }
}

int DataSerializerJSON::serializeToBuffer(boost::any value, char** buffer, int* length) {
  if (buffer == nullptr || length == nullptr) return kSerializerInvalidArgument;
  try {
    std::string text;
    const int code = print(value, text);
    if (code == kSerializerNothingPrinted) return code;
    if (text.size() > static_cast<std::size_t>(INT32_MAX - 1)) return kSerializerNothingPrinted;
    char* copy = new char[text.size() + 1]();
    std::memcpy(copy, text.data(), text.size());
    *buffer = copy;
    *length = static_cast<int>(text.size());
    return code;
  } catch (const std::exception&) {
    VEXA_LOG(Error, nullptr, L"serializeToBuffer failed with an exception");
    return kSerializerNothingPrinted;
  }
}

// ---------------------------------------------------------------------------
// DataSerializerFactory

int DataSerializerFactory::createSerializer(const char* type, IDataSerializer** out) {
  if (type == nullptr || *type == '\0' || out == nullptr) return kSerializerInvalidArgument;
  if (!vp::EqualsNoCase(std::string_view(type), std::string_view("json"))) {
    return kSerializerUnknownType;
  }
  DataSerializerJSON* serializer = new (std::nothrow) DataSerializerJSON();
  if (serializer == nullptr) return kSerializerNothingPrinted;
  *out = serializer;
  return kSerializerOk;
}

void DataSerializerFactory::destroy() { delete this; }

IDataSerializerFactory* NewDataSerializerFactory() {
  return new (std::nothrow) DataSerializerFactory();
}

}  // namespace TelemetryCommonUtils
