#include "KeyMaterial.h"

namespace TelemetryCommonUtils {
namespace crypto {

namespace {
// A small linear congruential sequence: the bytes come out of code, not out of
// a table in the binary.
std::string Sequence(std::uint32_t seed, std::size_t count) {
  std::string out;
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    out += static_cast<char>((state >> 16) & 0xFF);
  }
  return out;
}
}  // namespace

std::array<unsigned char, 16> TextEncodingKey() {
  std::array<unsigned char, 16> key{};
  const std::string bytes = Sequence(0x56584B31u, key.size());
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(bytes[i]);
  return key;
}

unsigned char WhiteningStart() { return static_cast<unsigned char>(Sequence(0x57485431u, 1)[0]); }

std::string LegacyKeyMaterial() {
  std::string bytes = Sequence(0x4C47434Bu, 8);
  // Byte mixing: each byte is rotated by its position and folded into the next.
  unsigned char carry = 0x5A;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    const unsigned shift = static_cast<unsigned>(i % 7) + 1;
    b = static_cast<unsigned char>((b << shift) | (b >> (8 - shift)));
    b ^= carry;
    carry = b;
    bytes[i] = static_cast<char>(b);
  }
  return bytes;
}

std::string AesKeyMaterial() { return Sequence(0x41455331u, 16); }

}  // namespace crypto
}  // namespace TelemetryCommonUtils
