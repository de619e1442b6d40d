#include "testing/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

namespace vexa::testkit {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ReturnsDespiteFifo(const std::string& fifo, const std::function<void()>& call, int waitMs) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  bool returned = done.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready;
  while (!returned) {
    // Reading and writing at once: never waits for a peer, and is one.
    const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (peer >= 0) ::close(peer);
    if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  runner.join();
  done.get();
  return returned;
}

bool TemporaryFolder::Create(const std::string& prefix) {
  Remove();
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return false;
  const std::string pattern = (base / (prefix + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return false;
  path_ = buffer.data();
  return true;
}

namespace {
// Folders only: a folder without the owner's write or search permission
// cannot be emptied. Links are not followed.
void GiveBackOwnerPermissions(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::directory) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    GiveBackOwnerPermissions(it->path());
  }
}
}  // namespace

bool TemporaryFolder::Remove() {
  if (path_.empty()) return true;
  GiveBackOwnerPermissions(path_);
  std::error_code error;
  fs::remove_all(path_, error);
  const bool gone = !fs::exists(fs::symlink_status(path_, error));
  if (gone) path_.clear();
  return gone;
}

PlantedFifo::PlantedFifo(fs::path path) : path_(std::move(path)) {
  made_ = ::mkfifo(path_.c_str(), 0600) == 0;
}

PlantedFifo::~PlantedFifo() {
  std::error_code ignored;
  if (made_) fs::remove(path_, ignored);
}

namespace {
// Runs `call` on a thread of its own and tells whether it returned within
// `waitMs`; if not, `unblock` is called every 20 ms until it has returned.
bool ReturnsWithin(const std::function<void()>& call, int waitMs,
                   const std::function<void()>& unblock) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread caller([&] {
    call();
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  const bool alone =
      changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return done; });
  while (!done) {
    lock.unlock();
    unblock();
    lock.lock();
    changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; });
  }
  lock.unlock();
  caller.join();
  return alone;
}
}  // namespace

bool PlantedFifo::ReturnsWithoutAWriter(const std::function<void()>& call,
                                        const std::string& bytes, int waitMs) {
  // A reader that leaves early makes the write fail (EPIPE), not end the test.
  sigset_t pipe;
  sigset_t previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  (void)pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const bool alone = ReturnsWithin(call, waitMs, [&] {
    // Opens only while the caller holds the other end (ENXIO otherwise).
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)::write(fd, bytes.data(), bytes.size());  // whatever fits; the end follows
      ::close(fd);
    }
  });
  struct timespec none {};
  while (sigtimedwait(&pipe, nullptr, &none) > 0) {
  }
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return alone;
}

HeldFlock::HeldFlock(const fs::path& path, int operation) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  held_ = fd_ >= 0 && ::flock(fd_, operation | LOCK_NB) == 0;
}

HeldFlock::~HeldFlock() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldFlock::ReturnsWhileHeld(const std::function<void()>& call, int waitMs) {
  return ReturnsWithin(call, waitMs, [this] {
    if (fd_ < 0) return;
    ::close(fd_);  // lets the waiting call in
    fd_ = -1;
    held_ = false;
  });
}

}  // namespace vexa::testkit
