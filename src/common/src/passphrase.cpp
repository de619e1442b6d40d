/*
 * Keeps one process-wide random passphrase behind g_passphraseLock, hashes it with SHA-1 and
 * stores the digest as hex text under the product's registry key.
 * generatePassphraseAndSaveToRegistry runs generate, digest and save in that order and stops at
 * the first failure, leaving any newly drawn passphrase in memory. getPassphrase returns a copy of
 * the current bytes.
 */
#include "common/passphrase.h"

#include <array>
#include <mutex>

#include "common/sha1.h"
#include "platform/bytes.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

// The stored value's data: the digest's text, its terminator and zeros, 258
// characters as a narrow registry write of 258 bytes stores them.
constexpr std::size_t kStoredCharacters = 258;
// 128 bytes give 256 hex characters, leaving at least two zero characters of the 258.
constexpr std::uint32_t kMaxDigestLength = 128;

vp::Mutex g_passphraseLock;
std::array<std::uint8_t, kPassphraseLength> g_passphrase VEXA_GUARDED_BY(g_passphraseLock){};

}  // namespace

bool generatePassphrase() {
  std::array<std::uint8_t, kPassphraseLength> bytes;
  // Random bytes are drawn before locking; if drawing fails, the previous passphrase stays.
  if (vp::RandomBytes(bytes.data(), bytes.size()) != vp::kErrorSuccess) return false;
  vp::MutexLock lock(g_passphraseLock);
  g_passphrase = bytes;
  return true;
}

bool computePassphraseDigest(std::uint8_t* digest, std::uint32_t* length) {
  // The caller's buffer must hold a full digest; *length is then set to SHA1HashSize even if
  // hashing fails.
  if (digest == nullptr || length == nullptr || *length < SHA1HashSize) return false;
  *length = SHA1HashSize;
  SHA1Context context;
  // Held across the hashing, so a concurrent generatePassphrase cannot swap the bytes midway.
  vp::MutexLock lock(g_passphraseLock);
  return SHA1Reset(&context) == shaSuccess &&
         SHA1Input(&context, g_passphrase.data(), kPassphraseLength) == shaSuccess &&
         SHA1Result(&context, digest) == shaSuccess;
}

bool savePassphraseDigest(const std::uint8_t* digest, std::uint32_t length,
                          const wchar_t* productId) {
  // Any digest longer than kMaxDigestLength is refused, since its hex text would not leave room
  // for the terminator.
  if (digest == nullptr || length > kMaxDigestLength || productId == nullptr) return false;
  const std::string hex = vp::HexEncode(std::string(reinterpret_cast<const char*>(digest), length));
  std::wstring path = kApplicationPluginsKey;
  path += L'\\';
  path += productId;
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, path, vp::RegistryAccess::Write,
                            vp::RegistryView::Default, key) != vp::kErrorSuccess) {
    return false;
  }
  // REG_SZ is stored as UTF-16LE: each narrow character becomes two bytes.
  std::string data;
  // A 20-byte SHA-1 digest gives 40 hex characters, then 218 zero units: 516 bytes in all.
  data.reserve(kStoredCharacters * 2);
  for (std::size_t i = 0; i < kStoredCharacters; ++i) {
    vp::AppendLe16(data, i < hex.size() ? static_cast<std::uint16_t>(hex[i]) : 0);
  }
  return key.SetValue(L"AuthorizationHash", vp::kRegSz, data.data(),
                      static_cast<vp::Dword>(data.size())) == vp::kErrorSuccess;
}

bool generatePassphraseAndSaveToRegistry(const wchar_t* productId) {
  std::uint8_t digest[SHA1HashSize];
  std::uint32_t length = sizeof digest;
  return generatePassphrase() && computePassphraseDigest(digest, &length) &&
         savePassphraseDigest(digest, length, productId);
}

std::string getPassphrase() {
  vp::MutexLock lock(g_passphraseLock);
  return std::string(reinterpret_cast<const char*>(g_passphrase.data()), g_passphrase.size());
}

}  // namespace Telemetry
