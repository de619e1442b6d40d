// The JSON serialiser: the value-tree table, the three output forms, the
// factory, loading cjson.so, and the strict JSON test of the cjson.so module.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "DataSerializerJSON.h"
#include "EntryHandOuts.h"
#include "TelemetryCommonUtils/DataSerializer.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/system.h"
#include "platform/text.h"
#include "shared_fixture.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace TelemetryCommonUtils;

std::wstring BinFolder() {
  const char* bin = std::getenv("VEXA_BIN_DIR");
  return vp::Utf8ToWide(bin != nullptr && *bin != '\0' ? bin : PROGRAM_FOLDER);
}

class SerializerTest : public SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    ASSERT_FALSE(BinFolder().empty()) << "VEXA_BIN_DIR is not set";
    UseProgramFolder(BinFolder());
  }
  void TearDown() override {
    for (IDataSerializer* s : made_) s->destroy();
    made_.clear();
    vp::SetProgramFolderForTesting(L"");
    SharedLibraryTest::TearDown();
  }
  static void UseProgramFolder(const std::wstring& folder) {
    vp::SetProgramFolderForTesting(folder);
  }
  // A new "json" serialiser, destroyed at the end of the test; `init` is
  // expected to give `initCode`.
  IDataSerializer* Make(int initCode = 0) {
    IDataSerializerFactory* factory = NewDataSerializerFactory();
    EXPECT_NE(factory, nullptr);
    if (factory == nullptr) return nullptr;
    IDataSerializer* s = nullptr;
    EXPECT_EQ(factory->createSerializer("json", &s), 0);
    factory->destroy();
    if (s == nullptr) return nullptr;
    made_.push_back(s);
    EXPECT_EQ(s->init(), initCode);
    return s;
  }
  std::vector<IDataSerializer*> made_;
};

ValueMap Map(std::initializer_list<ValueMap::value_type> entries) { return ValueMap(entries); }
ValueList List(std::initializer_list<boost::any> elements) { return ValueList(elements); }

struct TreeCase {
  const char* name;
  boost::any value;
  std::string json;
  int code;
};

TEST_F(SerializerTest, ValueTreesPrintAsCompactJson) {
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
  };
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "unchanged";
    EXPECT_EQ(s->serializeToString(c.value, out), c.code);
    EXPECT_EQ(out, c.json);
  }
}

TEST_F(SerializerTest, TheThreeFormsPrintTheSameText) {
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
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
  ASSERT_EQ(s->serializeToBuffer(value, &buffer, &length), 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buffer, length), expected);
  EXPECT_EQ(buffer[length], '\0');
  delete[] buffer;

  // -16 reaches every form, with the text printed.
  EXPECT_EQ(s->serializeToWideString(std::vector<int>(), wide), -16);
  EXPECT_EQ(wide, L"\"UNSUPPORTED_TYPE\"");
  ASSERT_EQ(s->serializeToBuffer(std::vector<int>(), &buffer, &length), -16);
  EXPECT_EQ(std::string(buffer, length), "\"UNSUPPORTED_TYPE\"");
  delete[] buffer;

  EXPECT_EQ(s->serializeToBuffer(value, nullptr, &length), -2);
  EXPECT_EQ(s->serializeToBuffer(value, &buffer, nullptr), -2);
}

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
    EXPECT_EQ(s != nullptr, c.code == 0);
    if (s != nullptr) s->destroy();
  }
  factory->destroy();
}

TEST_F(SerializerTest, WithoutTheLibraryInitFailsAndNothingIsPrinted) {
  const std::wstring empty = vp::JoinPath(Root(), L"Program Files/empty");
  ASSERT_EQ(vp::CreateDirectories(empty), vp::kErrorSuccess);
  UseProgramFolder(empty);
  IDataSerializer* s = Make(-43);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(Logged("Failed to intialize formatter with error -43"));
  std::string out = "unchanged";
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

TEST_F(SerializerTest, NoPrintedTextIsNothingPrinted) {
  // A JSON library whose printer fails (as on an allocation failure).
  UseProgramFolder(vp::Utf8ToWide(FAILING_PRINT_FOLDER));
  IDataSerializer* s = Make();
  ASSERT_NE(s, nullptr);
  std::string out = "unchanged";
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
  EXPECT_EQ(second->init(), 0);  // a second init keeps what the first resolved
  made_.erase(made_.begin());
  first->destroy();
  std::string out;
  EXPECT_EQ(second->serializeToString(List({std::string("[1]")}), out), 0);
  EXPECT_EQ(out, "[[1]]");
}

// The module's own added function, called as a caller of cjson.so would.
TEST_F(SerializerTest, ModuleAcceptsOnlyAWholeObjectOrArray) {
  vp::ModuleHandle module;
  ASSERT_EQ(vp::Module::Load(vp::JoinPath(BinFolder(), kJsonLibraryName), module), 0);
  auto parse = module->GetExportAs<cJSON* (*)(const char*)>("is_JSONobjectORlist");
  auto free = module->GetExportAs<void (*)(void*)>("cJSON_FreeItem");
  auto print = module->GetExportAs<decltype(&::cJSON_PrintUnformatted)>("cJSON_PrintUnformatted");
  auto del = module->GetExportAs<decltype(&::cJSON_Delete)>("cJSON_Delete");
  ASSERT_TRUE(parse && free && print && del);
  struct Case {
    const char* text;
    const char* printed;  // null: refused
  };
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
    free(text);
    del(item);
  }
  EXPECT_EQ(parse(nullptr), nullptr);
  free(nullptr);
}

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
