#include "common/file_helpers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/in_use_lock.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {
bool Empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

// The temporaries made here are named "vex" + a hex number + ".TMP".
constexpr wchar_t kTempPrefix[] = L"vexa";

bool IsCopyTemporary(const std::wstring& name) {
  if (name.size() < 8 || name.size() > 11 || name.compare(0, 3, L"vex") != 0 ||
      name.compare(name.size() - 4, 4, L".TMP") != 0) {
    return false;
  }
  return std::all_of(name.begin() + 3, name.end() - 4, [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F');
  });
}

// Removes what copies into `folder` left when their process died midway: a
// temporary no live process marks in use and no schedule for the next start
// names. One moved aside or staged and scheduled stays for that start.
void RemoveAbandonedCopies(const std::wstring& folder) {
  std::vector<vp::FoundFile> entries;
  if (vp::FindFiles(vp::JoinPath(folder, L"vex*.TMP"), entries) != vp::kErrorSuccess) return;
  for (const vp::FoundFile& entry : entries) {
    if (entry.isDirectory || !IsCopyTemporary(entry.name)) continue;
    const std::wstring path = vp::JoinPath(folder, entry.name);
    // Held while it is looked up and removed: its maker holds it until the
    // schedule names it.
    vp::InUseLock held;
    if (vp::InUseLock::TryTake(path, held) != vp::kErrorSuccess) continue;
    if (vp::IsScheduledAtNextStart(path)) continue;
    (void)vp::DeleteFile(path);  // best effort: the next copy tries again
  }
}

// A new empty temporary in `folder`, marked in use through `mark`.
vp::Result MakeMarkedTemporary(const std::wstring& folder, std::wstring& out,
                               vp::InUseLock& mark) {
  for (int attempt = 0;; ++attempt) {
    vp::Result r = vp::GetTempFileName(folder, kTempPrefix, 0, out);
    if (r != vp::kErrorSuccess) return r;
    r = vp::InUseLock::TryTake(out, mark);
    // Otherwise another copy's cleaner took the new file before it was
    // marked; the name may be someone else's by now: another one.
    if (r == vp::kErrorSuccess || attempt == 2) return r;
  }
}
}  // namespace

bool CopyFileReplacingLocked(const wchar_t* source, const wchar_t* target,
                             std::uint64_t maxBytes) {
  if (Empty(source) || Empty(target)) return false;
  const std::wstring folder = vp::ParentFolder(vp::NativePath(target));
  // What a copy killed midway left would stay for good otherwise.
  RemoveAbandonedCopies(folder);
  vp::Result r = vp::CopyFile(source, target, false, maxBytes);
  if (r == vp::kErrorSuccess) return true;
  if (r != vp::kErrorSharingViolation) return false;

  // The target is in use: move it aside and copy again. The placeholder is
  // marked until the move; what is moved there is held by its own user.
  std::wstring aside;
  vp::InUseLock asideMark;
  r = MakeMarkedTemporary(folder, aside, asideMark);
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

  // Not even movable: let the next start of the service replace it. The copy
  // replaces the placeholder with a new file (and refuses one held in use),
  // so that one is marked once it is there, until the schedule names it.
  std::wstring staged;
  if (vp::GetTempFileName(folder, kTempPrefix, 0, staged) != vp::kErrorSuccess) return false;
  if (vp::CopyFile(source, staged, false, maxBytes) != vp::kErrorSuccess) {
    (void)vp::DeleteFile(staged);  // a partial copy nobody uses; the failure is reported
    return false;
  }
  vp::InUseLock stagedMark;
  // Otherwise a cleaner took it meanwhile and it is not ours to touch.
  if (vp::InUseLock::TryTake(staged, stagedMark) != vp::kErrorSuccess) return false;
  if (vp::ScheduleMoveAtNextStart(staged, target) != vp::kErrorSuccess) {
    (void)vp::DeleteFile(staged);  // unscheduled, nobody would use it
    return false;
  }
  return true;
}

}  // namespace Telemetry
