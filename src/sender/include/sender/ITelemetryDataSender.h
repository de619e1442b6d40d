// The outgoing half of the agent's data channel, as the uploader sees it.
//
// The service makes a sender and hands it to the uploader library together
// with the request for an uploader; every batch goes back through it. The
// uploader then owns the sender and frees it with `release`. No virtual
// destructor: the object is freed by the module that made it.
#pragma once

#include <cstdint>
#include <string>

namespace Telemetry {

// Operations in slot order.
class ITelemetryDataSender {
 public:
  // 1: deletes the sender.
  virtual void release() = 0;
  // 2: hands `data` (bytes) to the data channel under `messageType` and the
  // batch's correlation id; the channel's result, or a negative code when no
  // data channel is available.
  virtual int send(const std::wstring& messageType, const std::string& data,
                   std::uint32_t correlationId) = 0;
  // 3: the same for the bytes of the file at `path`. The caller deletes the
  // file as soon as this returns, so the channel must have read or copied it.
  virtual int sendFile(const std::wstring& messageType, const std::wstring& path,
                       std::uint32_t correlationId) = 0;

 protected:
  ~ITelemetryDataSender() = default;
};

}  // namespace Telemetry
