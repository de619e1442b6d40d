// Fault injection at the platform's system-call seam (test builds only).
//
// Every I/O call and wait the platform makes goes through one small wrapper
// (src/sys_calls.h). In a build with VEXA_TEST_HOOKS the wrapper first counts
// the call and asks whether a fault is armed for it; an armed fault makes the
// call fail with the chosen errno before the system is asked, so the caller's
// own errno handling and its one errno -> Win32 mapping run exactly as they
// would for a real failure. A wrapper that retries an interrupted call today
// retries an injected EINTR the same way.
//
// Counting mode, "fail the Nth write of this process": FailNthSysCall arms one
// fault for the Nth call of a kind from now (1-based). Counts are per process
// and include calls made by any thread of it.
//
// Whole programs read two environment variables at start:
//   VEXA_FAIL_NTH=<call>:<n>:<errno name>   e.g. write:3:ENOSPC, sync:1:EIO,
//                                           rename:2:EACCES, open:5:EINTR
//     arms FailNthSysCall(<call>, <n>, <errno>) before main runs. <call> is a
//     SysCallName below (also "fsync", "mmap", "flock", "mkdir"); the errno is
//     a name such as ENOSPC or a decimal number. A malformed value is ignored
//     with a line on stderr.
//   VEXA_FAULT_REPORT=<file>
//     when a fault fires, appends one line "fired <call> <n> <errno name>" to
//     <file> (e.g. "fired write 3 ENOSPC"); <n> is the call's number.
#pragma once

#include <cstdint>
#include <string_view>

#if VEXA_TEST_HOOKS

namespace vexa::platform {

// The kinds of calls the seam counts. Each lists the system calls it covers.
enum class SysCall : int {
  Open,        // open, openat, mkostemp, opendir
  Read,        // read, pread, recv of a pipe
  Write,       // write, pwrite, copy_file_range
  Sync,        // fsync, fdatasync
  Rename,      // rename, renameat2, link (linking a finished file in)
  Unlink,      // unlink, rmdir
  MakeFolder,  // mkdir
  Map,         // mmap
  Lock,        // flock
  Truncate,    // ftruncate
  Socket,      // socket, bind
  Send,        // send, sendto
  Receive,     // recv, recvfrom
  Spawn,       // posix_spawn
  Wait,        // waitpid, poll, futex wait (a failed wait of a watcher looks again)
  Signal,      // kill
  Count        // not a call: the number of kinds
};

// Fails the Nth call of `call` from now (1-based) once, with errno `err`.
// A later FailNthSysCall for the same kind replaces an unfired one.
void FailNthSysCall(SysCall call, std::uint64_t n, int err);
// Fails every call of `call` with `err` until ClearSysCallFaults.
void FailEverySysCall(SysCall call, int err);
// Fails every call of `call` that writes a path holding `fragment` (an open
// for writing, a new temporary file, the target of a rename or link, an
// unlink) with `err`, until ClearSysCallFaults.
void FailSysCallOnPath(SysCall call, std::string_view fragment, int err);
// Disarms every fault armed here, zeroes the counts and the fired flag. The
// older switches (SetFailingOpenForTesting, SetDiskFullForTesting...) keep
// their own state.
void ClearSysCallFaults();
// Calls of `call` since the last ClearSysCallFaults (or the start).
std::uint64_t SysCallCount(SysCall call);
// Whether an armed fault has fired since the last ClearSysCallFaults.
bool InjectedFaultFired();

// The name of a kind as VEXA_FAIL_NTH spells it ("open", "write", "sync"...),
// and the kind a name gives (false for an unknown name).
const char* SysCallName(SysCall call);
bool SysCallFromName(std::string_view name, SysCall& out);
// The errno an errno name ("ENOSPC") or decimal number gives (0: unknown),
// and the name of an errno ("E<number>" for one without a name here).
int ErrnoFromName(std::string_view name);
std::string_view ErrnoName(int err);

}  // namespace vexa::platform

#endif  // VEXA_TEST_HOOKS
