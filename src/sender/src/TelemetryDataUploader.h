// The uploader and its factory.
#pragma once

#include <cstdint>
#include <string>

#include "sender/IUploader.h"

namespace Telemetry::Uploader {

// The uploader handed out by UploaderFactory; callers end it with release, which releases the
// sender it owns and then deletes the uploader.
class TelemetryDataUploader final : public ITelemetryDataUploader {
 public:
  // Takes ownership of `sender` (not null).
  explicit TelemetryDataUploader(ITelemetryDataSender* sender) : m_sender(sender) {}

  void release() override;
  void sendData(const std::string& data, std::uint32_t correlationId) override;
  int uploadData(const char* data, unsigned int length, std::uint32_t correlationId) override;
  void uploadFile(const std::wstring& path, std::uint32_t correlationId) override;

 private:
  // Private, so the uploader can be neither a stack object nor deleted directly; release is the
  // only way to end it.
  ~TelemetryDataUploader() = default;

  // Set to null by release before the delete. When it is null, sendData and uploadFile do nothing,
  // and uploadData returns kUploaderInvalidArgument.
  ITelemetryDataSender* m_sender;  // owned: released with the uploader
};

class UploaderFactory final : public IUploaderFactory {
 public:
  int createUploader(std::wstring type, ITelemetryDataSender* sender,
                     ITelemetryDataUploader** out) override;
  void release() override { delete this; }
};

}  // namespace Telemetry::Uploader
