// The machine's event log stand-in: vexaevt and the store it writes, and the
// calls of wevtapi.so as the reader makes them: queries, seeks, bookmarks,
// rendering, query statuses and the handles they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "event_store.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "testing/machine_root.h"
#include "wevtapi/winevt.h"

namespace {

namespace vp = vexa::platform;
using vexa::evtlog::EventRecord;
using vexa::evtlog::EventStore;

// Holds one vexaevt run; exitCode stays -1 when the process cannot be started or does not exit
// normally.
struct Output {
  int exitCode = -1;
  std::string text;
};

// vexaevt with `args` (shell words), in this test's machine root.
Output Vexaevt(const std::string& args) {
  Output out;
  // The binary path is single-quoted but `args` goes to the shell as is, so quoting inside `args`
  // decides word splitting, as the add-publisher checks rely on; stderr is merged so error
  // messages land in `text`.
  FILE* pipe = ::popen((std::string("'") + VEXAEVT_PATH + "' " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  const int status = ::pclose(pipe);
  // A child killed by a signal has no exit status and is reported as -1, like a failed popen.
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Each test gets wevtapi.so loaded from the system folder, every export it calls resolved, and an
// open event store; TearDown fails the test if any handle from the library is still open, so every
// test must close all it opens.
class WevtapiTest : public vexa::testkit::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(vp::Module::Load(vp::JoinPath(vp::Utf8ToWide(VEXA_SYSTEM_DIR), L"wevtapi.so"), lib_),
              vp::kErrorSuccess)
        << vp::LastLoadError();
// Resolves an export under its own name, typed as the pointer to the header's declaration;
// ASSERT_NE returns from SetUp at once when an export is missing.
#define FIND(name)                                       \
  name##_ = lib_->GetExportAs<decltype(&::name)>(#name); \
  ASSERT_NE(name##_, nullptr)
    FIND(EvtQuery);
    FIND(EvtClose);
    FIND(EvtGetQueryInfo);
    FIND(EvtSeek);
    FIND(EvtNext);
    FIND(EvtCreateBookmark);
    FIND(EvtUpdateBookmark);
    FIND(EvtRender);
    FIND(EvtFormatMessage);
    FIND(EvtOpenPublisherMetadata);
    FIND(EvtCreateRenderContext);
    FIND(VexaEvtOpenHandleCount);
#undef FIND
    // The store is opened after the library; 0 is its success code here, as with Write, Clear and
    // AddPublisher.
    ASSERT_EQ(EventStore::Open(store_), 0u);
  }
  void TearDown() override {
    // Checked before the library is released, because the count comes from the library itself.
    EXPECT_EQ(VexaEvtOpenHandleCount_(), 0ul);
    store_.reset();
    lib_.reset();
    MachineRootTest::TearDown();
  }

  // Appends one record with event id 1, the current time and a single data item "n" holding `n`;
  // an empty provider writes a record with no provider, and the store assigns the record id.
  void Write(const std::string& channel, int n, const std::string& provider = "P") {
    EventRecord e;
    e.channel = channel;
    e.hasProvider = !provider.empty();
    e.provider = provider;
    e.eventId = 1;
    e.hasTime = true;
    e.time = vexa::evtlog::CurrentSystemTime();
    e.data = {{"n", std::to_string(n)}};
    std::uint64_t id = 0;
    ASSERT_EQ(store_->Write(e, id), 0u);
  }

  // Record ids read from the position to the end, closing each event.
  std::vector<std::uint64_t> ReadAll(EVT_HANDLE results) {
    // Batches of 3 make a read of five records cross a batch boundary (3, then 2).
    std::vector<std::uint64_t> ids;
    EVT_HANDLE batch[3];
    EVT_DWORD returned = 0;
    // The loop stops on any failure; the check after it makes sure the stop came from reaching the
    // end and not from another error.
    while (EvtNext_(results, 3, batch, kEvtInfinite, 0, &returned)) {
      for (EVT_DWORD i = 0; i < returned; ++i) {
        ids.push_back(RecordIdOf(batch[i]));
        EvtClose_(batch[i]);
      }
    }
    EXPECT_EQ(vp::GetLastError(), vp::kErrorNoMoreItems);
    return ids;
  }
  // Gets a record id without reading fields: an empty bookmark is moved to the event, rendered as
  // XML, and the number after RecordId=' is parsed; 0 means the attribute was not found.
  std::uint64_t RecordIdOf(EVT_HANDLE event) {
    EVT_HANDLE bookmark = EvtCreateBookmark_(nullptr);
    EXPECT_TRUE(EvtUpdateBookmark_(bookmark, event));
    const std::string xml = RenderBookmark(bookmark);
    EvtClose_(bookmark);
    const std::size_t at = xml.find("RecordId='");
    // 10 is the length of "RecordId='"; stoull stops at the closing quote.
    return at == std::string::npos ? 0 : std::stoull(xml.substr(at + 10));
  }
  // Uses the two-call size pattern: the first call with no buffer must fail with insufficient
  // buffer and report the size in bytes, which is turned into a count of wchar_t for the second
  // call.
  std::string RenderBookmark(EVT_HANDLE bookmark) {
    EVT_DWORD used = 0, count = 0;
    EXPECT_FALSE(EvtRender_(nullptr, bookmark, EvtRenderBookmark, 0, nullptr, &used, &count));
    EXPECT_EQ(vp::GetLastError(), vp::kErrorInsufficientBuffer);
    std::vector<wchar_t> text(used / sizeof(wchar_t));
    EXPECT_TRUE(EvtRender_(nullptr, bookmark, EvtRenderBookmark, used, text.data(), &used, &count));
    return vp::WideToUtf8(text.data());
  }

  // Owns the loaded library; the function pointers below point into it, so it is released last in
  // TearDown.
  vp::ModuleHandle lib_;
  std::unique_ptr<EventStore> store_;
  decltype(&::EvtQuery) EvtQuery_;
  decltype(&::EvtClose) EvtClose_;
  decltype(&::EvtGetQueryInfo) EvtGetQueryInfo_;
  decltype(&::EvtSeek) EvtSeek_;
  decltype(&::EvtNext) EvtNext_;
  decltype(&::EvtCreateBookmark) EvtCreateBookmark_;
  decltype(&::EvtUpdateBookmark) EvtUpdateBookmark_;
  decltype(&::EvtRender) EvtRender_;
  decltype(&::EvtFormatMessage) EvtFormatMessage_;
  decltype(&::EvtOpenPublisherMetadata) EvtOpenPublisherMetadata_;
  decltype(&::EvtCreateRenderContext) EvtCreateRenderContext_;
  decltype(&::VexaEvtOpenHandleCount) VexaEvtOpenHandleCount_;
};

TEST_F(WevtapiTest, VexaevtWritesListsClearsAndRetains) {
  // A write prints the new record id; "b=x=y" splits only at the first '=', so its value is "x=y".
  Output o = Vexaevt("write --channel Demo --provider P --id 5 --level 2 --data a=1 --data b=x=y");
  EXPECT_EQ(o.exitCode, 0) << o.text;
  EXPECT_EQ(o.text, "1\n");
  // Channel names match without regard to case: "demo", "DEMO" and "Demo" are one channel, so
  // these three writes get ids 2 to 4.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Vexaevt("write --channel demo --id 6").exitCode, 0);
  o = Vexaevt("list DEMO");
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_NE(o.text.find("1 "), std::string::npos);
  EXPECT_NE(o.text.find(" P id=5 level=2 a=1 b=x=y\n"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("4 "), std::string::npos);

  // Keeping the last 1 record leaves only id 4; rfind with position 0 tests that the listing
  // starts with "4 ".
  EXPECT_EQ(Vexaevt("retain Demo 1").exitCode, 0);
  o = Vexaevt("list Demo");
  EXPECT_EQ(o.text.rfind("4 ", 0), 0u) << o.text;
  EXPECT_EQ(Vexaevt("clear Demo").exitCode, 0);
  EXPECT_EQ(Vexaevt("list Demo").text, "");
  // The record-id counter never goes back.
  EXPECT_EQ(Vexaevt("write --channel Demo --id 7 --time 1970-01-01T00:00:00Z").text, "5\n");
  EXPECT_NE(Vexaevt("list Demo").text.find("1970-01-01T00:00:00.0000000Z"), std::string::npos);

  // Each of these must fail: no id, no channel, non-numeric id, unparsable time, non-numeric
  // count, unknown command, and data with no '='.
  for (const char* bad : {"write --channel Demo", "write --id 1", "write --channel D --id x",
                          "write --channel D --id 1 --time yesterday", "retain Demo x",
                          "frobnicate", "write --channel D --id 1 --data novalue"}) {
    EXPECT_NE(Vexaevt(bad).exitCode, 0) << bad;
  }
  // An unknown channel gives exit code 1 exactly, with the message in the output.
  for (const char* unknown : {"clear Nope", "retain Nope 1", "list Nope"}) {
    o = Vexaevt(unknown);
    EXPECT_EQ(o.exitCode, 1) << unknown;
    EXPECT_NE(o.text.find("no such channel"), std::string::npos) << o.text;
  }
  // Unquoted, "%1" reaches vexaevt as a word of its own.
  EXPECT_EQ(Vexaevt("add-publisher P --message 5=Hello %1").exitCode, 2);  // two words
  EXPECT_EQ(Vexaevt("add-publisher P --message '5=Hello %1'").exitCode, 0);

  struct stat st {};
  ASSERT_EQ(::stat(vp::NativePathUtf8(vp::ParentFolder(EventStore::DefaultPath())).c_str(), &st),
            0);
  // Masking with 0777 keeps only the permission bits; the store's folder must be open to its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WevtapiTest, SeeksClampAndBookmarksCoverTheirChannel) {
  // A fresh store in each test's machine root gives these records the ids 1 to 5.
  for (int n = 1; n <= 5; ++n) Write("A", n);
  EVT_HANDLE q = EvtQuery_(nullptr, nullptr, L"A", 0x1001);
  ASSERT_NE(q, nullptr);
  // Out-of-range offsets are clamped rather than refused: from the first record, -4 reads
  // everything and 9 reads nothing; from the last, -1 starts at id 4, 1 is past the end, and the
  // extreme int64 values clamp the same way without overflow.
  struct Case {
    std::int64_t position;
    EVT_DWORD flags;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {0, EvtSeekRelativeToFirst, {1, 2, 3, 4, 5}},
      {3, EvtSeekRelativeToFirst, {4, 5}},
      {9, EvtSeekRelativeToFirst, {}},
      {-4, EvtSeekRelativeToFirst, {1, 2, 3, 4, 5}},
      {0, EvtSeekRelativeToLast, {5}},
      {1, EvtSeekRelativeToLast, {}},
      {-1, EvtSeekRelativeToLast, {4, 5}},
      {-99, EvtSeekRelativeToLast, {1, 2, 3, 4, 5}},
      {INT64_MIN, EvtSeekRelativeToLast, {1, 2, 3, 4, 5}},
      {INT64_MAX, EvtSeekRelativeToLast, {}},
  };
  for (const Case& c : cases) {
    // Every seek must succeed; ReadAll then consumes to the end, so each case starts only from its
    // own seek.
    ASSERT_TRUE(EvtSeek_(q, c.position, nullptr, 0, c.flags)) << c.position;
    EXPECT_EQ(ReadAll(q), c.expected) << c.position << " flags " << c.flags;
  }
  // With offset 1, reading starts after the bookmarked record: id 3 gives 4 and 5, id 5 in 'a'
  // (case ignored) gives nothing, and a bookmark for another channel, record id 0 or an empty list
  // all read the whole set.
  struct BookmarkCase {
    const wchar_t* xml;
    std::vector<std::uint64_t> expected;  // after seeking 1 past the bookmark
  } bookmarks[] = {
      {L"<BookmarkList><Bookmark Channel='A' RecordId='3' IsCurrent='true'/></BookmarkList>",
       {4, 5}},
      {L"<BookmarkList><Bookmark Channel='a' RecordId='5'/></BookmarkList>", {}},
      {L"<BookmarkList><Bookmark Channel='B' RecordId='3'/></BookmarkList>", {1, 2, 3, 4, 5}},
      {L"<BookmarkList><Bookmark Channel='A' RecordId='0'/></BookmarkList>", {1, 2, 3, 4, 5}},
      {L"<BookmarkList/>", {1, 2, 3, 4, 5}},
  };
  for (const BookmarkCase& c : bookmarks) {
    EVT_HANDLE b = EvtCreateBookmark_(c.xml);
    ASSERT_NE(b, nullptr) << vp::WideToUtf8(c.xml);
    ASSERT_TRUE(EvtSeek_(q, 1, b, 0, EvtSeekRelativeToBookmark));
    EXPECT_EQ(ReadAll(q), c.expected) << vp::WideToUtf8(c.xml);
    EvtClose_(b);
  }
  EvtClose_(q);

  // An empty set: seeking from its last event fails with 259.
  ASSERT_EQ(store_->Clear("A"), 0u);
  // After Clear the new query has no records at all.
  q = EvtQuery_(nullptr, nullptr, L"A", 0x1001);
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(EvtSeek_(q, 0, nullptr, 0, EvtSeekRelativeToLast));
  EXPECT_EQ(vp::GetLastError(), vp::kErrorNoMoreItems);
  EXPECT_EQ(ReadAll(q), std::vector<std::uint64_t>{});
  EvtClose_(q);
}

TEST_F(WevtapiTest, BookmarkTextsThatAreRefused) {
  // Each text must be refused: empty, not XML, non-numeric, negative or out-of-range record id, no
  // record id, wrong child, wrong root, a DTD entity, and over 65 Ki characters of padding.
  const std::wstring refused[] = {
      L"",
      L"garbage",
      L"<BookmarkList><Bookmark Channel='A' RecordId='x'/></BookmarkList>",
      L"<BookmarkList><Bookmark Channel='A' RecordId='-1'/></BookmarkList>",
      L"<BookmarkList><Bookmark Channel='A' RecordId='99999999999999999999'/></BookmarkList>",
      L"<BookmarkList><Bookmark Channel='A'/></BookmarkList>",
      L"<BookmarkList><Other/></BookmarkList>",
      L"<Other/>",
      L"<!DOCTYPE x [<!ENTITY e 'A'>]><BookmarkList><Bookmark Channel='&e;' RecordId='1'/>"
      L"</BookmarkList>",
      L"<BookmarkList>" + std::wstring(65 * 1024, L' ') +
          L"<Bookmark Channel='A' RecordId='1'/></BookmarkList>",
  };
  for (const std::wstring& text : refused) {
    // Clearing the error first proves the refusal itself set invalid parameter.
    vp::SetLastError(0);
    EXPECT_EQ(EvtCreateBookmark_(text.c_str()), nullptr) << vp::WideToUtf8(text.substr(0, 60));
    EXPECT_EQ(vp::GetLastError(), vp::kErrorInvalidParameter);
  }
}

TEST_F(WevtapiTest, TheResultSetIsASnapshot) {
  for (int n = 1; n <= 3; ++n) Write("A", n);
  EVT_HANDLE q = EvtQuery_(nullptr, nullptr, L"A", 0x1001);
  ASSERT_NE(q, nullptr);
  // Another process writes meanwhile.
  ASSERT_EQ(Vexaevt("write --channel A --id 1").exitCode, 0);
  // The open query still returns only the three records it started with; only a new query sees
  // record 4.
  EXPECT_EQ(ReadAll(q), (std::vector<std::uint64_t>{1, 2, 3}));
  EvtClose_(q);
  q = EvtQuery_(nullptr, nullptr, L"A", 0x1001);
  EXPECT_EQ(ReadAll(q), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EvtClose_(q);
}

TEST_F(WevtapiTest, QueryStatusesWithAndWithoutTolerance) {
  Write("A", 1);
  // Three selects: a valid one on A, one on an unknown channel, and one on A with a filter that
  // cannot be evaluated.
  const wchar_t* query =
      L"<QueryList><Query><Select Path='A'>*</Select><Select Path='Nope'>*</Select>"
      L"<Select Path='A'>*[System[Bogus=1]]</Select></Query></QueryList>";
  // With EvtQueryChannelPath the whole query fails and reports channel not found.
  EXPECT_EQ(EvtQuery_(nullptr, nullptr, query, EvtQueryChannelPath), nullptr);
  EXPECT_EQ(vp::GetLastError(), ERROR_EVT_CHANNEL_NOT_FOUND);
  // A plain unknown channel name fails even with flags 0x1001.
  EXPECT_EQ(EvtQuery_(nullptr, nullptr, L"Nope", 0x1001), nullptr);
  EXPECT_EQ(vp::GetLastError(), ERROR_EVT_CHANNEL_NOT_FOUND);
  EXPECT_EQ(EvtQuery_(nullptr, nullptr, L"<QueryList><!ENTITY", 0x1001), nullptr);
  EXPECT_EQ(vp::GetLastError(), ERROR_EVT_INVALID_QUERY);
  const std::wstring big = L"<QueryList><Query><Select Path='A'>*</Select>" +
                           std::wstring(70 * 1024, L' ') + L"</Query></QueryList>";
  // A query padded past 70 Ki characters is refused; only the null handle is checked.
  EXPECT_EQ(EvtQuery_(nullptr, nullptr, big.c_str(), 0x1001), nullptr);

  // Deep nesting is refused, not followed down the stack.
  const std::wstring deep = L"<QueryList><Query><Select Path='A'>*[System[" +
                            std::wstring(30000, L'(') + L"Level=1" + std::wstring(30000, L')') +
                            L"]]</Select></Query></QueryList>";
  EXPECT_EQ(EvtQuery_(nullptr, nullptr, deep.c_str(), EvtQueryChannelPath), nullptr);
  EXPECT_EQ(vp::GetLastError(), ERROR_EVT_INVALID_QUERY);
  // Twenty levels of parentheses are accepted and the filter is applied; Write sets no level, yet
  // its record is returned by Level=4.
  const std::wstring nested = L"<QueryList><Query><Select Path='A'>*[System[" +
                              std::wstring(20, L'(') + L"Level=4" + std::wstring(20, L')') +
                              L"]]</Select></Query></QueryList>";
  EVT_HANDLE ok = EvtQuery_(nullptr, nullptr, nested.c_str(), EvtQueryChannelPath);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ReadAll(ok), std::vector<std::uint64_t>{1});
  EvtClose_(ok);

  // Under flags 0x1001 the same query that failed above opens, and the per-path outcome is read
  // back with EvtGetQueryInfo.
  EVT_HANDLE q = EvtQuery_(nullptr, nullptr, query, 0x1001);
  ASSERT_NE(q, nullptr);
  EVT_DWORD used = 0;
  EXPECT_FALSE(EvtGetQueryInfo_(q, EvtQueryNames, 0, nullptr, &used));
  EXPECT_EQ(vp::GetLastError(), vp::kErrorInsufficientBuffer);
  // `used` is in bytes; the status buffer is resized to its own reported size before the second
  // call.
  std::vector<unsigned char> names(used), statuses(used);
  ASSERT_TRUE(EvtGetQueryInfo_(q, EvtQueryNames, used, reinterpret_cast<EVT_VARIANT*>(names.data()),
                               &used));
  EVT_DWORD statusUsed = 0;
  EXPECT_FALSE(EvtGetQueryInfo_(q, EvtQueryStatuses, 0, nullptr, &statusUsed));
  statuses.resize(statusUsed);
  ASSERT_TRUE(EvtGetQueryInfo_(q, EvtQueryStatuses, statusUsed,
                               reinterpret_cast<EVT_VARIANT*>(statuses.data()), &statusUsed));
  const auto* n = reinterpret_cast<const EVT_VARIANT*>(names.data());
  const auto* s = reinterpret_cast<const EVT_VARIANT*>(statuses.data());
  // The two selects on A give one entry, so both arrays have two entries, in the same order.
  ASSERT_EQ(n->Count, 2u);
  ASSERT_EQ(s->Count, 2u);
  EXPECT_EQ(n->Type, EvtVarTypeString | EVT_VARIANT_TYPE_ARRAY);
  EXPECT_EQ(std::wstring(n->StringArr[0]), L"A");
  EXPECT_EQ(std::wstring(n->StringArr[1]), L"Nope");
  // A's status is the failure of its bogus select, not masked by its valid one.
  EXPECT_EQ(s->UInt32Arr[0], ERROR_EVT_INVALID_QUERY);
  EXPECT_EQ(s->UInt32Arr[1], ERROR_EVT_CHANNEL_NOT_FOUND);
  EvtClose_(q);
}

TEST_F(WevtapiTest, RenderingValuesAndTheEventXml) {
  // The publisher name holds XML special characters, and message 1 has three inserts for an event
  // with only two data items.
  ASSERT_EQ(store_->AddPublisher("P<&>", {{1, "say %1 and %2, not %3"}}), 0u);
  EventRecord e;
  e.channel = "A";
  e.hasProvider = true;
  e.provider = "P<&>";
  e.eventId = 1;
  e.level = 2;
  e.hasTime = true;
  // A leap day with half a second checks date validation and the seven-digit fraction.
  ASSERT_TRUE(vexa::evtlog::ParseSystemTime("2024-02-29T23:59:59.5Z", e.time));
  // Item "n" holds markup characters and the control character 0x01.
  e.data = {{"n", "<b>&\x01"}, {"m", "x"}};
  std::uint64_t id = 0;
  ASSERT_EQ(store_->Write(e, id), 0u);
  // The same record is written again with no provider, as the second event.
  e.hasProvider = false;
  e.provider.clear();
  ASSERT_EQ(store_->Write(e, id), 0u);

  EVT_HANDLE q = EvtQuery_(nullptr, nullptr, L"A", 0x1001);
  EVT_HANDLE events[2];
  EVT_DWORD returned = 0;
  ASSERT_TRUE(EvtNext_(q, 2, events, kEvtInfinite, 0, &returned));
  ASSERT_EQ(returned, 2u);
  const wchar_t* paths[] = {L"Event/System/Provider/@Name"};
  // One path makes EvtRenderEventValues produce a single EVT_VARIANT per event.
  EVT_HANDLE context = EvtCreateRenderContext_(1, paths, EvtRenderContextValues);
  ASSERT_NE(context, nullptr);
  EVT_DWORD used = 0, count = 0;
  alignas(EVT_VARIANT) unsigned char buffer[256];
  // 8 bytes cannot hold the variant and its string, so rendering must fail with insufficient
  // buffer.
  EXPECT_FALSE(EvtRender_(context, events[0], EvtRenderEventValues, 8, buffer, &used, &count));
  EXPECT_EQ(vp::GetLastError(), vp::kErrorInsufficientBuffer);
  ASSERT_TRUE(
      EvtRender_(context, events[0], EvtRenderEventValues, sizeof buffer, buffer, &used, &count));
  auto* value = reinterpret_cast<EVT_VARIANT*>(buffer);
  EXPECT_EQ(value->Type, EvtVarTypeString);
  EXPECT_EQ(std::wstring(value->StringVal), L"P<&>");
  ASSERT_TRUE(
      EvtRender_(context, events[1], EvtRenderEventValues, sizeof buffer, buffer, &used, &count));
  // For the event with no provider, the path renders as a Null variant in the same buffer.
  EXPECT_EQ(value->Type, EvtVarTypeNull);
  EvtClose_(context);

  EXPECT_EQ(EvtOpenPublisherMetadata_(nullptr, L"Unknown", nullptr, 0, 0), nullptr);
  EXPECT_EQ(vp::GetLastError(), ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
  // Publisher lookup ignores case: "p<&>" opens "P<&>".
  EVT_HANDLE meta = EvtOpenPublisherMetadata_(nullptr, L"p<&>", nullptr, 0, 0);
  ASSERT_NE(meta, nullptr);
  EXPECT_FALSE(
      EvtFormatMessage_(meta, events[0], 0, 0, nullptr, EvtFormatMessageXml, 0, nullptr, &used));
  EXPECT_EQ(vp::GetLastError(), vp::kErrorInsufficientBuffer);
  std::vector<wchar_t> xml(used);
  ASSERT_TRUE(EvtFormatMessage_(meta, events[0], 0, 0, nullptr, EvtFormatMessageXml, used,
                                xml.data(), &used));
  // For EvtFormatMessage, `used` counts wchar_t, not bytes, and on success equals the buffer size
  // given.
  EXPECT_EQ(used, xml.size());
  const std::string text = vp::WideToUtf8(xml.data());
  // Special characters are escaped, 0x01 becomes U+FFFD (EF BF BD in UTF-8), %1 and %2 take the
  // data items by position, and %3 with no third item is empty.
  for (const char* part :
       {"<Event xmlns=\"urn:vexalis:event\">", "<Provider Name=\"P&lt;&amp;&gt;\"",
        "<TimeCreated SystemTime=\"2024-02-29T23:59:59.5000000Z\"/>", "<Level>2</Level>",
        "<Channel>A</Channel>", "<Data Name=\"n\">&lt;b&gt;&amp;\xEF\xBF\xBD</Data>",
        "<Message>say &lt;b&gt;&amp;\xEF\xBF\xBD and x, not </Message>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // No message for the event id: 15027.
  ASSERT_EQ(store_->AddPublisher("Q", {}), 0u);
  // Publisher Q exists but has no messages, so opening succeeds and formatting fails.
  EVT_HANDLE empty = EvtOpenPublisherMetadata_(nullptr, L"Q", nullptr, 0, 0);
  EXPECT_FALSE(
      EvtFormatMessage_(empty, events[0], 0, 0, nullptr, EvtFormatMessageXml, 0, nullptr, &used));
  EXPECT_EQ(vp::GetLastError(), ERROR_EVT_MESSAGE_NOT_FOUND);
  // Each handle closes once; context was closed earlier, so TearDown's count comes to zero.
  for (EVT_HANDLE h : {empty, meta, events[0], events[1], q}) EXPECT_TRUE(EvtClose_(h));
  EXPECT_FALSE(EvtClose_(q));  // closed already
  EXPECT_EQ(vp::GetLastError(), vp::kErrorInvalidHandle);
}

TEST(SystemTime, FormatAndParse) {
  // Times without a fraction format with seven zero digits, 0.0000001 is the smallest step that
  // round-trips, and a missing Z is accepted on input but always written.
  struct Case {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.0000000Z"},
      {"1601-01-01T00:00:00.0000001Z", "1601-01-01T00:00:00.0000001Z"},
      {"2024-02-29T23:59:59.1234567", "2024-02-29T23:59:59.1234567Z"},
      {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.9999999Z"},
  };
  for (const Case& c : cases) {
    std::int64_t t = 0;
    ASSERT_TRUE(vexa::evtlog::ParseSystemTime(c.text, t)) << c.text;
    EXPECT_EQ(vexa::evtlog::FormatSystemTime(t), c.formatted);
  }
  // Each must fail: empty, Feb 29 in a non-leap year, before 1601, a dot with no digits, eight
  // fraction digits, a trailing extra Z, and a one-digit month.
  for (const char* bad :
       {"", "2023-02-29T00:00:00Z", "1600-12-31T23:59:59Z", "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00.12345678Z", "2024-01-01T00:00:00ZZ", "2024-1-01T00:00:00Z"}) {
    std::int64_t t = 0;
    EXPECT_FALSE(vexa::evtlog::ParseSystemTime(bad, t)) << bad;
  }
}

}  // namespace
