/*
 * Gives every harness a scratch machine root of its own, exported through VEXA_ROOT, so later
 * platform calls such as the registry import in SilenceLogging land there; the folder is removed
 * at exit. SentStream fills one end of a socket pair and shuts it, so that readers of the other
 * end see the bytes and then end of stream. Every failure goes through Fail, which aborts.
 */
#include "fuzz_support.h"

#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"
#include "platform/text.h"

namespace vexa::fuzz {

namespace {

std::string& ScratchRoot() {
  static std::string root;
  return root;
}

// The error_code overload keeps a removal failure at exit from throwing, and an empty root means
// none was made.
void RemoveScratchRoot() {
  std::error_code ignored;
  if (!ScratchRoot().empty()) std::filesystem::remove_all(ScratchRoot(), ignored);
}

}  // namespace

std::string UseScratchMachineRoot(const char* harness) {
  // Memory-backed, so the registry's fsyncs cost nothing; containers often
  // give it only a few megabytes, then the temp folder serves.
  std::string base = "/dev/shm";
  struct statvfs fs {};
  // Falls back when statvfs fails, the folder is not writable, or free space is under 256 MiB. For
  // example, 1000 free blocks of 4096 bytes is about 4 MB, so the temp folder is used.
  if (::statvfs(base.c_str(), &fs) != 0 || ::access(base.c_str(), W_OK) != 0 ||
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < (std::uint64_t{256} << 20)) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as if it were unset.
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/vexa-fuzz-" + harness + "-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so the pattern becomes the real path.
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch machine root");
  ScratchRoot() = pattern;
  std::atexit(RemoveScratchRoot);
  if (::setenv("VEXA_ROOT", pattern.c_str(), 1) != 0) Fail("cannot set VEXA_ROOT");
  return pattern;
}

void SilenceLogging() {
  // The registry's topics replace the four built-in file sections only when
  // there are more of them.
  std::wstring text = L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\\Log]\n";
  for (int i = 0; i < 5; ++i) {
    text += L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\\Log\\silent" + std::to_wstring(i) +
            L"]\n";
    text += L"\"type\"=\"file\"\n\"filename\"=\"silent.txt\"\n\"filter\"=\"nobody.*.Emergency\"\n";
  }
  std::wstring error;
  if (vexa::platform::ImportRegistryText(text, &error) != vexa::platform::kErrorSuccess) {
    std::fprintf(stderr, "%s\n", vexa::platform::WideToUtf8(error).c_str());
    Fail("cannot write the silent log topics");
  }
}

void WriteScratchFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checking after close means a failed write or a failed close aborts.
  if (!out) Fail("cannot write a scratch file");
}

SentStream::SentStream(std::string_view bytes) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
    Fail("cannot make a socket pair");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a broken pipe into an error return instead of a signal; partial sends and
    // EINTR retry.
    const ssize_t n = ::send(fds_[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      Fail("cannot send to the socket pair");
    }
  }
  // Only the writing side is shut, so a read on fd() returns the bytes and then end of stream.
  if (::shutdown(fds_[0], SHUT_WR) != 0) Fail("cannot end the socket pair's stream");
}

SentStream::~SentStream() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::fflush(stderr);
  // abort ends the run as a crash, so libFuzzer keeps the input.
  std::abort();
}

}  // namespace vexa::fuzz
