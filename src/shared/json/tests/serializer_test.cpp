// The JSON serialiser: the value-tree table, the three output forms, the
// factory, loading cjson.so, and the strict JSON test of the cjson.so module.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CompactJson.h"
#include "DataSerializerJSON.h"
#include "EntryHandOuts.h"
#include "TelemetryCommonUtils/DataSerializer.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/system.h"
#include "platform/text.h"
#include "shared_fixture.h"
#include "testing/commands.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace TelemetryCommonUtils;

// Uses VEXA_BIN_DIR when it is set and not empty, otherwise the build's PROGRAM_FOLDER; the UTF-8
// path is widened because the platform's path functions take wide strings.
std::wstring BinFolder() {
  const char* bin = std::getenv("VEXA_BIN_DIR");
  return vp::Utf8ToWide(bin != nullptr && *bin != '\0' ? bin : PROGRAM_FOLDER);
}

// Points the platform's program folder at the binary folder so that a serialiser's init() finds
// cjson.so there; tests that need another library switch folders with UseProgramFolder before
// calling Make.
class SerializerTest : public SharedLibraryTest {
 protected:
  // The base fixture is set up first; the assertion ends the test before any serialiser is made
  // when no folder is known.
  void SetUp() override {
    SharedLibraryTest::SetUp();
    ASSERT_FALSE(BinFolder().empty()) << "VEXA_BIN_DIR is not set";
    UseProgramFolder(BinFolder());
  }
  // Serialisers are released with destroy(), since their destructors are private, and before the
  // program folder is cleared and the base fixture is torn down; clearing the folder keeps one
  // test's folder from reaching the next.
  void TearDown() override {
    for (IDataSerializer* s : made_) s->destroy();
    made_.clear();
    vp::SetProgramFolderForTesting(L"");
    SharedLibraryTest::TearDown();
  }
  // Only changes where later init() calls look; serialisers already initialised keep the library
  // they loaded.
  static void UseProgramFolder(const std::wstring& folder) {
    vp::SetProgramFolderForTesting(folder);
  }
  // A new "json" serialiser, destroyed at the end of the test; `init` is
  // expected to give `initCode`.
  IDataSerializer* Make(int initCode = 0) {
    // The factory is destroyed as soon as it has made the serialiser, so each serialiser must
    // outlive its factory. A failed create leaves `s` null, and the caller's ASSERT_NE then stops
    // the test.
    IDataSerializerFactory* factory = NewDataSerializerFactory();
    EXPECT_NE(factory, nullptr);
    if (factory == nullptr) return nullptr;
    IDataSerializer* s = nullptr;
    EXPECT_EQ(factory->createSerializer("json", &s), 0);
    factory->destroy();
    if (s == nullptr) return nullptr;
    // Recorded before init() so that a serialiser whose init fails is still destroyed at teardown.
    made_.push_back(s);
    EXPECT_EQ(s->init(), initCode);
    return s;
  }
  // Serialisers owned by the test and destroyed in TearDown; a test that destroys one itself must
  // erase it here first, or it would be destroyed twice.
  std::vector<IDataSerializer*> made_;
};

// Initializer-list helpers so that nested value trees read as literals in the tables below.
ValueMap Map(std::initializer_list<ValueMap::value_type> entries) { return ValueMap(entries); }
ValueList List(std::initializer_list<boost::any> elements) { return ValueList(elements); }

// One row of the table: `json` is the exact text expected, even for rows whose `code` is -16,
// because the text is printed as well.
struct TreeCase {
  const char* name;
  boost::any value;
  std::string json;
  int code;
};

TEST_F(SerializerTest, ValueTreesPrintAsCompactJson) {
  // Mutable arrays, because the table accepts char* and unsigned char*; a const char* value is not
  // in it and gives -16 (see the last unsupported row).
  char letters[] = "hi";
  unsigned char ubytes[] = "ub";
  const std::vector<TreeCase> cases = {
      {"map keys in byte order", Map({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})", 0},
      {"string holding an object is embedded", Map({{"r", std::string(R"({"x":1})")}}),
       R"({"r":{"x":1}})", 0},
      {"string holding an array is embedded", Map({{"r", std::string("[1, 2]")}}), R"({"r":[1,2]})",
       0},
      {"white space around embedded JSON", std::string(" \n{\"x\": [true]} \t"), R"({"x":[true]})",
       0},
      {"lone opening brace stays text", Map({{"r", std::string("{")}}), R"({"r":"{"})", 0},
      {"trailing text after an object stays text", std::string(R"({"a":1} and more)"),
       R"("{\"a\":1} and more")", 0},
      {"two arrays stay text", std::string("[1][2]"), R"("[1][2]")", 0},
      {"JSON scalar text stays text", std::string("5"), R"("5")", 0},
      {"JSON string text stays text", std::string(R"("q")"), R"("\"q\"")", 0},
      {"list of int, bool, empty", List({1, true, boost::any()}), "[1,true,null]", 0},
      {"nested", Map({{"l", List({Map({{"k", List({})}}), ValueMap()})}}), R"({"l":[{"k":[]},{}]})",
       0},
      {"char", 'A', R"("A")", 0},
      {"zero char", '\0', R"("")", 0},
      {"unsigned char", static_cast<unsigned char>('z'), R"("z")", 0},
      {"char pointer", static_cast<char*>(letters), R"("hi")", 0},
      {"null char pointer", static_cast<char*>(nullptr), R"("")", 0},
      {"unsigned char pointer", static_cast<unsigned char*>(ubytes), R"("ub")", 0},
      {"wide text in UTF-8", std::wstring(L"Gr\u00fc\u00dfe \u20ac\U0001F600"),
       "\"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\xF0\x9F\x98\x80\"",
       0},
      {"escapes", std::string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")", 0},
      {"bool false", false, "false", 0},
      {"empty any", boost::any(), "null", 0},
      {"int", -5, "-5", 0},
      {"short", static_cast<short>(-7), "-7", 0},
      {"long", static_cast<long>(-2147483647L - 1), "-2147483648", 0},
      {"unsigned int", 4294967295u, "4294967295", 0},
      {"unsigned short", static_cast<unsigned short>(65535), "65535", 0},
      {"unsigned long", 4000000000ul, "4000000000", 0},
      {"float", 1.5f, "1.5", 0},
      {"double", 0.25, "0.25", 0},
      {"long long beyond 2^53 loses precision", (1LL << 53) + 1, "9.00719925474099e+15", 0},
      {"unsigned long long keeps its sign", std::numeric_limits<unsigned long long>::max(),
       "1.8446744073709552e+19", 0},
      {"NaN prints as null", std::nan(""), "null", 0},
      {"unsupported element", Map({{"v", std::vector<int>{1}}}), R"({"v":"UNSUPPORTED_TYPE"})", 0},
      {"unsupported element in a list", List({std::vector<int>{1}, 2}), R"(["UNSUPPORTED_TYPE",2])",
       0},
      {"unsupported value", std::vector<int>{1}, R"("UNSUPPORTED_TYPE")", -16},
      {"const char pointer is not in the table", static_cast<const char*>("x"),
       R"("UNSUPPORTED_TYPE")", -16},
      // Invalid UTF-8 never reaches the JSON text: each bad sequence is U+FFFD.
      {"invalid UTF-8 in a text",
       std::string("a\xFF"
                   "b\xC3"),
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"",
       0},
      {"overlong and surrogate forms", std::string("\xC0\xAF|\xED\xA0\x80"),
       "\"\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", 0},
      {"invalid UTF-8 in a key", Map({{std::string("k\xFE"), 1}}), "{\"k\xEF\xBF\xBD\":1}", 0},
      {"invalid UTF-8 inside embedded JSON", std::string("{\"k\":\"\x80\"}"),
       "{\"k\":\"\xEF\xBF\xBD\"}", 0},
      {"char above ASCII", static_cast<char>('\xE9'), "\"\xEF\xBF\xBD\"", 0},
      {"invalid UTF-8 past the first eight bytes", std::string("aaaaaaaaa\xFF" "bbbbbbb"),
       "\"aaaaaaaaa\xEF\xBF\xBD" "bbbbbbb\"", 0},
      {"invalid UTF-8 as the last byte of a long text", std::string(16, 'a') + "\x80",
       "\"" + std::string(16, 'a') + "\xEF\xBF\xBD\"", 0},
  };
  // Every row shares one serialiser, so the rows also check that a failing row (-16) leaves it
  // usable for the next.
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as "unchanged" so that a row whose output was left untouched cannot match its
    // expected text.
    std::string out = "unchanged";
    EXPECT_EQ(s->serializeToString(c.value, out), c.code);
    EXPECT_EQ(out, c.json);
  }
}

TEST_F(SerializerTest, TheThreeFormsPrintTheSameText) {
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  // The name holds "é" as two UTF-8 bytes on each side. The narrow forms keep those bytes, and the
  // wide form must decode each pair to one U+00E9. "n" sorts before "name" because it is a prefix
  // of it.
  const ValueMap value = Map({{"name", std::string("\xC3\xA9t\xC3\xA9")}, {"n", 3}});
  const std::string expected = "{\"n\":3,\"name\":\"\xC3\xA9t\xC3\xA9\"}";

  std::string narrow;
  ASSERT_EQ(s->serializeToString(value, narrow), 0);
  EXPECT_EQ(narrow, expected);

  std::wstring wide = L"old";
  ASSERT_EQ(s->serializeToWideString(value, wide), 0);
  EXPECT_EQ(wide, L"{\"n\":3,\"name\":\"\u00e9t\u00e9\"}");

  char* buffer = nullptr;
  int length = -1;
  // The buffer's length counts no terminator, yet buffer[length] must be '\0', so length + 1 bytes
  // are handed out; they are released with delete[].
  ASSERT_EQ(s->serializeToBuffer(value, &buffer, &length), 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buffer, length), expected);
  EXPECT_EQ(buffer[length], '\0');
  delete[] buffer;

  // -16 reaches every form, with the text printed.
  EXPECT_EQ(s->serializeToWideString(std::vector<int>(), wide), -16);
  // -16 still fills the wide output with the printed text, as serializeToString does.
  EXPECT_EQ(wide, L"\"UNSUPPORTED_TYPE\"");
  ASSERT_EQ(s->serializeToBuffer(std::vector<int>(), &buffer, &length), -16);
  EXPECT_EQ(std::string(buffer, length), "\"UNSUPPORTED_TYPE\"");
  delete[] buffer;

  // A null buffer pointer or a null length pointer each give -2.
  EXPECT_EQ(s->serializeToBuffer(value, nullptr, &length), -2);
  EXPECT_EQ(s->serializeToBuffer(value, &buffer, nullptr), -2);
}

// The type name is matched without regard to case but otherwise exactly, so a trailing space gives
// -3. An empty or null name, or a null out pointer, gives -2.
TEST_F(SerializerTest, FactoryTypes) {
  IDataSerializerFactory* factory = NewDataSerializerFactory();
  ASSERT_NE(factory, nullptr);
  struct Case {
    const char* type;
    bool withOut;
    int code;
  };
  const Case cases[] = {{"json", true, 0},   {"JSON", true, 0},   {"jSoN", true, 0},
                        {"xml", true, -3},   {"json ", true, -3}, {"", true, -2},
                        {nullptr, true, -2}, {"json", false, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type != nullptr ? c.type : "(null)");
    IDataSerializer* s = nullptr;
    EXPECT_EQ(factory->createSerializer(c.type, c.withOut ? &s : nullptr), c.code);
    // The out pointer starts null and must be set only on success, so a failed create never hands
    // out a serialiser.
    EXPECT_EQ(s != nullptr, c.code == 0);
    if (s != nullptr) s->destroy();
  }
  factory->destroy();
}

// An empty program folder holds no cjson.so: the factory still makes the serialiser, but init()
// returns -43 and logs it.
TEST_F(SerializerTest, WithoutTheLibraryInitFailsAndNothingIsPrinted) {
  const std::wstring empty = vp::JoinPath(Root(), L"Program Files/empty");
  ASSERT_EQ(vp::CreateDirectories(empty), vp::kErrorSuccess);
  UseProgramFolder(empty);
  IDataSerializer* s = Make(-43);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(Logged("Failed to intialize formatter with error -43"));
  std::string out = "unchanged";
  // After a failed init every form returns -1 and leaves its outputs exactly as they were,
  // including the length.
  EXPECT_EQ(s->serializeToString(1, out), -1);
  EXPECT_EQ(out, "unchanged");
  char* buffer = nullptr;
  int length = 7;
  EXPECT_EQ(s->serializeToBuffer(1, &buffer, &length), -1);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 7);
}

TEST_F(SerializerTest, PlainJsonLibraryLacksTheAddedFunctions) {
  // The system's cJSON alone, under the module's name.
  const std::wstring folder = vp::JoinPath(Root(), L"Program Files/plain");
  ASSERT_EQ(vp::CreateDirectories(folder), vp::kErrorSuccess);
  // A byte copy of the system cJSON under the module's file name loads, but it lacks
  // is_JSONobjectORlist and cJSON_FreeItem, so init() gives -44 instead of the -43 of a missing
  // file.
  WriteBytes(vp::JoinPath(folder, kJsonLibraryName),
             ReadBytes(vp::Utf8ToWide(CJSON_SYSTEM_LIBRARY)));
  UseProgramFolder(folder);
  IDataSerializer* s = Make(-44);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(Logged("Failed to intialize formatter with error -44"));
  std::wstring out = L"unchanged";
  EXPECT_EQ(s->serializeToWideString(true, out), -1);
  EXPECT_EQ(out, L"unchanged");
}

// The folder holds the test double whose cJSON_PrintUnformatted returns NULL. Every other function
// resolves, so init() succeeds with 0.
TEST_F(SerializerTest, NoPrintedTextIsNothingPrinted) {
  // A JSON library whose printer fails (as on an allocation failure).
  UseProgramFolder(vp::Utf8ToWide(FAILING_PRINT_FOLDER));
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  std::string out = "unchanged";
  // A printer that returns nothing makes each form return -1 without touching its outputs,
  // whatever the value.
  EXPECT_EQ(s->serializeToString(Map({{"a", List({1, 2})}}), out), -1);
  EXPECT_EQ(out, "unchanged");
  std::wstring wide = L"unchanged";
  EXPECT_EQ(s->serializeToWideString(std::string("x"), wide), -1);
  EXPECT_EQ(wide, L"unchanged");
  char* buffer = nullptr;
  int length = 0;
  EXPECT_EQ(s->serializeToBuffer(1, &buffer, &length), -1);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(SerializerTest, SerializersKeepTheirLibraryUntilTheirOwnDestroy) {
  IDataSerializer* first = Make();
  IDataSerializer* second = Make();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A serialiser that is already initialised answers a second init() with 0.
  EXPECT_EQ(second->init(), 0);  // a second init keeps what the first resolved
  // Taken out of made_ before it is destroyed by hand, so TearDown does not destroy it again.
  made_.erase(made_.begin());
  first->destroy();
  std::string out;
  // Still printing after the first serialiser is destroyed shows that each serialiser holds its
  // own handle on the module. The text "[1]" is embedded as an array, which gives "[[1]]".
  EXPECT_EQ(second->serializeToString(List({std::string("[1]")}), out), 0);
  EXPECT_EQ(out, "[[1]]");
}

// The module's own added function, called as a caller of cjson.so would.
TEST_F(SerializerTest, ModuleAcceptsOnlyAWholeObjectOrArray) {
  // Loads the module straight from the binary folder, bypassing the serialiser and the program
  // folder.
  vp::ModuleHandle module;
  ASSERT_EQ(vp::Module::Load(vp::JoinPath(BinFolder(), kJsonLibraryName), module), 0);
  auto parse = module->GetExportAs<cJSON* (*)(const char*)>("is_JSONobjectORlist");
  auto free = module->GetExportAs<void (*)(void*)>("cJSON_FreeItem");
  auto print = module->GetExportAs<decltype(&::cJSON_PrintUnformatted)>("cJSON_PrintUnformatted");
  auto del = module->GetExportAs<decltype(&::cJSON_Delete)>("cJSON_Delete");
  // All four functions must resolve, or calling through them below would jump through a null
  // pointer.
  ASSERT_TRUE(parse && free && print && del);
  struct Case {
    const char* text;
    const char* printed;  // null: refused
  };
  // Accepted: one whole object or array, with white space around it allowed, printed back compact.
  // Refused: trailing text, two containers, scalars, empty text, unterminated text and trailing
  // commas.
  const Case cases[] = {
      {"{\"a\":1}", "{\"a\":1}"},
      {" [1, {\"b\":null}]\n", "[1,{\"b\":null}]"},
      {"{}", "{}"},
      {"{\"a\":1} and more", nullptr},
      {"[1]]", nullptr},
      {"{\"a\":1}{}", nullptr},
      {"\"text\"", nullptr},
      {"42", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"{", nullptr},
      {"[1,]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cJSON* item = parse(c.text);
    if (c.printed == nullptr) {
      EXPECT_EQ(item, nullptr);
      continue;
    }
    ASSERT_NE(item, nullptr);
    char* text = print(item);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.printed);
    // The printed text is released with the module's cJSON_FreeItem and the tree with its
    // cJSON_Delete, so both go back to the module that allocated them.
    free(text);
    del(item);
  }
  // A null text is refused rather than read, and freeing null must return quietly; the reference
  // printer below relies on this second rule.
  EXPECT_EQ(parse(nullptr), nullptr);
  free(nullptr);
}

// What cJSON alone makes of a text value, through cjson.so's own functions:
// the object or array the text holds, printed, else the quoted text.
class CjsonPath {
 public:
  // A constructor cannot ASSERT, so a failed load only records the failure. The function pointers
  // then stay null, loaded() is false, and each test stops on ASSERT_TRUE(cjson.loaded()).
  CjsonPath() {
    EXPECT_EQ(vp::Module::Load(vp::JoinPath(BinFolder(), kJsonLibraryName), module_), 0);
    if (module_ == nullptr) return;
    parse_ = module_->GetExportAs<cJSON* (*)(const char*)>("is_JSONobjectORlist");
    quote_ = module_->GetExportAs<decltype(&::cJSON_CreateString)>("cJSON_CreateString");
    print_ = module_->GetExportAs<decltype(&::cJSON_PrintUnformatted)>("cJSON_PrintUnformatted");
    delete_ = module_->GetExportAs<decltype(&::cJSON_Delete)>("cJSON_Delete");
    free_ = module_->GetExportAs<void (*)(void*)>("cJSON_FreeItem");
  }
  bool loaded() const { return parse_ && quote_ && print_ && delete_ && free_; }
  // `text` as the serialiser sees it: its valid UTF-8 form, each NUL as
  // U+FFFD (cJSON's texts would end there).
  static std::string Mended(const std::string& text) {
    // Invalid UTF-8 is mended first, then each NUL is replaced. The next search starts at the
    // three replacement bytes, which hold no NUL. For example, "a\0b" becomes "a", EF BF BD, "b".
    std::string valid = ValidUtf8(text);
    for (std::size_t at = valid.find('\0'); at != std::string::npos; at = valid.find('\0', at)) {
      valid.replace(at, 1, "\xEF\xBF\xBD");
    }
    return valid;
  }
  std::string Print(const std::string& text) const {
    const std::string valid = Mended(text);
    // An escaped NUL in JSON text is read as U+FFFD too.
    std::string parsed = valid;
    // Steps past each backslash and the character it escapes, so that in an escaped backslash
    // followed by "u0000" the second backslash is never taken as the start of an escape.
    for (std::size_t at = parsed.find('\\'); at != std::string::npos;
         at = parsed.find('\\', at + 2)) {
      if (parsed.compare(at, 6, "\\u0000") == 0) parsed.replace(at + 2, 4, "FFFD");
    }
    cJSON* item = parse_(parsed.c_str());
    // Text that is not one whole object or array is quoted from `valid`, not from `parsed`, so an
    // escaped NUL in such text stays exactly as it was written.
    if (item == nullptr) item = quote_(valid.c_str());
    char* printed = print_(item);
    // A failed print becomes a marker that no serialiser output equals, so the comparison fails
    // visibly instead of reading null.
    std::string out = printed != nullptr ? printed : "(nothing printed)";
    // `printed` may be null here, which the module's free accepts (see the test above).
    free_(printed);
    delete_(item);
    return out;
  }

 private:
  vp::ModuleHandle module_;
  cJSON* (*parse_)(const char*) = nullptr;
  decltype(&::cJSON_CreateString) quote_ = nullptr;
  decltype(&::cJSON_PrintUnformatted) print_ = nullptr;
  decltype(&::cJSON_Delete) delete_ = nullptr;
  void (*free_)(void*) = nullptr;
};

// Nested(3) gives "[[[]]]": arrays `depth` levels deep, for probing the depth limit.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Texts already in cJSON's compact form are embedded without a parse; every
// text, taken that way or not, prints exactly as cJSON's parse and print.
TEST_F(SerializerTest, CompactJsonTextPrintsAsCjsonPrintsIt) {
  // `shortcut` is whether CompactJsonContainerLength accepts the mended text, meaning the text is
  // embedded without being parsed.
  struct Case {
    std::string text;
    bool shortcut;  // embedded without cJSON's parse
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {"[]", true},
      {R"({"a":{"b":[true,false,null,"",{}]},"c":[[],[[]]]})", true},
      {R"({"a":1,"a":2})", true},  // duplicate keys are kept, in order
      {R"({"":""})", true},
      {R"(["a\"b\\c","\b\f\n\r\t"])", true},
      {R"(["\u0001\u000b\u001f\u000e"])", true},
      {R"({"k\n\u0002":1})", true},
      {"[\"/\",\"\x7f\",\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", true},
      {"[0,-1,7,2147483647,-2147483648]", true},
      // Escapes cJSON prints another way.
      {R"(["\u001F"])", false},
      {R"(["\u0000"])", false},
      {R"(["a\u0000b"])", false},
      {R"(["\u0008","\u0009","\u000a","\u000c","\u000d"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u00e9"])", false},
      {R"(["\ud83d\ude00"])", false},
      {R"(["\ud800"])", false},
      {R"(["\/"])", false},
      {R"(["\x"])", false},
      {"[\"a\x01\"]", false},
      {"[\"tab\there\"]", false},
      // Numbers cJSON prints another way, or not as integers.
      {"[2147483648]", false},
      {"[-2147483649]", false},
      {"[12345678901]", false},
      {"[-0]", false},
      {"[01]", false},
      {"[00]", false},
      {"[-01]", false},
      {"[1.0]", false},
      {"[1.5]", false},
      {"[0.1]", false},
      {"[1e2]", false},
      {"[1E+2]", false},
      {"[+1]", false},
      {"[-]", false},
      {"[1-]", false},
      {"[0x10]", false},
      {"[123456789012345678901234567890]", false},
      {"[1e400]", false},
      // Literals.
      {"[tru]", false},
      {"[True]", false},
      {"[nulls]", false},
      {"[falsee]", false},
      // White space, before, inside or after.
      {"[ 1]", false},
      {R"({"a": 1})", false},
      {" []", false},
      {"[]\n", false},
      {"\x01[1]\x1f", false},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {"\xEF\xBB\xBF", false},
      {"\x7f[1]", false},
      // Not one whole object or array.
      {"[]x", false},
      {"[][]", false},
      {R"({"a":1}})", false},
      {"[1]]", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {"{a:1}", false},
      {R"({"a":1,})", false},
      {R"({"a":1])", false},
      {"[1}", false},
      {"[", false},
      {"{", false},
      {R"(["abc)", false},
      {R"(["abc\)", false},
      {R"(["\u00)", false},
      {R"(["\u001)", false},
      {"\"x\"", false},
      {"1", false},
      {"true", false},
      {"", false},
      // Nesting: deep texts take the parse, which refuses beyond its limit.
      {Nested(kMaxCompactJsonDepth), true},
      {Nested(kMaxCompactJsonDepth + 1), false},
      {Nested(1001), false},
      // A NUL and invalid UTF-8 become U+FFFD first.
      {std::string("[1]\0x", 5), false},
      {std::string("\0[1]", 4), false},
      {std::string("[\"a\0\"]", 6), true},
      {"[\"\x80\xC3\"]", true},
      {"{\"\xFF\":\"\xED\xA0\x80\"}", true},
  };
  CjsonPath cjson;
  ASSERT_TRUE(cjson.loaded());
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    // The shortcut is judged on the mended text, because that is what the serialiser checks after
    // it replaces NULs and invalid UTF-8.
    const std::string valid = CjsonPath::Mended(c.text);
    EXPECT_EQ(CompactJsonContainerLength(valid.c_str()) != 0, c.shortcut);
    std::string out;
    // Wrapping the text in a list makes it an element, so the output is the cJSON form inside
    // brackets.
    ASSERT_EQ(s->serializeToString(List({c.text}), out), 0);
    EXPECT_EQ(out, "[" + cjson.Print(c.text) + "]");
    // A text the shortcut takes must come out byte for byte as its mended form.
    if (c.shortcut) EXPECT_EQ(out, "[" + valid + "]");
  }
  // A null text is never taken.
  EXPECT_EQ(CompactJsonContainerLength(nullptr), 0u);
}

// Mutations of compact texts, one to three byte edits each, with bytes that
// matter to JSON: the serialiser prints each as cJSON does, and every text
// the shortcut takes is printed back unchanged by cJSON.
TEST_F(SerializerTest, CompactJsonShortcutAgreesWithCjsonOnMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"name":"pkg","ver":"1.2","n":-2147483648,"ok":true,"x":null,"l":[0,1,[],{}],"f":false})",
      R"(["a\"b\\c\b\f\n\r\t\u001f\u0001","/","e\u0002"])",
      "{\"k\":\"\xC3\xA9\xE2\x82\xAC\",\"d\":[[[{\"a\":[2147483647]}]]]}",
  };
  // Bytes that change how JSON reads: structural characters, number characters, letters of the
  // literals and of escapes, white space, control bytes, DEL, a lone continuation byte and a lead
  // byte.
  const std::string alphabet = "{}[]\":,\\/-+.0123456789eEtrufalsnbu \t\n\x01\x1f\x7f\x80\xC3";
  CjsonPath cjson;
  ASSERT_TRUE(cjson.loaded());
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  std::mt19937 random(26);  // fixed: the same texts every run
  int shortcuts = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = seeds[random() % seeds.size()];
    // One to three edits, each an insert, an erase or a replacement at a random position.
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, so an insert can append at the end; an erase or
      // replacement there does nothing.
      const std::size_t at = random() % (text.size() + 1);
      const char byte = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, byte);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = byte;
          break;
      }
    }
    SCOPED_TRACE(text);
    // Judged on the raw text. The alphabet holds no NUL, but it can bring invalid UTF-8.
    const std::size_t taken = CompactJsonContainerLength(text.c_str());
    if (taken != 0) {
      ++shortcuts;
      // A taken text must be one container that spans the whole text, never a leading part of it.
      ASSERT_EQ(taken, std::strlen(text.c_str()));
      // A shortcut text must be one that cJSON parses and prints back unchanged, once it is mended
      // to valid UTF-8.
      ASSERT_EQ(cjson.Print(text), ValidUtf8(text.c_str()).c_str());
    }
    std::string out;
    ASSERT_EQ(s->serializeToString(List({text}), out), 0);
    // Every mutated text, taken or not, must print exactly as cJSON's own parse and print would.
    ASSERT_EQ(out, "[" + cjson.Print(text) + "]");
  }
  // Many of them still take the shortcut (a byte inside a string, a digit).
  EXPECT_GT(shortcuts, 3000);
}

// A NUL in a text or key, or escaped in embedded JSON, never ends it early:
// it reaches the JSON text as U+FFFD and everything after it is kept. An
// outside reader (Python's json) reads each printed text back whole.
TEST_F(SerializerTest, NulsInTextsAndKeysArriveAsReplacementCharacters) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    boost::any value;
    std::string read;  // as Python reads it, printed again in ASCII with sorted keys
  };
  const std::vector<Case> cases = {
      {"NUL at the start", "\0ab"s, R"(["\ufffdab"])"},
      {"NUL in the middle", "a\0b"s, R"(["a\ufffdb"])"},
      {"NUL at the end", "ab\0"s, R"(["ab\ufffd"])"},
      {"only NULs", "\0\0"s, R"(["\ufffd\ufffd"])"},
      {"NUL past the first eight bytes", "abcdefghij\0k"s, R"(["abcdefghij\ufffdk"])"},
      {"NUL beside invalid UTF-8", "\xFF\0\xC3"s, R"(["\ufffd\ufffd\ufffd"])"},
      {"NUL beside valid UTF-8", "\xC3\xA9\0\xE2\x82\xAC"s, R"(["\u00e9\ufffd\u20ac"])"},
      {"wide NUL at the start", std::wstring(L"\0ab", 3), R"(["\ufffdab"])"},
      {"wide NUL in the middle", std::wstring(L"a\0\u00e9", 3), R"(["a\ufffd\u00e9"])"},
      {"wide NUL at the end", std::wstring(L"ab\0", 3), R"(["ab\ufffd"])"},
      {"key with NUL at the start", Map({{"\0k"s, 1}}), R"([{"\ufffdk":1}])"},
      {"key with NUL in the middle", Map({{"k\0y"s, 1}}), R"([{"k\ufffdy":1}])"},
      {"key with NUL at the end", Map({{"k\0"s, 1}}), R"([{"k\ufffd":1}])"},
      {"keys differing after a NUL stay apart", Map({{"k\0a"s, 1}, {"k\0b"s, 2}}),
       R"([{"k\ufffda":1,"k\ufffdb":2}])"},
      {"escaped NUL in embedded compact JSON", R"({"a":"x\u0000y"})"s,
       R"([{"a":"x\ufffdy"}])"},
      {"escaped NUL in embedded JSON with spaces", R"({"a": "\u0000y\u0000"})"s,
       R"([{"a":"\ufffdy\ufffd"}])"},
      {"escaped NUL in an embedded key", R"({"\u0000k":[1]})"s, R"([{"\ufffdk":[1]}])"},
      {"escaped backslash before u0000 is no NUL", R"({"a":"\\u0000"})"s,
       R"([{"a":"\\u0000"}])"},
      {"escaped NUL in text that is no JSON stays as written", R"({"a":"\u0000")"s,
       R"(["{\"a\":\"\\u0000\""])"},
      {"raw NUL inside embedded JSON", "{\"a\":\"x\0y\"}"s, R"([{"a":"x\ufffdy"}])"},
  };
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  std::string lines;
  for (const Case& c : cases) {
    std::string out;
    // Each value is wrapped in a list; an output holding a newline would split into two lines for
    // the reader below, so none may hold one.
    ASSERT_EQ(s->serializeToString(List({c.value}), out), 0) << c.name;
    ASSERT_EQ(out.find('\n'), std::string::npos) << c.name;
    lines += out + "\n";
  }
  const std::wstring file = vp::JoinPath(Root(), L"printed.txt");
  WriteBytes(file, lines);
  int status = -1;
  // Python reads each line as one JSON document and prints it again with sorted keys and no
  // spaces; a status other than 0 means some line was not valid JSON or not valid UTF-8.
  const std::string read = RunCommand(
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1],encoding=\"utf-8\"):\n"
      "  print(json.dumps(json.loads(line),sort_keys=True,separators=(\",\",\":\")))' " +
          ShellQuote(vp::NativePathUtf8(file)),
      status);
  ASSERT_EQ(status, 0) << read;
  const std::vector<std::string> readLines = [&] {
    std::vector<std::string> split;
    std::size_t from = 0;
    // Splits on newlines; every line written ends in one, so the split loses nothing.
    for (std::size_t end; (end = read.find('\n', from)) != std::string::npos; from = end + 1) {
      split.push_back(read.substr(from, end - from));
    }
    return split;
  }();
  // Equal counts show that no printed text was lost or split in two.
  ASSERT_EQ(readLines.size(), cases.size()) << read;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(readLines[i], cases[i].read) << cases[i].name;
  }

  // A text of a million NULs keeps every one of them.
  std::string out;
  // Each NUL becomes three bytes of U+FFFD, and the quotes add two: 3 × 1,048,576 + 2 = 3,145,730
  // bytes.
  ASSERT_EQ(s->serializeToString(std::string(1 << 20, '\0'), out), 0);
  ASSERT_EQ(out.size(), 3u * (1u << 20) + 2);
  EXPECT_EQ(out.substr(0, 7), "\"\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A plain test, not using the fixture: the list names one export for each field of JsonFunctions,
// and all must be found in the module loaded from the binary folder.
TEST(SerializerModule, EveryFunctionTheSerializerResolvesIsReachable) {
  vp::ModuleHandle module;
  ASSERT_EQ(vp::Module::Load(vp::JoinPath(BinFolder(), kJsonLibraryName), module), 0);
  // Everything the serialiser resolves is reachable through the module.
  for (const char* name :
       {"cJSON_Delete", "cJSON_CreateArray", "cJSON_CreateObject", "cJSON_CreateTrue",
        "cJSON_CreateFalse", "cJSON_CreateNull", "cJSON_AddItemToArray", "cJSON_AddItemToObject",
        "is_JSONobjectORlist", "cJSON_CreateString", "cJSON_CreateNumber", "cJSON_PrintUnformatted",
        "cJSON_FreeItem"}) {
    EXPECT_NE(module->GetExport(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace vexa::testkit
