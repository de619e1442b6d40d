// The hook-aware loader: which files count as found, what a refused load
// says, the content-load-failure flag, and that the chunk is loaded from the
// bytes the hook checked.
#include <string>
#include <vector>

#include "rules_fixture.h"

namespace rules_test {
namespace {

// A test hook: accepts files whose first line is "-- ok", hands back the bytes
// it read and then replaces the file on disk (as an attacker racing the load
// would), refuses everything else.
std::vector<std::string> g_calls;

int TestHook(const char* fileName, LuaHookFile* file, std::int32_t* offset) {
  g_calls.push_back(fileName != nullptr ? fileName : "(null)");
  if (fileName == nullptr) return 1;
  std::string bytes = ReadAll(fileName);
  if (bytes.rfind("-- ok", 0) != 0) return -19;
  WriteAll(fileName, "error('the file changed after its check')");
  *offset = 0;
  file->bytes = std::move(bytes);
  return 0;
}

class LuaHookTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    g_calls.clear();
    luaL_setCallback(&TestHook);
    L = luaL_newstate();
    luaL_openlibs(L);
    vexa::luahook::InstallLoaders(L);
    const std::string path = (content_ / "?.lua").string() + ";" + engine_.string();
    lua_getglobal(L, "package");
    lua_pushstring(L, path.c_str());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);
  }
  void TearDown() override {
    lua_close(L);
    RulesTest::TearDown();
  }
  // Runs source text; the error text, or "" on success.
  std::string Run(const std::string& source) {
    vexa::luahook::ClearContentLoadFailure(L);
    if (luaL_dostring(L, source.c_str()) != 0) {
      std::string message = lua_tostring(L, -1);
      lua_settop(L, 0);
      return message;
    }
    lua_settop(L, 0);
    return "";
  }
  std::string Global(const char* name) {
    lua_getglobal(L, name);
    std::string v = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(none)";
    lua_pop(L, 1);
    return v;
  }
  std::string File(const std::string& name) const { return (content_ / name).string(); }

  lua_State* L = nullptr;
};

TEST_F(LuaHookTest, AcceptedFilesRunFromTheCheckedBytes) {
  WriteContent("mod.lua", "-- ok\nloaded_as = ...\nreturn 'module value'");
  WriteContent("direct.lua", "-- ok\nresult = 'direct'\nreturn 40 + 2");
  EXPECT_EQ(Run("value = require('mod')"), "");
  EXPECT_EQ(Global("value"), "module value");
  EXPECT_EQ(Global("loaded_as"), "mod");

  WriteContent("direct.lua", "-- ok\nresult = 'direct'\nreturn 40 + 2");
  EXPECT_EQ(Run("answer = dofile('" + File("direct.lua") + "')"), "");
  EXPECT_EQ(Global("answer"), "42");

  WriteContent("direct.lua", "-- ok\nresult = 'loadfile'");
  EXPECT_EQ(Run("local f = assert(loadfile('" + File("direct.lua") + "')); f()"), "");
  EXPECT_EQ(Global("result"), "loadfile");
  EXPECT_FALSE(vexa::luahook::ContentLoadFailed(L));
  EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(LuaHookTest, RefusedOrUnopenableFilesSayWhatStockLuaSays) {
  WriteContent("bad.lua", "-- not signed\nreturn 1");
  fs::create_directories(content_ / "folder.lua");
  struct Case {
    std::string source;
    std::string message;  // the error must contain this
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"require('bad')",
       "error loading module 'bad' from file '" + File("bad.lua") + "':\n\tcannot open " +
           File("bad.lua"),
       true},
      {"dofile('" + File("bad.lua") + "')", "cannot open " + File("bad.lua"), true},
      {"local f, m = loadfile('" + File("bad.lua") + "'); error(m, 0)",
       "cannot open " + File("bad.lua"), true},
      {"dofile('" + File("missing.lua") + "')", "cannot open " + File("missing.lua"), true},
      {"dofile('" + File("folder.lua") + "')", "cannot open " + File("folder.lua"), true},
      {"dofile()", "cannot open stdin", false},
      // The engine folder itself is in the path, and a folder has the
      // module's file name: neither counts as found.
      {"require('nomod')", "module 'nomod' not found", false},
      {"require('folder')", "module 'folder' not found", false},
      // Only the loader decides; a script's own text does not.
      {"error('cannot open the pod bay doors')", "cannot open the pod bay doors", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string message = Run(c.source);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(vexa::luahook::ContentLoadFailed(L), c.flagged);
  }
}

TEST_F(LuaHookTest, MissingModuleListsOnlyRealCandidates) {
  const std::string message = Run("require('nomod')");
  EXPECT_NE(message.find("no file '" + File("nomod.lua") + "'"), std::string::npos) << message;
  EXPECT_NE(message.find("no file '" + engine_.string() + "'"), std::string::npos) << message;
  EXPECT_TRUE(g_calls.empty()) << "the hook is asked only about files that exist";
}

TEST(LuaHookWithoutHook, PlainFilesLoadAsStockLuaLoadsThem) {
  vexa::testkit::TemporaryMachineRoot root;
  luaL_setCallback(nullptr);
  const fs::path file = fs::path(Narrow(root.path())) / "plain.lua";
  WriteAll(file, "#!/usr/bin/lua\nreturn debug.getinfo(1, 'l').currentline");
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  vexa::luahook::InstallLoaders(L);
  ASSERT_EQ(vexa::luahook::LoadFile(L, file.string().c_str()), 0) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 2) << "the first line is skipped, line numbers stay";
  lua_close(L);
}

}  // namespace
}  // namespace rules_test
