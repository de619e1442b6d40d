// Fault injection at the system-call seam (sys_calls.h): counts, armed faults,
// the path switch, and the VEXA_FAIL_NTH / VEXA_FAULT_REPORT start-up reading.
// Test builds only; a product build compiles this file to nothing.
#include "platform/fault_injection.h"

#if VEXA_TEST_HOOKS

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {

// One Kind per SysCall value; Count only sizes the array.
constexpr std::size_t kKinds = static_cast<std::size_t>(SysCall::Count);

struct Kind {
  // Incremented by each sys::Inject for this call, including calls made while disk-full is on.
  std::atomic<std::uint64_t> count{0};
  // The count at which the armed Nth fault fires (0: none), its errno and
  // the N it was armed with (for the report line).
  std::atomic<std::uint64_t> fireAt{0};
  std::atomic<int> nthErr{0};
  std::atomic<std::uint64_t> nthArmed{0};
  // When nonzero, every call of this kind fails with this errno after the Nth check.
  std::atomic<int> everyErr{0};  // 0: none
};

Kind g_kinds[kKinds];
// Set by Fire and by read-only or call-rule hits in InjectForPath, and cleared only by
// ClearSysCallFaults.
std::atomic<bool> g_fired{false};

// The path switches (detail::SetPathFault), one slot per kind of access.
constexpr std::size_t kPathRules = 3;
// Lets the hot path skip the mutex and path resolution while no path rule exists.
std::atomic<bool> g_anyPathRule{false};  // a fast "is a path switch on"
Mutex g_pathMutex;
// Indexed by PathAccess; a slot whose errno is 0 is off.
std::string g_pathFragment[kPathRules] VEXA_GUARDED_BY(g_pathMutex);
int g_pathErr[kPathRules] VEXA_GUARDED_BY(g_pathMutex) = {};
// FailSysCallOnPath's rules.
struct CallPathRule {
  SysCall call;
  std::string fragment;
  int err;
};
// Checked in insertion order, and the first matching rule wins.
std::vector<CallPathRule> g_callPathRules VEXA_GUARDED_BY(g_pathMutex);
// The trailing '/' keeps a folder "/a/b" from matching "/a/bc".
std::string g_readOnlyFolder VEXA_GUARDED_BY(g_pathMutex);  // with a trailing '/'
// The disk-full switch: every write fails with ENOSPC while it is on.
std::atomic<bool> g_diskFull{false};

struct NameOf {
  const char* name;
  SysCall call;
};
// Several spellings map to one call; SysCallName returns the first, so the canonical name must
// come first.
constexpr NameOf kCallNames[] = {
    {"open", SysCall::Open},
    {"read", SysCall::Read},
    {"write", SysCall::Write},
    {"sync", SysCall::Sync},
    {"rename", SysCall::Rename},
    {"unlink", SysCall::Unlink},
    {"mkdir", SysCall::MakeFolder},
    {"map", SysCall::Map},
    {"lock", SysCall::Lock},
    {"truncate", SysCall::Truncate},
    {"socket", SysCall::Socket},
    {"send", SysCall::Send},
    {"receive", SysCall::Receive},
    {"spawn", SysCall::Spawn},
    {"wait", SysCall::Wait},
    {"signal", SysCall::Signal},
    // Accepted spellings of the calls themselves.
    {"fsync", SysCall::Sync},
    {"fdatasync", SysCall::Sync},
    {"mmap", SysCall::Map},
    {"flock", SysCall::Lock},
    {"makefolder", SysCall::MakeFolder},
    {"recv", SysCall::Receive},
};

struct ErrnoOf {
  const char* name;
  int value;
};
constexpr ErrnoOf kErrnoNames[] = {
    {"ENOSPC", ENOSPC},
    {"EDQUOT", EDQUOT},
    {"EIO", EIO},
    {"EACCES", EACCES},
    {"EPERM", EPERM},
    {"EROFS", EROFS},
    {"EINTR", EINTR},
    {"EAGAIN", EAGAIN},
    {"ENOENT", ENOENT},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EEXIST", EEXIST},
    {"ENOMEM", ENOMEM},
    {"EMFILE", EMFILE},
    {"ENFILE", ENFILE},
    {"EBADF", EBADF},
    {"EINVAL", EINVAL},
    {"EFBIG", EFBIG},
    {"ELOOP", ELOOP},
    {"EBUSY", EBUSY},
    {"EXDEV", EXDEV},
    {"EPIPE", EPIPE},
    {"ENOSYS", ENOSYS},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOTEMPTY", ENOTEMPTY},
    {"ETXTBSY", ETXTBSY},
    {"ECONNREFUSED", ECONNREFUSED},
    {"ECONNRESET", ECONNRESET},
    {"EADDRINUSE", EADDRINUSE},
    {"ESRCH", ESRCH},
    {"ECHILD", ECHILD},
    {"EOPNOTSUPP", EOPNOTSUPP},
};

// FailNthSysCall, FailEverySysCall and SysCallCount reject SysCall::Count before reaching this
// unchecked index.
Kind& KindOf(SysCall call) { return g_kinds[static_cast<std::size_t>(call)]; }

// Recomputes the flag from every path rule source, so it must run under the lock after each
// change.
void UpdateAnyPathRule() VEXA_REQUIRES(g_pathMutex) {
  bool any = !g_callPathRules.empty() || !g_readOnlyFolder.empty();
  for (int err : g_pathErr) any = any || err != 0;
  g_anyPathRule.store(any);
}

// Appends "fired <call> <n> <errno>" to $VEXA_FAULT_REPORT. The file is
// written with the bare calls: the report is no call of the program's own.
void Report(SysCall call, std::uint64_t n, int err) {
  const char* file = std::getenv("VEXA_FAULT_REPORT");
  if (file == nullptr || *file == '\0') return;
  const std::string line = std::string("fired ") + SysCallName(call) + " " + std::to_string(n) +
                           " " + std::string(ErrnoName(err)) + "\n";
  // Uses the raw calls so the report neither counts nor gets injected; O_NOFOLLOW refuses a
  // symlink at the report path.
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());  // a lost report line shows in the test
  ::close(fd);
}

// Sets errno after Report, whose own calls could change it, and always returns true so callers can
// return the result directly.
bool Fire(SysCall call, std::uint64_t n, int err) {
  g_fired.store(true);
  Report(call, n, err);
  errno = err;
  return true;
}

// Reads VEXA_FAIL_NTH=<call>:<n>:<errno> when the library is loaded.
struct StartUpFault {
  // For example, "write:3:ENOSPC" gives a=5 and b=7, then call Write, n=3 and ENOSPC. Any
  // malformed part leaves n or err at 0 and only prints a warning.
  StartUpFault() {
    const char* spec = std::getenv("VEXA_FAIL_NTH");
    if (spec == nullptr || *spec == '\0') return;
    const std::string text(spec);
    const std::size_t a = text.find(':');
    const std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    SysCall call{};
    char* end = nullptr;
    unsigned long long n = 0;
    int err = 0;
    if (b != std::string::npos && SysCallFromName(text.substr(0, a), call)) {
      const std::string number = text.substr(a + 1, b - a - 1);
      n = std::strtoull(number.c_str(), &end, 10);
      // An empty number or trailing characters make n zero, which rejects the spec.
      if (number.empty() || *end != '\0') n = 0;
      err = ErrnoFromName(std::string_view(text).substr(b + 1));
    }
    if (n == 0 || err == 0) {
      std::fprintf(stderr, "VEXA_FAIL_NTH=%s ignored: expected <call>:<n>:<errno name>\n", spec);
      return;
    }
    FailNthSysCall(call, n, err);
  }
};
// A static object, so its constructor runs during static initialization when the library loads.
const StartUpFault g_startUpFault;

}  // namespace

void FailNthSysCall(SysCall call, std::uint64_t n, int err) {
  if (call == SysCall::Count || n == 0) return;
  Kind& k = KindOf(call);
  // fireAt is cleared first so a concurrent Inject cannot fire with half-updated nthErr or
  // nthArmed. With count 10 and n 3, the fault fires on call 13, the third from now; re-arming
  // replaces the earlier Nth fault.
  k.fireAt.store(0);
  k.nthErr.store(err);
  k.nthArmed.store(n);
  k.fireAt.store(k.count.load() + n);
}

void FailEverySysCall(SysCall call, int err) {
  if (call == SysCall::Count) return;
  // An err of 0 turns the every-call fault off.
  KindOf(call).everyErr.store(err);
}

void FailSysCallOnPath(SysCall call, std::string_view fragment, int err) {
  if (call == SysCall::Count || fragment.empty() || err == 0) return;
  MutexLock lock(g_pathMutex);
  // Rules accumulate until ClearSysCallFaults.
  g_callPathRules.push_back(CallPathRule{call, std::string(fragment), err});
  g_anyPathRule.store(true);
}

// Leaves the path slots, the read-only folder and disk-full in place, so it recomputes the fast
// flag rather than clearing it. nthErr and nthArmed remain, but a zero fireAt disables them.
void ClearSysCallFaults() {
  {
    MutexLock lock(g_pathMutex);
    g_callPathRules.clear();
    UpdateAnyPathRule();
  }
  for (Kind& k : g_kinds) {
    k.fireAt.store(0);
    k.everyErr.store(0);
    k.count.store(0);
  }
  g_fired.store(false);
}

std::uint64_t SysCallCount(SysCall call) {
  return call == SysCall::Count ? 0 : KindOf(call).count.load();
}

bool InjectedFaultFired() { return g_fired.load(); }

const char* SysCallName(SysCall call) {
  for (const NameOf& n : kCallNames) {
    if (n.call == call) return n.name;
  }
  return "?";
}

bool SysCallFromName(std::string_view name, SysCall& out) {
  for (const NameOf& n : kCallNames) {
    if (name == n.name) {
      out = n.call;
      return true;
    }
  }
  return false;
}

int ErrnoFromName(std::string_view name) {
  for (const ErrnoOf& e : kErrnoNames) {
    if (name == e.name) return e.value;
  }
  // After the names, accepts plain decimal of at most nine digits so the int cannot overflow; "0"
  // gives 0, which callers treat as none.
  if (name.empty() || name.size() > 9) return 0;
  int value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string_view ErrnoName(int err) {
  for (const ErrnoOf& e : kErrnoNames) {
    if (e.value == err) return e.name;
  }
  // The returned view for an unlisted value stays valid only until the next such call on this
  // thread.
  thread_local std::string number;
  number = "E" + std::to_string(err);
  return number;
}

namespace detail {
void SetPathFault(PathAccess access, const std::string& fragment, int err) {
  const auto slot = static_cast<std::size_t>(access);
  if (slot >= kPathRules) return;
  MutexLock lock(g_pathMutex);
  g_pathFragment[slot] = fragment;
  // An empty fragment turns the slot off whatever `err` is.
  g_pathErr[slot] = fragment.empty() ? 0 : err;
  UpdateAnyPathRule();
}

void SetReadOnlyFolder(const std::string& folder) {
  MutexLock lock(g_pathMutex);
  g_readOnlyFolder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  UpdateAnyPathRule();
}

// A path through a folder held open ("/proc/self/fd/N/name") as the folder's
// own path, so switches given the folder's path apply to it as well.
static std::string ThroughHeldFolder(const char* path) {
  // "/proc/self/fd/7/log.txt" with fd 7 linking to "/data" becomes "/data/log.txt". readlink
  // writes no terminator, hence the explicit size; a failure or possible truncation keeps the path
  // as given.
  constexpr char kHeld[] = "/proc/self/fd/";
  constexpr std::size_t kHeldSize = sizeof kHeld - 1;
  if (std::strncmp(path, kHeld, kHeldSize) != 0) return path;
  const char* rest = path + kHeldSize;
  while (*rest >= '0' && *rest <= '9') ++rest;
  char folder[4096];
  const ssize_t size = ::readlink(std::string(path, rest).c_str(), folder, sizeof folder);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof folder) return path;
  return std::string(folder, static_cast<std::size_t>(size)) + rest;
}

int PathFaultFor(PathAccess access, const char* path) {
  const auto slot = static_cast<std::size_t>(access);
  if (!g_anyPathRule.load() || path == nullptr || slot >= kPathRules) return 0;
  const std::string resolved = ThroughHeldFolder(path);
  path = resolved.c_str();
  MutexLock lock(g_pathMutex);
  if (g_pathErr[slot] == 0) return 0;
  // The fragment may match anywhere in the path.
  return std::strstr(path, g_pathFragment[slot].c_str()) != nullptr ? g_pathErr[slot] : 0;
}

void SetDiskFull(bool full) { g_diskFull.store(full); }

int ErrnoForSwitch(std::uint32_t error) {
  switch (error) {
    case kErrorAccessDenied:
      return EACCES;
    case kErrorDiskFull:
      return ENOSPC;
    case kErrorSharingViolation:
      return EWOULDBLOCK;
    case kErrorFileNotFound:
      return ENOENT;
    case kErrorNotEnoughMemory:
      return ENOMEM;
    default:
      // Any other error maps to EIO.
      return EIO;
  }
}
bool DiskFull() { return g_diskFull.load(); }
}  // namespace detail

namespace sys {
bool Inject(SysCall call) {
  Kind& k = KindOf(call);
  // Disk-full counts the call but skips the Nth and every-call checks, the report and g_fired.
  if (call == SysCall::Write && g_diskFull.load()) {
    k.count.fetch_add(1);
    errno = ENOSPC;
    return true;
  }
  // n is this call's 1-based number for its kind.
  const std::uint64_t n = k.count.fetch_add(1) + 1;
  std::uint64_t at = k.fireAt.load();
  // The compare-exchange lets exactly one thread fire and disarms the fault. The report carries
  // the armed N, not the count.
  if (at != 0 && at == n && k.fireAt.compare_exchange_strong(at, 0)) {
    return Fire(call, k.nthArmed.load(), k.nthErr.load());
  }
  if (const int err = k.everyErr.load(); err != 0) return Fire(call, n, err);
  return false;
}

bool InjectForPath(SysCall call, detail::PathAccess access, const char* path) {
  // Count-based faults take precedence over path rules.
  if (Inject(call)) return true;
  if (!g_anyPathRule.load() || path == nullptr) return false;
  const std::string resolved = detail::ThroughHeldFolder(path);
  path = resolved.c_str();
  int err = detail::PathFaultFor(access, path);
  // The read-only folder and the call rules apply only to accesses other than Reading and Status.
  if (err == 0 && access != detail::PathAccess::Reading && access != detail::PathAccess::Status) {
    MutexLock lock(g_pathMutex);
    if (!g_readOnlyFolder.empty() &&
        std::strncmp(path, g_readOnlyFolder.c_str(), g_readOnlyFolder.size()) == 0) {
      err = EROFS;
    }
    for (const CallPathRule& rule : g_callPathRules) {
      if (err != 0) break;
      if (rule.call == call && std::strstr(path, rule.fragment.c_str()) != nullptr) {
        err = rule.err;
        break;
      }
    }
    // Only read-only and call-rule hits mark g_fired here; a path-slot hit from PathFaultFor
    // leaves it unchanged.
    if (err != 0) g_fired.store(true);
  }
  if (err == 0) return false;
  errno = err;
  return true;
}
}  // namespace sys

}  // namespace vexa::platform

#endif  // VEXA_TEST_HOOKS
