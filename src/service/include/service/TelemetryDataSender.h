// The outgoing half of the agent's data channel, handed to the uploader. The
// channel is fetched from the agent instance at every call, so a binding
// released meanwhile is seen as "no channel", never as freed memory.
#pragma once

#include <cstdint>
#include <string>

#include "sender/ITelemetryDataSender.h"

namespace Telemetry {

class TelemetryDataSender final : public ITelemetryDataSender {
 public:
  TelemetryDataSender();
  void release() override;
  // The channel's result (flags 31, reserved 0); -1 without a channel.
  int send(const std::wstring& messageType, const std::string& data,
           std::uint32_t correlationId) override;
  int sendFile(const std::wstring& messageType, const std::wstring& path,
               std::uint32_t correlationId) override;

  // Senders made and not yet released in this process; tests watch it.
  static int LiveCount();

 private:
  ~TelemetryDataSender() = default;
};

}  // namespace Telemetry
