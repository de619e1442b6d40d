#include "common/working_config.h"

#include "LogUtils/LogUtils.h"

#define VEXA_LOG_COMPONENT component
#include "LogUtils/Log.h"
#include "common/product_helpers.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/xml.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

namespace {

// Hidden means nothing on this platform: a failure to mark it changes nothing.
void MarkHidden(const std::wstring& path) {
  (void)vp::SetFileAttributes(path, vp::kFileAttributeHidden);
}

bool Later(const vp::FileTime& a, const vp::FileTime& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
}

// Copies the installed Config.xml over the working copy. An installed file
// larger than the XML loader takes is refused before the copy: it could never
// be read, and copying it would cost its whole size in time and disk.
vp::Result CopyInstalled(const std::wstring& installedPath, const std::wstring& working) {
  std::uint64_t size = 0;
  if (vp::GetFileSize(installedPath, size) == vp::kErrorSuccess &&
      size > vp::XmlDocument::kMaxDocumentBytes) {
    return vp::kErrorFileTooLarge;
  }
  return vp::CopyFile(installedPath, working, false, vp::XmlDocument::kMaxDocumentBytes);
}

}  // namespace

std::wstring WorkingConfigPath() {
  const std::wstring folder = GetProductDataFolder();
  return folder.empty() ? std::wstring() : vp::JoinPath(folder, L"Config.xml");
}

WorkingConfigRefresh RefreshWorkingConfig(const char* component, const std::wstring& installedPath,
                                          const WorkingConfigTexts& texts) {
  const std::wstring working = WorkingConfigPath();
  vp::ExclusiveFolderLock lock;
  // Without the lock the refresh still runs: the copy is atomic, only two
  // refreshes may then both copy.
  if (!working.empty()) (void)vp::ExclusiveFolderLock::Acquire(vp::ParentFolder(working), lock);
  if (working.empty() || !vp::FileExists(working)) {
    VEXA_LOG(Warning, nullptr, L"%s", texts.missing);
    const vp::Result copied = working.empty() ? static_cast<vp::Result>(vp::kErrorPathNotFound)
                                              : CopyInstalled(installedPath, working);
    if (copied != vp::kErrorSuccess) {
      VEXA_LOG_STATUS(Warning, copied, nullptr, L"%s", texts.failed);
      return !working.empty() && vp::FileExists(working) ? WorkingConfigRefresh::kNotRefreshed
                                                         : WorkingConfigRefresh::kMissing;
    }
    if (texts.hideMissingCopy) MarkHidden(working);
    return WorkingConfigRefresh::kRefreshed;
  }
  vp::FileTime workingTime, installedTime;
  if (vp::GetLastWriteTime(working, workingTime) != vp::kErrorSuccess ||
      vp::GetLastWriteTime(installedPath, installedTime) != vp::kErrorSuccess ||
      !Later(installedTime, workingTime)) {
    return WorkingConfigRefresh::kCurrent;
  }
  VEXA_LOG(Debug, nullptr, L"%s", texts.copying);
  // Attributes mean nothing on this platform; a failure to set them does not
  // matter to the copy.
  (void)vp::SetFileAttributes(working, vp::kFileAttributeNormal);
  // The copy keeps the installed copy's time, so the next refresh sees both
  // alike; a failed one leaves the older time, so the next refresh tries again.
  const vp::Result copied = CopyInstalled(installedPath, working);
  if (copied != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Warning, copied, nullptr, L"%s", texts.failed);
    return vp::FileExists(working) ? WorkingConfigRefresh::kNotRefreshed
                                   : WorkingConfigRefresh::kMissing;
  }
  MarkHidden(working);
  return WorkingConfigRefresh::kRefreshed;
}

}  // namespace TelemetryCommonUtils
