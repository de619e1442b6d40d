// The fields picked out of events: a table of varied event texts (missing
// fields, attributes, namespaces, non-ASCII, several Data elements) with the
// answers the reader has always given, and texts that do not load, which give
// the event no field; the same through "collectevents" over varied stored
// events, one far above the record bound among them; and the publisher
// metadata a run opens: once per publisher, while a publisher registered
// during the run is still seen from its next event on.
#include <map>
#include <string>
#include <vector>

#include "SystemEventCollection.h"
#include "platform/xml.h"
#include "eventlog_fixture.h"

namespace eventlog_test {
namespace {

class FieldsTest : public EventLogTest {
 public:
  struct Expected {
    const char* id;
    const char* level;
    const char* source;
    const char* msg;
    const char* when;
    const char* channel;
  };

 protected:
  // The six fields of kAllFields, and nothing else; none for kNoFields.
  static void ExpectFields(const AnyMap& record, const Expected& expected,
                           const std::string& name) {
    if (expected.id == nullptr) {
      EXPECT_TRUE(record.empty()) << name;
      return;
    }
    EXPECT_EQ(record.size(), 6u) << name;
    EXPECT_EQ(Text(record, "id"), expected.id) << name;
    EXPECT_EQ(Text(record, "level"), expected.level) << name;
    EXPECT_EQ(Text(record, "source"), expected.source) << name;
    EXPECT_EQ(Text(record, "msg"), expected.msg) << name;
    EXPECT_EQ(Text(record, "when"), expected.when) << name;
    EXPECT_EQ(Text(record, "channel"), expected.channel) << name;
  }
};

// A text that does not load gives the event no field at all.
constexpr FieldsTest::Expected kNoFields = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Every field of the table, and one that is not in it.
const std::map<std::string, std::string> kAllFields = {{"eventid", "id"},
                                                       {"level", "level"},
                                                       {"source", "source"},
                                                       {"description", "msg"},
                                                       {"timeoccured", "when"},
                                                       {"evttype", "channel"},
                                                       {"x", "y"}};

TEST_F(FieldsTest, FieldsOfVariedStoredEvents) {
  const std::string unicode =
      "Vexa-\xc3\x9cn\xc3\xaf"
      "code";  // "Vexa-Ünïcode"
  ASSERT_EQ(store_->AddPublisher(unicode, {{1,
                                            "Gr\xc3\xb6\xc3\x9f"
                                            "e %1 - %2 %3 %4"}}),
            0u);
  std::int64_t time = 0;
  ASSERT_TRUE(vexa::evtlog::ParseSystemTime("2024-02-29T23:59:59.1234567Z", time));
  auto event = [&](const std::string& provider, std::uint32_t id, std::uint32_t level,
                   std::vector<std::pair<std::string, std::string>> data) {
    EventRecord e = Event("Application", 0, level);
    e.provider = provider;
    e.eventId = id;
    e.time = time;
    e.data = std::move(data);
    return e;
  };
  Write(event(kProvider, kEventId, 4, {{"n", "1"}}));
  Write(event(unicode, 1, 2,
              {{"a", "\xe6\x97\xa5\xe6\x9c\xac"},  // "日本"
               {"b", "x<&>'\"y"},
               {"c", "\x01tab\t"},
               {"d", ""}}));
  Write(event("Other-Provider", kEventId, 4, {{"n", "3"}}));  // no publisher: left out
  Write(event(kProvider, 7, 1, {{"n", "4"}, {"x", "extra"}}));
  EventRecord noTime = event(unicode, 1, 5, {{"a", "only"}});
  noTime.hasTime = false;
  Write(noTime);

  AnyMap mappings;
  for (const auto& [field, key] : kAllFields) mappings[field] = key;
  const Result r = Collect("Application", 10, nullptr, mappings);
  ASSERT_EQ(r.code, 0) << AllLines();
  const std::vector<AnyMap> records = Records(r);
  const Expected expected[] = {
      {"100", "4", kProvider, "N=1", "1709251199000", "Application"},
      {"1", "2",
       "Vexa-\xc3\x9cn\xc3\xaf"
       "code",
       "Gr\xc3\xb6\xc3\x9f"
       "e \xe6\x97\xa5\xe6\x9c\xac - x<&>'\"y \xef\xbf\xbdtab\t ",
       "1709251199000", "Application"},
      {"7", "1", kProvider, "N=4 (extra)", "1709251199000", "Application"},
      {"1", "5",
       "Vexa-\xc3\x9cn\xc3\xaf"
       "code",
       "Gr\xc3\xb6\xc3\x9f"
       "e only -   ",
       "", "Application"},
  };
  ASSERT_EQ(records.size(), std::size(expected)) << AllLines();
  for (std::size_t i = 0; i < records.size(); ++i) {
    ExpectFields(records[i], expected[i], "event " + std::to_string(i));
  }
  EXPECT_EQ(Count("Error", "EvtOpenPublisherMetadata failed with 15002"), 1) << AllLines();
}

// An event of a 16 MiB message, among small ones: it is left out, logged,
// without its text being fetched (for a 100 MB message that cost 2.2 GB), and
// the events around it come whole.
TEST_F(FieldsTest, AnEventFarAboveTheRecordBoundIsLeftOutAndTheOthersKept) {
  Write(Event("Application", 1));
  EventRecord big = Event("Application", 2);
  big.data = {{"n", std::string(16u << 20, 'm')}};
  Write(big);
  big.data.clear();
  Write(Event("Application", 3));
  const Result r = Collect("Application", 10, nullptr, {{"description", std::string("msg")}});
  ASSERT_EQ(r.code, 0) << AllLines();
  std::vector<std::string> messages;
  for (const AnyMap& record : Records(r)) messages.push_back(Text(record, "msg"));
  EXPECT_EQ(messages, (std::vector<std::string>{"N=1", "N=3"}));
  EXPECT_EQ(Count("Error",
                  "An event whose XML text of more than 1048576 characters cannot load is left out"),
            1)
      << AllLines();
}

// Counts the publisher opens of a run, by name; optionally registers a
// publisher when another is opened for the n-th time.
struct Opens {
  std::map<std::wstring, int> count;
  EventStore* store = nullptr;
  std::wstring trigger;
  int at = 0;
  std::string publisher;
  std::map<std::uint32_t, std::string> messages;

  static void Hook(const wchar_t* name, void* context) {
    auto* self = static_cast<Opens*>(context);
    if (++self->count[name] == self->at && name == self->trigger) {
      EXPECT_EQ(self->store->AddPublisher(self->publisher, self->messages), 0u);
    }
  }
};

TEST_F(FieldsTest, ARunOpensEachPublisherOnceAndSeesOnesRegisteredDuringIt) {
  // 1..30 of kProvider with 5 events of "Late", not yet registered, among them.
  std::vector<EventRecord> events;
  for (int n = 1; n <= 30; ++n) {
    events.push_back(Event("Application", n));
    if (n % 6 == 0) {
      EventRecord late = Event("Application", 100 + n / 6);
      late.provider = "Late";
      events.push_back(late);
    }
  }
  ASSERT_EQ(store_->WriteMany(events), 0u);

  Opens opens;
  setPublisherHook_(&Opens::Hook, &opens);
  Result r = Collect("Application", 100);
  EXPECT_EQ(Numbers(r), Range(1, 30));
  EXPECT_EQ(opens.count[L"Vexa-Test"], 1);
  EXPECT_EQ(opens.count[L"Late"], 5);  // a publisher that is not there is asked for again

  // "Late" registered while the run opens it for the third time: seen from
  // that event on, as an open per event would see it.
  opens = Opens{{}, store_.get(), L"Late", 3, "Late", {{kEventId, "N=%1"}}};
  r = Collect("Application", 100);
  std::vector<int> expected;
  for (int n = 1; n <= 30; ++n) {
    expected.push_back(n);
    if (n % 6 == 0 && n / 6 >= 3) expected.push_back(100 + n / 6);
  }
  EXPECT_EQ(Numbers(r), expected);
  EXPECT_EQ(opens.count[L"Late"], 3);
  EXPECT_EQ(opens.count[L"Vexa-Test"], 1);

  // A publisher whose messages change during a run keeps those the run
  // first opened until the run ends; the next run reads the new ones.
  opens = Opens{{}, store_.get(), L"Late", 1, kProvider, {{kEventId, "M=%1"}}};
  r = Collect("Application", 100);
  std::vector<AnyMap> records = Records(r);
  ASSERT_EQ(records.size(), 35u);
  EXPECT_EQ(Text(records[6], "msg"), "N=101");  // "Late" opened here, after kProvider
  EXPECT_EQ(Text(records[7], "msg"), "N=7");
  opens = Opens{};
  records = Records(Collect("Application", 100));
  ASSERT_EQ(records.size(), 35u);
  EXPECT_EQ(Text(records[7], "msg"), "M=7");
  setPublisherHook_(nullptr, nullptr);
}

TEST_F(FieldsTest, MorePublishersThanTheRunKeepsOpen) {
  // 150 publishers, each with two events far apart: every answer right and
  // every handle closed after the run (the fixture checks).
  std::vector<EventRecord> events;
  for (int round = 0; round < 2; ++round) {
    for (int p = 0; p < 150; ++p) {
      EventRecord e = Event("Application", round * 1000 + p);
      e.provider = "P" + std::to_string(p);
      events.push_back(e);
    }
  }
  for (int p = 0; p < 150; ++p)
    ASSERT_EQ(store_->AddPublisher("P" + std::to_string(p), {{kEventId, "N=%1"}}), 0u);
  ASSERT_EQ(store_->WriteMany(events), 0u);
  std::vector<int> expected = Range(0, 149);
  for (int n : Range(1000, 1149)) expected.push_back(n);
  const Result r = Collect("Application", 1000, nullptr,
                           {{"description", std::string("msg")}, {"source", std::string("s")}});
  EXPECT_EQ(Numbers(r), expected);
  EXPECT_EQ(Text(Records(r)[151], "s"), "P1");
}

TEST_F(FieldsTest, FieldsOfVariedEventTexts) {
  // A message that brings the event text to exactly its bound.
  const std::size_t frame =
      std::wstring(L"<Event><System><EventID>3</EventID></System><RenderingInfo><Message>"
                   L"</Message></RenderingInfo></Event>")
          .size();
  const std::wstring bigMessage(vexa::platform::XmlDocument::kMaxEventRecordBytes - frame, L'm');
  const std::string bigText(bigMessage.size(), 'm');
  std::wstring deep = L"<Event><System><EventID>4</EventID></System>";
  for (int i = 0; i < 10000; ++i) deep += L"<a>";
  for (int i = 0; i < 10000; ++i) deep += L"</a>";
  deep += L"</Event>";
  struct Case {
    const char* name;
    std::wstring xml;
    Expected expected;
    int loadLines;  // "loadXML failed": one per element field of a text that does not load
    int timeLines;  // "Inside GetEvtDataMap": a time that does not convert
  } cases[] = {
      {"default namespace, non-ASCII, several Data, markup in the message",
       L"<Event xmlns='urn:vexalis:event'><System><Provider Name='Vexa-Pr\u00fcfung' Guid='{1}'/>"
       L"<EventID Qualifiers='16384'>7036</EventID><Level>4</Level>"
       L"<TimeCreated SystemTime='2024-02-29T23:59:59.1234567Z'/>"
       L"<Channel>Syst\u00e8me</Channel></System>"
       L"<EventData><Data Name='a'>ein</Data><Data "
       L"Name='b'>zwei</Data><Data>drei</Data></EventData>"
       L"<RenderingInfo Culture='de-DE'><Message>Gr\u00f6\u00dfe \u65e5\u672c \U0001D11E &amp; "
       L"&lt;ok&gt; <b>fett</b><![CDATA[<raw>]]>\r\n</Message></RenderingInfo></Event>",
       {"7036", "4",
        "Vexa-Pr\xc3\xbc"
        "fung",
        "Gr\xc3\xb6\xc3\x9f"
        "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9d\x84\x9e & <ok> fett<raw>\n",
        "1709251199000", "Syst\xc3\xa8me"},
       0,
       0},
      {"prefixed elements and attributes",
       L"<e:Event xmlns:e='urn:vexalis:event' xmlns:x='urn:x'><e:System><e:Provider x:Name='Pre'/>"
       L"<e:EventID>5</e:EventID><e:Level>2</e:Level>"
       L"<e:TimeCreated x:SystemTime='2000-01-01T00:00:00.0Z'/><e:Channel>App</e:Channel>"
       L"</e:System><e:RenderingInfo><e:Message>m</e:Message></e:RenderingInfo></e:Event>",
       {"5", "2", "Pre", "m", "946684800000", "App"},
       0,
       0},
      {"only an event id",
       L"<Event xmlns='urn:vexalis:event'><System><EventID>1</EventID></System></Event>",
       {"1", "", "", "", "", ""},
       0,
       1},
      {"elements without the attributes asked for, white space kept",
       L"<Event><System><Provider Guid='{2}'>text</Provider><TimeCreated Other='x'/>"
       L"<Level> 3 </Level></System><RenderingInfo><Message>\n  two\n  lines </Message>"
       L"<Message>second</Message></RenderingInfo></Event>",
       {"", " 3 ", "", "\n  two\n  lines ", "", ""},
       0,
       1},
      {"two events: each location takes the first match in document order",
       L"<Events><Event><System><EventID>1</EventID></System></Event>"
       L"<Event><System><EventID>2</EventID><Level>9</Level>"
       L"<TimeCreated SystemTime='1970-01-02T00:00:00Z'/></System></Event></Events>",
       {"1", "9", "", "", "86400000", ""},
       0,
       0},
      {"a time that is no time stays as it is",
       L"<Event><System><TimeCreated SystemTime='yesterday'/><Channel>C</Channel></System></Event>",
       {"", "", "", "", "yesterday", "C"},
       0,
       1},
      {"character references and an empty message",
       L"<Event><System><Provider Name='&#x41;&#66;&amp;&quot;'/><EventID>&#x31;2</EventID>"
       L"</System><RenderingInfo><Message/></RenderingInfo></Event>",
       {"12", "", "AB&\"", "", "", ""},
       0,
       1},
      {"another root",
       L"<Other><System><EventID>1</EventID></System></Other>",
       {"", "", "", "", "", ""},
       0,
       1},
      {"not well-formed", L"<Event><System><EventID>1</EventID>", kNoFields, 1, 0},
      {"a document type",
       L"<!DOCTYPE Event><Event><System><EventID>1</EventID></System></Event>", kNoFields, 1, 0},
      {"empty", L"", kNoFields, 1, 0},
      {"elements nested 10,000 deep", deep, kNoFields, 1, 0},
      {"a message that fills the event record bound is kept whole",
       L"<Event><System><EventID>3</EventID></System><RenderingInfo><Message>" + bigMessage +
           L"</Message></RenderingInfo></Event>",
       {"3", "", "", bigText.c_str(), "", ""},
       0,
       1},
      {"one character more: the text does not load and the event gets no field",
       L"<Event><System><EventID>3</EventID></System><RenderingInfo><Message>" + bigMessage +
           L"x</Message></RenderingInfo></Event>",
       kNoFields,
       1,
       0},
  };
  for (const Case& c : cases) {
    const int loadBefore = Count("Error", "loadXML failed with error code ");
    const int timeBefore = Count("Error", "Inside GetEvtDataMap : ");
    std::map<std::string, boost::any> record;
    Telemetry::GetEvtDataMap(c.xml, kAllFields, record);
    ExpectFields(record, c.expected, c.name);
    EXPECT_EQ(Count("Error", "loadXML failed with error code ") - loadBefore, c.loadLines)
        << c.name;
    EXPECT_EQ(Count("Error", "Inside GetEvtDataMap : ") - timeBefore, c.timeLines) << c.name;
  }
}

}  // namespace
}  // namespace eventlog_test
