// The printf-style formatter, with Windows rules for strings, characters and
// size prefixes. Numbers are printed by snprintf from a rebuilt narrow conversion
// with the argument read at its Windows size; strings and characters are
// handled here so that wide and narrow text cross over as Windows does it.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/text.h"
#include "text_internal.h"

namespace vexa::platform {

namespace {

using text_detail::DecodeUtf8;
using text_detail::EncodeUtf8;
using text_detail::ValidScalar;

constexpr int kMaxField = 1 << 24;  // bound on width and precision

// Wraps a va_list so that it can be handed around by reference on every ABI.
struct ArgList {
  va_list ap;
};

// Where formatted text goes: a bounded buffer (cut at capacity, never inside
// a character) or a growing string.
template <typename CharT>
class Output {
 public:
  Output(CharT* buffer, std::size_t capacity)
      : buffer_(buffer), room_(capacity > 0 ? capacity - 1 : 0), bounded_(true) {}
  explicit Output(std::basic_string<CharT>* grow) : grow_(grow) {}

  bool Full() const { return full_; }
  std::size_t Length() const { return bounded_ ? length_ : grow_->size(); }

  // Appends whole characters; a piece that does not fit is cut at the last
  // character boundary that fits and ends the output.
  void Put(const CharT* text, std::size_t n) {
    if (full_ || n == 0) return;
    if (!bounded_) {
      grow_->append(text, n);
      return;
    }
    const std::size_t left = room_ - length_;
    if (n > left) {
      n = Boundary(text, n, left);
      full_ = true;
    }
    std::memcpy(buffer_ + length_, text, n * sizeof(CharT));
    length_ += n;
  }
  void Put(CharT c) { Put(&c, 1); }
  void Repeat(CharT c, std::size_t count) {
    if (full_ || count == 0) return;
    if (!bounded_) {
      grow_->append(count, c);
      return;
    }
    const std::size_t left = room_ - length_;
    if (count > left) {
      count = left;
      full_ = true;
    }
    for (std::size_t i = 0; i < count; ++i) buffer_[length_++] = c;
  }
  void Terminate() {
    if (bounded_ && buffer_ != nullptr) buffer_[length_] = CharT{};
  }

 private:
  static std::size_t Boundary(const char* text, std::size_t n, std::size_t max) {
    return Utf8PrefixLength(std::string_view(text, n), max);
  }
  static std::size_t Boundary(const wchar_t* text, std::size_t n, std::size_t max) {
    if constexpr (sizeof(wchar_t) == 2) {
      // Keep a surrogate pair whole.
      if (max > 0 && max < n && text[max - 1] >= 0xD800 && text[max - 1] <= 0xDBFF) return max - 1;
    }
    return max;
  }

  CharT* buffer_ = nullptr;
  std::size_t room_ = 0;
  std::size_t length_ = 0;
  bool bounded_ = false;
  bool full_ = false;
  std::basic_string<CharT>* grow_ = nullptr;
};

enum class Size { kNone, kHH, kH, kL, kLL, kW, kI32, kI64, kI, kZ, kJ, kT, kLongDouble };

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int precision = -1;
  Size size = Size::kNone;
  char conversion = 0;
};

// Text of one kind, walked character by character: its characters are
// counted and copied to an output of either kind.
struct NarrowText {
  const char* s;
  std::size_t n;
};
struct WideText {
  const wchar_t* s;
  std::size_t n;
};

std::size_t NarrowLength(const char* s, int precision) {
  // Stops at the terminator without reading past a precision's worth of bytes
  // when the text is not terminated.
  if (precision < 0) return std::strlen(s);
  std::size_t n = 0;
  while (s[n] != '\0') {
    const auto b = static_cast<unsigned char>(s[n]);
    // Stay inside the character: a precision never reads beyond what it counts.
    std::size_t len = 1;
    if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      len = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      len = 4;
    std::size_t i = 1;
    while (i < len && (static_cast<unsigned char>(s[n + i]) & 0xC0) == 0x80) ++i;
    n += i;
    if (--precision == 0) break;
  }
  return n;
}

std::size_t WideLength(const wchar_t* s, int precision) {
  std::size_t n = 0;
  while ((precision < 0 || static_cast<int>(n) < precision) && s[n] != L'\0') ++n;
  return n;
}

// Number of characters of UTF-8 text, at most `limit`; `bytes` gets the byte
// length of those characters.
std::size_t CountUtf8(const char* s, std::size_t n, int limit, std::size_t& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const auto* end = p + n;
  std::size_t count = 0;
  const auto* q = p;
  while (q < end && (limit < 0 || count < static_cast<std::size_t>(limit))) {
    std::size_t used;
    DecodeUtf8(q, end, used);
    q += used;
    ++count;
  }
  bytes = static_cast<std::size_t>(q - p);
  return count;
}

void EmitText(Output<char>& out, NarrowText text) { out.Put(text.s, text.n); }

void EmitText(Output<char>& out, WideText text) {
  for (std::size_t i = 0; i < text.n && !out.Full(); ++i) {
    char buffer[4];
    out.Put(buffer, EncodeUtf8(ValidScalar(text.s[i]), buffer));
  }
}

void EmitText(Output<wchar_t>& out, WideText text) { out.Put(text.s, text.n); }

void EmitText(Output<wchar_t>& out, NarrowText text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.s);
  const auto* end = p + text.n;
  while (p < end && !out.Full()) {
    std::size_t used;
    out.Put(static_cast<wchar_t>(DecodeUtf8(p, end, used)));
    p += used;
  }
}

// Pads `text` (already cut to its precision) of `chars` characters to the width.
template <typename CharT, typename Text>
void EmitPadded(Output<CharT>& out, const Spec& spec, Text text, std::size_t chars) {
  const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  const std::size_t pad = width > chars ? width - chars : 0;
  if (!spec.left) out.Repeat(static_cast<CharT>(spec.zero ? '0' : ' '), pad);
  EmitText(out, text);
  if (spec.left) out.Repeat(static_cast<CharT>(' '), pad);
}

template <typename CharT>
void EmitNarrowString(Output<CharT>& out, const Spec& spec, const char* s) {
  if (s == nullptr) s = "(null)";
  const std::size_t available = NarrowLength(s, spec.precision);
  std::size_t bytes;
  const std::size_t chars = CountUtf8(s, available, spec.precision, bytes);
  EmitPadded(out, spec, NarrowText{s, bytes}, chars);
}

template <typename CharT>
void EmitWideString(Output<CharT>& out, const Spec& spec, const wchar_t* s) {
  if (s == nullptr) s = L"(null)";
  const std::size_t n = WideLength(s, spec.precision);
  EmitPadded(out, spec, WideText{s, n}, n);
}

// Emits the ASCII result of a number conversion.
template <typename CharT>
void EmitAscii(Output<CharT>& out, const char* text, std::size_t n) {
  if constexpr (sizeof(CharT) == 1) {
    out.Put(text, n);
  } else {
    CharT buffer[128];
    while (n > 0 && !out.Full()) {
      const std::size_t chunk = n < 128 ? n : 128;
      for (std::size_t i = 0; i < chunk; ++i) buffer[i] = static_cast<unsigned char>(text[i]);
      out.Put(buffer, chunk);
      text += chunk;
      n -= chunk;
    }
  }
}

// Builds the narrow spec for snprintf into `f` (at least 48 bytes): flags,
// width, precision, `length`, conversion. Width and precision are bounded, so
// it always fits.
// Decimal digits of a non-negative bounded number, without the C library.
char* PutDecimal(char* out, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

void NarrowSpec(char* f, std::size_t size, const Spec& spec, const char* length, char conversion) {
  (void)size;  // flags, two bounded numbers, a length and a conversion fit 48 bytes
  char* p = f;
  *p++ = '%';
  if (spec.left) *p++ = '-';
  if (spec.plus) *p++ = '+';
  if (spec.space) *p++ = ' ';
  if (spec.alt) *p++ = '#';
  if (spec.zero) *p++ = '0';
  if (spec.width >= 0) p = PutDecimal(p, static_cast<unsigned long long>(spec.width));
  if (spec.precision >= 0) {
    *p++ = '.';
    p = PutDecimal(p, static_cast<unsigned long long>(spec.precision));
  }
  while (*length != '\0') *p++ = *length++;
  *p++ = conversion;
  *p = '\0';
}

// Integers in the common forms (%d, %u, %x, %X with width, "0" or "-", no
// precision) without a round trip through snprintf; false for the others.
template <typename CharT, typename Value>
bool EmitPlainInteger(Output<CharT>& out, const Spec& spec, char conversion, Value value) {
  if (spec.plus || spec.space || spec.alt || spec.precision >= 0 || spec.width > 200) return false;
  char digits[32];
  int n = 0;
  const bool negative = value < 0;
  unsigned long long magnitude =
      negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  const unsigned base = conversion == 'x' || conversion == 'X' ? 16u : conversion == 'o' ? 8u : 10u;
  const char* alphabet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = alphabet[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  char text[256];
  int length = 0;
  const int size = n + (negative ? 1 : 0);
  const int pad = spec.width > size ? spec.width - size : 0;
  if (!spec.left && !spec.zero) {
    for (int i = 0; i < pad; ++i) text[length++] = ' ';
  }
  if (negative) text[length++] = '-';
  if (!spec.left && spec.zero) {
    for (int i = 0; i < pad; ++i) text[length++] = '0';
  }
  while (n > 0) text[length++] = digits[--n];
  if (spec.left) {
    for (int i = 0; i < pad; ++i) text[length++] = ' ';
  }
  EmitAscii(out, text, static_cast<std::size_t>(length));
  return true;
}

template <typename CharT, typename Value>
void EmitNumber(Output<CharT>& out, const Spec& spec, const char* length, char conversion,
                Value value) {
  if constexpr (std::is_integral_v<Value>) {
    if (EmitPlainInteger(out, spec, conversion, value)) return;
  }
  char f[64];
  NarrowSpec(f, sizeof f, spec, length, conversion);
  char stack[256];
  const int n = std::snprintf(stack, sizeof stack, f, value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof stack) {
    EmitAscii(out, stack, static_cast<std::size_t>(n));
    return;
  }
  std::vector<char> heap(static_cast<std::size_t>(n) + 1);
  std::snprintf(heap.data(), heap.size(), f, value);
  EmitAscii(out, heap.data(), static_cast<std::size_t>(n));
}

bool IsWideSize(Size size) { return size == Size::kL || size == Size::kW; }

// Reads a signed integer argument at its Windows size.
long long SignedArg(ArgList& args, Size size) {
  switch (size) {
    case Size::kHH:
      return static_cast<signed char>(va_arg(args.ap, int));
    case Size::kH:
      return static_cast<short>(va_arg(args.ap, int));
    case Size::kLL:
    case Size::kI64:
    case Size::kLongDouble:
      return va_arg(args.ap, long long);
    case Size::kI:
    case Size::kT:
      return static_cast<long long>(va_arg(args.ap, std::ptrdiff_t));
    case Size::kZ:
      return static_cast<long long>(static_cast<std::ptrdiff_t>(va_arg(args.ap, std::size_t)));
    case Size::kJ:
      return static_cast<long long>(va_arg(args.ap, std::intmax_t));
    default:
      return va_arg(args.ap, int);  // none, l, w, I32: 32 bits
  }
}

unsigned long long UnsignedArg(ArgList& args, Size size) {
  switch (size) {
    case Size::kHH:
      return static_cast<unsigned char>(va_arg(args.ap, int));
    case Size::kH:
      return static_cast<unsigned short>(va_arg(args.ap, int));
    case Size::kLL:
    case Size::kI64:
    case Size::kLongDouble:
      return va_arg(args.ap, unsigned long long);
    case Size::kI:
    case Size::kZ:
    case Size::kT:
      return static_cast<unsigned long long>(va_arg(args.ap, std::size_t));
    case Size::kJ:
      return static_cast<unsigned long long>(va_arg(args.ap, std::uintmax_t));
    default:
      return va_arg(args.ap, unsigned int);  // none, l, w, I32: 32 bits
  }
}

template <typename CharT>
bool IsDigit(CharT c) {
  return c >= CharT('0') && c <= CharT('9');
}

template <typename CharT>
int ParseNumber(const CharT*& p) {
  long long value = 0;
  while (IsDigit(*p)) {
    if (value < kMaxField) value = value * 10 + (*p - CharT('0'));
    ++p;
  }
  return value > kMaxField ? kMaxField : static_cast<int>(value);
}

// Flags: any of "-+ #0", in any order.
template <typename CharT>
void ParseFlags(const CharT*& p, Spec& spec) {
  for (;; ++p) {
    if (*p == CharT('-'))
      spec.left = true;
    else if (*p == CharT('+'))
      spec.plus = true;
    else if (*p == CharT(' '))
      spec.space = true;
    else if (*p == CharT('#'))
      spec.alt = true;
    else if (*p == CharT('0'))
      spec.zero = true;
    else
      return;
  }
}

// Width and precision, each a number or '*' (an int argument, width first).
template <typename CharT>
void ParseWidthAndPrecision(const CharT*& p, ArgList& args, Spec& spec) {
  if (*p == CharT('*')) {
    ++p;
    int w = va_arg(args.ap, int);
    if (w < 0) {  // a negative width argument means "left-aligned"
      spec.left = true;
      w = w == INT32_MIN ? kMaxField : -w;
    }
    spec.width = w > kMaxField ? kMaxField : w;
  } else if (IsDigit(*p)) {
    spec.width = ParseNumber(p);
  }
  if (*p != CharT('.')) return;
  ++p;
  if (*p == CharT('*')) {
    ++p;
    const int prec = va_arg(args.ap, int);
    spec.precision = prec < 0 ? -1 : (prec > kMaxField ? kMaxField : prec);
  } else {
    spec.precision = ParseNumber(p);
  }
}

// The argument size prefix: h, hh, l, ll, w, L, z, j, t, I, I32, I64.
template <typename CharT>
void ParseSize(const CharT*& p, Spec& spec) {
  auto twice = [&p](CharT c, Size once, Size doubled) {
    ++p;
    if (*p != c) return once;
    ++p;
    return doubled;
  };
  switch (*p) {
    case CharT('h'):
      spec.size = twice(CharT('h'), Size::kH, Size::kHH);
      return;
    case CharT('l'):
      spec.size = twice(CharT('l'), Size::kL, Size::kLL);
      return;
    case CharT('w'):
      spec.size = Size::kW;
      break;
    case CharT('L'):
      spec.size = Size::kLongDouble;
      break;
    case CharT('z'):
      spec.size = Size::kZ;
      break;
    case CharT('j'):
      spec.size = Size::kJ;
      break;
    case CharT('t'):
      spec.size = Size::kT;
      break;
    case CharT('I'):
      ++p;
      if (p[0] == CharT('3') && p[1] == CharT('2')) {
        p += 2;
        spec.size = Size::kI32;
      } else if (p[0] == CharT('6') && p[1] == CharT('4')) {
        p += 2;
        spec.size = Size::kI64;
      } else {
        spec.size = Size::kI;
      }
      return;
    default:
      return;
  }
  ++p;  // the one-letter sizes
}

// %c / %C and %s / %S: which kind of text the argument is. %c and %s follow
// the output's kind, %C and %S the other; h forces narrow, l and w wide.
template <typename CharT>
bool WideArgument(CharT conversion, CharT sameKind, Size size) {
  constexpr bool kWideOutput = sizeof(CharT) != 1;
  if (size == Size::kH) return false;
  if (IsWideSize(size)) return true;
  return (conversion == sameKind) == kWideOutput;
}

template <typename CharT>
void EmitCharacter(Output<CharT>& out, const Spec& spec, CharT conversion, ArgList& args) {
  if (WideArgument(conversion, CharT('c'), spec.size)) {
    const auto c = static_cast<wchar_t>(va_arg(args.ap, wint_t));
    EmitPadded(out, spec, WideText{&c, 1}, 1);
  } else {
    const char c = static_cast<char>(va_arg(args.ap, int));
    EmitPadded(out, spec, NarrowText{&c, 1}, 1);
  }
}

template <typename CharT>
void EmitString(Output<CharT>& out, const Spec& spec, CharT conversion, ArgList& args) {
  if (WideArgument(conversion, CharT('s'), spec.size)) {
    EmitWideString(out, spec, va_arg(args.ap, const wchar_t*));
  } else {
    EmitNarrowString(out, spec, va_arg(args.ap, const char*));
  }
}

// Windows prints a pointer as upper-case hexadecimal digits, zero-filled to
// its size.
template <typename CharT>
void EmitPointer(Output<CharT>& out, const Spec& spec, ArgList& args) {
  const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args.ap, void*));
  Spec pointer;
  pointer.left = spec.left;
  pointer.width = spec.width;
  pointer.precision = static_cast<int>(sizeof(void*) * 2);
  EmitNumber(out, pointer, "ll", 'X', static_cast<unsigned long long>(v));
}

// Emits one conversion, reading its argument. False when `conversion` is
// none: the caller then keeps the conversion's text as written.
template <typename CharT>
bool EmitConversion(Output<CharT>& out, const Spec& spec, CharT conversion, ArgList& args) {
  switch (conversion) {
    case CharT('%'):
      out.Put(CharT('%'));
      return true;
    case CharT('d'):
    case CharT('i'):
      EmitNumber(out, spec, "ll", 'd', SignedArg(args, spec.size));
      return true;
    case CharT('u'):
    case CharT('o'):
    case CharT('x'):
    case CharT('X'):
      EmitNumber(out, spec, "ll", static_cast<char>(conversion), UnsignedArg(args, spec.size));
      return true;
    case CharT('e'):
    case CharT('E'):
    case CharT('f'):
    case CharT('F'):
    case CharT('g'):
    case CharT('G'):
    case CharT('a'):
    case CharT('A'):
      if (spec.size == Size::kLongDouble) {
        EmitNumber(out, spec, "L", static_cast<char>(conversion), va_arg(args.ap, long double));
      } else {
        EmitNumber(out, spec, "", static_cast<char>(conversion), va_arg(args.ap, double));
      }
      return true;
    case CharT('p'):
      EmitPointer(out, spec, args);
      return true;
    case CharT('n'):
      (void)va_arg(args.ap, void*);  // consumed, never written
      return true;
    case CharT('c'):
    case CharT('C'):
      EmitCharacter(out, spec, conversion, args);
      return true;
    case CharT('s'):
    case CharT('S'):
      EmitString(out, spec, conversion, args);
      return true;
    default:
      return false;
  }
}

// Literal text is copied; each '%' directive is parsed (flags, width and
// precision, size, conversion) and emitted. Text that is no complete
// directive stays as written.
template <typename CharT>
void Run(Output<CharT>& out, const CharT* format, ArgList& args) {
  if (format == nullptr) return;
  const CharT* p = format;
  while (*p != CharT{} && !out.Full()) {
    if (*p != CharT('%')) {
      const CharT* start = p;
      while (*p != CharT{} && *p != CharT('%')) ++p;
      out.Put(start, static_cast<std::size_t>(p - start));
      continue;
    }
    const CharT* specStart = p++;
    Spec spec;
    ParseFlags(p, spec);
    ParseWidthAndPrecision(p, args, spec);
    ParseSize(p, spec);
    const CharT conversion = *p;
    if (conversion == CharT{}) {
      // The format ends inside a conversion: keep its text as it is.
      out.Put(specStart, static_cast<std::size_t>(p - specStart));
      break;
    }
    ++p;
    if (!EmitConversion(out, spec, conversion, args)) {
      out.Put(specStart, static_cast<std::size_t>(p - specStart));
    }
  }
}

template <typename CharT>
std::size_t Bounded(CharT* buffer, std::size_t capacity, const CharT* format, va_list args) {
  if (buffer == nullptr || capacity == 0) return 0;
  Output<CharT> out(buffer, capacity);
  ArgList list;
  va_copy(list.ap, args);
  Run(out, format, list);
  va_end(list.ap);
  out.Terminate();
  return out.Length();
}

template <typename CharT>
std::basic_string<CharT> Unbounded(const CharT* format, va_list args) {
  std::basic_string<CharT> text;
  Output<CharT> out(&text);
  ArgList list;
  va_copy(list.ap, args);
  Run(out, format, list);
  va_end(list.ap);
  return text;
}

}  // namespace

std::size_t FormatV(wchar_t* buffer, std::size_t capacity, const wchar_t* format, va_list args) {
  return Bounded(buffer, capacity, format, args);
}

std::size_t FormatV(char* buffer, std::size_t capacity, const char* format, va_list args) {
  return Bounded(buffer, capacity, format, args);
}

std::size_t Format(wchar_t* buffer, std::size_t capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const std::size_t n = FormatV(buffer, capacity, format, args);
  va_end(args);
  return n;
}

std::size_t Format(char* buffer, std::size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::size_t n = FormatV(buffer, capacity, format, args);
  va_end(args);
  return n;
}

std::wstring FormatStringV(const wchar_t* format, va_list args) { return Unbounded(format, args); }

std::string FormatStringV(const char* format, va_list args) { return Unbounded(format, args); }

std::wstring FormatString(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = FormatStringV(format, args);
  va_end(args);
  return text;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  return text;
}

}  // namespace vexa::platform
