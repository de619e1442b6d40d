// A single pass over the text with a stack of the open containers.
#include "CompactJson.h"

#include <array>
#include <cstdint>

namespace TelemetryCommonUtils {

namespace {

using Byte = unsigned char;

// Bytes a string holds raw: all but '"', '\\' and the control bytes (NUL
// included, so a scan stops at the end of the text).
constexpr std::array<bool, 256> MakeRawTable() {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}
constexpr std::array<bool, 256> kRaw = MakeRawTable();

int LowerHexDigit(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `p` at the opening quote; after it on success. Every read stops at the
// first byte that does not match, so none goes past the terminating NUL.
bool ScanString(const Byte*& p) {
  ++p;
  for (;;) {
    while (kRaw[*p]) ++p;
    if (*p == '"') {
      ++p;
      return true;
    }
    if (*p != '\\') return false;  // a raw control byte or the end of the text
    switch (p[1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        continue;
      case 'u': {
        // Only the control bytes without a short escape are printed as
        // "\u00xx"; "\u0000" would end the parsed text early.
        if (p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return false;
        const int low = LowerHexDigit(p[5]);
        if (low < 0) return false;
        const int code = (p[4] - '0') * 16 + low;
        if (code == 0 || code == '\b' || code == '\t' || code == '\n' || code == '\f' ||
            code == '\r') {
          return false;
        }
        p += 6;
        continue;
      }
      default:
        return false;  // "\/" and any escape cJSON would print otherwise
    }
  }
}

// An integer cJSON prints with %d: within int, no leading zero, not "-0".
bool ScanInteger(const Byte*& p) {
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return false;
  if (*p == '0') {
    ++p;
    return !negative && !(*p >= '0' && *p <= '9');
  }
  std::uint64_t value = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  return value <= (negative ? 2147483648u : 2147483647u);
}

bool ScanLiteral(const Byte*& p, const char* word) {
  const Byte* q = p;
  for (; *word != '\0'; ++word, ++q) {
    if (*q != static_cast<Byte>(*word)) return false;
  }
  p = q;
  return true;
}

}  // namespace

std::size_t CompactJsonContainerLength(const char* text) {
  if (text == nullptr) return 0;
  const Byte* const start = reinterpret_cast<const Byte*>(text);
  const Byte* p = start;
  if (*p != '{' && *p != '[') return 0;

  enum class Next { kValue, kKey, kAfterValue };
  Byte open[kMaxCompactJsonDepth];  // '{' or '[' of each open container
  int depth = 0;
  Next next = Next::kValue;
  for (;;) {
    switch (next) {
      case Next::kValue:
        switch (*p) {
          case '{':
          case '[': {
            if (depth == kMaxCompactJsonDepth) return 0;
            const Byte kind = *p++;
            open[depth++] = kind;
            const Byte close = kind == '{' ? '}' : ']';
            if (*p == close) {
              ++p;
              --depth;
              next = Next::kAfterValue;
            } else {
              next = kind == '{' ? Next::kKey : Next::kValue;
            }
            continue;
          }
          case '"':
            if (!ScanString(p)) return 0;
            break;
          case 't':
            if (!ScanLiteral(p, "true")) return 0;
            break;
          case 'f':
            if (!ScanLiteral(p, "false")) return 0;
            break;
          case 'n':
            if (!ScanLiteral(p, "null")) return 0;
            break;
          default:
            if (!ScanInteger(p)) return 0;
            break;
        }
        next = Next::kAfterValue;
        continue;
      case Next::kKey:
        if (*p != '"' || !ScanString(p) || *p != ':') return 0;
        ++p;
        next = Next::kValue;
        continue;
      case Next::kAfterValue: {
        if (depth == 0) return *p == '\0' ? static_cast<std::size_t>(p - start) : 0;
        const bool inObject = open[depth - 1] == '{';
        if (*p == ',') {
          ++p;
          next = inObject ? Next::kKey : Next::kValue;
        } else if (*p == (inObject ? '}' : ']')) {
          ++p;
          --depth;
        } else {
          return 0;
        }
        continue;
      }
    }
  }
}

}  // namespace TelemetryCommonUtils
