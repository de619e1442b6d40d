// Signature handles: RSASSA-PKCS1-v1_5 with SHA-256 over the data (kind 4),
// and DSA over a SHA-1 digest the caller computed (kind 3).
#include <openssl/err.h>

#include <memory>

#include "internal.h"

using namespace vexa::cryptolib;

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Size in bytes of a SHA-1 digest; a legacy (DSA) handle signs and checks only inputs of exactly
// this length.
constexpr std::uint32_t kSha1Size = 20;
const unsigned char kEmpty = 0;

// With zero length the caller's pointer is never passed on: OpenSSL gets the address of kEmpty
// instead, so an empty buffer always arrives as a non-null pointer with length 0.
const unsigned char* Bytes(const void* data, std::uint32_t length) {
  return length ? static_cast<const unsigned char*>(data) : &kEmpty;
}

// Signs data with SHA-256 and the key's default RSA padding in one call. The buffer is checked
// first against EVP_PKEY_get_size, which for RSA is the modulus length (256 bytes for a 2048-bit
// key) and also the exact signature length. On success *outLength is set to the bytes written.
[[nodiscard]] int32_t SignRsa(const char* fn, cvc_sign* sign, const void* data, uint32_t length,
                              void* out, uint32_t* outLength) {
  std::size_t needed = static_cast<std::size_t>(EVP_PKEY_get_size(sign->pkey));
  if (!FitsOrReport(fn, outLength, needed)) return CVC_E_TOO_SMALL;
  MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_DigestSign reads this as the buffer's capacity and overwrites it with the signature
  // length.
  std::size_t written = *outLength;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, sign->pkey) != 1 ||
      EVP_DigestSign(md.get(), static_cast<unsigned char*>(out), &written, Bytes(data, length),
                     length) != 1) {
    // Any OpenSSL failure, including a failed context allocation, is logged with the queued
    // OpenSSL error text and becomes CVC_E_CRYPTO; *outLength keeps its value.
    Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
    return CVC_E_CRYPTO;
  }
  *outLength = static_cast<uint32_t>(written);
  return CVC_OK;
}

// Returns a context ready for EVP_PKEY_sign or EVP_PKEY_verify, with SHA-1 declared as the digest
// the input came from. It returns an empty pointer if creation, init or the digest setting failed,
// so callers need to test only for null.
PkeyCtx DsaContext(EVP_PKEY* pkey, bool forSigning) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return ctx;
  int init = forSigning ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1) ctx.reset();
  return ctx;
}

[[nodiscard]] int32_t SignDsa(const char* fn, cvc_sign* sign, const void* data, uint32_t length,
                              void* out, uint32_t* outLength) {
  // The DER signature varies in length; the needed size is its maximum, so a
  // retry with the reported size always succeeds.
  std::size_t needed = static_cast<std::size_t>(EVP_PKEY_get_size(sign->pkey));
  if (!FitsOrReport(fn, outLength, needed)) return CVC_E_TOO_SMALL;
  // EVP_PKEY_sign does no hashing: the 20 bytes are signed as the SHA-1 digest they are declared
  // to be, and the output is a DER-encoded signature whose length varies from call to call.
  PkeyCtx ctx = DsaContext(sign->pkey, true);
  std::size_t written = *outLength;
  if (!ctx || EVP_PKEY_sign(ctx.get(), static_cast<unsigned char*>(out), &written,
                            Bytes(data, length), length) != 1) {
    Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
    return CVC_E_CRYPTO;
  }
  *outLength = static_cast<uint32_t>(written);
  return CVC_OK;
}

}  // namespace

extern "C" {

// Argument checks come before *sign is touched, so on CVC_E_BAD_ARGUMENT the caller's pointer
// keeps its value; from then on every failure leaves it null.
int32_t cvc_SIGN_new(cvc_lib_ctx* context, cvc_key* key, int32_t kind, cvc_sign** sign) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context) || !IsHandle(key, kMagicKey) || key->context != context ||
        sign == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *sign = nullptr;
    // kind picks the algorithm the key must have: CVC_SIGN_FIPS needs RSA and CVC_SIGN_LEGACY
    // needs DSA. Any other value is refused before the key is looked at.
    const char* algorithm = nullptr;
    switch (kind) {
      case CVC_SIGN_FIPS:
        algorithm = "RSA";
        break;
      case CVC_SIGN_LEGACY:
        algorithm = "DSA";
        break;
      default:
        Log(CVC_LOG_ERROR, "%s: unsupported signature kind %d", fn, kind);
        return CVC_E_UNSUPPORTED;
    }
    // Symmetric keys are refused first, so EVP_PKEY_is_a is asked only about asymmetric keys. A
    // DSA key given for CVC_SIGN_FIPS, or an RSA key for CVC_SIGN_LEGACY, gets CVC_E_BAD_KEY.
    if (key->keyClass == KeyClass::Symmetric || !EVP_PKEY_is_a(key->pkey, algorithm)) {
      Log(CVC_LOG_ERROR, "%s: signature kind %d needs a %s key", fn, kind, algorithm);
      return CVC_E_BAD_KEY;
    }
    // The handle takes its own reference to the EVP_PKEY, so it stays usable after the key handle
    // is freed; cvc_SIGN_free releases that reference.
    if (EVP_PKEY_up_ref(key->pkey) != 1) return CVC_E_INTERNAL;
    auto handle = std::make_unique<cvc_sign>();
    handle->context = context;
    handle->kind = kind;
    handle->pkey = key->pkey;
    // Only a private key can sign; a handle over a public key can only verify, and
    // cvc_SIGN_sign_buffer refuses it with CVC_E_BAD_KEY.
    handle->canSign = key->keyClass == KeyClass::Private;
    // Raised here and lowered in cvc_SIGN_free, so the context's count returns to its old value
    // only once every handle made is freed.
    context->liveHandles++;
    *sign = handle.release();
    return CVC_OK;
  });
}

// Drops the context count and the handle's key reference, then zeroes the magic before delete so
// the block no longer carries the handle's mark.
int32_t cvc_SIGN_free(cvc_sign* sign) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(sign, kMagicSign)) {
      Log(CVC_LOG_ERROR, "%s: invalid signature handle", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    sign->context->liveHandles--;
    EVP_PKEY_free(sign->pkey);
    sign->magic = 0;
    delete sign;
    return CVC_OK;
  });
}

// RSA handles hash the data with SHA-256 themselves, while DSA handles take a SHA-1 digest the
// caller computed. For example, a 32-byte SHA-256 digest given to a legacy handle gets
// CVC_E_BAD_ARGUMENT before any signing.
int32_t cvc_SIGN_sign_buffer(cvc_sign* sign, const void* data, uint32_t data_length,
                             void* signature, uint32_t* signature_length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(sign, kMagicSign) || !CheckInput(fn, data, data_length) ||
        !CheckOutput(fn, signature, signature_length)) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    if (!sign->canSign) {
      Log(CVC_LOG_ERROR, "%s: the handle holds a public key, which cannot sign", fn);
      return CVC_E_BAD_KEY;
    }
    if (sign->kind == CVC_SIGN_LEGACY) {
      if (data_length != kSha1Size) {
        Log(CVC_LOG_ERROR, "%s: a legacy signature is made over a 20-byte digest, not %u bytes", fn,
            data_length);
        return CVC_E_BAD_ARGUMENT;
      }
      return SignDsa(fn, sign, data, data_length, signature, signature_length);
    }
    return SignRsa(fn, sign, data, data_length, signature, signature_length);
  });
}

// The outcome goes to *status: 0 for a match and 1 for anything else, with CVC_OK returned in both
// cases. Other codes come only from bad arguments, a legacy input that is not 20 bytes, an OpenSSL
// setup failure, or an error on the direct route.
int32_t cvc_SIGN_verify_buffer(cvc_sign* sign, const void* data, uint32_t data_length,
                               const void* signature, uint32_t signature_length, int32_t* status) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(sign, kMagicSign) || status == nullptr || !CheckInput(fn, data, data_length) ||
        !CheckInput(fn, signature, signature_length)) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    int verified = 0;
    // direct is true only for non-legacy handles whose key IsDirectRsaKey accepts. Those use
    // VerifyDirectRsaSha256 instead of the EVP digest route, and the same flag decides below
    // whether the error queue is cleared.
    const bool direct = sign->kind != CVC_SIGN_LEGACY && IsDirectRsaKey(sign->pkey);
    if (sign->kind == CVC_SIGN_LEGACY) {
      if (data_length != kSha1Size) {
        Log(CVC_LOG_ERROR, "%s: a legacy signature is checked over a 20-byte digest, not %u bytes",
            fn, data_length);
        return CVC_E_BAD_ARGUMENT;
      }
      PkeyCtx ctx = DsaContext(sign->pkey, false);
      if (!ctx) {
        Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
        return CVC_E_CRYPTO;
      }
      // EVP_PKEY_verify returns 1 on a match, 0 on a mismatch and a negative value on errors such
      // as an undecodable signature; every result other than 1 ends as status 1.
      verified = EVP_PKEY_verify(ctx.get(), Bytes(signature, signature_length), signature_length,
                                 Bytes(data, data_length), data_length);
    } else if (direct) {
      verified = VerifyDirectRsaSha256(sign->pkey, Bytes(data, data_length), data_length,
                                       Bytes(signature, signature_length), signature_length);
      // Unlike the other two routes, a negative result here counts as a failure of the check
      // itself and returns CVC_E_CRYPTO rather than a mismatch.
      if (verified < 0) {
        Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
        return CVC_E_CRYPTO;
      }
    } else {
      MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, sign->pkey) != 1) {
        Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
        return CVC_E_CRYPTO;
      }
      verified = EVP_DigestVerify(md.get(), Bytes(signature, signature_length), signature_length,
                                  Bytes(data, data_length), data_length);
    }
    // A malformed signature is a mismatch like any other. A direct check that
    // passed reported nothing, and the error queue is left untouched then:
    // a thread's first use of it loads OpenSSL's error texts (a few tenths
    // of a millisecond), which a run whose checks all pass does not need.
    if (verified != 1 || !direct) ERR_clear_error();
    *status = verified == 1 ? 0 : 1;
    // Reaching here means the check ran: a DSA verify that returned -1 on a truncated DER
    // signature, for example, leaves *status at 1 and still returns CVC_OK.
    return CVC_OK;
  });
}

}  // extern "C"
