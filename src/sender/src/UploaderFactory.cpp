/*
 * Makes uploaders and exports the module's entry point for getting a factory. createUploader
 * checks both pointers, then the type. Only on success does it write *out and pass ownership of
 * the sender to the new uploader; on every refusal *out and the sender stay untouched.
 */
#include <new>

#include "TelemetryDataUploader.h"
#include "UploaderLog.h"

namespace Telemetry::Uploader {

int UploaderFactory::createUploader(std::wstring type, ITelemetryDataSender* sender,
                                    ITelemetryDataUploader** out) {
  if (out == nullptr || sender == nullptr) {
    VEXA_LOG(Error, nullptr, L"createUploader called without a sender or an out pointer");
    return kUploaderInvalidArgument;
  }
  // The comparison is exact: a different case, a trailing space or an embedded NUL makes it
  // another type.
  if (type != kEnterpriseUploaderType) return kUploaderUnknownType;
  ITelemetryDataUploader* made = new (std::nothrow) TelemetryDataUploader(sender);
  if (made == nullptr) return kUploaderUnknownType;  // nothing made; the sender stays the caller's
  *out = made;
  return kUploaderOk;
}

}  // namespace Telemetry::Uploader

extern "C" VEXASENDER_API int GetUploaderFactory(Telemetry::Uploader::IUploaderFactory** out) {
  if (out == nullptr) return Telemetry::Uploader::kUploaderInvalidArgument;
  *out = new (std::nothrow) Telemetry::Uploader::UploaderFactory();
  return Telemetry::Uploader::kUploaderOk;
}
