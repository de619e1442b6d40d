/*
 * Computes SHA-1 digests in steps: SHA1Reset loads the starting state, SHA1Input buffers bytes
 * into a 64-byte block and compresses each full block into Intermediate_Hash while counting the
 * length in bits, and SHA1Result pads the tail once, marks the context Computed and writes 20
 * bytes big-endian. After SHA1Result, further non-empty input is refused with shaStateError until
 * SHA1Reset runs again.
 */
#include "common/sha1.h"

namespace Telemetry {

namespace {

// Callers pass only 1, 5 or 30, so both shifts stay within 1..31.
constexpr std::uint32_t RotateLeft(std::uint32_t word, int bits) {
  return (word << bits) | (word >> (32 - bits));
}

// Folds the 64 bytes of Message_Block into Intermediate_Hash and sets the index back to 0, so the
// next byte starts a fresh block.
void SHA1ProcessMessageBlock(SHA1Context* context) {
  static constexpr std::uint32_t kConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    // Reads each 4-byte group big-endian: bytes 12 34 56 78 give the word 0x12345678.
    w[t] = static_cast<std::uint32_t>(context->Message_Block[t * 4]) << 24 |
           static_cast<std::uint32_t>(context->Message_Block[t * 4 + 1]) << 16 |
           static_cast<std::uint32_t>(context->Message_Block[t * 4 + 2]) << 8 |
           static_cast<std::uint32_t>(context->Message_Block[t * 4 + 3]);
  }
  // Expands the 16 message words to 80; each later word mixes four earlier ones and rotates by
  // one.
  for (int t = 16; t < 80; ++t) w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  std::uint32_t a = context->Intermediate_Hash[0];
  std::uint32_t b = context->Intermediate_Hash[1];
  std::uint32_t c = context->Intermediate_Hash[2];
  std::uint32_t d = context->Intermediate_Hash[3];
  std::uint32_t e = context->Intermediate_Hash[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f;
    // Rounds 0-19 pick c or d bit by bit from b, 20-39 and 60-79 use parity, and 40-59 take the
    // majority; t / 20 picks the matching constant.
    if (t < 20) {
      f = (b & c) | (~b & d);
    } else if (t < 40 || t >= 60) {
      f = b ^ c ^ d;
    } else {
      f = (b & c) | (b & d) | (c & d);
    }
    const std::uint32_t temp = RotateLeft(a, 5) + f + e + w[t] + kConstants[t / 20];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = temp;
  }
  // Adding rather than assigning chains each block onto the state left by the blocks before it.
  context->Intermediate_Hash[0] += a;
  context->Intermediate_Hash[1] += b;
  context->Intermediate_Hash[2] += c;
  context->Intermediate_Hash[3] += d;
  context->Intermediate_Hash[4] += e;
  context->Message_Block_Index = 0;
}

// Appends the 0x80 marker, zeros and the 64-bit length, processing one more
// block where the length does not fit.
void SHA1PadMessage(SHA1Context* context) {
  // Bytes 56-63 hold the length, so with more than 55 bytes buffered, the 0x80 marker and zeros
  // fill this block, it is compressed, and a second block carries zeros and the length. Example:
  // with 60 bytes, 0x80 goes at 60, zeros fill 61-63, then 56 zeros follow.
  if (context->Message_Block_Index > 55) {
    context->Message_Block[context->Message_Block_Index++] = 0x80;
    while (context->Message_Block_Index < 64)
      context->Message_Block[context->Message_Block_Index++] = 0;
    SHA1ProcessMessageBlock(context);
    while (context->Message_Block_Index < 56)
      context->Message_Block[context->Message_Block_Index++] = 0;
  } else {
    context->Message_Block[context->Message_Block_Index++] = 0x80;
    while (context->Message_Block_Index < 56)
      context->Message_Block[context->Message_Block_Index++] = 0;
  }
  // Writes the 64-bit bit count big-endian: the high word goes at 56-59 and the low word at 60-63.
  for (int i = 0; i < 4; ++i) {
    context->Message_Block[56 + i] =
        static_cast<std::uint8_t>(context->Length_High >> (24 - 8 * i));
    context->Message_Block[60 + i] = static_cast<std::uint8_t>(context->Length_Low >> (24 - 8 * i));
  }
  SHA1ProcessMessageBlock(context);
}

}  // namespace

// Loads SHA-1's standard initial hash words and clears the length, index and both flags.
int SHA1Reset(SHA1Context* context) {
  if (context == nullptr) return shaNull;
  context->Length_Low = 0;
  context->Length_High = 0;
  context->Message_Block_Index = 0;
  context->Intermediate_Hash[0] = 0x67452301;
  context->Intermediate_Hash[1] = 0xEFCDAB89;
  context->Intermediate_Hash[2] = 0x98BADCFE;
  context->Intermediate_Hash[3] = 0x10325476;
  context->Intermediate_Hash[4] = 0xC3D2E1F0;
  context->Computed = 0;
  context->Corrupted = 0;
  return shaSuccess;
}

int SHA1Input(SHA1Context* context, const std::uint8_t* message, unsigned length) {
  if (length == 0) return shaSuccess;
  if (context == nullptr || message == nullptr) return shaNull;
  if (context->Computed) {
    context->Corrupted = shaStateError;
    return shaStateError;
  }
  if (context->Corrupted) return context->Corrupted;
  // Each byte adds 8 bits; a wrap of Length_Low carries into Length_High, and a wrap of both marks
  // the context and ends the loop.
  while (length-- != 0 && !context->Corrupted) {
    context->Message_Block[context->Message_Block_Index++] = *message++;
    context->Length_Low += 8;
    if (context->Length_Low == 0) {
      ++context->Length_High;
      if (context->Length_High == 0) context->Corrupted = shaNull;  // the message is too long
    }
    if (context->Message_Block_Index == 64) SHA1ProcessMessageBlock(context);
  }
  return shaSuccess;
}

int SHA1Result(SHA1Context* context, std::uint8_t digest[SHA1HashSize]) {
  if (context == nullptr || digest == nullptr) return shaNull;
  if (context->Corrupted) return context->Corrupted;
  // Padding runs only once, so later calls return the same digest from Intermediate_Hash.
  if (!context->Computed) {
    SHA1PadMessage(context);
    // The message may hold secrets: clear it once it is consumed.
    for (std::uint8_t& byte : context->Message_Block) byte = 0;
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Computed = 1;
  }
  // The index i >> 2 picks the word and 3 - (i & 3) the byte, most significant first: i = 5 takes
  // bits 16-23 of word 1.
  for (int i = 0; i < SHA1HashSize; ++i) {
    digest[i] =
        static_cast<std::uint8_t>(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
  }
  return shaSuccess;
}

}  // namespace Telemetry
