// The collection run: start-up and key import, the main script, the content
// restore with its one re-run, the run lock, and the library's exports.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "ContentRuleEngine/IDataCollector.h"
#include "EngineCodes.h"
#include "RuleEngine.h"
#include "rules_fixture.h"
#include "testing/exports.h"

extern "C" std::int32_t GetDataCollector(Telemetry::IDataCollector** out);
extern "C" void RestoreTelemetryContent(void*, void*, char*, int);

namespace rules_test {
namespace {

class CollectionTest : public RulesTest {
 protected:
  std::string TamperedMain() {
    std::string bytes = SignedContent(Marker("main"));
    bytes[bytes.size() / 2 + 20] ^= 0x10;
    return bytes;
  }
  int RestoreAttempts() const {
    return Count("Debug",
                 "Content failed Integrity check, attempting to restore content from backup and "
                 "re-evaluate");
  }
};

TEST_F(CollectionTest, NullAndEmptyScriptRunMainLua) {
  WriteContent("main.lua", SignedContent(Marker("main")));
  EXPECT_EQ(Collect(nullptr), 0) << AllLines();
  EXPECT_EQ(Collect(""), 0);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"main", "main"}));
  // Every handle of the run is given back.
  EXPECT_EQ(Telemetry::Engine().cryptoApi, nullptr);
  EXPECT_EQ(Telemetry::Engine().commonUtils, nullptr);
  EXPECT_EQ(Telemetry::Engine().commonUtilsLibrary, nullptr);
}

// The purge and the scripts of a run share one open of the store: its stamp
// is checked once at the start and written once at the end, whatever the run
// stores. (Each opening of the store checks its whole file.)
TEST_F(CollectionTest, OneRunChecksAndStampsTheStoreOnce) {
  SetValue(vexa::testkit::kProductKey, L"szInstallDir", std::wstring(L"x"));
  WriteTopic(L"spare1", {{L"filter", std::wstring(L"telemetrycommonutils.*.Debug")},
                         {L"filename", std::wstring(L"store.txt")},
                         {L"format", std::wstring(L"%l|%F|%m")}});
  WriteContent("main.lua",
               SignedContent(Marker("main") +
                             "\nscriptabledatacollector():store({n = 1}, {id = 'r', teletype = 't'})"
                             "\nscriptabledatacollector():store({n = 2}, {id = 'r', teletype = 't'})"));
  const auto storeLines = [&](const std::string& prefix) {
    int n = 0;
    for (const LogLine& l : ParseLogLines(ReadLog(L"store.txt"))) {
      if (l.message.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  };
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(Collect(nullptr), 0) << AllLines();
    EXPECT_EQ(storeLines("Entering CTSIntegrityChecker::ValidateIntegrity()"), run);
    EXPECT_EQ(storeLines("Apply Integrity :: Successful"), run);
  }
  EXPECT_EQ(Ran(), (std::vector<std::string>{"main", "main"}));
  EXPECT_EQ(Telemetry::Engine().dataAccess, nullptr);
}

TEST_F(CollectionTest, TelemetryKeyIsImportedOnTheFirstRunOnly) {
  WriteContent("main.lua", SignedContent(Marker("main")));
  ASSERT_FALSE(fs::exists(KeystoreKey()));
  EXPECT_EQ(Collect(nullptr), 0);
  EXPECT_TRUE(fs::exists(KeystoreKey()));
  // Without the key file beside the program, the keystore's key serves.
  fs::remove(program_ / "telemetrypubkey.bin");
  EXPECT_EQ(Collect(nullptr), 0);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"main", "main"}));
  EXPECT_EQ(Count("Error", "Failed to import Telemetry Public Key"), 0) << AllLines();
}

TEST_F(CollectionTest, MissingKeyFileIsLoggedAndContentRefused) {
  WriteContent("main.lua", SignedContent(Marker("main")));
  fs::remove(program_ / "telemetrypubkey.bin");
  EXPECT_EQ(Collect(nullptr), -46);
  EXPECT_EQ(Count("Error", "Failed to import Telemetry Public Key"), 1) << AllLines();
  EXPECT_TRUE(Ran().empty());
  EXPECT_FALSE(fs::exists(KeystoreKey()));
}

TEST_F(CollectionTest, TamperedContentIsRestoredFromBackupAndRunOnceMore) {
  const std::string good = SignedContent(Marker("main"));
  WriteContent("main.lua", TamperedMain());
  WriteBackup("main.lua", good);
  WriteBackup("notes.txt", "not content");
  fs::create_directories(BackupFolder() / "sub.lua");
  EXPECT_EQ(Collect(nullptr), 0) << AllLines();
  EXPECT_EQ(Ran(), (std::vector<std::string>{"main"}));
  EXPECT_EQ(ReadAll(content_ / "main.lua"), good);
  EXPECT_FALSE(fs::exists(content_ / "notes.txt"));
  EXPECT_EQ(RestoreAttempts(), 1);
  EXPECT_EQ(Count("Debug", "Succeeded in restoring the content from backup"), 1);
}

// A backup that fails its check is not copied, so the restore cannot mend
// the content: it fails, and the run ends without a second try.
TEST_F(CollectionTest, ContentThatStaysBadIsRestoredOnlyOnce) {
  WriteContent("main.lua", TamperedMain());
  WriteBackup("main.lua", TamperedMain());
  EXPECT_EQ(Collect(nullptr), -46);
  EXPECT_EQ(RestoreAttempts(), 1);
  EXPECT_EQ(Count("Error", "The content backup file " + (BackupFolder() / "main.lua").string() +
                               " failed its check and is not restored"),
            1)
      << AllLines();
  EXPECT_EQ(Count("Error", "Failed to restore the content"), 1);
  EXPECT_EQ(ReadAll(content_ / "main.lua"), TamperedMain());
  EXPECT_TRUE(Ran().empty());
}

TEST_F(CollectionTest, RestoreOrNotDependsOnTheRunOnly) {
  WriteContent("main.lua", SignedContent(Marker("main")));
  struct Case {
    const char* script;
    std::int32_t expected;
    int restores;
  };
  const std::vector<Case> cases = {
      // No backup folder: -46 and no second run.
      {"dofile(package.path:match('^(.*)/%?') .. '/gone.lua')", -46, 1},
      {"missing.lua", -13, 0},
      {"error('cannot open the pod bay doors')", 0, 0},
      {"error('error loading module x')", 0, 0},
      {"require('nomod')", 0, 0},
  };
  int restores = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(Collect(c.script), c.expected);
    restores += c.restores;
    EXPECT_EQ(RestoreAttempts(), restores);
  }
  EXPECT_EQ(Count("Error", "Failed to restore the content as the content backup folder " +
                               BackupFolder().string() + " doesn't exist"),
            1)
      << AllLines();
  EXPECT_EQ(Count("Error", "Failed to restore the content"),
            2);  // the folder line and the run's line
}

TEST_F(CollectionTest, RestoreCopiesLuaFilesOnly) {
  const std::string a = SignedContent(Marker("a")), b = SignedContent(Marker("b")),
                    w = SignedContent(Marker("w"));
  WriteBackup("a.LUA", a);
  WriteBackup("b.lua", b);
  WriteBackup("c.txt", SignedContent(Marker("c")));
  WriteBackup("sub/d.lua", SignedContent(Marker("d")));
  WriteBackup("WinUtils.lua", w);
  // The package folder must exist: the restore makes no folders.
  EXPECT_EQ(Telemetry::RestoreOutsideARun(), -46);
  EXPECT_EQ(ReadAll(content_ / "a.LUA"), a);
  EXPECT_EQ(ReadAll(content_ / "b.lua"), b);
  fs::create_directories(content_ / "package/windows");
  EXPECT_EQ(Telemetry::RestoreOutsideARun(), 0);
  EXPECT_EQ(ReadAll(content_ / "package/windows/WinUtils.lua"), w);
  EXPECT_FALSE(fs::exists(content_ / "WinUtils.lua"));
  EXPECT_FALSE(fs::exists(content_ / "c.txt"));
  EXPECT_FALSE(fs::exists(content_ / "d.lua"));
  EXPECT_FALSE(fs::exists(content_ / "sub"));

  // An empty backup folder restores nothing and succeeds.
  fs::remove_all(BackupFolder());
  fs::create_directories(BackupFolder());
  EXPECT_EQ(Telemetry::RestoreOutsideARun(), 0);
  EXPECT_EQ(Telemetry::Engine().cryptoApi, nullptr);
}

// A backup replaces an installed file only when it passes the loader's check
// and the installed file does not, or is of an older version.
TEST_F(CollectionTest, RestoreReplacesOnlyWithSoundNewerContent) {
  std::map<std::string, std::string> files = {
      {"v1", SignedContent(Marker("v1"), 1, 0)},
      {"v2", SignedContent(Marker("v2"), 2, 0)},
      {"other v2", SignedContent(Marker("v2b"), 2, 0)},
      {"v1.3", SignedContent(Marker("v1.3"), 1, 3)},
      {"v1.10", SignedContent(Marker("v1.10"), 1, 10)},
      {"no content", "not content"},
  };
  files["tampered v2"] = files["v2"];
  files["tampered v2"].back() ^= 0x01;
  const auto nameOf = [&](const fs::path& path) -> std::string {
    if (!fs::exists(path)) return "absent";
    const std::string bytes = ReadAll(path);
    for (const auto& [name, content] : files) {
      if (content == bytes) return name;
    }
    return "something else";
  };
  struct Case {
    const char* installed;  // "absent": no installed file
    const char* backup;
    const char* after;
    std::int32_t result;
    bool backupRefused;
    bool othersMayWriteBackup = false;
  };
  const std::vector<Case> cases = {
      {"v2", "v1", "v2", 0, false},
      {"v2", "no content", "v2", 0, true},
      {"v1", "tampered v2", "v1", 0, true},
      {"v2", "other v2", "v2", 0, false},  // the same version stays
      {"v1", "v2", "v2", 0, false},
      {"v1.3", "v1.10", "v1.10", 0, false},  // minor versions compare as numbers
      {"tampered v2", "v1", "v1", 0, false},
      {"absent", "v1", "v1", 0, false},
      {"tampered v2", "no content", "tampered v2", -46, true},
      {"absent", "no content", "absent", -46, true},
      // The version is not signed: a file others may write is not trusted.
      {"v1", "v2", "v1", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("installed ") + c.installed + ", backup " + c.backup +
                 (c.othersMayWriteBackup ? " others may write" : ""));
    fs::remove(content_ / "main.lua");
    if (files.count(c.installed) != 0) WriteContent("main.lua", files[c.installed]);
    WriteBackup("main.lua", files[c.backup]);
    fs::permissions(BackupFolder() / "main.lua",
                    c.othersMayWriteBackup ? fs::perms(0666) : fs::perms(0644));
    const int refusedBefore = Count("Error", "The content backup file ");
    EXPECT_EQ(Telemetry::RestoreOutsideARun(), c.result) << AllLines();
    EXPECT_EQ(nameOf(content_ / "main.lua"), c.after);
    EXPECT_EQ(Count("Error", "The content backup file ") - refusedBefore, c.backupRefused ? 1 : 0);
  }
}

// A backup beyond the loader's size bound is never copied: the loader would
// refuse it, and a sparse file would grow to its full size in the copy.
// What an earlier copy killed midway left in the content folders goes with
// the next restore, though that file is never copied again; a copy another
// process is still writing stays.
TEST_F(CollectionTest, RestoreLeavesOversizedBackupsAndRemovesAbandonedCopies) {
  fs::create_directories(content_ / "package/windows");
  WriteBackup("d.lua", SignedContent(Marker("d")));
  fs::resize_file(BackupFolder() / "d.lua", vexa::luahook::kMaxLoadBytes + 1);
  WriteContent(".d.lua.hLrPY3", std::string(4096, '\0'));
  WriteContent("package/windows/.WinUtils.lua.x0Y1z2", "partial");
  WriteContent(".main.lua.Ab12Cd", "being written");
  vexa::testkit::HeldFlock writer(content_ / ".main.lua.Ab12Cd", LOCK_EX);
  ASSERT_TRUE(writer.held());
  WriteContent("notes.txt", "kept");

  EXPECT_EQ(Telemetry::RestoreOutsideARun(), -46);
  std::set<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(content_)) {
    left.insert(fs::relative(entry.path(), content_).string());
  }
  EXPECT_EQ(left, (std::set<std::string>{".main.lua.Ab12Cd", "notes.txt", "package",
                                         "package/windows"}));
}

TEST_F(CollectionTest, RestoreEntryLogsOnlyOnFailure) {
  fs::create_directories(content_ / "package/windows");
  const std::string m = SignedContent(Marker("m"));
  WriteBackup("main.lua", m);
  RestoreTelemetryContent(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(ReadAll(content_ / "main.lua"), m);
  EXPECT_EQ(Count("Error", ""), 0) << AllLines();
  fs::remove_all(BackupFolder());
  RestoreTelemetryContent(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(Count("Error", "Failed to restore the telemetry content"), 1) << AllLines();
}

TEST_F(CollectionTest, SecondConcurrentCollectIsRefused) {
  const fs::path started = root_ / "started";
  const fs::path go = root_ / "go";
  const std::string script = "io.open('" + started.string() +
                             "', 'w'):close() "
                             "while not io.open('" +
                             go.string() + "') do end";
  std::int32_t first = -1000;
  std::thread runner([&] { first = Collect(script.c_str()); });
  struct Release {
    fs::path go;
    std::thread& runner;
    ~Release() {
      WriteAll(go, "");
      runner.join();
    }
  } release{go, runner};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(started));
  EXPECT_EQ(Collect(Marker("second").c_str()), -47);
  EXPECT_EQ(Count("Error", "A collection is already running; collect refused with error -47"), 1)
      << AllLines();
  // A restore of its own would share the run's handles: refused as well.
  WriteBackup("main.lua", SignedContent(Marker("main")));
  EXPECT_EQ(Telemetry::RestoreOutsideARun(), -47);
  EXPECT_FALSE(fs::exists(content_ / "main.lua"));
  WriteAll(go, "");
  // The first run ends normally and the next one is let in.
  while (first == -1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(Collect(Marker("third").c_str()), 0);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"third"}));
}

// The built library: exactly three exports, and a run through them.
TEST_F(CollectionTest, LibraryExportsItsEntryPointsOnly) {
  const vexa::testkit::ExportList exports = vexa::testkit::ListExports(VEXARULES_PATH);
  ASSERT_TRUE(exports.started);
  const std::set<std::string>& exported = exports.names;
  EXPECT_EQ(exported, (std::set<std::string>{"CollectTelemetryData", "GetDataCollector",
                                             "RestoreTelemetryContent"}));

  void* library = ::dlopen(VEXARULES_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto getCollector =
      reinterpret_cast<Telemetry::GetDataCollectorFunction>(::dlsym(library, "GetDataCollector"));
  auto collectEntry = reinterpret_cast<Telemetry::RuleEngineEntryFunction>(
      ::dlsym(library, "CollectTelemetryData"));
  ASSERT_NE(getCollector, nullptr);
  ASSERT_NE(collectEntry, nullptr);
  const fs::path out1 = root_ / "out1", out2 = root_ / "out2";
  Telemetry::IDataCollector* collector = nullptr;
  EXPECT_EQ(getCollector(&collector), 0);
  ASSERT_NE(collector, nullptr);
  const std::string script =
      "local f = io.open('" + out1.string() + "', 'w') f:write(type(logger)) f:close()";
  EXPECT_EQ(collector->collect(script.c_str()), 0);
  collector->release();
  std::string second = "io.open('" + out2.string() + "', 'w'):close()";
  collectEntry(nullptr, nullptr, second.data(), 0);
  ::dlclose(library);
  EXPECT_EQ(ReadAll(out1), "userdata");  // the bound "logger" class
  EXPECT_TRUE(fs::exists(out2));
  EXPECT_TRUE(fs::exists(KeystoreKey()));
}

// The start-up's codes: -7 without a usable common utilities library, -42
// when the cryptography facade cannot start. A library, key file or keystore
// that users other than the service's may change counts as unusable. Each
// failure is logged, and the handles that could not be had stay null.
TEST_F(CollectionTest, StartUpFailuresGiveTheirCodes) {
  const fs::path library = program_ / "vexashared.so";
  const fs::path crypto = program_ / "cvncryptc.so";
  const fs::path realLibrary = fs::canonical(library);
  const fs::path realCrypto = fs::canonical(crypto);
  const fs::path fake = fs::path(VEXA_TEST_PLUGIN_DIR) / "fakecommonutils.so";
  const fs::path keystore = KeystoreKey().parent_path();
  auto replace = [](const fs::path& link, const fs::path& file) {
    fs::remove(link);
    fs::copy_file(file, link);
  };
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::int32_t code;
    const char* logged;  // the start of an Error line the failure writes
    bool facade;         // whether the run has its facade
  } cases[] = {
      {"as installed", [] {}, 0, nullptr, true},
      {"no common utilities library", [&] { fs::remove(library); }, -7,
       "Failed to load commonutils with error -7", false},
      {"a library without the export",
       [&] { replace(library, fs::path(VEXA_TEST_PLUGIN_DIR) / "testechoextn.so"); }, -7,
       "Failed to load commonutils with error -7", false},
      {"no entry object",
       [&] {
         replace(library, fake);
         ::setenv("VEXA_TEST_COMMONUTILS", "null", 1);
       },
       -7, "Failed to load commonutils with error -7", false},
      {"a group-writable common utilities library",
       [&] {
         replace(library, realLibrary);
         fs::permissions(library, fs::perms(0775));
       },
       -7, "Refusing ", false},
      {"a common utilities library of another user",
       [&] {
         replace(library, realLibrary);
         ASSERT_EQ(::chown(library.c_str(), kNobody, kNobody), 0);
       },
       -7, "Refusing ", false},
      {"a keystore others may change",
       [&] {
         fs::create_directories(keystore);
         fs::permissions(keystore, fs::perms(0777));
       },
       -42, "Failed to initialize the CryptoAPI library", false},
      {"a crypto library others may change",
       [&] {
         replace(crypto, realCrypto);
         fs::permissions(crypto, fs::perms(0757));
       },
       -42, "Failed to initialize the CryptoAPI library", false},
      {"a key file others may change",
       [this] { fs::permissions(program_ / "telemetrypubkey.bin", fs::perms(0664)); }, 0,
       "Failed to import Telemetry Public Key", true},
  };
  ASSERT_EQ(::geteuid(), 0u) << "the tests play other users through chown";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [link, real] : {std::pair{library, realLibrary}, {crypto, realCrypto}}) {
      fs::remove(link);
      fs::create_symlink(real, link);
    }
    fs::remove_all(keystore);
    fs::permissions(program_ / "telemetrypubkey.bin", fs::perms(0644));
    ::unsetenv("VEXA_TEST_COMMONUTILS");
    c.arrange();
    const int before = c.logged != nullptr ? Count("Error", c.logged) : 0;

    EXPECT_EQ(Telemetry::initCryptoAPI(), c.code) << AllLines();
    if (c.logged != nullptr) {
      EXPECT_EQ(Count("Error", c.logged), before + 1) << AllLines();
    }
    EXPECT_EQ(Telemetry::Engine().commonUtils == nullptr, c.code == -7);
    EXPECT_EQ(Telemetry::Engine().cryptoApi != nullptr, c.facade);
    EXPECT_EQ(fs::exists(KeystoreKey()), c.code == 0 && c.logged == nullptr)
        << "the key is imported only from a file no one else may change";
    Telemetry::uninitCryptoAPI();
  }
  ::unsetenv("VEXA_TEST_COMMONUTILS");
}

}  // namespace
}  // namespace rules_test
