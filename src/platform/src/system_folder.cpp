// The system folder: beside the platform library, as the system's own
// libraries lie in one folder of the machine.
#include <mutex>

#include "platform/files.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace vexa::platform {

#if VEXA_TEST_HOOKS
namespace {
Mutex& OverrideMutex() {
  static Mutex mutex;
  return mutex;
}
std::wstring& Override() VEXA_REQUIRES(OverrideMutex()) {
  static std::wstring folder;
  return folder;
}
}  // namespace

void SetSystemFolderForTesting(std::wstring_view folder) {
  MutexLock lock(OverrideMutex());
  Override().assign(folder);
}
#endif

std::wstring SystemFolder() {
#if VEXA_TEST_HOOKS
  {
    MutexLock lock(OverrideMutex());
    if (!Override().empty()) return Override();
  }
#endif
  return JoinPath(ModuleFolderContaining(reinterpret_cast<const void*>(&SystemFolder)), L"system");
}

}  // namespace vexa::platform
