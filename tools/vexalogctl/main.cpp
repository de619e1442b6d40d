// vexalogctl: the logging configuration interface and the telemetry record
// channel of vexajournal.so from the command line, and a probe that logs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogUtils/LogUtils.h"
#include "LogUtils/TelemetryData.h"
#include "common/tool_cli.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tools/tool_output.h"

namespace vp = vexa::platform;
using LogUtils::ConfigOptions::CONFIG_OPTION;

namespace {

// Exit code for a command whose arguments parsed but whose library call failed; usage problems go
// through UsageError instead.
constexpr int kExitFailure = 1;

// Printed by MissingArguments and by the info options in Run. The option numbers listed here must
// match the order of kNames in ParseOption.
const char kUsage[] =
    "usage: vexalogctl <command> ...\n"
    "\n"
    "  set    TOPIC OPTION VALUE      write one option (SetLogConfigForTopic)\n"
    "  get    TOPIC OPTION            print one option (GetLogConfigForTopic)\n"
    "  topic  TOPIC TYPE FILE FORMAT FILTER ENCODING MAXSIZE MAXFILESIZE LIMITSIZE\n"
    "                                 write a complete topic; \"-\" for FILE, FORMAT or\n"
    "                                 FILTER passes none (the default)\n"
    "  exists TOPIC                   exit 0 when the topic exists, 1 otherwise\n"
    "  delete TOPIC                   delete the topic\n"
    "  mode   [0|1|2]                 set the global logging mode, or print whether it\n"
    "                                 is asynchronous\n"
    "  record OWNER PATH=VALUE...     log one telemetry record\n"
    "  text   [--narrow] TOPIC TEXT   log a ready-made telemetry text\n"
    "  log    [--count N] [--threads T] [--interval MS] [--hold MS]\n"
    "         SEVERITY COMPONENT TEXT\n"
    "                                 log N lines per thread in logging mode 2, each\n"
    "                                 \"TEXT <thread>.<number>\", every MS milliseconds,\n"
    "                                 then wait MS milliseconds before returning\n"
    "\n"
    "OPTION is a number or a name: type 1, filename 2, filter 3, encoding 4, format 5,\n"
    "maxfilesize 6, maxsize 7, disabled 8, limitsize 9. SEVERITY is a name (Error,\n"
    "Warning, Info, ...) or a number 0-7. The machine root is $VEXA_ROOT.\n";

// Every parse failure in this file goes through here, so they all share the CLI helper's message
// format and exit code.
int UsageError(const std::string& problem) {
  return TelemetryCommonUtils::cli::UsageError("vexalogctl", problem);
}
int ArgumentCount(const char* command, const char* expected) {
  return UsageError(std::string(command) + " takes " + expected);
}
int BadValue(const char* what, const char* value) {
  return UsageError(std::string("bad ") + what + ": " + value);
}

// Takes the whole text as one unsigned 32-bit number in any base strtoull accepts with base 0, so
// "12", "0x10" (16) and "010" (8, octal) all parse. Trailing characters, values above 0xFFFFFFFF
// and a leading '-' are refused; without the '-' check, strtoull would turn "-1" into a huge
// value.
bool ParseNumber(const char* text, std::uint32_t& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (*end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Names are matched without regard to case and map to their position plus one, so "filter" gives 3
// and "LimitSize" gives 9. Anything else must be a number, which is passed through without a range
// check.
bool ParseOption(const char* text, CONFIG_OPTION& out) {
  static const char* const kNames[] = {"type",        "filename", "filter",   "encoding", "format",
                                       "maxfilesize", "maxsize",  "disabled", "limitsize"};
  for (int i = 0; i < 9; ++i) {
    if (vp::EqualsNoCase(std::string_view(text), kNames[i])) {
      out = static_cast<CONFIG_OPTION>(i + 1);
      return true;
    }
  }
  std::uint32_t number = 0;
  if (!ParseNumber(text, number)) return false;
  out = static_cast<CONFIG_OPTION>(number);
  return true;
}

// Encoding, maxfilesize, maxsize, disabled and limitsize (4 and 6-9) carry numbers. Type,
// filename, filter and format (1, 2, 3 and 5), and any other number, are handled as text by Set
// and Get.
bool IsNumberOption(CONFIG_OPTION option) {
  return option == 4 || option == 6 || option == 7 || option == 8 || option == 9;
}

// A number is tried first and must be 0-7. Otherwise the name's position in kNames is the
// severity, so "Info" gives 6 and "error" gives 3.
bool ParseSeverity(const char* text, LogUtils::Severity& out) {
  std::uint32_t number = 0;
  if (ParseNumber(text, number)) {
    if (number > 7) return false;
    out = static_cast<LogUtils::Severity>(number);
    return true;
  }
  static const char* const kNames[] = {"Emergency", "Alert",  "CriticalError", "Error",
                                       "Warning",   "Notice", "Info",          "Debug"};
  for (int i = 0; i < 8; ++i) {
    if (vp::EqualsNoCase(std::string_view(text), kNames[i])) {
      out = static_cast<LogUtils::Severity>(i);
      return true;
    }
  }
  return false;
}

std::wstring Wide(const char* text) { return vp::Utf8ToWide(text); }

// argv holds TOPIC, OPTION and VALUE, because Run has already stripped the command name. The
// option chooses the overload of SetLogConfigForTopic, so "set T maxsize 100" writes the number
// 100 while "set T filename 100" writes the text "100".
int Set(int argc, char** argv) {
  if (argc != 3) return ArgumentCount("set", "TOPIC OPTION VALUE");
  CONFIG_OPTION option;
  if (!ParseOption(argv[1], option)) return BadValue("option", argv[1]);
  const std::wstring topic = Wide(argv[0]);
  bool ok;
  if (IsNumberOption(option)) {
    std::uint32_t value = 0;
    if (!ParseNumber(argv[2], value)) return BadValue("number", argv[2]);
    ok = LogUtils::SetLogConfigForTopic(topic.c_str(), option, value);
  } else {
    ok = LogUtils::SetLogConfigForTopic(topic.c_str(), option, Wide(argv[2]).c_str());
  }
  if (!ok) std::fprintf(stderr, "vexalogctl: the option was not written\n");
  return ok ? 0 : kExitFailure;
}

int Get(int argc, char** argv) {
  if (argc != 2) return ArgumentCount("get", "TOPIC OPTION");
  CONFIG_OPTION option;
  if (!ParseOption(argv[1], option)) return BadValue("option", argv[1]);
  const std::wstring topic = Wide(argv[0]);
  std::int32_t result;
  if (IsNumberOption(option)) {
    std::uint32_t value = 0;
    result = LogUtils::GetLogConfigForTopic(topic.c_str(), option, value);
    if (result == 0) std::printf("%u\n", value);
  } else {
    // Text options take two calls. The first, with no buffer, learns the length; the second passes
    // a buffer one wider than that length, with its full size, leaving room for a terminator. The
    // second call is made after a result of 0 or 234 from the first; any other result is reported
    // as the error.
    std::uint32_t size = 0;
    result = LogUtils::GetLogConfigForTopic(topic.c_str(), option, nullptr, size);
    if (result == 0 || result == 234) {
      std::vector<wchar_t> buffer(size + 1);
      size = static_cast<std::uint32_t>(buffer.size());
      result = LogUtils::GetLogConfigForTopic(topic.c_str(), option, buffer.data(), size);
      if (result == 0) std::printf("%s\n", vp::WideToUtf8(buffer.data()).c_str());
    }
  }
  // On failure the library's result is printed unchanged and turned into exit code 1.
  if (result != 0) std::fprintf(stderr, "vexalogctl: error %d\n", static_cast<int>(result));
  return result == 0 ? 0 : kExitFailure;
}

// argv is TOPIC TYPE FILE FORMAT FILTER ENCODING MAXSIZE MAXFILESIZE LIMITSIZE. The library call
// takes file, format and filter before encoding and type, so its argument order differs from the
// command line's.
int Topic(int argc, char** argv) {
  if (argc != 9) return ArgumentCount("topic", "9 arguments");
  std::uint32_t type, encoding, maxsize, maxfilesize, limitsize;
  if (!ParseNumber(argv[1], type) || !ParseNumber(argv[5], encoding) ||
      !ParseNumber(argv[6], maxsize) || !ParseNumber(argv[7], maxfilesize) ||
      !ParseNumber(argv[8], limitsize)) {
    return UsageError("topic: TYPE, ENCODING, MAXSIZE, MAXFILESIZE and LIMITSIZE are numbers");
  }
  // Maps "-" to a null pointer. Otherwise the converted text is kept in storage, whose buffer must
  // outlive the call below; that is why file, format and filter are declared in this scope.
  auto optional = [](const char* text, std::wstring& storage) -> const wchar_t* {
    if (std::strcmp(text, "-") == 0) return nullptr;
    storage = vp::Utf8ToWide(text);
    return storage.c_str();
  };
  std::wstring file, format, filter;
  const std::wstring topic = Wide(argv[0]);
  // Limitsize becomes a flag: any nonzero value means true. The call's outcome is not checked, so
  // this command exits 0 once its arguments parse.
  LogUtils::SetLogConfigForTopic(topic.c_str(), optional(argv[2], file), optional(argv[3], format),
                                 optional(argv[4], filter), static_cast<int>(encoding),
                                 static_cast<int>(type), maxsize, maxfilesize, limitsize != 0);
  return 0;
}

// argv[0] is the record name (OWNER) and the rest are pairs. Every pair is checked before
// getITelemetryData is asked for a data object, so a bad argument returns before any object is
// obtained.
int Record(int argc, char** argv) {
  if (argc < 1) return ArgumentCount("record", "a record name and NAME=VALUE pairs");
  for (int i = 1; i < argc; ++i)
    if (std::strchr(argv[i], '=') == nullptr) return BadValue("NAME=VALUE pair", argv[i]);
  LogUtils::Telemetry::ITelemetryData* data = getITelemetryData();
  if (data == nullptr) return kExitFailure;
  for (int i = 1; i < argc; ++i) {
    // Splits at the first '=', so "a=b=c" sets a to "b=c" and "a=" sets a to an empty value.
    const char* equals = std::strchr(argv[i], '=');
    data->set(vp::Utf8ToWide(std::string_view(argv[i], equals - argv[i])).c_str(),
              Wide(equals + 1).c_str());
  }
  log_telemetry_data(Wide(argv[0]).c_str(), data);
  // The data object is given back with release once the record has been logged.
  data->release();
  return 0;
}

// --narrow is recognised only as the first argument. With it, the text goes to log_telemetry_dataA
// as the bytes given; without it, the text is converted to wide text first.
int Text(int argc, char** argv) {
  bool narrow = false;
  if (argc > 0 && std::strcmp(argv[0], "--narrow") == 0) {
    narrow = true;
    --argc;
    ++argv;
  }
  if (argc != 2) return ArgumentCount("text", "NAME TEXT");
  if (narrow) {
    log_telemetry_dataA(Wide(argv[0]).c_str(), argv[1]);
  } else {
    log_telemetry_dataW(Wide(argv[0]).c_str(), Wide(argv[1]).c_str());
  }
  return 0;
}

// Options come first, each starting with "--" and taking the next argument as its value; the first
// argument not starting with "--" ends them. The defaults log one line from one thread with no
// pauses.
int Log(int argc, char** argv) {
  std::uint32_t count = 1, threads = 1, interval = 0, hold = 0;
  while (argc > 0 && std::strncmp(argv[0], "--", 2) == 0) {
    if (argc < 2) return UsageError(std::string(argv[0]) + " needs a value");
    std::uint32_t* target = std::strcmp(argv[0], "--count") == 0      ? &count
                            : std::strcmp(argv[0], "--threads") == 0  ? &threads
                            : std::strcmp(argv[0], "--interval") == 0 ? &interval
                            : std::strcmp(argv[0], "--hold") == 0     ? &hold
                                                                      : nullptr;
    if (target == nullptr) return UsageError(std::string("unknown option ") + argv[0]);
    if (!ParseNumber(argv[1], *target)) return BadValue(argv[0], argv[1]);
    argc -= 2;
    argv += 2;
  }
  LogUtils::Severity severity;
  if (argc != 3) return ArgumentCount("log", "SEVERITY TOPIC TEXT");
  if (!ParseSeverity(argv[0], severity)) return BadValue("severity", argv[0]);
  // Checked after the remaining arguments, so usage mistakes there are reported first. A count of
  // 0 is allowed and logs nothing.
  if (threads == 0 || threads > 256) return UsageError("--threads takes 1 to 256");
  const std::string component = argv[1];
  const std::wstring text = Wide(argv[2]);
  // Each thread logs count lines numbered from 1. With --count 2 --threads 3 and TEXT "hi", six
  // lines are logged: "hi 1.1", "hi 1.2", "hi 2.1" and so on. The sleep is skipped after the last
  // line, so count lines take count - 1 pauses.
  auto body = [&](unsigned thread) {
    for (std::uint32_t n = 1; n <= count; ++n) {
      LogUtils::LogEvent(__FILE__, __LINE__, severity, component.c_str(), getLogManager(),
                         LogUtils::GlobalMode)(nullptr, L"%s %u.%u", text.c_str(), thread, n);
      if (interval != 0 && n != count) vp::SleepMs(interval);
    }
  };
  std::vector<std::thread> workers;
  // The calling thread is number 1 and runs the body itself, so threads - 1 workers are started,
  // numbered from 2.
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(body, t + 1);
  body(1);
  for (auto& worker : workers) worker.join();
  // The hold starts after every worker has joined, keeping the process alive after its last line
  // is logged.
  if (hold != 0) vp::SleepMs(hold);
  return 0;
}

// argv[1] is the command. After the shift, argv points at that command's own arguments, so each
// handler indexes them from 0.
int Run(int argc, char** argv) {
  if (argc < 2) return TelemetryCommonUtils::cli::MissingArguments(kUsage);
  const std::string command = argv[1];
  int exitCode = 0;
  if (TelemetryCommonUtils::cli::AnswerInfoOption(command, "vexalogctl", kUsage, exitCode))
    return exitCode;
  argc -= 2;
  argv += 2;
  if (command == "set") return Set(argc, argv);
  if (command == "get") return Get(argc, argv);
  if (command == "topic") return Topic(argc, argv);
  if (command == "exists") {
    if (argc != 1) return ArgumentCount("exists", "TOPIC");
    return LogUtils::DoesExistLogConfigForTopic(Wide(argv[0]).c_str()) ? 0 : kExitFailure;
  }
  if (command == "delete") {
    if (argc != 1) return ArgumentCount("delete", "TOPIC");
    LogUtils::DeleteLogConfigForTopic(Wide(argv[0]).c_str());
    return 0;
  }
  if (command == "mode") {
    // With no argument, mode only reports. With one, the argument must be 0, 1 or 2 and is written
    // as the global logging mode.
    if (argc == 0) {
      std::printf("%s\n",
                  LogUtils::IsGlobalLoggingModeAsynchronous() ? "asynchronous" : "synchronous");
      return 0;
    }
    std::uint32_t mode = 0;
    if (argc != 1) return ArgumentCount("mode", "at most one MODE");
    if (!ParseNumber(argv[0], mode) || mode > 2) return BadValue("mode (0, 1 or 2)", argv[0]);
    const bool ok = LogUtils::SetGlobalLoggingMode(static_cast<LogUtils::LoggingMode>(mode));
    if (!ok) std::fprintf(stderr, "vexalogctl: the log key is missing or cannot be written\n");
    return ok ? 0 : kExitFailure;
  }
  if (command == "record") return Record(argc, argv);
  if (command == "text") return Text(argc, argv);
  if (command == "log") return Log(argc, argv);
  // An unrecognised first word starting with '-' is reported as an option, anything else as a
  // command.
  return UsageError((command[0] == '-' ? "unknown option " : "unknown command ") + command);
}
}  // namespace

// FinishOutput receives Run's exit code, and its result becomes the process's exit status.
int main(int argc, char** argv) {
  return vexa::tools::FinishOutput("vexalogctl", Run(argc, argv));
}
