// File, folder and registry helpers of the service.
#include <filesystem>

#include "platform/file_ops.h"
#include "platform/system.h"
#include "service_test_support.h"

namespace vexa::servicetest {
namespace {

namespace fs = std::filesystem;
using testkit::Narrow;

// Fixture for the helper tests: it adds folder setup and a held copy target on top of ServiceTest,
// which supplies the fresh machine root and the read, write and list helpers.
class ServiceHelpersTest : public ServiceTest {
 protected:
  // Creates the folder under Root() together with any missing parents, so a name like "tree/a/b/c"
  // makes every level. A failure is recorded with EXPECT rather than ASSERT, so the path is still
  // returned to the caller.
  std::wstring Dir(const std::wstring& name) {
    const std::wstring path = vp::JoinPath(Root(), name);
    EXPECT_EQ(vp::CreateDirectories(path), vp::kErrorSuccess);
    return path;
  }

  // "copy/source.bin" holding "new" and "copy/target.bin" holding "old",
  // the target held open by a writer.
  struct HeldTarget {
    std::wstring folder, source, target;
    // Keeps the target open for as long as the struct lives. Closing it is what later lets a
    // pending deletion of the moved-aside file succeed.
    vp::AppendFile holder;
  };
  // Uses ASSERT inside a void helper, so a failed open only returns from here. Callers must wrap
  // it in ASSERT_NO_FATAL_FAILURE to stop the test itself.
  void HoldTarget(HeldTarget& held) {
    held.folder = Dir(L"copy");
    held.source = vp::JoinPath(held.folder, L"source.bin");
    held.target = vp::JoinPath(held.folder, L"target.bin");
    WriteBytes(held.source, "new");
    WriteBytes(held.target, "old");
    ASSERT_EQ(vp::AppendFile::Open(held.target, held.holder), vp::kErrorSuccess);
  }
};

TEST_F(ServiceHelpersTest, CopyReplacesAFreeTarget) {
  const std::wstring folder = Dir(L"copy");
  const std::wstring source = vp::JoinPath(folder, L"source.bin");
  const std::wstring target = vp::JoinPath(folder, L"target.bin");
  WriteBytes(source, "new");
  // The first copy creates a target that does not exist yet. The second one, after "old" is
  // written, overwrites an existing target that no one holds.
  EXPECT_TRUE(Telemetry::CopyFileReplacingLocked(source.c_str(), target.c_str()));
  EXPECT_EQ(ReadBytes(target), "new");
  WriteBytes(target, "old");
  EXPECT_TRUE(Telemetry::CopyFileReplacingLocked(source.c_str(), target.c_str()));
  EXPECT_EQ(ReadBytes(target), "new");
  // Exactly two names means that replacing a free target leaves no moved-aside file behind.
  EXPECT_EQ(ListFolder(folder), (std::vector<std::wstring>{L"source.bin", L"target.bin"}));
}

// Each bad input returns false: a null source, an empty source, a null target, or a source that
// does not exist. The last check shows that none of these calls created the target.
TEST_F(ServiceHelpersTest, CopyRefusesBadArgumentsAndMissingSources) {
  const std::wstring folder = Dir(L"copy");
  const std::wstring target = vp::JoinPath(folder, L"target.bin");
  EXPECT_FALSE(Telemetry::CopyFileReplacingLocked(nullptr, target.c_str()));
  EXPECT_FALSE(Telemetry::CopyFileReplacingLocked(L"", target.c_str()));
  EXPECT_FALSE(Telemetry::CopyFileReplacingLocked(target.c_str(), nullptr));
  EXPECT_FALSE(
      Telemetry::CopyFileReplacingLocked(vp::JoinPath(folder, L"none").c_str(), target.c_str()));
  EXPECT_FALSE(Exists(target));
}

// The target is held by a writer: it is moved aside, the copy lands, and the
// moved file goes at the next start.
TEST_F(ServiceHelpersTest, CopyOverATargetInUseMovesItAside) {
  HeldTarget held;
  ASSERT_NO_FATAL_FAILURE(HoldTarget(held));
  const std::wstring& folder = held.folder;
  const std::wstring& source = held.source;
  const std::wstring& target = held.target;
  // Confirms the precondition that a plain copy fails with a sharing violation while the holder is
  // open. Without it, the next call might not take the moved-aside path at all.
  ASSERT_EQ(vp::CopyFile(source, target, false), vp::kErrorSharingViolation);

  EXPECT_TRUE(Telemetry::CopyFileReplacingLocked(source.c_str(), target.c_str()));
  EXPECT_EQ(ReadBytes(target), "new");
  std::vector<std::wstring> names = ListFolder(folder);
  // The folder holds source, target and the moved-aside file, so the count is 3.
  ASSERT_EQ(names.size(), 3u);
  const std::wstring aside = names[2];  // "vex<number>.TMP" sorts last
  EXPECT_EQ(aside.rfind(L"vex", 0), 0u) << Narrow(aside);
  EXPECT_EQ(ReadBytes(vp::JoinPath(folder, aside)), "old");
  // Releasing the writer is required before the recorded deletion below can remove the moved-aside
  // file.
  held.holder.Close();

  int done = 0;
  // Stands in for the next start. The value in done counts the operations carried out, and 1 is
  // the single deletion of the moved-aside file.
  ASSERT_EQ(vp::ProcessPendingFileOperations(&done), vp::kErrorSuccess);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(ListFolder(folder), (std::vector<std::wstring>{L"source.bin", L"target.bin"}));
  EXPECT_EQ(ReadBytes(target), "new");
}

// When the deletion of the moved-aside file cannot be recorded, it is not
// left behind for good.
TEST_F(ServiceHelpersTest, AMovedAsideFileGoesAtOnceWhenItsDeletionCannotBeRecorded) {
  HeldTarget held;
  ASSERT_NO_FATAL_FAILURE(HoldTarget(held));
  // Makes opening the pending-operations record fail with access denied. It is reset right after
  // the copy and before any EXPECT, so only the copy sees the failure and later steps and tests do
  // not.
  vp::SetFailingOpenForTesting(L"pending-file-operations", vp::kErrorAccessDenied);
  const bool copied = Telemetry::CopyFileReplacingLocked(held.source.c_str(), held.target.c_str());
  vp::SetFailingOpenForTesting(L"", 0);
  EXPECT_TRUE(copied);
  EXPECT_EQ(ReadBytes(held.target), "new");
  EXPECT_EQ(ListFolder(held.folder), (std::vector<std::wstring>{L"source.bin", L"target.bin"}));
  // An empty record shows that no deletion was queued for later. The file was removed at once
  // instead.
  EXPECT_TRUE(ReadBytes(vp::PendingFileOperationsPath()).empty());
}

// The tree mixes nested folders, an empty folder, a file without an extension and a dot file.
// Root() surviving shows that only the named folder is removed, not its parent.
TEST_F(ServiceHelpersTest, NukeDirTreeDeletesEverythingBelowTheFolder) {
  const std::wstring tree = Dir(L"tree");
  Dir(L"tree/a/b/c");
  Dir(L"tree/empty");
  WriteBytes(vp::JoinPath(tree, L"noextension"), "1");
  WriteBytes(vp::JoinPath(tree, L"file.txt"), "2");
  WriteBytes(vp::JoinPath(tree, L"a/b/deep.bin"), "3");
  WriteBytes(vp::JoinPath(tree, L".hidden"), "4");
  Telemetry::nukeDirTree(tree.c_str());
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(Root()));
}

// Links inside the tree, and the tree itself as a link, are unlinked; what
// they point at stays.
TEST_F(ServiceHelpersTest, NukeDirTreeNeverFollowsLinks) {
  const std::wstring outside = Dir(L"outside");
  WriteBytes(vp::JoinPath(outside, L"precious.txt"), "keep");
  const std::wstring tree = Dir(L"tree");
  // The std::filesystem calls take narrow paths, hence Narrow. The three links cover a folder
  // link, a file link and a dangling link.
  fs::create_directory_symlink(Narrow(outside), Narrow(vp::JoinPath(tree, L"dirlink")));
  fs::create_symlink(Narrow(vp::JoinPath(outside, L"precious.txt")),
                     Narrow(vp::JoinPath(tree, L"filelink")));
  fs::create_symlink(Narrow(vp::JoinPath(Root(), L"nowhere")),
                     Narrow(vp::JoinPath(tree, L"dangling")));
  Telemetry::nukeDirTree(tree.c_str());
  // symlink_status inspects the link itself. A plain exists would follow a dangling link and
  // report false even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Narrow(tree))));
  EXPECT_EQ(ReadBytes(vp::JoinPath(outside, L"precious.txt")), "keep");

  const std::wstring treeLink = vp::JoinPath(Root(), L"treelink");
  fs::create_directory_symlink(Narrow(outside), Narrow(treeLink));
  // The trailing slash makes the path resolve through the link into "outside". The checks show
  // that only the link goes and its contents stay.
  Telemetry::nukeDirTree((treeLink + L"/").c_str());
  EXPECT_FALSE(fs::exists(fs::symlink_status(Narrow(treeLink))));
  EXPECT_EQ(ReadBytes(vp::JoinPath(outside, L"precious.txt")), "keep");
}

// A null path, an empty path and a missing path return without effect. Nothing is deleted from
// Root() and nothing is queued for later deletion.
TEST_F(ServiceHelpersTest, NukeDirTreeIgnoresEmptyAndMissingPaths) {
  Telemetry::nukeDirTree(nullptr);
  Telemetry::nukeDirTree(L"");
  Telemetry::nukeDirTree(vp::JoinPath(Root(), L"missing").c_str());
  EXPECT_TRUE(Exists(Root()));
  EXPECT_TRUE(ReadBytes(vp::PendingFileOperationsPath()).empty());
}

// Each case's setup changes the agent key before the call, and out starts as "unchanged" to prove
// the call overwrites it. Names ending in "extn.so", in either case, resolve to the extensions
// subfolder, while other names resolve to the base folder.
TEST_F(ServiceHelpersTest, PluginPathFollowsTheInstallPathRules) {
  const std::wstring agentKey = Telemetry::kAgentProductKey;
  const std::wstring program = vp::ProgramFolder();
  struct Case {
    const char* label;
    std::function<void()> setup;
    const wchar_t* name;
    std::wstring expected;
  };
  // In the backslash case, "C:\Vexa\Telemetry\" becomes "C:/Vexa/Telemetry": backslashes turn into
  // slashes and the trailing separator is dropped.
  const std::wstring install = vp::JoinPath(Root(), L"Program Files/Corvane/Telemetry");
  const std::vector<Case> cases = {
      {"no agent key", [&] { DeleteKeyTree(agentKey); }, L"vexarules.so", program},
      {"no agent key, plug-in", [&] { DeleteKeyTree(agentKey); }, L"vexatextscanEXTN.so",
       vp::JoinPath(program, L"extensions")},
      {"install path with backslashes",
       [&] { SetValue(agentKey, L"Install Path", std::wstring(L"C:\\Vexa\\Telemetry\\")); },
       L"x.so", L"C:/Vexa/Telemetry"},
      {"install path, plug-in", [&] { SetValue(agentKey, L"Install Path", install); },
       L"vexahostinfoextn.so", vp::JoinPath(install, L"extensions")},
      // A key without a readable value must not give a path off the root.
      {"value missing",
       [&] {
         // The key is deleted and then recreated holding only "Version", so the key exists but
         // "Install Path" does not.
         DeleteKeyTree(agentKey);
         SetValue(agentKey, L"Version", std::wstring(L"1.0"));
       },
       L"vexaeventlogextn.so", vp::JoinPath(program, L"extensions")},
      {"value of the wrong type", [&] { SetValue(agentKey, L"Install Path", vp::Dword{1}); },
       L"x.so", program},
      {"empty value", [&] { SetValue(agentKey, L"Install Path", std::wstring()); }, L"x.so",
       program},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup();
    std::wstring out = L"unchanged";
    EXPECT_TRUE(Telemetry::getPluginPath(c.name, out));
    EXPECT_EQ(out, c.expected) << Narrow(out);
  }
  std::wstring out = L"unchanged";
  // Both calls fail, and the check after them shows a failure leaves out untouched.
  EXPECT_FALSE(Telemetry::getPluginPath(nullptr, out));
  EXPECT_FALSE(Telemetry::getPluginPath(L"", out));
  EXPECT_EQ(out, L"unchanged");
}

// The plugin path and the content path must derive the same install folder from one value. The
// plugin path appends "extensions" and the content path appends "Content".
TEST_F(ServiceHelpersTest, PluginAndContentPathsReadTheInstallPathAlike) {
  const std::wstring agentKey = Telemetry::kAgentProductKey;
  const std::wstring install = vp::JoinPath(Root(), L"Program Files/Corvane/Telemetry");
  // Text behind an embedded terminator is not part of the folder.
  SetValue(agentKey, L"Install Path", install + std::wstring(1, L'\0') + L"/elsewhere");
  std::wstring plugin;
  std::wstring content;
  ASSERT_TRUE(Telemetry::getPluginPath(L"vexatextscanextn.so", plugin));
  ASSERT_TRUE(TelemetryCommonUtils::getContentPath(content, L"main.lua"));
  EXPECT_EQ(plugin, vp::JoinPath(install, L"extensions")) << Narrow(plugin);
  EXPECT_EQ(content, vp::JoinPath(install, L"Content")) << Narrow(content);

  // A value that is empty before its terminator means the program folder.
  SetValue(agentKey, L"Install Path", std::wstring(1, L'\0') + install);
  ASSERT_TRUE(Telemetry::getPluginPath(L"x.so", plugin));
  EXPECT_EQ(plugin, vp::ProgramFolder()) << Narrow(plugin);

  // A value too long for its 260-character buffer is unreadable for both.
  SetValue(agentKey, L"Install Path", std::wstring(260, L'x'));
  // Both lookups still succeed and fall back to ProgramFolder(), the same fallback as a missing
  // value.
  ASSERT_TRUE(Telemetry::getPluginPath(L"x.so", plugin));
  ASSERT_TRUE(TelemetryCommonUtils::getContentPath(content, L"main.lua"));
  EXPECT_EQ(plugin, vp::ProgramFolder()) << Narrow(plugin);
  EXPECT_EQ(content, vp::JoinPath(vp::ProgramFolder(), L"Content")) << Narrow(content);
}

TEST_F(ServiceHelpersTest, WriteProductRegStringNeedsTheKeyAndAName) {
  // With the product key gone, the write fails and does not create the key, as the FileNotFound
  // from Open shows.
  DeleteKeyTree(testkit::kProductKey);
  EXPECT_FALSE(Telemetry::WriteProductRegString(L"szLastUpdChkTime", L"1"));
  vp::RegistryKey key;
  EXPECT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                  vp::RegistryAccess::Read, vp::RegistryView::Default, key),
            vp::kErrorFileNotFound);

  // Writing "other" creates the key, so only the name decides the next two outcomes.
  SetValue(testkit::kProductKey, L"other", std::wstring(L"x"));
  EXPECT_FALSE(Telemetry::WriteProductRegString(L"", L"1"));
  EXPECT_TRUE(Telemetry::WriteProductRegString(L"szLastUpdChkTime", L"1765548000"));
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, testkit::kProductKey,
                                  vp::RegistryAccess::Read, vp::RegistryView::Default, key),
            vp::kErrorSuccess);
  vp::RegistryValue value;
  ASSERT_EQ(key.QueryValue(L"szLastUpdChkTime", value), vp::kErrorSuccess);
  EXPECT_EQ(value.type, vp::kRegSz);
  // A string value is stored as UTF-16LE with a two-byte terminator. For example, "1765548000" has
  // 10 characters, giving 20 bytes plus 2, for 22 in all.
  EXPECT_EQ(value.data, vp::WideToUtf16LeBytes(L"1765548000") + std::string(2, '\0'));
}

// A write the registry refuses is reported, and the old value stays.
TEST_F(ServiceHelpersTest, WriteProductRegStringReportsAFailedWrite) {
  SetValue(testkit::kProductKey, L"szLastUpdChkTime", std::wstring(L"old"));
  // Read-only mode is switched off again before the expectations, so a failing check cannot leave
  // the registry locked for later tests.
  vp::SetRegistryReadOnlyForTesting(true);
  const bool written = Telemetry::WriteProductRegString(L"szLastUpdChkTime", L"new");
  vp::SetRegistryReadOnlyForTesting(false);
  EXPECT_FALSE(written);
  EXPECT_EQ(ProductString(L"szLastUpdChkTime"), L"old");
}

}  // namespace
}  // namespace vexa::servicetest
