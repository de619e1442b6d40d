// One-member MSZIP cabinets. The archive is built in memory by the cabinet
// module, loaded on the first write so that only processes that write
// cabinets map the cabinet and GLib libraries, and then written here to a
// file that did not exist before, so a failed or partial archive never stays
// behind under the cabinet's name.
#include "platform/cabinet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cabinet_module.h"
#include "files_internal.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {

// Cabinet attribute bits as a Windows file system would report them.
std::uint32_t CabinetAttributes(const struct stat& st, const std::wstring& name) {
  std::uint32_t attributes = 0x20;                          // archive
  if ((st.st_mode & 0222) == 0) attributes |= 0x1;          // read-only
  if (!name.empty() && name[0] == L'.') attributes |= 0x2;  // hidden
  return attributes;
}

constexpr std::uint64_t kLargestMember = 0x7FFF8000u;

// A member name that extracts as one file in the extraction folder: not a
// path (no separator of either system, no drive), not "." or "..", no control
// characters, and within the 255 bytes a cabinet's readers accept.
bool IsPlainMemberName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

struct CabinetModule {
  ModuleHandle module;  // kept loaded for the life of the process
  VexaCabinetBuildFunction build = nullptr;
  VexaCabinetFreeFunction release = nullptr;
};

Mutex g_cabinetModuleMutex;
// Loaded once; a failed load is tried again at the next write. What it points
// to is never changed once set.
CabinetModule* g_cabinetModule VEXA_GUARDED_BY(g_cabinetModuleMutex) = nullptr;

// Something of this library, to find the folder it was loaded from.
const char kLibraryAnchor = 0;

// The cabinet module from the folder of this library (the program folder of
// an installed product), loaded on first use; null when it cannot be loaded.
const CabinetModule* LoadCabinetModule() {
  MutexLock lock(g_cabinetModuleMutex);
  if (g_cabinetModule != nullptr) return g_cabinetModule;
  const std::wstring folder = ModuleFolderContaining(&kLibraryAnchor);
  if (folder.empty()) return nullptr;
  auto loaded = std::make_unique<CabinetModule>();
  if (Module::Load(JoinPath(folder, detail::kCabinetModuleName), loaded->module) != kErrorSuccess) {
    return nullptr;
  }
  loaded->build =
      loaded->module->GetExportAs<VexaCabinetBuildFunction>(detail::kCabinetBuildExport);
  loaded->release =
      loaded->module->GetExportAs<VexaCabinetFreeFunction>(detail::kCabinetFreeExport);
  if (loaded->build == nullptr || loaded->release == nullptr) return nullptr;
  g_cabinetModule = loaded.release();  // never unloaded: GLib does not support it
  return g_cabinetModule;
}

// Writes the cabinet bytes to a new file `name` in `folder` (or AT_FDCWD);
// on failure removes what it made.
Result WriteNewFile(int folder, const std::string& name, const char* data, std::size_t size) {
  detail::UniqueFd fd(sys::OpenAt(
      folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644, name));
  if (!fd) {
    return static_cast<Result>(detail::Win32ErrorFor(detail::ErrnoUse::NewFile, errno));
  }
  int err = detail::WriteAll(fd.Get(), {data, size});
  if (err == 0 && sys::Sync(fd.Get()) != 0) err = errno;
  const int closeErr = fd.Close();
  if (err == 0) err = closeErr;
  if (err == 0) return kErrorSuccess;
  (void)::unlinkat(folder, name.c_str(), 0);  // best effort: the failure is what the caller hears
  return static_cast<Result>(detail::WriteError(err));
}

// Packs `member` into the new cabinet `cabinet`, both relative to `folder`
// (AT_FDCWD: paths as given).
Result WriteCabinetAt(int folder, const std::string& cabinet, const std::string& member,
                      std::wstring_view memberName, std::wstring_view memberFile) {
  const std::string name = WideToUtf8(memberName);
  if (cabinet.empty() || name.empty() || name.find('\0') != std::string::npos ||
      member.find('\0') != std::string::npos) {
    return kErrorInvalidParameter;
  }
  if (!IsPlainMemberName(name)) return kErrorInvalidName;

  // The member must be a regular file; a link is not followed. It is read
  // through this one descriptor, so what was checked is what is packed,
  // whatever is put under its name meanwhile.
  detail::UniqueFd fd;
  struct stat st;
  if (const int err = detail::OpenRegularFile(folder, member, O_RDONLY, 0, member, fd, st);
      err != 0) {
    return err == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
  }

  // Refuse early when the target exists, before any compression work.
  struct stat target;
  if (::fstatat(folder, cabinet.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    return kErrorFileExists;
  }

  // A cabinet records member sizes in 32 bits and keeps a folder's data
  // below 2 GiB; a larger member would make a corrupt archive.
  if (static_cast<std::uint64_t>(st.st_size) > kLargestMember) return kErrorNotSupported;

  const CabinetModule* builder = LoadCabinetModule();
  if (builder == nullptr) return kErrorModNotFound;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (const int err = detail::ReadToEnd(fd.Get(), bytes, kLargestMember); err != 0) {
    return err == EFBIG ? kErrorNotSupported : kErrorReadFault;  // it grew past the bound
  }
  void* data = nullptr;
  std::size_t size = 0;
  const Dword built = builder->build(bytes.data(), bytes.size(), name.c_str(),
                                     CabinetAttributes(st, FileNamePart(memberFile)),
                                     static_cast<std::int64_t>(st.st_mtim.tv_sec), &data, &size);
  if (built != kErrorSuccess) return static_cast<Result>(built);
  const std::unique_ptr<void, VexaCabinetFreeFunction> owner(data, builder->release);
  return WriteNewFile(folder, cabinet, static_cast<const char*>(data), size);
}

// A name of one entry in a folder, not a path.
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

Result WriteSingleFileCabinet(std::wstring_view cabinetPath, std::wstring_view memberPath,
                              std::wstring_view memberName) {
  try {
    return WriteCabinetAt(AT_FDCWD, NativePathUtf8(cabinetPath), NativePathUtf8(memberPath),
                          memberName, memberPath);
  } catch (...) {
    return kErrorNotEnoughMemory;  // a path or name too large to convert
  }
}

Result WriteSingleFileCabinet(const HeldFolder& folder, std::wstring_view cabinetName,
                              std::wstring_view memberFileName, std::wstring_view memberName) {
  try {
    if (!folder.fd_) return kErrorInvalidHandle;
    const std::string cabinet = NativePathUtf8(cabinetName);
    const std::string member = NativePathUtf8(memberFileName);
    if (!IsEntryName(cabinet) || !IsEntryName(member)) return kErrorInvalidName;
    return WriteCabinetAt(folder.fd_.Get(), cabinet, member, memberName, memberFileName);
  } catch (...) {
    return kErrorNotEnoughMemory;  // a name too large to convert
  }
}

}  // namespace vexa::platform
