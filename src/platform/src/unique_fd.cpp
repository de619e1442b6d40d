#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vexa::platform {

void UniqueFd::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) (void)::close(old);  // nothing written through it is waiting on the answer
}

int UniqueFd::Close() noexcept {
  const int old = Release();
  if (old < 0) return 0;
  return ::close(old) == 0 ? 0 : errno;
}

}  // namespace vexa::platform
