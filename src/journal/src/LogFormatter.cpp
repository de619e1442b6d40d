// Formats one event into one narrow line following a line format.
#include <cstring>

#include "Journal.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/types.h"

namespace LogUtils {

namespace vp = vexa::platform;

namespace {
// Writes exactly `text.size()` bytes, so embedded zero bytes pass through and no terminator is
// needed.
void writeText(OStream<char>& out, const std::string& text) { out.write(text.data(), text.size()); }

template <class... Args>
void writeFormatted(OStream<char>& out, const char* format, Args... args) {
  // Only short numeric formats ("%d", "%u") come here; their text must fit this 128-byte stack
  // buffer.
  char buffer[128];
  const std::size_t length = vp::Format(buffer, sizeof buffer, format, args...);
  out.write(buffer, length);
}

// " Error=...: <system text>", at most 255 bytes of prefix and text.
void writeStatus(OStream<char>& out, std::int32_t status) {
  const CallerErrorKeeper keeper;  // the system's message table is not the caller's
  char prefix[32];
  // Negative statuses print as hexadecimal, the rest in decimal: -1 gives "Error=0xffffffff: ", 5
  // gives "Error=5: ".
  if (status < 0) {
    vp::Format(prefix, sizeof prefix, "Error=0x%08x: ", static_cast<unsigned>(status));
  } else {
    vp::Format(prefix, sizeof prefix, "Error=%d: ", static_cast<int>(status));
  }
  std::string text = prefix;
  // Trailing bytes below 0x20 (such as a closing "\r\n") are stripped next, so the status stays on
  // the event's own line.
  std::string message = vp::SystemMessage(static_cast<vp::Dword>(status));
  while (!message.empty() && static_cast<unsigned char>(message.back()) < 0x20) message.pop_back();
  text += message;
  // Cut to a UTF-8 prefix of at most 255 bytes rather than at a raw byte count.
  if (text.size() > 255) text.resize(vp::Utf8PrefixLength(text, 255));
  out.write(" ");
  writeText(out, text);
}

// Literal text of a format, as UTF-8 like every other wide text of the line.
void writeLiteral(OStream<char>& out, const wchar_t* begin, const wchar_t* end) {
  char ascii[256];
  std::size_t length = 0;
  for (const wchar_t* p = begin; p != end; ++p) {
    // On the first non-ASCII character, or once 256 characters fill the buffer, the whole range is
    // converted at once. The buffered part is discarded rather than written, so nothing is output
    // twice.
    if (static_cast<std::uint32_t>(*p) >= 0x80 || length == sizeof ascii) {
      writeText(out,
                vp::WideToUtf8(std::wstring_view(begin, static_cast<std::size_t>(end - begin))));
      return;
    }
    ascii[length++] = static_cast<char>(*p);
  }
  out.write(ascii, length);
}

// Fixed-width decimal digits, without the C library's formatting.
char* putDigits(char* out, unsigned value, int width) {
  // Digits are filled from the right; higher digits beyond `width` are lost (2024 with width 2
  // gives "24"). Callers reduce values modulo 100 or 10000 first.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// The date and time texts of one second, kept per thread: every line of a
// second shares them.
struct SecondTexts {
  // None of the text arrays carry a terminator; the formatter writes each with `sizeof`.
  std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool valid = false;
  char dateShort[5];  // MM/DD
  char dateLong[10];  // MM/DD/YYYY
  char isoShort[5];   // MM-DD
  char isoLong[10];   // YYYY-MM-DD
  char time[8];       // hh:mm:ss (12-hour)
  const char* half = "AM";
};

const SecondTexts& secondTexts(const vp::SystemTime& t) {
  // A per-thread cache keyed on the second; milliseconds are left out, so every line of one second
  // reuses these texts without locking.
  thread_local SecondTexts texts;
  if (texts.valid && texts.second == t.second && texts.minute == t.minute && texts.hour == t.hour &&
      texts.day == t.day && texts.month == t.month && texts.year == t.year) {
    return texts;
  }
  texts.year = t.year;
  texts.month = t.month;
  texts.day = t.day;
  texts.hour = t.hour;
  texts.minute = t.minute;
  texts.second = t.second;
  // The modulo keeps each value within its digit width, so no field overruns its array.
  const unsigned month = t.month % 100u, day = t.day % 100u, year = t.year % 10000u;
  char* p = putDigits(texts.dateShort, month, 2);
  *p++ = '/';
  putDigits(p, day, 2);
  // dateLong reuses "MM/DD" and appends "/YYYY"; isoLong below is "YYYY-" followed by isoShort's
  // "MM-DD".
  std::memcpy(texts.dateLong, texts.dateShort, 5);
  texts.dateLong[5] = '/';
  putDigits(texts.dateLong + 6, year, 4);
  p = putDigits(texts.isoShort, month, 2);
  *p++ = '-';
  putDigits(p, day, 2);
  p = putDigits(texts.isoLong, year, 4);
  *p++ = '-';
  std::memcpy(p, texts.isoShort, 5);
  // Hour 0 becomes 12 AM, 12 stays 12 PM, and 13 becomes 01 PM.
  const unsigned hour12 = t.hour % 12 == 0 ? 12u : unsigned(t.hour % 12);
  p = putDigits(texts.time, hour12 % 100u, 2);
  *p++ = ':';
  p = putDigits(p, t.minute % 100u, 2);
  *p++ = ':';
  putDigits(p, t.second % 100u, 2);
  texts.half = t.hour >= 12 ? "PM" : "AM";
  texts.valid = true;
  return texts;
}

// An unsigned number in decimal or lower-case hexadecimal.
void writeNumber(OStream<char>& out, unsigned value, bool hex) {
  char buffer[16];
  char* end = buffer + sizeof buffer;
  char* p = end;
  const unsigned base = hex ? 16u : 10u;
  // The do-while writes at least one digit, so 0 prints "0". Digits go from the end backwards: 255
  // in hex gives "ff".
  do {
    *--p = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  out.write(p, static_cast<std::size_t>(end - p));
}

// Wide text as UTF-8: ASCII runs are copied as they are, the rest converted.
void writeWide(OStream<char>& out, const wchar_t* text) {
  char ascii[256];
  std::size_t length = 0;
  for (const wchar_t* p = text; *p; ++p) {
    // Unlike writeLiteral, the ASCII already buffered is flushed, and only the text from the first
    // non-ASCII character on is converted.
    if (static_cast<std::uint32_t>(*p) >= 0x80) {
      out.write(ascii, length);
      writeText(out, vp::WideToUtf8(p));
      return;
    }
    ascii[length++] = static_cast<char>(*p);
    // A full buffer is flushed and refilled, so long ASCII text never needs a conversion.
    if (length == sizeof ascii) {
      out.write(ascii, length);
      length = 0;
    }
  }
  out.write(ascii, length);
}

const char* fileNameOnly(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    // Both separators count: "a/b\\c.cpp" gives "c.cpp", and a trailing separator gives "".
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}
}  // namespace

bool LogFormatter::format(OStream<char>& out, const wchar_t* format, const LogEvent& event,
                          int encoding) const {
  // Every encoding converts wide text to UTF-8: the ANSI code page is UTF-8.
  (void)encoding;
  // A null format writes nothing yet still reports success.
  if (!format) return true;
  const vp::SystemTime& t = event.time();
  bool percent = false;
  bool plus = false;
  // `percent` marks that the previous character began a directive, and `plus` marks that a "+"
  // modifier came after it. Everything else is literal text.
  for (const wchar_t* p = format; *p; ++p) {
    const wchar_t c = *p;
    if (!percent) {
      if (c == L'%') {
        percent = true;
        plus = false;
        continue;
      }
      const wchar_t* end = p;
      while (*end && *end != L'%') ++end;
      writeLiteral(out, p, end);
      // Moves back one character so the loop's increment lands on the "%" or the terminator that
      // ended the literal run.
      p = end - 1;
      continue;
    }
    switch (c) {
      // `continue` skips the reset at the end of the loop, so "%+-D" still reads D with the plus
      // modifier.
      case L'+':
        plus = true;
        continue;
      case L'-':
        continue;
      case L'%':
        out.write("%");
        break;
      case L'D': {
        const SecondTexts& texts = secondTexts(t);
        if (plus) {
          // "%+D" gives MM/DD/YYYY and "%D" gives MM/DD; likewise "%+d" gives YYYY-MM-DD and "%d"
          // gives MM-DD.
          out.write(texts.dateLong, sizeof texts.dateLong);
        } else {
          out.write(texts.dateShort, sizeof texts.dateShort);
        }
        break;
      }
      case L'd': {
        const SecondTexts& texts = secondTexts(t);
        if (plus) {
          out.write(texts.isoLong, sizeof texts.isoLong);
        } else {
          out.write(texts.isoShort, sizeof texts.isoShort);
        }
        break;
      }
      case L'T': {
        const SecondTexts& texts = secondTexts(t);
        // At most 8 + 4 + 3 = 15 bytes: "hh:mm:ss", then ".mmm" with plus, then " AM" or " PM".
        char text[16];
        std::memcpy(text, texts.time, sizeof texts.time);
        char* p = text + sizeof texts.time;
        if (plus) {
          *p++ = '.';
          p = putDigits(p, unsigned(t.milliseconds) % 1000u, 3);
        }
        *p++ = ' ';
        *p++ = texts.half[0];
        *p++ = texts.half[1];
        out.write(text, static_cast<std::size_t>(p - text));
        break;
      }
      case L'P':
        writeText(out, library().paddedProcessName);
        break;
      case L'p':
        // For "%p" and "%t", the plus modifier selects hexadecimal instead of decimal.
        writeNumber(out, unsigned(event.processId()), plus);
        break;
      case L't':
        writeNumber(out, unsigned(event.threadId()), plus);
        break;
      case L'L':
        writeFormatted(out, "%d", event.line());
        break;
      case L's':
        if (event.sourceFile())
          out.write(plus ? event.sourceFile() : fileNameOnly(event.sourceFile()));
        break;
      case L'f':
        out.write(event.component());
        break;
      case L'F':
        if (event.topic()) writeWide(out, event.topic());
        break;
      case L'l':
        out.write(severityName(event.severity()));
        break;
      case L'm':
        if (event.wideMessage()) {
          writeWide(out, event.wideMessage());
        } else if (event.narrowMessage()) {
          out.write(event.narrowMessage());
        }
        // The status text follows the message, or stands alone when the event has no message.
        if (event.statusSet()) writeStatus(out, event.status());
        break;
      case L'U':
        writeText(out, vp::UserName().substr(0, 256));
        break;
      case L'i': {
        const vp::OsVersion& version = vp::GetOsVersion();
        const unsigned session =
            (version.suiteMask & (0x10 | 0x100)) != 0 ? unsigned(vp::ProcessSessionId()) : 0u;
        writeFormatted(out, "%u", session);
        break;
      }
      case L'w':
        if (vp::GetOsVersion().platformId == 2) writeText(out, vp::WindowStationName());
        break;
      default:
        break;  // an unknown letter is dropped with its "%"
    }
    // Only a completed directive (or dropped letter) ends the "%" state; the "+" and "-" modifiers
    // bypass this line.
    percent = false;
  }
  // Formatting never fails here; every directive writes what it can.
  return true;
}

}  // namespace LogUtils
