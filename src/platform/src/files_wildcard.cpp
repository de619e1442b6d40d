// Wildcard matching and folder search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {
// ASCII capitals are lowered here and other ASCII is returned as is, so only characters from 0x80
// up reach FoldCase.
wchar_t FoldForMatch(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
  if (c < 0x80) return c;
  return FoldCase(c);
}
}  // namespace

// ---------------------------------------------------------------------------
// Wildcard search

bool WildcardMatch(std::wstring_view pattern, std::wstring_view name) {
  // Greedy matching with one backtrack point: the last '*' seen.
  std::size_t p = 0, n = 0;
  // starP is the last '*' seen and starN is the name position where that star's match ends; while
  // starP is npos, a mismatch fails at once.
  std::size_t starP = std::wstring_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == L'?' || FoldForMatch(pattern[p]) == FoldForMatch(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::wstring_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // Stars left over match the empty rest, so "abc*" matches "abc"; an empty pattern matches only
  // an empty name.
  return p == pattern.size();
}

namespace detail {
bool ReadMatches(detail::UniqueFd folderFd, const std::wstring& namePattern, bool withDots,
                 std::vector<FoundFile>& out) {
  DIR* dir = ::fdopendir(folderFd.Get());
  if (dir == nullptr) return false;
  // The descriptor is released only after fdopendir succeeds; on failure it stays with folderFd.
  const int dirFd = folderFd.Release();  // the stream owns it now; closedir closes it
  while (struct dirent* entry = ::readdir(dir)) {
    const char* raw = entry->d_name;
    if (!withDots && (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0)) continue;
    std::wstring name = BytesToWidePath(raw);
    if (!WildcardMatch(namePattern, name)) continue;
    struct stat st;
    // Links are described as themselves, not as their targets, so a link to a folder has
    // isDirectory false.
    if (::fstatat(dirFd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    FoundFile found;
    found.name = std::move(name);
    found.isDirectory = S_ISDIR(st.st_mode);
    found.size = found.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
    found.lastWrite = detail::FileTimeOf(st);
    out.push_back(std::move(found));
  }
  ::closedir(dir);
  return true;
}

}  // namespace detail

namespace {
// Splits a search pattern into its folder ("." for a bare name) and the
// pattern of the names in it.
void SplitPattern(std::wstring_view pattern, std::wstring& folder, std::wstring& namePattern) {
  const std::wstring native = NativePath(pattern);
  namePattern = FileNamePart(native);
  folder = native.find(L'/') == std::wstring::npos ? std::wstring(L".") : ParentFolder(native);
}

detail::UniqueFd OpenFolderToRead(const std::wstring& folder) {
  const std::string folderUtf8 = NativePathUtf8(folder);
  return detail::UniqueFd(sys::Open(folderUtf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}
}  // namespace

Result FindFiles(std::wstring_view pattern, std::vector<FoundFile>& out) {
  out.clear();
  if (detail::HoldsNul(pattern)) return kErrorInvalidName;
  std::wstring folder, namePattern;
  SplitPattern(pattern, folder, namePattern);
  if (namePattern.empty()) return kErrorFileNotFound;

  detail::UniqueFd folderFd = OpenFolderToRead(folder);
  if (!folderFd) {
    return static_cast<Result>(detail::Win32ErrorFor(detail::ErrnoUse::Search, errno));
  }
  // Unlike FindFirstFileEntries, "." and ".." are left out here, and a folder that opens but
  // cannot be streamed reports kErrorFileNotFound rather than kErrorPathNotFound.
  if (!detail::ReadMatches(std::move(folderFd), namePattern, false, out)) return kErrorFileNotFound;
  if (out.empty()) return kErrorFileNotFound;
  // Plain wstring comparison orders by code point, so upper case sorts before lower: "B" comes
  // before "a".
  std::sort(out.begin(), out.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return kErrorSuccess;
}

Result FindFirstFileEntries(std::wstring_view pattern, std::vector<FoundFile>& out) {
  out.clear();
  if (detail::HoldsNul(pattern)) return kErrorInvalidName;
  std::wstring folder, namePattern;
  SplitPattern(pattern, folder, namePattern);
  // An empty folder part is read as the root.
  if (folder.empty()) folder = L"/";
  if (namePattern.empty()) return kErrorFileNotFound;
  // "*.*" is widened to "*" so that names without a dot, such as "README", match too;
  // WildcardMatch alone would demand a dot.
  if (namePattern == L"*.*") namePattern = L"*";

  detail::UniqueFd folderFd = OpenFolderToRead(folder);
  if (!folderFd) {
    // Open failures are mapped through the Listing use here but through the Search use in
    // FindFiles, so the same errno may give different results.
    return static_cast<Result>(detail::Win32ErrorFor(detail::ErrnoUse::Listing, errno));
  }
  if (!detail::ReadMatches(std::move(folderFd), namePattern, true, out)) return kErrorPathNotFound;
  if (out.empty()) return kErrorFileNotFound;
  // "." and ".." first, then code-point order.
  auto rank = [](const std::wstring& n) { return n == L"." ? 0 : n == L".." ? 1 : 2; };
  std::sort(out.begin(), out.end(), [&](const FoundFile& a, const FoundFile& b) {
    const int ra = rank(a.name), rb = rank(b.name);
    return ra != rb ? ra < rb : a.name < b.name;
  });
  return kErrorSuccess;
}

}  // namespace vexa::platform
