// The registry modes of the platform helper program: the other process of the
// registry tests. Keys are below HKEY_LOCAL_MACHINE, default view.
//
//   reg-create-key <key>                      exit 1: failed
//   reg-set-dword <key> <name> <value>        creates the key; 1 create, 2 set failed
//   reg-delete-key <key>                      1: failed
//   reg-delete-value <key> <name>             1 open, 2 delete failed
//   reg-expect-string <key> <name> <text>     1 open, 2 query failed, 3 other text
//   reg-writer <tag> <count> [atomic]         <count> values "<tag>v<i>" in
//                                             SOFTWARE\Corvane\Shared and a subkey
//                                             every tenth; with "atomic", every
//                                             other value is written without its
//                                             folder sync; 10 open, 1 a write failed
//   reg-recreated-after-fork <key>            forks (this program holds no
//                                             threads); the child recreates the key
//                                             the parent deleted; 0 when the
//                                             parent's old handle then reports
//                                             the key deleted
//   reg-set-dword-unrecorded <key> <name> <value>
//                                             the same as reg-set-dword, with the
//                                             file size limited so that the change
//                                             record cannot be appended; 0 when the
//                                             write succeeded, the loss was
//                                             reported and a notification of this
//                                             process on an unrelated key fired
#include "registry_helper.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace vexa::platform::testhelp {

namespace {

constexpr RegistryRoot kLm = RegistryRoot::LocalMachine;

Result CreateKey(const std::wstring& path, RegistryKey& key) {
  return RegistryKey::Create(kLm, path, RegistryAccess::ReadWrite, RegistryView::Default, key);
}

int SetDword(const std::wstring& path, const std::wstring& name, Dword value) {
  RegistryKey key;
  if (CreateKey(path, key) != kErrorSuccess) return 1;
  return key.SetDword(name, value) == kErrorSuccess ? 0 : 2;
}

int DeleteValue(const std::wstring& path, const std::wstring& name) {
  RegistryKey key;
  if (RegistryKey::Open(kLm, path, RegistryAccess::ReadWrite, RegistryView::Default, key) !=
      kErrorSuccess)
    return 1;
  return key.DeleteValue(name) == kErrorSuccess ? 0 : 2;
}

int ExpectString(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
  RegistryKey key;
  if (RegistryKey::Open(kLm, path, RegistryAccess::Read, RegistryView::Default, key) !=
      kErrorSuccess)
    return 1;
  std::wstring got;
  if (key.QueryString(name, got) != kErrorSuccess) return 2;
  return got == text ? 0 : 3;
}

int Writer(const std::wstring& tag, int count, bool someAtomic) {
  RegistryKey key;
  if (RegistryKey::Open(kLm, L"SOFTWARE\\Corvane\\Shared", RegistryAccess::ReadWrite,
                        RegistryView::Default, key) != kErrorSuccess)
    return 10;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::wstring name = tag + L"v" + std::to_wstring(i);
    if (someAtomic && i % 2 == 1) {
      std::string bytes;
      AppendLe32(bytes, static_cast<Dword>(i));
      if (key.SetValues({RegistryValueChange{name, false, kRegDword, bytes}},
                        RegistryWrite::Atomic) != kErrorSuccess)
        ++failures;
    } else if (key.SetDword(name, static_cast<Dword>(i)) != kErrorSuccess) {
      ++failures;
    }
    // Every writer also creates keys in the same parent.
    RegistryKey sub;
    if (i % 10 == 0 && key.CreateSubKey(L"k" + tag + L"_" + std::to_wstring(i),
                                        RegistryAccess::ReadWrite, sub) != kErrorSuccess)
      ++failures;
  }
  return failures == 0 ? 0 : 1;
}

// Identifiers are drawn from the system's entropy source, so a forked child
// that recreates a key gives it a new identity even though it shares the
// parent's memory.
int RecreatedAfterFork(const std::wstring& path) {
  RegistryKey warmup;
  if (CreateKey(L"SOFTWARE\\Warmup", warmup) != kErrorSuccess) return 10;
  int go[2];
  if (::pipe(go) != 0) return 11;
  const pid_t pid = ::fork();
  if (pid < 0) return 12;
  if (pid == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    RegistryKey key;
    ::_exit(CreateKey(path, key) == kErrorSuccess ? 0 : 2);
  }
  RegistryKey first;
  if (CreateKey(path, first) != kErrorSuccess) return 13;
  if (DeleteRegistryKey(kLm, path, RegistryView::Default) != kErrorSuccess) return 14;
  if (::write(go[1], "x", 1) != 1) return 15;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 16;
  RegistryKey again;
  if (RegistryKey::Open(kLm, path, RegistryAccess::Read, RegistryView::Default, again) !=
      kErrorSuccess)
    return 17;
  Dword d = 0;
  return first.QueryDword(L"x", d) == kErrorKeyDeleted ? 0 : 1;
}

int g_lostReports = 0;
bool g_reportSaysSignalled = false;

void CountLostRecords(Result, const char* message) {
  ++g_lostReports;
  g_reportSaysSignalled =
      std::string(message).find("every change notification was signalled") != std::string::npos;
}

int SetDwordUnrecorded(const std::wstring& path, const std::wstring& name, Dword value) {
  RegistryKey key;
  RegistryKey unrelated;
  if (CreateKey(path, key) != kErrorSuccess) return 10;
  if (CreateKey(L"SOFTWARE\\Unrelated", unrelated) != kErrorSuccess) return 11;
  const EventHandle event = Event::Create(true, false);
  if (unrelated.NotifyChange(false, kRegNotifyLastSet, event) != kErrorSuccess) return 12;
  SetRegistryDiagnosticHandler(&CountLostRecords);

  // A few bytes more than the change log holds: the record is cut short
  // there, while the small key file is still written whole.
  const std::string log =
      NativePathUtf8(JoinPath(KnownFolderPath(KnownFolder::Registry), L"=changes"));
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return 13;
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(st.st_size) + 5, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 14;

  if (key.SetDword(name, value) != kErrorSuccess) return 2;
  if (g_lostReports != 1 || !g_reportSaysSignalled) return 3;
  // The watcher thread may have taken the notification from the pending list
  // (it saw the new generation) and be about to signal it: wait, don't peek.
  if (WaitForSingle(event, 10000) != kWaitObject0) return 4;
  return 0;
}

}  // namespace

int RunRegistryMode(int argc, char** argv) {
  if (argc < 3) return kNotARegistryMode;
  const std::string command = argv[1];
  auto wide = [&](int i) { return Utf8ToWide(i < argc ? argv[i] : ""); };
  auto number = [&](int i) {
    return static_cast<Dword>(std::strtoul(i < argc ? argv[i] : "0", nullptr, 10));
  };
  if (command == "reg-create-key") {
    RegistryKey key;
    return CreateKey(wide(2), key) == kErrorSuccess ? 0 : 1;
  }
  if (command == "reg-set-dword" && argc >= 5) return SetDword(wide(2), wide(3), number(4));
  if (command == "reg-delete-key")
    return DeleteRegistryKey(kLm, wide(2), RegistryView::Default) == kErrorSuccess ? 0 : 1;
  if (command == "reg-delete-value" && argc >= 4) return DeleteValue(wide(2), wide(3));
  if (command == "reg-expect-string" && argc >= 5) return ExpectString(wide(2), wide(3), wide(4));
  if (command == "reg-writer" && argc >= 4)
    return Writer(wide(2), static_cast<int>(number(3)),
                  argc >= 5 && std::string(argv[4]) == "atomic");
  if (command == "reg-recreated-after-fork") return RecreatedAfterFork(wide(2));
  if (command == "reg-set-dword-unrecorded" && argc >= 5)
    return SetDwordUnrecorded(wide(2), wide(3), number(4));
  return kNotARegistryMode;
}

}  // namespace vexa::platform::testhelp
