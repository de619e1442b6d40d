// The facade's logger, shared by the facade, its objects and the cryptography
// library itself.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "CryptShim.h"
#include "CryptoLibrary.h"
#include "LogUtils/LogUtils.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace crypto {

namespace {

// Component name under which every line of the facade, its objects and the library is written to
// the journal.
constexpr const char kComponent[] = "telemetrycommonutils";

// Levels 1 and 3 are the library's error and warning levels; they share a journal severity with
// the facade's own constants, and every other level, info included, goes to the journal as Debug.
LogUtils::Severity JournalSeverity(int level) {
  switch (level) {
    case 1:
    case kCryptoLogError:
      return LogUtils::Error;
    case 3:
    case kCryptoLogWarning:
      return LogUtils::Warning;
    default:
      return LogUtils::Debug;
  }
}

// Every message reaches the journal first. It then goes to the console when the last configure
// gave no callback table, to the combined callback when the table has one, or else to the callback
// for its level; unknown levels and null entries stop after the journal.
void Deliver(const char* file, int line, int level, const char* message) {
  LogUtils::LogEvent(file, line, JournalSeverity(level), kComponent, getLogManager(),
                     LogUtils::GlobalMode)(nullptr, "%s", message);

  CryptoLogCallbacks table{};
  if (!CurrentLogCallbacks(table)) {
    // Errors go to stderr and everything else to stdout, flushed at once so the line is not left
    // in a buffer.
    std::FILE* stream = level == kCryptoLogError ? stderr : stdout;
    std::fprintf(stream, "%s\n", message);
    std::fflush(stream);
    return;
  }
  const std::wstring wide = vexa::platform::Utf8ToWide(message);
  if (table.combined != nullptr) {
    table.combined(level, wide.c_str());
    return;
  }
  void (*target)(const wchar_t*, const wchar_t*) = nullptr;
  switch (level) {
    case 1:
    case kCryptoLogError:
      target = table.error;
      break;
    case 2:
    case kCryptoLogInfo:
      target = table.info;
      break;
    case 3:
    case kCryptoLogWarning:
      target = table.warning;
      break;
    case 4:
    case kCryptoLogDebug:
      target = table.debug;
      break;
    default:
      return;
  }
  // Levels at or above kCryptoLogError are labelled as the facade's own; lower ones, the library's
  // 1 to 4, are labelled as the library's.
  const wchar_t* component = level >= kCryptoLogError ? L"Cryptshim" : L"CvnCryptC";
  if (target != nullptr) target(component, wide.c_str());
}

void LogV(const char* file, int line, int level, const char* format, va_list args) {
  char buffer[2048];
  // A null format is logged as an empty line rather than passed to the formatter.
  vexa::platform::FormatV(buffer, sizeof buffer, format != nullptr ? format : "", args);
  Deliver(file, line, level, buffer);
}

}  // namespace

void CryptoLogAt(const char* file, int line, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(file, line, level, format, args);
  va_end(args);
}

// Called back from the cryptography library's C code: nothing may escape.
extern "C" void CryptoLibraryLogger(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    LogV(__FILE__, __LINE__, level, format, args);
  } catch (...) {
    // A message that cannot be delivered is dropped.
  }
  // va_end comes after the catch, so the argument list is ended whether or not delivery threw.
  va_end(args);
}

}  // namespace crypto
}  // namespace TelemetryCommonUtils
