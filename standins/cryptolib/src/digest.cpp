// Digest handles: SHA-1 and SHA-256, one-shot and streaming.
#include <openssl/err.h>

#include <memory>

#include "internal.h"

using namespace vexa::cryptolib;

namespace {

// Restarts the handle's stream as a fresh digest of the handle's algorithm. cvc_DIGEST_new calls
// it once and cvc_DIGEST_data_final calls it after every finish, so a stream never carries data
// over from an earlier message. Returns false when OpenSSL refuses the init.
[[nodiscard]] bool StartStream(cvc_digest* digest) {
  return EVP_DigestInit_ex(digest->stream, digest->md, nullptr) == 1;
}

}  // namespace

extern "C" {

int32_t cvc_DIGEST_new(cvc_lib_ctx* context, int32_t digest_id, cvc_digest** digest) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    // A bad argument returns before *digest is touched; every later failure returns with *digest
    // already set to null.
    if (!IsContext(context) || digest == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *digest = nullptr;
    const EVP_MD* md = nullptr;
    switch (digest_id) {
      case CVC_DIGEST_SHA1:
        md = EVP_sha1();
        break;
      case CVC_DIGEST_SHA256:
        md = EVP_sha256();
        break;
      default:
        Log(CVC_LOG_ERROR, "%s: unsupported digest id %d", fn, digest_id);
        return CVC_E_UNSUPPORTED;
    }
    // The handle stays owned by the unique_ptr until the release below, so each early return frees
    // it. The stream is not freed that way, which is why the failure branch frees it by hand.
    auto handle = std::make_unique<cvc_digest>();
    handle->context = context;
    handle->id = digest_id;
    handle->md = md;
    // EVP_MD_get_size gives 20 for SHA-1 and 32 for SHA-256; the buffer and final calls check
    // output capacity against this value.
    handle->size = static_cast<std::uint32_t>(EVP_MD_get_size(md));
    handle->stream = EVP_MD_CTX_new();
    // The free below is also reached when EVP_MD_CTX_new itself returned null.
    if (handle->stream == nullptr || !StartStream(handle.get())) {
      EVP_MD_CTX_free(handle->stream);
      Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
      return CVC_E_INTERNAL;
    }
    // Each successful new adds one to the context's live count, and cvc_DIGEST_free takes one
    // away, so the two must be paired.
    context->liveHandles++;
    *digest = handle.release();
    return CVC_OK;
  });
}

int32_t cvc_DIGEST_free(cvc_digest* digest) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(digest, kMagicDigest)) {
      Log(CVC_LOG_ERROR, "%s: invalid digest handle", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    digest->context->liveHandles--;
    EVP_MD_CTX_free(digest->stream);
    // The tag is zeroed before deletion, so IsHandle refuses a stale pointer whose memory still
    // holds the struct.
    digest->magic = 0;
    delete digest;
    return CVC_OK;
  });
}

int32_t cvc_DIGEST_get_info(cvc_digest* digest, int32_t what, uint32_t* value) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(digest, kMagicDigest) || value == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    // CVC_INFO_DIGEST_SIZE is the only information a digest handle gives.
    if (what != CVC_INFO_DIGEST_SIZE) {
      Log(CVC_LOG_ERROR, "%s: unsupported information %d", fn, what);
      return CVC_E_UNSUPPORTED;
    }
    *value = digest->size;
    return CVC_OK;
  });
}

int32_t cvc_DIGEST_buffer(cvc_digest* digest, const void* data, uint32_t data_length, void* output,
                          uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(digest, kMagicDigest) || !CheckInput(fn, data, data_length) ||
        !CheckOutput(fn, output, output_length)) {
      return CVC_E_BAD_ARGUMENT;
    }
    // The capacity check comes before any hashing. For example, SHA-256 with an output_length of
    // 16 returns CVC_E_TOO_SMALL, and the 32 bytes needed are reported back through output_length.
    if (!FitsOrReport(fn, output_length, digest->size)) return CVC_E_TOO_SMALL;
    // One-shot: a context of its own, so a stream in progress is not touched.
    unsigned int length = 0;
    // With a zero length, a one-byte static is passed in place of the caller's pointer, so
    // EVP_Digest always gets a real address. The result is the hash of the empty input.
    static const unsigned char kEmpty = 0;
    if (EVP_Digest(data_length ? data : &kEmpty, data_length, static_cast<unsigned char*>(output),
                   &length, digest->md, nullptr) != 1) {
      Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
      return CVC_E_CRYPTO;
    }
    *output_length = length;
    return CVC_OK;
  });
}

int32_t cvc_DIGEST_data_update(cvc_digest* digest, const void* data, uint32_t data_length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(digest, kMagicDigest) || !CheckInput(fn, data, data_length)) {
      return CVC_E_BAD_ARGUMENT;
    }
    // A zero-length update is skipped, so it succeeds without calling OpenSSL and leaves the
    // stream as it was.
    if (data_length != 0 && EVP_DigestUpdate(digest->stream, data, data_length) != 1) {
      Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
      return CVC_E_CRYPTO;
    }
    return CVC_OK;
  });
}

int32_t cvc_DIGEST_data_final(cvc_digest* digest, void* output, uint32_t* output_length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(digest, kMagicDigest) || !CheckOutput(fn, output, output_length)) {
      return CVC_E_BAD_ARGUMENT;
    }
    // Checked before finishing, so a caller can retry with a larger buffer.
    if (!FitsOrReport(fn, output_length, digest->size)) return CVC_E_TOO_SMALL;
    unsigned int length = 0;
    int ok = EVP_DigestFinal_ex(digest->stream, static_cast<unsigned char*>(output), &length);
    // Whatever happened, the handle starts a new stream.
    bool restarted = StartStream(digest);
    // A failure of either step is reported as CVC_E_CRYPTO. The data fed so far is lost in both
    // cases, so the caller must feed the whole message again.
    if (ok != 1 || !restarted) {
      Log(CVC_LOG_ERROR, "%s: %s", fn, OpensslErrors().c_str());
      return CVC_E_CRYPTO;
    }
    *output_length = length;
    return CVC_OK;
  });
}

}  // extern "C"
