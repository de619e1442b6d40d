// Small pieces of the updater's agent binding: the passphrase digest, the
// agent log lines ("HA_<LEVEL>:\t<message>") and their sink, and the wide-text
// helpers of the framework COM wrapper.
#pragma once

#include <cstddef>
#include <string>

namespace Telemetry {

// Agent log levels.
enum AgentLogLevel { kAgentError = 0, kAgentWarning = 1, kAgentInfo = 2, kAgentDebug = 3 };

// The updater's plug-in key under the agent, which holds its "AuthorizationHash".
constexpr wchar_t kUpdaterSoftwareId[] = L"VEXAUPDT1000";

// 64 fresh bytes and their digest under the updater's key (never created).
[[nodiscard]] bool generatePassphraseAndSaveToRegistry();

using AgentLogSink = void (*)(int level, const std::wstring& text);
// Null drops every agent line.
void SetAgentLogSink(AgentLogSink sink);
AgentLogSink GetAgentLogSink();

// Formats into a buffer of exactly the needed size, prefixes "HA_<LEVEL>:\t"
// and hands the wide text to the sink.
void printAgentMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the text to the product log as data: severity 3 for level 0, else 7.
void agentLogCallback(int level, const std::wstring& text);

// The text an LPCException is logged with.
std::string LpcExceptionText(const char* message);

// 0 when `text` begins with `prefix` without regard to case; else -1 or 1 by
// the first differing upper-cased character. Null counts as empty.
int startsWithNoCase(const wchar_t* text, const wchar_t* prefix);
// Appends at most capacity - length - 1 characters and terminates.
void appendBounded(wchar_t* destination, std::size_t capacity, const wchar_t* source);
// A heap copy (delete[]) including the terminator; null in, null out.
wchar_t* duplicateWide(const wchar_t* text);

}  // namespace Telemetry
