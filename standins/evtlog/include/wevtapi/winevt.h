// The machine's event log interface: the eleven calls the event-log reader
// makes, in types of our own. Text is wide (`wchar_t`); EvtFormatMessage
// counts buffer sizes in characters, EvtRender and EvtGetQueryInfo in bytes.
// A failed call returns FALSE or NULL and sets the platform's last error.
#pragma once

#include <cstdint>

extern "C" {

typedef void* EVT_HANDLE;
typedef int EVT_BOOL;
typedef std::uint32_t EVT_DWORD;

enum EVT_VARIANT_TYPE : EVT_DWORD {
  EvtVarTypeNull = 0,
  EvtVarTypeString = 1,
  EvtVarTypeUInt32 = 8,
  EvtVarTypeUInt64 = 10,
};
constexpr EVT_DWORD EVT_VARIANT_TYPE_ARRAY = 128;
constexpr EVT_DWORD EVT_VARIANT_TYPE_MASK = 0x7f;

typedef struct EVT_VARIANT {
  union {
    std::uint32_t UInt32Val;
    std::uint64_t UInt64Val;
    const wchar_t* StringVal;
    const wchar_t** StringArr;
    std::uint32_t* UInt32Arr;
  };
  EVT_DWORD Count;  // elements of an array value
  EVT_DWORD Type;   // EVT_VARIANT_TYPE, with EVT_VARIANT_TYPE_ARRAY for arrays
} EVT_VARIANT;

// EvtQuery flags.
constexpr EVT_DWORD EvtQueryChannelPath = 0x1;
constexpr EVT_DWORD EvtQueryFilePath = 0x2;
constexpr EVT_DWORD EvtQueryForwardDirection = 0x100;
constexpr EVT_DWORD EvtQueryTolerateQueryErrors = 0x1000;

// EvtGetQueryInfo properties.
constexpr int EvtQueryNames = 0;
constexpr int EvtQueryStatuses = 1;

// EvtSeek flags.
constexpr EVT_DWORD EvtSeekRelativeToFirst = 1;
constexpr EVT_DWORD EvtSeekRelativeToLast = 2;
constexpr EVT_DWORD EvtSeekRelativeToCurrent = 3;
constexpr EVT_DWORD EvtSeekRelativeToBookmark = 4;

// EvtRender flags.
constexpr EVT_DWORD EvtRenderEventValues = 0;
constexpr EVT_DWORD EvtRenderEventXml = 1;
constexpr EVT_DWORD EvtRenderBookmark = 2;

// EvtCreateRenderContext flags.
constexpr EVT_DWORD EvtRenderContextValues = 0;

// EvtFormatMessage flags.
constexpr EVT_DWORD EvtFormatMessageXml = 9;

constexpr EVT_DWORD kEvtInfinite = 0xFFFFFFFF;

// Error codes of the event log.
constexpr EVT_DWORD ERROR_EVT_INVALID_QUERY = 15001;
constexpr EVT_DWORD ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND = 15002;
constexpr EVT_DWORD ERROR_EVT_CHANNEL_NOT_FOUND = 15007;
constexpr EVT_DWORD ERROR_EVT_MESSAGE_NOT_FOUND = 15027;
constexpr EVT_DWORD ERROR_EVT_MESSAGE_ID_NOT_FOUND = 15028;

EVT_HANDLE EvtQuery(EVT_HANDLE session, const wchar_t* path, const wchar_t* query, EVT_DWORD flags);
EVT_BOOL EvtClose(EVT_HANDLE object);
EVT_BOOL EvtGetQueryInfo(EVT_HANDLE queryOrResults, int propertyId, EVT_DWORD bufferSize,
                         EVT_VARIANT* buffer, EVT_DWORD* bufferUsed);
EVT_BOOL EvtSeek(EVT_HANDLE resultSet, std::int64_t position, EVT_HANDLE bookmark,
                 EVT_DWORD timeout, EVT_DWORD flags);
EVT_BOOL EvtNext(EVT_HANDLE resultSet, EVT_DWORD eventsSize, EVT_HANDLE* events, EVT_DWORD timeout,
                 EVT_DWORD flags, EVT_DWORD* returned);
EVT_HANDLE EvtCreateBookmark(const wchar_t* bookmarkXml);
EVT_BOOL EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event);
EVT_BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, EVT_DWORD flags, EVT_DWORD bufferSize,
                   void* buffer, EVT_DWORD* bufferUsed, EVT_DWORD* propertyCount);
EVT_BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, EVT_DWORD messageId,
                          EVT_DWORD valueCount, EVT_VARIANT* values, EVT_DWORD flags,
                          EVT_DWORD bufferSize, wchar_t* buffer, EVT_DWORD* bufferUsed);
EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, const wchar_t* publisherId,
                                    const wchar_t* logFilePath, EVT_DWORD locale, EVT_DWORD flags);
EVT_HANDLE EvtCreateRenderContext(EVT_DWORD valuePathsCount, const wchar_t** valuePaths,
                                  EVT_DWORD flags);

// Test-only exports of the stand-in.
// Handles handed out and not yet closed, of every kind.
unsigned long VexaEvtOpenHandleCount();
// Makes `call` fail with `error` until cleared (error 0): "EvtCreateRenderContext",
// "EvtGetQueryInfo", "EvtFormatMessage", "EvtCreateBookmark", "EvtUpdateBookmark",
// "EvtRender:values", "EvtRender:bookmark". False for another name.
EVT_BOOL VexaEvtSetFault(const char* call, EVT_DWORD error);
// Result sets made from now on fail EvtNext with `error` once `events` events
// were returned through them (error 0 clears).
void VexaEvtSetNextFailure(unsigned long events, EVT_DWORD error);
// Calls `hook` at the start of every EvtOpenPublisherMetadata, before the
// store is read (null clears; so does VexaEvtClearFaults).
typedef void (*VexaEvtPublisherHook)(const wchar_t* publisherId, void* context);
void VexaEvtSetOpenPublisherHook(VexaEvtPublisherHook hook, void* context);
void VexaEvtClearFaults();
}

// Pointer types of the calls, for a reader that loads the library.
using EvtQueryFn = decltype(&EvtQuery);
using EvtCloseFn = decltype(&EvtClose);
using EvtGetQueryInfoFn = decltype(&EvtGetQueryInfo);
using EvtSeekFn = decltype(&EvtSeek);
using EvtNextFn = decltype(&EvtNext);
using EvtCreateBookmarkFn = decltype(&EvtCreateBookmark);
using EvtUpdateBookmarkFn = decltype(&EvtUpdateBookmark);
using EvtRenderFn = decltype(&EvtRender);
using EvtFormatMessageFn = decltype(&EvtFormatMessage);
using EvtOpenPublisherMetadataFn = decltype(&EvtOpenPublisherMetadata);
using EvtCreateRenderContextFn = decltype(&EvtCreateRenderContext);
