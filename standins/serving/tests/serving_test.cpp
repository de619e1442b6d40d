// Bounded serving against real socket peers: idle peers cost no thread, the
// caps refuse instead of aborting, accept survives running out of descriptors.
#include "serving/serving.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>

namespace vs = vexa::serving;

namespace {

// A request is a byte N (1..255) followed by N bytes; 0 is malformed.
std::int64_t TinyRequestSize(const std::string& bytes) {
  if (bytes.empty()) return 1;
  const auto n = static_cast<unsigned char>(bytes[0]);
  return n == 0 ? -1 : 1 + n;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Socket {
  Socket() = default;
  Socket(Socket&& other) noexcept
      : path(std::exchange(other.path, std::string())), listener(std::move(other.listener)) {}
  ~Socket() {
    if (!path.empty()) ::unlink(path.c_str());  // the socket file outlives its descriptor
  }
  std::string path;
  Fd listener;
};

Socket ListenSocket(const char* name) {
  Socket s;
  s.path = std::string(::testing::TempDir()) + "serving-" + std::to_string(::getpid()) + "-" + name;
  ::unlink(s.path.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, s.path.c_str(), sizeof a.sun_path - 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 4096) != 0)
    return s;
  s.listener = std::move(fd);
  return s;
}

Fd Connect(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  vs::SetSocketTimeouts(fd.get(), 20000);  // a hung test fails instead of hanging
  return fd;
}

bool Send(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The reply to `request`, "" when the server closed the connection instead.
std::string Ask(const std::string& path, const std::string& request) {
  Fd fd = Connect(path);
  if (fd.get() < 0 || !Send(fd.get(), request)) return "";
  std::string reply;
  (void)vs::ReadAppend(fd.get(), 3, reply);
  return reply;
}

// Replies "ok:" to every request.
void ReplyOk(vs::Connection c) { (void)Send(c.fd(), "ok:"); }

int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

bool EventuallyTrue(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    ::usleep(5000);
  }
  return condition();
}

}  // namespace

TEST(ReadAppend, GrowsWithTheBytesThatArriveAndReportsHowTheReadEnded) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  // A peer that announces 16 MiB and sends ten bytes costs ten bytes.
  ASSERT_TRUE(Send(b.get(), "0123456789"));
  b.reset();
  std::string out;
  EXPECT_EQ(vs::ReadAppend(a.get(), 16u << 20, out), vs::ReadStatus::kTruncated);
  EXPECT_EQ(out, "0123456789");
  EXPECT_LT(out.capacity(), 256u * 1024);
  out.clear();
  EXPECT_EQ(vs::ReadAppend(a.get(), 4, out), vs::ReadStatus::kClosed);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Fd c(pair[0]), d(pair[1]);
  ASSERT_TRUE(Send(d.get(), std::string(200000, 'x')));  // more than one chunk
  std::string big;
  EXPECT_EQ(vs::ReadAppend(c.get(), 200000, big), vs::ReadStatus::kOk);
  EXPECT_EQ(big, std::string(200000, 'x'));
  // A deadline that has passed ends a read of a silent peer.
  std::string none;
  EXPECT_EQ(vs::ReadAppend(c.get(), 1, none, std::chrono::steady_clock::now()),
            vs::ReadStatus::kTimedOut);
}

TEST(WorkerPool, NeverStartsMoreThreadsThanItsCapAndRefusesOverTheQueue) {
  vs::WorkerPool pool(3, 5);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    if (pool.Submit([&, gate] {
          gate.wait();
          ++ran;
        }))
      ++accepted;
  }
  // Three running, five waiting; the rest refused.
  EXPECT_EQ(pool.threads(), 3);
  EXPECT_GE(accepted, 5);
  EXPECT_LE(accepted, 8);
  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran.load(), accepted);
  EXPECT_FALSE(pool.Submit([] {}));  // stopped
}

TEST(Server, AThousandIdlePeersCostNoThreadAndARealClientIsStillServed) {
  Socket s = ListenSocket("idle");
  ASSERT_GE(s.listener.get(), 0);
  vs::Server server;
  vs::ServerOptions options;
  options.maxConnections = 2000;
  options.workers = 4;
  options.requestSize = TinyRequestSize;
  std::string error;
  ASSERT_TRUE(server.Start(dup(s.listener.get()), options, ReplyOk, error)) << error;
  const int threadsBefore = ThreadsOfThisProcess();
  std::vector<Fd> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(Connect(s.path));
    ASSERT_GE(idle.back().get(), 0);
    if (i % 2 == 0) {
      ASSERT_TRUE(Send(idle.back().get(), std::string(1, '\xff')));  // a header only
    }
  }
  ASSERT_TRUE(EventuallyTrue([&] { return server.counts().waiting == 1000; }));
  EXPECT_EQ(Ask(s.path, std::string("\x02hi", 3)), "ok:");
  EXPECT_LE(ThreadsOfThisProcess(), threadsBefore + options.workers);
  idle.clear();
  ASSERT_TRUE(EventuallyTrue([&] { return server.counts().open == 0; }));
  server.Stop();
}

TEST(Server, RefusesOverTheCapDropsMalformedAndLatePeersAndKeepsServing) {
  Socket s = ListenSocket("cap");
  ASSERT_GE(s.listener.get(), 0);
  vs::Server server;
  vs::ServerOptions options;
  options.maxConnections = 3;
  options.requestSize = TinyRequestSize;
  std::string error;
  ASSERT_TRUE(server.Start(dup(s.listener.get()), options, ReplyOk, error)) << error;
  std::vector<Fd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Connect(s.path));
  ASSERT_TRUE(EventuallyTrue([&] { return server.counts().waiting == 3; }));
  EXPECT_EQ(Ask(s.path, std::string("\x02hi", 3)), "");  // refused and closed
  EXPECT_TRUE(EventuallyTrue([&] { return server.counts().refused >= 1u; }));
  // A slow peer holds nothing but its place: once one leaves, a client is served.
  ASSERT_TRUE(Send(idle[0].get(), std::string("\x05h", 2)));
  idle[1].reset();
  ASSERT_TRUE(EventuallyTrue([&] { return server.counts().open == 2; }));
  EXPECT_EQ(Ask(s.path, std::string("\x02hi", 3)), "ok:");
  EXPECT_EQ(Ask(s.path, std::string("\x00", 1)), "");  // malformed
  server.Stop();

  // A peer that has not completed its request by the deadline is closed.
  Socket late = ListenSocket("late");
  vs::Server strict;
  options.maxConnections = 8;
  options.requestTimeoutMs = 50;
  ASSERT_TRUE(strict.Start(dup(late.listener.get()), options, ReplyOk, error)) << error;
  Fd slow = Connect(late.path);
  ASSERT_TRUE(Send(slow.get(), std::string("\x09" "a", 2)));
  char byte;
  EXPECT_EQ(::recv(slow.get(), &byte, 1, 0), 0);  // closed by the server
  // The loop counts the time-out after it closed the peer.
  EXPECT_TRUE(EventuallyTrue([&] { return strict.counts().timedOut == 1u; }));
  strict.Stop();
}

// Runs `child` in a forked process; its exit status (-1 when it died).
int InChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Server, OutOfDescriptorsAcceptBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe, which a process out of
  // descriptors cannot open: they report false errors here.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  Socket s = ListenSocket("emfile");
  ASSERT_GE(s.listener.get(), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server: a few descriptors above what it has open.
    const int top = ::dup(0);
    ::close(top);
    rlimit limit{static_cast<rlim_t>(top + 4), static_cast<rlim_t>(top + 4)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    vs::Server server;
    vs::ServerOptions options;
    options.requestSize = TinyRequestSize;
    std::string error;
    if (!server.Start(s.listener.get(), options, ReplyOk, error)) ::_exit(11);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(12);
    if (::read(done[0], &c, 1) != 1) ::_exit(13);
    const vs::Server::Counts counts = server.counts();
    server.Stop();
    ::_exit(counts.acceptBackoffs > 0 ? 0 : 14);
  }
  ASSERT_GT(pid, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::vector<Fd> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(Connect(s.path));  // more than it can accept
  Fd client = Connect(s.path);
  ASSERT_TRUE(Send(client.get(), std::string("\x02hi", 3)));
  idle.clear();  // descriptors come free; the server accepts again
  std::string reply;
  EXPECT_EQ(vs::ReadAppend(client.get(), 3, reply), vs::ReadStatus::kOk);
  EXPECT_EQ(reply, "ok:");
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(Server, AThreadThatCannotStartRefusesItsPeerInsteadOfAborting) {
  Socket s = ListenSocket("nproc");
  ASSERT_GE(s.listener.get(), 0);
  ASSERT_EQ(::chmod(s.path.c_str(), 0777), 0);
  const int result = InChild([&]() -> int {
    // A user of its own with room for this process and the loop thread only.
    if (::getuid() == 0) {
      if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0)
        return 20;
    }
    rlimit limit{2, 64};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 21;
    vs::Server server;
    vs::ServerOptions options;
    options.requestSize = TinyRequestSize;
    std::string error;
    if (!server.Start(dup(s.listener.get()), options, ReplyOk, error)) return 22;
    if (Ask(s.path, std::string("\x02hi", 3)) != "") return 23;  // refused, still running
    limit.rlim_cur = 8;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 24;
    if (Ask(s.path, std::string("\x02hi", 3)) != "ok:") return 25;
    server.Stop();
    return 0;
  });
  EXPECT_EQ(result, 0);
}
