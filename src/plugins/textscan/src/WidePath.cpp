#include "WidePath.h"

#include "platform/text.h"

namespace Telemetry {

namespace {

// The length of the valid UTF-8 sequence at `p` (0 when invalid), its value in `cp`.
std::size_t DecodeOne(const unsigned char* p, std::size_t left, char32_t& cp) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::wstring BytesToWidePath(std::string_view bytes) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeOne(p + i, bytes.size() - i, cp);
    if (len == 0) {
      out.push_back(static_cast<wchar_t>(0xDC00 + p[i]));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
      i += len;
    }
  }
  return out;
}

std::string WidePathToBytes(std::wstring_view wide) {
  std::string out;
  for (const wchar_t wc : wide) {
    const auto cp = static_cast<char32_t>(wc);
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
    } else {
      out += vexa::platform::WideToUtf8(std::wstring_view(&wc, 1));
    }
  }
  return out;
}

std::wstring Utf8ToWideReplacing(std::string_view utf8) { return vexa::platform::Utf8ToWide(utf8); }

}  // namespace Telemetry
