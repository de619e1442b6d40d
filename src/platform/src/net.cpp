// UDP sending and datagram receiving.
#include "platform/net.h"
#include "sys_calls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::platform {

bool ParseIPv4Address(std::string_view text, std::uint32_t& address) {
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  in_addr parsed{};
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

bool SendUdpDatagram(std::uint32_t address, std::uint16_t port, std::string_view bytes) {
  const int savedErrno = errno;
  // Made once for the process; not counted, so a fault cannot disable it for good.
  static const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sender < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  const bool sent = sys::SendTo(sender, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&target), sizeof target) >= 0;
  errno = savedErrno;
  return sent;
}

namespace {

// Whether the Unix socket at `address` is stale: one nothing is bound to
// refuses a connection. A live socket, of any kind, is kept, and so is one
// the probe cannot tell about.
bool SocketIsStale(const sockaddr_un& address) {
  UniqueFd probe(sys::Socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  int rc;
  do {
    rc = ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 && (errno == ECONNREFUSED || errno == ENOENT);
}

}  // namespace

DatagramReceiver::~DatagramReceiver() {
  fd_.Reset();
  if (unixPath_.empty()) return;
  // Only the socket this receiver made: whatever took the name since stays.
  struct stat named;
  if (::lstat(unixPath_.c_str(), &named) == 0 && S_ISSOCK(named.st_mode) &&
      static_cast<std::uint64_t>(named.st_dev) == unixDevice_ &&
      static_cast<std::uint64_t>(named.st_ino) == unixInode_) {
    (void)sys::Unlink(unixPath_.c_str());  // nothing to report to from a destructor
  }
}

Result DatagramReceiver::BindUdp(std::uint16_t port) {
  if (fd_) return kErrorAlreadyExists;
  fd_.Reset(sys::Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) return kErrorGenFailure;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sys::Bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const Result error = errno == EADDRINUSE ? kErrorAlreadyExists : kErrorAccessDenied;
    fd_.Reset();
    return error;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  return kErrorSuccess;
}

Result DatagramReceiver::BindUnix(const std::string& path) {
  if (fd_) return kErrorAlreadyExists;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return kErrorInvalidParameter;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The name may hold only a stale socket of an earlier run, which is
  // replaced; a live receiver's socket and anything else are left alone.
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return kErrorFileExists;
    if (!SocketIsStale(address)) return kErrorAlreadyExists;
    if (sys::Unlink(path.c_str()) != 0 && errno != ENOENT) return kErrorAccessDenied;
  }
  fd_.Reset(sys::Socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) return kErrorGenFailure;
  if (sys::Bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const Result error = errno == EADDRINUSE ? kErrorAlreadyExists : kErrorAccessDenied;
    fd_.Reset();
    return error;
  }
  struct stat bound;
  if (::lstat(path.c_str(), &bound) != 0 || !S_ISSOCK(bound.st_mode)) {
    // Removed or replaced at once: nothing here is ours to remove later.
    fd_.Reset();
    return kErrorAccessDenied;
  }
  unixPath_ = path;
  unixDevice_ = static_cast<std::uint64_t>(bound.st_dev);
  unixInode_ = static_cast<std::uint64_t>(bound.st_ino);
  return kErrorSuccess;
}

Result DatagramReceiver::Receive(std::string& datagram, Dword timeoutMs) {
  if (!fd_) return kErrorInvalidHandle;
  pollfd ready{fd_.Get(), POLLIN, 0};
  int rc;
  do {
    rc = sys::Poll(&ready, 1, timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return kErrorWaitTimeout;
  if (rc < 0) return kErrorGenFailure;
  datagram.resize(65536);
  const ssize_t n = sys::Receive(fd_.Get(), datagram.data(), datagram.size(), 0);
  if (n < 0) return kErrorGenFailure;
  datagram.resize(static_cast<std::size_t>(n));
  return kErrorSuccess;
}

}  // namespace vexa::platform
