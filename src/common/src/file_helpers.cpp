#include "common/file_helpers.h"

#include <string>

#include "platform/file_ops.h"
#include "platform/files.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {
bool Empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }
}  // namespace

bool CopyFileReplacingLocked(const wchar_t* source, const wchar_t* target,
                             std::uint64_t maxBytes) {
  if (Empty(source) || Empty(target)) return false;
  vp::Result r = vp::CopyFile(source, target, false, maxBytes);
  if (r == vp::kErrorSuccess) return true;
  if (r != vp::kErrorSharingViolation) return false;

  // The target is in use: move it aside and copy again.
  const std::wstring folder = vp::ParentFolder(vp::NativePath(target));
  std::wstring aside;
  r = vp::GetTempFileName(folder, L"vexa", 0, aside);
  if (r == vp::kErrorSuccess) {
    r = vp::MoveFileReplace(target, aside);
    if (r != vp::kErrorSharingViolation) {
      const bool copied = vp::CopyFile(source, target, false, maxBytes) == vp::kErrorSuccess;
      if (vp::ScheduleDeleteAtNextStart(aside) != vp::kErrorSuccess) {
        // Unrecorded, it would stay for good: remove it now, which this
        // platform allows also while it is held open.
        (void)vp::DeleteFile(aside);  // at worst a stray file is left
      }
      return copied;
    }
    // The empty placeholder name is not needed any more.
    (void)vp::DeleteFile(aside);  // an empty stray file harms nobody
  }

  // Not even movable: let the next start of the service replace it.
  std::wstring staged;
  if (vp::GetTempFileName(folder, L"vexa", 0, staged) != vp::kErrorSuccess) return false;
  if (vp::CopyFile(source, staged, false, maxBytes) != vp::kErrorSuccess) {
    (void)vp::DeleteFile(staged);  // a partial copy nobody uses; the failure is reported
    return false;
  }
  return vp::ScheduleMoveAtNextStart(staged, target) == vp::kErrorSuccess;
}

}  // namespace Telemetry
