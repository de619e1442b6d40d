// The syslog, debugger-output and ETW sinks. They write on the logging
// thread, whatever the event's logging mode.
#pragma once

#include <cstdint>
#include <memory>

#include "LogManager.h"

namespace LogUtils {

// Sends "<PRI> Mmm dd hh:mm:ss <computer name> " and the line as one UDP
// datagram of at most 1024 bytes.
class SyslogSink : public ILogSink {
 public:
  static constexpr std::size_t kMaxDatagram = 1024;
  static constexpr std::uint16_t kDefaultPort = 514;

  // The destination of a section: "server" a dotted-quad IPv4 address (else
  // `valid` is false and nothing is sent), "port" decimal, low 16 bits, 0
  // giving 514.
  struct Destination {
    bool valid = false;
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = kDefaultPort;
  };
  static Destination destinationOf(const ConfigurationSection& section);
  static std::unique_ptr<SyslogSink> fromSection(const ConfigurationSection& section);

  explicit SyslogSink(const Destination& destination) : destination_(destination) {}
  bool write(const ILogSinkStreamer& streamer) override;

 private:
  Destination destination_;
};

// The line and "\n" to the debugger output: UTF-16 for a UNICODE section,
// the narrow bytes otherwise.
class DebugStringSink : public ILogSink {
 public:
  explicit DebugStringSink(int encoding) : encoding_(encoding) {}
  bool write(const ILogSinkStreamer& streamer) override;

 private:
  int encoding_;
};

// The line to the process's classic and manifest trace providers.
class EtwSink : public ILogSink {
 public:
  bool write(const ILogSinkStreamer& streamer) override;
};

#if VEXA_TEST_HOOKS
// Unregisters the process's trace providers so the next ETW write registers
// them afresh (the journal's reset between test cases).
void ResetEtwForTesting();
#endif

}  // namespace LogUtils
