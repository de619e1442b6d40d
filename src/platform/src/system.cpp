// Facts about the running system and process: names, version record, system
// message texts, environment, debugger presence and debugger output.
#include "platform/system.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/test_hooks.h"
#include "platform/text.h"

namespace vexa::platform {

namespace {

// Guards the name overrides below.
Mutex& NameMutex() {
  // A function-local static is built on first use, and that construction is thread-safe. This
  // gives every caller the same mutex, even callers that run during static initialisation.
  static Mutex mutex;
  return mutex;
}

// Set only by SetProcessNameForTesting. An empty string means no override, so ProcessName can
// never be forced to return "".
std::string& NameOverride() {
  static std::string name;
  return name;
}

// Path of the running program, "" when it cannot be read.
std::string ExecutablePath() {
  // readlink neither terminates nor reports truncation, so a result that fills the buffer is
  // treated as cut short. The buffer then doubles (4096, 8192, … up to 1 MiB), and past that the
  // function gives up with "".
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      // Linux appends " (deleted)" to /proc/self/exe once the program file has been removed or
      // replaced. For example, "/opt/app/tool (deleted)" becomes "/opt/app/tool". A path that is
      // exactly the suffix is kept as it is.
      const std::string deleted = " (deleted)";
      if (path.size() > deleted.size() &&
          path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
      }
      return path;
    }
    if (buffer.size() >= (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// Message pairs a numeric code with its text; each text keeps its trailing CR LF.
struct Message {
  Dword code;
  const char* text;
};

// English system messages, as the system's message table gives them.
const Message kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {29, "The system cannot write to the specified device.\r\n"},
    {30, "The system cannot read from the specified device.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {193, "%1 is not a valid Win32 application.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {1008, "An attempt was made to reference a token that does not exist.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1058,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1066, "The service has returned a service-specific error code.\r\n"},
    {1067, "The process terminated unexpectedly.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
    // Common COM results.
    {0x80004001u, "Not implemented\r\n"},
    {0x80004002u, "No such interface supported\r\n"},
    {0x80004003u, "Invalid pointer\r\n"},
    {0x80004004u, "Operation aborted\r\n"},
    {0x80004005u, "Unspecified error\r\n"},
    {0x8000FFFFu, "Catastrophic failure\r\n"},
};

// Linear scan in table order that returns the first matching text, or null when the code is
// absent.
const char* LookUpMessage(Dword code) {
  for (const Message& m : kMessages) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

}  // namespace

// Takes the override if one is set. Otherwise takes the executable's base name, or
// program_invocation_short_name when /proc gives no path, and drops the last extension. For
// example, "/usr/bin/tool.bin" gives "tool". A leading dot is kept, so ".hidden" stays ".hidden".
std::string ProcessName() {
  {
    // The lock covers only the override check, so the slower /proc read runs unlocked.
    MutexLock lock(NameMutex());
    if (!NameOverride().empty()) return NameOverride();
  }
  std::string name;
  const std::string path = ExecutablePath();
  if (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  if (name.empty() && program_invocation_short_name != nullptr) {
    name = program_invocation_short_name;
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

#if VEXA_TEST_HOOKS
void SetProcessNameForTesting(const std::string& name) {
  MutexLock lock(NameMutex());
  NameOverride() = name;
}
#endif

namespace {
// The annotation makes callers hold NameMutex; this override shares that mutex with the process
// name.
std::wstring& ProgramFolderOverride() VEXA_REQUIRES(NameMutex()) {
  static std::wstring folder;
  return folder;
}
}  // namespace

#if VEXA_TEST_HOOKS
void SetProgramFolderForTesting(std::wstring_view folder) {
  MutexLock lock(NameMutex());
  ProgramFolderOverride().assign(folder);
}
#endif

// The override comes first. With no readable path there is no slash and "" results. A program at
// the root gives "/". Otherwise the result is everything before the last slash, so "/opt/app/tool"
// gives L"/opt/app".
std::wstring ProgramFolder() {
  {
    MutexLock lock(NameMutex());
    if (!ProgramFolderOverride().empty()) return ProgramFolderOverride();
  }
  const std::string path = ExecutablePath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::wstring();
  if (slash == 0) return L"/";
  return Utf8ToWide(std::string_view(path).substr(0, slash));
}

std::string UserName() {
  // The effective uid is used, so a setuid program reports the user it runs as, not the one who
  // started it.
  const uid_t uid = ::geteuid();
  // sysconf returns -1 when it suggests no size; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. It doubles up to 1 MiB, after which the numeric
    // fallback below is used.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // rc 0 with found null means no entry. An entry with an empty name is treated the same.
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
      return found->pw_name;
    }
    break;
  }
  // A user without an entry (a container's numeric user) is named by its number.
  return std::to_string(static_cast<unsigned long>(uid));
}

// Test override for ComputerName; empty means none. It is guarded by NameMutex.
std::string& ComputerNameOverride() VEXA_REQUIRES(NameMutex()) {
  static std::string name;
  return name;
}

std::string ComputerName() {
  {
    MutexLock lock(NameMutex());
    if (!ComputerNameOverride().empty()) return ComputerNameOverride();
  }
  char host[256] = {};
  // Passing one byte less than the buffer keeps the last zero, so a truncated host name stays
  // terminated. A failure or an empty name gives "LOCALHOST".
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "LOCALHOST";
  std::string name(host);
  // NetBIOS names: the first label, upper-case, at most 15 characters.
  const std::size_t dot = name.find('.');
  // Only the first label is kept; dot > 0 keeps a name that starts with a dot whole. For example,
  // "build-srv.example.org" becomes "build-srv" and then "BUILD-SRV".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  // Cuts to at most 15 bytes without splitting a multi-byte UTF-8 character.
  if (name.size() > 15) name.resize(Utf8PrefixLength(name, 15));
  for (char& c : name) {
    // Only ASCII letters are raised, so the bytes of multi-byte characters are untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return name;
}

#if VEXA_TEST_HOOKS
void SetComputerNameForTesting(std::string_view name) {
  MutexLock lock(NameMutex());
  // Truncated the same way as the real name, so tests see the length ComputerName would produce.
  ComputerNameOverride().assign(name.substr(0, Utf8PrefixLength(name, 15)));
}
#endif

const OsVersion& GetOsVersion() {
  // Built once on first call, and every call gets the same object.
  static const OsVersion version;
  return version;
}

// Fixed values: the session id is 0 and the window station name is "WinSta0".
Dword ProcessSessionId() { return 0; }

std::string WindowStationName() { return "WinSta0"; }

// Looks the code up directly first. An HRESULT whose high half is 0x8007 falls back to its low 16
// bits, so 0x80070005 gives the text of 5, "Access is denied.\r\n". An unknown code gives "".
std::string SystemMessage(Dword code) {
  const char* text = LookUpMessage(code);
  // A Win32 error wrapped as an HRESULT has the same text.
  if (text == nullptr && (code & 0xFFFF0000u) == 0x80070000u) text = LookUpMessage(code & 0xFFFFu);
  return text ? std::string(text) : std::string();
}

// value is left unchanged when the variable is unset. A variable that is set but empty returns
// true with "".
bool GetEnvironmentVariable(const std::string& name, std::string& value) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  value = v;
  return true;
}

#if VEXA_TEST_HOOKS
namespace {
// Atomic so tests can flip it while other threads clear variables.
std::atomic<bool> g_failEnvironmentChanges{false};  // test hook
}  // namespace

void SetFailingEnvironmentChangesForTesting(bool fail) { g_failEnvironmentChanges.store(fail); }
#endif

bool ClearEnvironmentVariable(const std::string& name) {
  // With the test flag set, the call fails before touching the environment.
  if (VEXA_HOOK(g_failEnvironmentChanges.load())) return false;
  // unsetenv rejects empty names and names containing '=', so these fail here without calling it.
  if (name.empty() || name.find('=') != std::string::npos) return false;
  // Left alone when absent: the environment array changes only when it must.
  if (std::getenv(name.c_str()) == nullptr) return true;
  // True only when unsetenv succeeds.
  return ::unsetenv(name.c_str()) == 0;
}

// Linux reports the pid of any ptrace tracer as "TracerPid:" in /proc/self/status, and 0 means
// none. An unreadable file or a missing line gives false.
bool IsDebuggerPresent() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 10, "TracerPid:") == 0) {
      // strtol skips the whitespace after the colon. Unparsable text yields 0 and counts as no
      // tracer.
      const long pid = std::strtol(line.c_str() + 10, nullptr, 10);
      return pid != 0;
    }
  }
  return false;
}

// An attached debugger stops on SIGTRAP. Without one, the signal's default action ends the process
// with a core dump.
void DebugBreak() { ::raise(SIGTRAP); }

namespace {
#if VEXA_TEST_HOOKS
// Atomic so a capture can be installed or removed while other threads emit output.
std::atomic<DebugOutputCapture> g_debugCapture{nullptr};
#endif

void WriteStderr(std::string_view text) {
  // One write per output so that the texts of several threads do not mix.
  ssize_t rc;
  do {
    // Retries only a write interrupted by a signal. Any other result, including a short write,
    // ends the call.
    rc = ::write(STDERR_FILENO, text.data(), text.size());
  } while (rc < 0 && errno == EINTR);
}

// One datagram to the listener named by VEXA_DEBUG_SOCKET. The socket is made
// once and never closed: other threads may be sending on it at process exit.
void SendToDebugListener(char form, std::string_view bytes) {
  // Read on every call, so setting or clearing the variable affects the next output.
  const char* name = std::getenv("VEXA_DEBUG_SOCKET");
  if (name == nullptr || name[0] == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminator; a name that is too long means nothing is sent.
  if (std::strlen(name) >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, name);
  // Created on the first call that has a listener name. If creation fails, the value stays
  // negative and every later call returns at the next line. Non-blocking mode plus MSG_DONTWAIT
  // keeps a slow listener from stalling the caller.
  static const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sender < 0) return;
  char head[32];
  // The header is "<pid> <form>\n", for example "4321 W\n", followed by the raw bytes. 'A' marks
  // narrow bytes as given, 'W' marks UTF-16LE.
  const int headLength =
      std::snprintf(head, sizeof head, "%lu %c\n", static_cast<unsigned long>(::getpid()), form);
  std::string datagram(head, static_cast<std::size_t>(headLength));
  datagram.append(bytes);
  // No listener, a full queue, an oversized text: dropped.
  (void)::sendto(sender, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void DeliverDebugOutput(bool wide, std::string_view bytes, std::string_view utf8) {
  // errno is saved and restored, so a caller's error state survives getenv, write and sendto.
  const int savedErrno = errno;
#if VEXA_TEST_HOOKS
  if (const DebugOutputCapture capture = g_debugCapture.load()) capture(wide, bytes);
#endif
  // The stderr copy is made whenever VEXA_DEBUG_OUTPUT exists, even if empty, and is UTF-8. The
  // capture and the listener get the original bytes.
  if (std::getenv("VEXA_DEBUG_OUTPUT") != nullptr) WriteStderr(utf8);
  SendToDebugListener(wide ? 'W' : 'A', bytes);
  errno = savedErrno;
}
}  // namespace

void OutputDebugTextA(std::string_view bytes) {
  // Building strings may throw bad_alloc; catching here keeps debugger output from ever raising an
  // exception to the caller.
  try {
    DeliverDebugOutput(false, bytes, bytes);
  } catch (...) {
    // Debugger output is best effort.
  }
}

void OutputDebugTextW(std::wstring_view text) {
  try {
    // The wide text is converted twice: to UTF-16LE bytes for the capture and the listener, and to
    // UTF-8 for stderr.
    DeliverDebugOutput(true, WideToUtf16LeBytes(text), WideToUtf8(text));
  } catch (...) {
    // Debugger output is best effort.
  }
}

#if VEXA_TEST_HOOKS
void SetDebugOutputCaptureForTesting(DebugOutputCapture capture) { g_debugCapture.store(capture); }
#endif

}  // namespace vexa::platform

// ---------------------------------------------------------------------------
// Machine facts: firmware and local users

namespace vexa::platform {

namespace {

// An empty variable counts as unset and the standard root is used.
std::string RedirectedRoot(const char* variable, const char* standard) {
  const char* env = ::getenv(variable);
  if (env != nullptr && *env != '\0') return env;
  return standard;
}

// Guards the three paging settings below. It also serialises NormalAccounts, because getpwent
// keeps one iteration position for the whole process.
Mutex g_usersMutex;
// A page size of 0 returns every name in one page. A failFromPage of -1 never injects an error;
// otherwise g_userFailError is returned for that page and all later ones.
std::size_t g_userPageSize VEXA_GUARDED_BY(g_usersMutex) = 0;  // 0 = everything at once
int g_userFailFromPage VEXA_GUARDED_BY(g_usersMutex) = -1;
Dword g_userFailError VEXA_GUARDED_BY(g_usersMutex) = 0;

// UID_MIN and UID_MAX of login.defs ("NAME value" lines, '#' comments).
void ReadUidRange(unsigned long& low, unsigned long& high) {
  // Defaults used when login.defs is missing or lacks either key.
  low = 1000;
  high = 60000;
  std::ifstream in(EtcRoot() + "/login.defs");
  for (std::string line; std::getline(in, line);) {
    std::size_t start = line.find_first_not_of(" \t");
    // Blank lines and '#' comment lines are skipped.
    if (start == std::string::npos || line[start] == '#') continue;
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) continue;
    const std::string name = line.substr(start, end - start);
    if (name != "UID_MIN" && name != "UID_MAX") continue;
    const std::size_t valueStart = line.find_first_not_of(" \t", end);
    if (valueStart == std::string::npos) continue;
    char* stop = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(line.c_str() + valueStart, &stop, 10);
    // An unparsable value keeps the previous one, and a later line for the same key wins. For
    // example, "UID_MIN   500" sets low to 500.
    if (errno != 0 || stop == line.c_str() + valueStart) continue;
    (name == "UID_MIN" ? low : high) = value;
  }
}

// Names of the normal accounts, in database order. Called with
// g_usersMutex held (getpwent's iteration is process-wide).
std::vector<std::string> NormalAccounts() {
  unsigned long low = 0, high = 0;
  ReadUidRange(low, high);
  std::vector<std::string> names;
  auto take = [&](const struct passwd* pw) {
    if (pw->pw_name == nullptr) return;
    // Root (uid 0) is included besides the UID_MIN..UID_MAX range; entries without a name are
    // skipped.
    if (pw->pw_uid == 0 || (pw->pw_uid >= low && pw->pw_uid <= high)) names.push_back(pw->pw_name);
  };
  // With VEXA_ETC_ROOT set, the passwd file under it is parsed directly. Otherwise the system user
  // database is walked through getpwent.
  if (::getenv("VEXA_ETC_ROOT") != nullptr && *::getenv("VEXA_ETC_ROOT") != '\0') {
    const std::string file = EtcRoot() + "/passwd";
    FILE* in = ::fopen(file.c_str(), "re");
    // An unreadable redirected passwd file yields no accounts.
    if (in == nullptr) return names;
    while (const struct passwd* pw = ::fgetpwent(in)) take(pw);
    ::fclose(in);
  } else {
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) take(pw);
    ::endpwent();
  }
  return names;
}

}  // namespace

std::string ProcRoot() { return RedirectedRoot("VEXA_PROC_ROOT", "/proc"); }
std::string SysRoot() { return RedirectedRoot("VEXA_SYS_ROOT", "/sys"); }
std::string EtcRoot() { return RedirectedRoot("VEXA_ETC_ROOT", "/etc"); }

// Reads no variable. It returns 0 and only sets the last error: 998 when SysRoot has a
// firmware/efi directory, kErrorInvalidFunction otherwise.
Dword GetFirmwareEnvironmentVariableA(const char* name, const char* guid, void* buffer,
                                      Dword size) {
  struct stat st;
  const std::string efi = SysRoot() + "/firmware/efi";
  // A UEFI machine refuses the empty variable name for want of access.
  constexpr Dword kErrorNoAccess = 998;
  SetLastError(::stat(efi.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kErrorNoAccess
                                                                    : kErrorInvalidFunction);
  return 0;
}

// resumeHandle is the index of the page's first name, starting at 0, and kErrorMoreData is
// returned while names remain. For example, with 5 names and page size 2: handle 0 gives names 0–1
// and handle 2; then names 2–3 and handle 4; then name 4 and kErrorSuccess.
Dword NetUserEnumNormalAccounts(std::vector<std::string>& page, Dword& resumeHandle) {
  page.clear();
  MutexLock lock(g_usersMutex);
  const std::size_t pageSize = g_userPageSize;
  if (g_userFailFromPage >= 0) {
    // With no page size the first call (handle 0) is page 0 and every later call counts as page 1.
    const std::size_t pageIndex =
        pageSize == 0 ? (resumeHandle == 0 ? 0 : 1) : resumeHandle / pageSize;
    if (pageIndex >= static_cast<std::size_t>(g_userFailFromPage)) return g_userFailError;
  }
  // The account list is re-read on every call, so changes between calls shift what later pages
  // hold.
  const std::vector<std::string> names = NormalAccounts();
  // A handle past the end is clamped, giving an empty page and kErrorSuccess.
  const std::size_t start = std::min<std::size_t>(resumeHandle, names.size());
  const std::size_t count =
      pageSize == 0 ? names.size() - start : std::min(pageSize, names.size() - start);
  page.assign(names.begin() + static_cast<std::ptrdiff_t>(start),
              names.begin() + static_cast<std::ptrdiff_t>(start + count));
  resumeHandle = static_cast<Dword>(start + count);
  return start + count < names.size() ? kErrorMoreData : kErrorSuccess;
}

#if VEXA_TEST_HOOKS
void SetNetUserEnumForTesting(std::size_t pageSize, int failFromPage, Dword error) {
  MutexLock lock(g_usersMutex);
  g_userPageSize = pageSize;
  g_userFailFromPage = failFromPage;
  g_userFailError = error;
}
#endif

}  // namespace vexa::platform
