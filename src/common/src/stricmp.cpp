/*
 * Compares NUL-terminated strings, folding only ASCII capitals to lower case; other bytes compare
 * as unsigned values.
 */
#include "common/stricmp.h"

namespace TelemetryCommonUtils {

namespace {
int FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

int _stricmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const int difference = FoldAscii(*x) - FoldAscii(*y);
    // A shorter string hits its terminator first and compares lower.
    if (difference != 0 || *x == 0) return difference;
  }
}

}  // namespace TelemetryCommonUtils
