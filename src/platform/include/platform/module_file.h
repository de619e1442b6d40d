// A library file held open from its check to its load: the bytes a caller
// checks (a signature, an owner) are the bytes Module::LoadFromDescriptor
// loads, whatever the path names in between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

namespace vexa::platform {

class ModuleFile {
 public:
  ModuleFile() = default;
  ModuleFile(ModuleFile&& other) noexcept = default;
  ModuleFile& operator=(ModuleFile&& other) noexcept = default;
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  // Finds and opens one real file: a path (with a folder part) as it is; a
  // bare name in the program folder, then in the system library folders. A
  // name without a dot gets ".so", as Module::Load does. Links are resolved,
  // and only a regular file is opened. kErrorModNotFound when nothing is
  // found, kErrorAccessDenied for something that is not a regular file.
  [[nodiscard]] static Result Open(std::wstring_view pathOrName, ModuleFile& out);

  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  // The real path of the open file.
  const std::wstring& Path() const { return path_; }
  // The whole file, read from the open handle; kErrorMoreData when it is
  // larger than `maxBytes`.
  [[nodiscard]] Result ReadAll(std::string& out, std::uint64_t maxBytes) const;
  // The system's own library: the file lies directly in a system library
  // folder, and it and every folder above it are owned by root and writable
  // by no one else.
  [[nodiscard]] bool IsSystemLibrary() const;
  // Who owns the open file and who besides the owner may write it.
  [[nodiscard]] Result Ownership(FileOwnership& out) const;
  // The open file's device and inode: the loader knows a loaded library by
  // them, whatever name it was loaded by.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator<(const Identity& o) const {
      return device != o.device ? device < o.device : inode < o.inode;
    }
  };
  [[nodiscard]] Result GetIdentity(Identity& out) const;

  int descriptor() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::wstring path_;
};

// The folders the system's libraries live in, in search order:
// /usr/lib/<multiarch>, /lib/<multiarch>, /usr/lib, /lib.
std::vector<std::wstring> SystemLibraryFolders();
#if VEXA_TEST_HOOKS
// Test seam: these folders in place of the system's (empty restores them).
void SetSystemLibraryFoldersForTesting(const std::vector<std::wstring>& folders);
#endif

}  // namespace vexa::platform
