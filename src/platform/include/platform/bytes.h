// Little-endian integers and hexadecimal digits in byte strings: the one copy
// of these routines for every deliverable (registry records, key files, blob
// headers, content headers, tools). Header-only, so it adds no exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::platform {

// Appends the `width` low bytes of `value`, least significant first.
inline void AppendLittleEndian(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
inline void AppendLe16(std::string& out, std::uint16_t value) { AppendLittleEndian(out, value, 2); }
inline void AppendLe32(std::string& out, std::uint32_t value) { AppendLittleEndian(out, value, 4); }
inline void AppendLe64(std::string& out, std::uint64_t value) { AppendLittleEndian(out, value, 8); }

// Reads `width` bytes at `data`, least significant first. The caller has
// checked that they are there.
inline std::uint64_t LoadLittleEndian(const void* data, int width) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}
inline std::uint16_t LoadLe16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>(LoadLittleEndian(in.data() + at, 2));
}
inline std::uint32_t LoadLe32(const std::string& in, std::size_t at) {
  return static_cast<std::uint32_t>(LoadLittleEndian(in.data() + at, 4));
}
inline std::uint64_t LoadLe64(const std::string& in, std::size_t at) {
  return LoadLittleEndian(in.data() + at, 8);
}

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(int c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The digit for a value 0-15.
constexpr char HexDigit(unsigned value, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
}

// Two digits per byte, first the high nibble.
inline std::string HexEncode(const std::string& bytes, bool upper = false) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += HexDigit(b >> 4, upper);
    out += HexDigit(b, upper);
  }
  return out;
}

// The bytes of an even number of digits of either case; false for an odd
// count or a character that is not a digit.
[[nodiscard]] inline bool HexDecode(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(static_cast<unsigned char>(hex[i]));
    const int low = HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high << 4 | low);
  }
  bytes.swap(out);
  return true;
}

}  // namespace vexa::platform
