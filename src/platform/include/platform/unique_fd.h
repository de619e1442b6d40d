// The one owner of a file descriptor. It closes what it holds when destroyed
// or given another descriptor, and is move-only, so a descriptor has exactly
// one owner at a time and a class that holds one needs no hand-written close.
#pragma once

#include <utility>

namespace vexa::platform {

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
  void Reset(int fd = -1) noexcept;
  // Closes now and reports close's errno (0 on success, or when nothing was
  // held), for writers whose data may only fail at close.
  [[nodiscard]] int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace vexa::platform
