// The event XML parser: values picked out of rendered events by location,
// with default-namespace and prefixed XML, and what it leaves alone.
#include <gtest/gtest.h>

#include <string>

#include "common/EvtXmlParser.h"
#include "platform/types.h"
#include "testing/machine_root.h"

namespace {

namespace vp = vexa::platform;
using Telemetry::GetAttributeValue;
using Telemetry::GetElementText;
using Telemetry::GetXmlNodeValue;

// A rendered event in a default namespace, located by unprefixed paths; the Message holds a nested
// element, and the Data text keeps its blanks.
const std::wstring kEvent =
    L"<Event xmlns='urn:vexalis:event'><System><Provider Name='Vexa-Test' Guid='{1}'/>"
    L"<EventID>100</EventID><Level>4</Level>"
    L"<TimeCreated SystemTime='2024-02-29T23:59:59.1234567Z'/><Channel>Application</Channel>"
    L"</System><EventData><Data Name='n'>  7 </Data></EventData>"
    L"<RenderingInfo><Message>Disk <b>C:</b> is  full\n</Message></RenderingInfo></Event>";

// The same shape with prefixed elements and an attribute in a second namespace; the unprefixed
// locations in the cases below still reach it.
const std::wstring kPrefixed =
    L"<e:Event xmlns:e='urn:vexalis:event' xmlns:x='urn:other'><e:System>"
    L"<e:Provider x:Name='Prefixed'/><e:EventID>5</e:EventID></e:System></e:Event>";

class EvtXmlParserTest : public vexa::testkit::MachineRootTest {
 protected:
  // Sends log lines that pass the filter to events.txt as level|message, where the tests search
  // for loadXML errors.
  void SetUp() override {
    MachineRootTest::SetUp();
    SetLogValue(L"dwIsGlobalAsync", vp::Dword{0});
    WriteOnlyTopic(L"events", {{L"filter", std::wstring(L"SystemEventsPlugin.*.Debug")},
                               {L"filename", std::wstring(L"events.txt")},
                               {L"format", std::wstring(L"%l|%m")}});
  }
  // Starts from `initial` so that a test can tell whether GetXmlNodeValue wrote anything: a miss
  // leaves it as it was.
  static std::wstring Value(const std::wstring& xml, const std::wstring& location,
                            const std::wstring& initial = L"") {
    std::wstring value = initial;
    GetXmlNodeValue(xml, value, location);
    return value;
  }
};

TEST_F(EvtXmlParserTest, LocationsOfARenderedEvent) {
  // Both the bracket form and the slash form of an attribute location give the attribute's value,
  // and an element's text includes its nested elements' text with blanks kept.
  struct Case {
    const std::wstring* xml;
    const wchar_t* location;
    const wchar_t* expected;
  } cases[] = {
      {&kEvent, L"//Event/System/Provider/@Name", L"Vexa-Test"},
      {&kEvent, L"//Event/System/Provider", L""},
      {&kEvent, L"//Event/System/EventID", L"100"},
      {&kEvent, L"//Event/System/TimeCreated[@SystemTime]", L"2024-02-29T23:59:59.1234567Z"},
      {&kEvent, L"//Event/System/TimeCreated/@SystemTime", L"2024-02-29T23:59:59.1234567Z"},
      {&kEvent, L"//Event/RenderingInfo/Message", L"Disk C: is  full\n"},
      {&kEvent, L"//Event/EventData/Data", L"  7 "},
      {&kEvent, L"//Event/System/Channel", L"Application"},
      {&kPrefixed, L"//Event/System/Provider/@Name", L"Prefixed"},
      {&kPrefixed, L"//Event/System/EventID", L"5"},
  };
  // Each case starts from "old", so an empty expected value shows that an element with no text
  // writes an empty string instead of leaving the output.
  for (const Case& c : cases) {
    EXPECT_EQ(Value(*c.xml, c.location, L"old"), c.expected) << c.location;
  }
  // Well-formed input never logs a load failure.
  EXPECT_EQ(ReadLog(L"events.txt").find("loadXML"), std::string::npos);
}

TEST_F(EvtXmlParserTest, NothingFoundOrNothingLoadedLeavesTheOutput) {
  // A DOCTYPE that declares an entity, a bare DOCTYPE and a document over 1024 * 1024 characters
  // are all expected to fail to load.
  const std::wstring doctype =
      L"<!DOCTYPE Event [<!ENTITY x "
      L"'boom'>]><Event><System><EventID>&x;</EventID></System></Event>";
  const std::wstring plainDoctype =
      L"<!DOCTYPE Event><Event><System><EventID>1</EventID></System></Event>";
  const std::wstring big = L"<Event><System><EventID>1</EventID></System><Pad>" +
                           std::wstring(1024 * 1024, L'x') + L"</Pad></Event>";
  // A location that is malformed or finds nothing logs nothing; a text that does not load logs one
  // error line for element locations, but none for the attribute location on broken XML.
  struct Case {
    std::wstring xml;
    const wchar_t* location;
    bool logs;  // element locations log a text that does not load
  } cases[] = {
      {kEvent, L"//Event/System/Nothing", false},
      {kEvent, L"//Event/System/Nothing/@Name", false},
      {kEvent, L"//Event/System/Nothing[@Name]", false},
      {kEvent, L"//Event/System/Provider/@Nothing", false},
      {kEvent, L"//Event/System/Provider/@", false},
      {kEvent, L"//Event/System/Provider/@Name/@Again", false},
      {kEvent, L"//Event/System/Provider[@]", false},
      {kEvent, L"//Event/System/Provider[@Name", false},
      {kEvent, L"", false},
      {kEvent, L"///[[", false},
      {L"<Event><System>", L"//Event/System", true},
      {L"<Event><System>", L"//Event/System/Provider/@Name", false},
      {doctype, L"//Event/System/EventID", true},
      {plainDoctype, L"//Event/System/EventID", true},
      {big, L"//Event/System/EventID", true},
      {L"", L"//Event", true},
  };
  // Counts one expected error line per case that has logs set.
  int expectedLines = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Value(c.xml, c.location, L"unchanged"), L"unchanged") << c.location;
    expectedLines += c.logs ? 1 : 0;
  }
  const std::string log = ReadLog(L"events.txt");
  int lines = 0;
  // Each search restarts one character past the last hit, so each error line is counted once.
  for (std::size_t at = log.find("Error|loadXML failed with error code "); at != std::string::npos;
       at = log.find("Error|loadXML failed with error code ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, expectedLines) << log;

  // The direct calls behave alike.
  std::wstring text = L"kept";
  // GetElementText takes the output first and GetAttributeValue takes it last; a miss keeps
  // "kept", while the hit on Guid overwrites it.
  GetElementText(text, kEvent, L"//Event/Nothing");
  EXPECT_EQ(text, L"kept");
  GetAttributeValue(kEvent, L"//Event/System/Provider", L"Guid", text);
  EXPECT_EQ(text, L"{1}");
}

}  // namespace
