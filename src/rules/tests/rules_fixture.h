// Fixture of the rule engine's tests: a fresh machine root, a program folder
// holding the product's modules and the telemetry public key, an engine
// folder with its Content folder, every engine log line recorded in
// rules.txt as "severity|topic|message", and helpers that compile and sign
// Lua chunks as content files.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <lua.hpp>

#include "ContentRuleEngine/IDataCollector.h"
#include "Engine.h"
#include "luahook/luahook.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/commands.h"
#include "testing/files.h"
#include "testing/fresh_journal.h"

extern "C" std::int32_t GetDataCollector(Telemetry::IDataCollector** out);

namespace rules_test {

namespace fs = std::filesystem;
using vexa::testkit::Narrow;

using vexa::testkit::Q;
using vexa::testkit::ReadAll;
using vexa::testkit::RunTool;
using vexa::testkit::WriteAll;

// A precompiled chunk of `source`, as this platform's Lua dumps it.
inline std::string Compile(const std::string& source) {
  lua_State* L = luaL_newstate();
  std::string out;
  if (luaL_loadbuffer(L, source.data(), source.size(), "=content") == 0) {
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t n, void* ud) {
          static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
          return 0;
        },
        &out);
  } else {
    ADD_FAILURE() << "does not compile: " << lua_tostring(L, -1);
  }
  lua_close(L);
  return out;
}

// A content file of version major.minor: the chunk of `source` signed with
// the build's telemetry private key by vexasign. Signed once per source text,
// version and process.
inline std::string SignedContent(const std::string& source, unsigned major = 1,
                                 unsigned minor = 0) {
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = std::to_string(major) + "." + std::to_string(minor) + "|" + source;
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  vexa::testkit::TemporaryFolder folder;
  if (!folder.Create("vexarules-sign")) {
    ADD_FAILURE() << "cannot create a folder to sign content in";
    return std::string();
  }
  const fs::path dir = folder.path();
  WriteAll(dir / "chunk.bin", Compile(source));
  const int rc = RunTool(std::string(VEXASIGN_PATH) + " sign " + Q(VEXA_TELEMETRY_PRIVATE_KEY) +
                         " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir / "chunk.bin") + " " +
                         Q(dir / "content.bin") + " --major " + std::to_string(major) +
                         " --minor " + std::to_string(minor));
  EXPECT_EQ(rc, 0) << "vexasign sign failed";
  std::string content = ReadAll(dir / "content.bin");
  cache[key] = content;
  return content;
}

// The chunk offset of a content file signed with the build's key.
inline std::size_t ChunkOffset(const std::string& content) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(content[16 + i]);
  return 32 + n;
}

// A script that logs one Info line "ran|<name>".
inline std::string Marker(const std::string& name) {
  return "logger.log_info('ran', '" + name + "')";
}

struct LogLine {
  std::string severity;
  std::string topic;
  std::string message;
};

class RulesTest : public vexa::testkit::FreshJournalTest {
 protected:
  void SetUp() override {
    FreshJournalTest::SetUp();
    SetLogValue(L"bDebugEnable", vexa::platform::Dword{1});
    WriteOnlyTopic(L"rules", {{L"filter", std::wstring(L"telemetrycontentruleengine.*.Debug")},
                              {L"filename", std::wstring(L"rules.txt")},
                              {L"format", std::wstring(L"%l|%F|%m")}});
    root_ = fs::path(Narrow(Root()));
    program_ = root_ / "prog";
    engine_ = root_ / "engine";
    content_ = engine_ / "Content";
    fs::create_directories(program_);
    fs::create_directories(content_);
    const fs::path bin = std::getenv("VEXA_BIN_DIR") != nullptr
                             ? fs::path(std::getenv("VEXA_BIN_DIR"))
                             : fs::path(VEXA_TELEMETRY_PUBLIC_KEY).parent_path();
    for (const auto& entry : fs::directory_iterator(bin)) {
      if (entry.path().extension() == ".so")
        fs::create_symlink(entry.path(), program_ / entry.path().filename());
    }
    fs::copy_file(VEXA_TELEMETRY_PUBLIC_KEY, program_ / "telemetrypubkey.bin");
    // The product keeps the logging library loaded for the life of the
    // process (the host and the engine link it); here only the common
    // utilities library does, so keep it from being unloaded with it.
    static void* const journal =
        ::dlopen((bin / "vexajournal.so").c_str(), RTLD_NOW | RTLD_NODELETE);
    ASSERT_NE(journal, nullptr) << ::dlerror();
    vexa::platform::SetProgramFolderForTesting(vexa::platform::Utf8ToWide(program_.string()));
    Telemetry::SetEngineFolderForTesting(vexa::platform::Utf8ToWide(engine_.string()));
  }
  void TearDown() override {
    Telemetry::uninitCryptoAPI();
    luaL_setCallback(nullptr);
    Telemetry::SetEngineFolderForTesting(L"");
    vexa::platform::SetProgramFolderForTesting(L"");
    FreshJournalTest::TearDown();
  }

  void WriteContent(const std::string& relative, const std::string& bytes) {
    WriteAll(content_ / relative, bytes);
  }
  fs::path BackupFolder() const { return root_ / "ProgramData/Corvane/Telemetry/contentbackup"; }
  void WriteBackup(const std::string& name, const std::string& bytes) {
    WriteAll(BackupFolder() / name, bytes);
  }
  fs::path KeystoreKey() const {
    return root_ / "ProgramData/Corvane/Telemetry/keystore/telemetrypubkey.bin";
  }

  // The lines of a log written as "severity|topic|message", past a leading
  // byte-order mark; lines without two bars are left out.
  static std::vector<LogLine> ParseLogLines(std::string text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<LogLine> out;
    for (const std::string& line : SplitLines(text)) {
      const std::size_t a = line.find('|');
      const std::size_t b = a == std::string::npos ? a : line.find('|', a + 1);
      if (b == std::string::npos) continue;
      out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
  }
  std::vector<LogLine> Lines() const { return ParseLogLines(ReadLog(L"rules.txt")); }
  // Lines of `severity` whose message starts with `prefix`.
  int Count(const std::string& severity, const std::string& prefix) const {
    int n = 0;
    for (const LogLine& l : Lines()) {
      if (l.severity == severity && l.message.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Messages of the marker lines, in order.
  std::vector<std::string> Ran() const {
    std::vector<std::string> out;
    for (const LogLine& l : Lines()) {
      if (l.topic == "ran") out.push_back(l.message);
    }
    return out;
  }
  std::string AllLines() const { return ReadLog(L"rules.txt"); }

  // One collection through the library's data collector; a null or empty
  // script runs main.lua.
  std::int32_t Collect(const char* script) {
    Telemetry::IDataCollector* collector = nullptr;
    EXPECT_EQ(GetDataCollector(&collector), 0);
    if (collector == nullptr) return -1000;
    const std::int32_t result = collector->collect(script);
    collector->release();
    return result;
  }

  fs::path root_, program_, engine_, content_;
};

}  // namespace rules_test
