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

  // Whether a batch with this correlation id was offered to the agent's data
  // channel by this process and its confirmation not yet honoured: only such a
  // confirmation deletes a batch. (One for a batch never handed over, or
  // handed over by a process before a restart, is refused; the batch stays
  // in the backlog and is sent again.)
  static bool AwaitsConfirmation(std::uint32_t correlationId);
  // The confirmation of `correlationId` was honoured.
  static void ConfirmationHonoured(std::uint32_t correlationId);
#if VEXA_TEST_HOOKS
  // Forgets every hand-over (a test's fresh machine in the same process).
  static void ForgetHandOversForTesting();
#endif

 private:
  ~TelemetryDataSender() = default;
};

}  // namespace Telemetry
