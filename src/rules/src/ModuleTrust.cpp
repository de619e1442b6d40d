#include "ModuleTrust.h"

#include <cstdint>
#include <map>
#include <memory>

#include "Engine.h"
#include "RulesLog.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/module_file.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

// Libraries larger than this are not read for their signature check.
constexpr std::uint64_t kMaxLibraryBytes = 256ull * 1024 * 1024;
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;

// The libraries this process loaded after their check, by file, with a weak
// hold on that load. While a handle of that load lives, the file stays
// loaded, and the loader hands back that checked image for every later load
// of the same file (it knows a loaded file by device and inode, whatever the
// name and whatever the bytes on disk now): such a load needs no second read
// and hash of the file. Once every handle is gone, the next load maps the
// file afresh and is checked again.
vp::Mutex g_checkedMutex;
std::map<vp::ModuleFile::Identity, std::weak_ptr<vp::Module>> g_checked
    VEXA_GUARDED_BY(g_checkedMutex);

[[nodiscard]] bool LoadedAfterCheck(const vp::ModuleFile::Identity& id) {
  vp::MutexLock lock(g_checkedMutex);
  const auto found = g_checked.find(id);
  if (found == g_checked.end()) return false;
  if (!found->second.expired()) return true;
  g_checked.erase(found);
  return false;
}

void RememberCheckedLoad(const vp::ModuleFile::Identity& id, const vp::ModuleHandle& module) {
  vp::MutexLock lock(g_checkedMutex);
  g_checked[id] = module;
}

}  // namespace

bool LoadSignedLibrary(const std::wstring& pathOrName, vp::ModuleHandle& out) {
  out.reset();
  // The file is opened once: what is checked is what is loaded. The system's
  // own libraries are trusted as they lie; every other file needs its
  // detached signature.
  vp::ModuleFile file;
  vp::ModuleFile::Identity id;
  bool trusted = vp::ModuleFile::Open(pathOrName, file) == vp::kErrorSuccess &&
                 file.GetIdentity(id) == vp::kErrorSuccess;
  const bool checkedBefore = trusted && LoadedAfterCheck(id);
  if (trusted && !checkedBefore && !file.IsSystemLibrary()) {
    std::string bytes, signature;
    trusted = file.ReadAll(bytes, kMaxLibraryBytes) == vp::kErrorSuccess &&
              vp::ReadRegularFileBytes(file.Path() + L".sig", signature, kMaxSignatureBytes) ==
                  vp::kErrorSuccess &&
              TelemetrySignatureMatches(bytes, signature);
  }
  if (!trusted) {
    VEXA_LOG(Error, nullptr, L"Code signature check failed for %s", pathOrName.c_str());
    return false;
  }
  if (vp::Module::LoadFromDescriptor(file, out) != vp::kErrorSuccess) return false;
  if (!checkedBefore) RememberCheckedLoad(id, out);
  return true;
}

}  // namespace Telemetry
