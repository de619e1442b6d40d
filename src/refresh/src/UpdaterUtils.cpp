/*
 * Small helpers for the updater: a replaceable sink for formatted agent log lines, a callback that
 * forwards wide lines into the component log, and wide-string helpers that the task wrapper uses
 * for bounded copying, case-insensitive prefix tests and heap copies. printAgentMessage formats
 * the text, adds a level prefix and hands the line to whatever sink g_sink holds at that moment.
 * With no sink installed, the line is discarded.
 */
#include "refresh/UpdaterUtils.h"

#include <atomic>
#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <new>

#include "UpdaterLog.h"
#include "common/passphrase.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {
// Atomic so that setting the sink and reading it in printAgentMessage are well defined without a
// lock; nullptr means lines are dropped.
std::atomic<AgentLogSink> g_sink{nullptr};

// Maps a level to its prefix word. Any value other than the three named levels, such as 7 or -1,
// is reported as DEBUG.
const char* LevelName(int level) {
  switch (level) {
    case kAgentError:
      return "ERROR";
    case kAgentWarning:
      return "WARNING";
    case kAgentInfo:
      return "INFO";
    default:
      return "DEBUG";
  }
}
}  // namespace

bool generatePassphraseAndSaveToRegistry() {
  return Telemetry::generatePassphraseAndSaveToRegistry(kUpdaterSoftwareId);
}

void SetAgentLogSink(AgentLogSink sink) { g_sink = sink; }
AgentLogSink GetAgentLogSink() { return g_sink.load(); }

// A null format still produces a line holding only the prefix; for example, level kAgentInfo gives
// "HA_INFO:\t".
void printAgentMessage(int level, const char* format, ...) {
  std::string message;
  if (format != nullptr) {
    // The project's printf routine sizes its result exactly.
    va_list args;
    va_start(args, format);
    message = vp::FormatStringV(format, args);
    va_end(args);
  }
  const std::string line = std::string("HA_") + LevelName(level) + ":\t" + message;
  // The sink is loaded once, so a concurrent SetAgentLogSink cannot change it between the null
  // check and the call.
  const AgentLogSink sink = g_sink.load();
  if (sink != nullptr) sink(level, vp::Utf8ToWide(line));
}

void agentLogCallback(int level, const std::wstring& text) {
  if (level == kAgentError) {
    VEXA_LOG(Error, nullptr, L"%s", text.c_str());
  } else {
    VEXA_LOG(Debug, nullptr, L"%s", text.c_str());
  }
}

std::string LpcExceptionText(const char* message) {
  return std::string("LPCException exception caught = ") + (message != nullptr ? message : "");
}

// Returns 0 when text begins with prefix ignoring case, else the sign of the first differing
// upper-cased pair. A null or empty prefix matches everything, and a null text counts as empty. A
// text that ends early compares its terminator against a prefix character: "VEXA" against
// "VEXAUPDT" stops at 'U' and gives -1.
int startsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  if (prefix == nullptr || *prefix == L'\0') return 0;
  if (text == nullptr) text = L"";
  for (; *prefix != L'\0'; ++prefix, ++text) {
    const auto a = static_cast<wint_t>(std::towupper(static_cast<wint_t>(*text)));
    const auto b = static_cast<wint_t>(std::towupper(static_cast<wint_t>(*prefix)));
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// Appends source after the text already in destination, keeping the total at capacity-1 characters
// plus a terminator. Example: "ab" in 8 slots has room for 5, so appending "cdefghij" gives
// "abcdefg". A destination already holding capacity-1 characters or more is only re-terminated.
void appendBounded(wchar_t* destination, std::size_t capacity, const wchar_t* source) {
  if (destination == nullptr || capacity == 0) return;
  const std::size_t length = std::wcslen(destination);
  if (length + 1 >= capacity) {
    destination[capacity - 1 < length ? capacity - 1 : length] = L'\0';
    return;
  }
  std::size_t room = capacity - length - 1;
  wchar_t* end = destination + length;
  if (source != nullptr)
    for (; room > 0 && *source != L'\0'; --room) *end++ = *source++;
  *end = L'\0';
}

// The copy is allocated with new[] and must be freed with delete[]; null comes back for null input
// or a failed allocation.
wchar_t* duplicateWide(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::wcslen(text);
  auto* copy = new (std::nothrow) wchar_t[length + 1];
  if (copy != nullptr) std::wmemcpy(copy, text, length + 1);
  return copy;
}

}  // namespace Telemetry
