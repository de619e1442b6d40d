#include "service/ServiceHelpers.h"

#include <cstring>
#include <vector>

#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/in_use_lock.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "sender/IUploader.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;
using TelemetryCommonUtils::OpenKeyForQuery;

const wchar_t kMachineIdValue[] = L"szMachineID";
const wchar_t kUseIpcValue[] = L"Use Ipc";
const wchar_t kInstallPathValue[] = L"Install Path";

namespace {
bool Empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }
}  // namespace

vp::Dword ReadMachineId(wchar_t* buffer, vp::Dword& length) {
  if (buffer == nullptr || length == 0) return vp::kErrorInvalidParameter;
  buffer[0] = L'\0';
  vp::RegistryKey key;
  vp::Result r = OpenKeyForQuery(vp::RegistryRoot::LocalMachine, kProductKey, key);
  if (r != vp::kErrorSuccess) return static_cast<vp::Dword>(r);
  vp::RegistryValue value;
  r = key.QueryValue(kMachineIdValue, value);
  if (r != vp::kErrorSuccess) return static_cast<vp::Dword>(r);
  if (value.type != vp::kRegSz && value.type != vp::kRegExpandSz) return vp::kErrorInvalidData;
  const std::string& data = value.data;
  // UTF-16LE text that ends in its terminator.
  if (data.size() < 2 || data.size() % 2 != 0 || data[data.size() - 1] != '\0' ||
      data[data.size() - 2] != '\0') {
    return vp::kErrorInvalidData;
  }
  std::wstring text = vp::Utf16LeBytesToWide(std::string_view(data).substr(0, data.size() - 2));
  // Text behind an embedded terminator is not part of the identifier.
  text.resize(std::wcslen(text.c_str()));
  if (text.empty()) return vp::kErrorFileNotFound;
  const vp::Dword needed = static_cast<vp::Dword>(text.size() + 1);
  if (needed > length) {
    length = needed;
    return vp::kErrorMoreData;
  }
  std::memcpy(buffer, text.c_str(), needed * sizeof(wchar_t));
  length = needed;
  return vp::kErrorSuccess;
}

vp::Dword WriteMachineId(const wchar_t* machineId) {
  if (Empty(machineId)) return vp::kErrorInvalidData;
  vp::RegistryKey key;
  vp::Result r = vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, kProductKey,
                                         vp::RegistryAccess::Write, vp::RegistryView::Default, key);
  if (r != vp::kErrorSuccess) return static_cast<vp::Dword>(r);
  return static_cast<vp::Dword>(key.SetString(kMachineIdValue, machineId, vp::kRegSz));
}

std::wstring MachineIdLockPath() {
  return vp::JoinPath(vp::KnownFolderPath(vp::KnownFolder::Runtime), L"machine-id.lock");
}

bool EnsureMachineId() {
  wchar_t machineId[260];
  vp::Dword length = 260;
  if (ReadMachineId(machineId, length) == vp::kErrorSuccess) return true;
  VEXA_LOG(Debug, nullptr, L"Machine ID NOT found");

  // Services starting together must not each store an identifier of their
  // own: the first to hold the lock creates it, the others find it stored.
  // The lock is a held file, so a holder that dies lets go of it.
  vp::AppendFile lock;
  const vp::Result locked =
      vp::AppendFile::OpenWaiting(MachineIdLockPath(), kMachineIdLockWaitMs, lock, true);
  if (locked != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Error, locked, nullptr,
                    L"Cannot lock the Machine ID; it is created at a later start");
    return false;
  }
  length = 260;
  if (ReadMachineId(machineId, length) == vp::kErrorSuccess) {
    VEXA_LOG(Debug, nullptr, L"Machine ID was created by another process meanwhile");
    return true;
  }
  const std::wstring guid = vp::NewGuidText();
  if (guid.empty()) {
    // An empty identifier would count as found at every later start.
    VEXA_LOG(Error, nullptr, L"Failed to create a Machine ID");
    return false;
  }
  VEXA_LOG(Debug, nullptr, L"Setting Machine ID to %s", guid.c_str());
  const vp::Dword written = WriteMachineId(guid.c_str());
  VEXA_LOG_STATUS(Debug, written, nullptr, L"Setting Machine ID returned");
  return written == vp::kErrorSuccess;
}

namespace {
// Records `path` for deletion at the next start; a failure leaves it in place.
void deleteAtNextStart(const std::wstring& path) {
  const vp::Result r = vp::ScheduleDeleteAtNextStart(path);
  if (r != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Warning, r, nullptr, L"Failed to schedule the deletion of %s", path.c_str());
  }
}

// Removes one entry that is not a folder (a file or a link) now, or at the
// next start when that fails.
void removeNonFolder(const std::wstring& path) {
  if (vp::DeleteFile(path) != vp::kErrorSuccess) {
    std::vector<vp::FoundFile> found;
    if (vp::FindFiles(path, found) == vp::kErrorSuccess) deleteAtNextStart(path);
  }
}

void nukeFolder(const std::wstring& folder) {
  std::vector<vp::FoundFile> entries;
  // "*" matches every name, also those without a dot. A folder that cannot
  // be listed lists nothing; removing it then fails and is scheduled.
  (void)vp::FindFiles(vp::JoinPath(folder, L"*"), entries);
  for (const vp::FoundFile& entry : entries) {
    const std::wstring path = vp::JoinPath(folder, entry.name);
    // FindFiles reports a link as itself: a link to a folder is not a folder
    // here, so it is unlinked and its target is left alone.
    if (entry.isDirectory) {
      nukeFolder(path);
    } else {
      removeNonFolder(path);
    }
  }
  if (vp::RemoveDirectory(folder) != vp::kErrorSuccess && vp::PathExists(folder)) {
    deleteAtNextStart(folder);
  }
}
}  // namespace

void nukeDirTree(const wchar_t* folder) {
  if (Empty(folder)) return;
  std::wstring path = vp::NativePath(folder);
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  // Look at the named entry itself (not through it): a link is unlinked.
  const std::wstring name = vp::FileNamePart(path);
  std::vector<vp::FoundFile> found;
  if (name.empty() || vp::FindFiles(path, found) != vp::kErrorSuccess) return;
  const vp::FoundFile* self = nullptr;
  for (const vp::FoundFile& f : found) {
    if (f.name == name) self = &f;
  }
  if (self == nullptr) return;
  if (!self->isDirectory) {
    removeNonFolder(path);
    return;
  }
  nukeFolder(path);
}

bool RemoveIfNoLongerInUse(const std::wstring& path) {
  vp::InUseLock mark;
  const vp::Result taken = vp::InUseLock::TryTake(path, mark);
  if (taken == vp::kErrorFileNotFound) return true;
  if (taken != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Debug, taken, nullptr, L"%s is still in use; it is removed later",
                    path.c_str());
    return false;
  }
  // Removed while the mark is ours: no maker can take the entry meanwhile.
  VEXA_LOG(Debug, nullptr, L"nukeDirTree : %ws", path.c_str());
  nukeDirTree(path.c_str());
  return !vp::PathExists(path);
}

void RemoveStaleTemporaryFiles() {
  const std::wstring temp = vp::KnownFolderPath(vp::KnownFolder::Temp);
  const struct {
    std::wstring pattern;
    bool folder;
  } kinds[] = {
      {Uploader::kUploadTempFilePattern, false},
      {std::wstring(kUpdaterFolderPrefix) + L"*", true},
  };
  for (const auto& kind : kinds) {
    std::vector<vp::FoundFile> found;
    if (vp::FindFiles(vp::JoinPath(temp, kind.pattern), found) != vp::kErrorSuccess) continue;
    for (const vp::FoundFile& entry : found) {
      // Only what this product makes: upload files, updater folders.
      if (entry.isDirectory != kind.folder) continue;
      (void)RemoveIfNoLongerInUse(vp::JoinPath(temp, entry.name));  // what stays is logged
    }
  }
}

bool WriteProductRegString(const std::wstring& name, const std::wstring& value) {
  if (name.empty()) return false;
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey, vp::RegistryAccess::Write,
                            vp::RegistryView::Default, key) != vp::kErrorSuccess) {
    return false;
  }
  const vp::Result written = key.SetString(name, value, vp::kRegSz);
  if (written != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Warning, written, nullptr, L"Failed to write %s", name.c_str());
    return false;
  }
  return true;
}

}  // namespace Telemetry
