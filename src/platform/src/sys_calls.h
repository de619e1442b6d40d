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
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/fault_injection.h"
#include "platform/test_hooks.h"

namespace vexa::platform::sys {

#if VEXA_TEST_HOOKS
// Counts a call of `call`; true, with errno set, when an armed fault fails it.
[[nodiscard]] bool Inject(SysCall call);
// The same for a call that creates or replaces `path` (an open for writing,
// a temporary file, the target of a rename): the path-fragment switch of
// SetFailingOpenForTesting applies as well.
[[nodiscard]] bool InjectWriting(SysCall call, const char* path);
[[nodiscard]] inline bool OpensForWriting(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}
#endif

}  // namespace vexa::platform::sys

#if VEXA_TEST_HOOKS
namespace vexa::platform::detail {
// The path switch behind SetFailingOpenForTesting: a call that creates or
// replaces a path holding `fragment` fails with errno `err` (empty: off).
void SetPathFault(const std::string& fragment, int err);
[[nodiscard]] int PathFaultFor(const std::string& path);
}  // namespace vexa::platform::detail
#endif

namespace vexa::platform::sys {

// open. `faultPath` names the file for the path switch when `path` is
// relative to a folder descriptor (OpenAt).
[[nodiscard]] inline int Open(const char* path, int flags, mode_t mode = 0) {
  if (VEXA_HOOK(OpensForWriting(flags) ? InjectWriting(SysCall::Open, path)
                                       : Inject(SysCall::Open))) {
    return -1;
  }
  return ::open(path, flags, mode);
}
[[nodiscard]] inline int OpenAt(int folder, const char* name, int flags, mode_t mode,
                                const std::string& faultPath) {
  if (VEXA_HOOK(OpensForWriting(flags) ? InjectWriting(SysCall::Open, faultPath.c_str())
                                       : Inject(SysCall::Open))) {
    return -1;
  }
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
[[nodiscard]] inline int Sync(int fd) {
  if (VEXA_HOOK(Inject(SysCall::Sync))) return -1;
  return ::fsync(fd);
}
[[nodiscard]] inline int Truncate(int fd, off_t size) {
  if (VEXA_HOOK(Inject(SysCall::Truncate))) return -1;
  return ::ftruncate(fd, size);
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
  if (VEXA_HOOK(Inject(SysCall::Unlink))) return -1;
  return ::unlink(path);
}
[[nodiscard]] inline int RemoveFolder(const char* path) {
  if (VEXA_HOOK(Inject(SysCall::Unlink))) return -1;
  return ::rmdir(path);
}
[[nodiscard]] inline int MakeFolder(const char* path, mode_t mode) {
  if (VEXA_HOOK(Inject(SysCall::MakeFolder))) return -1;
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
[[nodiscard]] inline int Kill(pid_t pid, int signal) {
  if (VEXA_HOOK(Inject(SysCall::Signal))) return -1;
  return ::kill(pid, signal);
}

}  // namespace vexa::platform::sys
