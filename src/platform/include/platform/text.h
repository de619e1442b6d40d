// Text: locale-independent conversions between UTF-8, UTF-16 and UTF-32 (wide
// text), case-insensitive comparison, and the one printf-style formatter of the
// product, which follows Windows rules.
//
// Conversions never fail: an invalid sequence becomes U+FFFD. The "ANSI code
// page" is UTF-8, so every conversion the product makes with it lands here.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::platform {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16ToWide(std::u16string_view utf16);

// File names as wide text and back. A name is bytes and need not be valid
// UTF-8: each byte b that is not part of a valid sequence becomes the lone
// surrogate U+DC00+b (0x80..0xFF, so never a separator or a terminator), and
// WidePathToBytes turns it back into that byte, so the wide text reaches the
// same file again. Valid text converts as Utf8ToWide / WideToUtf8 do.
std::wstring BytesToWidePath(std::string_view bytes);
std::string WidePathToBytes(std::wstring_view wide);

// The bytes a Windows system would hand outside the process for wide text:
// UTF-16 little-endian, without terminator.
std::string WideToUtf16LeBytes(std::wstring_view wide);
std::string Utf8ToUtf16LeBytes(std::string_view utf8);
// Reads UTF-16LE bytes; an odd trailing byte becomes U+FFFD.
std::wstring Utf16LeBytesToWide(std::string_view bytes);

// Length of the longest prefix of `utf8` that is at most `maxBytes` long and
// does not end inside a multi-byte character.
std::size_t Utf8PrefixLength(std::string_view utf8, std::size_t maxBytes);

// Case folding: ASCII directly; everything else through a C.UTF-8 locale
// object, never the global locale.
wchar_t FoldCase(wchar_t c);
std::wstring ToLower(std::wstring_view text);
std::string ToLowerAscii(std::string_view text);
std::wstring ToUpper(std::wstring_view text);

// <0, 0, >0 like _wcsicmp.
int CompareNoCase(std::wstring_view a, std::wstring_view b);
int CompareNoCase(std::string_view a, std::string_view b);  // UTF-8 text
[[nodiscard]] bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix);
[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// A strict weak order for containers keyed without regard to case.
struct LessNoCase {
  [[nodiscard]] bool operator()(std::wstring_view a, std::wstring_view b) const {
    return CompareNoCase(a, b) < 0;
  }
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
  using is_transparent = void;
};

// printf-style formatting with Windows rules:
//  - wide format: %s and %ls are wide strings, %hs and %S narrow ones; %c wide char, %hc/%C narrow.
//  - narrow format: %s and %hs are narrow strings, %ls and %S wide ones; %c narrow, %lc/%C wide.
//  - sizes l, h, ll, I32, I64, I, z, j, t are understood; %n writes nothing and
//    consumes its argument; a null string prints "(null)".
// The output is always terminated and cut at `capacity` (which counts the
// terminator). Returns the number of characters stored, without terminator.
// A cut never leaves half a UTF-8 character or half a surrogate pair behind.
std::size_t FormatV(wchar_t* buffer, std::size_t capacity, const wchar_t* format, va_list args);
std::size_t FormatV(char* buffer, std::size_t capacity, const char* format, va_list args);
std::size_t Format(wchar_t* buffer, std::size_t capacity, const wchar_t* format, ...);
std::size_t Format(char* buffer, std::size_t capacity, const char* format, ...);

// Unbounded forms for convenience.
std::wstring FormatStringV(const wchar_t* format, va_list args);
std::string FormatStringV(const char* format, va_list args);
std::wstring FormatString(const wchar_t* format, ...);
std::string FormatString(const char* format, ...);

}  // namespace vexa::platform
