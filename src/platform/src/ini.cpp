// Reader for ini files: sections in file order, each with its "key=value"
// lines trimmed. Text is UTF-8 (with or without a byte-order mark) or UTF-16LE
// with a byte-order mark.
#include "platform/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f';
}

std::wstring Trim(std::wstring_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::wstring(text.substr(begin, end - begin));
}

// Stops reading as soon as the file proves larger than maxBytes, so an
// oversized file is seen without reading all of it.
Result ReadBounded(const std::wstring& path, std::size_t maxBytes, std::string& out) {
  const std::string native = NativePathUtf8(path);
  detail::UniqueFd fd;
  if (const int err = detail::OpenRegularFile(native, O_RDONLY, fd); err != 0) {
    if (err == ENOENT || err == ENOTDIR) return kErrorFileNotFound;
    if (err == EINVAL) return kErrorAccessDenied;  // a folder, FIFO or device
    return static_cast<Result>(Win32ErrorFromErrno(err));
  }
  out.clear();
  const int err = detail::ReadToEnd(fd.Get(), out, maxBytes);
  if (err != 0) return err == EFBIG ? kErrorInvalidData : kErrorReadFault;
  return kErrorSuccess;
}

}  // namespace

Result ReadIniFile(const std::wstring& path, std::vector<IniSection>& sections,
                   std::size_t maxBytes) {
  sections.clear();
  std::string bytes;
  const Result read = ReadBounded(path, maxBytes, bytes);
  if (read != kErrorSuccess) return read;

  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    text = Utf16LeBytesToWide(std::string_view(bytes).substr(2));
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = Utf8ToWide(std::string_view(bytes).substr(3));
  } else {
    text = Utf8ToWide(bytes);
  }

  IniSection* current = nullptr;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(L'\n', pos);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = Trim(std::wstring_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == L';') continue;
    if (line[0] == L'[') {
      const std::size_t close = line.find(L']');
      if (close == std::wstring::npos) continue;  // not a section header: ignored
      sections.push_back(IniSection{Trim(std::wstring_view(line).substr(1, close - 1)), {}});
      current = &sections.back();
      continue;
    }
    if (current == nullptr) continue;  // lines before the first section
    current->lines.push_back(line);
  }
  return kErrorSuccess;
}

}  // namespace vexa::platform
