// Configuration access over XML files such as Config.xml.
#include <string>

#include "ConfigAccess.h"
#include "config_access_helpers.h"
#include "platform/files.h"
#include "platform/xml.h"
#include "shared_fixture.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace TelemetryCommonUtils;

// Pretty-printed as an installed Config.xml is: the white space between the
// elements must not count as children.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<settings>\n"
    "  <collectiontask interval=\"1440\" name=\"Twelve chars\"/>\n"
    "  <contentruleengine>\n"
    "    <plugins>\n"
    "      <plugin name=\"vexatextscanextn.so\"/>\n"
    "      <plugin name=\"vexahostinfoextn.so\"/>\n"
    "      <plugin name=\"vexaeventlogextn.so\"/>\n"
    "    </plugins>\n"
    "  </contentruleengine>\n"
    "  <mixed><!-- a note --><item/>text</mixed>\n"
    "</settings>\n";

// Each test starts with a new Config.xml written from kConfig under the test root; the reader and
// writer hold no document until a test calls load.
class XmlConfigTest : public SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    path_ = vp::JoinPath(Root(), L"Config.xml");
    // A new copy per test means one test's saved changes never reach another.
    WriteBytes(path_, kConfig);
    reader_ = MakeReader(factory_, "xml");
    writer_ = MakeWriter(factory_, "xml");
    ASSERT_TRUE(reader_ && writer_);
  }
  ConfigAccessFactory factory_;
  ReaderPtr reader_;
  WriterPtr writer_;
  std::wstring path_;
};

// A missing folder and a directory both give -7, a malformed document and one declaring an entity
// both give -6, and empty or null paths give -2.
TEST_F(XmlConfigTest, LoadResults) {
  const std::wstring malformed = vp::JoinPath(Root(), L"bad.xml");
  WriteBytes(malformed, "<settings><collectiontask></settings>");
  const std::wstring entities = vp::JoinPath(Root(), L"entities.xml");
  WriteBytes(entities,
             "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY e \"x\">]><settings a=\"&e;\"/>");
  const std::wstring folder = vp::JoinPath(Root(), L"folder.xml");
  ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
  struct Case {
    const wchar_t* path;
    int expected;
  } cases[] = {
      {path_.c_str(), 0},
      {nullptr, -2},
      {L"", -2},
      {L"/no/such/folder/Config.xml", -7},
      {malformed.c_str(), -6},
      {entities.c_str(), -6},
      {folder.c_str(), -7},
  };
  for (const Case& c : cases) {
    // A new reader per case, so each load result does not depend on an earlier one.
    ReaderPtr reader = MakeReader(factory_, "xml");
    EXPECT_EQ(reader->load(c.path), c.expected) << (c.path ? Narrow(c.path) : "null");
  }
  // The failed parse is logged with the file path and an error number of 13.
  EXPECT_TRUE(
      Logged("Failed to instantiate XML Parser with error MSXmlWrapper - failed to load "
             "the XML document " +
             Narrow(malformed) + " with error 13"))
      << ReadLog(L"telemetry.txt");
}

// A failed load discards the earlier document, so afterwards the reader behaves as if nothing had
// been loaded and reads give -8.
TEST_F(XmlConfigTest, FailedLoadDropsThePreviousDocument) {
  ASSERT_EQ(reader_->load(path_.c_str()), 0);
  ASSERT_TRUE(reader_->exists(L"/settings"));
  const std::wstring malformed = vp::JoinPath(Root(), L"bad.xml");
  WriteBytes(malformed, "<settings>");
  EXPECT_EQ(reader_->load(malformed.c_str()), -6);
  EXPECT_FALSE(reader_->exists(L"/settings"));
  EXPECT_EQ(ReadString(*reader_, L"/settings/collectiontask", L"interval").code, -8);
}

// Without a document every call returns -8, exists is false and subKeyCount is 0.
TEST_F(XmlConfigTest, OperationsWithoutADocument) {
  std::uint32_t length = 10;
  wchar_t buffer[10];
  EXPECT_FALSE(reader_->exists(L"/settings"));
  EXPECT_EQ(reader_->getString(L"/settings", L"a", buffer, length), -8);
  EXPECT_EQ(reader_->enumSubKey(L"/settings", 0, buffer, length), -8);
  EXPECT_EQ(reader_->subKeyCount(L"/settings"), 0);
  EXPECT_EQ(writer_->save(path_.c_str()), -8);
  EXPECT_EQ(writer_->setString(L"/settings", L"a", L"b"), -8);
  EXPECT_EQ(writer_->setDword(L"/settings", L"a", 1), -8);
  EXPECT_EQ(writer_->deleteValue(L"/settings", L"a"), -8);
  EXPECT_EQ(writer_->deleteKey(L"/settings", L"a"), -8);
  // The missing document is reported before the arguments are looked at.
  EXPECT_EQ(reader_->getString(nullptr, nullptr, buffer, length), -8);
}

// "Twelve chars" is 12 characters, so 13 are needed with the terminator; 12 gives -4 and reports
// 13.
TEST_F(XmlConfigTest, GetStringBufferSizes) {
  ASSERT_EQ(reader_->load(path_.c_str()), 0);
  const wchar_t* task = L"/settings/collectiontask";
  ReadResult r = ReadString(*reader_, task, L"name", 12);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.length, 13u);
  r = ReadString(*reader_, task, L"name", 13);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, L"Twelve chars");
  r = ReadString(*reader_, task, L"name", 0);
  EXPECT_EQ(r.code, -4);
  EXPECT_EQ(r.length, 13u);

  // Unlike the registry, a missing attribute, a missing node and an invalid pattern all give 0
  // with empty text; only empty or null arguments give -2.
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
    int code;
    const wchar_t* text;
  } cases[] = {
      {task, L"interval", 0, L"1440"},
      {task, L"missing", 0, L""},
      {L"/settings/updatetask", L"interval", 0, L""},  // no such node
      {L"/settings/[", L"interval", 0, L""},           // not a valid pattern
      {task, L"", -2, nullptr},
      {task, nullptr, -2, nullptr},
      {L"", L"interval", -2, nullptr},
      {nullptr, L"interval", -2, nullptr},
  };
  for (const Case& c : cases) {
    r = ReadString(*reader_, c.path, c.name);
    EXPECT_EQ(r.code, c.code) << (c.path ? Narrow(c.path) : "null");
    if (c.code == 0) {
      EXPECT_EQ(r.text, c.text);
    }
  }
}

// The bracketed position selects among matching elements from zero, so plugin[0] to plugin[2]
// exist and plugin[3] does not.
TEST_F(XmlConfigTest, PositionIndexCountsFromZero) {
  ASSERT_EQ(reader_->load(path_.c_str()), 0);
  const wchar_t* names[] = {L"vexatextscanextn.so", L"vexahostinfoextn.so", L"vexaeventlogextn.so"};
  for (int i = 0; i < 3; ++i) {
    const std::wstring pattern =
        vp::FormatString(L"/settings/contentruleengine/plugins/plugin[%d]", i);
    EXPECT_TRUE(reader_->exists(pattern.c_str())) << i;
    EXPECT_EQ(ReadString(*reader_, pattern.c_str(), L"name").text, names[i]);
  }
  EXPECT_FALSE(reader_->exists(L"/settings/contentruleengine/plugins/plugin[3]"));
  EXPECT_FALSE(reader_->exists(L""));
  EXPECT_FALSE(reader_->exists(nullptr));
}

TEST_F(XmlConfigTest, ChildCountsAndNamesIgnoreWhiteSpace) {
  ASSERT_EQ(reader_->load(path_.c_str()), 0);
  const wchar_t* plugins = L"/settings/contentruleengine/plugins";
  EXPECT_EQ(reader_->subKeyCount(plugins), 3);
  // settings has collectiontask, contentruleengine and mixed, so 3; the indentation text between
  // them is not counted.
  EXPECT_EQ(reader_->subKeyCount(L"/settings"), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(EnumName(*reader_, plugins, i).text, L"plugin");
  // Other kinds of children count with their DOM names.
  const wchar_t* mixed = L"/settings/mixed";
  // mixed has no white space, so its comment, element and text children all count, in document
  // order.
  EXPECT_EQ(reader_->subKeyCount(mixed), 3);
  EXPECT_EQ(EnumName(*reader_, mixed, 0).text, L"#comment");
  EXPECT_EQ(EnumName(*reader_, mixed, 1).text, L"item");
  EXPECT_EQ(EnumName(*reader_, mixed, 2).text, L"#text");

  struct Case {
    const wchar_t* path;
    int index;
  } empties[] = {{plugins, 3}, {plugins, -1}, {L"/settings/nothing", 0}};
  for (const Case& c : empties) {
    const ReadResult r = EnumName(*reader_, c.path, c.index);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, L"");
  }
  const ReadResult small = EnumName(*reader_, plugins, 0, 6);  // "plugin" needs 7
  EXPECT_EQ(small.code, -4);
  EXPECT_EQ(small.length, 7u);
  // An empty path is refused with -2, while a missing node only gives empty text.
  EXPECT_EQ(EnumName(*reader_, L"", 0).code, -2);
  EXPECT_EQ(reader_->subKeyCount(L"/settings/nothing"), 0);
  EXPECT_EQ(reader_->subKeyCount(nullptr), 0);
}

// All changes stay in the writer's document until save; deleting an absent attribute still returns
// 0.
TEST_F(XmlConfigTest, WritesAreSavedAndReadBack) {
  ASSERT_EQ(writer_->load(path_.c_str()), 0);
  const wchar_t* task = L"/settings/collectiontask";
  EXPECT_EQ(writer_->setString(task, L"interval", L"60"), 0);  // replaces
  EXPECT_EQ(writer_->setString(task, L"label", L"Grüße ✓ <&\">"), 0);
  EXPECT_EQ(writer_->setDword(task, L"max", 4294967295u), 0);
  EXPECT_EQ(writer_->setDword(task, L"big", 2147483648u), 0);
  EXPECT_EQ(writer_->setDword(task, L"small", 42), 0);
  EXPECT_EQ(writer_->deleteValue(task, L"name"), 0);
  EXPECT_EQ(writer_->deleteValue(task, L"never-there"), 0);
  EXPECT_EQ(writer_->deleteKey(L"/settings/contentruleengine/plugins", L"plugin[1]"), 0);
  EXPECT_EQ(writer_->createKey(L"/settings", L"updatetask"), 0);

  // Nothing reaches the file before save.
  ASSERT_EQ(reader_->load(path_.c_str()), 0);
  // Reloading the original file shows interval still at 1440, so nothing was written before save.
  EXPECT_EQ(ReadString(*reader_, task, L"interval").text, L"1440");

  // Saving to a folder whose name is not ASCII checks that such paths are handled.
  const std::wstring saved = vp::JoinPath(Root(), L"Ünïcode folder/Config.xml");
  ASSERT_EQ(vp::CreateDirectories(vp::ParentFolder(saved)), vp::kErrorSuccess);
  ASSERT_EQ(writer_->save(saved.c_str()), 0);
  ASSERT_EQ(reader_->load(saved.c_str()), 0);
  struct Case {
    const wchar_t* name;
    const wchar_t* text;
  } cases[] = {{L"interval", L"60"}, {L"label", L"Grüße ✓ <&\">"},
               {L"max", L"-1"},      {L"big", L"-2147483648"},
               {L"small", L"42"},    {L"name", L""}};
  // setDword stores the value as signed 32-bit text: 4294967295 reads back as "-1" and 2147483648
  // as "-2147483648"; the removed name attribute reads as empty.
  for (const Case& c : cases)
    EXPECT_EQ(ReadString(*reader_, task, c.name).text, c.text) << Narrow(c.name);
  // Removing plugin[1] leaves two plugins, and the last one moves down to index 1.
  EXPECT_EQ(reader_->subKeyCount(L"/settings/contentruleengine/plugins"), 2);
  EXPECT_EQ(ReadString(*reader_, L"/settings/contentruleengine/plugins/plugin[1]", L"name").text,
            L"vexaeventlogextn.so");
  // The new element is added after the three existing children, at index 3.
  EXPECT_EQ(EnumName(*reader_, L"/settings", 3).text, L"updatetask");
}

// A missing node, attribute names XML cannot hold and a control character give -9; empty or null
// name or value give -2.
TEST_F(XmlConfigTest, RefusedWritesLeaveADocumentThatStillParses) {
  ASSERT_EQ(writer_->load(path_.c_str()), 0);
  const wchar_t* task = L"/settings/collectiontask";
  struct SetCase {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* value;
    int expected;
  } sets[] = {
      {L"/settings/absent", L"a", L"b", -9},
      {task, L"1bad", L"b", -9},
      {task, L"has space", L"b", -9},
      {task, L"a:b:c", L"b", -9},
      {task, L":a", L"b", -9},
      {task, L"ok", L"bell\x07", -9},  // a character XML cannot hold
      {task, L"", L"b", -2},
      {task, L"a", L"", -2},
      {task, L"a", nullptr, -2},
      {nullptr, L"a", L"b", -2},
  };
  for (const SetCase& c : sets) {
    EXPECT_EQ(writer_->setString(c.path, c.name, c.value), c.expected)
        << (c.name ? Narrow(c.name) : "null");
  }
  EXPECT_EQ(writer_->setDword(L"/settings/absent", L"a", 1), -9);
  EXPECT_EQ(writer_->setDword(task, L"2x", 1), -9);

  struct KeyCase {
    const wchar_t* path;
    const wchar_t* sub;
    int expected;
  } creates[] = {
      {L"/settings", L"1plugin", -14},
      {L"/settings", L"two words", -14},
      {L"/settings", L"a<b", -14},
      {L"/settings/absent", L"x", -13},
      {L"", L"x", -13},
      {L"/settings", L"", -2},
      {L"/settings", nullptr, -2},
  };
  for (const KeyCase& c : creates) {
    EXPECT_EQ(writer_->createKey(c.path, c.sub), c.expected) << (c.sub ? Narrow(c.sub) : "null");
  }
  // Saving and reloading shows the refused calls left the document parseable, with its 3 children
  // and interval unchanged.
  ASSERT_EQ(writer_->save(path_.c_str()), 0);
  ASSERT_EQ(reader_->load(path_.c_str()), 0);
  EXPECT_EQ(reader_->subKeyCount(L"/settings"), 3);
  EXPECT_EQ(ReadString(*reader_, task, L"interval").text, L"1440");
}

// A missing child or missing parent gives -11 from deleteKey.
TEST_F(XmlConfigTest, DeleteResults) {
  ASSERT_EQ(writer_->load(path_.c_str()), 0);
  struct Case {
    const wchar_t* path;
    const wchar_t* sub;
    int expected;
  } keys[] = {
      {nullptr, L"settings", -2},  // would otherwise select the document element
      {L"", L"settings", -2},
      {L"/settings", nullptr, -2},
      {L"/settings", L"", -2},
      {L"/settings", L"absent", -11},
      {L"/settings/absent", L"plugin", -11},
      {L"/settings/contentruleengine/plugins", L"plugin[0]", 0},
  };
  for (const Case& c : keys) {
    EXPECT_EQ(writer_->deleteKey(c.path, c.sub), c.expected) << (c.sub ? Narrow(c.sub) : "null");
  }
  // The document element is still there.
  EXPECT_EQ(writer_->setString(L"/settings", L"still", L"here"), 0);
  // deleteValue under a missing node gives -10, a different code from deleteKey's -11.
  EXPECT_EQ(writer_->deleteValue(L"/settings/absent", L"a"), -10);
  EXPECT_EQ(writer_->deleteValue(L"/settings", L""), -2);
  EXPECT_EQ(writer_->deleteValue(nullptr, L"a"), -2);
}

// A null path on a writer with no document creates the document element; the next null path adds a
// child under that element.
TEST_F(XmlConfigTest, CreateKeyBuildsADocumentFromNothing) {
  EXPECT_EQ(writer_->createKey(nullptr, L"settings"), 0);
  EXPECT_EQ(writer_->createKey(nullptr, L"collectiontask"), 0);  // under the document element
  EXPECT_EQ(writer_->createKey(L"/settings", L"updatetask"), 0);
  EXPECT_EQ(writer_->setDword(L"/settings/collectiontask", L"interval", 30), 0);
  const std::wstring out = vp::JoinPath(Root(), L"New.xml");
  ASSERT_EQ(writer_->save(out.c_str()), 0);

  ASSERT_EQ(reader_->load(out.c_str()), 0);
  // The two children come back in the order they were created.
  EXPECT_EQ(reader_->subKeyCount(L"/settings"), 2);
  EXPECT_EQ(EnumName(*reader_, L"/settings", 0).text, L"collectiontask");
  EXPECT_EQ(EnumName(*reader_, L"/settings", 1).text, L"updatetask");
  EXPECT_EQ(ReadString(*reader_, L"/settings/collectiontask", L"interval").text, L"30");

  // A bad name for the document element is refused, and the object stays empty.
  WriterPtr other = MakeWriter(factory_, "xml");
  // A bad name gives -14 and leaves no document, so a later valid name still creates the document
  // element.
  EXPECT_EQ(other->createKey(nullptr, L"9settings"), -14);
  EXPECT_EQ(other->createKey(nullptr, L""), -2);
  EXPECT_EQ(other->createKey(nullptr, L"settings"), 0);
}

// A missing folder gives -12 and an empty or null path -2; the loaded file's bytes stay exactly
// kConfig.
TEST_F(XmlConfigTest, SaveFailures) {
  ASSERT_EQ(writer_->load(path_.c_str()), 0);
  EXPECT_EQ(writer_->save(L"/no/such/folder/Config.xml"), -12);
  EXPECT_EQ(writer_->save(L""), -2);
  EXPECT_EQ(writer_->save(nullptr), -2);
  // The loaded file is untouched by a failed save elsewhere.
  EXPECT_EQ(ReadBytes(path_), kConfig);
}

// The writer's change is not seen by the reader, since each loaded its own document from the file.
TEST_F(XmlConfigTest, ReaderAndWriterHoldTheirOwnCopies) {
  ASSERT_EQ(reader_->load(path_.c_str()), 0);
  ASSERT_EQ(writer_->load(path_.c_str()), 0);
  ASSERT_EQ(writer_->setString(L"/settings/collectiontask", L"interval", L"5"), 0);
  EXPECT_EQ(ReadString(*reader_, L"/settings/collectiontask", L"interval").text, L"1440");
}

}  // namespace
}  // namespace vexa::testkit
