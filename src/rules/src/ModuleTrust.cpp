#include "ModuleTrust.h"

#include <cstdint>

#include "Engine.h"
#include "RulesLog.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/module_file.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

// Libraries larger than this are not read for their signature check.
constexpr std::uint64_t kMaxLibraryBytes = 256ull * 1024 * 1024;
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;

}  // namespace

bool LoadSignedLibrary(const std::wstring& pathOrName, vp::ModuleHandle& out) {
  out.reset();
  // The file is opened once: what is checked is what is loaded. The system's
  // own libraries are trusted as they lie; every other file needs its
  // detached signature.
  vp::ModuleFile file;
  bool trusted = vp::ModuleFile::Open(pathOrName, file) == vp::kErrorSuccess;
  if (trusted && !file.IsSystemLibrary()) {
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
  return vp::Module::LoadFromDescriptor(file, out) == vp::kErrorSuccess;
}

}  // namespace Telemetry
