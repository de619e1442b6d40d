// The printf routine with the product's own formats and outside text as the
// arguments: wide and narrow strings that may hold any code unit, characters,
// widths and precisions from '*'. A bounded output is always terminated, stays
// inside its buffer, is the start of the unbounded output, and a narrow cut
// never splits a character.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;

// Extra cells past the capacity, filled with '#', so that CheckBounded can see any write beyond
// the bound.
constexpr std::size_t kGuard = 8;
// Widths beyond this are checked in bounded buffers only (the unbounded text
// would be megabytes per input).
constexpr int kUnboundedWidthLimit = 10000;

// One input's arguments: star and star2 feed the '*' widths and precisions, and capacity is the
// bounded buffer's size in characters (0 to 80).
struct Args {
  std::string narrow;
  std::wstring wide;
  int star = 0;
  int star2 = 0;
  int number = 0;
  wchar_t wideChar = 0;
  int narrowChar = 0;
  std::size_t capacity = 0;
};

// Counts text as valid when a trip to wide text and back returns the same bytes.
bool IsValidUtf8(const std::string& s) { return vp::WideToUtf8(vp::Utf8ToWide(s)) == s; }

template <typename CharT>
void CheckBounded(const std::basic_string<CharT>& full, const std::vector<CharT>& buffer,
                  std::size_t capacity, std::size_t n, bool compareWithFull) {
  // Every guard cell past the capacity must still hold '#'; with capacity 0 nothing is written and
  // the count must be 0.
  for (std::size_t i = capacity; i < buffer.size(); ++i) VEXA_FUZZ_CHECK(buffer[i] == CharT('#'));
  if (capacity == 0) {
    VEXA_FUZZ_CHECK(n == 0);
    return;
  }
  // The count excludes the terminator, so it is at most capacity - 1 and buffer[n] holds the
  // terminator.
  VEXA_FUZZ_CHECK(n < capacity);
  VEXA_FUZZ_CHECK(buffer[n] == CharT{});
  if (!compareWithFull) return;
  VEXA_FUZZ_CHECK(full.compare(0, n, buffer.data(), n) == 0);
  // When the whole text fits, nothing is cut: for full "abc" and capacity 4, n must be 3.
  if (full.size() < capacity) VEXA_FUZZ_CHECK(n == full.size());
  if constexpr (sizeof(CharT) == 1) {
    if (n < full.size() && IsValidUtf8(full)) {
      // The byte at the cut must not be a continuation byte (10xxxxxx): for full "é" (C3 A9) and
      // capacity 2, n may be 0 but not 1.
      VEXA_FUZZ_CHECK((static_cast<unsigned char>(full[n]) & 0xC0) != 0x80);
    }
  }
}

// Formats into the bounded buffer, then into an unbounded string when both stars are small, and
// checks the first against the second.
template <typename CharT, typename... T>
void Both(const Args& a, const CharT* format, T... args) {
  std::vector<CharT> buffer(a.capacity + kGuard, CharT('#'));
  const std::size_t n = vp::Format(buffer.data(), a.capacity, format, args...);
  // A star of INT_MAX or 1 << 24 makes small false, so full stays empty and only the bound, the
  // guard and the terminator are checked.
  const bool small = a.star > -kUnboundedWidthLimit && a.star < kUnboundedWidthLimit &&
                     a.star2 > -kUnboundedWidthLimit && a.star2 < kUnboundedWidthLimit;
  std::basic_string<CharT> full;
  if (small) full = vp::FormatString(format, args...);
  CheckBounded(full, buffer, a.capacity, n, small);
}

void RunWide(int which, const Args& a) {
  const wchar_t* w = a.wide.c_str();
  const char* s = a.narrow.c_str();
  int written = 0;
  switch (which) {
    case 0:
      return Both(a, L"%s", w);
    case 1:
      return Both(a, L"%ls|%hs", w, s);
    case 2:
      return Both(a, L"%S", s);
    case 3:
      return Both(a, L"%-12s|%12.4hs|", w, s);
    case 4:
      return Both(a, L"%.*s", a.star, w);
    case 5:
      return Both(a, L"%*hs", a.star, s);
    case 6:
      return Both(a, L"%-*.*S", a.star, a.star2, s);
    case 7:
      return Both(a, L"%c%hc%C%lc", a.wideChar, a.narrowChar, a.narrowChar, a.wideChar);
    case 8:
      return Both(a, L"[%s] %d: %hs (%u)", w, a.number, s, static_cast<unsigned>(a.number));
    case 9:
      Both(a, L"%%%s%n%s", w, &written, w);
      VEXA_FUZZ_CHECK(written == 0);  // %n writes nothing
      return;
    case 10:
      return Both(a, L"%*c|%-*C", a.star, a.wideChar, a.star2, a.narrowChar);
    default:
      return Both(a, L"%.3S%.0s%5.1ls", s, w, w);
  }
}

void RunNarrow(int which, const Args& a) {
  const wchar_t* w = a.wide.c_str();
  const char* s = a.narrow.c_str();
  switch (which) {
    case 0:
      return Both(a, "%s", s);
    case 1:
      return Both(a, "%ls|%hs", w, s);
    case 2:
      return Both(a, "%S", w);
    case 3:
      return Both(a, "%-12s|%12.4ls|", s, w);
    case 4:
      return Both(a, "%.*s", a.star, s);
    case 5:
      return Both(a, "%*ls", a.star, w);
    case 6:
      return Both(a, "%-*.*S", a.star, a.star2, w);
    case 7:
      return Both(a, "%c%hc%C%lc", a.narrowChar, a.narrowChar, a.wideChar, a.wideChar);
    case 8:
      return Both(a, "[%s] %d: %ls", s, a.number, w);
    case 9:
      return Both(a, "%*c|%-*C", a.star, a.narrowChar, a.star2, a.wideChar);
    default:
      return Both(a, "%.3S%.0s%5.1s", w, s, s);
  }
}

// Half the inputs take a width in -300..300; the rest take extremes at the int limits and around
// 2^24, where a negative '*' width means left justification and a negative precision counts as
// none.
int Star(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeIntegralInRange<int>(-300, 300);
  return in.PickValueInArray<int>(
      {INT_MIN, INT_MIN + 1, -(1 << 24) - 1, -1, 0, (1 << 24), (1 << 24) + 1, INT_MAX});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Args a;
  const bool wideFormat = in.ConsumeBool();
  // 11 reaches the default case of RunWide; RunNarrow's default takes both 10 and 11.
  const int which = in.ConsumeIntegralInRange<int>(0, 11);
  a.capacity = in.ConsumeIntegralInRange<std::size_t>(0, 80);
  a.star = Star(in);
  a.star2 = Star(in);
  a.number = in.ConsumeIntegral<int>();
  // Any 32-bit value, so %c and %lc may get a unit outside Unicode.
  a.wideChar = static_cast<wchar_t>(in.ConsumeIntegral<std::uint32_t>());
  a.narrowChar = in.ConsumeIntegral<char>();
  // Wide text may hold any 32-bit code unit: surrogates, values past U+10FFFF.
  const std::size_t wideUnits = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  for (std::size_t i = 0; i < wideUnits && in.remaining_bytes() > 0; ++i) {
    const auto unit = static_cast<wchar_t>(in.ConsumeIntegral<std::uint32_t>());
    // A NUL is skipped so that c_str() sees the whole wide text.
    if (unit != L'\0') a.wide.push_back(unit);
  }
  a.narrow = in.ConsumeRemainingBytesAsString();
  // Cut at the first NUL, so the string equals what %s reads from its c_str(), and IsValidUtf8
  // judges that same text.
  a.narrow.resize(std::char_traits<char>::length(a.narrow.c_str()));
  if (wideFormat) {
    RunWide(which, a);
  } else {
    RunNarrow(which, a);
  }
  return 0;
}
