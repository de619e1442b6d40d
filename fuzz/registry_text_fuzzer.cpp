// Registry text import (vexareg import) on hostile text. A text is either
// refused before anything changes or imported; what was imported exports to a
// text that imports again and exports the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;

constexpr vp::RegistryRoot kRoots[] = {vp::RegistryRoot::LocalMachine,
                                       vp::RegistryRoot::CurrentUser, vp::RegistryRoot::Users,
                                       vp::RegistryRoot::ClassesRoot};

// Every key of every root, as text.
std::wstring ExportAll() {
  std::wstring all;
  for (vp::RegistryRoot root : kRoots) {
    std::wstring text;
    VEXA_FUZZ_CHECK(vp::ExportRegistryText(root, L"", text) == vp::kErrorSuccess);
    all += text;
  }
  return all;
}

// Removes every key and every value of the roots.
void ClearAll() {
  for (vp::RegistryRoot root : kRoots) {
    vp::RegistryKey key;
    VEXA_FUZZ_CHECK(vp::RegistryKey::Open(root, L"", vp::RegistryAccess::ReadWrite,
                                          vp::RegistryView::Default, key) == vp::kErrorSuccess);
    std::vector<std::wstring> names;
    VEXA_FUZZ_CHECK(key.SubKeyNames(names) == vp::kErrorSuccess);
    for (const std::wstring& name : names)
      VEXA_FUZZ_CHECK(key.DeleteTree(name) == vp::kErrorSuccess);
    std::vector<vp::RegistryValue> values;
    VEXA_FUZZ_CHECK(key.Values(values) == vp::kErrorSuccess);
    for (const vp::RegistryValue& v : values)
      VEXA_FUZZ_CHECK(key.DeleteValue(v.name) == vp::kErrorSuccess);
  }
}

const std::wstring& EmptyExport() {
  static const std::wstring text = ExportAll();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::UseScratchMachineRoot("registry_text");
  (void)EmptyExport();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As vexareg import reads a file.
  const std::wstring text = vp::Utf8ToWide(vexa::fuzz::Bytes(data, size));
  std::wstring error;
  const vp::Result imported = vp::ImportRegistryText(text, &error);
  if (imported == vp::kErrorInvalidData) {
    // A malformed line is found before anything is written.
    VEXA_FUZZ_CHECK(!error.empty());
    VEXA_FUZZ_CHECK(ExportAll() == EmptyExport());
    return 0;
  }
  if (imported == vp::kErrorSuccess) {
    const std::wstring first = ExportAll();
    ClearAll();
    VEXA_FUZZ_CHECK(vp::ImportRegistryText(first, &error) == vp::kErrorSuccess);
    VEXA_FUZZ_CHECK(ExportAll() == first);
  }
  ClearAll();
  return 0;
}
