// Cipher handles: RSA with PKCS#1 v1.5 padding, Triple-DES and AES-128 in CBC
// mode with an all-zero IV.
//
// A symmetric handle streams one operation at a time. Every step works on a
// copy of the operation and commits it only when the output fits, so a
// buffer that is too small leaves the operation as it was. The final step
// starts a fresh operation: zero IV, padding on.
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <memory>

#include "internal.h"

using namespace vexa::cryptolib;

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Only these two ids stream through an EVP cipher context. The streaming calls refuse every other
// id.
[[nodiscard]] bool IsSymmetric(std::int32_t id) {
  return id == CVC_CIPHER_AES128 || id == CVC_CIPHER_LEGACY_SYMMETRIC;
}

// Resets the live context and begins the same cipher, key and direction again with a zero IV. It
// runs at creation and after each finish. If the restart fails, it returns false and leaves the
// context reset, so the next call on it fails.
[[nodiscard]] bool StartOperation(cvc_cipher* cipher) {
  static const unsigned char kZeroIv[EVP_MAX_IV_LENGTH] = {};
  EVP_CIPHER_CTX_reset(cipher->operation);
  if (EVP_CipherInit_ex(cipher->operation, cipher->cipher, nullptr, cipher->secret.data(), kZeroIv,
                        cipher->encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Padding goes back on for every new operation, which ends the effect of any earlier disable
  // call.
  EVP_CIPHER_CTX_set_padding(cipher->operation, 1);
  return true;
}

// Duplicates the live context so that an update or finish can run on the copy. An empty result
// means allocation or copying failed, and the callers return CVC_E_INTERNAL.
CipherCtx CopyOperation(const cvc_cipher* cipher) {
  CipherCtx copy(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (copy && EVP_CIPHER_CTX_copy(copy.get(), cipher->operation) != 1) copy.reset();
  return copy;
}

// The live context is replaced by the copy, and the copy pointer is left empty, so its deleter
// frees nothing.
void Commit(cvc_cipher* cipher, CipherCtx& copy) {
  EVP_CIPHER_CTX_free(cipher->operation);
  cipher->operation = copy.release();
}

// Common checks for the buffer, update and final calls, in this order: handle, direction matching
// the handle, the arguments as CheckInput and CheckOutput judge them, then an input limit. Final
// passes hasInput false, so only its output is checked.
[[nodiscard]] int32_t CheckCall(const char* function, cvc_cipher* cipher, bool encrypt,
                                const void* input, uint32_t inputLength, void* output,
                                uint32_t* outputLength, bool hasInput) {
  if (!IsHandle(cipher, kMagicCipher)) {
    Log(CVC_LOG_ERROR, "%s: invalid cipher handle", function);
    return CVC_E_BAD_ARGUMENT;
  }
  if (cipher->encrypt != encrypt) {
    Log(CVC_LOG_ERROR, "%s: the handle was made for %s", function,
        cipher->encrypt ? "encryption" : "decryption");
    return CVC_E_BAD_ARGUMENT;
  }
  if ((hasInput && !CheckInput(function, input, inputLength)) ||
      !CheckOutput(function, output, outputLength)) {
    return CVC_E_BAD_ARGUMENT;
  }
  // The limit keeps inputLength plus two blocks within the int that EVP_CipherUpdate takes. With
  // EVP_MAX_BLOCK_LENGTH at 32, the largest input allowed is 2147483583 bytes.
  if (hasInput && inputLength > static_cast<uint32_t>(INT_MAX) - 2 * EVP_MAX_BLOCK_LENGTH) {
    Log(CVC_LOG_ERROR, "%s: input too long", function);
    return CVC_E_BAD_ARGUMENT;
  }
  return CVC_OK;
}

// Works on a copy. The output is moved into SecretBytes and the scratch buffer is cleansed before
// the capacity check. The copy replaces the live context only after the output is delivered, so a
// too-small output leaves the operation exactly as it was and the call can be retried with the
// size reported.
[[nodiscard]] int32_t SymmetricUpdate(const char* function, cvc_cipher* cipher, const void* input,
                                      uint32_t inputLength, void* output, uint32_t* outputLength) {
  CipherCtx copy = CopyOperation(cipher);
  if (!copy) return CVC_E_INTERNAL;
  SecretBytes produced;
  // An update emits at most its input plus one block held from earlier calls. For example, AES
  // with 5 bytes pending and 20 new bytes emits 16 bytes and keeps 9.
  std::vector<unsigned char> buffer(inputLength + cipher->blockSize);
  int written = 0;
  // EVP_CipherUpdate always gets a real address, even when the input is empty.
  static const unsigned char kEmpty = 0;
  if (EVP_CipherUpdate(copy.get(), buffer.data(), &written,
                       inputLength ? static_cast<const unsigned char*>(input) : &kEmpty,
                       static_cast<int>(inputLength)) != 1) {
    Log(CVC_LOG_ERROR, "%s: %s", function, OpensslErrors().c_str());
    // The copy is dropped on failure, so the live operation is untouched here too.
    return CVC_E_CRYPTO;
  }
  produced.Assign(buffer.data(), static_cast<std::size_t>(written));
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!FitsOrReport(function, outputLength, produced.size())) return CVC_E_TOO_SMALL;
  if (!produced.empty()) std::memcpy(output, produced.data(), produced.size());
  *outputLength = static_cast<uint32_t>(produced.size());
  Commit(cipher, copy);
  return CVC_OK;
}

// Update with `input` (may be empty) and finish; on success the handle starts
// a fresh operation. A failed finish also ends the operation.
[[nodiscard]] int32_t SymmetricFinish(const char* function, cvc_cipher* cipher, const void* input,
                                      uint32_t inputLength, void* output, uint32_t* outputLength) {
  CipherCtx copy = CopyOperation(cipher);
  if (!copy) return CVC_E_INTERNAL;
  // Room for the input, up to one pending block and one padding block. For example, AES encrypting
  // 20 fresh bytes yields 32 bytes into a buffer of 20 + 32.
  std::vector<unsigned char> buffer(inputLength + 2 * cipher->blockSize);
  int written = 0;
  int last = 0;
  static const unsigned char kEmpty = 0;
  bool ok = EVP_CipherUpdate(copy.get(), buffer.data(), &written,
                             inputLength ? static_cast<const unsigned char*>(input) : &kEmpty,
                             static_cast<int>(inputLength)) == 1 &&
            EVP_CipherFinal_ex(copy.get(), buffer.data() + written, &last) == 1;
  if (!ok) {
    Log(CVC_LOG_ERROR, "%s: %s", function, OpensslErrors().c_str());
    OPENSSL_cleanse(buffer.data(), buffer.size());
    // The failure reported is the operation's; a handle that cannot start
    // afresh fails its next call.
    (void)StartOperation(cipher);
    return CVC_E_CRYPTO;
  }
  std::size_t total = static_cast<std::size_t>(written) + static_cast<std::size_t>(last);
  // A too-small output returns before the live context is touched. Its pending bytes remain, so
  // the whole update-and-finish can be repeated with the needed length.
  if (!FitsOrReport(function, outputLength, total)) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return CVC_E_TOO_SMALL;
  }
  if (total != 0) std::memcpy(output, buffer.data(), total);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  *outputLength = static_cast<uint32_t>(total);
  // The copy is never committed: the finished operation is discarded and the live context restarts
  // from scratch.
  if (!StartOperation(cipher)) {
    Log(CVC_LOG_ERROR, "%s: unable to start a new operation: %s", function,
        OpensslErrors().c_str());
    return CVC_E_INTERNAL;
  }
  return CVC_OK;
}

// Each call uses a fresh EVP_PKEY_CTX on the handle's key reference with PKCS#1 v1.5 padding.
// blockSize holds the modulus in bytes, for example 256 for RSA-2048.
[[nodiscard]] int32_t RsaBuffer(const char* function, cvc_cipher* cipher, const void* input,
                                uint32_t inputLength, void* output, uint32_t* outputLength) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(cipher->pkey, nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return CVC_E_INTERNAL;
  int init = cipher->encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    Log(CVC_LOG_ERROR, "%s: %s", function, OpensslErrors().c_str());
    return CVC_E_CRYPTO;
  }
  const std::size_t modulus = cipher->blockSize;
  static const unsigned char kEmpty = 0;
  const unsigned char* in = inputLength ? static_cast<const unsigned char*>(input) : &kEmpty;
  if (cipher->encrypt) {
    // PKCS#1 v1.5 needs 11 bytes of padding.
    if (inputLength + 11u > modulus) {
      Log(CVC_LOG_ERROR, "%s: %u bytes are too many for a %zu-byte key (at most %zu)", function,
          inputLength, modulus, modulus - 11);
      return CVC_E_BAD_ARGUMENT;
    }
    // Ciphertext always has the modulus size, so capacity is checked before any work. A 2048-bit
    // key needs 256 bytes of output even for 1 byte of input, and accepts at most 245 bytes of
    // input.
    if (!FitsOrReport(function, outputLength, modulus)) return CVC_E_TOO_SMALL;
    std::size_t length = *outputLength;
    if (EVP_PKEY_encrypt(ctx.get(), static_cast<unsigned char*>(output), &length, in,
                         inputLength) != 1) {
      Log(CVC_LOG_ERROR, "%s: %s", function, OpensslErrors().c_str());
      return CVC_E_CRYPTO;
    }
    *outputLength = static_cast<uint32_t>(length);
    return CVC_OK;
  }
  // The plaintext length is known only after decryption, so it lands in a modulus-sized scratch
  // buffer first. That buffer is cleansed on both paths, and the caller's capacity is then
  // compared to the real length.
  SecretBytes plain;
  std::vector<unsigned char> buffer(modulus);
  std::size_t length = buffer.size();
  int ok = EVP_PKEY_decrypt(ctx.get(), buffer.data(), &length, in, inputLength);
  if (ok == 1) plain.Assign(buffer.data(), length);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (ok != 1) {
    Log(CVC_LOG_ERROR, "%s: decryption failed: %s", function, OpensslErrors().c_str());
    return CVC_E_CRYPTO;
  }
  if (!FitsOrReport(function, outputLength, plain.size())) return CVC_E_TOO_SMALL;
  if (!plain.empty()) std::memcpy(output, plain.data(), plain.size());
  *outputLength = static_cast<uint32_t>(plain.size());
  return CVC_OK;
}

// A symmetric buffer call finishes the current operation, so bytes left pending by earlier update
// calls are included in its output.
[[nodiscard]] int32_t Buffer(const char* function, cvc_cipher* cipher, bool encrypt,
                             const void* input, uint32_t inputLength, void* output,
                             uint32_t* outputLength) {
  if (int32_t rc =
          CheckCall(function, cipher, encrypt, input, inputLength, output, outputLength, true)) {
    return rc;
  }
  if (cipher->id == CVC_CIPHER_RSA_PKCS1) {
    return RsaBuffer(function, cipher, input, inputLength, output, outputLength);
  }
  return SymmetricFinish(function, cipher, input, inputLength, output, outputLength);
}

// The common checks run before the RSA refusal, so an RSA handle called in the wrong direction
// gets CVC_E_BAD_ARGUMENT, not CVC_E_UNSUPPORTED.
[[nodiscard]] int32_t Update(const char* function, cvc_cipher* cipher, bool encrypt,
                             const void* input, uint32_t inputLength, void* output,
                             uint32_t* outputLength) {
  if (int32_t rc =
          CheckCall(function, cipher, encrypt, input, inputLength, output, outputLength, true)) {
    return rc;
  }
  if (!IsSymmetric(cipher->id)) {
    Log(CVC_LOG_ERROR, "%s: RSA handles offer only the buffer calls", function);
    return CVC_E_UNSUPPORTED;
  }
  return SymmetricUpdate(function, cipher, input, inputLength, output, outputLength);
}

// Finishes with no new data. The input checks are skipped.
[[nodiscard]] int32_t Final(const char* function, cvc_cipher* cipher, bool encrypt, void* output,
                            uint32_t* outputLength) {
  if (int32_t rc = CheckCall(function, cipher, encrypt, nullptr, 0, output, outputLength, false)) {
    return rc;
  }
  if (!IsSymmetric(cipher->id)) {
    Log(CVC_LOG_ERROR, "%s: RSA handles offer only the buffer calls", function);
    return CVC_E_UNSUPPORTED;
  }
  return SymmetricFinish(function, cipher, nullptr, 0, output, outputLength);
}

}  // namespace

extern "C" {

// The key must belong to this context. *cipher is set to null right after the pointer checks, so
// each later failure leaves it null. RSA takes its own reference to the key's EVP_PKEY. A
// symmetric handle takes the key's secret and starts its first operation here.
int32_t cvc_CIPHER_new(cvc_lib_ctx* context, cvc_key* key, int32_t cipher_id, int32_t reserved1,
                       int32_t reserved2, int32_t direction, cvc_cipher** cipher) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context) || !IsHandle(key, kMagicKey) || key->context != context ||
        cipher == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *cipher = nullptr;
    if (reserved1 != 0 || reserved2 != 0 ||
        (direction != CVC_DIRECTION_ENCRYPT && direction != CVC_DIRECTION_DECRYPT)) {
      Log(CVC_LOG_ERROR, "%s: invalid reserved value or direction %d", fn, direction);
      return CVC_E_BAD_ARGUMENT;
    }
    auto handle = std::make_unique<cvc_cipher>();
    handle->context = context;
    handle->id = cipher_id;
    handle->encrypt = direction == CVC_DIRECTION_ENCRYPT;
    if (cipher_id == CVC_CIPHER_RSA_PKCS1) {
      if (key->keyClass == KeyClass::Symmetric || !EVP_PKEY_is_a(key->pkey, "RSA")) {
        Log(CVC_LOG_ERROR, "%s: cipher 9 needs an RSA key", fn);
        return CVC_E_BAD_KEY;
      }
      if (!handle->encrypt && key->keyClass != KeyClass::Private) {
        Log(CVC_LOG_ERROR, "%s: decryption needs a private key", fn);
        return CVC_E_BAD_KEY;
      }
      if (EVP_PKEY_up_ref(key->pkey) != 1) return CVC_E_INTERNAL;
      handle->pkey = key->pkey;
      // For RSA this is the modulus in bytes. It is reported as the block size and used as the
      // ciphertext length.
      handle->blockSize = static_cast<std::uint32_t>(EVP_PKEY_get_size(key->pkey));
    } else if (IsSymmetric(cipher_id)) {
      if (key->keyClass != KeyClass::Symmetric || key->algorithm != cipher_id) {
        Log(CVC_LOG_ERROR, "%s: the key was not made for cipher %d", fn, cipher_id);
        return CVC_E_BAD_KEY;
      }
      // IsSymmetric admits only two ids, so the other id here is Triple-DES.
      handle->cipher = cipher_id == CVC_CIPHER_AES128 ? EVP_aes_128_cbc() : EVP_des_ede3_cbc();
      handle->secret = key->secret;
      handle->blockSize = static_cast<std::uint32_t>(EVP_CIPHER_get_block_size(handle->cipher));
      handle->operation = EVP_CIPHER_CTX_new();
      if (handle->operation == nullptr || !StartOperation(handle.get())) {
        EVP_CIPHER_CTX_free(handle->operation);
        Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
        return CVC_E_INTERNAL;
      }
    } else {
      Log(CVC_LOG_ERROR, "%s: unsupported cipher id %d", fn, cipher_id);
      return CVC_E_UNSUPPORTED;
    }
    // liveHandles rises only after every check has passed. cvc_LIB_unload relies on this count.
    context->liveHandles++;
    *cipher = handle.release();
    return CVC_OK;
  });
}

int32_t cvc_CIPHER_free(cvc_cipher* cipher) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(cipher, kMagicCipher)) {
      Log(CVC_LOG_ERROR, "%s: invalid cipher handle", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    // Gives back the handle's place in the count, its key reference and its context before
    // deleting it.
    cipher->context->liveHandles--;
    EVP_PKEY_free(cipher->pkey);
    EVP_CIPHER_CTX_free(cipher->operation);
    cipher->magic = 0;
    delete cipher;
    return CVC_OK;
  });
}

int32_t cvc_CIPHER_get_info(cvc_cipher* cipher, int32_t what, uint32_t* value) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(cipher, kMagicCipher) || value == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    // Only the block size is answered: 8 for Triple-DES, 16 for AES-128, and the modulus bytes for
    // RSA.
    if (what != CVC_INFO_BLOCK_SIZE) {
      Log(CVC_LOG_ERROR, "%s: unsupported information %d", fn, what);
      return CVC_E_UNSUPPORTED;
    }
    *value = cipher->blockSize;
    return CVC_OK;
  });
}

int32_t cvc_CIPHER_disable_padding_for_symmetric_cipher(cvc_cipher* cipher) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(cipher, kMagicCipher)) {
      Log(CVC_LOG_ERROR, "%s: invalid cipher handle", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    if (!IsSymmetric(cipher->id)) {
      Log(CVC_LOG_ERROR, "%s: not a symmetric cipher", fn);
      return CVC_E_UNSUPPORTED;
    }
    // Affects the live operation only. StartOperation, run after each finish that completes or
    // fails, turns padding back on.
    EVP_CIPHER_CTX_set_padding(cipher->operation, 0);
    return CVC_OK;
  });
}

// Each exported call runs inside Guarded. Encrypt and decrypt differ only in the direction flag,
// which is checked against the handle.
int32_t cvc_CIPHER_encrypt_buffer(cvc_cipher* cipher, const void* input, uint32_t input_length,
                                  void* output, uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(
      fn, [&] { return Buffer(fn, cipher, true, input, input_length, output, output_length); });
}

int32_t cvc_CIPHER_decrypt_buffer(cvc_cipher* cipher, const void* input, uint32_t input_length,
                                  void* output, uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(
      fn, [&] { return Buffer(fn, cipher, false, input, input_length, output, output_length); });
}

int32_t cvc_CIPHER_encrypt_data_update(cvc_cipher* cipher, const void* input, uint32_t input_length,
                                       void* output, uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(
      fn, [&] { return Update(fn, cipher, true, input, input_length, output, output_length); });
}

int32_t cvc_CIPHER_decrypt_data_update(cvc_cipher* cipher, const void* input, uint32_t input_length,
                                       void* output, uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(
      fn, [&] { return Update(fn, cipher, false, input, input_length, output, output_length); });
}

// Finishing takes no input. The flag must still match the direction the handle was made for.
int32_t cvc_CIPHER_encrypt_data_final(cvc_cipher* cipher, void* output, uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(fn, [&] { return Final(__func__, cipher, true, output, output_length); });
}

int32_t cvc_CIPHER_decrypt_data_final(cvc_cipher* cipher, void* output, uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(fn, [&] { return Final(__func__, cipher, false, output, output_length); });
}

}  // extern "C"
