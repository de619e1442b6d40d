// Loading the product's libraries at run time, and GUIDs.
//
// A Windows module "X.dll" is the file "X.so" here. A bare name (no folder)
// is looked up in the program folder first, then by the system's search; a
// name without an extension gets ".so", as LoadLibrary adds ".dll".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace vexa::platform {

class ModuleFile;

class Module {
 public:
  // LoadLibrary. kErrorModNotFound when the file or one of its dependencies
  // is missing, kErrorBadExeFormat when the file exists but cannot be loaded
  // (LastLoadError says why); kErrorInvalidParameter for an empty name.
  [[nodiscard]] static Result Load(std::wstring_view pathOrName, std::shared_ptr<Module>& out);
  // Loads exactly the file `file` holds open, never what its path names by
  // then. kErrorModNotFound when the loader refuses it (LastLoadError says
  // why), kErrorInvalidHandle when `file` is not open.
  [[nodiscard]] static Result LoadFromDescriptor(const ModuleFile& file,
                                                 std::shared_ptr<Module>& out);
  // Unloads the library (FreeLibrary) once the last reference is gone.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // GetProcAddress: null (last error kErrorProcNotFound) when not exported.
  void* GetExport(const char* name) const;
  template <typename Function>
  Function GetExportAs(const char* name) const {
    return reinterpret_cast<Function>(GetExport(name));
  }
  // The full path the library was loaded from, and its folder.
  const std::wstring& Path() const { return path_; }
  std::wstring Folder() const;

 private:
  Module(void* native, std::wstring path) : native_(native), path_(std::move(path)) {}
  void* native_ = nullptr;
  std::wstring path_;
};

using ModuleHandle = std::shared_ptr<Module>;

// The loader's text for the last failed Load of the calling thread.
std::string LastLoadError();

// The folder of the loaded file (program or library) that contains `address`,
// for a library that looks for files beside itself. Empty when unknown.
std::wstring ModuleFolderContaining(const void* address);

// The modules a copy of the program at `programPath` needs beside it when it
// runs from a folder of its own, by file name, each once: the libraries of
// the program's folder that it links, directly or through one another, and,
// when it links this platform library, the modules the platform loads from
// beside itself on demand (the cabinet writer) that the folder holds, with
// the libraries of the folder they link. Libraries the program finds
// elsewhere (the system's) are not named. kErrorBadExeFormat when the
// program, or a library of its folder that it links, is not a program or
// library of this machine.
[[nodiscard]] Result ProgramFolderModules(std::wstring_view programPath,
                                          std::vector<std::wstring>& names);

// `size` bytes from the system's cryptographically secure generator.
[[nodiscard]] Result RandomBytes(void* buffer, std::size_t size);
#if VEXA_TEST_HOOKS
// Test seam: RandomBytes (and so CreateGuid) takes its bytes from `source`
// while it is set; nullptr restores the system's generator.
using RandomSource = Result (*)(void* buffer, std::size_t size);
void SetRandomSourceForTesting(RandomSource source);
#endif

// The system entry-point table: entries a program looks up by name in a system
// library (GetProcAddress on a system module), such as "EventRegister" of
// "advapi32". Null when the library has no entry of that name, or the entry was
// removed by the test hook. The library name is compared without regard to
// case, with or without ".dll".
void* SystemEntryPoint(std::string_view library, std::string_view name);
#if VEXA_TEST_HOOKS
// Test hooks: remove an entry of a system library, or bring every entry back.
void RemoveSystemEntryPointForTesting(std::string_view library, std::string_view name);
void RestoreSystemEntryPointsForTesting();
#endif

// A random (version 4) GUID.
using Guid = std::array<std::uint8_t, 16>;
[[nodiscard]] Result CreateGuid(Guid& out);
// 36 characters: lower-case hexadecimal digits and hyphens, no braces, in the
// byte order UuidToString uses (first three fields little-endian).
std::wstring GuidToText(const Guid& guid);
// CreateGuid + GuidToText; empty when no random bytes could be had.
std::wstring NewGuidText();

}  // namespace vexa::platform
