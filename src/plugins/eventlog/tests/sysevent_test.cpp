// "collectevents" of the sysevent object over stores written in the test's
// machine root: what it returns, which events each run reads with the
// bookmark passed on, its failures, and the handles it leaves (none).
#include <dlfcn.h>

#include <fstream>

#include "eventlog_fixture.h"

namespace eventlog_test {
namespace {

using SysEventTest = EventLogTest;

// Without a bookmark, 100 events and maxoccur 5 give the newest five, 96..100. The bookmark is set
// at record 100. One warning counts the 100 - 5 = 95 older events that were passed over.
TEST_F(SysEventTest, NewestEventsWithoutBookmarkAndTheBookmarkAtTheNewest) {
  WriteMany("Application", 1, 100);
  const Result r = Collect("Application", 5);
  ASSERT_EQ(r.code, 0) << AllLines();
  EXPECT_EQ(Numbers(r), Range(96, 100));
  // The bookmark is an XML list with CRLF line ends, one entry per channel, marked IsCurrent.
  EXPECT_EQ(Bookmark(r),
            "<BookmarkList>\r\n  <Bookmark Channel='Application' RecordId='100' "
            "IsCurrent='true'/>\r\n</BookmarkList>");
  EXPECT_EQ(Count("Warning", "Skipped 95 events older than the newest 5"), 1) << AllLines();
  EXPECT_EQ(Count("Debug", "maxoccur : 5"), 1);
  EXPECT_EQ(Count("Debug", "Query : Application"), 1);
  EXPECT_EQ(Count("Debug", "Application (0)"), 1);
  EXPECT_EQ(Count("Debug", "No of events collected are:5"), 1);
}

TEST_F(SysEventTest, BookmarkEdges) {
  WriteMany("Application", 1, 20);
  // A maxoccur of 100 over 20 events reads them all, leaving a bookmark at record 20 to start the
  // edges from.
  std::string bookmark = Bookmark(Collect("Application", 100));
  ASSERT_NE(bookmark, "");

  // At the newest event: nothing new, the bookmark stays at the newest.
  Result r = Collect("Application", 10, &bookmark);
  ASSERT_EQ(r.code, 0);
  // Nothing newer than the bookmark gives the -48 record. It also returns the same bookmark text,
  // so the caller can store it again.
  EXPECT_EQ(Numbers(r), std::vector<int>{-48});
  EXPECT_EQ(Bookmark(r), bookmark);

  // Three newer with maxoccur 10: exactly those.
  WriteMany("Application", 21, 23);
  r = Collect("Application", 10, &bookmark);
  EXPECT_EQ(Numbers(r), Range(21, 23));
  bookmark = Bookmark(r);
  EXPECT_NE(bookmark.find("RecordId='23'"), std::string::npos);
  EXPECT_EQ(Count("Warning", "Skipped"), 0);

  // Thirty newer with maxoccur 10: the newest ten, and a line for the rest.
  WriteMany("Application", 24, 53);
  // Thirty new events, 24..53, with maxoccur 10 give the newest ten, 44..53. The warning counts
  // the other 30 - 10 = 20.
  r = Collect("Application", 10, &bookmark);
  EXPECT_EQ(Numbers(r), Range(44, 53));
  EXPECT_EQ(Count("Warning", "Skipped 20 events older than the newest 10"), 1) << AllLines();
}

// Five runs in a row, each passing on the previous bookmark. Each run may return only events newer
// than the bookmark, and at most maxOccur of the newest.
TEST_F(SysEventTest, RunsPassingTheBookmarkOnReadEveryEventOnce) {
  std::string bookmark;
  std::vector<int> seen;
  int written = 0;
  int skippedLines = 0;
  const struct {
    int newEvents;
    unsigned long maxOccur;
    int skipped;
  } runs[] = {{12, 50, 0}, {7, 50, 0}, {0, 50, 0}, {40, 25, 15}, {3, 25, 0}};
  for (const auto& run : runs) {
    if (run.newEvents > 0) WriteMany("Application", written + 1, written + run.newEvents);
    const int before = written;
    written += run.newEvents;
    const Result r = Collect("Application", run.maxOccur, &bookmark);
    ASSERT_EQ(r.code, 0) << AllLines();
    if (run.newEvents == 0) {
      EXPECT_EQ(Numbers(r), std::vector<int>{-48});
    } else {
      // Returned events are always the newest ones, so the first is before + 1 + skipped.
      EXPECT_EQ(Numbers(r), Range(before + 1 + run.skipped, written));
      for (int n : Numbers(r)) seen.push_back(n);
    }
    if (run.skipped > 0) {
      ++skippedLines;
      EXPECT_EQ(
          Count("Warning", "Skipped " + std::to_string(run.skipped) +
                               " events older than the newest " + std::to_string(run.maxOccur)),
          1);
    }
    bookmark = Bookmark(r);
    // The bookmark moves to the last written record even when events were skipped, so skipped
    // events are never read later.
    EXPECT_NE(bookmark.find("RecordId='" + std::to_string(written) + "'"), std::string::npos);
  }
  EXPECT_EQ(Count("Warning", "Skipped"), skippedLines);
  // None twice, none missing but the 15 the line counted.
  std::vector<int> expected = Range(1, 19);
  for (int n = 35; n <= 62; ++n) expected.push_back(n);
  EXPECT_EQ(seen, expected);
}

// maxoccur 0 returns only the -48 record but still moves the bookmark to the newest, record 8. All
// 8 are counted as skipped. The next run counts just the 4 written since.
TEST_F(SysEventTest, MaxOccurZeroReturnsNothingAndMovesTheBookmarkToTheNewest) {
  WriteMany("Application", 1, 8);
  Result r = Collect("Application", 0);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(Numbers(r), std::vector<int>{-48});
  std::string bookmark = Bookmark(r);
  EXPECT_NE(bookmark.find("RecordId='8'"), std::string::npos);
  EXPECT_EQ(Count("Warning", "Skipped 8 events older than the newest 0"), 1) << AllLines();

  WriteMany("Application", 9, 12);
  r = Collect("Application", 0, &bookmark);
  EXPECT_EQ(Numbers(r), std::vector<int>{-48});
  EXPECT_NE(Bookmark(r).find("RecordId='12'"), std::string::npos);
  EXPECT_EQ(Count("Warning", "Skipped 4 events older than the newest 0"), 1) << AllLines();
}

// 2^32 cut to 32 bits would be 0, which the test above shows returns nothing. Here all three
// events come back and the value is logged in full.
TEST_F(SysEventTest, MaxOccurAboveTwoToTheThirtyOneSurvives) {
  WriteMany("Application", 1, 3);
  const Result r = Collect("Application", 4294967296ul);
  EXPECT_EQ(Numbers(r), Range(1, 3));
  EXPECT_EQ(Count("Debug", "maxoccur : 4294967296"), 1) << AllLines();
  EXPECT_EQ(Count("Warning", "Skipped"), 0);
}

TEST_F(SysEventTest, MappingsPickFieldsAndConvertTheTime) {
  EventRecord e = Event("Application", 1);
  // Seven fractional digits on a leap day. The expected milliseconds below show the fraction
  // dropped: 2024-02-29T23:59:59Z is 1709251199 s, times 1000.
  ASSERT_TRUE(vexa::evtlog::ParseSystemTime("2024-02-29T23:59:59.1234567Z", e.time));
  Write(e);
  const Result r = Collect("Application", 10, nullptr,
                           {{"eventid", std::string("id")},
                            {"timeoccured", std::string("when")},
                            {"x", std::string("y")}});
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(Records(r).size(), 1u);
  const AnyMap record = Records(r)[0];
  // The unknown source field "x" adds nothing, so only the two known mappings appear.
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(Text(record, "id"), "100");
  EXPECT_EQ(Text(record, "when"), "1709251199000");

  // Every field of the table; the first value of an output key wins.
  const Result all = Collect("Application", 10, nullptr,
                             {{"eventid", std::string("a")},
                              {"level", std::string("b")},
                              {"source", std::string("c")},
                              {"description", std::string("d")},
                              {"evttype", std::string("e")},
                              {"EventID", std::string("f")},
                              {"timeoccured", std::string("a")}});
  const AnyMap fields = Records(all)[0];
  // "eventid" came first and keeps the key; its text is no time, and says so.
  EXPECT_EQ(Text(fields, "a"), "100");
  EXPECT_EQ(Count("Error", "Inside GetEvtDataMap : the time \"100\""), 1) << AllLines();
  EXPECT_EQ(Text(fields, "b"), "4");
  EXPECT_EQ(Text(fields, "c"), kProvider);
  EXPECT_EQ(Text(fields, "d"), "N=1");
  EXPECT_EQ(Text(fields, "e"), "Application");
  // Level comes back as "4", source as the provider name, and evttype as the channel.
  EXPECT_EQ(Text(fields, "f"), "<absent>");  // field names are case-sensitive
}

// Each bad argument gives -2, leaves the output untouched and logs one error. A wrong value type
// is reported with the any_cast exception's message.
TEST_F(SysEventTest, ArgumentErrors) {
  struct Case {
    const char* name;
    AnyMap input;
    const char* line;
  } cases[] = {
      {"no query",
       {{"mappings", AnyMap{{"eventid", std::string("id")}}}},
       "Invalid arguments : 'query' not found"},
      {"no mappings",
       {{"query", std::string("Application")}},
       "Invalid arguments : 'mappings' not found"},
      {"empty mappings",
       {{"query", std::string("Application")}, {"mappings", AnyMap{}}},
       "Invalid arguments : 'mappings' is empty"},
      {"a number as a mapping value",
       {{"query", std::string("Application")}, {"mappings", AnyMap{{"eventid", 5ul}}}},
       "boost::bad_any_cast: failed conversion using boost::any_cast"},
      {"a number as the query",
       {{"query", 5ul}, {"mappings", AnyMap{{"eventid", std::string("id")}}}},
       "boost::bad_any_cast: failed conversion using boost::any_cast"},
  };
  for (Case& c : cases) {
    // Error lines build up across cases, so each case checks for exactly one more than before.
    const int before = Count("Error", c.line);
    const Result r = Invoke(c.input);
    EXPECT_EQ(r.code, -2) << c.name;
    EXPECT_TRUE(Untouched(r)) << c.name;
    EXPECT_EQ(Count("Error", c.line), before + 1) << c.name << "\n" << AllLines();
  }
}

// A missing channel, a channel missing or filter rejected inside a query list, and unparsable XML
// all give -47 with the output left as it was.
TEST_F(SysEventTest, QueriesThatCannotRunGiveMinus47AndLeaveTheOutput) {
  WriteMany("Application", 1, 3);
  struct Case {
    const char* query;
    const char* line;
  } cases[] = {
      {"NoSuchChannel", "Channel  was not found."},
      {"<QueryList><Query><Select Path='NoSuchChannel'>*</Select></Query></QueryList>",
       "NoSuchChannel (15007)"},
      {"<QueryList><Query><Select Path='Application'>*[System[Level=]]</Select></Query>"
       "</QueryList>",
       "Application (15001)"},
      {"<QueryList><Query>", "EvtQuery failed."},
  };
  for (const Case& c : cases) {
    const Result r = Collect(c.query, 10);
    EXPECT_EQ(r.code, -47) << c.query;
    EXPECT_TRUE(Untouched(r)) << c.query;
    // Lines carrying a code in parentheses are checked at Debug level, the others at Error.
    EXPECT_GE(Count(std::string(c.line).find('(') != std::string::npos ? "Debug" : "Error", c.line),
              1)
        << c.query << "\n"
        << AllLines();
  }
  // setFault_ makes the named call fail with the given code. A failure while reading the query's
  // info also ends with -47.
  setFault_("EvtGetQueryInfo", 1359);
  const Result r = Collect("Application", 10);
  EXPECT_EQ(r.code, -47);
  EXPECT_TRUE(Untouched(r));
  EXPECT_EQ(Count("Error", "EvtGetQueryInfo failed"), 1) << AllLines();
}

TEST_F(SysEventTest, AnEmptyChannelGivesTheNoEventRecordAndNoBookmark) {
  WriteMany("Application", 1, 2);
  ASSERT_EQ(store_->Clear("Application"), 0u);
  // The no-bookmark run on an emptied channel gives the -48 record and an empty bookmark, so there
  // is nothing for a caller to store.
  for (const std::string* bookmark : {static_cast<const std::string*>(nullptr)}) {
    const Result r = Collect("Application", 10, bookmark);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(Numbers(r), std::vector<int>{-48});
    EXPECT_EQ(Bookmark(r), "");
  }
}

TEST_F(SysEventTest, StructuredQueries) {
  const auto at = [](const char* text) {
    std::int64_t t = 0;
    EXPECT_TRUE(vexa::evtlog::ParseSystemTime(text, t));
    return t;
  };
  // 1..6 in Application, 7..8 in System.
  EventRecord e = Event("Application", 1, 2);
  // Only the top keyword bit, so only the band with 0x8000000000000000 matches event 1.
  e.keywords = 0x8000000000000000ull;
  e.time = at("2020-01-01T00:00:00Z");
  Write(e);
  e = Event("Application", 2, 3);
  e.keywords = 0x10;
  e.data.push_back({"User", "Alice"});
  Write(e);
  e = Event("Application", 3, 4);
  e.eventId = 7;
  e.data = {{"n", "3"}, {"User", "bob"}};
  Write(e);
  e = Event("Application", 4, 4);
  // Event 4 is missing even from Select *, because its provider has no publisher.
  e.provider = "Other-Provider";  // no publisher: left out of every result
  Write(e);
  Write(Event("Application", 5, 4));
  e = Event("Application", 6, 1);
  e.userId = "S-1-5-18";
  Write(e);
  Write(Event("System", 7, 2));
  Write(Event("System", 8, 4));

  auto query = [](const std::string& selects) {
    return "<QueryList><Query Id='0' Path='Application'>" + selects + "</Query></QueryList>";
  };
  struct Case {
    std::string query;
    std::vector<int> expected;
  } cases[] = {
      {query("<Select>*</Select>"), {1, 2, 3, 5, 6}},
      {query("<Select Path='Application'>*[System[(Level=1 or Level=2)]]</Select>"), {1, 6}},
      {query("<Select>*[System[Level&lt;=3]]</Select>"), {1, 2, 6}},
      {query("<Select>Event[System[EventID=7]]</Select>"), {3}},
      {query("<Select>*[System[EventID!=100]]</Select>"), {3}},
      {query("<Select>*[System[Provider[@Name='VEXA-TEST']]]</Select>"), {1, 2, 3, 5, 6}},
      {query("<Select>*[System[Provider[@Name='Other-Provider']]]</Select>"), {}},
      {query("<Select>*[EventData[Data[@Name='User']='ALICE']]</Select>"), {2}},
      {query("<Select>*[EventData[Data[@Name='User']]]</Select>"), {2, 3}},
      {query("<Select>*[System[band(Keywords,0x8000000000000000)]]</Select>"), {1}},
      {query("<Select>*[System[band(Keywords, 16)]]</Select>"), {2}},
      {query("<Select>*[System[TimeCreated[timediff(@SystemTime) &lt;= 86400000]]]</Select>"),
       {2, 3, 5, 6}},
      {query("<Select>*[System[TimeCreated[@SystemTime&lt;'2021-01-01T00:00:00.000Z']]]</Select>"),
       {1}},
      {query("<Select>*[System[Security[@UserID='s-1-5-18']]]</Select>"), {6}},
      {query("<Select>*[System[EventRecordID&gt;=5]]</Select>"), {5, 6}},
      {query("<Select>*[System[Channel='application' and not(Level=4)]]</Select>"), {1, 2, 6}},
      {query("<Select>*</Select><Suppress>*[System[Level=4]]</Suppress>"), {1, 2, 6}},
      {query(
           "<Select>*[System[Level=2]]</Select><Select Path='System'>*[System[Level=2]]</Select>"),
       {1, 7}},
      {"<QueryList><Query Path='Application'><Select>*[System[Level=2]]</Select></Query>"
       "<Query Path='System'><Select>*</Select></Query></QueryList>",
       {1, 7, 8}},
  };
  for (const Case& c : cases) {
    const Result r = Collect(c.query, 100);
    ASSERT_EQ(r.code, 0) << c.query << "\n" << AllLines();
    // A query matching nothing yields the -48 record, not an empty result.
    const std::vector<int> expected = c.expected.empty() ? std::vector<int>{-48} : c.expected;
    EXPECT_EQ(Numbers(r), expected) << c.query;
  }
}

// Each unusable bookmark logs EvtCreateBookmark failing with 87. The read then behaves as if no
// bookmark were given: with maxoccur 4 over six events it returns the newest four, 3..6. The
// bookmark it returns, at 6, then works on the next run.
TEST_F(SysEventTest, AGarbageBookmarkReadsFromTheStartAndGivesOneThatWorks) {
  WriteMany("Application", 1, 6);
  const std::string cases[] = {
      "garbage",
      "<BookmarkList><Bookmark Channel='Application' RecordId='x'/></BookmarkList>",
      "<BookmarkList><Bookmark Channel='Application' RecordId='3'>",
      "<BookmarkList>" + std::string(70 * 1024, ' ') +
          "<Bookmark Channel='Application' RecordId='3'/></BookmarkList>",
  };
  for (const std::string& garbage : cases) {
    Result r = Collect("Application", 4, &garbage);
    ASSERT_EQ(r.code, 0) << garbage.substr(0, 80);
    EXPECT_EQ(Numbers(r), Range(3, 6)) << garbage.substr(0, 80);
    std::string bookmark = Bookmark(r);
    EXPECT_NE(bookmark.find("RecordId='6'"), std::string::npos);
    EXPECT_GE(Count("Error", "EvtCreateBookmark failed with 87"), 1) << AllLines();
    r = Collect("Application", 4, &bookmark);
    EXPECT_EQ(Numbers(r), std::vector<int>{-48});
  }
  // Fewer events than asked: all of them, from the first.
  const std::string garbage = "garbage";
  // maxoccur 50 over six events returns all six, from record 1.
  EXPECT_EQ(Numbers(Collect("Application", 50, &garbage)), Range(1, 6));
}

TEST_F(SysEventTest, TheBookmarkOfAClearedOrRetainedChannelContinuesAfterItsRecord) {
  WriteMany("Application", 1, 5);
  std::string bookmark = Bookmark(Collect("Application", 10));
  WriteMany("Application", 6, 9);
  // Retain keeps the newest two. The bookmark still at record 5 resumes with the first record
  // after it that remains, 8.
  ASSERT_EQ(store_->Retain("Application", 2), 0u);  // 8 and 9 remain
  Result r = Collect("Application", 10, &bookmark);
  EXPECT_EQ(Numbers(r), Range(8, 9));
  bookmark = Bookmark(r);
  ASSERT_EQ(store_->Clear("Application"), 0u);
  // Clearing does not reset record ids, so the bookmark at 9 continues with 10 and 11.
  WriteMany("Application", 10, 11);  // record ids 10 and 11: the counter went on
  r = Collect("Application", 10, &bookmark);
  EXPECT_EQ(Numbers(r), Range(10, 11));
  EXPECT_NE(Bookmark(r).find("RecordId='11'"), std::string::npos);
}

TEST_F(SysEventTest, AReadThatEndsEarlyGivesItsEventsAndNoBookmark) {
  WriteMany("Application", 1, 30);
  // setNextFailure_ ends the read after seven events. Those seven are returned with code 0, but no
  // bookmark, so a later run reads them again.
  setNextFailure_(7, 1726);
  Result r = Collect("Application", 100);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(Numbers(r), Range(1, 7));
  EXPECT_EQ(Bookmark(r), "");
  EXPECT_EQ(Count("Error", "EvtNext failed with 1726"), 1) << AllLines();
  // Clearing the pending failure keeps it from hitting the bookmark steps below.
  clearFaults_();

  // The bookmark's own steps failing: the events, an empty bookmark, 0.
  for (const char* call : {"EvtCreateBookmark", "EvtUpdateBookmark", "EvtRender:bookmark"}) {
    ASSERT_TRUE(setFault_(call, 1359));
    r = Collect("Application", 3);
    EXPECT_EQ(r.code, 0) << call;
    EXPECT_EQ(Numbers(r), Range(28, 30)) << call;
    EXPECT_EQ(Bookmark(r), "") << call;
    // Code 0 removes the fault before the next call is tried.
    ASSERT_TRUE(setFault_(call, 0));
  }
  // Rendering an event's provider failing ends the read, whatever its code.
  for (const char* call : {"EvtCreateRenderContext", "EvtRender:values"}) {
    for (vp::Dword error : {vp::Dword{1359}, vp::Dword{259}}) {
      ASSERT_TRUE(setFault_(call, error));
      r = Collect("Application", 25);
      EXPECT_EQ(r.code, 0) << call;
      EXPECT_EQ(Numbers(r), std::vector<int>{-48}) << call << " " << error;
      EXPECT_EQ(Bookmark(r), "") << call;
      ASSERT_TRUE(setFault_(call, 0));
    }
  }
  // Formatting failing leaves each event out, the read goes on.
  ASSERT_TRUE(setFault_("EvtFormatMessage", 1359));
  r = Collect("Application", 2);
  EXPECT_EQ(Numbers(r), std::vector<int>{-48});
  EXPECT_NE(Bookmark(r), "");
  EXPECT_EQ(Count("Error", "EvtFormatMessage failed with 1359"), 2) << AllLines();
}

// Events 2 (no provider) and 3 (no message for id 555) are dropped. Event 4, without a time, stays
// with an empty "when". Event 5 has a 120-character provider and is returned with a publisher
// added only under its first 99 characters.
TEST_F(SysEventTest, EventsWithoutProviderMessageOrTimeCreated) {
  Write(Event("Application", 1));
  EventRecord noProvider = Event("Application", 2);
  noProvider.hasProvider = false;
  Write(noProvider);
  EventRecord noMessage = Event("Application", 3);
  noMessage.eventId = 555;  // the publisher has no message for it
  Write(noMessage);
  EventRecord noTime = Event("Application", 4);
  noTime.hasTime = false;
  Write(noTime);
  EventRecord longName = Event("Application", 5);
  longName.provider = std::string(99, 'p') + std::string(21, 'q');
  Write(longName);
  ASSERT_EQ(store_->AddPublisher(std::string(99, 'p'), {{kEventId, "N=%1"}}), 0u);

  const Result r =
      Collect("Application", 10, nullptr,
              {{"description", std::string("msg")}, {"timeoccured", std::string("when")}});
  ASSERT_EQ(r.code, 0) << AllLines();
  EXPECT_EQ(Numbers(r), (std::vector<int>{1, 4, 5}));
  const std::vector<AnyMap> records = Records(r);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Text(records[1], "when"), "");
  // Only the timeless event logs this error, and only the provider-less one logs the one after it.
  EXPECT_EQ(Count("Error", "Inside GetEvtDataMap : "), 1) << AllLines();
  EXPECT_EQ(Count("Error", "The event has no provider name"), 1) << AllLines();
  // Dropped events do not stop the bookmark from reaching the last record, 5.
  EXPECT_NE(Bookmark(r).find("RecordId='5'"), std::string::npos);
}

// A missing library folder, or a library lacking the EvtSeek entry point, gives -47 with the
// output untouched. Once the folder is reset, the same loaded plugin reads normally.
TEST_F(SysEventTest, AMissingLibraryOrEntryPointGivesMinus47UntilItIsThere) {
  WriteMany("Application", 1, 2);
  struct Case {
    std::wstring folder;
    const char* line;
  } cases[] = {
      {vp::JoinPath(Root(), L"nosystem"), "Loading "},
      {vp::Utf8ToWide(VEXA_NOSEEK_DIR), "The entry point EvtSeek of "},
  };
  for (const Case& c : cases) {
    vp::SetSystemFolderForTesting(c.folder);
    // Reloading makes the plugin look up its library again under the folder just set.
    UnloadPlugin();
    LoadPlugin();
    const Result r = Collect("Application", 10);
    EXPECT_EQ(r.code, -47);
    EXPECT_TRUE(Untouched(r));
    EXPECT_GE(Count("Error", c.line), 1) << AllLines();
    // No reader was kept: with the library back, the same object reads.
    vp::SetSystemFolderForTesting(L"");
    EXPECT_EQ(Numbers(Collect("Application", 10)), Range(1, 2));
  }
}

TEST_F(SysEventTest, OneReaderPerObjectAndNoHandleLeftAfterRelease) {
  WriteMany("Application", 1, 3);
  EXPECT_EQ(Numbers(Collect("Application", 10)), Range(1, 3));
  // With no bookmark passed, a second run on the same object returns all three events again.
  EXPECT_EQ(Numbers(Collect("Application", 10)), Range(1, 3));
  Telemetry::IScriptableServiceObject* second = nullptr;
  ASSERT_EQ(pluginObject_->PluginQueryService("SYSEVENT", &second), 0);
  AnyMap input{{"query", std::string("Application")},
               {"mappings", AnyMap{{"eventid", std::string("id")}}}};
  AnyMap output;
  EXPECT_EQ(second->invokeMethod("CollectEvents", input, output), 0);
  // Method names match regardless of case ("CollectEvents" works). An unknown method and both
  // property calls give -16.
  EXPECT_EQ(second->invokeMethod("collect", input, output), -16);
  AnyList list;
  EXPECT_EQ(second->getProperty(input, list), -16);
  EXPECT_EQ(second->setProperty(input, list), -16);
  EXPECT_STREQ(second->getClassName(), "sysevent");
  second->release();
  // No handles stay open after the second object is released, nor after unloading.
  EXPECT_EQ(openHandles_(), 0ul);
  output.clear();  // its values were made by the plug-in: gone before it unloads
  UnloadPlugin();
  EXPECT_EQ(openHandles_(), 0ul);
}

// Whether a library file is mapped into this process.
bool Mapped(const std::string& file) {
  // A maps line ends with the path of its mapped file, so a suffix match on each line finds the
  // library.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= file.size() &&
        line.compare(line.size() - file.size(), file.size(), file) == 0)
      return true;
  }
  return false;
}

// Two load/unload cycles, each of which must read events and then really unmap the library. The
// final load leaves the plugin loaded as the test found it.
TEST_F(SysEventTest, ThePluginUnloadsForRealTwice) {
  WriteMany("Application", 1, 2);
  UnloadPlugin();
  for (int cycle = 0; cycle < 2; ++cycle) {
    LoadPlugin();
    EXPECT_TRUE(Mapped(VEXA_EVENTLOG_PLUGIN));
    EXPECT_EQ(Numbers(Collect("Application", 10)), Range(1, 2)) << cycle;
    UnloadPlugin();
    EXPECT_FALSE(Mapped(VEXA_EVENTLOG_PLUGIN)) << cycle;
  }
  LoadPlugin();
}

TEST_F(SysEventTest, TheSystemFolderIsBesideThePlatformLibrary) {
  const char* bin = std::getenv("VEXA_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  // The default system folder is "system" inside the directory named by VEXA_BIN_DIR. Setting a
  // folder for testing replaces it outright.
  EXPECT_EQ(vp::SystemFolder(), vp::JoinPath(vp::Utf8ToWide(bin), L"system"));
  vp::SetSystemFolderForTesting(L"/elsewhere");
  EXPECT_EQ(vp::SystemFolder(), L"/elsewhere");
}

}  // namespace
}  // namespace eventlog_test
