// Path text: native paths, joining, folders and names of paths.
#include <algorithm>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

namespace vexa::platform {

namespace {
bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }
}  // namespace

// ---------------------------------------------------------------------------
// Path text

std::wstring NativePath(std::wstring_view path) {
  std::wstring out(path);
  std::replace(out.begin(), out.end(), L'\\', L'/');
  return out;
}

// Names that are not UTF-8 travel as escaped bytes (BytesToWidePath) and
// come back out as those bytes here.
std::string NativePathUtf8(std::wstring_view path) { return WidePathToBytes(NativePath(path)); }

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring f = NativePath(folder);
  std::wstring n = NativePath(name);
  if (f.empty()) return n;
  if (n.empty()) return f;
  while (f.size() > 1 && f.back() == L'/') f.pop_back();
  std::size_t start = n.find_first_not_of(L'/');
  if (start == std::wstring::npos) return f;
  if (f.back() != L'/') f.push_back(L'/');
  f.append(n, start, std::wstring::npos);
  return f;
}

std::wstring ParentFolder(std::wstring_view path) {
  std::wstring p = NativePath(path);
  std::size_t slash = p.find_last_of(L'/');
  if (slash == std::wstring::npos) return std::wstring();
  // A file directly under "/" has "/" as its folder, not the empty text.
  if (slash == 0) return L"/";
  return p.substr(0, slash);
}

std::wstring FileNamePart(std::wstring_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return std::wstring(path.substr(i));
  }
  return std::wstring(path);
}

bool HasPathPart(std::wstring_view name) {
  for (wchar_t c : name) {
    if (IsSeparator(c)) return true;
  }
  // A drive colon: "X:" at the start.
  if (name.size() >= 2 && name[1] == L':') {
    wchar_t d = name[0];
    if ((d >= L'A' && d <= L'Z') || (d >= L'a' && d <= L'z')) return true;
  }
  return false;
}

bool IsAbsolutePath(std::wstring_view path) { return !path.empty() && IsSeparator(path[0]); }

}  // namespace vexa::platform
