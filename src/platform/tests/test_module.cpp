// A module that the platform tests load by name.
#include "platform/module.h"

extern "C" __attribute__((visibility("default"))) int VexaTestModuleAnswer() { return 42; }

// The folder this module was loaded from, as the module itself sees it.
extern "C" __attribute__((visibility("default"))) void VexaTestModuleFolder(wchar_t* out,
                                                                            int capacity) {
  std::wstring folder =
      vexa::platform::ModuleFolderContaining(reinterpret_cast<const void*>(&VexaTestModuleAnswer));
  folder.resize(std::min<std::size_t>(folder.size(), static_cast<std::size_t>(capacity - 1)));
  folder.copy(out, folder.size());
  out[folder.size()] = L'\0';
}
