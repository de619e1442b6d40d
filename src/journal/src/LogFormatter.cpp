// Formats one event into one narrow line following a line format.
#include <cstring>

#include "Journal.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/types.h"

namespace LogUtils {

namespace vp = vexa::platform;

namespace {
void writeText(OStream<char>& out, const std::string& text) { out.write(text.data(), text.size()); }

template <class... Args>
void writeFormatted(OStream<char>& out, const char* format, Args... args) {
  char buffer[128];
  const std::size_t length = vp::Format(buffer, sizeof buffer, format, args...);
  out.write(buffer, length);
}

// " Error=...: <system text>", at most 255 bytes of prefix and text.
void writeStatus(OStream<char>& out, std::int32_t status) {
  const CallerErrorKeeper keeper;  // the system's message table is not the caller's
  char prefix[32];
  if (status < 0) {
    vp::Format(prefix, sizeof prefix, "Error=0x%08x: ", static_cast<unsigned>(status));
  } else {
    vp::Format(prefix, sizeof prefix, "Error=%d: ", static_cast<int>(status));
  }
  std::string text = prefix;
  std::string message = vp::SystemMessage(static_cast<vp::Dword>(status));
  while (!message.empty() && static_cast<unsigned char>(message.back()) < 0x20) message.pop_back();
  text += message;
  if (text.size() > 255) text.resize(vp::Utf8PrefixLength(text, 255));
  out.write(" ");
  writeText(out, text);
}

// Literal text of a format, as UTF-8 like every other wide text of the line.
void writeLiteral(OStream<char>& out, const wchar_t* begin, const wchar_t* end) {
  char ascii[256];
  std::size_t length = 0;
  for (const wchar_t* p = begin; p != end; ++p) {
    if (static_cast<std::uint32_t>(*p) >= 0x80 || length == sizeof ascii) {
      writeText(out,
                vp::WideToUtf8(std::wstring_view(begin, static_cast<std::size_t>(end - begin))));
      return;
    }
    ascii[length++] = static_cast<char>(*p);
  }
  out.write(ascii, length);
}

const char* fileNameOnly(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}
}  // namespace

bool LogFormatter::format(OStream<char>& out, const wchar_t* format, const LogEvent& event,
                          int encoding) const {
  // Every encoding converts wide text to UTF-8: the ANSI code page is UTF-8.
  (void)encoding;
  if (!format) return true;
  const vp::SystemTime& t = event.time();
  bool percent = false;
  bool plus = false;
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
      p = end - 1;
      continue;
    }
    switch (c) {
      case L'+':
        plus = true;
        continue;
      case L'-':
        continue;
      case L'%':
        out.write("%");
        break;
      case L'D':
        if (plus) {
          writeFormatted(out, "%02u/%02u/%04u", unsigned(t.month), unsigned(t.day),
                         unsigned(t.year));
        } else {
          writeFormatted(out, "%02u/%02u", unsigned(t.month), unsigned(t.day));
        }
        break;
      case L'd':
        if (plus) {
          writeFormatted(out, "%04u-%02u-%02u", unsigned(t.year), unsigned(t.month),
                         unsigned(t.day));
        } else {
          writeFormatted(out, "%02u-%02u", unsigned(t.month), unsigned(t.day));
        }
        break;
      case L'T': {
        const unsigned hour = t.hour % 12 == 0 ? 12u : unsigned(t.hour % 12);
        const char* half = t.hour >= 12 ? "PM" : "AM";
        if (plus) {
          writeFormatted(out, "%02u:%02u:%02u.%03u %s", hour, unsigned(t.minute),
                         unsigned(t.second), unsigned(t.milliseconds), half);
        } else {
          writeFormatted(out, "%02u:%02u:%02u %s", hour, unsigned(t.minute), unsigned(t.second),
                         half);
        }
        break;
      }
      case L'P':
        writeFormatted(out, "%8s", library().processName.c_str());
        break;
      case L'p':
        writeFormatted(out, plus ? "%x" : "%u", unsigned(event.processId()));
        break;
      case L't':
        writeFormatted(out, plus ? "%x" : "%u", unsigned(event.threadId()));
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
        if (event.topic()) writeText(out, vp::WideToUtf8(event.topic()));
        break;
      case L'l':
        out.write(severityName(event.severity()));
        break;
      case L'm':
        if (event.wideMessage()) {
          writeText(out, vp::WideToUtf8(event.wideMessage()));
        } else if (event.narrowMessage()) {
          out.write(event.narrowMessage());
        }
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
    percent = false;
  }
  return true;
}

}  // namespace LogUtils
