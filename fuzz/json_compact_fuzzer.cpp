// The serialiser's shortcut for JSON text already in cJSON's compact form:
// whatever the bytes, a text value prints exactly as cJSON's own parse and
// print of it would (the structure it holds, else the quoted text), and a
// text the shortcut accepts is one object or array that cJSON prints back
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("json_compact");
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
  const std::string bytes(vexa::fuzz::Bytes(data, size));
  // The shortcut on the raw bytes, up to their first NUL as cJSON reads them.
  const std::size_t accepted = tcu::CompactJsonContainerLength(bytes.c_str());
  if (accepted != 0) {
    VEXA_FUZZ_CHECK(accepted == std::strlen(bytes.c_str()));
    VEXA_FUZZ_CHECK(ThroughCjson(bytes.c_str()) == bytes.c_str());
  }
  // The serialiser with the shortcut against cJSON alone, on the valid form
  // of the text the serialiser makes first.
  const std::string valid = vp::WideToUtf8(vp::Utf8ToWide(bytes.c_str()));
  std::string printed;
  VEXA_FUZZ_CHECK(g_serializer->serializeToString(tcu::ValueList{boost::any(bytes)}, printed) ==
                  tcu::kSerializerOk);
  VEXA_FUZZ_CHECK(printed == "[" + ThroughCjson(valid.c_str()) + "]");
  return 0;
}
