// Locale-free conversions between UTF-8, UTF-16 and UTF-32, and comparison
// without regard to case.
#include "platform/text.h"

#include <cstdint>
#include <locale>

#include "text_internal.h"

namespace vexa::platform {

namespace text_detail {

// Needs p < end, since p[0] is read unchecked. Consumes at least one byte, so callers that advance
// by consumed always progress.
char32_t DecodeUtf8(const unsigned char* p, const unsigned char* end, std::size_t& consumed) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    consumed = 1;
    return b0;
  }
  // Lead byte: sequence length and the allowed range of the second byte, which
  // rules out overlong forms, UTF-16 surrogates and values above U+10FFFF.
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // C0 and C1 can only begin overlong two-byte forms, and F5–FF would exceed U+10FFFF, so all of
  // them fall to the single-byte replacement.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    // E0 needs a second byte ≥ A0 (no overlong form), ED one ≤ 9F (no D800–DFFF), F0 one ≥ 90, and
    // F4 one ≤ 8F (nothing above 10FFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return kReplacement;
  }
  std::size_t i = 1;
  for (; i < length; ++i) {
    // Input that ends mid-sequence is handled like an invalid continuation byte.
    if (p + i >= end) break;
    const unsigned char b = p[i];
    const unsigned char low = i == 1 ? lo : 0x80;
    const unsigned char high = i == 1 ? hi : 0xBF;
    if (b < low || b > high) break;
    value = (value << 6) | (b & 0x3F);
  }
  // For example, E2 82 41: E2 is a lead and 82 is valid, but 41 is not a continuation. So consumed
  // is 2, one replacement results, and 41 is decoded next as 'A'.
  if (i < length) {
    // The maximal valid prefix of a sequence becomes one replacement character.
    consumed = i;
    return kReplacement;
  }
  consumed = length;
  return value;
}

// out needs room for four bytes. For example, U+20AC lies in [0x800, 0x10000) and becomes E2 82
// AC.
std::size_t EncodeUtf8(char32_t c, char* out) {
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
  if (c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

char32_t ValidScalar(wchar_t c) {
  // wchar_t may be signed; the cast turns negative values into huge ones that map to kReplacement.
  const auto v = static_cast<std::uint32_t>(c);
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return kReplacement;
  return v;
}

// Percent-encodes each UTF-8 byte outside A–Z, a–z, 0–9, '-' and '_' with upper-case hex. For
// example, "a b" gives "a%20b" and "é" gives "%C3%A9".
std::string EncodedFileName(std::wstring_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : WideToUtf8(name)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace text_detail

using text_detail::DecodeUtf8;
using text_detail::EncodeUtf8;
using text_detail::kReplacement;
using text_detail::ValidScalar;

namespace {

template <typename Fn>
void ForEachUtf8(std::string_view utf8, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    std::size_t n;
    fn(DecodeUtf8(p, end, n));
    p += n;
  }
}

template <typename Fn>
void ForEachUtf16(std::u16string_view utf16, Fn&& fn) {
  const std::size_t size = utf16.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t u = utf16[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A lone surrogate becomes kReplacement, and the following unit is read on
    // its own.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < size && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        fn(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
        ++i;
      } else {
        fn(kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      fn(kReplacement);
    } else {
      fn(u);
    }
  }
}

// Expects a scalar value from DecodeUtf8 or ValidScalar. Values ≥ 0x10000 split into a high and a
// low surrogate.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  char buffer[4];
  out.append(buffer, EncodeUtf8(c, buffer));
}

// Same split as AppendUtf16, with each 16-bit unit written low byte first.
void AppendUtf16Le(std::string& out, char32_t c) {
  auto put = [&out](char32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  if (c >= 0x10000) {
    c -= 0x10000;
    put(0xD800 + (c >> 10));
    put(0xDC00 + (c & 0x3FF));
  } else {
    put(c);
  }
}

// The C.UTF-8 ctype facet, made once; null when the host has no such locale.
const std::ctype<wchar_t>* Utf8Ctype() {
  // Computed once by a thread-safe static initialiser. The inner static locale keeps the facet
  // alive. Constructing the locale throws when the host lacks C.UTF-8, and then case mapping
  // covers ASCII only.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale locale("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(locale);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

wchar_t FoldUpper(wchar_t c) {
  if (c >= 0 && c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  // Invalid wide values other than kReplacement itself are returned unchanged instead of reaching
  // the facet.
  if (ValidScalar(c) == kReplacement && c != static_cast<wchar_t>(kReplacement)) return c;
  const auto* facet = Utf8Ctype();
  return facet ? facet->toupper(c) : c;
}

template <typename NextA, typename NextB>
int CompareFolded(NextA&& nextA, NextB&& nextB) {
  for (;;) {
    char32_t a, b;
    const bool hasA = nextA(a);
    const bool hasB = nextB(b);
    if (!hasA || !hasB) return hasA ? 1 : (hasB ? -1 : 0);
    if (a == b) continue;
    const auto fa = static_cast<std::uint32_t>(FoldCase(static_cast<wchar_t>(a)));
    const auto fb = static_cast<std::uint32_t>(FoldCase(static_cast<wchar_t>(b)));
    if (fa != fb) return fa < fb ? -1 : 1;
  }
}

// Reads one code point at a time from UTF-8 text.
struct Utf8Reader {
  const unsigned char* p;
  const unsigned char* end;
  explicit Utf8Reader(std::string_view s)
      : p(reinterpret_cast<const unsigned char*>(s.data())), end(p + s.size()) {}
  bool operator()(char32_t& c) {
    // Returns false once the text is used up; otherwise yields the next decoded code point.
    if (p >= end) return false;
    std::size_t n;
    c = DecodeUtf8(p, end, n);
    p += n;
    return true;
  }
};

struct WideReader {
  std::wstring_view s;
  std::size_t i = 0;
  bool operator()(char32_t& c) {
    if (i >= s.size()) return false;
    // Raw units are passed without validation; FoldCase returns invalid ones unchanged.
    c = static_cast<std::uint32_t>(s[i++]);
    return true;
  }
};

}  // namespace

// Bytes that are not valid UTF-8 become kReplacement and cannot be recovered; BytesToWidePath
// keeps them.
std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<wchar_t>(*p++));  // most text: one byte as it is
      continue;
    }
    std::size_t n;
    out.push_back(static_cast<wchar_t>(DecodeUtf8(p, end, n)));
    p += n;
  }
  return out;
}

// Invalid wide values are written as the UTF-8 bytes of kReplacement.
std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    if (c >= 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));  // most text: one byte as it is
    } else {
      AppendUtf8(out, ValidScalar(c));
    }
  }
  return out;
}

// Each byte of an invalid sequence becomes 0xDC00 + byte, so WidePathToBytes can restore it: 0xFF
// becomes 0xDCFF and then 0xFF again. Only bytes ≥ 0x80 can be invalid, so the escapes lie in
// DC80–DCFF.
std::wstring BytesToWidePath(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::size_t n;
    const char32_t c = DecodeUtf8(p, end, n);
    // U+FFFD written out as its own three bytes is text like any other.
    const bool invalid = c == kReplacement && !(n == 3 && p[0] == 0xEF);
    if (invalid) {
      out.push_back(static_cast<wchar_t>(0xDC00 + p[0]));
      ++p;
    } else {
      out.push_back(static_cast<wchar_t>(c));
      p += n;
    }
  }
  return out;
}

std::string WidePathToBytes(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    const auto v = static_cast<std::uint32_t>(c);
    // Only DC80–DCFF are escapes; other lone surrogates go through ValidScalar and become
    // kReplacement.
    if (v >= 0xDC80 && v <= 0xDCFF) {
      out.push_back(static_cast<char>(v - 0xDC00));
    } else {
      AppendUtf8(out, ValidScalar(c));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  ForEachUtf8(utf8, [&out](char32_t c) { AppendUtf16(out, c); });
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  ForEachUtf16(utf16, [&out](char32_t c) { AppendUtf8(out, c); });
  return out;
}

std::u16string WideToUtf16(std::wstring_view wide) {
  std::u16string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) AppendUtf16(out, ValidScalar(c));
  return out;
}

std::wstring Utf16ToWide(std::u16string_view utf16) {
  std::wstring out;
  out.reserve(utf16.size());
  ForEachUtf16(utf16, [&out](char32_t c) { out.push_back(static_cast<wchar_t>(c)); });
  return out;
}

std::string WideToUtf16LeBytes(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 2);
  for (wchar_t c : wide) AppendUtf16Le(out, ValidScalar(c));
  return out;
}

std::string Utf8ToUtf16LeBytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  ForEachUtf8(utf8, [&out](char32_t c) { AppendUtf16Le(out, c); });
  return out;
}

std::wstring Utf16LeBytesToWide(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Bytes are paired low byte first. An odd final byte is not paired and becomes one kReplacement
  // at the end.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::wstring out = Utf16ToWide(units);
  if (bytes.size() % 2 != 0) out.push_back(static_cast<wchar_t>(kReplacement));
  return out;
}

// Returns the longest length ≤ maxBytes that does not split a character. For "aé" (61 C3 A9) with
// a limit of 2, the cut falls inside C3 A9, so the result is 1.
std::size_t Utf8PrefixLength(std::string_view utf8, std::size_t maxBytes) {
  if (utf8.size() <= maxBytes) return utf8.size();
  // Look back over at most three continuation bytes for the lead byte of the
  // character the cut falls into.
  const std::size_t stop = maxBytes >= 4 ? maxBytes - 4 : 0;
  for (std::size_t i = maxBytes; i > stop; --i) {
    const auto b = static_cast<unsigned char>(utf8[i - 1]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t length = 1;
    if (b >= 0xC0 && b <= 0xDF)
      length = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      length = 3;
    else if (b >= 0xF0 && b <= 0xF7)
      length = 4;
    return (i - 1) + length > maxBytes ? i - 1 : maxBytes;
  }
  // No lead byte within the last four bytes before the cut; maxBytes is returned as is.
  return maxBytes;
}

// ASCII is lowered without the locale, and other characters use the C.UTF-8 facet when the host
// has it.
wchar_t FoldCase(wchar_t c) {
  if (c >= 0 && c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
  if (ValidScalar(c) == kReplacement && c != static_cast<wchar_t>(kReplacement)) return c;
  const auto* facet = Utf8Ctype();
  return facet ? facet->tolower(c) : c;
}

std::wstring ToLower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

// Bytes ≥ 0x80 are untouched, so UTF-8 input stays valid.
std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::wstring ToUpper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = FoldUpper(c);
  return out;
}

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  return CompareFolded(WideReader{a}, WideReader{b});
}

int CompareNoCase(std::string_view a, std::string_view b) {
  return CompareFolded(Utf8Reader(a), Utf8Reader(b));
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Wide text is compared unit by unit, so different sizes can never be equal and the size check
  // only skips work. The UTF-8 overload has no such check because it compares code points, not
  // bytes.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  // The wide prefix is compared over exactly prefix.size() units of text.
  return text.size() >= prefix.size() && CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // Walks code points rather than cutting by byte length, which could split a multi-byte
  // character.
  Utf8Reader t(text), p(prefix);
  for (;;) {
    char32_t pc, tc;
    if (!p(pc)) return true;
    if (!t(tc)) return false;
    if (pc != tc && FoldCase(static_cast<wchar_t>(pc)) != FoldCase(static_cast<wchar_t>(tc)))
      return false;
  }
}

}  // namespace vexa::platform
