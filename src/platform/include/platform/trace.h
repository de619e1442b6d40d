// Event tracing: the provider side of classic (control GUID, logger handle)
// and manifest (registration handle, event descriptor) trace providers, and an
// in-process trace-session controller that plays the part of a trace session.
//
// The controller calls a classic provider's control callback with request 4
// (enable) or 5 (disable) and a buffer holding the logger handle, and a
// manifest provider's enable callback with IsEnabled 1 and a level, or 0. Each
// event written to a session goes to the registered consumers and, when
// VEXA_ETW_SESSION names a Unix datagram socket, to that socket as
// "classic|manifest GUID TYPE-OR-ID LEVEL SIZE\n" followed by SIZE payload bytes.
// VEXA_ETW_LEVEL=n enables every provider at level n as soon as it registers.
//
// EventRegister, EventWrite and EventUnregister are reached by name through
// the system entry-point table (platform/module.h), as a program finds them in
// the system library; the classic functions are called directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

namespace vexa::platform {

struct TraceGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};
bool operator==(const TraceGuid& a, const TraceGuid& b);
// "{614E4712-739A-430F-BEEB-724A95A7772C}".
std::string TraceGuidText(const TraceGuid& guid);

using TraceHandle = std::uint64_t;

// Control requests of a classic provider.
constexpr Dword kTraceEnableEvents = 4;
constexpr Dword kTraceDisableEvents = 5;
// Flags of a classic event header.
constexpr Dword kTraceFlagTracedGuid = 0x00020000;
constexpr Dword kTraceFlagUseGuidPtr = 0x00080000;

// The buffer a classic control callback receives: its logger handle.
struct TraceControlBuffer {
  TraceHandle loggerHandle = 0;
};

// The 48-byte header of a classic event; the payload follows it in memory.
struct TraceEventHeader {
  std::uint16_t size = 0;  // header and payload
  std::uint16_t fieldTypeFlags = 0;
  std::uint8_t classType = 0;
  std::uint8_t classLevel = 0;
  std::uint16_t classVersion = 0;
  std::uint32_t threadId = 0;
  std::uint32_t processId = 0;
  std::int64_t timeStamp = 0;
  union {
    TraceGuid guid;
    const TraceGuid* guidPtr;  // with kTraceFlagUseGuidPtr
  };
  std::uint32_t clientContext = 0;
  std::uint32_t flags = 0;
  TraceEventHeader() : guid() {}
};
static_assert(sizeof(TraceEventHeader) == 48, "classic event header is 48 bytes");

using TraceControlCallback = Dword (*)(Dword request, void* context, Dword* reserved, void* buffer);

// Classic provider (RegisterTraceGuidsW and its companions).
[[nodiscard]] Dword RegisterTraceGuids(TraceControlCallback callback, void* context,
                                       const TraceGuid& controlGuid, const TraceGuid& eventClass,
                                       TraceHandle& registration);
// The logger handle of an enable request's buffer; 0 (last error set) when the
// buffer holds none.
TraceHandle GetTraceLoggerHandle(void* buffer);
// The level the session of `logger` enabled the provider with.
std::uint8_t GetTraceEnableLevel(TraceHandle logger);
[[nodiscard]] Dword TraceEvent(TraceHandle logger, const TraceEventHeader* header);
[[nodiscard]] Dword UnregisterTraceGuids(TraceHandle registration);

// Manifest provider, found by name: these are the signatures of the entries
// "EventRegister", "EventWrite" and "EventUnregister" of "advapi32".
struct EventDescriptor {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t channel = 0;
  std::uint8_t level = 0;
  std::uint8_t opcode = 0;
  std::uint16_t task = 0;
  std::uint64_t keyword = 0;
};
struct EventDataDescriptor {
  std::uint64_t ptr = 0;
  std::uint32_t size = 0;
  std::uint32_t reserved = 0;
};
using EventEnableCallback = void (*)(const TraceGuid* sourceId, Dword isEnabled, std::uint8_t level,
                                     std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword,
                                     void* filterData, void* context);
using EventRegisterFunction = Dword (*)(const TraceGuid* provider, EventEnableCallback callback,
                                        void* context, TraceHandle* registration);
using EventWriteFunction = Dword (*)(TraceHandle registration, const EventDescriptor* descriptor,
                                     Dword count, EventDataDescriptor* data);
using EventUnregisterFunction = Dword (*)(TraceHandle registration);

// The session side.
struct TraceRecord {
  bool classic = false;
  TraceGuid guid;                // classic: the event class; manifest: the provider
  std::uint16_t typeOrId = 0;    // classic: class type; manifest: event id
  std::uint8_t level = 0;        // classic: class level; manifest: descriptor level
  std::uint32_t recordSize = 0;  // classic: header size field; manifest: payload bytes
  std::uint32_t flags = 0;       // classic header flags
  std::string payload;
};
using TraceConsumer = std::function<void(const TraceRecord&)>;
// Adds a consumer of every event written from now on; returns its id.
int AddTraceConsumer(TraceConsumer consumer);
void RemoveTraceConsumer(int id);

// Sends a control request to the classic provider registered with
// `controlGuid` and returns its callback's result (kErrorNotFound when none is
// registered). An enable request makes the provider's level for `logger` known
// to GetTraceEnableLevel first.
[[nodiscard]] Dword ControlTraceProvider(const TraceGuid& controlGuid, Dword request,
                                         TraceHandle logger, std::uint8_t level);
// Calls the enable callback of the manifest provider `provider` (kErrorNotFound
// when none is registered).
[[nodiscard]] Dword EnableManifestProvider(const TraceGuid& provider, Dword isEnabled,
                                           std::uint8_t level);
// How many providers are registered with `guid` (a classic provider's control
// GUID or a manifest provider's GUID).
std::size_t RegisteredTraceProviders(const TraceGuid& guid);
#if VEXA_TEST_HOOKS
// Forgets every registration and consumer (tests between cases).
void ResetTraceSessionsForTesting();
#endif

}  // namespace vexa::platform
