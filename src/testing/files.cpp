#include "testing/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace vexa::testkit
