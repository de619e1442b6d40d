/*
 * Serves stream-socket peers with a bounded number of threads. One loop thread polls a wake
 * eventfd, the listener and every peer still sending its first request, and hands only a complete
 * request to a WorkerPool thread that runs the handler. Start must launch the loop before Stop can
 * join it; Stop wakes the loop, joins it, drains the pool and closes both descriptors. Connection
 * counts sit in a Shared block under one mutex, changed by the loop and by each Connection's slot
 * deleter on whichever thread drops it last.
 */
#include "serving/serving.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace vexa::serving {

namespace {

// Each recv grows its buffer by at most this much, so a peer announcing 16 MiB and sending ten
// bytes costs about ten bytes.
constexpr std::size_t kChunk = 64 * 1024;
// Accept backoff doubles from 10 ms up to this cap: 10, 20, 40 … 640, then 1000.
constexpr int kFirstBackoffMs = 10;
constexpr int kMaxBackoffMs = 1000;
constexpr std::size_t kTrimAfterBytes = 1u << 20;

// Milliseconds until `deadline` for poll: -1 for none, 0 when passed.
int PollTimeout(SteadyTime deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // The +1 rounds up so poll does not wake just short of the deadline: 2.4 ms left truncates to 2
  // and waits 3. The one-hour cap keeps the value in an int.
  return static_cast<int>(std::min<long long>(ms + 1, 60 * 60 * 1000));
}

void CloseFd(int fd) {
  if (fd >= 0) (void)::close(fd);  // nothing to do about a failed close
}

}  // namespace

SteadyTime DeadlineIn(int ms) {
  // Zero or negative means no deadline at all.
  return ms <= 0 ? kNoDeadline : std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool WaitReadable(int fd, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return true;  // readable, or an error/hang-up the next recv reports
    if (n == 0) return false;
    // Other poll errors are reported as readable so the following recv surfaces them.
    if (errno != EINTR) return true;  // let recv report it
  }
}

ReadStatus ReadAppend(int fd, std::size_t size, std::string& out, SteadyTime deadline) {
  std::size_t done = 0;
  while (done < size) {
    // With no deadline, recv blocks, limited only by any SO_RCVTIMEO on the socket.
    if (deadline != kNoDeadline && !WaitReadable(fd, deadline)) return ReadStatus::kTimedOut;
    const std::size_t chunk = std::min(size - done, kChunk);
    const std::size_t old = out.size();
    // Grows by one chunk, receives into it, then shrinks to what arrived, so a failed recv leaves
    // out as it was.
    out.resize(old + chunk);
    const ssize_t n = ::recv(fd, &out[old], chunk, 0);
    out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // EOF before any byte of this call is kClosed; EOF after some bytes is kTruncated.
      return done == 0 ? ReadStatus::kClosed : ReadStatus::kTruncated;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return ReadStatus::kTimedOut;  // SO_RCVTIMEO ran out
    } else if (errno != EINTR) {
      return ReadStatus::kIoError;
    }
  }
  return ReadStatus::kOk;
}

void SetSocketTimeouts(int fd, int ms) {
  timeval limit{};
  // A zero timeval, left for ms <= 0, means no timeout. For example, 2500 ms becomes 2 s and
  // 500000 us.
  if (ms > 0) {
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);  // best effort
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool PeerUid(int fd, uid_t& out) {
  struct ucred cred;
  socklen_t size = sizeof cred;
  // A shorter returned size is treated as a failure.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
    return false;
  out = cred.uid;
  return true;
}

void ReturnFreeMemory() { (void)::malloc_trim(0); }

// ---- WorkerPool ----

WorkerPool::WorkerPool(int maxThreads, int maxQueued)
    : maxThreads_(std::max(1, maxThreads)),
      maxQueued_(static_cast<std::size_t>(std::max(1, maxQueued))) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> work) {
  vexa::platform::MutexLock lock(mu_);
  if (stopping_ || queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(work));
  // A thread starts only when queued work outnumbers idle workers and the cap is not reached.
  if (static_cast<std::size_t>(idle_) < queue_.size() &&
      static_cast<int>(threads_.size()) < maxThreads_) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      // Out of threads: the running ones take the work, or nobody can.
      if (threads_.empty()) {
        // With no thread to run it, the work is taken back and refused.
        queue_.pop_back();
        return false;
      }
    }
  }
  cv_.NotifyOne();
  return true;
}

void WorkerPool::Run() {
  vexa::platform::MutexLock lock(mu_);
  for (;;) {
    // idle_ counts waiting workers so Submit can decide whether to start another.
    ++idle_;
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    --idle_;
    // Workers return only once the queue is empty, so work queued before Stop still runs.
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    // The lock is dropped while the work runs so Submit and other workers are not held up.
    lock.Unlock();
    try {
      work();
    } catch (...) {
      // A piece of work that throws ends alone; the worker goes on.
    }
    // Destroying the captures can run a connection's slot deleter, which takes the Shared mutex;
    // that must happen outside mu_.
    work = nullptr;  // its captures go before the lock is taken again
    lock.Lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    vexa::platform::MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
    // Joining happens outside the lock so the workers can take mu_ to finish; stopping_ makes
    // Submit refuse, so threads_ stays empty.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

int WorkerPool::threads() const {
  vexa::platform::MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

// ---- Connection ----

Connection::~Connection() { CloseFd(fd_); }

// The moved-from Connection gets -1 so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      request_(std::move(other.request_)),
      slot_(std::move(other.slot_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    CloseFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    request_ = std::move(other.request_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// The caller takes the descriptor and the slot; the open count drops only when the caller releases
// the slot.
int Connection::ReleaseFd(std::shared_ptr<void>& slot) {
  slot = std::move(slot_);
  return std::exchange(fd_, -1);
}

// ---- Server ----

struct Server::Shared {
  mutable vexa::platform::Mutex mu;
  Counts counts;
};

struct Server::Waiting {
  int fd;
  std::string bytes;
  // need is the total size requestSize last asked for; reads never go past it.
  std::size_t need;
  SteadyTime deadline;
};

Server::~Server() { Stop(); }

bool Server::Start(int listenFd, ServerOptions options, Handler handler, std::string& error) {
  options_ = std::move(options);
  handler_ = std::move(handler);
  listenFd_ = listenFd;
  // A non-blocking listener lets the accept loop stop at EAGAIN instead of stalling the poll loop.
  const int flags = ::fcntl(listenFd_, F_GETFL);
  if (flags < 0 || ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = std::string("cannot make the listener non-blocking: ") + std::strerror(errno);
    return false;
  }
  // Stop writes this eventfd; the loop polls it in entry 0.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // Slot deleters hold this shared_ptr, so counts stay valid for connections that outlive the
  // Server.
  shared_ = std::make_shared<Shared>();
  pool_ = std::make_unique<WorkerPool>(options_.workers, options_.maxQueued);
  try {
    loop_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the accept loop: ") + e.what();
    CloseFd(wakeFd_);
    wakeFd_ = -1;
    return false;
  }
  return true;
}

void Server::Stop() {
  // Only a started loop is joinable; a second Stop finds descriptors at -1 and an empty pool.
  if (loop_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);  // an eventfd write of 1 cannot fail here
    loop_.join();
  }
  // The pool stops after the loop so no Submit runs concurrently with it.
  if (pool_) pool_->Stop();
  CloseFd(wakeFd_);
  wakeFd_ = -1;
  CloseFd(listenFd_);
  listenFd_ = -1;
}

Server::Counts Server::counts() const {
  // Before Start there is nothing to count.
  if (!shared_) return {};
  vexa::platform::MutexLock lock(shared_->mu);
  return shared_->counts;
}

void Server::Log(const std::string& line) {
  if (options_.log) options_.log(line);
}

void Server::Loop() {
  std::vector<Waiting> waiting;
  std::vector<pollfd> polls;
  // Starting at min() means the first round listens.
  SteadyTime backoffUntil = SteadyTime::min();
  int backoffMs = 0;
  std::size_t freedBytes = 0;
  char chunk[kChunk];
  // The local copy keeps Shared alive for the lambdas below.
  const std::shared_ptr<Shared> shared = shared_;

  auto countRefused = [&] {
    vexa::platform::MutexLock lock(shared->mu);
    ++shared->counts.refused;
  };
  auto drop = [&](Waiting& w) {
    CloseFd(w.fd);
    w.fd = -1;
    freedBytes += w.bytes.capacity();
    // Swapping with an empty string releases the capacity, which clear would keep.
    std::string().swap(w.bytes);
    vexa::platform::MutexLock lock(shared->mu);
    --shared->counts.open;
    --shared->counts.waiting;
  };
  // A connection with its first request goes to a worker.
  auto serve = [&](int fd, std::string request) {
    // The handler gets a blocking socket bounded by ioTimeoutMs instead of the loop's non-blocking
    // one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SetSocketTimeouts(fd, options_.ioTimeoutMs);
    auto connection = std::make_shared<Connection>();
    connection->fd_ = fd;
    connection->request_ = std::move(request);
    // The null pointer's deleter runs when the last owner drops the slot, including when Submit
    // refuses and the lambda holding the connection is destroyed.
    connection->slot_ = std::shared_ptr<void>(nullptr, [shared](void*) {
      vexa::platform::MutexLock lock(shared->mu);
      --shared->counts.open;
    });
    if (!pool_->Submit([this, connection] { handler_(std::move(*connection)); })) {
      Log("refused a connection: no worker free");
      countRefused();
    }
  };

  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    const bool listening = now >= backoffUntil;
    polls.clear();
    polls.push_back({wakeFd_, POLLIN, 0});
    // poll ignores a negative fd, so during backoff the listener is skipped and next wakes the
    // loop at backoffUntil.
    polls.push_back({listening ? listenFd_ : -1, POLLIN, 0});
    SteadyTime next = listening ? kNoDeadline : backoffUntil;
    for (const Waiting& w : waiting) {
      polls.push_back({w.fd, POLLIN, 0});
      next = std::min(next, w.deadline);
    }
    const int ready = ::poll(polls.data(), polls.size(), PollTimeout(next));
    if (ready < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      break;
    }
    // The eventfd is never read, since any readiness ends the loop.
    if (polls[0].revents != 0) break;  // Stop

    if (ready > 0 && polls[1].revents != 0) {
      // At most 64 accepts per round, so waiting peers and the wake fd still get their turn.
      for (int accepted = 0; accepted < 64; ++accepted) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // Out of descriptors or memory: the peers stay in the backlog until
          // some close; try again later instead of spinning or giving up.
          backoffMs = backoffMs == 0 ? kFirstBackoffMs : std::min(backoffMs * 2, kMaxBackoffMs);
          backoffUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoffMs);
          Log(std::string("accept: ") + std::strerror(errno) + "; retrying in " +
              std::to_string(backoffMs) + " ms");
          vexa::platform::MutexLock lock(shared->mu);
          ++shared->counts.acceptBackoffs;
          break;
        }
        // A successful accept restarts the backoff at 10 ms next time.
        backoffMs = 0;
        bool full;
        {
          vexa::platform::MutexLock lock(shared->mu);
          // The open slot is reserved before admit runs; the admit refusal below returns it.
          full = shared->counts.open >= options_.maxConnections;
          if (!full) ++shared->counts.open;
        }
        if (full) {
          CloseFd(fd);
          countRefused();
          Log("refused a connection: " + std::to_string(options_.maxConnections) +
              " connections are open");
          continue;
        }
        if (options_.admit && !options_.admit(fd)) {
          CloseFd(fd);
          vexa::platform::MutexLock lock(shared->mu);
          --shared->counts.open;
          ++shared->counts.refused;
          continue;
        }
        if (!options_.requestSize) {
          serve(fd, std::string());
          continue;
        }
        // The size asked of an empty request is the first read, at least 1: TinyRequestSize gives
        // 1, the header byte.
        const std::int64_t need = options_.requestSize(std::string());
        waiting.push_back({fd, std::string(), static_cast<std::size_t>(std::max<std::int64_t>(need, 1)),
                           DeadlineIn(options_.requestTimeoutMs)});
        vexa::platform::MutexLock lock(shared->mu);
        ++shared->counts.waiting;
      }
    }

    // Polled entries 2.. match the waiting connections present before accept.
    const std::size_t polled = polls.size() - 2;
    for (std::size_t i = 0; i < polled; ++i) {
      if (polls[i + 2].revents == 0) continue;
      Waiting& w = waiting[i];
      // Reading only up to need leaves any following bytes in the socket for the handler. For
      // example, header \x02 sets need 3, so the next read asks for 2.
      const std::size_t want = std::min(w.need - w.bytes.size(), sizeof chunk);
      const ssize_t n = ::recv(w.fd, chunk, want, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // EOF or an error while waiting drops the peer without counting it refused.
      if (n <= 0) {
        drop(w);
        continue;
      }
      w.bytes.append(chunk, static_cast<std::size_t>(n));
      const std::int64_t size = options_.requestSize(w.bytes);
      // A size below what already arrived is malformed, as is -1; TinyRequestSize returns -1 for a
      // header of 0.
      if (size < 0 || static_cast<std::uint64_t>(size) < w.bytes.size()) {
        Log("dropped a connection: malformed request");
        countRefused();
        drop(w);
        continue;
      }
      // For example, header \x05 gives size 6, so need grows to 6 and the loop waits for more.
      if (static_cast<std::size_t>(size) > w.bytes.size()) {
        w.need = static_cast<std::size_t>(size);
        continue;
      }
      {
        vexa::platform::MutexLock lock(shared->mu);
        --shared->counts.waiting;
      }
      // Setting fd to -1 lets the erase below remove the entry; the open count now rides on the
      // slot.
      const int fd = std::exchange(w.fd, -1);
      serve(fd, std::move(w.bytes));  // the slot now belongs to the connection
    }

    const SteadyTime after = std::chrono::steady_clock::now();
    for (Waiting& w : waiting) {
      // Entries already dropped or served this round have fd -1 and are skipped.
      if (w.fd >= 0 && w.deadline <= after) {
        drop(w);
        vexa::platform::MutexLock lock(shared->mu);
        ++shared->counts.timedOut;
      }
    }
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [](const Waiting& w) { return w.fd < 0; }),
                  waiting.end());
    // After 1 MiB or more of dropped buffers, free heap goes back to the system.
    if (freedBytes >= kTrimAfterBytes) {
      ReturnFreeMemory();
      freedBytes = 0;
    }
  }
  // On exit, peers still waiting are closed and uncounted.
  for (Waiting& w : waiting)
    if (w.fd >= 0) drop(w);
}

}  // namespace vexa::serving
