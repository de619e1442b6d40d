// What every harness needs: a scratch machine root of its own (registry,
// logs and files of the run land there and go when the harness exits), quiet
// logging, and a check that stops the run with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::fuzz {

// Makes a fresh machine root (under /dev/shm when it exists, else the temp
// folder), points VEXA_ROOT at it and removes it when the process exits.
// Call once, from LLVMFuzzerInitialize, before any platform call.
std::string UseScratchMachineRoot(const char* harness);

// Writes log topics that filter out every event, so that harnesses that reach
// log statements do not fill a log file per input.
void SilenceLogging();

// Replaces `path` with `bytes`; aborts when it cannot.
void WriteScratchFile(const std::string& path, std::string_view bytes);

// A connected stream socket pair whose reading end holds `bytes` and then the
// end of the stream: what a peer sent before it closed. `bytes` must fit in
// the socket's buffer (64 KiB always do).
class SentStream {
 public:
  explicit SentStream(std::string_view bytes);
  ~SentStream();
  SentStream(const SentStream&) = delete;
  SentStream& operator=(const SentStream&) = delete;
  int fd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// The fuzzer's input as bytes.
inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Prints "<harness>: <what>" and aborts, so that libFuzzer saves the input.
[[noreturn]] void Fail(const char* what);

}  // namespace vexa::fuzz

#define VEXA_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::vexa::fuzz::Fail("check failed: " #condition))
