// SHA-1 with the context layout and result codes of RFC 3174, used for the
// digest of the agent passphrase. The digest is the five hash words in
// big-endian order.
#pragma once

#include <cstdint>

namespace Telemetry {

enum : int {
  shaSuccess = 0,
  shaNull = 1,          // a null argument; also a bit count that overflowed
  shaInputTooLong = 2,  // not used: an overflow reports shaNull, as the RFC's code does
  shaStateError = 3,    // input after the result was taken
};

constexpr int SHA1HashSize = 20;

struct SHA1Context {
  std::uint32_t Intermediate_Hash[SHA1HashSize / 4];
  std::uint32_t Length_Low;   // message length in bits, low half
  std::uint32_t Length_High;  // and high half
  std::int_least16_t Message_Block_Index;
  std::uint8_t Message_Block[64];
  int Computed;
  int Corrupted;
};

[[nodiscard]] int SHA1Reset(SHA1Context* context);
[[nodiscard]] int SHA1Input(SHA1Context* context, const std::uint8_t* message, unsigned length);
[[nodiscard]] int SHA1Result(SHA1Context* context, std::uint8_t digest[SHA1HashSize]);

}  // namespace Telemetry
