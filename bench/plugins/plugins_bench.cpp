// Cost of the scripting interface's service objects and Registry class.
//
// invoke: a script calls obj:invoke('echo', t) on testechoextn, with t of 1,
// 10 or 100 entries, each a table three levels deep; the call converts t into
// the value tree, crosses into the plug-in, and converts the echoed output
// back into a script table. The anchor, in the same run, is the same two
// conversions written directly on the plain Lua C API, called from the script
// as a C function.
//
// enumacctofilter: a script calls Registry.enumacctofilter over a key of
// 1,000 subkeys with 20 values each (one required and one excluded name).
// The anchor is the same walk made directly on the platform registry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <boost/any.hpp>
#include <lua.hpp>

#include "ContentProcessor.h"
#include "Engine.h"
#include "PluginMgr.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;
using AnyMap = std::map<std::string, boost::any>;

constexpr int kSubKeys = 1000;
constexpr int kValuesPerKey = 20;
constexpr wchar_t kAccounts[] = L"SOFTWARE\\VexaBench\\Accounts";

// --- The anchor's conversions on the plain C API -----------------------------

void PlainToMap(lua_State* L, int index, AnyMap& out, int depth) {
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string key;
    if (lua_type(L, -2) == LUA_TSTRING) {
      key = lua_tostring(L, -2);
    } else if (lua_type(L, -2) == LUA_TNUMBER) {
      char text[16];
      std::snprintf(text, sizeof text, "%u",
                    static_cast<unsigned>(static_cast<long long>(lua_tonumber(L, -2))));
      key = text;
    }
    switch (lua_type(L, -1)) {
      case LUA_TSTRING:
        out[key] = std::string(lua_tostring(L, -1));
        break;
      case LUA_TNUMBER:
        out[key] = static_cast<unsigned long>(static_cast<long long>(lua_tonumber(L, -1)));
        break;
      case LUA_TTABLE: {
        AnyMap nested;
        if (depth < 64) PlainToMap(L, lua_gettop(L), nested, depth + 1);
        out[key] = std::move(nested);
        break;
      }
      default:
        out[key] = int{0};
    }
    lua_pop(L, 1);
  }
}

void PlainPushMap(lua_State* L, const AnyMap& map) {
  lua_createtable(L, 0, static_cast<int>(map.size()));
  for (const auto& entry : map) {
    lua_pushlstring(L, entry.first.data(), entry.first.size());
    if (const std::string* text = boost::any_cast<std::string>(&entry.second)) {
      lua_pushlstring(L, text->data(), text->size());
    } else if (const unsigned long* number = boost::any_cast<unsigned long>(&entry.second)) {
      lua_pushnumber(L, static_cast<lua_Number>(*number));
    } else if (const AnyMap* nested = boost::any_cast<AnyMap>(&entry.second)) {
      PlainPushMap(L, *nested);
    } else {
      lua_pushnumber(L, 0);
    }
    lua_rawset(L, -3);
  }
}

// plain_echo(t): code, table, code, as invoke gives them.
int PlainEcho(lua_State* L) {
  AnyMap input;
  if (lua_type(L, 1) == LUA_TTABLE) PlainToMap(L, 1, input, 1);
  AnyMap output(input);
  lua_pushnumber(L, 0);
  PlainPushMap(L, output);
  lua_pushnumber(L, 0);
  return 3;
}

// --- The machine ---------------------------------------------------------------

struct Machine {
  fs::path root, program;
  Telemetry::ContentProcessor* processor = nullptr;

  Machine() {
    char pattern[] = "/tmp/vexa-plugins-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    program = root / "prog";
    fs::create_directories(program / "extensions");
    ::setenv("VEXA_ROOT", root.c_str(), 1);
    ::unsetenv("VEXA_TEST_RECORD");
    vp::SetMachineRootForTesting(vp::Utf8ToWide(root.string()));
    for (const auto& entry : fs::directory_iterator(VEXA_PROGRAM_FOLDER)) {
      if (entry.path().extension() == ".so")
        fs::create_symlink(entry.path(), program / entry.path().filename());
    }
    fs::copy_file(fs::path(VEXA_TEST_PLUGIN_DIR) / "testechoextn.so",
                  program / "extensions" / "testechoextn.so");
    vp::SetProgramFolderForTesting(vp::Utf8ToWide(program.string()));
    Telemetry::SetEngineFolderForTesting(vp::Utf8ToWide(program.string()));

    // 1,000 accounts of 20 values; every third lacks the required name, every
    // fifth has the excluded one.
    std::wstring text;
    for (int i = 0; i < kSubKeys; ++i) {
      text += L"[HKEY_LOCAL_MACHINE\\" + std::wstring(kAccounts) + L"\\user" + std::to_wstring(i) +
              L"]\n";
      for (int v = 0; v < kValuesPerKey; ++v) {
        std::wstring name = L"V" + std::to_wstring(v);
        if (v == 0 && i % 3 == 0) name = L"Missing";
        if (v == 1 && i % 5 == 0) name = L"Beta";
        text += L"\"" + name + L"\"=\"x\"\n";
      }
    }
    if (vp::ImportRegistryText(text) != 0) std::abort();

    // No installed Config.xml: every library of the extensions folder is offered.
    processor = Telemetry::ContentProcessor::GetInstance();
    if (processor->InitScriptEngine() != 0) std::abort();
    if (Telemetry::PluginMgr::GetInstance()->Init() != 0) std::abort();
    lua_State* L = processor->state();
    lua_register(L, "plain_echo", &PlainEcho);
    const char* setup = R"lua(
      echo = scriptableserviceobject('echo')
      tables = {}
      for _, n in ipairs({1, 10, 100}) do
        local t = {}
        for i = 1, n do t['key' .. i] = { a = { b = 'value' .. i } } end
        tables[n] = t
      end
      function ours(n) return echo:invoke('echo', tables[n]) end
      function anchor(n) return plain_echo(tables[n]) end
      accounts = 'SOFTWARE\\VexaBench\\Accounts'
      function ours_walk() return Registry.enumacctofilter(Registry.HKLM, accounts, {'V0'}, {'Beta'}) end
    )lua";
    if (luaL_dostring(L, setup) != 0) {
      std::fprintf(stderr, "plugins_bench: %s\n", lua_tostring(L, -1));
      std::abort();
    }
  }
  ~Machine() {
    processor->UninitScriptEngine();
    processor->Release();
    if (Telemetry::PluginMgr* manager = Telemetry::PluginMgr::Current()) manager->Release();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// Calls the script function `name`(n) and checks what it gives.
void CallScript(benchmark::State& state, const char* name, int expectedResults) {
  lua_State* L = TheMachine().processor->state();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    lua_getglobal(L, name);
    lua_pushinteger(L, n);
    if (lua_pcall(L, 1, LUA_MULTRET, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      lua_settop(L, 0);
      break;
    }
    if (lua_gettop(L) != expectedResults) {
      state.SkipWithError("unexpected results");
      break;
    }
    lua_settop(L, 0);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Invoke_Ours(benchmark::State& state) { CallScript(state, "ours", 3); }
void BM_Invoke_AnchorPlainLuaApi(benchmark::State& state) { CallScript(state, "anchor", 3); }
BENCHMARK(BM_Invoke_Ours)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Invoke_AnchorPlainLuaApi)->Arg(1)->Arg(10)->Arg(100);

void BM_EnumAcctToFilter_Ours(benchmark::State& state) {
  lua_State* L = TheMachine().processor->state();
  for (auto _ : state) {
    lua_getglobal(L, "ours_walk");
    if (lua_pcall(L, 0, 1, 0) != 0 || !lua_istable(L, -1)) {
      state.SkipWithError("the walk failed");
      break;
    }
    state.counters["selected"] = static_cast<double>(lua_objlen(L, -1));
    lua_settop(L, 0);
  }
  state.SetItemsProcessed(state.iterations() * kSubKeys);
}

// The same walk on the platform registry: open the key, list its subkeys,
// read each one's value names, select.
void BM_EnumAcctToFilter_AnchorPlatformRegistry(benchmark::State& state) {
  TheMachine();
  for (auto _ : state) {
    vp::RegistryKey key;
    if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kAccounts, vp::RegistryAccess::Read,
                              vp::RegistryView::Default, key) != 0) {
      state.SkipWithError("no key");
      break;
    }
    std::vector<std::wstring> names;
    if (key.SubKeyNames(names) != 0) break;
    std::vector<std::string> selected;
    for (const std::wstring& name : names) {
      vp::RegistryKey subKey;
      if (key.OpenSubKey(name, vp::RegistryAccess::Read, subKey) != 0) continue;
      std::vector<vp::RegistryValue> values;
      if (subKey.Values(values) != 0) continue;
      bool required = false, excluded = false;
      for (const vp::RegistryValue& value : values) {
        const std::string text = vp::WideToUtf8(value.name);
        required = required || text == "V0";
        excluded = excluded || text == "Beta";
      }
      if (required && !excluded) selected.push_back(vp::WideToUtf8(name));
    }
    state.counters["selected"] = static_cast<double>(selected.size());
  }
  state.SetItemsProcessed(state.iterations() * kSubKeys);
}

BENCHMARK(BM_EnumAcctToFilter_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumAcctToFilter_AnchorPlatformRegistry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
