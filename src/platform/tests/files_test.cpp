/*
 * Exercises the platform file layer through gtest. The first group covers path text, wildcard
 * matching, environment expansion and the machine root. The rest runs inside a fresh temporary
 * folder that FilesTest installs as the machine root and removes afterwards. Most cases build
 * files with the testkit WriteAll and ReadAll helpers, call one library function, then check both
 * its Result code and what it left on disk. Fault hooks (failing open, failing stat, disk full,
 * copy fault) are process-wide switches that a test turns on and must turn off; TearDown clears
 * the open and disk-full hooks whatever the test did. Threads and helper child processes show that
 * locks, rolls and appends neither lose nor misplace a line.
 */
#include "platform/files.h"
#include "platform/file_ops.h"
#include "platform/ini.h"
#include "platform/log_files.h"
#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_helper.h"
#include "platform/text.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

using testkit::ReadAll;
using testkit::WriteAll;

// Returns the permission and special bits of the entry itself: lstat does not follow a link, and
// the 07777 mask drops the file-type bits. A path that cannot be examined yields 0, which none of
// the modes the tests expect equals.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Inode of the entry at path, without following a link, or 0 when lstat fails. Comparing inodes
// tells whether a name still leads to the same file after a rename.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test gets a fresh machine root, removed afterwards, and leaves no
// fault hook switched on.
class FilesTest : public ::testing::Test {
 protected:
  // The folder must exist before it becomes the machine root, so ASSERT stops the test if Create
  // fails. Every relative path that P and W build afterwards lands under it.
  void SetUp() override {
    ASSERT_TRUE(folder_.Create("vexa-files"));
    root_ = folder_.path();
    SetMachineRootForTesting(Utf8ToWide(root_));
  }
  // Hooks are cleared before the root so no later test inherits a failing open or a full disk. An
  // empty path with 0 switches the open hook off. An empty root lets MachineRoot fall back to the
  // environment and then the default.
  void TearDown() override {
    SetFailingOpenForTesting(L"", 0);
    SetDiskFullForTesting(false);
    SetMachineRootForTesting(L"");
    // Also removes the folders a test made read-only.
    ASSERT_TRUE(folder_.Remove());
  }
  // P gives the UTF-8 path under the test root for POSIX calls and the testkit helpers; W gives
  // the same path as a wide string for the library under test. P("") is the root followed by a
  // slash.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  std::wstring W(const std::string& rel) const { return Utf8ToWide(P(rel)); }
  // The names FindFiles lists for `pattern` (relative to the root).
  std::set<std::wstring> Names(const std::string& pattern) const {
    std::vector<FoundFile> found;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The set is built from whatever found holds either way.
    EXPECT_EQ(FindFiles(W(pattern), found), kErrorSuccess);
    std::set<std::wstring> names;
    // A set drops order and duplicates, so callers compare the listing as an unordered collection
    // of names.
    for (const FoundFile& f : found) names.insert(f.name);
    return names;
  }

  testkit::TemporaryFolder folder_;
  // UTF-8 path of the temporary folder, stored once in SetUp for P and W to prefix.
  std::string root_;
};

// ---------------------------------------------------------------------------
// Path text

TEST(PathTextTest, HelpersSplitAndJoinBothSeparators) {
  // One row per input: its expected forward-slash form, the parent and final name split at the
  // last separator of either kind, and the two flags.
  struct Case {
    const wchar_t* path;
    const wchar_t* native;
    const wchar_t* parent;
    const wchar_t* name;
    bool hasPathPart;
    bool absolute;
  };
  // Backslashes become slashes. A drive letter does not make a path absolute (C:\Logs gives
  // false); only a leading separator does. D:file.txt counts as having a path part, yet its parent
  // is empty and the whole text is the name. 1:file.txt has no path part, so only a letter before
  // the colon counts. A trailing slash gives an empty name with the folder as parent.
  const Case cases[] = {
      {L"C:\\Logs\\telemetry.txt", L"C:/Logs/telemetry.txt", L"C:/Logs", L"telemetry.txt", true,
       false},
      {L"telemetry.txt", L"telemetry.txt", L"", L"telemetry.txt", false, false},
      {L"/var/log/a.txt", L"/var/log/a.txt", L"/var/log", L"a.txt", true, true},
      {L"\\root\\a.txt", L"/root/a.txt", L"/root", L"a.txt", true, true},
      {L"/a.txt", L"/a.txt", L"/", L"a.txt", true, true},
      {L"logs/sub\\x.cab", L"logs/sub/x.cab", L"logs/sub", L"x.cab", true, false},
      {L"D:file.txt", L"D:file.txt", L"", L"D:file.txt", true, false},
      {L"1:file.txt", L"1:file.txt", L"", L"1:file.txt", false, false},
      {L"folder/", L"folder/", L"folder", L"", true, false},
      {L"", L"", L"", L"", false, false},
  };
  for (const Case& c : cases) {
    // Tags each failure with the input path, since every row runs through the same EXPECT lines.
    SCOPED_TRACE(WideToUtf8(c.path));
    EXPECT_EQ(NativePath(c.path), c.native);
    EXPECT_EQ(NativePathUtf8(c.path), WideToUtf8(c.native));
    EXPECT_EQ(ParentFolder(c.path), c.parent);
    EXPECT_EQ(FileNamePart(c.path), c.name);
    EXPECT_EQ(HasPathPart(c.path), c.hasPathPart);
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
  }
}

TEST(PathTextTest, JoinPathPutsExactlyOneSeparator) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* name;
    const wchar_t* joined;
  };
  // Trailing separators of the folder and leading ones of the name collapse to a single slash, and
  // backslashes on either side are converted. An empty side yields the other side unchanged, with
  // no separator added.
  const Case cases[] = {
      {L"/var/opt", L"run", L"/var/opt/run"},
      {L"/var/opt/", L"run", L"/var/opt/run"},
      {L"/var/opt\\", L"\\run", L"/var/opt/run"},
      {L"C:\\Logs", L"sub\\a.txt", L"C:/Logs/sub/a.txt"},
      {L"/", L"a.txt", L"/a.txt"},
      {L"", L"a.txt", L"a.txt"},
      {L"/var", L"", L"/var"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.folder) + " + " + WideToUtf8(c.name));
    EXPECT_EQ(JoinPath(c.folder, c.name), c.joined);
  }
}

TEST(PathTextTest, WildcardMatchTable) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  };
  // * matches any run including none; ? matches exactly one character. The match must cover the
  // whole name, so *.cab fails a.cab.txt. *a*b*c needs a, b and c in order with c at the end,
  // which is why xxaxxcxxb fails. Repeated stars act as one, and an empty pattern matches only an
  // empty name.
  const Case cases[] = {
      {L"*", L"", true},
      {L"*", L"anything.txt", true},
      {L"*.cab", L"a.cab", true},
      {L"*.cab", L"a.cab.txt", false},
      {L"a?c", L"abc", true},
      {L"a?c", L"ac", false},
      {L"a?c", L"abbc", false},
      {L"t.??.cab", L"t.12.cab", true},
      {L"t.??.cab", L"t.1.cab", false},
      {L"*a*b*c", L"xxaxxbxxbxxc", true},
      {L"*a*b*c", L"xxaxxcxxb", false},
      {L"TELEMETRY.*", L"telemetry.txt", true},  // names match without regard to case
      {L"\u00c9t\u00e9.*", L"\u00e9t\u00e9.log", true},
      {L"**x", L"x", true},
      {L"", L"", true},
      {L"", L"a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.pattern) + " ~ " + WideToUtf8(c.name));
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match);
  }
}

TEST(EnvironmentTest, ExpandsKnownVariablesAndKeepsTheRest) {
  ::setenv("VEXA_T_DIR", "/opt/data", 1);
  ::setenv("VEXA_T_EMPTY", "", 1);
  ::unsetenv("VEXA_T_MISSING");
  // The variables are set before the table because each ExpandEnvironmentStrings call sees the
  // process environment as it is at that moment.
  struct Case {
    const wchar_t* text;
    const wchar_t* expanded;
  };
  // A token is replaced only when its variable is set: an empty value removes it, an unset one
  // stays literally. After an unexpanded %VEXA_T_MISSING% the closing % starts the next token, so
  // %VEXA_T_MISSING%VEXA_T_DIR% becomes %VEXA_T_MISSING/opt/data. A lone %, or %% with its empty
  // name, is kept, and the backslash after a value stays a backslash.
  const Case cases[] = {
      {L"%VEXA_T_DIR%\\logs", L"/opt/data\\logs"},
      {L"a%VEXA_T_DIR%b%VEXA_T_DIR%c", L"a/opt/datab/opt/datac"},
      {L"%vexa_t_dir%", L"/opt/data"},  // names are case-insensitive
      {L"%VEXA_T_EMPTY%x", L"x"},
      {L"%VEXA_T_MISSING%", L"%VEXA_T_MISSING%"},
      {L"%VEXA_T_MISSING%VEXA_T_DIR%", L"%VEXA_T_MISSING/opt/data"},
      {L"100%", L"100%"},
      {L"%", L"%"},
      {L"%%", L"%%"},
      {L"100%%", L"100%%"},
      {L"%%VEXA_T_DIR%%", L"%/opt/data%"},
      {L"50% of %VEXA_T_DIR", L"50% of %VEXA_T_DIR"},
      {L"no variables", L"no variables"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    EXPECT_EQ(ExpandEnvironmentStrings(c.text), c.expanded);
  }
  ::unsetenv("VEXA_T_DIR");
  ::unsetenv("VEXA_T_EMPTY");
}

// ---------------------------------------------------------------------------
// Machine root and folders

TEST(MachineRootTest, OverrideThenEnvironmentThenDefault) {
  // VEXA_ROOT is saved first and restored at the end, so other tests see the environment as
  // before.
  const char* saved = ::getenv("VEXA_ROOT");
  std::string savedValue = saved ? saved : "";

  // Precedence, step by step: the override wins over a set VEXA_ROOT; clearing the override
  // exposes the environment value; unsetting VEXA_ROOT, or setting it empty, falls back to the
  // built-in default folder.
  SetMachineRootForTesting(L"/tmp/override-root");
  ::setenv("VEXA_ROOT", "/tmp/env-root", 1);
  EXPECT_EQ(MachineRoot(), L"/tmp/override-root");
  SetMachineRootForTesting(L"");
  EXPECT_EQ(MachineRoot(), L"/tmp/env-root");
  ::unsetenv("VEXA_ROOT");
  EXPECT_EQ(MachineRoot(), L"/var/opt/vexalis");
  ::setenv("VEXA_ROOT", "", 1);
  EXPECT_EQ(MachineRoot(), L"/var/opt/vexalis");

  if (saved)
    ::setenv("VEXA_ROOT", savedValue.c_str(), 1);
  else
    ::unsetenv("VEXA_ROOT");
}

TEST_F(FilesTest, KnownFoldersAreCreatedWithTheirModes) {
  struct Case {
    KnownFolder folder;
    const char* name;
    mode_t mode;
  };
  // Each known folder lives directly under the machine root with a fixed name. run and registry
  // are owner-only (0700); the others are 0755.
  const Case cases[] = {
      {KnownFolder::ProgramFiles, "Program Files", 0755},
      {KnownFolder::CommonAppData, "ProgramData", 0755},
      {KnownFolder::Temp, "Temp", 0755},
      {KnownFolder::Runtime, "run", 0700},
      {KnownFolder::Registry, "registry", 0700},
  };
  ::umask(022);
  // The umask is set to 022 just before the loop so the expected 0755 does not depend on the
  // runner's umask. KnownFolderPath creates a missing folder, so DirectoryExists holds right after
  // the first call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KnownFolderPath(c.folder), W(c.name));
    EXPECT_TRUE(DirectoryExists(W(c.name)));
    EXPECT_EQ(ModeOf(P(c.name)), c.mode);
    // Asking again finds the folder there.
    EXPECT_EQ(KnownFolderPath(c.folder), W(c.name));
  }
}

TEST_F(FilesTest, KnownFolderUnderAMissingRootCreatesTheRoot) {
  // The override points at a root that does not exist yet. KnownFolderPath must create both levels
  // of it as well as the run folder below them.
  SetMachineRootForTesting(W("machine/deeper"));
  EXPECT_EQ(KnownFolderPath(KnownFolder::Runtime), W("machine/deeper/run"));
  EXPECT_TRUE(DirectoryExists(W("machine/deeper/run")));
}

TEST_F(FilesTest, CreateDirectoriesMakesEveryMissingLevel) {
  ::umask(022);
  // All three levels are created in one call; under umask 022 the deepest one gets 0755.
  EXPECT_EQ(CreateDirectories(W("a/b/c")), kErrorSuccess);
  EXPECT_TRUE(DirectoryExists(W("a/b/c")));
  EXPECT_EQ(ModeOf(P("a/b/c")), 0755u);
  // Present already: success, nothing changes.
  EXPECT_EQ(CreateDirectories(W("a/b/c")), kErrorSuccess);
  // A trailing backslash and backslash separators name the same existing folder, so this is
  // success too.
  EXPECT_EQ(CreateDirectories(W("a\\b\\c\\")), kErrorSuccess);
  // Backslashes are separators.
  EXPECT_EQ(CreateDirectories(W("x\\y\\z")), kErrorSuccess);
  EXPECT_TRUE(DirectoryExists(W("x/y/z")));
  // A private folder is for its owner only.
  EXPECT_EQ(CreateDirectories(W("p/q"), true), kErrorSuccess);
  EXPECT_EQ(ModeOf(P("p/q")), 0700u);
}

TEST_F(FilesTest, CreateDirectoriesFailsWhenAFileIsInTheWay) {
  WriteAll(P("file"), "x");
  // A regular file where a folder is expected, whether at the end or along the way, gives
  // kErrorDirectory. The file's content is left as it was.
  EXPECT_EQ(CreateDirectories(W("file")), kErrorDirectory);
  EXPECT_EQ(CreateDirectories(W("file/sub")), kErrorDirectory);
  EXPECT_EQ(ReadAll(P("file")), "x");
}

// Permissions do not bind the superuser: then the helper program creates the
// folders as the unprivileged user "nobody", owner of the test's folder.
TEST_F(FilesTest, CreateDirectoriesReportsAccessDenied) {
  if (::geteuid() == 0) {
    // As root, the test folder is handed to the unprivileged id so the helper, running as that id,
    // may create entries inside it. Otherwise the test process already owns the folder.
    ASSERT_EQ(::chown(root_.c_str(), testhelp::kUnprivilegedId, testhelp::kUnprivilegedId), 0);
  }
  auto create = [&](const char* relative) {
    // Creation runs in a helper process so permission checks apply even when the test itself is
    // root. The value returned is the helper's Result.
    return testhelp::RunHelperUnprivileged({L"create-directories", W(relative)});
  };
  ASSERT_EQ(create("locked"), kErrorSuccess);
  // 0555 removes write permission, so the first missing level, locked/sub, cannot be made. The
  // call fails with access denied and leaves no partial level behind.
  ASSERT_EQ(::chmod(P("locked").c_str(), 0555), 0);
  EXPECT_EQ(create("locked/sub/deeper"), kErrorAccessDenied);
  EXPECT_FALSE(PathExists(W("locked/sub")));
  // An existing folder below a read-only one is still fine.
  ASSERT_EQ(::chmod(P("locked").c_str(), 0755), 0);
  ASSERT_EQ(create("locked/sub"), kErrorSuccess);
  ASSERT_EQ(::chmod(P("locked").c_str(), 0555), 0);
  // Every level already exists, so nothing has to be created inside the read-only folder and the
  // call succeeds. Only missing levels need write permission on their parent.
  EXPECT_EQ(create("locked/sub"), kErrorSuccess);
  ASSERT_EQ(::chmod(P("locked").c_str(), 0755), 0);  // so the folder can be removed
}

// ---------------------------------------------------------------------------
// Deleting, renaming, querying

TEST_F(FilesTest, DeleteFileRemovesFilesOnly) {
  WriteAll(P("f.txt"), "x");
  ASSERT_EQ(CreateDirectories(W("dir")), kErrorSuccess);
  EXPECT_EQ(DeleteFile(W("f.txt")), kErrorSuccess);
  EXPECT_FALSE(PathExists(W("f.txt")));
  // A folder is refused with kErrorAccessDenied and stays in place: DeleteFile removes only files.
  EXPECT_EQ(DeleteFile(W("dir")), kErrorAccessDenied);
  EXPECT_TRUE(DirectoryExists(W("dir")));
  // A missing file gives kErrorFileNotFound; a missing parent folder gives kErrorPathNotFound. The
  // rest of this file relies on the same two codes.
  EXPECT_EQ(DeleteFile(W("f.txt")), kErrorFileNotFound);
  EXPECT_EQ(DeleteFile(W("nowhere/f.txt")), kErrorPathNotFound);
}

TEST_F(FilesTest, MoveFileNoReplaceKeepsBothFilesWhenTheTargetExists) {
  WriteAll(P("log.txt"), "current");
  WriteAll(P("log.20261209140509.txt"), "earlier roll");
  // The target exists, so the move is refused with kErrorAlreadyExists and neither file changes. A
  // roll therefore never overwrites an earlier rolled log of the same name.
  EXPECT_EQ(MoveFileNoReplace(W("log.txt"), W("log.20261209140509.txt")), kErrorAlreadyExists);
  EXPECT_EQ(ReadAll(P("log.txt")), "current");
  EXPECT_EQ(ReadAll(P("log.20261209140509.txt")), "earlier roll");

  EXPECT_EQ(MoveFileNoReplace(W("log.txt"), W("log.20261209140510.txt")), kErrorSuccess);
  EXPECT_FALSE(PathExists(W("log.txt")));
  EXPECT_EQ(ReadAll(P("log.20261209140510.txt")), "current");

  // log.txt was moved away above, so this reports kErrorFileNotFound and creates nothing.
  EXPECT_EQ(MoveFileNoReplace(W("log.txt"), W("other.txt")), kErrorFileNotFound);
  EXPECT_FALSE(PathExists(W("other.txt")));
}

TEST_F(FilesTest, MoveFileReplaceOverwritesTheTarget) {
  WriteAll(P("new"), "new bytes");
  WriteAll(P("old"), "old bytes");
  EXPECT_EQ(MoveFileReplace(W("new"), W("old")), kErrorSuccess);
  EXPECT_FALSE(PathExists(W("new")));
  EXPECT_EQ(ReadAll(P("old")), "new bytes");
  // The source is gone after the first replace, so a second one reports kErrorFileNotFound.
  EXPECT_EQ(MoveFileReplace(W("new"), W("old")), kErrorFileNotFound);
}

TEST_F(FilesTest, SizeTimeAndAttributes) {
  WriteAll(P("plain.txt"), std::string(1234, 'a'));
  // For utimensat, times[0] is the access time and times[1] the modification time. Only the second
  // is checked, including its 250000000 nanoseconds, so sub-second precision must survive
  // GetLastWriteTime.
  struct timespec times[2] = {{1797084309, 0}, {1797084309, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("plain.txt").c_str(), times, 0), 0);

  std::uint64_t size = 0;
  EXPECT_EQ(GetFileSize(W("plain.txt"), size), kErrorSuccess);
  EXPECT_EQ(size, 1234u);
  FileTime t;
  EXPECT_EQ(GetLastWriteTime(W("plain.txt"), t), kErrorSuccess);
  EXPECT_EQ(t.seconds, 1797084309);
  EXPECT_EQ(t.nanoseconds, 250000000);
  EXPECT_EQ(GetFileSize(W("missing.txt"), size), kErrorFileNotFound);
  // A missing folder on the way gives kErrorPathNotFound rather than kErrorFileNotFound.
  EXPECT_EQ(GetLastWriteTime(W("missing/x.txt"), t), kErrorPathNotFound);

  WriteAll(P("readonly.txt"), "r");
  ASSERT_EQ(::chmod(P("readonly.txt").c_str(), 0444), 0);
  WriteAll(P(".hidden"), "h");
  ASSERT_EQ(CreateDirectories(W("folder")), kErrorSuccess);
  struct Case {
    const char* name;
    Dword attributes;
  };
  // How attributes map here: each regular file carries Archive; removing all write bits adds
  // ReadOnly; a leading dot in the name adds Hidden. A folder is Directory alone, without Archive.
  const Case cases[] = {
      {"plain.txt", kFileAttributeArchive},
      {"readonly.txt", kFileAttributeArchive | kFileAttributeReadOnly},
      {".hidden", kFileAttributeArchive | kFileAttributeHidden},
      {"folder", kFileAttributeDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dword attributes = 0;
    EXPECT_EQ(GetFileAttributes(W(c.name), attributes), kErrorSuccess);
    EXPECT_EQ(attributes, c.attributes);
  }
  Dword attributes = 0;
  EXPECT_EQ(GetFileAttributes(W("missing"), attributes), kErrorFileNotFound);
}

// ---------------------------------------------------------------------------
// Wildcard search

TEST_F(FilesTest, AttributesOfLinksAndOtherEntries) {
  WriteAll(P("file.txt"), "f");
  ASSERT_EQ(CreateDirectories(W("folder")), kErrorSuccess);
  ASSERT_EQ(::symlink(P("file.txt").c_str(), P("tofile").c_str()), 0);
  ASSERT_EQ(::symlink(P("folder").c_str(), P("tofolder").c_str()), 0);
  ASSERT_EQ(::symlink(P("nothing").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    Dword attributes;
  } cases[] = {
      {"tofile", kFileAttributeReparsePoint | kFileAttributeArchive},
      {"tofolder", kFileAttributeReparsePoint | kFileAttributeDirectory},
      {"dangling", kFileAttributeReparsePoint | kFileAttributeArchive},
      {"fifo", kFileAttributeNormal},
      {".", kFileAttributeDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dword attributes = 0;
    EXPECT_EQ(GetFileAttributes(W(c.name), attributes), kErrorSuccess);
    EXPECT_EQ(attributes, c.attributes);
  }
  Dword attributes = 0;
  EXPECT_EQ(GetFileAttributes(W("missing"), attributes), kErrorFileNotFound);
  // On failure the output is set to kInvalidFileAttributes instead of keeping the caller's 0.
  EXPECT_EQ(attributes, kInvalidFileAttributes);
}

TEST_F(FilesTest, FindFirstFileEntriesListDotsAndTakeStarDotStarAsStar) {
  ASSERT_EQ(CreateDirectories(W("d/sub")), kErrorSuccess);
  for (const char* name : {"b.log", "a.log", "noext", "B.LOG"})
    WriteAll(P(std::string("d/") + name), "x");
  // Renders the Result as a number, then each found name with a trailing slash for folders, as one
  // string. A whole listing can then be compared in a single EXPECT.
  auto names = [&](const std::string& pattern) {
    std::vector<FoundFile> found;
    const Result r = FindFirstFileEntries(W(pattern), found);
    std::string out = std::to_string(r) + ":";
    for (const FoundFile& f : found) out += WideToUtf8(f.name) + (f.isDirectory ? "/" : "") + ",";
    return out;
  };
  // Unlike FindFiles, this listing includes . and .., and names are sorted so that B.LOG comes
  // before a.log. *.* is taken as *, so noext and sub appear even though they have no dot.
  EXPECT_EQ(names("d/*"), "0:./,../,B.LOG,a.log,b.log,noext,sub/,");
  EXPECT_EQ(names("d\\*.*"), "0:./,../,B.LOG,a.log,b.log,noext,sub/,");
  EXPECT_EQ(names("d/*.log"), "0:B.LOG,a.log,b.log,");
  // ? matches exactly one character, so all three one-letter logs match, B.LOG included.
  EXPECT_EQ(names("d/?.log"), "0:B.LOG,a.log,b.log,");
  EXPECT_EQ(names("d/noext"), "0:noext,");
  // No match in an existing folder gives a different code from a missing folder on the next line.
  EXPECT_EQ(names("d/*.none"), "2:");
  EXPECT_EQ(names("missing/*"), "3:");
  // A pattern ending in a separator has an empty name part and matches nothing. The folder exists,
  // so the code is the no-match one, not the missing-path one.
  EXPECT_EQ(names("d/"), "2:");
}

TEST_F(FilesTest, FileStat64AgainstStat) {
  WriteAll(P("s.txt"), "0123456789");
  FileStat64 st;
  ASSERT_EQ(GetFileStat64(W("s.txt"), st), kErrorSuccess);
  struct stat plain;
  ASSERT_EQ(::stat(P("s.txt").c_str(), &plain), 0);
  EXPECT_EQ(st.size, 10u);
  // Times are compared with stat's whole seconds. There is no creation time to compare against, so
  // it need only be positive and no later than the change time.
  EXPECT_EQ(st.lastAccessTime, plain.st_atime);
  EXPECT_EQ(st.lastModifiedTime, plain.st_mtime);
  EXPECT_EQ(st.changeTime, plain.st_ctime);
  EXPECT_GT(st.creationTime, 0);
  EXPECT_LE(st.creationTime, plain.st_ctime);
  EXPECT_EQ(GetFileStat64(W("missing"), st), kErrorFileNotFound);
  // While the failing-stat hook names s.txt, stat of that file reports access denied; an empty
  // string switches the hook off again.
  SetFailingStatForTesting(L"s.txt");
  EXPECT_EQ(GetFileStat64(W("s.txt"), st), kErrorAccessDenied);
  SetFailingStatForTesting(L"");
  EXPECT_EQ(GetFileStat64(W("s.txt"), st), kErrorSuccess);
}

TEST_F(FilesTest, ExpansionFallsBackToTheMachineFolders) {
  // With these variables removed, expansion must fall back. ProgramData, ProgramFiles and TEMP or
  // TMP map to known folders under the test root, and COMPUTERNAME maps to ComputerName(). Lookups
  // ignore case, as %programfiles% and %tmp% show.
  for (const char* v : {"ProgramData", "ProgramFiles", "TEMP", "TMP", "COMPUTERNAME"})
    ::unsetenv(v);
  EXPECT_EQ(ExpandEnvironmentStrings(L"%ProgramData%/x"), W("ProgramData") + L"/x");
  EXPECT_EQ(ExpandEnvironmentStrings(L"%programfiles%"), W("Program Files"));
  EXPECT_EQ(ExpandEnvironmentStrings(L"%TEMP%|%tmp%"), W("Temp") + L"|" + W("Temp"));
  EXPECT_EQ(ExpandEnvironmentStrings(L"%COMPUTERNAME%"), Utf8ToWide(ComputerName()));
  // The environment comes first.
  ::setenv("TEMP", "/elsewhere", 1);
  EXPECT_EQ(ExpandEnvironmentStrings(L"%TEMP%"), L"/elsewhere");
  ::unsetenv("TEMP");
}

TEST_F(FilesTest, FindFilesWithTheArchivePruningPattern) {
  ASSERT_EQ(CreateDirectories(W("logs")), kErrorSuccess);
  const std::map<std::string, std::size_t> files = {
      {"telemetry.20261209140509.cab", 300},  // matches
      {"telemetry.20261101000000.cab", 100},  // matches, older
      {"telemetry.20261209140510.CAB", 50},   // matches: the case of names does not count
      {"telemetry.2026120914050.cab", 1},     // 13 characters
      {"telemetry.202612091405099.cab", 1},   // 15 characters
      {"telemetry.20261209140509.txt", 1},    // a rolled file not packed yet
      {"telemetry.txt", 1},                   // the current log
      {"other.20261209140509.cab", 1},        // another log
  };
  for (const auto& [name, size] : files) WriteAll(P("logs/" + name), std::string(size, 'z'));

  std::vector<FoundFile> found;
  // The fourteen ? accept only fourteen-character stamps, so the 13- and 15-character names and
  // the .txt files fall out. The pattern joins the folder with a backslash. Results come back
  // sorted by name, each with the size from the listing, so the oldest stamp is first.
  ASSERT_EQ(FindFiles(W("logs") + L"\\telemetry.??????????????.cab", found), kErrorSuccess);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, L"telemetry.20261101000000.cab");
  EXPECT_EQ(found[0].size, 100u);
  EXPECT_EQ(found[1].name, L"telemetry.20261209140509.cab");
  EXPECT_EQ(found[1].size, 300u);
  EXPECT_EQ(found[2].name, L"telemetry.20261209140510.CAB");
  EXPECT_EQ(found[2].size, 50u);
  for (const FoundFile& f : found) EXPECT_FALSE(f.isDirectory);
}

// A held folder lists, probes and deletes in the folder it opened, though its
// path names another folder by then.
TEST_F(FilesTest, AHeldFolderActsInTheFolderItOpenedWhateverItsPathLeadsToLater) {
  ASSERT_EQ(CreateDirectories(W("logs/sub.20261209140509.cab")), kErrorSuccess);
  for (const char* name : {"t.20261209140509.cab", "t.20261101000000.CAB", "t.20261209140509.txt",
                           "t.txt", "keep.txt"}) {
    WriteAll(P(std::string("logs/") + name), name);
  }
  HeldFolder held;
  // Once Open succeeds, the folder is renamed to moved and a new logs is made holding decoys with
  // the same names. From here on, the held object must act in moved while the path leads to the
  // new logs.
  ASSERT_EQ(HeldFolder::Open(W("logs"), held), kErrorSuccess);
  ASSERT_EQ(::rename(P("logs").c_str(), P("moved").c_str()), 0);
  ASSERT_EQ(CreateDirectories(W("logs")), kErrorSuccess);
  for (const char* name : {"t.20261209140509.cab", "t.20261209140509.txt", "keep.txt"}) {
    WriteAll(P(std::string("logs/") + name), "other");
  }

  std::vector<FoundFile> found;
  ASSERT_EQ(held.FindFiles(L"t.??????????????.cab", found), kErrorSuccess);
  ASSERT_EQ(found.size(), 2u);  // sorted; the case of names does not count
  EXPECT_EQ(found[0].name, L"t.20261101000000.CAB");
  EXPECT_EQ(found[1].name, L"t.20261209140509.cab");
  // 20 is the length of the name t.20261209140509.cab, which was written as the file's content.
  // The entry therefore came from the held folder, not from the decoy holding "other".
  EXPECT_EQ(found[1].size, 20u);
  EXPECT_EQ(held.FindFiles(L"*.cab", found), kErrorSuccess);
  ASSERT_EQ(found.size(), 3u);
  // *.cab also matches the folder sub.20261209140509.cab: folders are listed and flagged.
  EXPECT_TRUE(found[0].isDirectory);  // "sub..." sorts before "t..."
  // No match gives kErrorFileNotFound and empties the output vector.
  EXPECT_EQ(held.FindFiles(L"none.*", found), kErrorFileNotFound);
  EXPECT_TRUE(found.empty());

  EXPECT_TRUE(held.Exists(L"t.txt"));
  EXPECT_FALSE(held.Exists(L"missing.txt"));
  EXPECT_FALSE(held.InUse(L"t.20261209140509.txt"));
  {
    AppendFile holder;
    // Opening through the moved path holds the very file the held folder names, so InUse turns
    // true. FileInUse on the new path looks at the decoy, which nothing holds.
    ASSERT_EQ(AppendFile::Open(W("moved/t.20261209140509.txt"), holder), kErrorSuccess);
    EXPECT_TRUE(held.InUse(L"t.20261209140509.txt"));
    // The file of the same name the path leads to now is not held.
    EXPECT_FALSE(FileInUse(W("logs/t.20261209140509.txt")));
  }

  // Deletion acts on the held folder's file; the decoy at the current path keeps its content.
  EXPECT_EQ(held.DeleteFile(L"t.20261209140509.txt"), kErrorSuccess);
  EXPECT_FALSE(PathExists(W("moved/t.20261209140509.txt")));
  EXPECT_EQ(ReadAll(P("logs/t.20261209140509.txt")), "other");
  struct Refusal {
    const wchar_t* name;
    Result expected;
  };
  // Only a plain name in the folder is accepted. A folder is refused with access denied. A name
  // with a path part, or an empty name, gives kErrorInvalidName, so ../logs/keep.txt cannot reach
  // the decoy.
  const Refusal refusals[] = {
      {L"sub.20261209140509.cab", kErrorAccessDenied},  // a folder
      {L"missing.txt", kErrorFileNotFound},
      {L"../logs/keep.txt", kErrorInvalidName},  // only names in the folder
      {L"", kErrorInvalidName},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(WideToUtf8(r.name));
    EXPECT_EQ(held.DeleteFile(r.name), r.expected);
  }
  EXPECT_EQ(ReadAll(P("logs/keep.txt")), "other");
  EXPECT_EQ(ReadAll(P("moved/keep.txt")), "keep.txt");
  EXPECT_TRUE(PathExists(W("moved/sub.20261209140509.cab")));
}

// A folder path is opened only through folders and links root owns.
TEST_F(FilesTest, AHeldFolderOpensOnlyFoldersReachedThroughRootsLinks) {
  ASSERT_EQ(CreateDirectories(W("real")), kErrorSuccess);
  WriteAll(P("file"), "x");
  ASSERT_EQ(::symlink(P("real").c_str(), P("linked").c_str()), 0);
  // Whether the process runs as root decides the expected result for a link it made itself.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* path;
    Result expected;
  };
  // A missing folder, a regular file and a missing level below a real folder all report
  // kErrorPathNotFound. A link is followed only when root owns it, so a non-root process's own
  // link is refused with access denied.
  const Case cases[] = {
      {"real", kErrorSuccess},
      {"missing", kErrorPathNotFound},
      {"file", kErrorPathNotFound},
      {"real/missing", kErrorPathNotFound},
      // This process's own link: followed when the process is root.
      {"linked", root ? kErrorSuccess : kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HeldFolder held;
    EXPECT_EQ(HeldFolder::Open(W(c.path), held), c.expected);
    // A failed Open must leave the HeldFolder closed, and a successful one must leave it open.
    EXPECT_EQ(held.IsOpen(), c.expected == kErrorSuccess);
  }
  if (root) {
    // As root, handing the link to another id makes it a link root does not own. It is refused
    // even when the path ends in a slash.
    ASSERT_EQ(::lchown(P("linked").c_str(), 4242, 4242), 0);
    HeldFolder held;
    EXPECT_EQ(HeldFolder::Open(W("linked/"), held), kErrorAccessDenied);
    EXPECT_FALSE(held.IsOpen());
  }
}

// A whole-file write reaches its folder only through links root owns: a link
// another user swapped in for a folder on the way (in a parent that user may
// write) does not lead a root-run writer into a folder of that user's choice.
TEST_F(FilesTest, AnAtomicWriteFollowsNoOtherUsersLinkOnTheWayToItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  ASSERT_EQ(CreateDirectories(W("theirs/state")), kErrorSuccess);
  ASSERT_EQ(CreateDirectories(W("elsewhere/state")), kErrorSuccess);
  WriteAll(P("file"), "x");
  // The other user's folder now leads elsewhere.
  ASSERT_EQ(::rename(P("theirs/state").c_str(), P("theirs/moved").c_str()), 0);
  // The real state folder is moved aside and replaced by a link to elsewhere/state, owned by
  // another id. A writer that followed the link would land in elsewhere.
  ASSERT_EQ(::symlink(P("elsewhere/state").c_str(), P("theirs/state").c_str()), 0);
  ASSERT_EQ(::lchown(P("theirs/state").c_str(), 4242, 4242), 0);
  // Both the atomic write and CopyFile through that link fail with access denied, and nothing
  // appears in elsewhere.
  EXPECT_EQ(WriteFileAtomically(W("theirs/state/record.json"), "new"), kErrorAccessDenied);
  EXPECT_FALSE(PathExists(W("elsewhere/state/record.json")));
  EXPECT_EQ(CopyFile(W("file"), W("theirs/state/copy.json"), false), kErrorAccessDenied);
  EXPECT_FALSE(PathExists(W("elsewhere/state/copy.json")));
  // Root's own link is followed.
  ASSERT_EQ(::lchown(P("theirs/state").c_str(), 0, 0), 0);
  // Once the link is owned by id 0, the same path is followed and the record lands in
  // elsewhere/state.
  EXPECT_EQ(WriteFileAtomically(W("theirs/state/record.json"), "new"), kErrorSuccess);
  EXPECT_EQ(ReadAll(P("elsewhere/state/record.json")), "new");
}

TEST_F(FilesTest, FindFilesReportsFoldersAndNothingFound) {
  ASSERT_EQ(CreateDirectories(W("d/sub.cab")), kErrorSuccess);
  WriteAll(P("d/a.cab"), "abc");
  std::vector<FoundFile> found;
  ASSERT_EQ(FindFiles(W("d/*"), found), kErrorSuccess);
  ASSERT_EQ(found.size(), 2u);  // "." and ".." are never reported
  EXPECT_EQ(found[0].name, L"a.cab");
  EXPECT_EQ(found[0].size, 3u);
  EXPECT_EQ(found[1].name, L"sub.cab");
  EXPECT_TRUE(found[1].isDirectory);

  // A stale entry is pushed first to show that FindFiles clears the output even when it finds
  // nothing.
  found.push_back(FoundFile{});
  EXPECT_EQ(FindFiles(W("d/*.txt"), found), kErrorFileNotFound);
  EXPECT_TRUE(found.empty());
  // Unlike FindFirstFileEntries, a missing folder reports kErrorFileNotFound here too.
  EXPECT_EQ(FindFiles(W("missing/*.cab"), found), kErrorFileNotFound);
  EXPECT_TRUE(found.empty());
}

// Names that are not UTF-8 come out of a listing in a form that reaches the
// file again; a path holding a NUL reaches nothing.
TEST_F(FilesTest, ListedNamesReachTheirFilesAndNulPathsNothing) {
  ASSERT_EQ(CreateDirectories(W("n")), kErrorSuccess);
  WriteAll(P("n/a\xFF"), "1");
  // The first name holds a byte that is not valid UTF-8; the second holds valid UTF-8. If a
  // listing turned the bad byte into the same character as the second name, both entries would
  // collide. Their sizes, 1 and 3, tell the two apart.
  WriteAll(P("n/a\xEF\xBF\xBD"), "333");
  std::vector<FoundFile> found;
  ASSERT_EQ(FindFiles(W("n/a?"), found), kErrorSuccess);
  ASSERT_EQ(found.size(), 2u);
  for (const FoundFile& entry : found) {
    // Each listed name, joined back to its folder, must reach the same file: the size from
    // GetFileSize and the bytes read both agree with the listing.
    const std::wstring path = JoinPath(W("n"), entry.name);
    std::uint64_t size = 0;
    EXPECT_EQ(GetFileSize(path, size), kErrorSuccess);
    EXPECT_EQ(size, entry.size);
    std::string bytes;
    EXPECT_EQ(ReadFileBytes(path, bytes), kErrorSuccess);
    EXPECT_EQ(bytes.size(), entry.size);
  }
  EXPECT_EQ(found[0].size, 1u);  // U+DCFF sorts before U+FFFD
  EXPECT_EQ(found[1].size, 3u);

  const std::wstring nul = W("n/a") + std::wstring(1, L'\0') + L"x";
  // n/a is created so that cutting a path at its NUL would visibly reach a real file; every call
  // must report kErrorInvalidName instead.
  WriteAll(P("n/a"), "a");
  FileStat64 stat;
  EXPECT_EQ(GetFileStat64(nul, stat), kErrorInvalidName);
  Dword attributes = 0;
  EXPECT_EQ(GetFileAttributes(nul, attributes), kErrorInvalidName);
  EXPECT_EQ(FindFiles(nul, found), kErrorInvalidName);
  EXPECT_EQ(FindFirstFileEntries(nul, found), kErrorInvalidName);
  EXPECT_FALSE(PathExists(nul));
  // The byte-path calls of the log readers alike.
  const std::string nulBytes = P("n/a") + std::string(1, '\0') + "x";
  FolderEntry entry;
  EXPECT_EQ(StatPathBytes(nulBytes, entry), kErrorInvalidName);
  std::vector<FolderEntry> entries;
  // A folder path ending in a NUL is refused as well, not treated as n.
  EXPECT_EQ(ListFolderBytes(P("n") + std::string(1, '\0'), entries), kErrorInvalidName);
  std::string resolved;
  EXPECT_EQ(ResolvePathBytes(nulBytes, resolved), kErrorInvalidName);
  ReadOnlyFile file;
  EXPECT_EQ(ReadOnlyFile::Open(nulBytes, file), kErrorInvalidName);
  // A refused open leaves the ReadOnlyFile closed.
  EXPECT_FALSE(file.IsOpen());
}

// A log copied for a search keeps its holes: a sparse file of 1 GiB holding
// three pieces of data is copied as those pieces (the rest reads as zeros, as
// in the source), not written out whole. Both the kernel's copy and the
// plain one, and a file that ends in a hole.
TEST_F(FilesTest, ACopyOfASparseFileKeepsItsHoles) {
  // Closes the descriptor when the scope ends, so an ASSERT that leaves early does not leak it. A
  // negative descriptor is skipped.
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
  };
  // 1 << 30 is 1 GiB. The pieces sit at offset 0, in the middle, and in the last three bytes.
  constexpr off_t kSize = off_t{1} << 30;
  const std::vector<std::pair<off_t, std::string>> pieces = {
      {0, "head"}, {kSize / 2, std::string(10000, 'm')}, {kSize - 3, "end"}};
  struct Case {
    const char* what;
    bool plainCopy;
    bool endsInAHole;
  } cases[] = {{"kernel copy", false, false},
               {"plain copy", true, false},
               {"kernel copy, hole at the end", false, true},
               {"plain copy, hole at the end", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = P("sparse.log");
    {
      // The source is rebuilt for each case: pwrite puts each piece at its offset, and ftruncate
      // extends the file to full size. When the last piece is skipped, the file ends in a hole.
      FdCloser fd{::open(source.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644)};
      ASSERT_GE(fd.get(), 0);
      for (const auto& [at, bytes] : pieces) {
        if (c.endsInAHole && at == kSize - 3) continue;
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), at),
                  static_cast<ssize_t>(bytes.size()));
      }
      ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
    }
    // The second argument selects the plain copy over the kernel's; it is switched back right
    // after the copy.
    SetCopyFaultForTesting(0, c.plainCopy);
    ReadOnlyFile from;
    ASSERT_EQ(ReadOnlyFile::Open(source, from), kErrorSuccess);
    TempFile copy;
    // W("") is the test root plus a trailing slash, so the temporary copy is made inside it.
    ASSERT_EQ(TempFile::Create(W(""), L"copy", copy), kErrorSuccess);
    ASSERT_EQ(CopyToTempFile(from, copy), kErrorSuccess);
    SetCopyFaultForTesting(0, false);
    const std::string target = WideToUtf8(copy.path());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    // st_blocks counts 512-byte units. Less than 4 MiB allocated for a 1 GiB file shows the holes
    // stayed holes instead of being written as zeros.
    EXPECT_LT(st.st_blocks * 512, 4 << 20) << "the holes were written out";
    FdCloser in{::open(target.c_str(), O_RDONLY)};
    for (const auto& [at, bytes] : pieces) {
      // The buffer is prefilled with 0x7f so that a short or missing read cannot pass for zeros.
      std::string got(bytes.size(), '\x7f');
      ASSERT_EQ(::pread(in.get(), got.data(), got.size(), at), static_cast<ssize_t>(got.size()));
      const bool written = !(c.endsInAHole && at == kSize - 3);
      EXPECT_EQ(got, written ? bytes : std::string(bytes.size(), '\0')) << at;
    }
    std::string between(4096, '\x7f');
    // A quarter of the way in there is only hole, which must read back as 4096 zero bytes.
    ASSERT_EQ(::pread(in.get(), between.data(), between.size(), kSize / 4), 4096);
    EXPECT_EQ(between, std::string(4096, '\0'));
    // A bound still applies to the whole size, holes included.
    ReadOnlyFile again;
    ASSERT_EQ(ReadOnlyFile::Open(source, again), kErrorSuccess);
    TempFile bounded;
    ASSERT_EQ(TempFile::Create(W(""), L"bounded", bounded), kErrorSuccess);
    // The 1 MiB bound is checked against the 1 GiB logical size, not the few bytes of data, so the
    // copy is refused with kErrorFileTooLarge.
    EXPECT_EQ(CopyToTempFile(again, bounded, 1 << 20), kErrorFileTooLarge);
  }
}

// Every call that reads, writes, moves or removes by path refuses one holding
// a NUL (kErrorInvalidName, or false) instead of acting on the file its part
// before the NUL names: "a\0.tmp" must not delete, read or replace "a".
TEST_F(FilesTest, APathHoldingANulReachesNoFile) {
  // Cut at its NUL, nul would name z/a and nulFolder would name z/folder. nulPrefix is a name
  // prefix holding a NUL, for the temporary-file calls.
  const std::wstring nul = W("z/a") + std::wstring(1, L'\0') + L".tmp";
  const std::wstring nulFolder = W("z/folder") + std::wstring(1, L'\0') + L"x";
  const std::wstring nulPrefix = std::wstring(L"a") + std::wstring(1, L'\0') + L"b";
  struct Case {
    const char* what;
    std::function<Result()> call;
  } cases[] = {
      {"DeleteFile", [&] { return DeleteFile(nul); }},
      {"MoveFileReplace from", [&] { return MoveFileReplace(nul, W("z/moved")); }},
      {"MoveFileReplace to", [&] { return MoveFileReplace(W("z/b"), nul); }},
      {"MoveFileNoReplace from", [&] { return MoveFileNoReplace(nul, W("z/moved")); }},
      {"CopyFile from", [&] { return CopyFile(nul, W("z/copied"), false); }},
      {"CopyFile to", [&] { return CopyFile(W("z/b"), nul, false); }},
      {"ReadFileBytes",
       [&] {
         std::string bytes;
         return ReadFileBytes(nul, bytes);
       }},
      {"ReadRegularFileBytes",
       [&] {
         std::string bytes;
         return ReadRegularFileBytes(nul, bytes, 100);
       }},
      {"WriteFileAtomically", [&] { return WriteFileAtomically(nul, "replaced"); }},
      {"GetLastWriteTime",
       [&] {
         FileTime t;
         return GetLastWriteTime(nul, t);
       }},
      {"GetFileSize",
       [&] {
         std::uint64_t size = 0;
         return GetFileSize(nul, size);
       }},
      {"GetFileOwnership",
       [&] {
         FileOwnership owner;
         return GetFileOwnership(nul, owner);
       }},
      {"AppendFile::Open",
       [&] {
         AppendFile file;
         return AppendFile::Open(nul, file);
       }},
      {"KeptAppendFile::Lock",
       [&] {
         KeptAppendFile file;
         std::uint64_t size = 0;
         return file.Lock(nul, 0, size);
       }},
      {"KeptAppendFile::RenameKeepingLock",
       [&] {
         KeptAppendFile file;
         std::uint64_t size = 0;
         // The lock on a real file must succeed first, so that the rename step is the one meeting
         // the NUL name.
         EXPECT_EQ(file.Lock(W("z/b"), 0, size), kErrorSuccess);
         AppendFile renamed;
         return file.RenameKeepingLock(nul, renamed);
       }},
      {"RemoveDirectory", [&] { return RemoveDirectory(nulFolder); }},
      {"SetFileAttributes", [&] { return SetFileAttributes(nul, kFileAttributeNormal); }},
      {"TempFile::Create prefix",
       [&] {
         TempFile file;
         return TempFile::Create(W("z"), nulPrefix, file);
       }},
      {"TempFile::Create folder",
       [&] {
         TempFile file;
         return TempFile::Create(nulFolder, L"tmp", file);
       }},
      {"CreateTempFolder prefix",
       [&] {
         std::wstring made;
         return CreateTempFolder(nulPrefix, made);
       }},
      {"ScheduleDeleteAtNextStart", [&] { return ScheduleDeleteAtNextStart(nul); }},
      {"ScheduleMoveAtNextStart", [&] { return ScheduleMoveAtNextStart(W("z/b"), nul); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same files, whatever an earlier one did.
    std::filesystem::remove_all(P("z"));
    ASSERT_EQ(CreateDirectories(W("z/folder")), kErrorSuccess);
    WriteAll(P("z/a"), "kept");
    WriteAll(P("z/b"), "other");
    // Every call must return kErrorInvalidName. Afterwards a and b keep their content and the
    // folder holds no new entry, not even a temporary.
    EXPECT_EQ(c.call(), kErrorInvalidName);
    EXPECT_EQ(ReadAll(P("z/a")), "kept");
    EXPECT_EQ(ReadAll(P("z/b")), "other");
    EXPECT_EQ(Names("z/*"), (std::set<std::wstring>{L"a", L"b", L"folder"}));
  }
  // The existence probes return false for NUL paths, while the path cut at the NUL, z/a, does
  // exist.
  EXPECT_FALSE(FileExists(nul));
  EXPECT_TRUE(FileExists(W("z/a")));
  EXPECT_FALSE(DirectoryExists(nulFolder));
  EXPECT_FALSE(RegularFileExists(nul));
  EXPECT_FALSE(FileInUse(nul));
  EXPECT_TRUE(DirectoryExists(W("z/folder")));
}

// ---------------------------------------------------------------------------
// Whole files

TEST_F(FilesTest, ReadFileBytesIsBoundedAndRefusesLinks) {
  // Six bytes including a NUL, 0xff and CR LF, to show the read is binary and not cut short at the
  // NUL.
  const std::string bytes("a\0b\xff\r\n", 6);
  WriteAll(P("data.bin"), bytes);
  std::string out;
  EXPECT_EQ(ReadFileBytes(W("data.bin"), out), kErrorSuccess);
  EXPECT_EQ(out, bytes);
  // The third argument is the largest size accepted. A limit equal to the size passes; one byte
  // less gives kErrorMoreData and leaves the output empty.
  EXPECT_EQ(ReadFileBytes(W("data.bin"), out, 6), kErrorSuccess);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(ReadFileBytes(W("data.bin"), out, 5), kErrorMoreData);
  EXPECT_TRUE(out.empty());

  ASSERT_EQ(::symlink(P("data.bin").c_str(), P("link.bin").c_str()), 0);
  // A link to the same file is not read through; any failure code satisfies this check.
  EXPECT_NE(ReadFileBytes(W("link.bin"), out), kErrorSuccess);
  EXPECT_EQ(ReadFileBytes(W("missing.bin"), out), kErrorFileNotFound);
  ASSERT_EQ(CreateDirectories(W("dir")), kErrorSuccess);
  // A folder cannot be read as a file and reports access denied.
  EXPECT_EQ(ReadFileBytes(W("dir"), out), kErrorAccessDenied);
}

TEST_F(FilesTest, WriteFileAtomicallyReplacesWholeAndLeavesNoTemporary) {
  ::umask(022);
  EXPECT_EQ(WriteFileAtomically(W("state.json"), "first"), kErrorSuccess);
  EXPECT_EQ(ReadAll(P("state.json")), "first");
  // Under umask 022 a default file gets 0644; passing true as the third argument makes it 0600.
  EXPECT_EQ(ModeOf(P("state.json")), 0644u);
  EXPECT_EQ(WriteFileAtomically(W("state.json"), "second, longer"), kErrorSuccess);
  EXPECT_EQ(ReadAll(P("state.json")), "second, longer");
  EXPECT_EQ(WriteFileAtomically(W("secret.bin"), "key", true), kErrorSuccess);
  EXPECT_EQ(ModeOf(P("secret.bin")), 0600u);
  // The atomic writer does not create missing folders: a missing parent gives kErrorPathNotFound.
  EXPECT_EQ(WriteFileAtomically(W("missing/x"), "x"), kErrorPathNotFound);

  // A symbolic link at the target is replaced, never written through.
  WriteAll(P("victim"), "untouched");
  ASSERT_EQ(::symlink(P("victim").c_str(), P("planted").c_str()), 0);
  // The link itself is replaced by a regular file holding the new bytes, and its former target
  // keeps its content.
  EXPECT_EQ(WriteFileAtomically(W("planted"), "new"), kErrorSuccess);
  EXPECT_EQ(ReadAll(P("victim")), "untouched");
  EXPECT_EQ(ReadAll(P("planted")), "new");

  // The root holds exactly these four names, so no write left a temporary behind.
  EXPECT_EQ(Names("*"),
            (std::set<std::wstring>{L"state.json", L"secret.bin", L"victim", L"planted"}));
}

// A product file is replaced by the writers that rename a finished file in
// (WriteFileAtomically, CopyFile). A folder, FIFO, socket or device planted at
// its name is refused before anything is written, and left as it is, with no
// temporary beside it. (A link there: WriteFileAtomically replaces the link,
// CopyFile refuses it; neither writes through it.)
TEST_F(FilesTest, AtomicWritersRefuseAFolderFifoSocketOrDeviceAtTheTarget) {
  WriteAll(P("source"), "copied");
  // The two writers that rename a finished file into place. Each is run against every planted
  // type.
  const std::function<Result(const std::string&)> writers[] = {
      [this](const std::string& name) { return WriteFileAtomically(W(name), "written"); },
      [this](const std::string& name) { return CopyFile(W("source"), W(name), false); },
  };
  struct Plant {
    const char* what;
    mode_t type;
    std::function<int(const std::string&)> make;
  };
  const Plant plants[] = {
      {"folder", S_IFDIR, [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }},
      {"FIFO", S_IFIFO, [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"socket", S_IFSOCK,
       [](const std::string& p) {
         // The name stays bound after the socket closes.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         // snprintf copies the path into sun_path and truncates it if it is longer than the field;
         // bind then creates the socket's name in the folder.
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::close(fd);
         return rc;
       }},
      {"device", S_IFCHR,
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
  };
  // n gives each plant-and-writer pair its own name, so no case meets another's leftovers.
  int n = 0;
  for (const Plant& plant : plants) {
    for (const auto& write : writers) {
      const std::string name = std::string(plant.what) + std::to_string(n++);
      SCOPED_TRACE(name);
      // Only the device may fail to be made, for lack of privilege; then that case is skipped. Any
      // other failure stops the test.
      if (plant.make(P(name)) != 0) {
        ASSERT_EQ(plant.type, static_cast<mode_t>(S_IFCHR)) << "cannot plant: " << errno;
        continue;  // making a device needs privilege
      }
      // The writer must refuse with kErrorAccessDenied, and the planted entry must keep its
      // original type.
      EXPECT_EQ(write(name), kErrorAccessDenied);
      struct stat st {};
      ASSERT_EQ(::lstat(P(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, plant.type);
      std::vector<FoundFile> found;
      // The pattern .name.* is where a leftover temporary for this target would be found; the
      // search must find nothing.
      EXPECT_EQ(FindFiles(W("." + name + ".*"), found), kErrorFileNotFound)
          << "a temporary was left";
    }
  }
  // A regular file is still replaced by either.
  WriteAll(P("target"), "old");
  EXPECT_EQ(WriteFileAtomically(W("target"), "written"), kErrorSuccess);
  EXPECT_EQ(ReadAll(P("target")), "written");
  EXPECT_EQ(CopyFile(W("source"), W("target"), false), kErrorSuccess);
  EXPECT_EQ(ReadAll(P("target")), "copied");
}

TEST_F(FilesTest, WriteFileAtomicallyFaultsKeepTheOldContent) {
  ASSERT_EQ(WriteFileAtomically(W("state.json"), "old"), kErrorSuccess);
  // With disk full simulated, the write fails with kErrorDiskFull and the old content survives.
  SetDiskFullForTesting(true);
  EXPECT_EQ(WriteFileAtomically(W("state.json"), "new"), kErrorDiskFull);
  SetDiskFullForTesting(false);
  EXPECT_EQ(ReadAll(P("state.json")), "old");

  // The failing-open hook targets state.json only, so another file in the same folder is still
  // written.
  SetFailingOpenForTesting(L"state.json", kErrorAccessDenied);
  EXPECT_EQ(WriteFileAtomically(W("state.json"), "new"), kErrorAccessDenied);
  EXPECT_EQ(WriteFileAtomically(W("other.json"), "other"), kErrorSuccess);
  SetFailingOpenForTesting(L"", 0);
  EXPECT_EQ(ReadAll(P("state.json")), "old");

  std::vector<FoundFile> found;
  ASSERT_EQ(FindFiles(W("*"), found), kErrorSuccess);
  // Only state.json and other.json remain: neither failure left a temporary.
  EXPECT_EQ(found.size(), 2u);  // no temporary left behind
}

// ---------------------------------------------------------------------------
// Exclusive appending

TEST_F(FilesTest, AppendFileCreatesAppendsAndSizes) {
  ::umask(022);
  AppendFile file;
  ASSERT_EQ(AppendFile::Open(W("log.txt"), file), kErrorSuccess);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(ModeOf(P("log.txt")), 0644u);
  // size starts at 99 so the test can see Size overwrite it with 0 for the new file.
  std::uint64_t size = 99;
  EXPECT_EQ(file.Size(size), kErrorSuccess);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(file.Append("line 1\r\n"), kErrorSuccess);
  EXPECT_EQ(file.Append(""), kErrorSuccess);
  EXPECT_EQ(file.Size(size), kErrorSuccess);
  EXPECT_EQ(size, 8u);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // After Close, Append reports kErrorInvalidHandle.
  EXPECT_EQ(file.Append("x"), kErrorInvalidHandle);

  // Reopening an existing file appends after its content instead of truncating it.
  ASSERT_EQ(AppendFile::Open(W("log.txt"), file), kErrorSuccess);
  EXPECT_EQ(file.Append("line 2\r\n"), kErrorSuccess);
  file.Close();
  EXPECT_EQ(ReadAll(P("log.txt")), "line 1\r\nline 2\r\n");

  AppendFile privateFile;
  ASSERT_EQ(AppendFile::Open(W("private.txt"), privateFile, true), kErrorSuccess);
  EXPECT_EQ(ModeOf(P("private.txt")), 0600u);
}

TEST_F(FilesTest, AppendFileOpenFailures) {
  AppendFile file;
  EXPECT_EQ(AppendFile::Open(W("missing/log.txt"), file), kErrorPathNotFound);
  EXPECT_FALSE(file.IsOpen());

  ASSERT_EQ(CreateDirectories(W("dir")), kErrorSuccess);
  EXPECT_EQ(AppendFile::Open(W("dir"), file), kErrorAccessDenied);

  // A planted link is never followed.
  WriteAll(P("target"), "keep");
  ASSERT_EQ(::symlink(P("target").c_str(), P("link.txt").c_str()), 0);
  // A link at the path is refused with access denied, and its target is not written.
  EXPECT_EQ(AppendFile::Open(W("link.txt"), file), kErrorAccessDenied);
  EXPECT_EQ(ReadAll(P("target")), "keep");

  // The hook is given Logs\telemetry, with a backslash and no extension, yet it fires for
  // Logs/telemetry.txt. Open fails without creating the file, OpenWaiting with a 50 ms wait
  // returns the same code, and Logs/other.txt is unaffected.
  SetFailingOpenForTesting(L"Logs\\telemetry", kErrorAccessDenied);
  ASSERT_EQ(CreateDirectories(W("Logs")), kErrorSuccess);
  EXPECT_EQ(AppendFile::Open(W("Logs/telemetry.txt"), file), kErrorAccessDenied);
  EXPECT_FALSE(PathExists(W("Logs/telemetry.txt")));
  EXPECT_EQ(AppendFile::OpenWaiting(W("Logs/telemetry.txt"), 50, file), kErrorAccessDenied);
  EXPECT_EQ(AppendFile::Open(W("Logs/other.txt"), file), kErrorSuccess);
}

// A FIFO planted where the product reads or appends is refused at once: a
// blocking open of one waits for a peer that never comes, and held every
// process that logs or reads its configuration.
TEST_F(FilesTest, PlantedFifoIsRefusedWithoutWaitingForAPeer) {
  // Mode 0666 lets any process open the FIFO, but no peer opens it during the first cases.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0666), 0);
  std::string bytes;
  std::vector<IniSection> sections;
  AppendFile append;
  KeptAppendFile kept;
  std::uint64_t size = 0;
  struct Case {
    const char* what;
    std::function<Result()> call;
  };
  const Case cases[] = {
      {"ReadFileBytes", [&] { return ReadFileBytes(W("fifo"), bytes); }},
      {"ReadRegularFileBytes", [&] { return ReadRegularFileBytes(W("fifo"), bytes); }},
      {"ReadIniFile", [&] { return ReadIniFile(W("fifo"), sections); }},
      {"CopyFile from it", [&] { return CopyFile(W("fifo"), W("copy"), false); }},
      {"AppendFile::Open", [&] { return AppendFile::Open(W("fifo"), append); }},
      {"KeptAppendFile::Lock", [&] { return kept.Lock(W("fifo"), 1000, size); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result result = kErrorSuccess;
    // The helper must report that the call came back, so a call stuck opening the FIFO shows up as
    // a failure here.
    EXPECT_TRUE(testkit::ReturnsDespiteFifo(P("fifo"), [&] { result = c.call(); }))
        << "waited for a peer of the FIFO";
    // Every reader, appender and locker refuses the FIFO with kErrorAccessDenied.
    EXPECT_EQ(result, kErrorAccessDenied);
  }
  EXPECT_FALSE(PathExists(W("copy")));
  EXPECT_FALSE(append.IsOpen());
  EXPECT_FALSE(kept.IsLocked());

  // With a reader on the FIFO a writer's open succeeds at once; the type
  // check refuses it all the same.
  const int reader = ::open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A nonblocking reader is opened, so a writer's open of the FIFO would no longer block. The
  // refusal must then come from the type check alone.
  ASSERT_GE(reader, 0);
  EXPECT_EQ(AppendFile::Open(W("fifo"), append), kErrorAccessDenied);
  EXPECT_EQ(kept.Lock(W("fifo"), 1000, size), kErrorAccessDenied);
  ::close(reader);

  // A regular file read or appended to after the check is written and read
  // blocking as before.
  ASSERT_EQ(AppendFile::Open(W("log.txt"), append), kErrorSuccess);
  // A large append and a full read on a regular file show that the FIFO refusal does not change
  // normal writes and reads.
  ASSERT_EQ(append.Append(std::string(200000, 'x')), kErrorSuccess);
  append.Close();
  ASSERT_EQ(ReadFileBytes(W("log.txt"), bytes), kErrorSuccess);
  EXPECT_EQ(bytes.size(), 200000u);
}

TEST_F(FilesTest, SecondWriterInTheSameProcessGetsSharingViolation) {
  AppendFile first, second;
  ASSERT_EQ(AppendFile::Open(W("log.txt"), first), kErrorSuccess);
  // The lock is exclusive per file even within one process. The second Open fails with
  // kErrorSharingViolation and leaves that object closed.
  EXPECT_EQ(AppendFile::Open(W("log.txt"), second), kErrorSharingViolation);
  EXPECT_FALSE(second.IsOpen());
  ASSERT_EQ(first.Append("held\r\n"), kErrorSuccess);
  // Readers may read while the writer holds the file.
  EXPECT_EQ(ReadAll(P("log.txt")), "held\r\n");
  std::string bytes;
  EXPECT_EQ(ReadFileBytes(W("log.txt"), bytes), kErrorSuccess);
  EXPECT_EQ(bytes, "held\r\n");
  // A moved owner still holds the lock; closing releases it.
  AppendFile moved(std::move(first));
  // Moving transfers the lock: the source object reports closed, and the file stays locked until
  // the new owner closes it.
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(AppendFile::Open(W("log.txt"), second), kErrorSharingViolation);
  moved.Close();
  EXPECT_EQ(AppendFile::Open(W("log.txt"), second), kErrorSuccess);
}

TEST_F(FilesTest, OpenWaitingGetsTheFileOnceTheHolderCloses) {
  AppendFile holder;
  ASSERT_EQ(AppendFile::Open(W("log.txt"), holder), kErrorSuccess);
  auto start = std::chrono::steady_clock::now();
  AppendFile waiter;
  // While the holder is open, OpenWaiting with 30 ms gives up with kErrorSharingViolation only
  // after at least 30 ms. A wait of 0 fails the same way.
  EXPECT_EQ(AppendFile::OpenWaiting(W("log.txt"), 30, waiter), kErrorSharingViolation);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(AppendFile::OpenWaiting(W("log.txt"), 0, waiter), kErrorSharingViolation);

  // The releasing thread writes and closes after 40 ms, well inside the 10000 ms wait, so the
  // waiter gets the file and its line follows the holder's.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(holder.Append("first\r\n"), kErrorSuccess);
    holder.Close();
  });
  Result r = AppendFile::OpenWaiting(W("log.txt"), 10000, waiter);
  release.join();
  ASSERT_EQ(r, kErrorSuccess);
  EXPECT_EQ(waiter.Append("second\r\n"), kErrorSuccess);
  waiter.Close();
  EXPECT_EQ(ReadAll(P("log.txt")), "first\r\nsecond\r\n");
}

TEST_F(FilesTest, RenameWhileWaitingIsDetected) {
  AppendFile holder;
  ASSERT_EQ(AppendFile::Open(W("log.txt"), holder), kErrorSuccess);
  ASSERT_EQ(holder.Append("old\r\n"), kErrorSuccess);
  // StillNamesPath is true while the path still leads to the file this object holds.
  EXPECT_TRUE(holder.StillNamesPath());
  // Inode of the file about to be rolled, kept to show later that the waiter got a different file
  // at the path.
  const ino_t rolledInode = InodeOf(P("log.txt"));

  std::atomic<bool> started{false};
  AppendFile waiter;
  Result r = -1;
  std::thread wait([&] {
    // started is set just before OpenWaiting, so the main thread renames only once the waiter is
    // on its way. The 20 ms sleep gives it time to begin waiting.
    started = true;
    r = AppendFile::OpenWaiting(W("log.txt"), 10000, waiter);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Roll: the holder renames the file and lets go of it.
  ASSERT_EQ(MoveFileNoReplace(W("log.txt"), W("log.20261209140509.txt")), kErrorSuccess);
  // After the rename the path no longer leads to the holder's file, so StillNamesPath turns false.
  EXPECT_FALSE(holder.StillNamesPath());
  holder.Close();
  wait.join();

  ASSERT_EQ(r, kErrorSuccess);
  EXPECT_TRUE(waiter.StillNamesPath());
  // The waiter ends up with a new file at log.txt, not the rolled file it waited behind.
  EXPECT_NE(InodeOf(P("log.txt")), rolledInode);
  ASSERT_EQ(waiter.Append("new\r\n"), kErrorSuccess);
  waiter.Close();
  EXPECT_EQ(ReadAll(P("log.20261209140509.txt")), "old\r\n");
  EXPECT_EQ(ReadAll(P("log.txt")), "new\r\n");
}

// Writers race a roller that locks the file, renames it away and lets go.
// A writer that opened the old file just before the rename and got its lock
// just after must notice that the path names another file now; otherwise its
// line lands in the rolled file after the roller took that file's size.
TEST_F(FilesTest, WritersRacingARollerNeverWriteIntoARolledFile) {
  // Four writers against 1500 rolls give the race described above many chances to occur.
  constexpr int kWriters = 4;
  constexpr int kRolls = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        AppendFile f;
        // Each line is written through a fresh open, so every line races the roller's rename.
        if (AppendFile::OpenWaiting(W("log.txt"), 10000, f) != kErrorSuccess) {
          ADD_FAILURE() << "writer " << w << " could not open";
          break;
        }
        if (f.Append("w" + std::to_string(w) + "-" + std::to_string(i) + "\n") == kErrorSuccess) {
          ++written;
        }
      }
    });
  }
  std::map<std::string, std::uint64_t> rolledSizes;
  // Each roll takes the lock, records the size, renames the file away and only then lets go, so
  // that size must be final for the rolled file.
  for (int roll = 0; roll < kRolls; ++roll) {
    AppendFile f;
    ASSERT_EQ(AppendFile::OpenWaiting(W("log.txt"), 10000, f), kErrorSuccess);
    std::uint64_t size = 0;
    ASSERT_EQ(f.Size(size), kErrorSuccess);
    const std::string rolled = "log.roll" + std::to_string(roll);
    ASSERT_EQ(MoveFileNoReplace(W("log.txt"), W(rolled)), kErrorSuccess);
    f.Close();
    rolledSizes[rolled] = size;
  }
  stop = true;
  for (auto& t : writers) t.join();

  std::set<std::string> lines;
  auto collect = [&](const std::string& name) {
    std::istringstream in(ReadAll(P(name)));
    for (std::string line; std::getline(in, line);) EXPECT_TRUE(lines.insert(line).second) << line;
  };
  // Each rolled file must still have the size the roller saw, and no line may appear twice across
  // all the files.
  for (const auto& [name, size] : rolledSizes) {
    std::uint64_t now = 0;
    ASSERT_EQ(GetFileSize(W(name), now), kErrorSuccess);
    EXPECT_EQ(now, size) << name << " grew after it was rolled";
    collect(name);
  }
  if (FileExists(W("log.txt"))) collect("log.txt");
  // Every append that reported success appears exactly once across the rolled files and the
  // current log.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(written.load()));
}

TEST_F(FilesTest, ThreeProcessesAppendingLoseNoLine) {
  constexpr int kProcesses = 3;
  constexpr int kLines = 400;
  std::vector<std::unique_ptr<testhelp::HelperGuard>> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each helper process appends its own kLines lines to shared.txt through the library.
    children.push_back(std::make_unique<testhelp::HelperGuard>(
        testhelp::StartHelper({L"append-lines", W("shared.txt"), L"process " + std::to_wstring(p),
                               std::to_wstring(kLines)})));
  }
  for (const auto& child : children) {
    ASSERT_TRUE(child->get());
    // Waits up to 60000 ms per child; each must finish and exit with code 0.
    ASSERT_EQ(WaitForSingle(child->get(), 60000), kWaitObject0);
    EXPECT_EQ(child->get()->ExitCode(), 0u);
  }

  std::map<int, std::set<int>> seen;
  std::istringstream in(ReadAll(P("shared.txt")));
  for (std::string line; std::getline(in, line);) {
    int p = -1, i = -1;
    char filler[64] = {0};
    // Each line must parse into a process number, a line number and a filler of 40 copies of that
    // process's digit. Two lines run together would fail the parse or the filler check.
    ASSERT_EQ(std::sscanf(line.c_str(), "process %d line %d %63s", &p, &i, filler), 3) << line;
    ASSERT_TRUE(p >= 0 && p < kProcesses) << line;
    EXPECT_EQ(std::string(filler), std::string(40, static_cast<char>('0' + p)));
    // getline drops the LF, so the CR of the CR LF ending must be the last character.
    EXPECT_EQ(line.back(), '\r');
    EXPECT_TRUE(seen[p].insert(i).second) << line;
  }
  // Each process must show all 400 distinct line numbers: none lost and none duplicated.
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(seen[p].size(), static_cast<std::size_t>(kLines));
}

TEST_F(FilesTest, AppendOnAFullDiskWritesNothing) {
  AppendFile file;
  ASSERT_EQ(AppendFile::Open(W("log.txt"), file), kErrorSuccess);
  ASSERT_EQ(file.Append("kept\r\n"), kErrorSuccess);
  SetDiskFullForTesting(true);
  // Under simulated disk full the append fails with kErrorDiskFull, and the file keeps only the
  // earlier record.
  EXPECT_EQ(file.Append("lost\r\n"), kErrorDiskFull);
  SetDiskFullForTesting(false);
  file.Close();
  EXPECT_EQ(ReadAll(P("log.txt")), "kept\r\n");
}

// A write that stops half-way (here at the file size limit) must not leave
// half a record at the end of the file.
TEST_F(FilesTest, FailedAppendLeavesNoPartialRecord) {
  // The helper appends under a 1000-byte file size limit.
  EXPECT_EQ(testhelp::RunHelper({L"append-past-limit", W("log.txt")}), 0u);
  // Only whole records remain, 600 bytes of 'a', with no tail from the record that hit the limit.
  EXPECT_EQ(ReadAll(P("log.txt")), std::string(600, 'a'));
}

TEST_F(FilesTest, OwnershipTellsOwnerAndWhoElseMayWrite) {
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0700), 0);
  WriteAll(P("file"), "x");
  // Only the group write bit (020) and the others write bit (002) set the flags. Read and execute
  // bits, as in 0750 and 0644, leave both false.
  const struct {
    const char* path;
    mode_t mode;
    bool group, others;
  } cases[] = {
      {"dir", 0700, false, false},  {"dir", 0750, false, false}, {"dir", 0770, true, false},
      {"dir", 0757, false, true},   {"dir", 0777, true, true},   {"file", 0600, false, false},
      {"file", 0644, false, false}, {"file", 0620, true, false}, {"file", 0602, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
    // chmod sets the bits exactly; the umask does not apply.
    ASSERT_EQ(::chmod(P(c.path).c_str(), c.mode), 0);
    FileOwnership owner;
    ASSERT_EQ(GetFileOwnership(W(c.path), owner), kErrorSuccess);
    // The test created both entries, so each is owned by the effective user.
    EXPECT_TRUE(owner.ownedByCurrentUser);
    EXPECT_EQ(owner.ownerId, ::geteuid());
    EXPECT_EQ(owner.groupWritable, c.group);
    EXPECT_EQ(owner.othersWritable, c.others);
  }
  // A link reports its target.
  ASSERT_EQ(::symlink(P("file").c_str(), P("link").c_str()), 0);
  FileOwnership owner;
  ASSERT_EQ(GetFileOwnership(W("link"), owner), kErrorSuccess);
  // GetFileOwnership follows the link. The file's last mode was 0602, so othersWritable is true.
  EXPECT_TRUE(owner.othersWritable);
  EXPECT_EQ(GetFileOwnership(W("missing"), owner), kErrorFileNotFound);
  EXPECT_EQ(GetFileOwnership(W("missing/file"), owner), kErrorPathNotFound);
  // Another user's file (only root can make one).
  if (::geteuid() == 0) {
    // Giving the file to another id shows that ownerId reports the actual owner and that
    // ownedByCurrentUser turns false.
    ASSERT_EQ(::chown(P("file").c_str(), 65534, 65534), 0);
    ASSERT_EQ(GetFileOwnership(W("file"), owner), kErrorSuccess);
    EXPECT_FALSE(owner.ownedByCurrentUser);
    EXPECT_EQ(owner.ownerId, 65534u);
  }
}

}  // namespace
}  // namespace vexa::platform
