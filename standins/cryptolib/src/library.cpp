// Library-wide parts of cvncryptc: logging, the resource lists, loading and
// unloading a context, and the known-answer self-tests of the FIPS lists.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"

namespace vexa::cryptolib {
namespace {

std::atomic<cvc_logger_cb> g_logger{nullptr};

// The three resource lists the getters hand out; their fields are read and
// written with g_listMutex held (their addresses and tags never change).
vexa::platform::Mutex g_listMutex;
cvc_resource_list g_lists[3] VEXA_GUARDED_BY(g_listMutex);

// Every getter call goes through here and puts its list back to an empty keystore, no signature
// file and the user role, so the setters must be called after the getter and before cvc_LIB_load.
// The kind indexes g_lists directly, so its value must lie in 0 to 2.
cvc_resource_list* ResetList(ListKind kind) {
  vexa::platform::MutexLock lock(g_listMutex);
  cvc_resource_list& list = g_lists[static_cast<int>(kind)];
  list.magic = kMagicList;
  list.kind = kind;
  list.keystore.clear();
  list.sigfile.clear();
  list.officer = false;
  return &list;
}

// The pointer is compared with the addresses of the three lists before anything is read through
// it, so a pointer that is not one of them is rejected without being dereferenced; the magic check
// then catches a list that was never handed out by a getter.
[[nodiscard]] bool IsList(const cvc_resource_list* list) {
  for (const cvc_resource_list& known : g_lists) {
    if (list == &known) return list->magic == kMagicList;
  }
  return false;
}

// Any kind other than the two FIPS kinds is reported as "default".
const char* ListName(ListKind kind) {
  switch (kind) {
    case ListKind::Fips140:
      return "FIPS 140";
    case ListKind::Fips140Ssl:
      return "FIPS 140 SSL";
    default:
      return "default";
  }
}

// Takes `length` characters of `path`, up to an embedded terminator.
[[nodiscard]] std::int32_t ReadWidePath(const char* function, const wchar_t* path,
                                        std::uint32_t length, std::wstring& out) {
  // The caller's buffer must hold `length` wide characters, since all of them are copied before
  // the terminator is searched for. For example, length 5 over "ab\0cd" yields "ab", while a first
  // character of '\0' gives the empty-path error.
  constexpr std::uint32_t kMaxPath = 32767;
  if (path == nullptr || length == 0 || length > kMaxPath) {
    Log(CVC_LOG_ERROR, "%s: invalid path argument", function);
    return CVC_E_BAD_ARGUMENT;
  }
  std::wstring text(path, length);
  std::size_t end = text.find(L'\0');
  if (end != std::wstring::npos) text.resize(end);
  if (text.empty()) {
    Log(CVC_LOG_ERROR, "%s: empty path", function);
    return CVC_E_BAD_ARGUMENT;
  }
  out = std::move(text);
  return CVC_OK;
}

// ---------------------------------------------------------------------------
// Known-answer self-tests

#include "rsa_kat.inc"

// An unset variable gives an empty string, which matches no test name, so every test then uses its
// true answer.
std::string SelfTestFault() {
  std::string value;
  if (!platform::GetEnvironmentVariable("VEXA_CRYPTOLIB_SELFTEST_FAULT", value)) return {};
  return value;
}

std::vector<unsigned char> Expected(const char* name, const std::string& fault,
                                    std::vector<unsigned char> answer) {
  // Only the test whose name equals the variable has the low bit of its first expected byte
  // flipped, so that one test alone fails. For example, VEXA_CRYPTOLIB_SELFTEST_FAULT=sha256 makes
  // the sha256 test fail and leaves sha1, aes128 and rsa passing.
  if (fault == name && !answer.empty()) answer[0] ^= 0x01;
  return answer;
}

[[nodiscard]] bool DigestKat(const EVP_MD* md, const std::vector<unsigned char>& expected) {
  static const char kMessage[] = "abc";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  // Only the three characters of "abc" are hashed, without the terminator.
  if (EVP_Digest(kMessage, 3, out, &outLength, md, nullptr) != 1) return false;
  return outLength == expected.size() && std::memcmp(out, expected.data(), outLength) == 0;
}

[[nodiscard]] bool AesKat(const std::vector<unsigned char>& expected) {
  // AES-128-CBC, one block without padding (the first block of the CBC
  // example vectors for AES-128).
  static const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  static const unsigned char kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  static const unsigned char kPlain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                           0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey, kIv) != 1)
    return false;
  // With padding off, the final call adds no block, so one 16-byte plaintext block yields exactly
  // 16 bytes; out has room for 32.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  unsigned char out[32];
  int n = 0;
  int m = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &n, kPlain, sizeof kPlain) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &m) != 1) return false;
  // Both the byte count and the contents must match, so a short or long result fails even if its
  // prefix is right.
  return static_cast<std::size_t>(n + m) == expected.size() &&
         std::memcmp(out, expected.data(), expected.size()) == 0;
}

[[nodiscard]] bool RsaVerifies(EVP_PKEY* key, const unsigned char* message,
                               std::size_t messageLength,
                               const std::vector<unsigned char>& signature) {
  // Verification uses SHA-256 with the key's default padding; any failure to set up counts as
  // "does not verify".
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message, messageLength) ==
         1;
}

[[nodiscard]] bool RsaKat(const std::vector<unsigned char>& signature) {
  // d2i_PUBKEY advances p, so a copy is handed to it rather than the table itself.
  const unsigned char* p = kRsaKatPublicKey;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, sizeof kRsaKatPublicKey), EVP_PKEY_free);
  if (!key) return false;
  // All but the last byte of kRsaKatMessage form the signed message.
  std::vector<unsigned char> message(kRsaKatMessage, kRsaKatMessage + sizeof kRsaKatMessage - 1);
  if (!RsaVerifies(key.get(), message.data(), message.size(), signature)) return false;
  // The same signature must not verify a different message.
  message.back() ^= 0x01;
  // This negative check makes the test fail if verification accepts anything, not just the right
  // message.
  return !RsaVerifies(key.get(), message.data(), message.size(), signature);
}

// OpenSSL's start-up as this library needs it: its algorithms come from the
// built-in default provider, fetched by the EVP calls that use them. The
// machine's OpenSSL configuration file is not read (a provider or policy it
// names is not one this library's checks were made for, and one it cannot
// load would make every digest fail), nor are the legacy tables of all
// cipher and digest names built, which nothing here looks up by name. Run
// once per process; when OpenSSL was started already, this changes nothing.
[[nodiscard]] bool StartOpenssl() {
  // The function-local static is initialised once, even with concurrent callers, so its result is
  // also kept: a failed start is not retried later in the process.
  static const bool started =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                          nullptr) == 1;
  return started;
}

// Every test runs while the array is being built, so each one is attempted even after an earlier
// failure, and each failure is logged by name.
[[nodiscard]] bool RunSelfTests() {
  const std::string fault = SelfTestFault();
  struct Test {
    const char* name;
    bool passed;
  } tests[] = {
      {"sha1",
       DigestKat(EVP_sha1(), Expected("sha1", fault, {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                                      0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                                      0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}))},
      {"sha256",
       DigestKat(EVP_sha256(),
                 Expected("sha256", fault,
                          {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}))},
      {"aes128", AesKat(Expected("aes128", fault,
                                 {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e,
                                  0x9b, 0x12, 0xe9, 0x19, 0x7d}))},
      {"rsa", RsaKat(Expected("rsa", fault,
                              std::vector<unsigned char>(
                                  kRsaKatSignature, kRsaKatSignature + sizeof kRsaKatSignature)))},
  };
  bool all = true;
  for (const Test& test : tests) {
    if (!test.passed) {
      Log(CVC_LOG_ERROR, "Known-answer self-test failed: %s", test.name);
      all = false;
    }
  }
  // Failed tests can leave entries in OpenSSL's error queue; clearing them keeps them out of later
  // OpensslErrors reports.
  ERR_clear_error();
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

void SecretBytes::Assign(const void* data, std::size_t size) {
  // The old contents are wiped before resizing, because resizing may reallocate and free the old
  // storage with the secret still in it.
  Wipe();
  bytes_.resize(size);
  if (size != 0) std::memcpy(bytes_.data(), data, size);
}

void SecretBytes::Wipe() {
  // OPENSSL_cleanse overwrites the bytes first, since clear alone only changes the size and leaves
  // the data in memory.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void WipeString(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

void Log(int level, const char* format, ...) {
  // The logger is read once, so a concurrent cvc_LIB_set_logger_cb gives either the old or the new
  // callback for the whole message. With no logger nothing is formatted.
  cvc_logger_cb logger = g_logger.load();
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string text = platform::FormatStringV(format, args);
  va_end(args);
  // The message is formatted here and passed as one "%s" argument, so '%' characters in it are not
  // read as directives by the callback.
  logger(level, "%s", text.c_str());
}

std::string OpensslErrors() {
  std::string text;
  unsigned long code;
  // The whole error queue is drained, oldest first, and joined with "; ", so a second call returns
  // an empty string unless new errors have been queued.
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

bool CheckInput(const char* function, const void* data, std::uint32_t length) {
  // A null pointer passes only with length 0.
  if (data == nullptr && length != 0) {
    Log(CVC_LOG_ERROR, "%s: null input with length %u", function, length);
    return false;
  }
  return true;
}

bool CheckOutput(const char* function, const void* output, const std::uint32_t* length) {
  // The length pointer is always required. A null output buffer is accepted only when *length is
  // 0.
  if (length == nullptr || (output == nullptr && *length != 0)) {
    Log(CVC_LOG_ERROR, "%s: invalid output buffer", function);
    return false;
  }
  return true;
}

bool FitsOrReport(const char* function, std::uint32_t* length, std::size_t needed) {
  // On failure the needed size is written back. For example, *length 16 with 32 needed logs the
  // error, sets *length to 32 and returns false.
  if (needed <= *length) return true;
  Log(CVC_LOG_ERROR, "%s: output buffer of %u bytes is too small, %zu needed", function, *length,
      needed);
  *length = static_cast<std::uint32_t>(needed);
  return false;
}

}  // namespace vexa::cryptolib

using namespace vexa::cryptolib;

extern "C" {

int32_t cvc_LIB_set_logger_cb(cvc_logger_cb logger) {
  // The store is atomic, so the logger can be changed while other threads are logging.
  g_logger.store(logger);
  return CVC_OK;
}

cvc_resource_list* cvc_get_fips140_resource_list(void) {
  // No exception is let through to the C caller; a failure returns nullptr instead of a list.
  try {
    return ResetList(ListKind::Fips140);
  } catch (...) {
    return nullptr;
  }
}

cvc_resource_list* cvc_get_fips140_ssl_resource_list(void) {
  try {
    return ResetList(ListKind::Fips140Ssl);
  } catch (...) {
    return nullptr;
  }
}

cvc_resource_list* cvc_get_default_resource_list(void) {
  try {
    return ResetList(ListKind::Default);
  } catch (...) {
    return nullptr;
  }
}

// The path is converted with NativePath and stored under the list lock, replacing any earlier
// keystore path on this list.
int32_t cvc_LIB_set_keystore_path(cvc_resource_list* list, const wchar_t* path, uint32_t length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsList(list)) {
      Log(CVC_LOG_ERROR, "%s: invalid resource list", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    std::wstring text;
    if (int32_t rc = ReadWidePath(fn, path, length, text)) return rc;
    vexa::platform::MutexLock lock(g_listMutex);
    list->keystore = vexa::platform::NativePath(text);
    return CVC_OK;
  });
}

int32_t cvc_LIB_set_user_sigfile_path(cvc_resource_list* list, const wchar_t* path,
                                      uint32_t length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsList(list)) {
      Log(CVC_LOG_ERROR, "%s: invalid resource list", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    std::wstring text;
    if (int32_t rc = ReadWidePath(fn, path, length, text)) return rc;
    vexa::platform::MutexLock lock(g_listMutex);
    // A single space stands for "no signature file".
    list->sigfile = text == L" " ? std::wstring() : vexa::platform::NativePath(text);
    return CVC_OK;
  });
}

// The officer flag stays set until the next getter call resets the list.
int32_t cvc_LIB_set_officer_role(cvc_resource_list* list) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsList(list)) {
      Log(CVC_LOG_ERROR, "%s: invalid resource list", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    vexa::platform::MutexLock lock(g_listMutex);
    list->officer = true;
    return CVC_OK;
  });
}

int32_t cvc_LIB_load(cvc_resource_list* list, cvc_lib_ctx** context) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    // On any error after this check, *context is left null, and the unique_ptr frees the
    // half-built context on each early return.
    if (!IsList(list) || context == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *context = nullptr;
    if (!StartOpenssl()) {
      Log(CVC_LOG_ERROR, "%s: OpenSSL could not be started: %s", fn, OpensslErrors().c_str());
      return CVC_E_INTERNAL;
    }
    auto ctx = std::make_unique<cvc_lib_ctx>();
    {
      // The list's fields are copied under the lock, so later setter or getter calls on the list
      // do not change a context that is already loaded.
      vexa::platform::MutexLock lock(g_listMutex);
      ctx->kind = list->kind;
      ctx->keystore = list->keystore;
      ctx->sigfile = list->sigfile;
      ctx->officer = list->officer;
    }
    // Self-tests run on every load for which IsFips holds, not only on the first, and a failure
    // refuses the context.
    if (ctx->IsFips() && !RunSelfTests()) {
      Log(CVC_LOG_ERROR, "Refusing to load the %s resource list: self-tests failed",
          ListName(ctx->kind));
      return CVC_E_SELF_TEST;
    }
    if (!ctx->keystore.empty()) {
      // Failing to create the keystore folder is only logged as a warning; the load still
      // succeeds.
      vexa::platform::Result rc = vexa::platform::CreateDirectories(ctx->keystore, true);
      if (rc != 0) {
        Log(CVC_LOG_WARNING, "Unable to create the keystore folder %s (error %d)",
            vexa::platform::WideToUtf8(ctx->keystore).c_str(), rc);
      }
    }
    Log(CVC_LOG_DEBUG, "Loaded with the %s resource list, %s role", ListName(ctx->kind),
        ctx->officer ? "officer" : "user");
    *context = ctx.release();
    return CVC_OK;
  });
}

int32_t cvc_LIB_unload(cvc_lib_ctx* context) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context)) {
      Log(CVC_LOG_ERROR, "%s: invalid library context", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    // Unloading is refused while any handle counted in liveHandles is still open, so those handles
    // must be closed first.
    int live = context->liveHandles.load();
    if (live != 0) {
      Log(CVC_LOG_ERROR, "Unable to unload the library: %d handles are still open", live);
      return CVC_E_REFUSED;
    }
    // The magic is cleared before the context is deleted.
    context->magic = 0;
    delete context;
    return CVC_OK;
  });
}

}  // extern "C"
