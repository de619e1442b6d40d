// The functions of the cryptography library, resolved by name from the module
// the facade loads, and the facade's logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cryptolib/cvncryptc.h"
#include "platform/module.h"

namespace TelemetryCommonUtils {
namespace crypto {

#define VEXA_CVC_FUNCTIONS(X)                        \
  X(cvc_LIB_set_logger_cb)                           \
  X(cvc_get_fips140_resource_list)                   \
  X(cvc_get_fips140_ssl_resource_list)               \
  X(cvc_get_default_resource_list)                   \
  X(cvc_LIB_set_keystore_path)                       \
  X(cvc_LIB_set_user_sigfile_path)                   \
  X(cvc_LIB_set_officer_role)                        \
  X(cvc_LIB_load)                                    \
  X(cvc_LIB_unload)                                  \
  X(cvc_CIPHER_new)                                  \
  X(cvc_CIPHER_free)                                 \
  X(cvc_CIPHER_get_info)                             \
  X(cvc_CIPHER_disable_padding_for_symmetric_cipher) \
  X(cvc_CIPHER_encrypt_buffer)                       \
  X(cvc_CIPHER_decrypt_buffer)                       \
  X(cvc_CIPHER_encrypt_data_update)                  \
  X(cvc_CIPHER_decrypt_data_update)                  \
  X(cvc_CIPHER_encrypt_data_final)                   \
  X(cvc_CIPHER_decrypt_data_final)                   \
  X(cvc_SIGN_new)                                    \
  X(cvc_SIGN_free)                                   \
  X(cvc_SIGN_sign_buffer)                            \
  X(cvc_SIGN_verify_buffer)                          \
  X(cvc_DIGEST_new)                                  \
  X(cvc_DIGEST_free)                                 \
  X(cvc_DIGEST_get_info)                             \
  X(cvc_DIGEST_buffer)                               \
  X(cvc_DIGEST_data_update)                          \
  X(cvc_DIGEST_data_final)                           \
  X(cvc_RKEY_from_persist)                           \
  X(cvc_RKEY_to_persist)                             \
  X(cvc_RKEY_persist_exists)                         \
  X(cvc_RKEY_destroy)                                \
  X(cvc_RKEY_asym_new)                               \
  X(cvc_RKEY_asym_import)                            \
  X(cvc_RKEY_sym_import)                             \
  X(cvc_RKEY_get_info)                               \
  X(cvc_RKEY_free)                                   \
  X(cvc_ITEM_new)                                    \
  X(cvc_ITEM_set_data)                               \
  X(cvc_ITEM_get_len)                                \
  X(cvc_ITEM_get_data)                               \
  X(cvc_ITEM_free)

// The loaded module and its 43 functions. Objects made by the facade keep a
// reference, so the module stays mapped for as long as any of them lives.
struct CvcLibrary {
  CvcLibrary() = default;
  CvcLibrary(const CvcLibrary&) = delete;
  CvcLibrary& operator=(const CvcLibrary&) = delete;
  // A context the library refused to unload while objects were alive is
  // unloaded when the last of them lets go of the module.
  ~CvcLibrary() {
    if (context != nullptr && cvc_LIB_unload != nullptr) cvc_LIB_unload(context);
  }

  vexa::platform::ModuleHandle module;
  cvc_lib_ctx* context = nullptr;
#define VEXA_CVC_MEMBER(name) decltype(&::name) name = nullptr;
  VEXA_CVC_FUNCTIONS(VEXA_CVC_MEMBER)
#undef VEXA_CVC_MEMBER
};
using LibraryRef = std::shared_ptr<CvcLibrary>;

// The module's file name ("cvncryptc.dll" on the original platform).
constexpr const wchar_t kCryptoModuleName[] = L"cvncryptc.so";

// The facade's logger: formats printf-style (Windows rules) into 2048 bytes,
// writes the line to the journal with the library's component name and hands
// it to the caller's callbacks, or to the console when there are none.
void CryptoLogAt(const char* file, int line, int level, const char* format, ...);
// The logger given to the cryptography library (levels 1-4).
extern "C" void CryptoLibraryLogger(int level, const char* format, ...);

// The facade's log statement, shaped like the journal's VEXA_LOG but without a
// topic, since the line also goes to the caller's callbacks:
//   CRYPTO_LOG(Error, "Failed to load %s", name);
#define CRYPTO_LOG(severity, ...)              \
  ::TelemetryCommonUtils::crypto::CryptoLogAt( \
      __FILE__, __LINE__, ::TelemetryCommonUtils::crypto::kCryptoLog##severity, __VA_ARGS__)

}  // namespace crypto
}  // namespace TelemetryCommonUtils
