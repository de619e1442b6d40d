// Hands batches to the sender. A buffer travels as a temporary file that
// starts with its correlation id (4 bytes, little-endian); the file is sent
// only when every byte reached it, and it is deleted on every path. It is
// marked in use from its creation to its deletion.
#include "TelemetryDataUploader.h"

#include <exception>
#include <string_view>

#include "UploaderLog.h"
#include "platform/bytes.h"
#include "platform/files.h"

namespace Telemetry::Uploader {

namespace vp = vexa::platform;

void TelemetryDataUploader::release() {
  if (m_sender != nullptr) m_sender->release();
  m_sender = nullptr;
  delete this;
}

void TelemetryDataUploader::sendData(const std::string& data, std::uint32_t correlationId) {
  if (m_sender == nullptr) return;
  // The channel keeps the batch in the service's backlog when the send fails.
  (void)m_sender->send(kTelemetryDataMessageType, data, correlationId);
}

void TelemetryDataUploader::uploadFile(const std::wstring& path, std::uint32_t correlationId) {
  if (m_sender == nullptr) return;
  // As for sendData; the file stays the caller's.
  (void)m_sender->sendFile(kTelemetryDataMessageType, path, correlationId);
}

int TelemetryDataUploader::uploadData(const char* data, unsigned int length,
                                      std::uint32_t correlationId) {
  if (m_sender == nullptr || (data == nullptr && length > 0)) return kUploaderInvalidArgument;
  try {
    // Deleted when this scope ends, whatever happens below; marked in use
    // until then, so the service's clean-up of stale upload files leaves it.
    vp::TempFile file;
    const vp::Result created = vp::TempFile::Create(vp::KnownFolderPath(vp::KnownFolder::Temp),
                                                    kUploadTempFilePrefix, file, true);
    if (created != vp::kErrorSuccess) {
      VEXA_LOG(Error, nullptr, L"Failed to create temp file for upload with error %u",
               static_cast<unsigned>(created));
      return kUploaderNoTempFile;
    }
    VEXA_LOG(Debug, nullptr, L"temp file name is %ls with correlationid = %u", file.path().c_str(),
             correlationId);
    std::string header;
    vp::AppendLe32(header, correlationId);
    vp::Result written = file.Write(header);
    if (written == vp::kErrorSuccess) written = file.Write(std::string_view(data, length));
    if (written == vp::kErrorSuccess) written = file.Close();
    if (written != vp::kErrorSuccess) {
      // A partial batch must never reach the server: its acknowledgement
      // would delete rows that never arrived.
      VEXA_LOG(Error, nullptr, L"Failed to write temp file for upload with error %u",
               static_cast<unsigned>(written));
      return kUploaderNoTempFile;
    }
    // The channel keeps the batch in the service's backlog when the send fails.
    const std::wstring path = file.path();
    (void)m_sender->sendFile(kTelemetryDataMessageType, path, correlationId);
    const vp::Result deleted = file.Delete();
    if (deleted != vp::kErrorSuccess) {
      VEXA_LOG(Warning, nullptr, L"Failed to delete temp file %ls with error %u", path.c_str(),
               static_cast<unsigned>(deleted));
    }
    return kUploaderOk;
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"Exception while creating temp file for upload");
    return kUploaderWriteException;
  }
}

}  // namespace Telemetry::Uploader
