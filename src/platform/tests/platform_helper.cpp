// A child program for the platform tests: it plays the other process in tests
// of named events, processes and service control.
//
//   event-set <name>                  open the event and set it (exit 2: not found)
//   event-reset <name>
//   event-set-timed <name> <file>     set it and write to file the steady-clock
//                                     time (ns) taken just before the Set
//   event-create <name>               create a manual event and let it go; exit
//                                     with the creation's result (0 made)
//   event-wait <name> <ms>            exit 0 signalled, 1 timed out, 2 not found
//   event-hold <name> <set 0|1> <ready-file>   create a manual event, set it
//                                     if asked, write ready-file, sleep for good
//   event-hold-waiting <name> <ready-file>   create a manual event, wait on it
//                                     from four threads, write ready-file, sleep
//   exit <code>                       exit with that code
//   sleep                             sleep for good
//   args <file> [args...]             write the arguments, one per line, to file
//   service <name> <ready-file>       run as a service until stopped
//   service-crash <name> <ready-file> report running, then die without stopping
//   append-lines <file> <tag> <count> append count lines "<tag> line <i> ...",
//                                     opening the file for each (exit 1: a failure)
//   append-past-limit <file>          with a 1000-byte file size limit, append
//                                     600 bytes (must work) and 600 more (must
//                                     fail with a write fault); exit 0 when so
//   create-directories <path>         exit with CreateDirectories' result (255
//                                     for one above 254)
//   reg-...                           registry modes, see registry_helper.cpp
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "registry_helper.h"

namespace vp = vexa::platform;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary);
    out << text;
  }
  std::rename(temp.c_str(), path.c_str());
}

[[noreturn]] void SleepForGood() {
  for (;;) ::pause();
}

int RunService(const std::wstring& name, const std::string& readyFile, bool crash) {
  auto stop = vp::Event::Create(true, false);
  vp::Result r = vp::StartServiceDispatcher(name, [&](const std::vector<std::wstring>& args) {
    vp::ServiceStatusHandle handle =
        vp::RegisterServiceControlHandler(args.at(0), [&](vp::Dword control) -> vp::Dword {
          if (control == vp::kServiceControlStop || control == vp::kServiceControlShutdown) {
            stop->Set();
          }
          return 0;
        });
    vp::ServiceStatus status;
    status.controlsAccepted = vp::kServiceAcceptStop | vp::kServiceAcceptShutdown;
    status.currentState = vp::kServiceStartPending;
    bool reported = vp::SetServiceStatus(handle, status) == 0;
    status.currentState = vp::kServiceRunning;
    reported = vp::SetServiceStatus(handle, status) == 0 && reported;
    // A status that could not be recorded shows as a missing ready mark.
    if (reported) WriteFile(readyFile, "running");
    if (crash) std::_Exit(9);
    vp::WaitForSingle(stop, vp::kInfinite);
    status.currentState = vp::kServiceStopPending;
    reported = vp::SetServiceStatus(handle, status) == 0 && reported;
    status.currentState = vp::kServiceStopped;
    reported = vp::SetServiceStatus(handle, status) == 0 && reported;
    if (!reported) std::_Exit(3);
  });
  return r == 0 ? 0 : 100 + static_cast<int>(r % 100);
}

int AppendLines(const std::string& file, const std::string& tag, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    vp::AppendFile f;
    if (vp::AppendFile::OpenWaiting(vp::Utf8ToWide(file), 10000, f) != 0) {
      ++failures;
      continue;
    }
    const std::string filler(40, tag.empty() ? '-' : tag.back());
    if (f.Append(tag + " line " + std::to_string(i) + " " + filler + "\r\n") != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

int AppendPastLimit(const std::string& file) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {1000, 1000};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
  vp::AppendFile f;
  if (vp::AppendFile::Open(vp::Utf8ToWide(file), f) != 0) return 2;
  if (f.Append(std::string(600, 'a')) != 0) return 3;
  if (f.Append(std::string(600, 'b')) != vp::kErrorWriteFault) return 4;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string command = argv[1];
  auto wide = [&](int i) { return vp::Utf8ToWide(i < argc ? argv[i] : ""); };
  if (command == "event-set" || command == "event-reset") {
    vp::NamedEventHandle event;
    if (vp::NamedEvent::Open(wide(2), event) != 0) return 2;
    if (command == "event-set")
      event->Set();
    else
      event->Reset();
    return 0;
  }
  if (command == "event-set-timed" && argc >= 4) {
    vp::NamedEventHandle event;
    if (vp::NamedEvent::Open(wide(2), event) != 0) return 2;
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    event->Set();
    WriteFile(argv[3], std::to_string(std::chrono::nanoseconds(before).count()));
    return 0;
  }
  if (command == "event-create" && argc >= 3) {
    vp::NamedEventHandle event;
    return static_cast<int>(vp::NamedEvent::Create(wide(2), true, false, event));
  }
  if (command == "event-wait" && argc >= 4) {
    vp::NamedEventHandle event;
    if (vp::NamedEvent::Open(wide(2), event) != 0) return 2;
    vp::Dword r = vp::WaitForSingle(event, static_cast<vp::Dword>(std::atoi(argv[3])));
    return r == vp::kWaitObject0 ? 0 : 1;
  }
  if (command == "event-hold" && argc >= 5) {
    vp::NamedEventHandle event;
    if (vp::NamedEvent::Create(wide(2), true, false, event) != 0) return 2;
    if (std::string(argv[3]) == "1") event->Set();
    WriteFile(argv[4], "held");
    SleepForGood();
  }
  if (command == "event-hold-waiting" && argc >= 4) {
    vp::NamedEventHandle event;
    if (vp::NamedEvent::Create(wide(2), true, false, event) != 0) return 2;
    for (int i = 0; i < 4; ++i) {
      std::thread([event] { (void)vp::WaitForSingle(event, vp::kInfinite); }).detach();
    }
    WriteFile(argv[3], "held");
    SleepForGood();
  }
  if (command == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (command == "session" && argc >= 3) {
    WriteFile(argv[2], ::getsid(0) == ::getpid() ? "leader" : "member");
    return 0;
  }
  if (command == "sleep") SleepForGood();
  if (command == "args" && argc >= 3) {
    std::string text;
    for (int i = 3; i < argc; ++i) text += std::string(argv[i]) + "\n";
    WriteFile(argv[2], text);
    return 0;
  }
  if (command == "append-lines" && argc >= 5)
    return AppendLines(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "append-past-limit" && argc >= 3) return AppendPastLimit(argv[2]);
  if (command == "write-file" && argc >= 4) {  // WriteFileAtomically's result as exit code
    const vp::Result r = vp::WriteFileAtomically(wide(2), argv[3]);
    return r <= 254 ? static_cast<int>(r) : 255;
  }
  if (command == "copy-file" && argc >= 4) {  // CopyFile's result as exit code
    const vp::Result r = vp::CopyFile(wide(2), wide(3), false);
    return r <= 254 ? static_cast<int>(r) : 255;
  }
  if (command == "create-directories" && argc >= 3) {
    const vp::Result r = vp::CreateDirectories(wide(2));
    return r <= 254 ? static_cast<int>(r) : 255;
  }
  if ((command == "service" || command == "service-crash") && argc >= 4) {
    return RunService(wide(2), argv[3], command == "service-crash");
  }
  if (const int code = vp::testhelp::RunRegistryMode(argc, argv);
      code != vp::testhelp::kNotARegistryMode)
    return code;
  return 64;
}
