// SHA-1 and SHA-256 over buffers and files, and the Base64 coder.
#include <algorithm>
#include <stdexcept>

#include "Objects.h"
#include "platform/files.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace crypto {

namespace {
// Size of each slice of the loaded file's bytes that is passed to one digest update call. The
// whole file is already in memory, so this bounds only the length of each update.
constexpr std::size_t kDigestBlock = 4096;
// The largest file the rule engine loads as content.
constexpr std::uint64_t kMaxDigestFileBytes = 64ull << 20;
// The standard Base64 alphabet: a character's position in this string is its 6-bit value, and
// Sextet maps a character back to that position.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one alphabet character back to its 6-bit value. For example, 'a' gives 26 and '0' gives 52.
// It returns -1 for '=' and for every other character so that the decoder can skip them.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  // Every group of 3 input bytes, and a final group of 1 or 2, becomes 4 characters. For example,
  // 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group packs its three bytes into a 24-bit value, which is read out as four 6-bit
  // indices from the high end.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // rest is 0, 1 or 2. One byte gives two characters and "==", and two bytes give three characters
  // and "=". For example, "M" (0x4D) gives v = 0x4D0000, then indices 19 and 16, which produces
  // "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  // Each accepted character adds 6 bits. Once 8 or more are held, the top byte is emitted and the
  // leftover bits stay at the low end. For "TQ==", the accumulator is 19<<6|16 = 0x4D0 and bits is
  // 12, so it emits 0x4D; the 4 leftover bits are dropped at the end.
  for (char c : text) {
    const int value = Sextet(c);
    if (value < 0) continue;  // "=", line breaks and anything else
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  return out;
}

// The library must hold a context. The constructor creates the digest handle and reads its output
// size into length_, which sizes every result buffer below. If reading the size fails, the handle
// is freed here, because the destructor does not run when a constructor throws.
Hash::Hash(LibraryRef library, int digestId) : lib_(std::move(library)), digestId_(digestId) {
  if (!lib_ || lib_->context == nullptr) throw std::runtime_error("Invalid library context");
  if (lib_->cvc_DIGEST_new(lib_->context, digestId, &handle_) != 0 || handle_ == nullptr) {
    throw std::runtime_error("Unable to create digest handle");
  }
  if (lib_->cvc_DIGEST_get_info(handle_, CVC_INFO_DIGEST_SIZE, &length_) != 0 || length_ == 0) {
    lib_->cvc_DIGEST_free(handle_);
    handle_ = nullptr;
    throw std::runtime_error("Unable to get digest length");
  }
}

Hash::~Hash() {
  if (handle_ != nullptr) lib_->cvc_DIGEST_free(handle_);
}

// Callers release a Hash through destroy, which runs the private destructor and so frees the
// digest handle.
void Hash::destroy() { delete this; }

bool Hash::digest(const std::string& data, std::string& out) {
  // The library takes a 32-bit length, so a larger buffer is refused instead of being cut short.
  if (data.size() > UINT32_MAX) return false;
  std::string result(length_, '\0');
  // length goes in as the buffer's capacity and comes back as the number of bytes written; result
  // is then trimmed to that count.
  std::uint32_t length = length_;
  if (lib_->cvc_DIGEST_buffer(handle_, data.data(), static_cast<std::uint32_t>(data.size()),
                              &result[0], &length) != 0) {
    return false;
  }
  result.resize(length);
  // out is replaced only when the digest succeeds.
  out.swap(result);
  return true;
}

bool Hash::digestBase64(const std::string& data, std::string& out) {
  std::string raw;
  if (!digest(data, raw)) return false;
  out = Base64Encode(raw);
  return true;
}

bool Hash::digestBase64Wide(const std::string& data, std::wstring& out) {
  std::string text;
  digestBase64(data, text);
  out = vexa::platform::Utf8ToWide(text);
  // Success is judged by the converted text. When digestBase64 fails, text stays empty, so the
  // result is false.
  return !out.empty();
}

bool Hash::digestFile(const std::wstring& path, int binary, std::string& out) {
  // Text and binary mode read the same bytes on this platform.
  (void)binary;
  const std::string narrow = vexa::platform::NativePathUtf8(path);
  // Only a regular file, reached without a final link, is read: a FIFO or
  // device under the name would hold the caller or never end. Content files,
  // what is hashed, are bounded by the engine's limit, and so is the read.
  std::string data;
  const vexa::platform::Result read =
      vexa::platform::ReadRegularFileBytes(path, data, kMaxDigestFileBytes);
  // kErrorMoreData and kErrorReadFault are logged as read failures. Every other non-success status
  // is logged as a failure to open.
  if (read == vexa::platform::kErrorMoreData || read == vexa::platform::kErrorReadFault) {
    CRYPTO_LOG(Error, "Unable to read file %s", narrow.c_str());
    return false;
  }
  if (read != vexa::platform::kErrorSuccess) {
    CRYPTO_LOG(Error, "Unable to open file %s", narrow.c_str());
    return false;
  }
  // The bytes are fed in kDigestBlock slices, with a shorter last slice. For example, 10000 bytes
  // go in as 4096, 4096 and 1808. An empty file skips the loop and finalizes the digest of no
  // data.
  for (std::size_t at = 0; at < data.size(); at += kDigestBlock) {
    const std::size_t got = std::min(kDigestBlock, data.size() - at);
    if (lib_->cvc_DIGEST_data_update(handle_, &data[at], static_cast<std::uint32_t>(got)) != 0) {
      CRYPTO_LOG(Error, "Unable to read file %s", narrow.c_str());
      return false;
    }
  }
  std::string result(length_, '\0');
  std::uint32_t length = length_;
  // The final call writes into a buffer of length_ bytes, which is then trimmed to the number of
  // bytes actually written.
  if (lib_->cvc_DIGEST_data_final(handle_, &result[0], &length) != 0) return false;
  result.resize(length);
  out.swap(result);
  return true;
}

}  // namespace crypto
}  // namespace TelemetryCommonUtils
