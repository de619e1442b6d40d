// The agent's socket frames (a JSON header and a payload), as the agent and
// its client libraries read them: the input is the byte stream a peer sends.
// Every header read is an object; every entry of it reads through the
// header accessors with any type and value; its sections survive a trip
// through their JSON form; and the frame written again from what was read
// reads back to the same header and payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "sections.h"
#include "wire.h"

namespace {

namespace aw = vexa::agentwire;

// Reads every entry of `object` (and of the objects inside it) through the
// accessors, as the handlers read the fields they expect.
void ReadEntries(const cJSON* object, int depth) {
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, object) {
    // The accessors find the first entry of a name.
    if (entry->string == nullptr ||
        cJSON_GetObjectItemCaseSensitive(object, entry->string) != entry) {
      continue;
    }
    const std::string text = aw::JsonString(object, entry->string, "\x1F");
    VEXA_FUZZ_CHECK(cJSON_IsString(entry) || text == "\x1F");
    const std::int64_t number = aw::JsonInt(object, entry->string, -7);
    VEXA_FUZZ_CHECK(cJSON_IsNumber(entry) || number == -7);
    const bool flag = aw::JsonBool(object, entry->string, false);
    VEXA_FUZZ_CHECK(cJSON_IsBool(entry) || !flag);
    if (cJSON_IsObject(entry) && depth < 4) ReadEntries(entry, depth + 1);
  }
}

void CheckSections(const cJSON* object) {
  const aw::Sections read = aw::Sections::FromJson(object);
  for (const auto& [section, values] : read.map()) {
    VEXA_FUZZ_CHECK(!section.empty());
    for (const auto& [key, value] : values) {
      VEXA_FUZZ_CHECK(!key.empty());
      std::wstring found;
      VEXA_FUZZ_CHECK(read.getPropValue(section, key, found) && found == value);
    }
  }
  const aw::JsonPtr json = read.ToJson();
  VEXA_FUZZ_CHECK(json != nullptr);
  VEXA_FUZZ_CHECK(aw::Sections::FromJson(json.get()).map() == read.map());
}

// Within a socket's default buffer: the harness writes all before it reads.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("agent_frame");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  vexa::fuzz::SentStream stream(vexa::fuzz::Bytes(data, size));
  aw::FrameStatus status;
  for (;;) {
    aw::Frame frame;
    status = aw::ReadFrame(stream.fd(), frame);
    if (status != aw::FrameStatus::kOk) break;
    VEXA_FUZZ_CHECK(cJSON_IsObject(frame.header.get()));
    ReadEntries(frame.header.get(), 0);
    CheckSections(frame.header.get());
    CheckSections(cJSON_GetObjectItemCaseSensitive(frame.header.get(), "sections"));

    // What a peer writes from the frame reads back to it.
    const std::string header = aw::JsonPrint(frame.header.get());
    VEXA_FUZZ_CHECK(!header.empty());
    VEXA_FUZZ_CHECK(aw::IsValidUtf8(header));
    std::string again;
    VEXA_FUZZ_CHECK(aw::EncodeFrame(header, frame.payload, again));
    vexa::fuzz::SentStream echo(again);
    aw::Frame reread;
    VEXA_FUZZ_CHECK(aw::ReadFrame(echo.fd(), reread) == aw::FrameStatus::kOk);
    VEXA_FUZZ_CHECK(aw::JsonPrint(reread.header.get()) == header);
    VEXA_FUZZ_CHECK(reread.payload == frame.payload);
    aw::Frame end;
    VEXA_FUZZ_CHECK(aw::ReadFrame(echo.fd(), end) == aw::FrameStatus::kClosed);
  }
  VEXA_FUZZ_CHECK(status != aw::FrameStatus::kIoError);
  VEXA_FUZZ_CHECK(std::string(aw::FrameStatusText(status)) != "unknown");
  return 0;
}
