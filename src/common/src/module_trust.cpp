#include "common/module_trust.h"

#include "LogUtils/LogUtils.h"
// Every function that logs here takes the caller's component as `component`.
#define VEXA_LOG_COMPONENT component
#include "LogUtils/Log.h"
#include "platform/log_files.h"
#include "platform/module_file.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

void LogUnsafe(const std::wstring& path, const vp::FileOwnership& ownership,
               const char* component) {
  VEXA_LOG(Error, nullptr,
           L"Refusing %s: it belongs to user %u or users other than its owner may change it",
           path.c_str(), ownership.ownerId);
}

// Whether the real file `realFile` lies below the folder `folder`, whose own
// links are resolved too.
bool LiesWithin(const std::wstring& realFile, const std::wstring& folder) {
  std::string realFolder;
  if (vp::ResolvePathBytes(vp::NativePathUtf8(folder), realFolder) != vp::kErrorSuccess) {
    return false;
  }
  if (realFolder.empty() || realFolder.back() != '/') realFolder += '/';
  return vp::NativePathUtf8(realFile).rfind(realFolder, 0) == 0;
}

// Whether no one but root and this process's user can put another file at a
// name inside the folder so owned: it belongs to one of them, and no one else
// may write it, or only into a sticky folder, where no one may rename or
// delete an entry of someone else's.
bool KeepsItsEntries(const vp::FileOwnership& ownership) {
  return (ownership.ownedByCurrentUser || ownership.ownerId == 0) &&
         ((!ownership.groupWritable && !ownership.othersWritable) ||
          ownership.restrictedDeletion);
}

// Whether every folder above the absolute path `file`, up to the root of the
// file system, keeps its entries from other users: only then does a later
// open or load by this path find the file that was checked.
bool FoldersAboveKeepTheFile(const std::wstring& file, const char* component) {
  for (std::wstring folder = vp::ParentFolder(file); !folder.empty();) {
    vp::FileOwnership ownership;
    if (const vp::Result result = vp::GetFileOwnership(folder, ownership);
        result != vp::kErrorSuccess) {
      VEXA_LOG(Error, nullptr, L"Refusing %s: its folder %s cannot be examined (error %d)",
               file.c_str(), folder.c_str(), result);
      return false;
    }
    if (!KeepsItsEntries(ownership)) {
      LogUnsafe(folder, ownership, component);
      return false;
    }
    const std::wstring parent = vp::ParentFolder(folder);
    if (parent == folder) break;  // the root
    folder = parent;
  }
  return true;
}

}  // namespace

bool SafeFromOtherUsers(const vp::FileOwnership& ownership) {
  return (ownership.ownedByCurrentUser || ownership.ownerId == 0) && !ownership.groupWritable &&
         !ownership.othersWritable;
}

bool PathSafeFromOtherUsers(const std::wstring& path, const char* component) {
  vp::FileOwnership ownership;
  if (const vp::Result result = vp::GetFileOwnership(path, ownership);
      result != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Refusing %s: it cannot be examined (error %d)", path.c_str(),
             result);
    return false;
  }
  if (!SafeFromOtherUsers(ownership)) {
    LogUnsafe(path, ownership, component);
    return false;
  }
  // The caller opens the path again: that must reach the file examined here,
  // so no one else may put another file or link at any step of the path, as
  // given or with its links resolved.
  std::string real;
  if (const vp::Result result = vp::ResolvePathBytes(vp::NativePathUtf8(path), real);
      result != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Refusing %s: it cannot be examined (error %d)", path.c_str(),
             result);
    return false;
  }
  const std::wstring realPath = vp::Utf8ToWide(real);
  if (!FoldersAboveKeepTheFile(realPath, component)) return false;
  const std::wstring given = vp::NativePath(path);
  return given == realPath || !vp::IsAbsolutePath(given) ||
         FoldersAboveKeepTheFile(given, component);
}

vp::Result LoadOwnModule(const std::wstring& pathOrName, vp::ModuleHandle& out,
                         const std::wstring& within, const char* component) {
  out.reset();
  vp::ModuleFile file;
  if (const vp::Result opened = vp::ModuleFile::Open(pathOrName, file);
      opened != vp::kErrorSuccess) {
    return opened == vp::kErrorModNotFound ? opened : static_cast<vp::Result>(vp::kErrorAccessDenied);
  }
  if (!within.empty()) {
    if (!LiesWithin(file.Path(), within)) {
      VEXA_LOG(Error, nullptr, L"Refusing %s: it lies outside %s", pathOrName.c_str(),
               within.c_str());
      return vp::kErrorAccessDenied;
    }
    if (!PathSafeFromOtherUsers(within, component)) return vp::kErrorAccessDenied;
  }
  vp::FileOwnership ownership;
  if (file.Ownership(ownership) != vp::kErrorSuccess || !SafeFromOtherUsers(ownership)) {
    LogUnsafe(file.Path(), ownership, component);
    return vp::kErrorAccessDenied;
  }
  // Loaded by its real path, so that it finds the libraries installed beside
  // it (and knows its own folder). Only its owner or root may change the file,
  // and only they may put another file at its path, so what was checked is
  // what is loaded.
  if (!FoldersAboveKeepTheFile(file.Path(), component)) return vp::kErrorAccessDenied;
  return vp::Module::Load(file.Path(), out);
}

}  // namespace Telemetry
