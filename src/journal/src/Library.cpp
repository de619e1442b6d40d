// Set-up of the library's process-wide state: done once, on first use, so that
// nothing runs during static initialisation and a test can choose its machine
// root first.
#include <cstdlib>
#include <mutex>

#include "Journal.h"
#include "LogManager.h"
#include "LogSinks.h"
#include "LogUtils/LogConfig.h"
#include "LogUtils/testing/JournalTesting.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace LogUtils {

namespace vp = vexa::platform;

namespace {
// Creating and dropping the library's state take this lock; reading the
// pointer does not (it is published once, with release order).
vp::Mutex g_libraryMutex;
std::atomic<Library*> g_library{nullptr};  // written only with g_libraryMutex held
// Filled at set-up and at every rebuild of the registry configuration.
std::atomic<bool> g_globalAsync{true};

// At process exit (or when vexajournal.so is unloaded) the queued lines are
// written; nothing is destroyed, since other threads may still log.
void flushAtExit() {
  Library* current = g_library.load(std::memory_order_acquire);
  if (current) (void)current->writer.stop();
}

std::wstring computeInstallFolder() {
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKeyPath,
                            vp::RegistryAccess::Read, vp::RegistryView::Default,
                            key) == vp::kErrorSuccess) {
    std::wstring value;
    if (key.QueryString(L"szInstallDir", value) == vp::kErrorSuccess && value.size() < 260) {
      return value;
    }
  }
  return vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::ProgramFiles), L"Corvane/Telemetry");
}

// The registry's problems that no call result carries (a change record that
// could not be written): logged under the process's own name, since the
// platform does not know which component's write it was.
void logRegistryProblem(vp::Result error, const char* message) {
  const std::string component = vp::ProcessName();
  LogEvent(__FILE__, __LINE__, Error, component.c_str(), getLogManager(), GlobalMode)(error)(
      nullptr, "Registry: %s", message != nullptr ? message : "");
}
}  // namespace

Library::Library() {
  g_globalAsync.store(IsGlobalLoggingModeAsynchronous());
  manager = std::make_unique<DefaultLogManager>();
  installFolder = computeInstallFolder();
  defaultLogFolder =
      vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::CommonAppData), L"Corvane/Telemetry/Logs");
  processName = vp::ProcessName().substr(0, 31);
  paddedProcessName =
      processName.size() < 8 ? std::string(8 - processName.size(), ' ') + processName : processName;
  vp::SetRegistryDiagnosticHandler(&logRegistryProblem);
  writer.start();
}

Library::~Library() = default;

namespace {
// The first use: kept out of line so that every later call is a load.
__attribute__((noinline)) Library& createLibrary() {
  // Set-up reads the registry and may make folders: none of it is the caller's.
  CallerErrorKeeper keeper;
  vp::MutexLock guard(g_libraryMutex);
  Library* current = g_library.load(std::memory_order_relaxed);
  if (!current) {
    static const bool exitHookMade = std::atexit(&flushAtExit) == 0;
    (void)exitHookMade;  // without the hook, lines still queued at exit are lost
    current = new Library();
    g_library.store(current, std::memory_order_release);
  }
  return *current;
}
}  // namespace

Library& library() {
  Library* current = g_library.load(std::memory_order_acquire);
  if (current) return *current;
  return createLibrary();
}

bool globalModeAsynchronous() {
  library();
  return g_globalAsync.load(std::memory_order_relaxed);
}

void setGlobalModeAsynchronous(bool asynchronous) { g_globalAsync.store(asynchronous); }

#if VEXA_TEST_HOOKS
void ResetJournalForTesting() {
  vp::SetRegistryDiagnosticHandler(nullptr);
  // The writer's last lines are written while the state is still in place.
  bool ended = true;
  if (Library* current = g_library.load(std::memory_order_acquire)) {
    ended = current->writer.stop();
    current->writer.join();
  }
  vp::MutexLock guard(g_libraryMutex);
  Library* current = g_library.exchange(nullptr);
  // A writer thread that did not end may still touch the state: keep it.
  if (ended) delete current;
  g_globalAsync.store(true);
  resetTraceSwitch();
  resetPushCountForTesting();
  ResetEtwForTesting();
}

void FlushJournalWriterForTesting() {
  Library* current = g_library.load(std::memory_order_acquire);
  if (current) current->writer.flush();
}

void StopJournalWriterForTesting() {
  Library* current = g_library.load(std::memory_order_acquire);
  if (current) (void)current->writer.stop();
}
#endif

}  // namespace LogUtils
