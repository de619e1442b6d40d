// Code-point helpers shared by the conversions and the formatter.
#pragma once

#include <cstddef>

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

}  // namespace vexa::platform::text_detail
