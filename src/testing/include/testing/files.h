// Files for tests: whole-file reads and writes, and a temporary folder that
// is removed afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace vexa::testkit {

// The bytes of a file; "" when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);
// Writes `bytes` as the whole file, creating missing parent folders.
void WriteAll(const std::filesystem::path& path, const std::string& bytes);

// Runs `call` on a thread and gives it `waitMs` to return. True when it did.
// When it did not (it waits on the FIFO at `fifo` for a peer, or for data),
// the FIFO is opened at both ends for a moment and closed again, which frees
// a blocked open and ends a blocked read; then the call is waited for and
// false returned, so a test of a hang fails instead of hanging.
[[nodiscard]] bool ReturnsDespiteFifo(const std::string& fifo, const std::function<void()>& call,
                                      int waitMs = 5000);

// A fresh folder under the system's temporary folder, removed by Remove() or
// at the latest when the object goes. Removal first gives back the owner's
// permissions a test took away, so read-only folders go too.
class TemporaryFolder {
 public:
  TemporaryFolder() = default;
  ~TemporaryFolder() { Remove(); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Makes a folder named "<prefix>-XXXXXX"; false when it cannot.
  [[nodiscard]] bool Create(const std::string& prefix);
  // Removes the folder and all below it; true when it is gone (or was never made).
  bool Remove();
  // The folder, UTF-8; empty before Create().
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vexa::testkit
