// Datagrams: the UDP sender of the syslog sink, and receivers for tools that
// listen to the product's syslog, debugger-output and trace datagrams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace vexa::platform {

// A dotted-quad IPv4 address ("127.0.0.1"; no names, no other forms), in
// network byte order.
[[nodiscard]] bool ParseIPv4Address(std::string_view text, std::uint32_t& address);

// Sends one UDP datagram without waiting. The process's one UDP socket is
// made on first use (close-on-exec) and never closed, since other threads may
// send while the process exits. False when it could not be sent.
bool SendUdpDatagram(std::uint32_t address, std::uint16_t port, std::string_view bytes);

// One bound datagram socket (close-on-exec), closed when destroyed.
class DatagramReceiver {
 public:
  DatagramReceiver() = default;
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // UDP on 127.0.0.1:`port` (0 picks a free port; Port() tells which).
  [[nodiscard]] Result BindUdp(std::uint16_t port);
  // A Unix datagram socket at `path`. A stale socket there (one nobody is
  // bound to) is replaced; kErrorAlreadyExists when another receiver is bound
  // there, kErrorFileExists when the name holds anything but a socket (it is
  // left as it is). The destructor removes the socket it made, nothing else.
  [[nodiscard]] Result BindUnix(const std::string& path);
  std::uint16_t Port() const { return port_; }
  // The next datagram; kErrorWaitTimeout when none came within `timeoutMs`.
  [[nodiscard]] Result Receive(std::string& datagram, Dword timeoutMs);

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::string unixPath_;  // with the device and inode of the socket made there
  std::uint64_t unixDevice_ = 0;
  std::uint64_t unixInode_ = 0;
};

}  // namespace vexa::platform
