// The plug-in manager: its plug-in list from the working Config.xml (and the
// fallback without one), metadata loads, loading on first use, class lookup,
// the built-in class, and unloading.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/files.h"
#include "plugins_fixture.h"

namespace rules_test {
namespace {

using Telemetry::PluginMgr;

// Builds one plugin fragment for WriteInstalledConfig, with both values inserted as given and not
// escaped; for example, Entry("0", "a.so") gives <plugin attrib="0" path="a.so"/>.
std::string Entry(const std::string& attrib, const std::string& path) {
  return "<plugin attrib=\"" + attrib + "\" path=\"" + path + "\"/>";
}

// Each test takes the manager singleton in SetUp. TearDown releases the instance Current()
// reports, if any, before the base fixture's own teardown runs.
class PluginManagerTest : public PluginsTest {
 protected:
  void SetUp() override {
    PluginsTest::SetUp();
    manager_ = PluginMgr::GetInstance();
    // A fatal failure in SetUp stops the test body from running, so no test sees a null manager_.
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    if (PluginMgr::Current() != nullptr) PluginMgr::Current()->Release();
    PluginsTest::TearDown();
  }
  // Returns CreateInstance's code unchanged, so tests compare it directly with the manager's
  // numbers: 0 on success and negative codes otherwise.
  std::int32_t Create(const char* className, Telemetry::IScriptableServiceObject** out) {
    Telemetry::IObjectDispatcher* dispatcher = nullptr;
    EXPECT_EQ(manager_->QueryDispatcher(&dispatcher), 0);
    return dispatcher->CreateInstance(className, out);
  }
  // Lists the plug-in names in the order Plugins() iterates them; tests compare the result with
  // vectors in ascending order, such as {L"dup", L"testecho"}.
  std::vector<std::wstring> Known() const {
    std::vector<std::wstring> names;
    for (const auto& entry : manager_->Plugins()) names.push_back(entry.first);
    return names;
  }
  // Used to check that a copied working Config.xml takes the installed file's write time.
  static fs::file_time_type Time(const fs::path& p) { return fs::last_write_time(p); }
  // Error lines that contain `text`.
  int Errors(const std::string& text) const {
    // The log keeps lines from earlier steps, so loop tests take this count before and after a
    // step and compare the two.
    int n = 0;
    // Adds the bool, which counts 1 for each line whose severity is exactly "Error" and whose
    // message contains `text`.
    for (const LogLine& l : Lines()) n += l.severity == "Error" && l.message.find(text) != std::string::npos;
    return n;
  }

  // Set in SetUp from GetInstance; released in TearDown through Current().
  PluginMgr* manager_ = nullptr;
};

// Null or empty arguments give -2, and a plug-in name or library file that is not known gives -3.
TEST_F(PluginManagerTest, NullAndEmptyArgumentsAreRefused) {
  EXPECT_EQ(manager_->UnloadPlugin(nullptr), -2);
  EXPECT_EQ(manager_->UnloadPlugin(L""), -2);
  EXPECT_EQ(manager_->QueryDispatcher(nullptr), -2);
  EXPECT_EQ(manager_->LoadPlugin(nullptr), -2);
  EXPECT_EQ(manager_->LoadPlugin(L"unknown"), -3);
  Telemetry::IScriptableServiceObject* object = nullptr;
  EXPECT_EQ(Create(nullptr, &object), -2);
  EXPECT_EQ(Create("", &object), -2);
  EXPECT_EQ(manager_->LoadPluginMetaData(L""), -2);
  EXPECT_EQ(
      manager_->LoadPluginMetaData(vexa::platform::Utf8ToWide((extensions_ / "no.so").string())),
      -3);
}

// An entry with attrib "1" and an entry without a path are skipped; the two readable entries give
// the names "dup" and "testecho".
TEST_F(PluginManagerTest, OnlyEntriesWithAttribZeroAndAPathAreRead) {
  InstallPlugin("testechoextn.so");
  InstallPlugin("testthrowextn.so");
  InstallPlugin("testdupbextn.so");
  WriteInstalledConfig({Entry("0", "testechoextn.so"), Entry("1", "testthrowextn.so"),
                        Entry("0", "testdupbextn.so"), "<plugin attrib=\"0\"/>"});
  // Appending AllLines puts the whole log into the failure message.
  ASSERT_EQ(manager_->Init(), 0) << AllLines();
  EXPECT_EQ(CountRecords("testechoextn|GetMetaData"), 1);
  EXPECT_EQ(CountRecords("testthrowextn|GetMetaData"), 0);
  EXPECT_EQ(CountRecords("testdupbextn|GetMetaData"), 1);
  EXPECT_EQ(Known(), (std::vector<std::wstring>{L"dup", L"testecho"}));
  // Metadata is read with the library loaded only for that.
  EXPECT_EQ(CountRecords("testechoextn|unload"), 1);
  // Mapped searches /proc/self/maps, so this shows the library was unmapped after its metadata was
  // read.
  EXPECT_FALSE(Mapped(extensions_ / "testechoextn.so"));
  EXPECT_TRUE(fs::exists(WorkingConfig())) << "the working copy is made";
}

// The installed Config.xml is written at base+60 minutes. A missing working copy is made from it,
// and an older working copy (base+0) is replaced. A newer working copy (base+120) is kept, so its
// testthrowextn entry is the one read.
TEST_F(PluginManagerTest, TheWorkingCopyIsMadeReplacedOrKept) {
  InstallPlugin("testechoextn.so");
  InstallPlugin("testthrowextn.so");
  // Placing base two hours back puts base+120 minutes at about now, so no case gives a file a time
  // in the future.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const fs::path installed = program_ / "Config.xml";
  struct Case {
    const char* label;
    int workingAge;  // minutes after base; -1: no working copy
    const char* expectedPlugin;
  } cases[] = {
      {"missing", -1, "testechoextn.so"},
      {"older", 0, "testechoextn.so"},
      {"newer", 120, "testthrowextn.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with no working copy and a fresh installed list that names only
    // testechoextn.
    fs::remove(WorkingConfig());
    WriteInstalledConfig({Entry("0", "testechoextn.so")});
    // The installed time, base+60, lies between the "older" time (base+0) and the "newer" time
    // (base+120).
    fs::last_write_time(installed, base + std::chrono::minutes(60));
    if (c.workingAge >= 0) {
      fs::create_directories(WorkingConfig().parent_path());
      // The working copy is the installed text with its first "testechoextn" (12 characters)
      // replaced by "testthrowextn", so the plug-in that is read shows which copy Init used.
      WriteAll(WorkingConfig(), ReadAll(installed).replace(ReadAll(installed).find("testechoextn"),
                                                           12, "testthrowextn"));
      fs::last_write_time(WorkingConfig(), base + std::chrono::minutes(c.workingAge));
    }
    ASSERT_EQ(manager_->Init(), 0) << AllLines();
    // Exactly one plug-in is expected, whichever copy was read.
    ASSERT_EQ(manager_->Plugins().size(), 1u);
    EXPECT_EQ(vexa::platform::WideToUtf8(
                  vexa::platform::FileNamePart(manager_->Plugins().begin()->second.path)),
              c.expectedPlugin);
    // In the "missing" and "older" cases the copy is rewritten from the installed file and takes
    // its time; for example, base+0 becomes base+60.
    if (c.workingAge != 120) {
      EXPECT_EQ(ReadAll(WorkingConfig()), ReadAll(installed));
      EXPECT_EQ(Time(WorkingConfig()), Time(installed)) << "the copy keeps the installed time";
    } else {
      EXPECT_EQ(Time(WorkingConfig()), base + std::chrono::minutes(120)) << "kept as it was";
    }
    // Unloading between cases means the next Init starts with no plug-ins known.
    manager_->UnloadAll();
  }
}

// When the working copy cannot be made and the installed list is empty, the libraries in the
// extensions folder are offered instead. The upper-case TESTTHROWEXTN.SO still counts, while the
// folder named folder.so and notes.txt do not.
TEST_F(PluginManagerTest, WithoutAWorkingCopyEveryExtensionLibraryIsOffered) {
  InstallPlugin("testechoextn.so");
  InstallPlugin("testthrowextn.so", "TESTTHROWEXTN.SO");
  fs::create_directories(extensions_ / "folder.so");
  WriteAll(extensions_ / "notes.txt", "not a plug-in");
  // The installed copy lists nothing, and the working copy cannot be made.
  WriteInstalledConfig({});
  // Makes opening the working copy's path fail with access denied; the empty path and zero clear
  // this straight after Init, so later file work is not affected.
  vexa::platform::SetFailingOpenForTesting(vexa::platform::Utf8ToWide(WorkingConfig().string()),
                                           vexa::platform::kErrorAccessDenied);
  const std::int32_t result = manager_->Init();
  vexa::platform::SetFailingOpenForTesting(L"", 0);
  EXPECT_EQ(result, 0);
  // No working copy is left behind, and the failed copy is logged as one warning.
  EXPECT_FALSE(fs::exists(WorkingConfig()));
  EXPECT_EQ(Known(), (std::vector<std::wstring>{L"testecho", L"testthrow"}));
  EXPECT_EQ(Count("Warning", "Failed to copy over the Config file"), 1) << AllLines();
}

// Both libraries declare the name "dup"; the entry listed second keeps the name, and its class
// list "dupb," ends with a comma.
TEST_F(PluginManagerTest, OfTwoPluginsOfOneNameTheLaterLoadedStays) {
  InstallPlugin("testdupaextn.so");
  InstallPlugin("testdupbextn.so");
  WriteInstalledConfig({Entry("0", "testdupaextn.so"), Entry("0", "testdupbextn.so")});
  ASSERT_EQ(manager_->Init(), 0);
  ASSERT_EQ(Known(), (std::vector<std::wstring>{L"dup"}));
  EXPECT_EQ(manager_->Plugins().at(L"dup").classList, "dupb,");
  Telemetry::IScriptableServiceObject* object = nullptr;
  // "dupa" belonged only to the replaced plug-in, so no known plug-in offers it and the call gives
  // -15.
  EXPECT_EQ(Create("dupa", &object), -15);
  // "dupb" is served by testdupbextn, whose factory makes no object.
  EXPECT_EQ(Create("dupb", &object), 0);
  EXPECT_EQ(CountRecords("testdupbextn|PluginQueryService|dupb"), 1);
}

// The class is matched without regard to case, the object reports the lower-case name, and each
// object is released inside the loop.
TEST_F(PluginManagerTest, TheBuiltInClassNeedsNoPlugin) {
  WriteInstalledConfig({});
  ASSERT_EQ(manager_->Init(), 0);
  ASSERT_TRUE(manager_->Plugins().empty());
  for (const char* name : {"TelemetryUtils", "telemetryutils", "TELEMETRYUTILS"}) {
    Telemetry::IScriptableServiceObject* object = nullptr;
    ASSERT_EQ(Create(name, &object), 0) << name;
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->getClassName(), "telemetryutils");
    object->release();
  }
}

// With no plug-ins known, an unknown class gives -10 and is logged as an error. With plug-ins
// known, a class none of them offers gives -15.
TEST_F(PluginManagerTest, UnknownClassesGiveMinusTenOrMinusFifteen) {
  WriteInstalledConfig({});
  ASSERT_EQ(manager_->Init(), 0);
  Telemetry::IScriptableServiceObject* object = nullptr;
  EXPECT_EQ(Create("nosuch", &object), -10);
  EXPECT_EQ(Count("Error",
                  "Failed to create an instance of <nosuch> as none of the plug-ins are currently "
                  "loaded"),
            1)
      << AllLines();
  // Unloading clears the known list before the second Init reads a new list.
  manager_->UnloadAll();

  InstallPlugin("testechoextn.so");
  WriteInstalledConfig({Entry("0", "testechoextn.so")});
  // Removing the working copy makes the second Init copy the new installed list, as in the
  // "missing" case above.
  fs::remove(WorkingConfig());
  ASSERT_EQ(manager_->Init(), 0);
  EXPECT_EQ(Create("nosuch", &object), -15);
  // A name that matches no class list never loads the plug-in, so GetPlugin is not called.
  EXPECT_EQ(CountRecords("testechoextn|GetPlugin"), 0) << "no plug-in offers it: none is loaded";
  // A part of a listed name matches the list and loads the plug-in, which
  // then refuses the name itself.
  EXPECT_EQ(Create("mirr", &object), -15);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CountRecords("testechoextn|GetPlugin"), 1);
  EXPECT_EQ(CountRecords("testechoextn|PluginInitialize"), 1);
  EXPECT_EQ(CountRecords("testechoextn|PluginQueryService|mirr"), 1);
}

// "ECHO" and "mirror" are both served by the one echo library: the upper-case name is matched, and
// the library is loaded only once.
TEST_F(PluginManagerTest, UnloadAllReleasesObjectsPluginsAndLibraries) {
  InstallPlugin("testechoextn.so");
  WriteInstalledConfig({Entry("0", "testechoextn.so")});
  ASSERT_EQ(manager_->Init(), 0);
  Telemetry::IScriptableServiceObject* first = nullptr;
  Telemetry::IScriptableServiceObject* second = nullptr;
  ASSERT_EQ(Create("ECHO", &first), 0);
  ASSERT_EQ(Create("mirror", &second), 0);
  EXPECT_EQ(CountRecords("testechoextn|GetPlugin"), 1) << "loaded once for both";
  EXPECT_TRUE(Mapped(extensions_ / "testechoextn.so"));
  first->release();
  second->release();
  // Clearing the records first leaves only UnloadAll's own steps, which run in this order:
  // uninitialise, release, then unload the library.
  ClearRecords();
  EXPECT_EQ(manager_->UnloadAll(), 0);
  EXPECT_EQ(Records(), (std::vector<std::string>{"testechoextn|PluginUninitialize",
                                                 "testechoextn|Release", "testechoextn|unload"}));
  EXPECT_FALSE(Mapped(extensions_ / "testechoextn.so"));
  EXPECT_TRUE(manager_->Plugins().empty());
  Telemetry::IScriptableServiceObject* object = nullptr;
  // UnloadAll also forgets the metadata, so creating a class gives -10 and not a new load.
  EXPECT_EQ(Create("echo", &object), -10) << "nothing is known until the next Init";
}

// The metadata loads, but LoadPlugin gives -5. The library is unmapped afterwards, and dlopen with
// RTLD_NOLOAD finds it no longer resident.
TEST_F(PluginManagerTest, APluginWithoutGetPluginIsFreedOnce) {
  InstallPlugin("testnogetpluginextn.so");
  WriteInstalledConfig({Entry("0", "testnogetpluginextn.so")});
  ASSERT_EQ(manager_->Init(), 0);
  ASSERT_EQ(Known(), (std::vector<std::wstring>{L"noget"}));
  const fs::path library = extensions_ / "testnogetpluginextn.so";
  ClearRecords();
  EXPECT_EQ(manager_->LoadPlugin(L"noget"), -5);
  EXPECT_FALSE(Mapped(library));
  EXPECT_EQ(::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  Telemetry::IScriptableServiceObject* object = nullptr;
  // Creating the class tries the load again, which fails the same way and gives -9; this makes the
  // second load/unload pair in the records.
  EXPECT_EQ(Create("nogetclass", &object), -9);
  EXPECT_EQ(manager_->UnloadAll(), 0);
  EXPECT_EQ(Records(),
            (std::vector<std::string>{"testnogetpluginextn|load", "testnogetpluginextn|unload",
                                      "testnogetpluginextn|load", "testnogetpluginextn|unload"}))
      << "each load is freed once, and UnloadAll frees nothing more";
}

// LoadPluginMetaData is called without Init. It gives -5 for testnometaextn, -6 for
// testnullmetaextn and -4 for a file that is not a loadable library, and none of these is added to
// Plugins().
TEST_F(PluginManagerTest, BrokenPluginsAreLeftOut) {
  const std::wstring nometa =
      vexa::platform::Utf8ToWide(InstallPlugin("testnometaextn.so").string());
  const std::wstring nullmeta =
      vexa::platform::Utf8ToWide(InstallPlugin("testnullmetaextn.so").string());
  WriteAll(extensions_ / "garbage.so", "not a library");
  EXPECT_EQ(manager_->LoadPluginMetaData(nometa), -5);
  EXPECT_EQ(manager_->LoadPluginMetaData(nullmeta), -6);
  EXPECT_EQ(manager_->LoadPluginMetaData(
                vexa::platform::Utf8ToWide((extensions_ / "garbage.so").string())),
            -4);
  EXPECT_TRUE(manager_->Plugins().empty());
}

// An allocation failure inside a plug-in's export is caught, logged and
// reported; the run goes on.
TEST_F(PluginManagerTest, AnAllocationFailureInAPluginIsCaught) {
  const std::wstring library =
      vexa::platform::Utf8ToWide(InstallPlugin("testbadallocextn.so").string());
  ::setenv("VEXA_TEST_BADALLOC", "meta", 1);
  // A failure inside GetMetaData gives -6, the same code as testnullmetaextn, and is logged once.
  EXPECT_EQ(manager_->LoadPluginMetaData(library), -6);
  EXPECT_EQ(Count("Error", "GetMetaData of"), 1) << AllLines();
  ::setenv("VEXA_TEST_BADALLOC", "plugin", 1);
  // In "plugin" mode the metadata loads, but LoadPlugin gives -8 and logs two errors. The library
  // is unmapped again afterwards, and TearDown clears the variable.
  ASSERT_EQ(manager_->LoadPluginMetaData(library), 0);
  EXPECT_EQ(manager_->LoadPlugin(L"badalloc"), -8);
  EXPECT_EQ(Count("Error", "GetPlugin of"), 1) << AllLines();
  EXPECT_EQ(Count("Error", "Failed to get the Plugin's interface for"), 1);
  EXPECT_FALSE(Mapped(extensions_ / "testbadallocextn.so"));
}

// The user the tests hand files to when they play another user.
constexpr uid_t kNobody = 65534;

// A plug-in is loaded only from inside the extensions folder, links resolved,
// and only when it and the folder belong to the service's user or root and no
// one else may change them. Each refusal is logged and the plug-in never runs.
TEST_F(PluginManagerTest, PluginsOthersMayChangeOrOutsideTheFolderAreRefused) {
  // A folder outside the extensions folder, made 0755, holds the module in the link case.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  struct Case {
    const char* label;
    const char* listed;  // the plug-in's path in Config.xml
    std::function<void(const fs::path& plugin)> arrange;
    // A null refusal marks the case in which the plug-in is expected to be accepted.
    const char* refusal;  // what the logged refusal says; null: loaded
  } cases[] = {
      {"as installed", "testechoextn.so", [](const fs::path&) {}, nullptr},
      {"a group-writable module", "testechoextn.so",
       [](const fs::path& p) { fs::permissions(p, fs::perms(0775)); }, "users other than its owner"},
      {"a module others may write", "testechoextn.so",
       [](const fs::path& p) { fs::permissions(p, fs::perms(0757)); }, "users other than its owner"},
      {"a module owned by another user", "testechoextn.so",
       [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0); },
       "belongs to user 65534"},
      {"a group-writable extensions folder", "testechoextn.so",
       [this](const fs::path&) { fs::permissions(extensions_, fs::perms(0775)); },
       "users other than its owner"},
      {"an extensions folder owned by another user", "testechoextn.so",
       [this](const fs::path&) { ASSERT_EQ(::chown(extensions_.c_str(), kNobody, kNobody), 0); },
       "belongs to user 65534"},
      {"a path that climbs out", "../testechoextn.so",
       [this](const fs::path& p) { fs::rename(p, program_ / "testechoextn.so"); },
       "lies outside"},
      {"a link out of the folder", "testechoextn.so",
       [&elsewhere](const fs::path& p) {
         // The module is moved out and a link to it is left in its place, so the listed path
         // resolves outside the folder.
         fs::rename(p, elsewhere / "testechoextn.so");
         fs::create_symlink(elsewhere / "testechoextn.so", p);
       },
       "lies outside"},
  };
  // Root is needed because the cases hand files to kNobody and back to uid 0.
  ASSERT_EQ(::geteuid(), 0u) << "the tests play other users through chown";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case undoes the previous one: it removes any moved copies, gives the extensions folder
    // back to root with mode 0755, and removes the module or link. InstallPlugin then writes a new
    // regular file.
    manager_->UnloadAll();
    fs::remove(program_ / "testechoextn.so");
    fs::remove(elsewhere / "testechoextn.so");
    ASSERT_EQ(::chown(extensions_.c_str(), 0, 0), 0);
    fs::permissions(extensions_, fs::perms(0755));
    fs::remove(extensions_ / "testechoextn.so");
    // The arrange step works on the freshly installed path; for example, "a path that climbs out"
    // moves the module up into program_ to match the listed "../testechoextn.so".
    c.arrange(InstallPlugin("testechoextn.so"));
    WriteInstalledConfig({Entry("0", c.listed)});
    // Removing the working copy makes Init copy this case's installed list.
    fs::remove(WorkingConfig());
    ClearRecords();
    // The log collects lines across cases, so the counts are compared with these baselines.
    const int refusedBefore = Errors("Refusing ");
    const int failedBefore = Errors("Failed to load plugin ");

    ASSERT_EQ(manager_->Init(), 0) << AllLines();
    if (c.refusal == nullptr) {
      EXPECT_EQ(Known(), (std::vector<std::wstring>{L"testecho"}));
      EXPECT_EQ(Errors("Refusing "), refusedBefore);
      continue;
    }
    // A refused case shows no known plug-in and no records. It logs exactly one "Refusing" line
    // that gives the reason and exactly one "Failed to load plugin" line.
    EXPECT_TRUE(Known().empty());
    EXPECT_TRUE(Records().empty()) << "the plug-in's code never ran";
    EXPECT_EQ(Errors("Refusing "), refusedBefore + 1) << AllLines();
    EXPECT_GE(Errors(c.refusal), 1) << AllLines();
    EXPECT_EQ(Errors("Failed to load plugin "), failedBefore + 1);
  }
}

// The check is made again when a script first asks for a plug-in's class.
TEST_F(PluginManagerTest, APluginChangedAfterItsMetadataIsNotLoaded) {
  const fs::path plugin = InstallPlugin("testechoextn.so");
  WriteInstalledConfig({Entry("0", "testechoextn.so")});
  ASSERT_EQ(manager_->Init(), 0);
  ASSERT_EQ(Known(), (std::vector<std::wstring>{L"testecho"}));
  // Making the file group-writable after Init has read the metadata means the change is caught
  // only at the later load.
  fs::permissions(plugin, fs::perms(0775));
  ClearRecords();
  Telemetry::IScriptableServiceObject* object = nullptr;
  // The refused load gives -9, the same code as a failed load, and hands back no object.
  EXPECT_EQ(Create("echo", &object), -9);
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Errors("Refusing "), 1) << AllLines();
  EXPECT_EQ(Count("Error", "Failed to load the content rule engine plugin"), 1);
}

// Init's own failures: without a usable common utilities library, its export,
// its entry object or its configuration factory it gives -7; a working copy
// the reader cannot load gives the reader's code. Each is logged once and no
// plug-in is known.
TEST_F(PluginManagerTest, InitFailuresAreReturnedAndLogged) {
  // The fixture's vexashared.so is resolved to its real file, and the loop points the name back to
  // that file before each case.
  const fs::path library = program_ / "vexashared.so";
  const fs::path real = fs::canonical(library);
  const fs::path fake = TestPlugin("fakecommonutils.so");
  // The name is removed first because copy_file fails on an existing target when no overwrite
  // option is given, and the target starts as a link to the real library.
  auto replaceWith = [&library](const fs::path& file) {
    fs::remove(library);
    fs::copy_file(file, library);
  };
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::int32_t code;
  } cases[] = {
      {"no library", [&] { fs::remove(library); }, -7},
      {"no export", [&] { replaceWith(TestPlugin("testechoextn.so")); }, -7},
      {"no entry object",
       [&] {
         replaceWith(fake);
         ::setenv("VEXA_TEST_COMMONUTILS", "null", 1);
       },
       -7},
      {"no configuration factory", [&] { replaceWith(fake); }, -7},
      {"a library others may change",
       [&] {
         // The real library is copied over the link so that only the copy's mode changes, not the
         // shared original.
         replaceWith(real);
         fs::permissions(library, fs::perms(0775));
       },
       -7},
      {"a working copy that is no XML",
       [this] { WriteAll(program_ / "Config.xml", "<settings><contentruleengine>"); }, 0},
  };
  // Each case starts from the real library, no test variable set, a fresh installed list and no
  // working copy, and only then applies its change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    manager_->UnloadAll();
    fs::remove(library);
    fs::create_symlink(real, library);
    ::unsetenv("VEXA_TEST_COMMONUTILS");
    InstallPlugin("testechoextn.so");
    WriteInstalledConfig({Entry("0", "testechoextn.so")});
    fs::remove(WorkingConfig());
    // In the last case this overwrites the installed Config.xml after it has been written, so the
    // working copy Init makes is the broken XML.
    c.arrange();
    // Baseline for the one new failure line each case must add.
    const int before = Errors("Failed to initialize PluginMgr with error ");

    const std::int32_t result = manager_->Init();
    // A code of 0 in the table stands for "any negative code", since the reader's exact number is
    // not fixed here.
    if (c.code != 0) {
      EXPECT_EQ(result, c.code);
    } else {
      EXPECT_LT(result, 0) << "the reader's own code";
    }
    EXPECT_EQ(Errors("Failed to initialize PluginMgr with error "), before + 1) << AllLines();
    // The logged line includes the very code Init returned.
    EXPECT_GE(Errors("Failed to initialize PluginMgr with error " + std::to_string(result)), 1);
    EXPECT_TRUE(Known().empty());
  }
  ::unsetenv("VEXA_TEST_COMMONUTILS");
}

}  // namespace
}  // namespace rules_test
