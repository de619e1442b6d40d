// The platform's system-call seam: every I/O call and wait of the platform
// goes through one of these wrappers. Each behaves exactly as the system call
// it wraps (same arguments, same result, errno set on failure). In a build
// with VEXA_TEST_HOOKS a wrapper first counts the call and may fail it with
// an injected errno (platform/fault_injection.h), so a test fault enters below
// the errno -> Win32 mapping, as a real failure does. Without hooks the
// wrappers are the bare calls.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fault_injection.h"
#include "platform/test_hooks.h"

#if VEXA_TEST_HOOKS
namespace vexa::platform::detail {
// The path switches of the older test hooks (SetFailingOpenForTesting,
// SetReadOpenFaultForTesting, SetFailingStatForTesting): a call of the given
// access to a path holding `fragment` fails with errno `err` (empty: off).
// Removing a path or making a folder has no switch of its own;
// FailSysCallOnPath and a read-only folder reach them.
enum class PathAccess { Writing, Reading, Status, Removing, MakingFolder };
void SetPathFault(PathAccess access, const std::string& fragment, int err);
[[nodiscard]] int PathFaultFor(PathAccess access, const char* path);
// A read-only folder (SetRegistryReadOnlyForTesting): every call that
// writes, removes or makes a path below `folder` fails with EROFS, as on a
// read-only mount (empty: off).
void SetReadOnlyFolder(const std::string& folder);
// The disk-full switch (SetDiskFullForTesting): every write fails with ENOSPC.
void SetDiskFull(bool full);
[[nodiscard]] bool DiskFull();
// The errno behind a Win32 code a switch is given: EACCES for access denied,
// ENOSPC for disk full, EWOULDBLOCK for a sharing violation, ENOENT for file
// not found, ENOMEM for memory, EIO for any other code.
[[nodiscard]] int ErrnoForSwitch(std::uint32_t error);
}  // namespace vexa::platform::detail

namespace vexa::platform::sys {
// Counts a call of `call`; true, with errno set, when an armed fault fails it.
[[nodiscard]] bool Inject(SysCall call);
// The same for a call on `path`; the path switch of `access` applies as well.
[[nodiscard]] bool InjectForPath(SysCall call, detail::PathAccess access, const char* path);
// A call that creates, replaces or removes a path writes it.
[[nodiscard]] inline bool InjectWriting(SysCall call, const char* path) {
  return InjectForPath(call, detail::PathAccess::Writing, path);
}
[[nodiscard]] inline bool InjectStatus(const char* path) {
  const int err = detail::PathFaultFor(detail::PathAccess::Status, path);
  if (err != 0) errno = err;
  return err != 0;
}
[[nodiscard]] inline bool OpensForWriting(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}
[[nodiscard]] inline bool InjectOpen(const char* path, int flags) {
  return InjectForPath(
      SysCall::Open,
      OpensForWriting(flags) ? detail::PathAccess::Writing : detail::PathAccess::Reading, path);
}
}  // namespace vexa::platform::sys
#endif

namespace vexa::platform::sys {

// open. `faultPath` names the file for the path switch when `path` is
// relative to a folder descriptor (OpenAt).
[[nodiscard]] inline int Open(const char* path, int flags, mode_t mode = 0) {
  if (VEXA_HOOK(InjectOpen(path, flags))) return -1;
  return ::open(path, flags, mode);
}
[[nodiscard]] inline int OpenAt(int folder, const char* name, int flags, mode_t mode,
                                const std::string& faultPath) {
  if (VEXA_HOOK(InjectOpen(faultPath.c_str(), flags))) return -1;
  (void)faultPath;
  return ::openat(folder, name, flags, mode);
}
// mkostemp: creates a file, counted as an open for writing.
[[nodiscard]] inline int MakeTempFile(char* pattern, int flags) {
  if (VEXA_HOOK(InjectWriting(SysCall::Open, pattern))) return -1;
  return ::mkostemp(pattern, flags);
}
// opendir: counted as an open.
[[nodiscard]] inline DIR* OpenFolder(const char* path) {
  if (VEXA_HOOK(Inject(SysCall::Open))) return nullptr;
  return ::opendir(path);
}

[[nodiscard]] inline ssize_t Read(int fd, void* buffer, std::size_t size) {
  if (VEXA_HOOK(Inject(SysCall::Read))) return -1;
  return ::read(fd, buffer, size);
}
[[nodiscard]] inline ssize_t ReadAt(int fd, void* buffer, std::size_t size, off_t offset) {
  if (VEXA_HOOK(Inject(SysCall::Read))) return -1;
  return ::pread(fd, buffer, size, offset);
}
[[nodiscard]] inline ssize_t Write(int fd, const void* bytes, std::size_t size) {
  if (VEXA_HOOK(Inject(SysCall::Write))) return -1;
  return ::write(fd, bytes, size);
}
// copy_file_range between two descriptors, counted as a write.
[[nodiscard]] inline ssize_t CopyRange(int from, int to, std::size_t size) {
  if (VEXA_HOOK(Inject(SysCall::Write))) return -1;
  return ::copy_file_range(from, nullptr, to, nullptr, size, 0);
}
[[nodiscard]] inline int Sync(int fd) {
  if (VEXA_HOOK(Inject(SysCall::Sync))) return -1;
  return ::fsync(fd);
}
[[nodiscard]] inline int Truncate(int fd, off_t size) {
  if (VEXA_HOOK(Inject(SysCall::Truncate))) return -1;
  return ::ftruncate(fd, size);
}

// statx, counted as a status query (not a kind of its own: only the path
// switch of SetFailingStatForTesting fails it).
[[nodiscard]] inline int StatX(int folder, const char* path, int flags, unsigned int mask,
                               struct statx* out) {
  if (VEXA_HOOK(InjectStatus(path))) return -1;
  return ::statx(folder, path, flags, mask, out);
}

[[nodiscard]] inline int Rename(const char* from, const char* to) {
  if (VEXA_HOOK(InjectWriting(SysCall::Rename, to))) return -1;
  return ::rename(from, to);
}
[[nodiscard]] inline int RenameAt2(int fromFolder, const char* from, int toFolder, const char* to,
                                   unsigned int flags) {
  if (VEXA_HOOK(InjectWriting(SysCall::Rename, to))) return -1;
  return ::renameat2(fromFolder, from, toFolder, to, flags);
}
// link: gives a finished file its name, counted as a rename.
[[nodiscard]] inline int Link(const char* from, const char* to) {
  if (VEXA_HOOK(InjectWriting(SysCall::Rename, to))) return -1;
  return ::link(from, to);
}
[[nodiscard]] inline int Unlink(const char* path) {
  if (VEXA_HOOK(InjectForPath(SysCall::Unlink, detail::PathAccess::Removing, path))) return -1;
  return ::unlink(path);
}
[[nodiscard]] inline int RemoveFolder(const char* path) {
  if (VEXA_HOOK(InjectForPath(SysCall::Unlink, detail::PathAccess::Removing, path))) return -1;
  return ::rmdir(path);
}
[[nodiscard]] inline int MakeFolder(const char* path, mode_t mode) {
  if (VEXA_HOOK(InjectForPath(SysCall::MakeFolder, detail::PathAccess::MakingFolder, path))) {
    return -1;
  }
  return ::mkdir(path, mode);
}

[[nodiscard]] inline void* Map(void* address, std::size_t size, int protection, int flags, int fd,
                               off_t offset) {
  if (VEXA_HOOK(Inject(SysCall::Map))) return MAP_FAILED;
  return ::mmap(address, size, protection, flags, fd, offset);
}
[[nodiscard]] inline int Lock(int fd, int operation) {
  if (VEXA_HOOK(Inject(SysCall::Lock))) return -1;
  return ::flock(fd, operation);
}

[[nodiscard]] inline int Socket(int domain, int type, int protocol) {
  if (VEXA_HOOK(Inject(SysCall::Socket))) return -1;
  return ::socket(domain, type, protocol);
}
[[nodiscard]] inline int Bind(int fd, const struct sockaddr* address, socklen_t size) {
  if (VEXA_HOOK(Inject(SysCall::Socket))) return -1;
  return ::bind(fd, address, size);
}
[[nodiscard]] inline ssize_t SendTo(int fd, const void* bytes, std::size_t size, int flags,
                                    const struct sockaddr* to, socklen_t toSize) {
  if (VEXA_HOOK(Inject(SysCall::Send))) return -1;
  return ::sendto(fd, bytes, size, flags, to, toSize);
}
[[nodiscard]] inline ssize_t Receive(int fd, void* buffer, std::size_t size, int flags) {
  if (VEXA_HOOK(Inject(SysCall::Receive))) return -1;
  return ::recv(fd, buffer, size, flags);
}

[[nodiscard]] inline int Spawn(pid_t* pid, const char* path,
                               const posix_spawn_file_actions_t* actions,
                               const posix_spawnattr_t* attributes, char* const argv[],
                               char* const envp[]) {
  // posix_spawn reports its error as the result, not in errno.
  if (VEXA_HOOK(Inject(SysCall::Spawn))) return errno;
  return ::posix_spawn(pid, path, actions, attributes, argv, envp);
}
[[nodiscard]] inline pid_t WaitProcess(pid_t pid, int* status, int options) {
  if (VEXA_HOOK(Inject(SysCall::Wait))) return -1;
  return ::waitpid(pid, status, options);
}
[[nodiscard]] inline int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  if (VEXA_HOOK(Inject(SysCall::Wait))) return -1;
  return ::poll(fds, count, timeoutMs);
}
// Sleeps while the shared word at `word` holds `value` (FUTEX_WAIT, not
// private: the word may be shared with other processes).
[[nodiscard]] inline long FutexWait(std::uint32_t* word, std::uint32_t value) {
  if (VEXA_HOOK(Inject(SysCall::Wait))) return -1;
  return ::syscall(SYS_futex, word, FUTEX_WAIT, value, nullptr, nullptr, 0);
}
[[nodiscard]] inline int Kill(pid_t pid, int signal) {
  if (VEXA_HOOK(Inject(SysCall::Signal))) return -1;
  return ::kill(pid, signal);
}

}  // namespace vexa::platform::sys
