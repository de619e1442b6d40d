/*
 * Tests the XML document and node layer: loading bytes or files, selecting nodes with zero-based
 * XSL patterns, editing attributes and elements, and saving and reloading. The XmlTest fixture
 * loads kPlugins into doc_ before each test on top of RootTest, whose Root() gives file saves a
 * folder. Most tests select a node, change it, then save to bytes or a file and load the result
 * into a fresh document, so each check covers both the tree in memory and what a later load sees.
 * Other tests check pattern translation, name validation, encodings and the refusal of unsafe or
 * oversized input.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "child_helper.h"
#include "platform/text.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

// The sample keeps blank text between elements, a comment among the plugins, character and entity
// references in an attribute, and a preserve-marked element holding two spaces, so each loading
// rule has input to act on.
const char kPlugins[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<settings>\n"
    "  <contentruleengine>\n"
    "    <plugins>\n"
    "      <plugin name=\"vexatextscanextn.so\" classes=\"pplogparser\"/>\n"
    "      <!-- system properties -->\n"
    "      <plugin name=\"vexahostinfoextn.so\" classes=\"systemprop\"/>\n"
    "      <plugin name=\"vexaeventlogextn.so\" classes=\"sysevent\"/>\n"
    "    </plugins>\n"
    "  </contentruleengine>\n"
    "  <collectiontask interval=\"86400\" note=\"caf&#233; &amp; co\"/>\n"
    "  <text xml:space=\"preserve\">  </text>\n"
    "</settings>\n";

class XmlTest : public testhelp::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // LoadBytes returns 0 on success; a failed load stops the test before doc_ is used.
    ASSERT_EQ(doc_.LoadBytes(kPlugins), 0);
  }
  XmlDocument doc_;
};

TEST_F(XmlTest, WhiteSpaceTextNodesAreDropped) {
  XmlNode plugins = doc_.SelectSingleNode(L"/settings/contentruleengine/plugins");
  ASSERT_FALSE(plugins.IsNull());
  // The blank text between the plugins is dropped on load; only the three elements and the comment
  // remain.
  ASSERT_EQ(plugins.ChildCount(), 4u) << "three plug-ins and a comment, no blank text";
  EXPECT_EQ(plugins.Child(0).Name(), L"plugin");
  EXPECT_EQ(plugins.Child(1).Name(), L"#comment");
  // Index 4 is past the last of the four children and yields a null node, not an error.
  EXPECT_TRUE(plugins.Child(4).IsNull());
  XmlNode settings = doc_.DocumentElement();
  EXPECT_EQ(settings.Name(), L"settings");
  // contentruleengine, collectiontask and text; the blank text between them is dropped too.
  EXPECT_EQ(settings.ChildCount(), 3u);
  XmlNode kept = doc_.SelectSingleNode(L"/settings/text");
  ASSERT_EQ(kept.ChildCount(), 1u) << "xml:space=\"preserve\" keeps its blanks";
  EXPECT_EQ(kept.Child(0).Name(), L"#text");
  EXPECT_EQ(kept.Text(), L"  ");
}

// An expected name of null means the pattern must select nothing.
TEST_F(XmlTest, PositionIndexCountsFromZero) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;  // the name attribute, null for no node
  } cases[] = {
      {L"/settings/contentruleengine/plugins/plugin[0]", L"vexatextscanextn.so"},
      {L"/settings/contentruleengine/plugins/plugin[1]", L"vexahostinfoextn.so"},
      {L"/settings/contentruleengine/plugins/plugin[ 2 ]", L"vexaeventlogextn.so"},
      {L"/settings/contentruleengine/plugins/plugin[3]", nullptr},
      {L"/settings/contentruleengine/plugins/plugin", L"vexatextscanextn.so"},
      {L"//plugin[@classes='sysevent']", L"vexaeventlogextn.so"},
      {L"/settings/nothing", nullptr},
      {L"/settings/[", nullptr},
      {L"", nullptr},
  };
  for (const auto& c : cases) {
    XmlNode n = doc_.SelectSingleNode(c.pattern);
    EXPECT_EQ(n.IsNull(), c.name == nullptr) << WideToUtf8(c.pattern);
    std::wstring value;
    // Attributes are read only when a node was expected and found, so a null node is never
    // queried.
    if (c.name != nullptr && !n.IsNull()) {
      EXPECT_TRUE(n.GetAttribute(L"name", value));
      EXPECT_EQ(value, c.name) << WideToUtf8(c.pattern);
    }
  }
}

// One document answers many selections in a row, as a fresh document would:
// patterns that fail, deep ones and positional ones in between, and changes
// to the tree between selections.
TEST_F(XmlTest, SelectionsInARowAnswerAsTheFirstDoes) {
  // Brackets nested 3000 deep give a pattern far deeper than any real one.
  const std::wstring deep = std::wstring(3000, L'(') + L"1" + std::wstring(3000, L')');
  const wchar_t* failing[] = {L"///[[", L"/settings/plugin[", L"count(", deep.c_str(),
                              L"/settings/*[position() = last() + ]"};
  for (int round = 0; round < 3000; ++round) {
    (void)doc_.SelectSingleNode(failing[round % std::size(failing)]);
    std::wstring name;
    ASSERT_TRUE(doc_.SelectSingleNode(L"/settings/contentruleengine/plugins/plugin[2]")
                    .GetAttribute(L"name", name))
        << round;
    ASSERT_EQ(name, L"vexaeventlogextn.so") << round;
    ASSERT_FALSE(doc_.SelectSingleNode(L"//plugin[last()]").IsNull()) << round;
  }
  XmlNode plugins = doc_.SelectSingleNode(L"/settings/contentruleengine/plugins");
  XmlNode added;
  ASSERT_EQ(plugins.AppendElement(L"plugin", &added), 0);
  ASSERT_EQ(added.SetAttribute(L"name", L"new.so"), 0);
  std::wstring name;
  // Index 3 is zero-based, the fourth plugin, which is the one just appended.
  ASSERT_TRUE(doc_.SelectSingleNode(L"//plugin[3]").GetAttribute(L"name", name));
  EXPECT_EQ(name, L"new.so");
  // After the first plugin is removed, index 0 moves to the former second one.
  ASSERT_EQ(doc_.SelectSingleNode(L"//plugin[0]").Remove(), 0);
  ASSERT_TRUE(doc_.SelectSingleNode(L"//plugin[0]").GetAttribute(L"name", name));
  EXPECT_EQ(name, L"vexahostinfoextn.so");
}

TEST(XslPatternTest, Translation) {
  struct Case {
    const wchar_t* pattern;
    const char* xpath;
  } cases[] = {
      {L"/a/b[0]", "/a/b[1]"},
      {L"/a/b[9]/c[10]", "/a/b[10]/c[11]"},
      {L"/a/b[ 0 ]", "/a/b[1]"},
      {L"/a/b[@x='[0]']", "/a/b[@x='[0]']"},
      {L"/a/b[@x=\"[3]\"][2]", "/a/b[@x=\"[3]\"][3]"},
      {L"/a/b[last()]", "/a/b[last()]"},
      {L"/a/b[-1]", "/a/b[-1]"},
      {L"/settings", "/settings"},
  };
  // Numeric indexes are raised by one to XPath's one-based form; digits inside quotes, negative
  // numbers and last() pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(XslPatternToXPath(c.pattern), c.xpath);
}

// Names starting with "xml" in any case are refused, "xm" and "axml" are accepted; one colon
// between two valid parts is allowed, and "p:xmlns" passes because only the prefix is checked.
TEST(XmlNameTest, Validation) {
  struct Case {
    const wchar_t* name;
    bool valid;
  } cases[] = {
      {L"settings", true},      {L"_x", true},      {L"a-b.c1", true}, {L"p:local", true},
      {L"\u00e9t\u00e9", true}, {L"xmlish", false}, {L"", false},      {L"1abc", false},
      {L"-a", false},           {L".a", false},     {L"a b", false},   {L"a<b", false},
      {L"a&b", false},          {L"a\"b", false},   {L":a", false},    {L"a:", false},
      {L"a:b:c", false},        {L"a:1", false},    {L"a/b", false},   {L"\u00d7x", false},
      {L"a\u0001", false},      {L"xmlns", false},  {L"XmlNs", false}, {L"xmlns:p", false},
      {L"xml:lang", false},     {L"XML", false},    {L"xm", true},     {L"axml", true},
      {L"p:xmlns", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidXmlName(c.name), c.valid) << WideToUtf8(c.name);
}

TEST_F(XmlTest, NamesAndValuesAreCheckedBeforeChanges) {
  XmlNode task = doc_.SelectSingleNode(L"/settings/collectiontask");
  ASSERT_FALSE(task.IsNull());
  EXPECT_EQ(task.SetAttribute(L"bad name", L"v"), kErrorInvalidName);
  EXPECT_EQ(task.SetAttribute(L"1st", L"v"), kErrorInvalidName);
  EXPECT_EQ(task.SetAttribute(L"ok", std::wstring(L"a\u0001b")), kErrorInvalidData);
  EXPECT_EQ(task.AppendElement(L"a b"), kErrorInvalidName);
  EXPECT_EQ(task.ChildCount(), 0u);
  std::wstring value;
  EXPECT_FALSE(task.GetAttribute(L"ok", value));
  XmlNode text = doc_.SelectSingleNode(L"/settings/text").Child(0);
  // A text node takes no attributes, so setting one reports kErrorInvalidFunction.
  EXPECT_EQ(text.SetAttribute(L"x", L"y"), kErrorInvalidFunction);
}

TEST_F(XmlTest, ReservedNamesAreRefusedSoTheSavedDocumentStillReads) {
  XmlNode root = doc_.DocumentElement();
  XmlNode task = doc_.SelectSingleNode(L"/settings/collectiontask");
  ASSERT_FALSE(task.IsNull());
  // A default namespace on the root would move every element out of reach of
  // the paths below once the document is saved and read again.
  EXPECT_EQ(root.SetAttribute(L"xmlns", L"urn:elsewhere"), kErrorInvalidName);
  EXPECT_EQ(root.SetAttribute(L"xmlns:p", L"urn:elsewhere"), kErrorInvalidName);
  EXPECT_EQ(task.AppendElement(L"xmlns"), kErrorInvalidName);
  XmlDocument fresh;
  // A root name starting with "xml" is refused even on an empty document.
  EXPECT_EQ(fresh.CreateDocumentElement(L"xmlroot"), kErrorInvalidName);

  std::string saved;
  // The refused changes left the tree unchanged, so the saved bytes load again and the plain paths
  // still find collectiontask.
  ASSERT_EQ(doc_.SaveBytes(saved), kErrorSuccess);
  XmlDocument reloaded;
  ASSERT_EQ(reloaded.LoadBytes(saved), kErrorSuccess);
  std::wstring interval;
  XmlNode again = reloaded.SelectSingleNode(L"/settings/collectiontask");
  ASSERT_FALSE(again.IsNull()) << saved;
  ASSERT_TRUE(again.GetAttribute(L"interval", interval));
  EXPECT_EQ(interval, L"86400");
  EXPECT_EQ(again.ChildCount(), 0u);
}

TEST_F(XmlTest, AttributesReadWriteRemove) {
  XmlNode task = doc_.SelectSingleNode(L"/settings/collectiontask");
  std::wstring value;
  ASSERT_TRUE(task.GetAttribute(L"note", value));
  // The character reference and &amp; come back decoded.
  EXPECT_EQ(value, L"caf\u00e9 & co");
  EXPECT_FALSE(task.GetAttribute(L"missing", value));
  EXPECT_EQ(task.SetAttribute(L"interval", L"3600"), 0);
  ASSERT_TRUE(task.GetAttribute(L"interval", value));
  EXPECT_EQ(value, L"3600");
  EXPECT_EQ(task.RemoveAttribute(L"interval"), 0);
  EXPECT_FALSE(task.GetAttribute(L"interval", value));
  // Removing an absent attribute is not an error, so a second removal also returns 0.
  EXPECT_EQ(task.RemoveAttribute(L"interval"), 0) << "removing a missing attribute succeeds";
}

TEST_F(XmlTest, RemovedNodeViewsStayValid) {
  // Zero-based, so this is the second plugin.
  XmlNode plugin = doc_.SelectSingleNode(L"//plugin[1]");
  ASSERT_FALSE(plugin.IsNull());
  ASSERT_EQ(plugin.Remove(), 0);
  // The removed node stays readable through the view that still refers to it.
  EXPECT_EQ(plugin.Name(), L"plugin");
  // Two plugins and the comment remain.
  EXPECT_EQ(doc_.SelectSingleNode(L"/settings/contentruleengine/plugins").ChildCount(), 3u);
  std::wstring value;
  ASSERT_TRUE(doc_.SelectSingleNode(L"//plugin[1]").GetAttribute(L"name", value));
  EXPECT_EQ(value, L"vexaeventlogextn.so");
  // The parent of the root element is the document node, which cannot be removed.
  EXPECT_EQ(doc_.DocumentElement().Parent().Remove(), kErrorInvalidFunction);
}

TEST_F(XmlTest, SaveRoundTrip) {
  XmlNode task = doc_.SelectSingleNode(L"/settings/collectiontask");
  // The value holds every character that needs escaping in an attribute, plus a non-ASCII letter.
  ASSERT_EQ(task.SetAttribute(L"owner", L"\u00fcber <\"quoted\"> & 'more'"), 0);
  XmlNode added;
  ASSERT_EQ(doc_.SelectSingleNode(L"/settings/contentruleengine/plugins")
                .AppendElement(L"plugin", &added),
            0);
  ASSERT_EQ(added.SetAttribute(L"name", L"extra.so"), 0);
  std::wstring path = JoinPath(Root(), L"Config.xml");
  ASSERT_EQ(doc_.SaveFile(path), 0);

  XmlDocument again;
  std::string error;
  ASSERT_EQ(again.LoadFile(path, &error), 0) << error;
  std::wstring value;
  ASSERT_TRUE(again.SelectSingleNode(L"/settings/collectiontask").GetAttribute(L"owner", value));
  EXPECT_EQ(value, L"\u00fcber <\"quoted\"> & 'more'");
  ASSERT_TRUE(again.SelectSingleNode(L"//plugins/plugin[3]").GetAttribute(L"name", value));
  EXPECT_EQ(value, L"extra.so");
  // Three plugins, the comment and the added plugin make five; the indentation that the save
  // writes does not come back as text nodes.
  EXPECT_EQ(again.SelectSingleNode(L"//plugins").ChildCount(), 5u)
      << "the indentation written by save is dropped again on load";

  std::vector<FoundFile> files;
  ASSERT_EQ(FindFiles(JoinPath(Root(), L"*"), files), kErrorSuccess);
  // A save must leave only Config.xml in the folder, with no extra file whose name starts with
  // "Config.xml.".
  for (const auto& f : files) EXPECT_EQ(f.name.find(L"Config.xml."), std::wstring::npos);
}

TEST_F(XmlTest, NewDocument) {
  XmlDocument doc;
  EXPECT_TRUE(doc.DocumentElement().IsNull());
  EXPECT_EQ(doc.CreateDocumentElement(L"bad name"), kErrorInvalidName);
  XmlNode root;
  ASSERT_EQ(doc.CreateDocumentElement(L"settings", &root), 0);
  // A second root is refused while one exists.
  EXPECT_EQ(doc.CreateDocumentElement(L"other"), kErrorAlreadyExists);
  ASSERT_EQ(root.AppendElement(L"collectiontask"), 0);
  std::string bytes;
  ASSERT_EQ(doc.SaveBytes(bytes), 0);
  EXPECT_NE(bytes.find("<settings>"), std::string::npos);
  EXPECT_NE(bytes.find("<collectiontask/>"), std::string::npos);
}

// Dropping white space between two CDATA sections (or two texts) joins them,
// as a parser reading the saved document would: a second save is the first.
TEST(XmlSaveTest, NodesThatMeetWhereWhiteSpaceWasDroppedAreJoined) {
  // In the first text, blank text separates two CDATA sections; in the second, it separates a
  // CDATA section from an empty one followed by text.
  for (const char* text :
       {"<a><![CDATA[z]]>\t <![CDATA[y]]></a>", "<a><![CDATA[z]]> <![CDATA[]]>x</a>"}) {
    XmlDocument doc;
    ASSERT_EQ(doc.LoadBytes(text), 0) << text;
    std::string first;
    ASSERT_EQ(doc.SaveBytes(first), 0);
    XmlDocument again;
    ASSERT_EQ(again.LoadBytes(first), 0) << first;
    std::string second;
    ASSERT_EQ(again.SaveBytes(second), 0);
    // The second save equals the first only if sections that ended up adjacent were joined on the
    // first load.
    EXPECT_EQ(second, first) << text;
  }
}

// Where white space is kept, a save adds none: an appended setting reads back
// as the element it is, not behind indentation text.
TEST(XmlSaveTest, ASaveAddsNoWhiteSpaceWhereWhiteSpaceIsKept) {
  for (const char* text :
       {"<a xml:space=\"preserve\"></a>", "<a><b xml:space=\"preserve\"><c/></b></a>"}) {
    XmlDocument doc;
    ASSERT_EQ(doc.LoadBytes(text), 0) << text;
    XmlNode parent = doc.DocumentElement();
    // In the second text the root holds only b, so the setting goes into b, where blanks are kept.
    if (parent.ChildCount() == 1) parent = parent.Child(0);
    XmlNode added;
    ASSERT_EQ(parent.AppendElement(L"setting", &added), 0);
    ASSERT_EQ(added.SetAttribute(L"value", L"e f"), 0);
    std::string saved;
    ASSERT_EQ(doc.SaveBytes(saved), 0);
    XmlDocument again;
    ASSERT_EQ(again.LoadBytes(saved), 0) << saved;
    XmlNode reloaded = again.DocumentElement();
    // Steps into b again, so that the last child is looked for where it was added.
    if (reloaded.ChildCount() == 1 && reloaded.Child(0).Name() == L"b")
      reloaded = reloaded.Child(0);
    ASSERT_GE(reloaded.ChildCount(), 1u) << saved;
    // Had the save indented inside the preserving element, a text node would follow the setting
    // and be the last child.
    EXPECT_EQ(reloaded.Child(reloaded.ChildCount() - 1).Name(), L"setting") << saved;
  }
}

// A document saves to bytes that load again, whatever encoding it declared
// and whatever names were added to it; encodings that can hold the document
// are kept.
TEST(XmlSaveTest, SavedDocumentLoadsAgainWhateverItsDeclaredEncoding) {
  struct Case {
    const char* encoding;
    std::string bytes;
    const wchar_t* appended;  // an element name added before the save, or null
    bool keepsEncoding;
  } cases[] = {
      {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a n=\"caf&#233;\"/>", L"caf\u00e9",
       true},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"caf\xE9\"/>", nullptr,
       true},
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a n=\"caf\xE9\"/>",
       nullptr, true},
      {"UTF-16",
       "\xFF\xFE" + WideToUtf16LeBytes(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                       L"<a n=\"caf\u00e9\"/>"),
       L"\u20ac", true},
      // The declaration itself is unreadable in UTF-7.
      {"UTF-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><a n=\"caf&#233;\"/>", nullptr, false},
      // Names cannot be written as character references.
      {"ASCII", "<?xml version=\"1.0\" encoding=\"ASCII\"?><a n=\"caf&#233;\"/>", L"caf\u00e9",
       false},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"caf\xE9\"/>",
       L"x\u20ac", false},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.encoding) + (c.appended ? " with a new name" : "");
    XmlDocument doc;
    std::string error;
    ASSERT_EQ(doc.LoadBytes(c.bytes, &error), 0) << label << ": " << error;
    if (c.appended != nullptr) {
      ASSERT_EQ(doc.DocumentElement().AppendElement(c.appended), 0);
    }
    std::string saved;
    ASSERT_EQ(doc.SaveBytes(saved), 0) << label;
    XmlDocument again;
    ASSERT_EQ(again.LoadBytes(saved, &error), 0) << label << ": " << error;
    std::wstring value;
    ASSERT_TRUE(again.DocumentElement().GetAttribute(L"n", value)) << label;
    EXPECT_EQ(value, L"caf\u00e9") << label;
    if (c.appended != nullptr) {
      ASSERT_EQ(again.DocumentElement().ChildCount(), 1u) << label;
      EXPECT_EQ(again.DocumentElement().Child(0).Name(), c.appended) << label;
    }
    // For UTF-16 the first two bytes, the byte order mark, are skipped before the rest is decoded
    // and searched for the declaration.
    const std::string text = std::string(c.encoding) == "UTF-16"
                                 ? WideToUtf8(Utf16LeBytesToWide(saved.substr(2)))
                                 : saved;
    // keepsEncoding says whether the save must keep the declared encoding; the cases marked false
    // must still save bytes that load again.
    EXPECT_EQ(text.find(std::string("encoding=\"") + c.encoding + "\"") != std::string::npos,
              c.keepsEncoding)
        << label << ": " << text;
  }
}

TEST(XmlLoadTest, RefusesWhatItMustNotParse) {
  testkit::TemporaryMachineRoot root;
  // A file with known content outside any document lets the loop check that no load pulls it into
  // the tree.
  std::string secret = NativePathUtf8(JoinPath(root.path(), L"secret"));
  ASSERT_EQ(WriteFileAtomically(JoinPath(root.path(), L"secret"), "s3cret"), 0);
  struct Case {
    std::string text;
    Result expected;
  } cases[] = {
      {"<a><b></a>", kErrorInvalidData},
      {"", kErrorInvalidData},
      {"<a/><b/>", kErrorInvalidData},
      {"<!DOCTYPE a [<!ENTITY x \"xx\"><!ENTITY y \"&x;&x;&x;&x;\">]><a>&y;</a>",
       kErrorInvalidData},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>&e;</a>", kErrorInvalidData},
      {"<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/x.dtd\"><a/>", kErrorSuccess},
      {"<a>&undefined;</a>", kErrorInvalidData},
      {"\xEF\xBB\xBF<a b='1'/>", kErrorSuccess},
  };
  for (const auto& c : cases) {
    XmlDocument doc;
    std::string error;
    EXPECT_EQ(doc.LoadBytes(c.text, &error), c.expected) << c.text;
    // Every refusal must come with a non-empty error text.
    if (c.expected != 0) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
    std::string saved;
    (void)doc.SaveBytes(saved);  // a refused document saves nothing, which passes too
    // Whatever the load did, the secret's content must never appear in a save.
    EXPECT_EQ(saved.find("s3cret"), std::string::npos);
  }
  // UTF-16 with a byte order mark.
  XmlDocument utf16;
  std::string bytes = "\xFF\xFE" + WideToUtf16LeBytes(L"<a n=\"\u00e9\"/>");
  ASSERT_EQ(utf16.LoadBytes(bytes), 0);
  std::wstring value;
  ASSERT_TRUE(utf16.DocumentElement().GetAttribute(L"n", value));
  EXPECT_EQ(value, L"\u00e9");

  XmlDocument missing;
  EXPECT_EQ(missing.LoadFile(JoinPath(root.path(), L"none.xml")), kErrorFileNotFound);
  // One byte past kMaxDocumentBytes is refused even though it is only spaces.
  std::string big(XmlDocument::kMaxDocumentBytes + 1, ' ');
  EXPECT_EQ(missing.LoadBytes(big), kErrorInvalidData);

  // Files: one past the bound is refused unread, a FIFO without waiting for
  // a writer (it would otherwise be read, or hold the reader for good).
  const std::string huge = NativePathUtf8(JoinPath(root.path(), L"huge.xml"));
  testkit::WriteAll(huge, "<a/>");
  // Extends the file to one byte past the bound, so LoadFile must refuse it by size and give the
  // text "document too large".
  ASSERT_EQ(::truncate(huge.c_str(), XmlDocument::kMaxDocumentBytes + 1), 0);
  std::string error;
  EXPECT_EQ(missing.LoadFile(Utf8ToWide(huge), &error), kErrorInvalidData);
  EXPECT_EQ(error, "document too large");
  testkit::PlantedFifo fifo(NativePathUtf8(JoinPath(root.path(), L"fifo.xml")));
  ASSERT_TRUE(fifo.made());
  XmlDocument fromFifo;
  Result loaded = kErrorSuccess;
  // The load must return while no writer has opened the FIFO, with kErrorAccessDenied and no root
  // element.
  EXPECT_TRUE(fifo.ReturnsWithoutAWriter(
      [&] { loaded = fromFifo.LoadFile(JoinPath(root.path(), L"fifo.xml")); }, "<a/>"));
  EXPECT_EQ(loaded, kErrorAccessDenied);
  EXPECT_TRUE(fromFifo.DocumentElement().IsNull());
}

}  // namespace
}  // namespace vexa::platform
