// Trace providers and the in-process trace-session controller.
#include "platform/trace.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/module.h"
#include "platform/sync.h"

namespace vexa::platform {

namespace {

// Copied out of the map under the mutex, so its callback can run after the lock is released.
struct ClassicProvider {
  TraceControlCallback callback = nullptr;
  void* context = nullptr;
  TraceGuid controlGuid;
  TraceGuid eventClass;
};

struct ManifestProvider {
  EventEnableCallback callback = nullptr;
  void* context = nullptr;
  TraceGuid guid;
};

// The controller's state. Never destroyed: providers may write from other
// threads while the process exits.
struct Sessions {
  Mutex mutex;
  std::map<TraceHandle, ClassicProvider> classic;    // by registration handle
  std::map<TraceHandle, ManifestProvider> manifest;  // by registration handle
  // Filled by auto-enable at registration and by ControlTraceProvider enable requests.
  // GetTraceEnableLevel reads it and answers 0 for a logger that is not in it.
  std::map<TraceHandle, std::uint8_t> loggerLevels;  // by logger handle
  std::map<int, TraceConsumer> consumers;
  // One counter serves both registration and logger handles, so the two kinds never share a value
  // and none is 0, which TraceEvent treats as no handle.
  TraceHandle nextHandle = 0x1000;
  int nextConsumer = 1;
};

Sessions& State() {
  static Sessions* const sessions = new Sessions();
  return *sessions;
}

// VEXA_ETW_LEVEL: the level every provider is enabled with as it registers.
bool AutoEnableLevel(std::uint8_t& level) {
  const char* text = std::getenv("VEXA_ETW_LEVEL");
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // The whole text must be a decimal number in 0..255: "4" gives 4, while "4x", "-1" and "256"
  // give false and leave level unchanged.
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 255) return false;
  level = static_cast<std::uint8_t>(value);
  return true;
}

// One datagram to VEXA_ETW_SESSION; the socket is made once and kept.
void SendToSessionSocket(const TraceRecord& record) {
  const char* name = std::getenv("VEXA_ETW_SESSION");
  if (name == nullptr || name[0] == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, so a name of exactly sizeof sun_path bytes
  // is dropped, not cut short.
  if (std::strlen(name) >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, name);
  // Created on the first record that gets this far. If creation fails, the negative value is kept
  // and every later record returns here.
  static const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sender < 0) return;
  char head[96];
  // A header line of kind, braced GUID, type or id, level and payload byte count comes first, so a
  // reader can split at the first newline and knows how many bytes follow.
  const int length =
      std::snprintf(head, sizeof head, "%s %s %u %u %zu\n", record.classic ? "classic" : "manifest",
                    TraceGuidText(record.guid).c_str(), unsigned(record.typeOrId),
                    unsigned(record.level), record.payload.size());
  std::string datagram(head, static_cast<std::size_t>(length));
  datagram += record.payload;
  (void)::sendto(sender, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void Deliver(const TraceRecord& record) {
  // Consumers and the socket send may change errno, so it is put back and the caller of the write
  // sees its own value.
  const int savedErrno = errno;
  std::vector<TraceConsumer> consumers;
  {
    Sessions& s = State();
    MutexLock lock(s.mutex);
    // Consumers are called from this copy after the mutex is released, so a consumer removed
    // meanwhile may still get this record.
    for (const auto& entry : s.consumers) consumers.push_back(entry.second);
  }
  for (const auto& consumer : consumers) consumer(record);
  SendToSessionSocket(record);
  errno = savedErrno;
}
}  // namespace

bool operator==(const TraceGuid& a, const TraceGuid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

std::string TraceGuidText(const TraceGuid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.data1), unsigned(g.data2), unsigned(g.data3), g.data4[0], g.data4[1],
                g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

Dword RegisterTraceGuids(TraceControlCallback callback, void* context, const TraceGuid& controlGuid,
                         const TraceGuid& eventClass, TraceHandle& registration) {
  if (callback == nullptr) return kErrorInvalidParameter;
  Sessions& s = State();
  TraceHandle logger = 0;
  std::uint8_t level = 0;
  // Read before taking the mutex. When it is set, a fresh logger handle carrying that level is
  // recorded next to the registration.
  const bool enable = AutoEnableLevel(level);
  {
    MutexLock lock(s.mutex);
    registration = s.nextHandle++;
    s.classic[registration] = ClassicProvider{callback, context, controlGuid, eventClass};
    if (enable) {
      logger = s.nextHandle++;
      s.loggerLevels[logger] = level;
    }
  }
  // The callback runs outside the mutex with a buffer naming the new logger, so it can call
  // GetTraceLoggerHandle and GetTraceEnableLevel. Its return value is ignored.
  if (enable) {
    TraceControlBuffer buffer{logger};
    (void)callback(kTraceEnableEvents, context, nullptr, &buffer);
  }
  return kErrorSuccess;
}

TraceHandle GetTraceLoggerHandle(void* buffer) {
  if (buffer == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // A zero handle sets the last error but is still returned, so callers compare the result with 0.
  const TraceHandle handle = static_cast<TraceControlBuffer*>(buffer)->loggerHandle;
  if (handle == 0) SetLastError(kErrorInvalidHandle);
  return handle;
}

std::uint8_t GetTraceEnableLevel(TraceHandle logger) {
  Sessions& s = State();
  MutexLock lock(s.mutex);
  const auto found = s.loggerLevels.find(logger);
  return found == s.loggerLevels.end() ? 0 : found->second;
}

Dword TraceEvent(TraceHandle logger, const TraceEventHeader* header) {
  // The logger is only checked for zero; it is not looked up in loggerLevels.
  if (logger == 0) return kErrorInvalidHandle;
  if (header == nullptr || header->size < sizeof(TraceEventHeader)) return kErrorInvalidParameter;
  TraceRecord record;
  record.classic = true;
  if ((header->flags & kTraceFlagUseGuidPtr) != 0) {
    if (header->guidPtr == nullptr) return kErrorInvalidParameter;
    record.guid = *header->guidPtr;
  } else {
    record.guid = header->guid;
  }
  record.typeOrId = header->classType;
  record.level = header->classLevel;
  record.recordSize = header->size;
  record.flags = header->flags;
  // size counts the header plus the payload that follows it in memory: a size of
  // sizeof(TraceEventHeader) + 12 copies the 12 bytes after the header.
  record.payload.assign(reinterpret_cast<const char*>(header + 1),
                        header->size - sizeof(TraceEventHeader));
  Deliver(record);
  return kErrorSuccess;
}

Dword UnregisterTraceGuids(TraceHandle registration) {
  Sessions& s = State();
  MutexLock lock(s.mutex);
  return s.classic.erase(registration) ? kErrorSuccess : kErrorInvalidParameter;
}

namespace {
Dword EventRegisterEntry(const TraceGuid* provider, EventEnableCallback callback, void* context,
                         TraceHandle* registration) {
  if (provider == nullptr || registration == nullptr) return kErrorInvalidParameter;
  Sessions& s = State();
  {
    MutexLock lock(s.mutex);
    *registration = s.nextHandle++;
    // The callback may be null. The provider is registered either way and is then just not
    // auto-enabled.
    s.manifest[*registration] = ManifestProvider{callback, context, *provider};
  }
  std::uint8_t level = 0;
  if (callback != nullptr && AutoEnableLevel(level)) {
    // Auto-enable passes 1 in the position that EnableManifestProvider fills with isEnabled, then
    // the level from VEXA_ETW_LEVEL, zeros and a null pointer.
    callback(provider, 1, level, 0, 0, nullptr, context);
  }
  return kErrorSuccess;
}

Dword EventWriteEntry(TraceHandle registration, const EventDescriptor* descriptor, Dword count,
                      EventDataDescriptor* data) {
  if (descriptor == nullptr || (count != 0 && data == nullptr)) return kErrorInvalidParameter;
  TraceRecord record;
  {
    Sessions& s = State();
    MutexLock lock(s.mutex);
    const auto found = s.manifest.find(registration);
    // Only the guid is copied under the mutex; the descriptors are read after it is released.
    if (found == s.manifest.end()) return kErrorInvalidHandle;
    record.guid = found->second.guid;
  }
  record.typeOrId = descriptor->id;
  record.level = descriptor->level;
  // Descriptors are appended in order, and a count of 0 gives an empty payload. recordSize counts
  // only the payload, unlike TraceEvent's, which includes the header.
  for (Dword i = 0; i < count; ++i) {
    record.payload.append(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(data[i].ptr)),
                          data[i].size);
  }
  record.recordSize = static_cast<std::uint32_t>(record.payload.size());
  Deliver(record);
  return kErrorSuccess;
}

Dword EventUnregisterEntry(TraceHandle registration) {
  Sessions& s = State();
  MutexLock lock(s.mutex);
  return s.manifest.erase(registration) ? kErrorSuccess : kErrorInvalidHandle;
}
}  // namespace

namespace detail {
// The manifest entries of the system entry-point table (module.cpp).
void* TraceEntryPoint(std::string_view name) {
  // Names must match exactly; any other name yields nullptr.
  if (name == "EventRegister") {
    return reinterpret_cast<void*>(static_cast<EventRegisterFunction>(&EventRegisterEntry));
  }
  if (name == "EventWrite") {
    return reinterpret_cast<void*>(static_cast<EventWriteFunction>(&EventWriteEntry));
  }
  if (name == "EventUnregister") {
    return reinterpret_cast<void*>(static_cast<EventUnregisterFunction>(&EventUnregisterEntry));
  }
  return nullptr;
}
}  // namespace detail

int AddTraceConsumer(TraceConsumer consumer) {
  Sessions& s = State();
  MutexLock lock(s.mutex);
  // Ids start at 1 and only increase, even across ResetTraceSessionsForTesting, so a removed id is
  // not handed out again.
  const int id = s.nextConsumer++;
  s.consumers[id] = std::move(consumer);
  return id;
}

void RemoveTraceConsumer(int id) {
  Sessions& s = State();
  MutexLock lock(s.mutex);
  s.consumers.erase(id);
}

Dword ControlTraceProvider(const TraceGuid& controlGuid, Dword request, TraceHandle logger,
                           std::uint8_t level) {
  Sessions& s = State();
  ClassicProvider provider;
  bool found = false;
  {
    MutexLock lock(s.mutex);
    // The first match in handle order gets the request, which is the earliest registered provider
    // with that control GUID.
    for (const auto& entry : s.classic) {
      if (entry.second.controlGuid == controlGuid) {
        provider = entry.second;
        found = true;
        break;
      }
    }
    // Stored before the callback runs, so the provider can read the level with GetTraceEnableLevel
    // while it handles the enable.
    if (found && request == kTraceEnableEvents && logger != 0) s.loggerLevels[logger] = level;
  }
  if (!found) return kErrorNotFound;
  TraceControlBuffer buffer{logger};
  return provider.callback(request, provider.context, nullptr, &buffer);
}

Dword EnableManifestProvider(const TraceGuid& guid, Dword isEnabled, std::uint8_t level) {
  Sessions& s = State();
  ManifestProvider provider;
  bool found = false;
  {
    MutexLock lock(s.mutex);
    for (const auto& entry : s.manifest) {
      if (entry.second.guid == guid) {
        provider = entry.second;
        found = true;
        break;
      }
    }
  }
  if (!found) return kErrorNotFound;
  // A provider registered without a callback is still found and answers success.
  if (provider.callback != nullptr) {
    provider.callback(&guid, isEnabled, level, 0, 0, nullptr, provider.context);
  }
  return kErrorSuccess;
}

std::size_t RegisteredTraceProviders(const TraceGuid& guid) {
  Sessions& s = State();
  MutexLock lock(s.mutex);
  std::size_t count = 0;
  for (const auto& entry : s.classic) count += entry.second.controlGuid == guid ? 1 : 0;
  for (const auto& entry : s.manifest) count += entry.second.guid == guid ? 1 : 0;
  return count;
}

#if VEXA_TEST_HOOKS
void ResetTraceSessionsForTesting() {
  Sessions& s = State();
  MutexLock lock(s.mutex);
  s.classic.clear();
  s.manifest.clear();
  s.loggerLevels.clear();
  s.consumers.clear();
}
#endif

}  // namespace vexa::platform
