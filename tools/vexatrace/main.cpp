// vexatrace: prints the datagrams the logging library sends to a syslog
// collector, a debugger-output listener or a trace session.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tool_cli.h"
#include "platform/net.h"
#include "platform/text.h"
#include "tools/tool_output.h"

namespace vp = vexa::platform;
namespace cli = TelemetryCommonUtils::cli;

namespace {

using cli::kExitFailure;

// Shown by the shared info-option handling for help and by MissingArguments when no kind is given,
// so it must match what Run accepts.
const char kUsage[] =
    "usage: vexatrace [--count N] [--timeout MS] syslog PORT | debug SOCKET | etw SOCKET\n"
    "\n"
    "  syslog PORT    UDP datagrams on 127.0.0.1:PORT, printed as they are\n"
    "  debug SOCKET   debugger output (VEXA_DEBUG_SOCKET=SOCKET): \"PID A: bytes\" or\n"
    "                 \"PID W: text\" with UTF-16LE shown as UTF-8\n"
    "  etw SOCKET     trace events (VEXA_ETW_SESSION=SOCKET): the event's header line\n"
    "                 and its UTF-16LE payload shown as UTF-8\n"
    "\n"
    "One datagram per line (a line end in the text is shown as \\n). Ends after N\n"
    "datagrams, or when none came for MS milliseconds.\n";

// Every argument problem goes through here, so all of them get the exit code and message form that
// cli::UsageError chooses.
int UsageError(const std::string& problem) { return cli::UsageError("vexatrace", problem); }

// UTF-16LE bytes as UTF-8, without a trailing terminator.
std::string FromUtf16(std::string_view bytes) {
  // All trailing NULs are stripped, not just one. For example, the bytes "h\0i\0\0\0" become
  // L"hi\0", then L"hi", then "hi".
  std::wstring text = vp::Utf16LeBytesToWide(bytes);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return vp::WideToUtf8(text);
}

// Line ends shown as "\n" so that each datagram is one line.
std::string OneLine(std::string text) {
  // Both CR and LF are escaped, so "a\r\nb" prints as the six characters a\r\nb and the output
  // stays one line per datagram.
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Syslog datagrams are printed whole. The other kinds split at the first LF into a header and a
// body, and a datagram with no LF is printed unchanged, with no UTF-16 conversion. For debug, only
// a header ending in " W" marks a UTF-16LE body; etw bodies are always converted.
std::string Show(const std::string& kind, const std::string& datagram) {
  if (kind == "syslog") return OneLine(datagram);
  const std::size_t end = datagram.find('\n');
  if (end == std::string::npos) return OneLine(datagram);
  const std::string head = datagram.substr(0, end);
  const std::string body = datagram.substr(end + 1);
  if (kind == "debug") {
    const bool wide = head.size() >= 2 && head.compare(head.size() - 2, 2, " W") == 0;
    return head + ": " + OneLine(wide ? FromUtf16(body) : body);
  }
  return head + ": " + OneLine(FromUtf16(body));
}

int Run(int argc, char** argv) {
  // -1 means no limit on datagrams; with no --timeout the wait is vp::kInfinite.
  long count = -1;
  unsigned long timeoutMs = vp::kInfinite;
  int at = 1;
  int exitCode = 0;
  // An info option is recognised only as the very first argument.
  if (argc > 1 && cli::AnswerInfoOption(argv[1], "vexatrace", kUsage, exitCode)) return exitCode;
  // Options must come before the kind: the first argument not starting with "--" ends option
  // parsing.
  while (at < argc && std::strncmp(argv[at], "--", 2) == 0) {
    const std::string option = argv[at];
    if (option != "--count" && option != "--timeout") return UsageError("unknown option " + option);
    if (at + 1 >= argc) return UsageError(option + " needs a value");
    char* end = nullptr;
    const char* text = argv[at + 1];
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // strtoul would accept "-1" and wrap it to ULONG_MAX, so a leading '-' is refused here. An
    // empty value is refused because strtoul leaves end at the start, where *end is already '\0'.
    if (*text == '\0' || *text == '-' || *end != '\0')
      return UsageError("not a number for " + option + ": " + text);
    // The wait is a 32-bit count of milliseconds; a larger value must not be
    // cut to its low bits (4294967296 would end at once).
    const unsigned long most = option == "--count" ? static_cast<unsigned long>(LONG_MAX)
                                                   : static_cast<unsigned long>(UINT32_MAX);
    if (errno == ERANGE || value > most)
      return UsageError(option + " out of range (0 to " + std::to_string(most) + "): " + text);
    if (option == "--count") {
      count = static_cast<long>(value);
    } else {
      timeoutMs = value;
    }
    at += 2;
  }
  // With no kind at all, the usage text is shown instead of a specific complaint.
  if (argc - at == 0) return cli::MissingArguments(kUsage);
  if (argc - at != 2) return UsageError("expected a kind and where to listen");
  const std::string kind = argv[at];
  const std::string where = argv[at + 1];
  vp::DatagramReceiver receiver;
  vp::Result bound;
  if (kind == "syslog") {
    char* end = nullptr;
    const unsigned long port = std::strtoul(where.c_str(), &end, 10);
    // The empty string needs its own test, because strtoul("") sets end to a terminator. 0 and
    // 65536 are refused as ports.
    if (where.empty() || *end != '\0' || port == 0 || port > 65535)
      return UsageError("not a port number: " + where);
    bound = receiver.BindUdp(static_cast<std::uint16_t>(port));
  } else if (kind == "debug" || kind == "etw") {
    bound = receiver.BindUnix(where);
  } else {
    return UsageError("unknown kind " + kind);
  }
  if (bound != vp::kErrorSuccess) {
    // Only two bind results get an explanation; any other error prints just its number.
    const char* why = bound == vp::kErrorFileExists
                          ? ": the name holds something other than a socket"
                      : bound == vp::kErrorAlreadyExists ? ": another listener is there"
                                                         : "";
    std::fprintf(stderr, "vexatrace: cannot listen on %s%s (error %d)\n", where.c_str(), why,
                 static_cast<int>(bound));
    return kExitFailure;
  }
  // A count of 0 still binds, but it receives nothing and exits 0.
  for (long received = 0; count < 0 || received < count; ++received) {
    std::string datagram;
    // The cast cannot cut the value, because --timeout was capped at UINT32_MAX above.
    const vp::Result result = receiver.Receive(datagram, static_cast<vp::Dword>(timeoutMs));
    // A quiet period ends the trace normally with exit 0; any other receive error exits with
    // failure.
    if (result == vp::kErrorWaitTimeout) break;
    if (result != vp::kErrorSuccess) return kExitFailure;
    std::printf("%s\n", Show(kind, datagram).c_str());
    // Output that no longer arrives ends the trace (FinishOutput says why).
    if (!vexa::tools::OutputWritten()) return kExitFailure;
  }
  return 0;
}
}  // namespace

// FinishOutput receives Run's exit code and settles the final status.
int main(int argc, char** argv) {
  return vexa::tools::FinishOutput("vexatrace", Run(argc, argv));
}
