// Files for tests: whole-file reads and writes, and a temporary folder that
// is removed afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <functional>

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

// A FIFO planted at `path` where the product expects a file; it goes with
// the object.
class PlantedFifo {
 public:
  explicit PlantedFifo(std::filesystem::path path);
  ~PlantedFifo();
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;

  // False when the FIFO could not be made.
  bool made() const { return made_; }
  // Runs `call` on a thread of its own and tells whether it returned within
  // `waitMs` with nobody writing to the FIFO. A call that waits longer is
  // then fed `bytes` and the end of the file by a writer, as often as it
  // opens the FIFO, until it returns, so the test fails instead of hanging.
  bool ReturnsWithoutAWriter(const std::function<void()>& call, const std::string& bytes = "",
                             int waitMs = 10000);

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

// Another holder of a flock lock on `path` (opened, or made, by the object):
// `operation` is LOCK_EX or LOCK_SH; the lock goes with the object.
class HeldFlock {
 public:
  HeldFlock(const std::filesystem::path& path, int operation);
  ~HeldFlock();
  HeldFlock(const HeldFlock&) = delete;
  HeldFlock& operator=(const HeldFlock&) = delete;

  // False when the file could not be opened or locked.
  bool held() const { return held_; }
  // Runs `call` on a thread of its own and tells whether it returned within
  // `waitMs` while the lock was held. A call that waits longer gets the lock
  // given up, so the test fails instead of hanging.
  bool ReturnsWhileHeld(const std::function<void()>& call, int waitMs = 10000);

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace vexa::testkit
