#include "testing/machine_root.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/product_keys.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/commands.h"

namespace LogUtils {
// The logging library's reset (see LogUtils/testing/JournalTesting.h): linked
// in with the library's core, absent from programs without it.
__attribute__((weak)) void ResetJournalForTesting();
}  // namespace LogUtils

namespace vexa::testkit {

namespace fs = std::filesystem;
namespace vp = vexa::platform;

const wchar_t* const kLogKey = TelemetryCommonUtils::kLogKeyPath;
const wchar_t* const kProductKey = TelemetryCommonUtils::kProductKeyPath;

std::string Narrow(const std::wstring& text) { return vp::WideToUtf8(text); }

namespace {
// The logging library keeps what it read from the machine root (log folder,
// configuration, the registry key it watches) for the life of the process.
// Between roots its state is dropped, after it has written the lines it held
// into the root they belong to: the linked-in core's and that of
// vexajournal.so, which the product libraries under test may have loaded.
// A vexajournal.so loaded by dlopen (a product library that links it) is not
// in the global scope: it is found by its name among the loaded libraries.
void ResetLogging() {
  using Reset = void (*)();
  constexpr const char* kResetName = "_ZN8LogUtils22ResetJournalForTestingEv";
  const Reset linked = &LogUtils::ResetJournalForTesting;
  if (linked != nullptr) linked();
  const Reset global = reinterpret_cast<Reset>(dlsym(RTLD_DEFAULT, kResetName));
  if (global != nullptr && global != linked) global();
  if (void* loaded = dlopen("vexajournal.so", RTLD_NOW | RTLD_NOLOAD)) {
    const Reset shared = reinterpret_cast<Reset>(dlsym(loaded, kResetName));
    if (shared != nullptr && shared != linked && shared != global) shared();
    dlclose(loaded);  // gives back the reference RTLD_NOLOAD took
  }
}

// Roots in place, with the process that made each. A test that ends its
// process with exit() (a child run of a test program) skips the destructors:
// its roots are removed at exit instead, by that process only, so a forked
// child's exit leaves its parent's roots alone.
std::mutex g_liveMutex;
std::vector<std::pair<TemporaryFolder*, pid_t>>& LiveRoots() {
  static auto* roots = new std::vector<std::pair<TemporaryFolder*, pid_t>>;
  return *roots;
}

void RemoveRootsLeftAtExit() {
  std::vector<TemporaryFolder*> left;
  {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    for (const auto& [folder, owner] : LiveRoots()) {
      if (owner == getpid()) left.push_back(folder);
    }
  }
  if (left.empty()) return;
  ResetLogging();
  for (TemporaryFolder* folder : left) (void)folder->Remove();
}

void AddLiveRoot(TemporaryFolder* folder) {
  static const bool exitHookMade = std::atexit(&RemoveRootsLeftAtExit) == 0;
  (void)exitHookMade;
  std::lock_guard<std::mutex> lock(g_liveMutex);
  LiveRoots().emplace_back(folder, getpid());
}

void DropLiveRoot(TemporaryFolder* folder) {
  std::lock_guard<std::mutex> lock(g_liveMutex);
  auto& roots = LiveRoots();
  roots.erase(std::remove_if(roots.begin(), roots.end(),
                             [folder](const auto& entry) { return entry.first == folder; }),
              roots.end());
}
}  // namespace

TemporaryMachineRoot::TemporaryMachineRoot() {
  if (!folder_.Create("vexa-root"))
    throw std::runtime_error("cannot create a temporary machine root");
  AddLiveRoot(&folder_);
  ResetLogging();
  path_ = vp::Utf8ToWide(folder_.path());
  if (const char* previous = getenv("VEXA_ROOT")) {
    hadEnv_ = true;
    previousEnv_ = previous;
  }
  setenv("VEXA_ROOT", folder_.path().c_str(), 1);
  vp::SetMachineRootForTesting(path_);
}

TemporaryMachineRoot::~TemporaryMachineRoot() {
  ResetLogging();
  vp::SetMachineRootForTesting(L"");
  if (hadEnv_) {
    setenv("VEXA_ROOT", previousEnv_.c_str(), 1);
  } else {
    unsetenv("VEXA_ROOT");
  }
  DropLiveRoot(&folder_);
  folder_.Remove();
}

vp::SystemTime FixedLocalTime() {
  vp::SystemTime t;
  t.year = 2026;
  t.month = 12;
  t.dayOfWeek = 3;
  t.day = 9;
  t.hour = 14;
  t.minute = 5;
  t.second = 9;
  t.milliseconds = 0;
  return t;
}

void MachineRootTest::SetUp() {
  root_ = std::make_unique<TemporaryMachineRoot>();
  vp::TestClock clock;
  clock.localTime = FixedLocalTime();
  clock.ticks = 1000;
  vp::SetTestClock(clock);
  vp::SetProcessNameForTesting(kFixedProcessName);
  // Tests read log files right after logging: write them synchronously.
  SetLogValue(L"dwIsGlobalAsync", vp::Dword{0});
}

void MachineRootTest::TearDown() {
  vp::ClearTestClock();
  vp::SetProcessNameForTesting("");
  root_.reset();
}

std::wstring MachineRootTest::LogFolder() const {
  return vp::JoinPath(Root(), L"ProgramData/Corvane/Telemetry/Logs");
}

std::wstring MachineRootTest::LogPath(const std::wstring& fileName) const {
  return vp::JoinPath(LogFolder(), fileName);
}

std::wstring MachineRootTest::InstallFolder() const {
  return vp::JoinPath(Root(), L"Program Files/Corvane/Telemetry");
}

void MachineRootTest::SetLocalTime(const vp::SystemTime& time) {
  vp::TestClock clock;
  clock.localTime = time;
  clock.ticks = 1000;
  vp::SetTestClock(clock);
}

void MachineRootTest::AdvanceClock(vp::Dword milliseconds) { vp::AdvanceTestClock(milliseconds); }

void MachineRootTest::SetValue(const std::wstring& keyPath, const std::wstring& name,
                               const RegistryData& data) {
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, keyPath,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
            vp::kErrorSuccess)
      << Narrow(keyPath);
  if (const auto* text = std::get_if<std::wstring>(&data)) {
    ASSERT_EQ(key.SetString(name, *text), vp::kErrorSuccess) << Narrow(name);
  } else {
    ASSERT_EQ(key.SetDword(name, std::get<vp::Dword>(data)), vp::kErrorSuccess) << Narrow(name);
  }
}

void MachineRootTest::DeleteKeyTree(const std::wstring& keyPath) {
  // A key right below the root has the root (the empty path) as its parent.
  const std::size_t split = keyPath.rfind(L'\\');
  const std::wstring parentPath = split == std::wstring::npos ? L"" : keyPath.substr(0, split);
  const std::wstring name = split == std::wstring::npos ? keyPath : keyPath.substr(split + 1);
  vp::RegistryKey parent;
  const vp::Result opened =
      vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, parentPath,
                            vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, parent);
  if (opened == vp::kErrorFileNotFound) return;  // nothing below a missing parent
  ASSERT_EQ(opened, vp::kErrorSuccess) << Narrow(parentPath);
  const vp::Result deleted = parent.DeleteTree(name);
  ASSERT_TRUE(deleted == vp::kErrorSuccess || deleted == vp::kErrorFileNotFound)
      << Narrow(keyPath) << ": " << deleted;
}

void MachineRootTest::WriteTopic(const std::wstring& topic,
                                 const std::vector<std::pair<std::wstring, RegistryData>>& values) {
  const std::wstring path = std::wstring(kLogKey) + L"\\" + topic;
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, path,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
            vp::kErrorSuccess);
  for (const auto& [name, data] : values) SetValue(path, name, data);
}

void MachineRootTest::WriteOnlyTopic(
    const std::wstring& topic, const std::vector<std::pair<std::wstring, RegistryData>>& values) {
  WriteTopic(topic, values);
  for (const wchar_t* spare : {L"spare1", L"spare2"}) {
    WriteTopic(spare, {{L"filter", std::wstring(L"nobody.*.Emergency")},
                       {L"filename", std::wstring(L"spare.txt")}});
  }
}

std::string MachineRootTest::ReadBytes(const std::wstring& path) {
  return ReadAll(Narrow(vp::NativePath(path)));
}

bool MachineRootTest::Exists(const std::wstring& path) {
  std::error_code ignored;
  return fs::exists(Narrow(vp::NativePath(path)), ignored);
}

void MachineRootTest::WriteBytes(const std::wstring& path, const std::string& bytes) {
  WriteAll(Narrow(vp::NativePath(path)), bytes);
}

std::vector<std::wstring> MachineRootTest::ListFolder(const std::wstring& folder) {
  std::vector<std::wstring> names;
  std::error_code error;
  for (fs::directory_iterator it(Narrow(vp::NativePath(folder)), error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(vp::Utf8ToWide(it->path().filename().string()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> MachineRootTest::SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::vector<std::string> MachineRootTest::ListCabinet(const std::wstring& cabinetPath) {
  int status = 0;
  const std::string output =
      RunCommand("gcab -t " + ShellQuote(Narrow(vp::NativePath(cabinetPath))) + " 2>&1", status);
  std::vector<std::string> names;
  if (status != 0) {
    ADD_FAILURE() << "gcab -t failed: " << output;
    return names;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

std::string MachineRootTest::ExtractCabinetMember(const std::wstring& cabinetPath,
                                                  const std::string& member) const {
  const std::string target = Narrow(vp::JoinPath(Root(), L"extracted"));
  std::error_code ignored;
  fs::remove_all(target, ignored);
  fs::create_directories(target);
  int status = 0;
  const std::string output =
      RunCommand("gcab -x -C " + ShellQuote(target) + " " +
                     ShellQuote(Narrow(vp::NativePath(cabinetPath))) + " 2>&1",
                 status);
  if (status != 0) {
    ADD_FAILURE() << "gcab -x failed: " << output;
    return std::string();
  }
  return ReadBytes(vp::Utf8ToWide(target + "/" + member));
}

}  // namespace vexa::testkit
