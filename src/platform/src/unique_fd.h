// Owners of the platform's POSIX resources: a file descriptor and a mapped
// range of pages. Each closes what it holds on every exit path; both are
// move-only, so a resource has exactly one owner at a time.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "sys_calls.h"

namespace vexa::platform::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value means "nothing held".
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int Get() const noexcept { return fd_; }
  [[nodiscard]] bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (ignoring close's result) and takes `fd` instead.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) (void)::close(old);  // nothing written through it is waiting on the answer
  }
  // Closes now and reports close's errno (0 on success, or when nothing was
  // held), for writers whose data may only fail at close.
  [[nodiscard]] int Close() noexcept {
    const int old = Release();
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// A range mapped with mmap, unmapped by the owner.
class MappedPages {
 public:
  MappedPages() = default;
  ~MappedPages() { Reset(); }
  MappedPages(MappedPages&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedPages& operator=(MappedPages&& other) noexcept {
    if (this != &other) {
      Reset();
      addr_ = std::exchange(other.addr_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;

  // Maps `size` bytes of `fd` from `offset`. Returns 0 or mmap's errno; on
  // failure `out` holds nothing.
  [[nodiscard]] static int Map(int fd, std::size_t size, int protection, int flags,
                               MappedPages& out, off_t offset = 0) noexcept {
    out.Reset();
    void* p = sys::Map(nullptr, size, protection, flags, fd, offset);
    if (p == MAP_FAILED) return errno;
    out.addr_ = p;
    out.size_ = size;
    return 0;
  }

  [[nodiscard]] void* Get() const noexcept { return addr_; }
  template <typename T>
  [[nodiscard]] T* As() const noexcept {
    return static_cast<T*>(addr_);
  }
  [[nodiscard]] std::size_t Size() const noexcept { return size_; }
  [[nodiscard]] bool Valid() const noexcept { return addr_ != nullptr; }

  void Reset() noexcept {
    if (addr_ != nullptr) (void)::munmap(addr_, size_);  // fails only for a range we never mapped
    addr_ = nullptr;
    size_ = 0;
  }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vexa::platform::detail
