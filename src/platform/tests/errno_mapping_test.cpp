// The one errno -> Win32 mapping, seen from the operations that use it: a
// fault injected at the system-call seam (test build) must reach each caller
// as the code its kind of operation gives. A table of operation x errno.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cabinet.h"
#include "platform/fault_injection.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "seam_fixture.h"

namespace vexa::platform {
namespace {

// The fixture's P, W and root_ give the narrow and wide paths and the root folder that the rows
// work in.
class ErrnoMappingTest : public testhelp::SeamFixture {};

// The general mapping is a pure function of errno. The EHOSTDOWN row shows an errno that falls to
// the general failure code.
TEST(ErrnoMapping, GeneralTable) {
  struct Case {
    int err;
    Dword code;
  } const cases[] = {
      {0, kErrorSuccess},
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EACCES, kErrorAccessDenied},
      {EROFS, kErrorAccessDenied},
      {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      {EEXIST, kErrorAlreadyExists},
      {EIO, kErrorGenFailure},
      {EMFILE, 4},
      {ELOOP, 1921},
      {EHOSTDOWN, kErrorGenFailure},
  };
  for (const Case& c : cases) {
    // ErrnoName labels a failing row by its errno.
    EXPECT_EQ(Win32ErrorFromErrno(c.err), c.code) << ErrnoName(c.err);
  }
}

// How the fault is armed for a row: on every call of a kind, or on the calls
// of a kind that write a path holding a fragment.
struct Arm {
  SysCall call;
  // With a fragment set, only the calls of this kind whose path holds the fragment fail.
  const char* pathFragment;  // nullptr: every call
};

// appended, temp and key are shared by several rows and are reset at the end of each row.
TEST_F(ErrnoMappingTest, EachOperationGivesTheCodeOfItsKind) {
  const std::string member = P("member.txt");
  ASSERT_EQ(WriteFileAtomically(Utf8ToWide(member), "member"), kErrorSuccess);
  AppendFile appended;
  TempFile temp;
  RegistryKey key;

  struct Case {
    const char* what;
    // Setup runs before the fault is armed, so its own system calls do not fail.
    std::function<void()> prepare;  // runs before the fault is armed
    Arm arm;
    int err;
    Result expected;
    std::function<Result()> act;
  };
  auto none = [] {};
  auto writeFile = [&] { return WriteFileAtomically(W("f"), "bytes"); };
  auto openAppend = [&] { return AppendFile::Open(W("log"), appended); };
  // gtest's ASSERT_ macros return from a void function, so the prepare steps return nothing and a
  // failed setup ends only the step.
  auto openForAppend = [&] { ASSERT_EQ(AppendFile::Open(W("log"), appended), kErrorSuccess); };
  auto append = [&] { return appended.Append("line\n"); };
  auto openTemp = [&] {
    ASSERT_EQ(TempFile::Create(Utf8ToWide(root_), L"t", temp), kErrorSuccess);
  };
  auto writeTemp = [&] { return temp.Write("bytes"); };
  auto copy = [&] { return CopyFile(Utf8ToWide(member), W("copy"), false); };
  auto schedule = [&] { return ScheduleDeleteAtNextStart(W("gone")); };
  auto openKey = [&] {
    ASSERT_EQ(RegistryKey::Create(RegistryRoot::LocalMachine, L"SOFTWARE\\Mapped",
                                  RegistryAccess::ReadWrite, RegistryView::Default, key),
              kErrorSuccess);
  };
  auto setValue = [&] { return key.SetDword(L"value", 1); };
  auto createKey = [&] {
    RegistryKey created;
    return RegistryKey::Create(RegistryRoot::LocalMachine, L"SOFTWARE\\New\\Key",
                               RegistryAccess::ReadWrite, RegistryView::Default, created);
  };
  auto readLog = [&] {
    ReadOnlyFile file;
    return ReadOnlyFile::Open(member, file);
  };
  auto listLogs = [&] {
    std::vector<FolderEntry> entries;
    return ListFolderBytes(root_, entries);
  };
  auto search = [&] {
    std::vector<FoundFile> found;
    return FindFiles(W("*.txt"), found);
  };
  auto listing = [&] {
    std::vector<FoundFile> found;
    return FindFirstFileEntries(W("*"), found);
  };
  auto copyLog = [&] {
    ReadOnlyFile file;
    const Result r = ReadOnlyFile::Open(member, file);
    // If the log cannot be opened, that open's code is returned and no copy is tried.
    return r != kErrorSuccess ? r : CopyToTempFile(file, temp);
  };
  auto cabinet = [&] {
    return WriteSingleFileCabinet(W("out.cab"), Utf8ToWide(member), L"member.txt");
  };

  // The same errno gives different codes by kind of operation. EMFILE, for example, gives 4 when
  // an append file is opened, a general failure when a key is created, file-not-found for a
  // search, path-not-found for a listing and access-denied for a new cabinet.
  const Case cases[] = {
      // Whole files: the step that failed decides.
      {"write file", none, {SysCall::Write, nullptr}, ENOSPC, kErrorDiskFull, writeFile},
      {"write file", none, {SysCall::Write, nullptr}, EDQUOT, kErrorDiskFull, writeFile},
      {"write file", none, {SysCall::Write, nullptr}, EIO, kErrorWriteFault, writeFile},
      {"write file", none, {SysCall::Sync, nullptr}, EIO, kErrorWriteFault, writeFile},
      {"write file", none, {SysCall::Open, "/."}, ENOSPC, kErrorDiskFull, writeFile},
      {"write file", none, {SysCall::Rename, "/f"}, ELOOP, kErrorAccessDenied, writeFile},
      {"write file", none, {SysCall::Rename, "/f"}, EXDEV, 17, writeFile},
      // Append files: opened without links, locked by one writer.
      {"open append", none, {SysCall::Open, "/log"}, ENOTDIR, kErrorPathNotFound, openAppend},
      {"open append", none, {SysCall::Open, "/log"}, ELOOP, kErrorAccessDenied, openAppend},
      {"open append", none, {SysCall::Open, "/log"}, EMFILE, 4, openAppend},
      {"open append",
       none,
       {SysCall::Lock, nullptr},
       EWOULDBLOCK,
       kErrorSharingViolation,
       openAppend},
      {"append", openForAppend, {SysCall::Write, nullptr}, ENOSPC, kErrorDiskFull, append},
      {"append", openForAppend, {SysCall::Write, nullptr}, EIO, kErrorWriteFault, append},
      {"temp write", openTemp, {SysCall::Write, nullptr}, EDQUOT, kErrorDiskFull, writeTemp},
      {"temp write", openTemp, {SysCall::Write, nullptr}, EPIPE, kErrorWriteFault, writeTemp},
      // Copies and the pending-operations list.
      {"copy", none, {SysCall::Write, nullptr}, ENOSPC, kErrorDiskFull, copy},
      {"copy", none, {SysCall::Sync, nullptr}, EIO, kErrorWriteFault, copy},
      {"schedule", none, {SysCall::Write, nullptr}, ENOSPC, kErrorDiskFull, schedule},
      {"schedule", none, {SysCall::Open, "pending"}, EACCES, kErrorAccessDenied, schedule},
      // The registry: a short list of codes, anything else a general failure.
      {"set value", openKey, {SysCall::Write, nullptr}, ENOSPC, kErrorDiskFull, setValue},
      {"set value", openKey, {SysCall::Rename, nullptr}, EROFS, kErrorAccessDenied, setValue},
      {"set value", openKey, {SysCall::Rename, nullptr}, EXDEV, kErrorGenFailure, setValue},
      {"create key", none, {SysCall::MakeFolder, nullptr}, ENOTDIR, kErrorFileNotFound, createKey},
      {"create key", none, {SysCall::MakeFolder, nullptr}, EDQUOT, kErrorDiskFull, createKey},
      {"create key", none, {SysCall::MakeFolder, nullptr}, EMFILE, kErrorGenFailure, createKey},
      // Log files and folders the collectors read.
      {"read log", none, {SysCall::Open, nullptr}, ENOTDIR, kErrorDirectory, readLog},
      {"read log", none, {SysCall::Open, nullptr}, ELOOP, kErrorAccessDenied, readLog},
      {"read log", none, {SysCall::Open, nullptr}, EROFS, kErrorGenFailure, readLog},
      {"list logs", none, {SysCall::Open, nullptr}, ENOTDIR, kErrorDirectory, listLogs},
      {"list logs", none, {SysCall::Open, nullptr}, ENOSPC, kErrorDiskFull, listLogs},
      {"copy log", openTemp, {SysCall::Write, nullptr}, ENOSPC, kErrorDiskFull, copyLog},
      {"copy log", openTemp, {SysCall::Write, nullptr}, EIO, kErrorWriteFault, copyLog},
      // Searching and listing folders.
      {"search", none, {SysCall::Open, nullptr}, EACCES, kErrorAccessDenied, search},
      {"search", none, {SysCall::Open, nullptr}, EMFILE, kErrorFileNotFound, search},
      {"listing", none, {SysCall::Open, nullptr}, ENOTDIR, kErrorDirectory, listing},
      {"listing", none, {SysCall::Open, nullptr}, EPERM, kErrorAccessDenied, listing},
      {"listing", none, {SysCall::Open, nullptr}, EMFILE, kErrorPathNotFound, listing},
      // A new cabinet file.
      {"cabinet", none, {SysCall::Open, "out.cab"}, EEXIST, kErrorFileExists, cabinet},
      {"cabinet", none, {SysCall::Open, "out.cab"}, ENOTDIR, kErrorPathNotFound, cabinet},
      {"cabinet", none, {SysCall::Open, "out.cab"}, ENOSPC, kErrorDiskFull, cabinet},
      {"cabinet", none, {SysCall::Open, "out.cab"}, EMFILE, kErrorAccessDenied, cabinet},
      {"cabinet", none, {SysCall::Write, nullptr}, EDQUOT, kErrorDiskFull, cabinet},
      {"cabinet", none, {SysCall::Write, nullptr}, EIO, kErrorWriteFault, cabinet},
  };
  // Each row prepares, arms one fault, acts, and then undoes its state so the next row starts
  // clean.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + SysCallName(c.arm.call) + " " +
                 std::string(ErrnoName(c.err)));
    c.prepare();
    if (c.arm.pathFragment != nullptr) {
      FailSysCallOnPath(c.arm.call, c.arm.pathFragment, c.err);
    } else {
      FailEverySysCall(c.arm.call, c.err);
    }
    EXPECT_EQ(c.act(), c.expected);
    // The row counts only if the armed call was actually made; otherwise the operation took
    // another path and the expected code would prove nothing.
    EXPECT_TRUE(InjectedFaultFired());
    // Faults are cleared before clean-up, so closing and deleting the row's files do not fail.
    ClearSysCallFaults();
    appended.Close();
    (void)temp.Delete();  // a row's file; the folder goes at the end anyway
    // A fresh key replaces the row's opened key.
    key = RegistryKey();
  }
}

}  // namespace
}  // namespace vexa::platform
