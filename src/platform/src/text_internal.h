// Code-point helpers shared by the conversions and the formatter, and the
// file-name encoding of names kept as files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::platform::text_detail {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character of UTF-8 at p (p < end). An invalid or truncated
// sequence yields U+FFFD and consumes its maximal valid prefix (at least one byte).
char32_t DecodeUtf8(const unsigned char* p, const unsigned char* end, std::size_t& consumed);
// Encodes one code point (surrogates and values above U+10FFFF become U+FFFD)
// into out[0..3]; returns the number of bytes.
std::size_t EncodeUtf8(char32_t c, char* out);
// The wide character as a Unicode scalar value, or U+FFFD when it is none.
char32_t ValidScalar(wchar_t c);

// A file name that keeps every name distinct: letters, digits, '-' and '_'
// stand for themselves, every other byte of the name's UTF-8 becomes %XX.
std::string EncodedFileName(std::wstring_view name);

}  // namespace vexa::platform::text_detail
