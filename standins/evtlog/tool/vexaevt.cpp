// vexaevt: writes, clears and lists events of the machine's event store.
//   vexaevt write --channel C [--provider P] --id N [--level L] [--task T] [--opcode O]
//                 [--keywords K] [--user SID] [--time T|--time ""] [--data k=v]...
//   vexaevt add-publisher P --message ID=TEXT...
//   vexaevt clear C
//   vexaevt retain C N
//   vexaevt list C
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/tool_cli.h"
#include "event_store.h"
#include "platform/system.h"
#include "tools/tool_output.h"
#include "wevtapi/winevt.h"

namespace {

using vexa::evtlog::EventRecord;
using vexa::evtlog::EventStore;

namespace cli = TelemetryCommonUtils::cli;

constexpr char kUsage[] =
    "usage: vexaevt write --channel C [--provider P] --id N [--level L] [--task T]\n"
    "                     [--opcode O] [--keywords K] [--user SID] [--time T] [--data k=v]...\n"
    "       vexaevt add-publisher P --message ID=TEXT...\n"
    "       vexaevt clear C\n"
    "       vexaevt retain C N\n"
    "       vexaevt list C\n";

int UsageError(const std::string& problem) { return cli::UsageError("vexaevt", problem); }
int BadValue(const std::string& option, const char* value) {
  return UsageError("bad value for " + option + ": " + value);
}

// Accepts a whole string of decimal digits, or hex after a "0x" prefix, no larger than `max`. A
// trailing character, an overflow or a value above `max` fails: "12x", "256" with max 255, or
// "99999999999999999999" (ERANGE). A leading '-' is refused up front because strtoull would
// otherwise accept it and negate the value.
bool Number(const char* text, std::uint64_t max, std::uint64_t& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  // With base 16, strtoull also skips the "0x" itself, so "0x1F" gives 31. "010" is read in base
  // 10 as 10, not as octal.
  const int base = std::strncmp(text, "0x", 2) == 0 ? 16 : 10;
  if (*text == '-') return false;
  const unsigned long long v = std::strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Turns a store error into a message on stderr, with a readable text for a missing channel and the
// numeric code otherwise. It returns 1 in both cases, so callers can use it directly as the exit
// code.
int Failed(const char* what, vexa::platform::Dword error) {
  if (error == ERROR_EVT_CHANNEL_NOT_FOUND) {
    std::fprintf(stderr, "vexaevt: %s: no such channel\n", what);
  } else {
    std::fprintf(stderr, "vexaevt: %s failed with error %u\n", what, error);
  }
  return 1;
}

// `argv` starts after the word "write", and every option takes exactly one value, so options are
// read in pairs. The time defaults to now and the computer to this machine. A repeated option
// overwrites its earlier value, except --data, which appends.
int Write(int argc, char** argv, EventStore& store) {
  EventRecord e;
  e.hasTime = true;
  e.time = vexa::evtlog::CurrentSystemTime();
  e.computer = vexa::platform::ComputerName();
  bool haveId = false;
  for (int i = 0; i < argc; ++i) {
    const std::string option = argv[i];
    // A last option with no value is refused before its value would be read past the end of
    // `argv`.
    if (i + 1 >= argc) return UsageError(option + " needs a value");
    const char* value = argv[++i];
    std::uint64_t n = 0;
    if (option == "--channel") {
      e.channel = value;
    } else if (option == "--provider") {
      e.provider = value;
      e.hasProvider = true;
    } else if (option == "--id") {
      if (!Number(value, UINT32_MAX, n)) return BadValue(option, value);
      e.eventId = static_cast<std::uint32_t>(n);
      haveId = true;
    } else if (option == "--level") {
      if (!Number(value, 255, n)) return BadValue(option, value);
      e.level = static_cast<std::uint32_t>(n);
    } else if (option == "--task") {
      if (!Number(value, 65535, n)) return BadValue(option, value);
      e.task = static_cast<std::uint32_t>(n);
    } else if (option == "--opcode") {
      if (!Number(value, 255, n)) return BadValue(option, value);
      e.opcode = static_cast<std::uint32_t>(n);
    } else if (option == "--keywords") {
      if (!Number(value, UINT64_MAX, n)) return BadValue(option, value);
      e.keywords = n;
    } else if (option == "--user") {
      e.userId = value;
    } else if (option == "--time") {
      // --time "" clears the default time, so the record carries none at all.
      e.hasTime = *value != '\0';
      if (e.hasTime && !vexa::evtlog::ParseSystemTime(value, e.time))
        return UsageError(std::string(value) + " is not a time (yyyy-mm-ddThh:mm:ss[.fffffff]Z)");
    } else if (option == "--data") {
      const char* eq = std::strchr(value, '=');
      // The key must be non-empty, but the value may be empty. The split is at the first '=', so
      // "a=b=c" gives key "a" and value "b=c", and "k=" gives key "k" and an empty value.
      if (eq == nullptr || eq == value) return BadValue(option, value);
      e.data.emplace_back(std::string(value, eq), std::string(eq + 1));
    } else {
      return UsageError("unknown option " + option);
    }
  }
  // These checks come after the loop, so --channel and --id may appear anywhere among the options.
  if (e.channel.empty()) return UsageError("write needs --channel");
  if (!haveId) return UsageError("write needs --id");
  std::uint64_t recordId = 0;
  if (auto r = store.Write(e, recordId); r != 0) return Failed("write", r);
  // On success only the record id the store assigned goes to stdout, so a script can capture it.
  std::printf("%llu\n", static_cast<unsigned long long>(recordId));
  return 0;
}

// `argv[0]` is the publisher name, followed by "--message ID=TEXT" pairs. Because the map is
// assigned by ID, a repeated ID keeps its last text.
int AddPublisher(int argc, char** argv, EventStore& store) {
  if (argc < 1 || *argv[0] == '\0') return UsageError("add-publisher needs a publisher name");
  std::map<std::uint32_t, std::string> messages;
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--message") != 0)
      return UsageError(std::string("unknown option ") + argv[i]);
    if (i + 1 >= argc) return UsageError("--message needs a value");
    const char* eq = std::strchr(argv[i + 1], '=');
    std::uint64_t id = 0;
    // The ID is the text before the first '=' and goes through Number, so "0x10=Hello" maps 16 to
    // "Hello". "=x" leaves an empty ID, which Number rejects.
    if (eq == nullptr ||
        !Number(std::string(static_cast<const char*>(argv[i + 1]), eq).c_str(), UINT32_MAX, id))
      return BadValue("--message", argv[i + 1]);
    messages[static_cast<std::uint32_t>(id)] = eq + 1;
  }
  if (auto r = store.AddPublisher(argv[0], messages); r != 0) return Failed("add-publisher", r);
  return 0;
}

// Existence is checked first so that a missing channel gets the "no such channel" message. EndRead
// runs whatever LoadChannel returned, before any failure is reported.
int List(const std::string& channel, EventStore& store) {
  if (!store.ChannelExists(channel)) return Failed(channel.c_str(), ERROR_EVT_CHANNEL_NOT_FOUND);
  std::vector<EventRecord> events;
  if (auto r = store.BeginRead(); r != 0) return Failed("list", r);
  const auto r = store.LoadChannel(channel, events);
  store.EndRead();
  if (r != 0) return Failed("list", r);
  for (const EventRecord& e : events) {
    // Each event prints on one line as "recordId time provider id=N level=N", followed by "
    // key=value" for each data item. A missing time or provider prints as "-".
    std::printf("%llu %s %s id=%u level=%u", static_cast<unsigned long long>(e.recordId),
                e.hasTime ? vexa::evtlog::FormatSystemTime(e.time).c_str() : "-",
                e.hasProvider ? e.provider.c_str() : "-", e.eventId, e.level);
    for (const auto& [k, v] : e.data) std::printf(" %s=%s", k.c_str(), v.c_str());
    std::printf("\n");
  }
  return 0;
}

// The command and its argument count are validated before the store is opened, so a usage error
// never touches the store.
int Run(int argc, char** argv) {
  if (argc < 2) return cli::MissingArguments(kUsage);
  const std::string command = argv[1];
  int exitCode = 0;
  if (cli::AnswerInfoOption(command, "vexaevt", kUsage, exitCode)) return exitCode;
  // clear and list take exactly one argument (argc 3) and retain takes two (argc 4). write and
  // add-publisher check their own arguments.
  const bool known = command == "write" || command == "add-publisher" ||
                     (command == "clear" && argc == 3) || (command == "retain" && argc == 4) ||
                     (command == "list" && argc == 3);
  if (!known) {
    if (command == "clear" || command == "retain" || command == "list")
      return UsageError(command + " takes " + (command == "retain" ? "2 arguments" : "1 argument"));
    return UsageError((command[0] == '-' ? "unknown option " : "unknown command ") + command);
  }
  std::uint64_t retainCount = 0;
  // The count is parsed before the store opens, so a bad count fails without side effects.
  if (command == "retain" && !Number(argv[3], UINT64_MAX, retainCount))
    return BadValue("retain", argv[3]);
  std::unique_ptr<EventStore> store;
  if (auto r = EventStore::Open(store); r != 0) return Failed("opening the event store", r);
  if (command == "write") return Write(argc - 2, argv + 2, *store);
  if (command == "add-publisher") return AddPublisher(argc - 2, argv + 2, *store);
  if (command == "clear") {
    if (auto r = store->Clear(argv[2]); r != 0) return Failed(argv[2], r);
    return 0;
  }
  if (command == "retain") {
    if (auto r = store->Retain(argv[2], retainCount); r != 0) return Failed(argv[2], r);
    return 0;
  }
  return List(argv[2], *store);
}
}  // namespace

int main(int argc, char** argv) {
  // Run's exit code passes through FinishOutput, which gets the last word on the process's result.
  return vexa::tools::FinishOutput("vexaevt", Run(argc, argv));
}
