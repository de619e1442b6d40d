// Bounded serving for the stand-ins' sockets: a worker pool that never starts
// more than its threads, a socket server whose one loop holds every waiting
// peer (no thread per connection), and reads that grow their buffer as bytes
// arrive. Over a cap, a peer or a piece of work is refused, never a reason to
// abort: a thread that cannot start refuses that one peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace vexa::serving {

using SteadyTime = std::chrono::steady_clock::time_point;
constexpr SteadyTime kNoDeadline = SteadyTime::max();

// A deadline `ms` from now; kNoDeadline when ms <= 0.
SteadyTime DeadlineIn(int ms);

// ---- reads ----

enum class ReadStatus {
  kOk,
  kClosed,     // the peer closed before the first byte
  kTruncated,  // the peer closed after some bytes
  kTimedOut,   // the deadline passed
  kIoError,
};

// Appends exactly `size` bytes from a stream socket to `out`. The buffer grows
// with the bytes received (at most 64 KiB ahead of them), so a peer that
// announces a large length and sends nothing costs nothing. Waits no longer
// than `deadline`.
[[nodiscard]] ReadStatus ReadAppend(int fd, std::size_t size, std::string& out,
                                    SteadyTime deadline = kNoDeadline);
// Waits until `fd` is readable or the deadline passes; false when it passed.
[[nodiscard]] bool WaitReadable(int fd, SteadyTime deadline);
// Sets SO_RCVTIMEO and SO_SNDTIMEO (0: none).
void SetSocketTimeouts(int fd, int ms);
// The uid of a connected Unix-socket peer (SO_PEERCRED); false when unknown.
[[nodiscard]] bool PeerUid(int fd, uid_t& out);
// Hands freed heap back to the system (glibc keeps freed arenas otherwise).
void ReturnFreeMemory();

// ---- worker pool ----

// At most `maxThreads` threads, started as work arrives; at most `maxQueued`
// pieces of work wait for a thread.
class WorkerPool {
 public:
  WorkerPool(int maxThreads, int maxQueued);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `work`; false (work dropped) when the queue is full, the pool is
  // stopping, or no thread runs and none can be started.
  [[nodiscard]] bool Submit(std::function<void()> work);
  // Runs what is queued, waits for it, ends the threads. Must not run on a
  // thread of the pool.
  void Stop();
  int threads() const;

 private:
  void Run();

  const int maxThreads_;
  const std::size_t maxQueued_;
  mutable vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;
  std::deque<std::function<void()>> queue_ VEXA_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ VEXA_GUARDED_BY(mu_);
  int idle_ VEXA_GUARDED_BY(mu_) = 0;
  bool stopping_ VEXA_GUARDED_BY(mu_) = false;
};

// ---- socket server ----

class Server;

// A connection whose first request has arrived. Destroying it closes the
// socket and frees its place under the server's cap.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // The first request's bytes, exactly (nothing after it has been read).
  std::string& request() { return request_; }
  // Gives up the socket (the caller closes it); the returned token keeps the
  // connection counted under the cap until the last copy is destroyed.
  int ReleaseFd(std::shared_ptr<void>& slot);

 private:
  friend class Server;
  int fd_ = -1;
  std::string request_;
  std::shared_ptr<void> slot_;
};

// How much of a request `bytes` holds: bytes.size() when it is complete, a
// larger total when more must be read (the server reads no further than
// that), or -1 when it is malformed or too large.
using RequestSize = std::function<std::int64_t(const std::string& bytes)>;

struct ServerOptions {
  int maxConnections = 256;    // open connections, waiting or served; more are refused
  int workers = 8;             // threads that run requests
  int maxQueued = 64;          // complete requests waiting for a worker; more are refused
  int requestTimeoutMs = 10000;  // accept to complete first request; later peers are closed
  int ioTimeoutMs = 10000;     // SO_RCVTIMEO/SO_SNDTIMEO given to a served socket (0: none)
  RequestSize requestSize;     // null: a connection is served as soon as it is accepted
  std::function<bool(int fd)> admit;  // null admits every peer; false closes it
  std::function<void(const std::string&)> log;
};

// Accepts on a listening socket from one loop thread. A peer waits in the
// loop (no thread) until its first request is complete, then a worker runs
// the handler with the connection. Refused and closed: peers over
// maxConnections, peers not admitted, peers past the request deadline,
// malformed requests, requests the worker pool cannot take. When accept runs
// out of descriptors the loop backs off and retries.
class Server {
 public:
  using Handler = std::function<void(Connection connection)>;

  Server() = default;
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes `listenFd` (a listening stream socket; closed by Stop). false with
  // a message when the loop cannot start.
  [[nodiscard]] bool Start(int listenFd, ServerOptions options, Handler handler,
                           std::string& error);
  // Stops accepting, closes waiting peers, waits for running handlers.
  // Connections a handler kept stay open (their owners close them).
  void Stop();

  struct Counts {
    int open = 0;     // connections counted under the cap
    int waiting = 0;  // of which still in the loop
    std::uint64_t refused = 0;
    std::uint64_t timedOut = 0;
    std::uint64_t acceptBackoffs = 0;
  };
  Counts counts() const;

 private:
  struct Shared;
  struct Waiting;
  void Loop();
  void Log(const std::string& line);

  ServerOptions options_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<WorkerPool> pool_;
  std::thread loop_;
};

}  // namespace vexa::serving
