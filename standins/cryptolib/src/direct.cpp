// The routines a collection run needs, called without OpenSSL's provider
// machinery: SHA-256 of a buffer, an RSA public key held from its numbers,
// and an RSASSA-PKCS1-v1_5 check with SHA-256 over such a key.
//
// Every EVP call starts OpenSSL's default provider on its first use in a
// process and builds the method store of each kind of operation it fetches
// (digests, key managers, signatures): about 0.5 ms before the first key
// file loads and the first signature verifies, in a process that verifies a
// few signatures and exits. The routines below are the ones the provider's
// own RSA and SHA-256 code ends in (the provider checks a PKCS#1 v1.5
// signature with RSA_verify as well), so their answers are the same; they
// are deprecated for new code in OpenSSL 3, and kept here for that reason.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <climits>

#include "internal.h"

namespace vexa::cryptolib {

bool Sha256(const void* data, std::size_t size, unsigned char (&out)[kSha256Size]) {
  SHA256_CTX sha;
  return SHA256_Init(&sha) == 1 && SHA256_Update(&sha, data, size) == 1 &&
         SHA256_Final(out, &sha) == 1;
}

EVP_PKEY* DirectRsaPublicKey(BIGNUM* n, BIGNUM* e) {
  RSA* rsa = RSA_new();
  if (rsa == nullptr || RSA_set0_key(rsa, n, e, nullptr) != 1) {
    RSA_free(rsa);
    BN_free(n);
    BN_free(e);
    return nullptr;
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey, rsa) != 1) {
    EVP_PKEY_free(pkey);
    RSA_free(rsa);
    return nullptr;
  }
  return pkey;
}

bool IsDirectRsaKey(const EVP_PKEY* pkey) {
  return EVP_PKEY_get0_provider(pkey) == nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA;
}

int VerifyDirectRsaSha256(const EVP_PKEY* pkey, const unsigned char* data, std::size_t length,
                          const unsigned char* signature, std::uint32_t signatureLength) {
  unsigned char digest[kSha256Size];
  const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
  if (rsa == nullptr || !Sha256(data, length, digest)) return -1;
  return RSA_verify(NID_sha256, digest, kSha256Size, signature, signatureLength,
                    const_cast<RSA*>(rsa));
}

}  // namespace vexa::cryptolib
