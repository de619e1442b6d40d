// Internal declarations of cvncryptc: handle layouts, checks and helpers shared
// by the library's source files.
#pragma once

#ifndef CVNCRYPTC_BUILD
#define CVNCRYPTC_BUILD
#endif
#include "cryptolib/cvncryptc.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::cryptolib {

// Tags at the start of every handle, so a handle of the wrong type (or a
// freed one that still holds its memory) is refused instead of misused.
enum Magic : std::uint32_t {
  kMagicList = 0x4C495354u,     // "LIST"
  kMagicContext = 0x43545854u,  // "CTXT"
  kMagicKey = 0x4B455920u,      // "KEY "
  kMagicItem = 0x4954454Du,     // "ITEM"
  kMagicCipher = 0x43495048u,   // "CIPH"
  kMagicSign = 0x5349474Eu,     // "SIGN"
  kMagicDigest = 0x44494753u,   // "DIGS"
};

enum class ListKind { Fips140, Fips140Ssl, Default };

// Bytes that are wiped when replaced or released.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const void* data, std::size_t size) { Assign(data, size); }
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes& other) { Assign(other.data(), other.size()); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) Assign(other.data(), other.size());
    return *this;
  }
  void Assign(const void* data, std::size_t size);
  void Wipe();
  const unsigned char* data() const { return bytes_.data(); }
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Wipes a std::string that held key material.
void WipeString(std::string& text);

// Logging through the callback given with cvc_LIB_set_logger_cb.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Drains OpenSSL's error queue into one line of text ("" when empty).
std::string OpensslErrors();

// Runs `body` and turns any exception into a result code, so none leaves the
// library.
template <typename F>
std::int32_t Guarded(const char* function, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    try {
      Log(CVC_LOG_ERROR, "%s: out of memory", function);
    } catch (...) {
    }
    return CVC_E_INTERNAL;
  } catch (const std::exception& e) {
    try {
      Log(CVC_LOG_ERROR, "%s: %s", function, e.what());
    } catch (...) {
    }
    return CVC_E_INTERNAL;
  } catch (...) {
    return CVC_E_INTERNAL;
  }
}

// Checks of the common argument shapes; each logs what is wrong.
[[nodiscard]] bool CheckInput(const char* function, const void* data, std::uint32_t length);
[[nodiscard]] bool CheckOutput(const char* function, const void* output,
                               const std::uint32_t* length);
// Reports `needed` through the in/out length when it exceeds the capacity.
[[nodiscard]] bool FitsOrReport(const char* function, std::uint32_t* length, std::size_t needed);

}  // namespace vexa::cryptolib

struct cvc_resource_list {
  std::uint32_t magic = vexa::cryptolib::kMagicList;
  vexa::cryptolib::ListKind kind = vexa::cryptolib::ListKind::Default;
  std::wstring keystore;
  std::wstring sigfile;
  bool officer = false;
};

struct cvc_lib_ctx {
  std::uint32_t magic = vexa::cryptolib::kMagicContext;
  vexa::cryptolib::ListKind kind = vexa::cryptolib::ListKind::Default;
  std::wstring keystore;
  std::wstring sigfile;
  bool officer = false;
  std::atomic<int> liveHandles{0};

  bool IsFips() const { return kind != vexa::cryptolib::ListKind::Default; }
  // Operations that make or change key material need the officer role under
  // the FIPS lists.
  bool MayManageKeys() const { return !IsFips() || officer; }
};

enum class KeyClass { Public, Private, Symmetric };

struct cvc_key {
  std::uint32_t magic = vexa::cryptolib::kMagicKey;
  cvc_lib_ctx* context = nullptr;
  KeyClass keyClass = KeyClass::Public;
  EVP_PKEY* pkey = nullptr;             // asymmetric keys
  vexa::cryptolib::SecretBytes secret;  // symmetric keys
  std::int32_t format = 0;              // 102, 103 or 104
  std::int32_t algorithm = 0;           // 107/108, or the cipher id of a symmetric key
  std::uint32_t bits = 0;
};

struct cvc_item {
  std::uint32_t magic = vexa::cryptolib::kMagicItem;
  vexa::cryptolib::SecretBytes data;
};

struct cvc_cipher {
  std::uint32_t magic = vexa::cryptolib::kMagicCipher;
  cvc_lib_ctx* context = nullptr;
  std::int32_t id = 0;
  bool encrypt = true;
  EVP_PKEY* pkey = nullptr;             // RSA
  vexa::cryptolib::SecretBytes secret;  // symmetric key
  const EVP_CIPHER* cipher = nullptr;   // symmetric
  EVP_CIPHER_CTX* operation = nullptr;  // the current symmetric operation
  std::uint32_t blockSize = 0;
};

struct cvc_sign {
  std::uint32_t magic = vexa::cryptolib::kMagicSign;
  cvc_lib_ctx* context = nullptr;
  std::int32_t kind = 0;
  EVP_PKEY* pkey = nullptr;
  bool canSign = false;
};

struct cvc_digest {
  std::uint32_t magic = vexa::cryptolib::kMagicDigest;
  cvc_lib_ctx* context = nullptr;
  std::int32_t id = 0;
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* stream = nullptr;
  std::uint32_t size = 0;
};

namespace vexa::cryptolib {

template <typename T>
bool IsHandle(const T* handle, std::uint32_t magic) {
  return handle != nullptr && handle->magic == magic;
}
inline bool IsContext(const cvc_lib_ctx* context) { return IsHandle(context, kMagicContext); }

// Routines called without OpenSSL's providers (direct.cpp).
constexpr std::size_t kSha256Size = 32;
[[nodiscard]] bool Sha256(const void* data, std::size_t size, unsigned char (&out)[kSha256Size]);
// An RSA public key of the modulus `n` and exponent `e`, which it takes (also
// on failure); null when it cannot be made.
[[nodiscard]] EVP_PKEY* DirectRsaPublicKey(BIGNUM* n, BIGNUM* e);
// Whether `pkey` is a key DirectRsaPublicKey made.
[[nodiscard]] bool IsDirectRsaKey(const EVP_PKEY* pkey);
// 1 when `signature` is the RSASSA-PKCS1-v1_5 signature with SHA-256 of the
// data under such a key, 0 when not, -1 when it could not be checked.
[[nodiscard]] int VerifyDirectRsaSha256(const EVP_PKEY* pkey, const unsigned char* data,
                                        std::size_t length, const unsigned char* signature,
                                        std::uint32_t signatureLength);

// Key helpers shared by signatures, ciphers and persistence.
[[nodiscard]] bool KeyHasPrivatePart(const EVP_PKEY* pkey);
[[nodiscard]] std::int32_t KeyBytes(const cvc_key* key, SecretBytes& out);

}  // namespace vexa::cryptolib
