// Signatures: RSA over the data (FIPS) and DSA over a SHA-1 digest (legacy),
// whose signatures are stored as two length-prefixed integers.
#include <memory>
#include <stdexcept>

#include "CryptShim.h"
#include "Objects.h"

namespace TelemetryCommonUtils {
namespace crypto {

namespace {
// Integers of the stored form must be shorter than this, which also keeps
// every DER length within one byte.
constexpr std::size_t kMaxIntegerBytes = 32;
constexpr std::size_t kConvertBuffer = 256;
}  // namespace

// Parses a DER SEQUENCE of exactly two INTEGERs with one-byte lengths (30 L 02 n … 02 m …) and
// rewrites each integer as a two-byte big-endian bit count followed by its bytes. For example,
// n=20 and m=21 need derLength 47 and der[1]=45, and they produce 2+20+2+21=45 bytes. The bit
// count is always the byte count times 8, and any leading zero byte that DER keeps is copied as it
// stands.
bool DerToOnDisk(const unsigned char* der, std::size_t derLength, unsigned char* out,
                 std::size_t capacity, std::size_t& outLength) {
  // outLength is cleared first, so callers see 0 on every failure path.
  outLength = 0;
  // Six bytes is the smallest form this accepts: the sequence header plus two INTEGER headers with
  // empty contents. der[3] is read only after this check.
  bool valid = der != nullptr && derLength >= 6 && der[0] == 0x30 && der[2] == 0x02;
  std::size_t n = 0, m = 0;
  if (valid) {
    n = der[3];
    // The bound 4+n+2 <= derLength is checked before der[4+n] is read and before der[5+n] is read
    // below.
    valid = n < kMaxIntegerBytes && 4 + n + 2 <= derLength && der[4 + n] == 0x02;
  }
  if (valid) {
    m = der[5 + n];
    // Exact equality rejects trailing bytes after the second integer, and it also rejects a
    // sequence length that disagrees with the two integer lengths.
    valid = m < kMaxIntegerBytes && derLength == n + m + 6 && der[1] == n + m + 4;
  }
  if (!valid) {
    CRYPTO_LOG(Error, "Error converting RSA signature to on-disk format, RSA format not valid");
    return false;
  }
  // The output drops the four DER header bytes but adds four bit-count bytes, so it needs n+m+4
  // bytes.
  if (out == nullptr || capacity < n + m + 4) {
    CRYPTO_LOG(Error,
               "Error converting RSA signature to on-disk format, output buffer size too small");
    return false;
  }
  std::size_t at = 0;
  // Since count is below 32, bits is below 256, so the high byte written here is always 0.
  auto put = [&](const unsigned char* bytes, std::size_t count) {
    const std::size_t bits = count * 8;
    out[at++] = static_cast<unsigned char>(bits >> 8);
    out[at++] = static_cast<unsigned char>(bits & 0xFF);
    for (std::size_t i = 0; i < count; ++i) out[at++] = bytes[i];
  };
  put(der + 4, n);
  put(der + 6 + n, m);
  outLength = at;
  return true;
}

// Reverse of DerToOnDisk. Each bit count is rounded up to whole bytes: 160 bits and 159 bits both
// give 20 bytes. The result is a short-form DER SEQUENCE that is two bytes longer than the input.
bool OnDiskToDer(const unsigned char* disk, std::size_t diskLength, unsigned char* out,
                 std::size_t capacity, std::size_t& outLength) {
  outLength = 0;
  // Four bytes covers the two bit-count headers with empty integers. The second header is located
  // only after n is known.
  if (disk == nullptr || diskLength < 4 || out == nullptr) return false;
  const std::size_t n = ((static_cast<std::size_t>(disk[0]) << 8 | disk[1]) + 7) / 8;
  // The check 2+n+2 <= diskLength makes sure second[0] and second[1] lie inside the input.
  if (n >= kMaxIntegerBytes || 2 + n + 2 > diskLength) return false;
  const unsigned char* second = disk + 2 + n;
  const std::size_t m = ((static_cast<std::size_t>(second[0]) << 8 | second[1]) + 7) / 8;
  // diskLength+2 == n+m+6 means the input must be exactly n+m+4 bytes with nothing after the
  // second integer. The output needs room for all n+m+6 bytes.
  if (m >= kMaxIntegerBytes || diskLength + 2 != n + m + 6 || n + m + 6 > capacity) return false;
  std::size_t at = 0;
  out[at++] = 0x30;
  out[at++] = static_cast<unsigned char>(n + m + 4);
  out[at++] = 0x02;
  out[at++] = static_cast<unsigned char>(n);
  for (std::size_t i = 0; i < n; ++i) out[at++] = disk[2 + i];
  out[at++] = 0x02;
  out[at++] = static_cast<unsigned char>(m);
  for (std::size_t i = 0; i < m; ++i) out[at++] = second[2 + i];
  outLength = at;
  return true;
}

// Builds two library signature handles of the same kind: signer_ from the key of signingKeyType
// and verifier_ from the key of verifyingKeyType. Every failure throws std::runtime_error, so a
// constructed object always holds both handles.
SignatureBase::SignatureBase(CryptShim& shim, int signingKeyType, int verifyingKeyType, int kind)
    : lib_(shim.library()) {
  if (!lib_ || lib_->context == nullptr) throw std::runtime_error("Invalid library context");
  KeyManagement* keys = shim.keyManagementObject();
  if (keys == nullptr) throw std::runtime_error("Unable to get key object");
  KeyHandle signingKey = keys->getKey(signingKeyType);
  if (signingKey == nullptr) throw std::runtime_error("Unable to get agent private key");
  KeyHandle verifyingKey = keys->getKey(verifyingKeyType);
  if (verifyingKey == nullptr) throw std::runtime_error("Unable to get server public key");
  if (lib_->cvc_SIGN_new(lib_->context, signingKey, kind, &signer_) != 0 || signer_ == nullptr) {
    // Clears any value the library may have written on failure, so nothing is left to free.
    signer_ = nullptr;
    throw std::runtime_error("Unable to create cvncryptc signature object");
  }
  if (lib_->cvc_SIGN_new(lib_->context, verifyingKey, kind, &verifier_) != 0 ||
      verifier_ == nullptr) {
    // Frees the signer already made, so a failed second creation leaks no handle.
    lib_->cvc_SIGN_free(signer_);
    signer_ = nullptr;
    verifier_ = nullptr;
    throw std::runtime_error("Unable to create cvncryptc signature object");
  }
}

// Handles are released only by destroy(), not by the destructor.
SignatureBase::~SignatureBase() = default;

// Frees both handles and reports each failure through the subclass's LogFreeFailure: true for the
// signer, false for the verifier. It then deletes the object, which must therefore be
// heap-allocated and never used after this call.
void SignatureBase::destroy() {
  if (signer_ != nullptr && lib_->cvc_SIGN_free(signer_) != 0) LogFreeFailure(true);
  if (verifier_ != nullptr && lib_->cvc_SIGN_free(verifier_) != 0) LogFreeFailure(false);
  signer_ = verifier_ = nullptr;
  delete this;
}

FIPSSignature::FIPSSignature(CryptShim& shim, int signingKeyType, int verifyingKeyType)
    : SignatureBase(shim, signingKeyType, verifyingKeyType, CVC_SIGN_FIPS) {}

void FIPSSignature::LogFreeFailure(bool signing) {
  if (signing) {
    CRYPTO_LOG(Error, "Unable to free signature handle ");
  } else {
    CRYPTO_LOG(Error, "Unable to free verification handle");
  }
}

// Signs the data itself. length goes in as the 2048-byte capacity and comes back as the size
// written. The swap leaves signature untouched when signing fails.
bool FIPSSignature::sign(const std::string& data, std::string& signature) {
  if (data.size() > UINT32_MAX) return false;
  std::string out(2048, '\0');
  std::uint32_t length = static_cast<std::uint32_t>(out.size());
  if (lib_->cvc_SIGN_sign_buffer(signer_, data.data(), static_cast<std::uint32_t>(data.size()),
                                 &out[0], &length) != 0) {
    return false;
  }
  out.resize(length);
  signature.swap(out);
  return true;
}

// The return value only says whether the library call ran; matched says whether the signature fits
// the data. status starts non-zero, so it counts as a match only if the library reports 0.
bool FIPSSignature::verify(const std::string& data, const std::string& signature, bool& matched) {
  matched = false;
  if (data.size() > UINT32_MAX || signature.size() > UINT32_MAX) return false;
  std::int32_t status = 1;
  if (lib_->cvc_SIGN_verify_buffer(verifier_, data.data(), static_cast<std::uint32_t>(data.size()),
                                   signature.data(), static_cast<std::uint32_t>(signature.size()),
                                   &status) != 0) {
    return false;
  }
  matched = status == 0;
  return true;
}

LegacySignature::LegacySignature(CryptShim& shim, int signingKeyType, int verifyingKeyType)
    : SignatureBase(shim, signingKeyType, verifyingKeyType, CVC_SIGN_LEGACY) {}

void LegacySignature::LogFreeFailure(bool signing) {
  if (signing) {
    CRYPTO_LOG(Info, "Unable to free signature handle");
  } else {
    CRYPTO_LOG(Info, "Unable to free verify handle");
  }
}

// Hash constructor exceptions become a false return. The hash object is destroyed whether or not
// the digest succeeds.
bool LegacySignature::Sha1(const std::string& data, std::string& out) {
  // A SHA-1 hash over the library this object was made with.
  IHash* hash = nullptr;
  try {
    hash = new Hash(lib_, CVC_DIGEST_SHA1);
  } catch (const std::exception&) {
    hash = nullptr;
  }
  if (hash == nullptr) {
    CRYPTO_LOG(Error, "Unable to create hash object");
    return false;
  }
  const bool ok = hash->digest(data, out);
  hash->destroy();
  return ok;
}

// Signs the SHA-1 digest, not the data. The library's DER output is then stored as two
// bit-count-prefixed integers.
bool LegacySignature::sign(const std::string& data, std::string& signature) {
  std::string digest;
  if (!Sha1(data, digest)) return false;
  unsigned char der[1024];
  std::uint32_t length = sizeof der;
  if (lib_->cvc_SIGN_sign_buffer(signer_, digest.data(), static_cast<std::uint32_t>(digest.size()),
                                 der, &length) != 0) {
    return false;
  }
  unsigned char disk[kConvertBuffer];
  std::size_t diskLength = 0;
  // Fails when either integer is 32 bytes or longer, or when the DER does not have the exact
  // two-integer layout.
  if (!DerToOnDisk(der, length, disk, sizeof disk, diskLength)) {
    CRYPTO_LOG(Error, "Unable to convert signature");
    return false;
  }
  signature.assign(reinterpret_cast<const char*>(disk), diskLength);
  return true;
}

// Converts the stored form back to DER before hashing, so a malformed signature returns false
// without computing a digest. matched stays false on every failure.
bool LegacySignature::verify(const std::string& data, const std::string& signature, bool& matched) {
  matched = false;
  unsigned char der[kConvertBuffer];
  std::size_t derLength = 0;
  if (!OnDiskToDer(reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), der,
                   sizeof der, derLength)) {
    CRYPTO_LOG(Error, "Unable to convert signature");
    return false;
  }
  std::string digest;
  if (!Sha1(data, digest)) return false;
  std::int32_t status = 1;
  if (lib_->cvc_SIGN_verify_buffer(verifier_, digest.data(),
                                   static_cast<std::uint32_t>(digest.size()), der,
                                   static_cast<std::uint32_t>(derLength), &status) != 0) {
    return false;
  }
  matched = status == 0;
  return true;
}

}  // namespace crypto
}  // namespace TelemetryCommonUtils
