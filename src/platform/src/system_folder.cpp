// The system folder: beside the platform library, as the system's own
// libraries lie in one folder of the machine.
#include <mutex>

#include "platform/files.h"
#include "platform/module.h"

namespace vexa::platform {

#if VEXA_TEST_HOOKS
namespace {
std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by OverrideMutex().
std::wstring& Override() {
  static std::wstring folder;
  return folder;
}
}  // namespace

void SetSystemFolderForTesting(std::wstring_view folder) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Override().assign(folder);
}
#endif

std::wstring SystemFolder() {
#if VEXA_TEST_HOOKS
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (!Override().empty()) return Override();
  }
#endif
  return JoinPath(ModuleFolderContaining(reinterpret_cast<const void*>(&SystemFolder)), L"system");
}

}  // namespace vexa::platform
