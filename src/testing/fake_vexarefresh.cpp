// A stand-in updater program for the service's update tests, staged as
// "vexarefresh" in a test program folder. Each start appends one record to
// <root>/Temp/fake-refresh-calls.txt, fields separated by tabs:
//
//   start <pid> <executable> <working folder> <nice> <session leader 0|1>
//         <mode of the executable's folder, octal> <its files, comma-separated>
//         <argv[1]>...
//
// and, when it ends, "end <pid> <how>" with how: "stopped" (its stop event),
// "ran" (its run time passed), "second" (another one held the event). A
// "/Stop" sets the running one's stop event and, once it has closed its own
// handle of the event, records "end <pid> set" ("absent": no event to set). Orders come from
// <root>/Temp/fake-refresh-orders.txt, lines "runMs <n>" (default 0) and
// "status <n>" (write "dwLastUpdateStatus" and delete the service's
// "bProductUpdateInProgress" when done, as the updater does; default: nothing).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/standin_files.h"

namespace vp = vexa::platform;

namespace {

constexpr wchar_t kStopEventName[] = L"7482C480-F77B-4cc2-9161-5E32E2E4D9E3_stop_telemetry_updater";

struct Orders {
  vp::Dword runMs = 0;
  bool writeStatus = false;
  vp::Dword status = 0;
};

Orders ReadOrders() {
  Orders orders;
  std::ifstream in(vexa::testkit::StandInFolder() / "fake-refresh-orders.txt");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "runMs") orders.runMs = static_cast<vp::Dword>(value);
    if (key == "status") {
      orders.writeStatus = true;
      orders.status = static_cast<vp::Dword>(value);
    }
  }
  return orders;
}

std::string Self() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "?";
}

std::string Cwd() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?";
}

// The mode and the sorted file names of the executable's folder.
std::string FolderFacts(const std::string& exe) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(exe).parent_path();
  struct stat st;
  std::ostringstream out;
  out << std::oct << (::stat(folder.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0) << "\t";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) out << (i ? "," : "") << names[i];
  return out.str();
}

// What the descriptors above stderr name: a started updater should have
// inherited none of its parent's files and sockets.
std::string InheritedDescriptors() {
  std::vector<std::string> names;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return "?";
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(folder)) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    names.push_back(std::string(entry->d_name) + "=" +
                    (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
  }
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool start = false, stop = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (vp::EqualsNoCase(a, "/Start")) start = true;
    if (vp::EqualsNoCase(a, "/Stop")) stop = true;
  }
  const std::string pid = std::to_string(::getpid());
  const std::string inherited = InheritedDescriptors();
  std::ostringstream record;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  record << "start\t" << pid << "\t" << Self() << "\t" << Cwd() << "\t" << nice << "\t"
         << (::getsid(0) == ::getpid() ? 1 : 0) << "\t" << FolderFacts(Self());
  for (int i = 1; i < argc; ++i) record << "\t" << argv[i];
  vexa::testkit::RecordStandInCall("fake-refresh-calls.txt", record.str());
  vexa::testkit::RecordStandInCall("fake-refresh-calls.txt", "fds\t" + pid + "\t" + inherited);

  if (start) {
    const Orders orders = ReadOrders();
    vp::NamedEventHandle event;
    bool existed = false;
    if (vp::NamedEvent::Create(kStopEventName, true, false, event, &existed) != vp::kErrorSuccess)
      return 2;
    if (existed) {
      vexa::testkit::RecordStandInCall("fake-refresh-calls.txt", "end\t" + pid + "\tsecond");
      return 0;
    }
    const vp::Dword waited = vp::WaitForSingle(event, orders.runMs);
    if (orders.writeStatus) {
      vp::RegistryKey key;
      if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Telemetry",
                                vp::RegistryAccess::Write, vp::RegistryView::Default,
                                key) == vp::kErrorSuccess) {
        (void)key.SetDword(L"dwLastUpdateStatus", orders.status);  // the test reads it back
        (void)key.DeleteValue(L"bProductUpdateInProgress");        // as the updater does
      }
    }
    vexa::testkit::RecordStandInCall(
        "fake-refresh-calls.txt",
        "end\t" + pid + "\t" + (waited == vp::kWaitObject0 ? "stopped" : "ran"));
    return 0;
  }
  if (stop) {
    bool found = false;
    {
      vp::NamedEventHandle event;
      found = vp::NamedEvent::Open(kStopEventName, event) == vp::kErrorSuccess;
      if (found) event->Set();
    }  // our handle keeps the event in existence: the record comes after it is closed
    vexa::testkit::RecordStandInCall("fake-refresh-calls.txt",
                                     "end\t" + pid + "\t" + (found ? "set" : "absent"));
    return 0;
  }
  return 1;
}
