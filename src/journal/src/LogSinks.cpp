// The syslog, debugger-output and ETW sinks.
#include "LogSinks.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "Journal.h"
#include "platform/module.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace LogUtils {

namespace vp = vexa::platform;

namespace {
// Indexed by the event's month minus one in SyslogSink::write; a month outside 1 to 12 falls back
// to index 0, so the header then reads "Jan".
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The line, "\n" and a terminator as UTF-16LE bytes, whatever the section's
// encoding.
std::string utf16Payload(const ILogSinkStreamer& streamer) {
  // The line is streamed as narrow text and converted afterwards, so ETW always receives UTF-16LE
  // and the section's encoding is never consulted here.
  std::string line;
  StringOStream out(line);
  streamer.stream(out);
  line += '\n';
  std::string payload = vp::Utf8ToUtf16LeBytes(line);
  // Two zero bytes make a UTF-16 terminator; they count in payload.size(), so both the classic and
  // the manifest record carry it.
  payload.append(2, '\0');
  return payload;
}

// ---------------------------------------------------------------------------
// The process's trace providers: registered on the first ETW write, never
// unregistered (other threads may write while the process exits).

constexpr vp::TraceGuid kClassicControlGuid = {
    0xFBD99D6C, 0x0C6B, 0x4172, {0x9E, 0x4A, 0xD6, 0x13, 0x85, 0x4B, 0xD5, 0xCB}};
constexpr vp::TraceGuid kClassicEventClassGuid = {
    0x614E4712, 0x739A, 0x430F, {0xBE, 0xEB, 0x72, 0x4A, 0x95, 0xA7, 0x77, 0x2C}};
constexpr vp::TraceGuid kManifestProviderGuid = {
    0x8DB5C489, 0x540B, 0x494B, {0xB8, 0x6F, 0xB8, 0x4B, 0xF1, 0x4D, 0xE1, 0x1B}};
constexpr std::uint8_t kClassicEventType = 10;
constexpr std::uint16_t kManifestEventId = 10;
constexpr std::uint8_t kLevelNone = 255;

// Shared by the provider callbacks, the first registration and every writing thread, hence the
// atomics; classicRegistration is read only by the test reset.
struct EtwRegistration {
  std::atomic<vp::TraceHandle> classicRegistration{0};
  std::atomic<vp::TraceHandle> loggerHandle{0};
  std::atomic<std::uint8_t> classicLevel{0};
  std::atomic<vp::TraceHandle> manifestHandle{0};
  std::atomic<std::uint8_t> manifestLevel{kLevelNone};
  std::atomic<vp::EventWriteFunction> eventWrite{nullptr};  // set by the registration
  vp::Mutex controlMutex;                      // one control request at a time
  vp::Mutex registerMutex;                     // one registration, by the first write
  std::atomic<bool> registered{false};
};

EtwRegistration& etw() {
  // Allocated once and never deleted, so it outlives static destruction and callbacks or writes
  // during process exit still find it.
  static auto* const registration = new EtwRegistration();
  return *registration;
}

// Classic control callback, given this registration as context. Enabling attaches one session's
// logger: a logger handle of 0 returns the last error, and a different session is refused with
// busy while one is attached. The same session enabling again only updates the level.
vp::Dword classicControl(vp::Dword request, void* context, vp::Dword* /*reserved*/, void* buffer) {
  auto* registration = static_cast<EtwRegistration*>(context);
  vp::MutexLock guard(registration->controlMutex);
  if (request == vp::kTraceEnableEvents) {
    const vp::TraceHandle logger = vp::GetTraceLoggerHandle(buffer);
    if (logger == 0) return vp::GetLastError();
    const vp::TraceHandle current = registration->loggerHandle.load();
    if (current != 0 && current != logger) return vp::kErrorBusy;
    const std::uint8_t level = vp::GetTraceEnableLevel(logger);
    // A session enabled at level 0 is stored as kLevelNone, which EtwSink::write then compares
    // against the event's severity.
    registration->classicLevel.store(level == 0 ? kLevelNone : level);
    registration->loggerHandle.store(logger);
    return vp::kErrorSuccess;
  }
  // Only the attached logger can detach; it clears the handle, so classic writes stop.
  if (request == vp::kTraceDisableEvents) {
    const vp::TraceHandle logger = vp::GetTraceLoggerHandle(buffer);
    if (logger != registration->loggerHandle.load()) return vp::kErrorInvalidHandle;
    registration->loggerHandle.store(0);
    registration->classicLevel.store(kLevelNone);
    return vp::kErrorSuccess;
  }
  return vp::kErrorInvalidParameter;
}

// Manifest enable callback: isEnabled 1 stores the session's level, 0 stores kLevelNone, and any
// other value leaves the level as it was.
void manifestEnable(const vp::TraceGuid* /*source*/, vp::Dword isEnabled, std::uint8_t level,
                    std::uint64_t /*any*/, std::uint64_t /*all*/, void* /*filter*/, void* context) {
  auto* registration = static_cast<EtwRegistration*>(context);
  if (isEnabled == 1) {
    registration->manifestLevel.store(level);
  } else if (isEnabled == 0) {
    registration->manifestLevel.store(kLevelNone);
  }
}

// Double-checked registration: the acquire load pairs with the release store below, so a thread
// that sees registered also sees the handles and eventWrite. The relaxed re-check is ordered by
// registerMutex.
EtwRegistration& registeredEtw() {
  EtwRegistration& registration = etw();
  if (registration.registered.load(std::memory_order_acquire)) return registration;
  vp::MutexLock guard(registration.registerMutex);
  if (registration.registered.load(std::memory_order_relaxed)) return registration;
  // Entry points are looked up at run time; when they are missing, the manifest provider stays
  // unregistered and eventWrite stays null, so only classic records are written.
  const auto eventRegister = reinterpret_cast<vp::EventRegisterFunction>(
      vp::SystemEntryPoint("advapi32", "EventRegister"));
  registration.eventWrite.store(
      reinterpret_cast<vp::EventWriteFunction>(vp::SystemEntryPoint("advapi32", "EventWrite")));
  vp::TraceHandle classic = 0;
  if (vp::RegisterTraceGuids(&classicControl, &registration, kClassicControlGuid,
                             kClassicEventClassGuid, classic) == vp::kErrorSuccess) {
    registration.classicRegistration.store(classic);
  }
  if (eventRegister != nullptr) {
    vp::TraceHandle handle = 0;
    if (eventRegister(&kManifestProviderGuid, &manifestEnable, &registration, &handle) ==
        vp::kErrorSuccess) {
      registration.manifestHandle.store(handle);
    }
  }
  // Set even when both registrations failed, so a failure is not retried on every write.
  registration.registered.store(true, std::memory_order_release);
  return registration;
}
}  // namespace

// ---------------------------------------------------------------------------
// Syslog

SyslogSink::Destination SyslogSink::destinationOf(const ConfigurationSection& section) {
  // Without a "server" value, valid stays false and write sends nothing.
  Destination destination;
  const wchar_t* server = section.lookup(L"server");
  if (server != nullptr) {
    destination.valid = vp::ParseIPv4Address(vp::WideToUtf8(server), destination.address);
  }
  // Only the low 16 bits are kept, so a port of 65536 becomes 0 and then the default 514.
  const std::uint16_t port =
      static_cast<std::uint16_t>(parseDecimal(section.lookup(L"port")) & 0xFFFFu);
  destination.port = port == 0 ? kDefaultPort : port;
  return destination;
}

std::unique_ptr<SyslogSink> SyslogSink::fromSection(const ConfigurationSection& section) {
  return std::make_unique<SyslogSink>(destinationOf(section));
}

bool SyslogSink::write(const ILogSinkStreamer& streamer) {
  // The only path that returns false; a failed send below still returns true.
  if (!destination_.valid) return false;
  const LogEvent& event = streamer.event();
  const vp::SystemTime& t = event.time();
  const unsigned month = t.month >= 1 && t.month <= 12 ? t.month - 1u : 0u;
  char header[128];
  // PRI is the severity plus 8, so a severity value of 3 gives "<11>"; %15s right-aligns the
  // computer name in at least 15 columns.
  const std::size_t headerLength = vp::Format(
      header, sizeof header, "<%1u> %s %2u %02u:%02u:%02u %15s ",
      static_cast<unsigned>(event.severity()) + 8u, kMonths[month], unsigned(t.day),
      unsigned(t.hour), unsigned(t.minute), unsigned(t.second), vp::ComputerName().c_str());
  std::string datagram(header, headerLength);
  StringOStream out(datagram);
  streamer.stream(out);
  // Cuts the datagram to 1024 bytes counting the header, so a long line loses its end.
  if (datagram.size() > kMaxDatagram) datagram.resize(kMaxDatagram);
  (void)vp::SendUdpDatagram(destination_.address, destination_.port, datagram);
  return true;
}

// ---------------------------------------------------------------------------
// Debugger output

bool DebugStringSink::write(const ILogSinkStreamer& streamer) {
  std::string line;
  StringOStream out(line);
  streamer.stream(out);
  line += '\n';
  // Only a UNICODE section is converted to wide text; every other encoding sends the streamed
  // bytes unchanged.
  if (encoding_ == EncodingUnicode) {
    vp::OutputDebugTextW(vp::Utf8ToWide(line));
  } else {
    vp::OutputDebugTextA(line);
  }
  return true;
}

// ---------------------------------------------------------------------------
// ETW

bool EtwSink::write(const ILogSinkStreamer& streamer) {
  // The first ETW write of the process registers both providers here.
  EtwRegistration& registration = registeredEtw();
  const auto severity = static_cast<std::uint32_t>(streamer.event().severity());
  const vp::TraceHandle logger = registration.loggerHandle.load();
  // A provider takes the event only while a session is attached and its level is at least the
  // severity; when neither does, the line is never formatted.
  const bool classic = logger != 0 && registration.classicLevel.load() >= severity;
  const vp::TraceHandle manifestHandle = registration.manifestHandle.load();
  const bool manifest = manifestHandle != 0 && registration.manifestLevel.load() >= severity;
  if (!classic && !manifest) return true;

  const std::string payload = utf16Payload(streamer);
  if (classic) {
    // The header's size field has 16 bits: a longer record is not written.
    const std::size_t size = sizeof(vp::TraceEventHeader) + payload.size();
    if (size <= 0xFFFF) {
      alignas(vp::TraceEventHeader) char onStack[1024];
      std::unique_ptr<char[]> onHeap;
      char* record = onStack;
      // Records over 1024 bytes come from the heap; a failed allocation skips only the classic
      // record, and the manifest write below still happens.
      if (size > sizeof onStack) {
        onHeap.reset(new (std::nothrow) char[size]);
        record = onHeap.get();
      }
      if (record != nullptr) {
        // Value-initialized so every header field not set below is zero; the payload is copied
        // directly after the header.
        auto* header = new (record) vp::TraceEventHeader();
        header->size = static_cast<std::uint16_t>(size);
        header->classType = kClassicEventType;
        header->classLevel = static_cast<std::uint8_t>(severity);
        header->classVersion = 0;
        header->flags = vp::kTraceFlagTracedGuid | vp::kTraceFlagUseGuidPtr;
        header->guidPtr = &kClassicEventClassGuid;
        std::memcpy(record + sizeof(vp::TraceEventHeader), payload.data(), payload.size());
        (void)vp::TraceEvent(logger, header);
      }
    }
  }
  // The manifest event reuses the same payload as its single data item.
  const vp::EventWriteFunction eventWrite = registration.eventWrite.load();
  if (manifest && eventWrite != nullptr) {
    vp::EventDescriptor descriptor;
    descriptor.id = kManifestEventId;
    vp::EventDataDescriptor data;
    data.ptr = reinterpret_cast<std::uintptr_t>(payload.data());
    data.size = static_cast<std::uint32_t>(payload.size());
    (void)eventWrite(manifestHandle, &descriptor, 1, &data);
  }
  return true;
}

#if VEXA_TEST_HOOKS
// Holds registerMutex so it cannot overlap a first registration. exchange(0) makes each handle
// unregister once, and clearing registered last makes the next write register afresh.
void ResetEtwForTesting() {
  EtwRegistration& registration = etw();
  vp::MutexLock guard(registration.registerMutex);
  if (!registration.registered.load()) return;
  if (const vp::TraceHandle classic = registration.classicRegistration.exchange(0)) {
    (void)vp::UnregisterTraceGuids(classic);
  }
  if (const vp::TraceHandle manifest = registration.manifestHandle.exchange(0)) {
    const auto eventUnregister = reinterpret_cast<vp::EventUnregisterFunction>(
        vp::SystemEntryPoint("advapi32", "EventUnregister"));
    if (eventUnregister != nullptr) (void)eventUnregister(manifest);
  }
  registration.loggerHandle.store(0);
  // Reset to 0, the value a fresh registration starts with, not kLevelNone.
  registration.classicLevel.store(0);
  registration.manifestLevel.store(kLevelNone);
  registration.eventWrite.store(nullptr);
  registration.registered.store(false);
}
#endif

}  // namespace LogUtils
