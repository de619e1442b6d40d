// Bookmark texts as the event reader hands them to the event log: a content
// script's text (UTF-8, widened) made into a bookmark, the result set of a
// query over two channels sought to it, the bookmark moved to the event read
// there and rendered. A text is refused or makes a bookmark; a bookmark's
// rendering is always accepted again and renders the same from then on; the
// seek and the move succeed; no handle is left open.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "event_store.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "platform/types.h"
#include "wevtapi/winevt.h"

namespace {

namespace vp = vexa::platform;

constexpr wchar_t kQuery[] =
    L"<QueryList><Query Id='0'><Select Path='Application'>*</Select>"
    L"<Select Path='System'>*</Select></Query></QueryList>";

EVT_HANDLE& Results() {
  static EVT_HANDLE results = nullptr;
  return results;
}

// The bookmark's text, rendered with a buffer of exactly the size asked for.
std::wstring Render(EVT_HANDLE bookmark) {
  EVT_DWORD used = 0, count = 0;
  VEXA_FUZZ_CHECK(!EvtRender(nullptr, bookmark, EvtRenderBookmark, 0, nullptr, &used, &count));
  VEXA_FUZZ_CHECK(vp::GetLastError() == vp::kErrorInsufficientBuffer);
  VEXA_FUZZ_CHECK(used >= sizeof(wchar_t) && used % sizeof(wchar_t) == 0);
  std::wstring text(used / sizeof(wchar_t), L'\0');
  VEXA_FUZZ_CHECK(EvtRender(nullptr, bookmark, EvtRenderBookmark, used, text.data(), &used, &count));
  VEXA_FUZZ_CHECK(text.back() == L'\0');
  text.pop_back();
  return text;
}

// Makes a bookmark of a rendering, which must be accepted, and renders it.
std::wstring Rerender(const std::wstring& rendering) {
  EVT_HANDLE again = EvtCreateBookmark(rendering.c_str());
  VEXA_FUZZ_CHECK(again != nullptr);
  const std::wstring text = Render(again);
  VEXA_FUZZ_CHECK(EvtClose(again));
  return text;
}

void WriteEvents() {
  std::unique_ptr<vexa::evtlog::EventStore> store;
  if (vexa::evtlog::EventStore::Open(store) != 0) vexa::fuzz::Fail("cannot open the event store");
  std::vector<vexa::evtlog::EventRecord> events;
  // Interleaved, so that the set's order is not any one channel's.
  for (int i = 0; i < 6; ++i) {
    vexa::evtlog::EventRecord e;
    e.channel = i % 3 == 2 ? "System" : "Application";
    e.hasProvider = true;
    e.provider = "Vexa-Fuzz";
    e.eventId = static_cast<std::uint32_t>(100 + i);
    e.hasTime = true;
    e.time = vexa::evtlog::CurrentSystemTime();
    events.push_back(e);
  }
  if (store->WriteMany(events) != 0) vexa::fuzz::Fail("cannot write the events");
}

// Moving the bookmark to an event and rendering it: the rendering is
// accepted and names the event's channel.
void UpdateTo(EVT_HANDLE bookmark) {
  EVT_HANDLE event = nullptr;
  EVT_DWORD returned = 0;
  if (!EvtNext(Results(), 1, &event, 0, 0, &returned)) {
    VEXA_FUZZ_CHECK(vp::GetLastError() == vp::kErrorNoMoreItems && returned == 0);
    return;
  }
  VEXA_FUZZ_CHECK(returned == 1 && event != nullptr);
  VEXA_FUZZ_CHECK(EvtUpdateBookmark(bookmark, event));
  const std::wstring rendering = Render(bookmark);
  VEXA_FUZZ_CHECK(rendering.find(L"IsCurrent='true'") != std::wstring::npos);
  VEXA_FUZZ_CHECK(Rerender(rendering) == Rerender(Rerender(rendering)));
  VEXA_FUZZ_CHECK(EvtClose(event));
}

// A bookmark text of at most this many bytes; the event log's own bound is above.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("bookmark");
  WriteEvents();
  Results() = EvtQuery(nullptr, nullptr, kQuery, EvtQueryChannelPath);
  if (Results() == nullptr) vexa::fuzz::Fail("cannot query the events");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  static const unsigned long open = VexaEvtOpenHandleCount();
  const std::wstring text = vp::Utf8ToWide(std::string(vexa::fuzz::Bytes(data, size)));
  EVT_HANDLE bookmark = EvtCreateBookmark(text.c_str());
  if (bookmark == nullptr) {
    VEXA_FUZZ_CHECK(vp::GetLastError() == vp::kErrorInvalidParameter);
  } else {
    const std::wstring first = Render(bookmark);
    const std::wstring second = Rerender(first);
    VEXA_FUZZ_CHECK(Rerender(second) == second);

    // The reader seeks one past the bookmark; a bookmark that names no event
    // of the set leaves it at the first event.
    VEXA_FUZZ_CHECK(EvtSeek(Results(), 1, bookmark, 0, EvtSeekRelativeToBookmark));
    UpdateTo(bookmark);
    VEXA_FUZZ_CHECK(EvtClose(bookmark));
  }
  VEXA_FUZZ_CHECK(VexaEvtOpenHandleCount() == open);
  return 0;
}
