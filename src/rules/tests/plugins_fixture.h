// Fixture of the scripting interface's tests: the engine runs from the
// program folder (so its Config.xml, its extensions folder and vexashared.so
// lie together, as installed), the test plug-ins and invoketarget.so are at
// hand, each plug-in records what happens to it in record.txt, and scripts
// run in a content processor with the plug-in manager initialised.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ContentProcessor.h"
#include "PluginMgr.h"
#include "rules_fixture.h"

namespace rules_test {

// Serialises script values deterministically: out = dump(pack(...)).
inline const char* kLuaPrelude = R"lua(
function dump(v)
  local t = type(v)
  if t == "string" then return string.format("%q", v) end
  if t == "number" then return string.format("%.17g", v) end
  if t ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) ~= type(b) then return type(a) < type(b) end
    if type(a) == "number" then return a < b end
    return tostring(a) < tostring(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    local key = type(k) == "number" and string.format("[%.17g]", k) or string.format("[%q]", tostring(k))
    parts[#parts + 1] = key .. "=" .. dump(v[k])
  end
  return "{" .. table.concat(parts, ",") .. "}"
end
function pack(...) return { n = select("#", ...), ... } end
)lua";

class PluginsTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    Telemetry::SetEngineFolderForTesting(vexa::platform::Utf8ToWide(program_.string()));
    extensions_ = program_ / "extensions";
    fs::create_directories(extensions_);
    // The engine loads plug-ins only from a folder no one else may change,
    // whatever the umask the tests run under.
    fs::permissions(extensions_, fs::perms(0755));
    record_ = root_ / "record.txt";
    ::setenv("VEXA_TEST_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    StopScripts();
    ::unsetenv("VEXA_TEST_RECORD");
    ::unsetenv("VEXA_TEST_BADALLOC");
    RulesTest::TearDown();
  }

  static fs::path TestPlugin(const std::string& file) {
    return fs::path(VEXA_TEST_PLUGIN_DIR) / file;
  }
  // A plug-in library loaded as the host loads it; its two exports.
  static void OpenPlugin(const fs::path& library, void*& handle,
                         Telemetry::GetPluginFunction& getPlugin,
                         Telemetry::GetMetaDataFunction& getMetaData) {
    handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    getPlugin = reinterpret_cast<Telemetry::GetPluginFunction>(::dlsym(handle, "GetPlugin"));
    getMetaData = reinterpret_cast<Telemetry::GetMetaDataFunction>(::dlsym(handle, "GetMetaData"));
    ASSERT_NE(getPlugin, nullptr);
    ASSERT_NE(getMetaData, nullptr);
  }
  // Copies a test plug-in into the extensions folder (as `as` when given).
  fs::path InstallPlugin(const std::string& file, const std::string& as = "") {
    const fs::path target = extensions_ / (as.empty() ? file : as);
    fs::copy_file(TestPlugin(file), target, fs::copy_options::overwrite_existing);
    return target;
  }
  // The installed Config.xml with these plugin entries (XML fragments).
  void WriteInstalledConfig(const std::vector<std::string>& entries,
                            const std::string& extra = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n" + extra +
                      "  <contentruleengine>\n    <plugins>\n";
    for (const std::string& entry : entries) xml += "      " + entry + "\n";
    xml += "    </plugins>\n  </contentruleengine>\n</settings>\n";
    WriteAll(program_ / "Config.xml", xml);
  }
  fs::path WorkingConfig() const { return root_ / "ProgramData/Corvane/Telemetry/Config.xml"; }

  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int CountRecords(const std::string& line) const {
    int n = 0;
    for (const std::string& l : Records()) n += l == line ? 1 : 0;
    return n;
  }
  void ClearRecords() { fs::remove(record_); }

  // Whether a library file is mapped into this process.
  static bool Mapped(const fs::path& file) {
    std::ifstream maps("/proc/self/maps");
    const std::string wanted = fs::weakly_canonical(file).string();
    for (std::string line; std::getline(maps, line);) {
      if (line.size() >= wanted.size() &&
          line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
        return true;
    }
    return false;
  }

  // Starts the engine's handles, a content processor and the plug-in manager.
  void StartScripts(bool withEngine = true) {
    if (withEngine) {
      ASSERT_EQ(Telemetry::initCryptoAPI(), 0) << AllLines();
    }
    processor_ = Telemetry::ContentProcessor::GetInstance();
    ASSERT_NE(processor_, nullptr);
    ASSERT_EQ(processor_->InitScriptEngine(), 0);
    Telemetry::PluginMgr* manager = Telemetry::PluginMgr::GetInstance();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->Init(), 0) << AllLines();
    ASSERT_EQ(processor_->Eval(kLuaPrelude), 0) << AllLines();
  }
  void StopScripts() {
    if (processor_ != nullptr) {
      processor_->UninitScriptEngine();
      processor_->Release();
      processor_ = nullptr;
    }
    if (Telemetry::PluginMgr* manager = Telemetry::PluginMgr::Current()) {
      manager->UnloadAll();
      manager->Release();
    }
  }
  // Runs `body` protected; gives the global `out`, or "ERROR: <message>".
  std::string Run(const std::string& body) {
    if (processor_ == nullptr) return "not started";
    const std::string script = "out = nil\nlocal ok, e = pcall(function()\n" + body +
                               "\nend)\nif not ok then out = 'ERROR: ' .. tostring(e) end";
    EXPECT_EQ(processor_->Eval(script.c_str()), 0);
    lua_State* L = processor_->state();
    lua_getglobal(L, "out");
    std::string out = lua_isstring(L, -1) ? std::string(lua_tostring(L, -1), lua_objlen(L, -1))
                                          : std::string("<no out>");
    lua_pop(L, 1);
    return out;
  }

  fs::path extensions_, record_;
  Telemetry::ContentProcessor* processor_ = nullptr;
};

}  // namespace rules_test
