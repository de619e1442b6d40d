// The uploader library vexasender: turns one batch of upload text into a
// hand-over to the agent's data channel through a Telemetry::ITelemetryDataSender.
//
// The service loads the library by its bare name (kUploaderLibraryName, found
// in the program folder first), looks up kGetUploaderFactoryExport, asks the
// factory for the "ENTERPRISE_UPLOADER" type and frees the library when the
// upload run ends:
//
//   Telemetry::Uploader::IUploaderFactory* factory = nullptr;
//   getFactory(&factory);
//   Telemetry::Uploader::ITelemetryDataUploader* uploader = nullptr;
//   int rc = factory ? factory->createUploader(kEnterpriseUploaderType, sender, &uploader) : -2;
//   if (factory) factory->release();
//   ... uploader->uploadData(text.data(), size, id); ... uploader->release();
//
// Interfaces have no virtual destructor: each object is freed by its release.
#pragma once

#include <cstdint>
#include <string>

#include "sender/ITelemetryDataSender.h"

#if defined(VEXASENDER_BUILDING)
#define VEXASENDER_API __attribute__((visibility("default")))
#else
#define VEXASENDER_API
#endif

namespace Telemetry {
namespace Uploader {

// Results of createUploader and uploadData.
enum UploaderResult : int {
  kUploaderOk = 0,
  kUploaderUnknownType = -1,      // createUploader: a type other than "ENTERPRISE_UPLOADER"
  kUploaderInvalidArgument = -2,  // a null out pointer, sender or data pointer
  kUploaderNoTempFile = -23,      // no temporary file, or writing it failed: nothing was sent
  kUploaderWriteException = -33,  // an exception while the temporary file was written
};

// The one uploader type (compared exactly, case included).
constexpr const wchar_t kEnterpriseUploaderType[] = L"ENTERPRISE_UPLOADER";
// The message type of every send: the product's software id + "_telemetryData".
constexpr const wchar_t kTelemetryDataMessageType[] = L"VEXAPROD1000_telemetryData";
// The temporary file of each batch in the temporary folder, as
// GetTempFileName names it from the prefix "UploadFile": "Upl<hex>.TMP". It
// carries its in-use mark while the uploader writes and sends it, so one a
// killed service left behind is known by its free mark.
constexpr const wchar_t kUploadTempFilePrefix[] = L"UploadFile";
constexpr const wchar_t kUploadTempFilePattern[] = L"Upl*.TMP";

// Operations in slot order.
class ITelemetryDataUploader {
 public:
  // 1: releases the sender it holds (the sender's own release), then deletes
  // the uploader.
  virtual void release() = 0;
  // 2: `send` of the sender with the message type, `data` and the id; the
  // sender's result is dropped.
  virtual void sendData(const std::string& data, std::uint32_t correlationId) = 0;
  // 3: writes a temporary file holding the id (4 bytes, little-endian) and
  // the `length` bytes of `data` unchanged, has the sender send that file and
  // deletes it. 0 once handed to the sender (its result is not examined);
  // -2 for null data with a length above 0; -23 when the file cannot be made
  // or written (nothing sent); -33 after an exception (nothing sent). The
  // temporary file is gone on every path.
  virtual int uploadData(const char* data, unsigned int length, std::uint32_t correlationId) = 0;
  // 4: `sendFile` of the sender with the message type, `path` and the id; the
  // result is dropped and the file is left where it is.
  virtual void uploadFile(const std::wstring& path, std::uint32_t correlationId) = 0;

 protected:
  ~ITelemetryDataUploader() = default;
};

// Operations in slot order.
class IUploaderFactory {
 public:
  // 1: for `type` "ENTERPRISE_UPLOADER" stores a new uploader owning `sender`
  // into `*out` and returns 0. -1 for any other type and -2 for a null `out`
  // or `sender`; nothing is stored then and the sender stays the caller's.
  virtual int createUploader(std::wstring type, ITelemetryDataSender* sender,
                             ITelemetryDataUploader** out) = 0;
  // 2: deletes the factory.
  virtual void release() = 0;

 protected:
  ~IUploaderFactory() = default;
};

// The library's bare module name (looked up in the program folder first) and
// its export.
constexpr const wchar_t kUploaderLibraryName[] = L"vexasender";
constexpr const char kGetUploaderFactoryExport[] = "GetUploaderFactory";

// The export's type: stores a new factory through `out` (null when memory
// runs out) and returns 0; -2 for a null `out`.
using GetUploaderFactoryFunction = int (*)(IUploaderFactory** out);

}  // namespace Uploader
}  // namespace Telemetry

extern "C" VEXASENDER_API int GetUploaderFactory(Telemetry::Uploader::IUploaderFactory** out);
