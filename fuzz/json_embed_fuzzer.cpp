// The serialiser's embedding of JSON text: a text value that holds one JSON
// object or array is embedded as that structure, any other text is quoted.
// Whatever the text, the serialiser prints one valid JSON document whose
// member is the structure the text holds or the text itself (a NUL and
// invalid UTF-8 as U+FFFD, an escaped NUL inside embedded JSON as an escaped
// U+FFFD), byte for byte what cJSON's own parse and print make of it, also
// when the text takes the shortcut for JSON already in cJSON's compact form;
// a text the shortcut takes is one object or array that cJSON prints back
// unchanged.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "CompactJson.h"
#include "DataSerializerJSON.h"
#include "EntryHandOuts.h"
#include "TelemetryCommonUtils/DataSerializer.h"
#include "fuzz_support.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

tcu::IDataSerializer* g_serializer = nullptr;

using JsonOwner = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonOwner Parse(const std::string& text) {
  const char* end = nullptr;
  return JsonOwner(cJSON_ParseWithOpts(text.c_str(), &end, 1), cJSON_Delete);
}

std::string Compact(const cJSON* item) {
  char* printed = cJSON_PrintUnformatted(item);
  VEXA_FUZZ_CHECK(printed != nullptr);
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

// What cJSON alone makes of a text value: the object or array it holds,
// printed, else the text as a JSON string.
std::string ThroughCjson(const char* text) {
  const char* end = nullptr;
  JsonOwner parsed(cJSON_ParseWithOpts(text, &end, 1), cJSON_Delete);
  if (parsed != nullptr && (cJSON_IsObject(parsed.get()) || cJSON_IsArray(parsed.get()))) {
    return Compact(parsed.get());
  }
  JsonOwner quoted(cJSON_CreateString(text), cJSON_Delete);
  VEXA_FUZZ_CHECK(quoted != nullptr);
  return Compact(quoted.get());
}

// The text as the serialiser carries it: each NUL as U+FFFD, then each
// invalid UTF-8 sequence as U+FFFD.
std::string Carried(const std::string& text) {
  std::string withoutNuls;
  for (const char c : text) {
    if (c == '\0') {
      withoutNuls += "\xEF\xBF\xBD";
    } else {
      withoutNuls += c;
    }
  }
  return vp::WideToUtf8(vp::Utf8ToWide(withoutNuls));
}

// JSON text as the serialiser embeds it: an escape of NUL (which would end
// cJSON's parsed string) written as the escape of U+FFFD; an escaped
// backslash is stepped over whole.
std::string EmbeddedForm(const std::string& json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
    } else if (json.compare(i + 1, 5, "u0000") == 0) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += json[i];
      out += json[++i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("json_embed");
  vexa::fuzz::SilenceLogging();
  // cjson.so is staged in the build's program folder.
  vp::SetProgramFolderForTesting(vp::Utf8ToWide(VEXA_FUZZ_PROGRAM_FOLDER));
  tcu::IDataSerializerFactory* factory = tcu::NewDataSerializerFactory();
  VEXA_FUZZ_CHECK(factory != nullptr);
  VEXA_FUZZ_CHECK(factory->createSerializer("json", &g_serializer) == tcu::kSerializerOk);
  factory->destroy();
  VEXA_FUZZ_CHECK(g_serializer->init() == tcu::kSerializerOk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vexa::fuzz::Bytes(data, size));
  // The shortcut on the raw bytes, up to their first NUL as cJSON reads them.
  const std::size_t compact = tcu::CompactJsonContainerLength(text.c_str());
  if (compact != 0) {
    VEXA_FUZZ_CHECK(compact == std::strlen(text.c_str()));
    VEXA_FUZZ_CHECK(ThroughCjson(text.c_str()) == text.c_str());
  }
  // As a content script hands a row to the data collector: a map of texts,
  // one also inside a list.
  tcu::ValueMap row;
  row["v"] = text;
  row["l"] = tcu::ValueList{boost::any(text), boost::any(1)};
  row["k" + text] = 2;  // outside text as a key too
  std::string printed;
  VEXA_FUZZ_CHECK(g_serializer->serializeToString(row, printed) == tcu::kSerializerOk);
  const JsonOwner document = Parse(printed);
  VEXA_FUZZ_CHECK(document != nullptr);
  VEXA_FUZZ_CHECK(cJSON_IsObject(document.get()));

  // What the member must be: the structure the text holds, else the text.
  const std::string valid = Carried(text);
  const std::string embeddedForm = EmbeddedForm(valid);
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(document.get(), "v");
  VEXA_FUZZ_CHECK(member != nullptr);
  const JsonOwner embedded = Parse(embeddedForm);
  const bool container =
      embedded != nullptr && (cJSON_IsObject(embedded.get()) || cJSON_IsArray(embedded.get()));
  if (container) {
    VEXA_FUZZ_CHECK(Compact(member) == Compact(embedded.get()));
  } else {
    VEXA_FUZZ_CHECK(cJSON_IsString(member));
    VEXA_FUZZ_CHECK(std::string(member->valuestring) == valid);
  }
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(document.get(), "l");
  VEXA_FUZZ_CHECK(cJSON_IsArray(list) && cJSON_GetArraySize(list) == 2);
  VEXA_FUZZ_CHECK(Compact(cJSON_GetArrayItem(list, 0)) == Compact(member));

  // Byte for byte what cJSON alone prints, shortcut or not.
  std::string alone;
  VEXA_FUZZ_CHECK(g_serializer->serializeToString(tcu::ValueList{boost::any(text)}, alone) ==
                  tcu::kSerializerOk);
  VEXA_FUZZ_CHECK(alone ==
                  "[" + ThroughCjson(container ? embeddedForm.c_str() : valid.c_str()) + "]");
  return 0;
}
