// The collector plug-in contract as the kit builds it, through testechoextn:
// exports, metadata, enumerators, the plug-in object and its service objects,
// values crossing the library boundary, and loading and unloading twice.
#include <cstdio>
#include <set>

#include "plugins_fixture.h"

namespace rules_test {
namespace {

using Telemetry::AnyList;
using Telemetry::AnyMap;

// Checks the collector plug-in contract by opening test plug-in libraries and calling their two
// exported functions. The fixture holds one library handle and the two export pointers that
// OpenPlugin fills: Load sets them, Unload closes the handle and clears it, and TearDown calls
// Unload so the library is closed after every test. Each test goes from the exports to the objects
// they hand out (metadata, enumerators, plug-in, service objects) and releases each object it gets
// before the library is closed. DynamicSymbols reads a library's exported names with the nm tool,
// not through the loader.
class PluginContractTest : public PluginsTest {
 protected:
  // The library loaded as the host loads it; its exports.
  void Load(const char* file = "testechoextn.so") {
    // Fills handle_, getPlugin_ and getMetaData_ in place from the path TestPlugin gives for the
    // file; the twice-loading test calls it again after each Unload.
    OpenPlugin(TestPlugin(file), handle_, getPlugin_, getMetaData_);
  }
  void Unload() {
    // Clearing the handle makes a second call, as from TearDown after a test's own Unload, do
    // nothing.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
  }
  void TearDown() override {
    Unload();
    PluginsTest::TearDown();
  }
  static std::set<std::string> DynamicSymbols(const fs::path& library) {
    std::set<std::string> names;
    // nm -D --defined-only lists only symbols the library defines in its dynamic table, so
    // imported symbols do not count; if popen fails the set stays empty and the comparison fails.
    FILE* pipe = ::popen(("nm -D --defined-only " + Q(library)).c_str(), "r");
    if (pipe == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      // The name is the last space-separated field: "0000000000001234 T GetPlugin\n" gives
      // "GetPlugin" once the newline is stripped; a line with no space gives npos, and npos + 1
      // wraps to 0, keeping the whole line.
      const std::size_t space = text.find_last_of(' ');
      std::string name = text.substr(space + 1);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      names.insert(name);
    }
    ::pclose(pipe);
    return names;
  }

  void* handle_ = nullptr;
  Telemetry::GetPluginFunction getPlugin_ = nullptr;
  Telemetry::GetMetaDataFunction getMetaData_ = nullptr;
};

TEST_F(PluginContractTest, APluginExportsExactlyItsTwoEntryPoints) {
  const std::set<std::string> expected = {"GetMetaData", "GetPlugin"};
  // testdupaextn uses the kit's macro alone; testechoextn records around it.
  for (const char* file : {"testdupaextn.so", "testechoextn.so"}) {
    // Equality, not inclusion: any extra exported name fails the test.
    EXPECT_EQ(DynamicSymbols(TestPlugin(file)), expected) << file;
  }
}

TEST_F(PluginContractTest, ExportsRefuseANullOutPointer) {
  Load();
  // -2 answers a null out pointer here, as it does for the enumerator getters and
  // PluginQueryService below.
  EXPECT_EQ(getPlugin_(nullptr), -2);
  EXPECT_EQ(getMetaData_(nullptr), -2);
}

TEST_F(PluginContractTest, MetaDataAndEnumerators) {
  Load();
  Telemetry::ICREPluginMetaData* meta = nullptr;
  ASSERT_EQ(getMetaData_(&meta), 0);
  ASSERT_NE(meta, nullptr);
  // Starting from "old" shows GetClassList replaces the text instead of appending; every class
  // name is followed by a comma, the last one included.
  std::string classes = "old";
  meta->GetClassList(classes);
  EXPECT_EQ(classes, "echo,mirror,");
  EXPECT_EQ(std::wstring(meta->GetPluginName()), L"testecho");

  EXPECT_EQ(meta->GetNewClassListEnumerator(nullptr), -2);
  EXPECT_EQ(meta->GetNewPropListEnumerator(nullptr), -2);

  Telemetry::IClassListEnumerator* names = nullptr;
  ASSERT_EQ(meta->GetNewClassListEnumerator(&names), 0);
  EXPECT_EQ(names->GetCount(), 2);
  std::string name = "untouched";
  // The bool form of GetNext writes the name and reports success; the no-argument form returns ""
  // once the list is exhausted, so an empty string marks the end.
  EXPECT_TRUE(names->GetNext(name));
  EXPECT_EQ(name, "echo");
  EXPECT_EQ(names->GetNext(), "mirror");
  EXPECT_EQ(names->GetNext(), "");
  EXPECT_FALSE(names->GetNext(name));
  EXPECT_EQ(name, "echo") << "the end leaves the name untouched";
  // Reset rewinds to the first name.
  names->Reset();
  EXPECT_EQ(names->GetNext(), "echo");
  names->Release();

  Telemetry::IPropListEnumerator* properties = nullptr;
  ASSERT_EQ(meta->GetNewPropListEnumerator(&properties), 0);
  std::wstring key, value;
  EXPECT_EQ(properties->GetCount(), 0);
  EXPECT_FALSE(properties->GetNext(key, value));
  properties->Release();

  // A null name yields an empty text and enters nothing; an absent name is
  // entered with an empty value.
  std::wstring text = L"x";
  meta->GetPropertyValue(nullptr, text);
  EXPECT_EQ(text, L"");
  ASSERT_EQ(meta->GetNewPropListEnumerator(&properties), 0);
  EXPECT_EQ(properties->GetCount(), 0);
  properties->Release();
  text = L"x";
  meta->GetPropertyValue(L"absent", text);
  EXPECT_EQ(text, L"");
  ASSERT_EQ(meta->GetNewPropListEnumerator(&properties), 0);
  EXPECT_EQ(properties->GetCount(), 1);
  EXPECT_TRUE(properties->GetNext(key, value));
  EXPECT_EQ(key, L"absent");
  properties->Release();
  meta->Release();
}

TEST_F(PluginContractTest, QueryServiceComparesNamesWithoutCase) {
  Load();
  Telemetry::ICREPlugin* plugin = nullptr;
  ASSERT_EQ(getPlugin_(&plugin), 0);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->PluginInitialize(), 0);

  struct Case {
    const char* name;
    std::int32_t result;
    const char* served;
  } cases[] = {
      {"ECHO", 0, "echo"},   {"Mirror", 0, "mirror"}, {"echo ", -15, nullptr},
      {"ech", -15, nullptr}, {"", -2, nullptr},       {nullptr, -2, nullptr},
  };
  // Names match without case but must match in full: a trailing space or a prefix gives -15, while
  // an empty or null name counts as a bad argument, -2.
  for (const Case& c : cases) {
    Telemetry::IScriptableServiceObject* object = nullptr;
    EXPECT_EQ(plugin->PluginQueryService(c.name, &object), c.result)
        << (c.name != nullptr ? c.name : "(null)");
    if (c.served != nullptr) {
      ASSERT_NE(object, nullptr);
      EXPECT_STREQ(object->getClassName(), c.served);
      object->release();
    } else {
      EXPECT_EQ(object, nullptr) << "nothing is stored on failure";
    }
  }
  EXPECT_EQ(plugin->PluginQueryService("echo", nullptr), -2);

  // Two calls make two objects; releasing one leaves the other working.
  Telemetry::IScriptableServiceObject* first = nullptr;
  Telemetry::IScriptableServiceObject* second = nullptr;
  ASSERT_EQ(plugin->PluginQueryService("echo", &first), 0);
  ASSERT_EQ(plugin->PluginQueryService("echo", &second), 0);
  EXPECT_NE(first, second);
  first->release();
  AnyMap input{{"k", std::string("v")}}, output;
  // The echo method copies its input to its output, so "k" comes back as "v" from the object still
  // alive.
  EXPECT_EQ(second->invokeMethod("echo", input, output), 0);
  EXPECT_EQ(boost::any_cast<std::string>(output["k"]), "v");

  // setProperty and unknown methods: -16, the output untouched.
  AnyList list;
  EXPECT_EQ(second->setProperty(input, list), -16);
  AnyMap untouched{{"keep", int{1}}};
  EXPECT_EQ(second->invokeMethod("nosuchmethod", input, untouched), -16);
  EXPECT_EQ(untouched.size(), 1u);
  second->release();

  // PluginInitialize at the start of the test is paired with PluginUninitialize before Release.
  EXPECT_EQ(plugin->PluginUninitialize(), 0);
  plugin->Release();
}

TEST_F(PluginContractTest, ValuesCrossTheLibraryBoundaryBothWays) {
  Load();
  Telemetry::ICREPlugin* plugin = nullptr;
  ASSERT_EQ(getPlugin_(&plugin), 0);
  Telemetry::IScriptableServiceObject* object = nullptr;
  ASSERT_EQ(plugin->PluginQueryService("echo", &object), 0);
  // Each entry has a different type (std::string, unsigned long, bool, nested map, list); the
  // "types" method maps each key to the type name the library sees.
  AnyMap input{{"s", std::string("text")},
               {"n", 7ul},
               {"b", true},
               {"m", AnyMap{{"inner", std::string("x")}}},
               {"l", AnyList{int{1}}}};
  AnyMap types;
  ASSERT_EQ(object->invokeMethod("types", input, types), 0);
  EXPECT_EQ(boost::any_cast<std::string>(types["s"]), "std::string");
  EXPECT_EQ(boost::any_cast<std::string>(types["n"]), "unsigned long");
  EXPECT_EQ(boost::any_cast<std::string>(types["b"]), "bool");
  EXPECT_EQ(boost::any_cast<std::string>(types["m"]), "map");
  EXPECT_EQ(boost::any_cast<std::string>(types["l"]), "list");
  AnyList values;
  // The other direction: getProperty must fill a list whose first element is the int -5 and whose
  // last is a map holding "k", both readable on the host side.
  ASSERT_EQ(object->getProperty(input, values), 0);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(boost::any_cast<int>(values.front()), -5);
  EXPECT_EQ(boost::any_cast<AnyMap>(values.back()).count("k"), 1u);
  object->release();
  plugin->Release();
}

TEST_F(PluginContractTest, LoadsAndUnloadsTwiceInOneProcess) {
  for (int cycle = 0; cycle < 2; ++cycle) {
    // Each cycle loads, checks the library is mapped, uses its metadata, releases it and unloads;
    // the RTLD_NOLOAD probe loads nothing and returns null only when the library is no longer
    // loaded.
    Load();
    EXPECT_TRUE(Mapped(TestPlugin("testechoextn.so")));
    Telemetry::ICREPluginMetaData* meta = nullptr;
    ASSERT_EQ(getMetaData_(&meta), 0);
    std::string classes;
    meta->GetClassList(classes);
    EXPECT_EQ(classes, "echo,mirror,");
    meta->Release();
    Unload();
    EXPECT_FALSE(Mapped(TestPlugin("testechoextn.so"))) << "cycle " << cycle;
    EXPECT_EQ(::dlopen(TestPlugin("testechoextn.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
  // Two cycles must leave two load records and two unload records.
  EXPECT_EQ(CountRecords("testechoextn|load"), 2);
  EXPECT_EQ(CountRecords("testechoextn|unload"), 2);
}

}  // namespace
}  // namespace rules_test
