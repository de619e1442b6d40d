// The first bytes of a file: a header read without reading the rest.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "files_internal.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sys_calls.h"

namespace vexa::platform {

// Out is cleared first, so any failure leaves it empty; on success it holds at most maxBytes from
// the file's start, or fewer for a shorter file.
Result ReadFilePrefix(std::wstring_view path, std::string& out, std::size_t maxBytes) {
  out.clear();
  const std::string p = NativePathUtf8(path);
  detail::UniqueFd fd;
  struct stat st;
  if (const int err = detail::OpenRegularFile(p, O_RDONLY, 0, fd, st); err != 0) {
    return detail::ToResult(detail::PathError(err, p));
  }
  std::string data(maxBytes, '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    // A read may return fewer bytes than asked, so reading goes on until maxBytes or end of file;
    // an interrupted read is retried.
    const ssize_t n = sys::Read(fd.Get(), data.data() + got, maxBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kErrorReadFault;
    }
    if (n == 0) break;  // the file ends first
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  out = std::move(data);
  return kErrorSuccess;
}

}  // namespace vexa::platform
