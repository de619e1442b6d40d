// Keys and items: generation, import and export of RSA and DSA keys, symmetric
// keys, key files in the keystore, and the byte containers ("items") that
// carry key bytes across the interface.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/dsa.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "internal.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/types.h"

namespace vexa::cryptolib {
namespace {

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The accepted RSA sizes run from 2048 to 8192 bits inclusive. CheckAsymParams enforces this on
// generation, on import and on load.
constexpr std::uint32_t kMinRsaBits = 2048;
constexpr std::uint32_t kMaxRsaBits = 8192;
// DSA is accepted only with a 1024-bit p and a 160-bit q. These values are used both to generate
// keys and to check decoded ones.
constexpr std::uint32_t kDsaBits = 1024;
constexpr int kDsaQBits = 160;
// This cap is passed to ReadRegularFileBytes. A larger file comes back as kErrorMoreData, and the
// load turns that into CVC_E_BAD_KEY.
constexpr std::size_t kMaxKeyFile = 64 * 1024;
// Leaves room for the temporary name used while the file is written
// (".<name>.XXXXXX" must fit the file system's 255-byte limit).
constexpr std::size_t kMaxNameLength = 240;

// Key file layout (integers little-endian):
//   "CVCKEY01", class (1 public, 2 private, 3 symmetric), format, algorithm
//   (or cipher id), bits, length of the key bytes, the key bytes
//   (SubjectPublicKeyInfo DER, PKCS#8 DER or the raw symmetric key), then the
//   SHA-256 of everything before it, so a damaged file is refused.
const char kFileMagic[8] = {'C', 'V', 'C', 'K', 'E', 'Y', '0', '1'};
// 28 bytes is 8 of magic plus five 32-bit fields: class, format, algorithm, bits and length, at
// offsets 8, 12, 16, 20 and 24.
constexpr std::size_t kFileHeader = 28;
// The trailing check is 32 bytes. A 16-byte symmetric key therefore makes a file of 28 + 16 + 32 =
// 76 bytes.
constexpr std::size_t kFileCheck = 32;

// Returns an empty string when hashing fails. That can never equal a stored 32-byte check, and the
// writer refuses any check whose size is not kFileCheck.
[[nodiscard]] std::string FileCheck(const char* data, std::size_t size) {
  unsigned char digest[kSha256Size];
  if (!Sha256(data, size, digest)) return {};
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A null key with the right deleter, used as the "no key" result throughout the file.
Pkey NoKey() { return Pkey(nullptr, EVP_PKEY_free); }

// Which algorithm a format/algorithm pair names, and whether `bits` fits it.
[[nodiscard]] int32_t CheckAsymParams(const char* fn, int32_t format, int32_t algorithm,
                                      uint32_t bits, const char*& name) {
  // Format and algorithm must name the same family. The OpenSSL algorithm name is set before the
  // size check, so it is filled in even when the size is refused.
  if (format == CVC_KEY_FORMAT_RSA && algorithm == CVC_KEY_ALG_RSA) {
    name = "RSA";
    if (bits < kMinRsaBits || bits > kMaxRsaBits) {
      Log(CVC_LOG_ERROR, "%s: RSA keys of %u bits are not supported", fn, bits);
      return CVC_E_UNSUPPORTED;
    }
    return CVC_OK;
  }
  if (format == CVC_KEY_FORMAT_DSA && algorithm == CVC_KEY_ALG_DSA) {
    name = "DSA";
    if (bits != kDsaBits) {
      Log(CVC_LOG_ERROR, "%s: DSA keys of %u bits are not supported", fn, bits);
      return CVC_E_UNSUPPORTED;
    }
    return CVC_OK;
  }
  // Any other pairing is refused, for example the RSA format with the DSA algorithm.
  Log(CVC_LOG_ERROR, "%s: unsupported key format %d with algorithm %d", fn, format, algorithm);
  return CVC_E_UNSUPPORTED;
}

// Gives the key length in bytes for each cipher. A result of 0 means the cipher takes no symmetric
// key. The symmetric import and the key-file parser both use it.
[[nodiscard]] uint32_t SymmetricKeySize(int32_t cipherId) {
  switch (cipherId) {
    case CVC_CIPHER_AES128:
      return 16;
    case CVC_CIPHER_LEGACY_SYMMETRIC:
      return 24;
    default:
      return 0;
  }
}

int DsaQBits(const EVP_PKEY* pkey) {
  BIGNUM* q = nullptr;
  // Returns 0 when q cannot be read. That never equals kDsaQBits, so DecodeKey refuses such a key.
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_FFC_Q, &q) != 1) return 0;
  int bits = BN_num_bits(q);
  BN_free(q);
  return bits;
}

// The full check of a key's numbers (for a private key: with each other). It
// costs milliseconds for an RSA key, so a key is checked once, when it enters
// the keystore (import or generation); a key file holds only checked keys and
// its own checksum, and is loaded without the check.
enum class Consistency { kCheck, kCheckedBefore };

[[nodiscard]] int32_t CheckConsistency(const char* fn, EVP_PKEY* key, const char* name,
                                       bool wantPrivate) {
  PkeyCtx check(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!check ||
      (wantPrivate ? EVP_PKEY_check(check.get()) : EVP_PKEY_public_check(check.get())) != 1) {
    Log(CVC_LOG_ERROR, "%s: the %s key is not consistent: %s", fn, name, OpensslErrors().c_str());
    return CVC_E_BAD_KEY;
  }
  return CVC_OK;
}

using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Frees each element and then the stack itself.
void FreeSequence(ASN1_SEQUENCE_ANY* sequence) { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }

// The elements of the DER SEQUENCE that is exactly `data`; none when the bytes
// are anything else or hold more than the sequence.
Sequence ReadSequence(const unsigned char* data, long length) {
  const unsigned char* p = data;
  // A length that is not positive yields no sequence, and the parser is never called with it.
  Sequence sequence(length > 0 ? d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length) : nullptr,
                    FreeSequence);
  // Bytes left after the sequence make the whole input invalid, so the element reads below see
  // only exact encodings.
  if (sequence && p != data + length) sequence.reset();
  return sequence;
}

const ASN1_TYPE* Element(const Sequence& sequence, int index, int type) {
  // Gives null when the index is out of range or the tag differs. Callers still compare the
  // element count on their own.
  if (!sequence || index >= sk_ASN1_TYPE_num(sequence.get())) return nullptr;
  const ASN1_TYPE* element = sk_ASN1_TYPE_value(sequence.get(), index);
  return element != nullptr && element->type == type ? element : nullptr;
}

// An RSA public key in the one SubjectPublicKeyInfo shape this library writes
// (rsaEncryption with NULL parameters; the key's modulus and exponent, both
// positive, in a bit string without unused bits), held from its numbers by
// OpenSSL's RSA routines. The generic decoder gives the same key, but its
// first use in a process fills OpenSSL's decoder store, and a key made by a
// provider's key manager starts the provider (each most of a millisecond, at
// every start of a program that loads a key). Anything else is left to the
// generic decoder: no key here.
Pkey RsaPublicKeyFromInfo(const unsigned char* data, std::size_t length) {
  // d2i takes a long, so a length above LONG_MAX yields no key.
  if (length > static_cast<std::size_t>(LONG_MAX)) return NoKey();
  const Sequence info = ReadSequence(data, static_cast<long>(length));
  const ASN1_TYPE* algorithm = Element(info, 0, V_ASN1_SEQUENCE);
  const ASN1_TYPE* bits = Element(info, 1, V_ASN1_BIT_STRING);
  // The SubjectPublicKeyInfo must hold exactly two elements: the algorithm identifier and the key
  // bit string.
  if (algorithm == nullptr || bits == nullptr || sk_ASN1_TYPE_num(info.get()) != 2) return NoKey();
  // The inner SEQUENCE comes back as its encoded bytes, so it is parsed a second time here.
  const Sequence identifier =
      ReadSequence(algorithm->value.sequence->data, algorithm->value.sequence->length);
  const ASN1_TYPE* oid = Element(identifier, 0, V_ASN1_OBJECT);
  // The identifier must be rsaEncryption followed by NULL parameters and nothing else. Any other
  // shape returns no key and falls to the generic decoder.
  if (oid == nullptr || OBJ_obj2nid(oid->value.object) != NID_rsaEncryption ||
      Element(identifier, 1, V_ASN1_NULL) == nullptr || sk_ASN1_TYPE_num(identifier.get()) != 2) {
    return NoKey();
  }
  const ASN1_BIT_STRING* bitString = bits->value.bit_string;
  // A bit string that declares unused bits in its last byte is refused.
  if ((bitString->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (bitString->flags & 0x07) != 0)
    return NoKey();
  // The bit string's contents must themselves be a DER SEQUENCE of exactly two INTEGERs: modulus,
  // then exponent.
  const Sequence numbers = ReadSequence(bitString->data, bitString->length);
  const ASN1_TYPE* modulus = Element(numbers, 0, V_ASN1_INTEGER);
  const ASN1_TYPE* exponent = Element(numbers, 1, V_ASN1_INTEGER);
  if (modulus == nullptr || exponent == nullptr || sk_ASN1_TYPE_num(numbers.get()) != 2)
    return NoKey();
  Bignum n(ASN1_INTEGER_to_BN(modulus->value.integer, nullptr), BN_free);
  Bignum e(ASN1_INTEGER_to_BN(exponent->value.integer, nullptr), BN_free);
  // A zero or negative number yields no key instead of a key that would fail later.
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get()) || BN_is_negative(n.get()) ||
      BN_is_negative(e.get())) {
    return NoKey();
  }
  // Ownership of both numbers passes to DirectRsaPublicKey, which frees them even when it fails,
  // so neither is freed twice.
  return Pkey(DirectRsaPublicKey(n.release(), e.release()), EVP_PKEY_free);
}

// Decodes DER key bytes of the algorithm `name`; the whole input must be
// consumed. Checks the algorithm, the size and whether a private part is
// present as `wantPrivate` says, and the key's numbers unless `consistency`
// says they were checked before.
[[nodiscard]] int32_t DecodeKey(const char* fn, const unsigned char* data, std::size_t length,
                                const char* name, uint32_t bits, bool wantPrivate,
                                Consistency consistency, Pkey& out) {
  // Only public RSA keys try the fast path. Private keys and every DSA key always go through the
  // generic decoder.
  Pkey key = !wantPrivate && std::strcmp(name, "RSA") == 0 ? RsaPublicKeyFromInfo(data, length)
                                                           : NoKey();
  // left stays 0 on the fast path, because ReadSequence already required the whole input to be
  // consumed.
  std::size_t left = 0;
  if (!key) {
    // Clears what the fast path reported, so the log below shows only the decoder's errors.
    ERR_clear_error();
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", nullptr, name,
                                      wantPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                      nullptr, nullptr),
        OSSL_DECODER_CTX_free);
    // Failing to make a decoder context is an internal error, not a bad key.
    if (!decoder) return CVC_E_INTERNAL;
    const unsigned char* p = data;
    left = length;
    // The decoder moves p forward and reduces left to the number of bytes it did not consume.
    const int ok = OSSL_DECODER_from_data(decoder.get(), &p, &left);
    // The decoded key is owned right away and dropped if the call failed, so anything the decoder
    // handed back is freed.
    key.reset(raw);
    if (ok != 1) key.reset();
    if (key) ERR_clear_error();  // what the decoders that did not fit reported
  }
  if (!key) {
    Log(CVC_LOG_ERROR, "%s: the data is not a %s %s key: %s", fn,
        wantPrivate ? "private" : "public", name, OpensslErrors().c_str());
    return CVC_E_BAD_KEY;
  }
  if (left != 0) {
    Log(CVC_LOG_ERROR, "%s: %zu bytes follow the key", fn, left);
    return CVC_E_BAD_KEY;
  }
  if (!EVP_PKEY_is_a(key.get(), name)) {
    Log(CVC_LOG_ERROR, "%s: the key is not a %s key", fn, name);
    return CVC_E_BAD_KEY;
  }
  // The declared size must match exactly. For example, a 3072-bit key imported with bits set to
  // 2048 is refused.
  if (static_cast<uint32_t>(EVP_PKEY_get_bits(key.get())) != bits) {
    Log(CVC_LOG_ERROR, "%s: the key has %d bits, %u were declared", fn,
        EVP_PKEY_get_bits(key.get()), bits);
    return CVC_E_BAD_KEY;
  }
  if (std::strcmp(name, "DSA") == 0 && DsaQBits(key.get()) != kDsaQBits) {
    Log(CVC_LOG_ERROR, "%s: the DSA key's q has %d bits, %d are required", fn, DsaQBits(key.get()),
        kDsaQBits);
    return CVC_E_BAD_KEY;
  }
  // The key must match the requested kind. A public request that decodes to a pair, or a private
  // request without the private number, is refused.
  if (KeyHasPrivatePart(key.get()) != wantPrivate) {
    Log(CVC_LOG_ERROR, "%s: expected a %s key", fn, wantPrivate ? "private" : "public");
    return CVC_E_BAD_KEY;
  }
  // Key files skip this check with kCheckedBefore, because only checked keys are ever written to
  // them.
  if (consistency == Consistency::kCheck) {
    if (int32_t rc = CheckConsistency(fn, key.get(), name, wantPrivate)) return rc;
  }
  out = std::move(key);
  return CVC_OK;
}

// Takes ownership of pkey and records its size as the key reports it. The live count is raised
// here and lowered again in FreeKey.
cvc_key* NewAsymKey(cvc_lib_ctx* context, Pkey pkey, KeyClass keyClass, int32_t format,
                    int32_t algorithm) {
  auto key = std::make_unique<cvc_key>();
  key->context = context;
  key->keyClass = keyClass;
  key->format = format;
  key->algorithm = algorithm;
  key->bits = static_cast<uint32_t>(EVP_PKEY_get_bits(pkey.get()));
  key->pkey = pkey.release();
  context->liveHandles++;
  return key.release();
}

cvc_key* NewSymKey(cvc_lib_ctx* context, const unsigned char* bytes, std::size_t size,
                   int32_t cipherId) {
  auto key = std::make_unique<cvc_key>();
  key->context = context;
  key->keyClass = KeyClass::Symmetric;
  key->format = CVC_KEY_FORMAT_SYMMETRIC;
  key->algorithm = cipherId;
  // Bits are derived from the byte length, so a 16-byte key records 128 and a 24-byte key 192.
  key->bits = static_cast<uint32_t>(size * 8);
  key->secret.Assign(bytes, size);
  context->liveHandles++;
  return key.release();
}

void FreeKey(cvc_key* key) {
  key->context->liveHandles--;
  // This is a no-op on the null pkey of a symmetric key. The symmetric bytes are wiped when delete
  // runs the SecretBytes destructor.
  EVP_PKEY_free(key->pkey);
  key->magic = 0;
  delete key;
}

// The public half of a key pair as a key of its own.
Pkey PublicHalf(EVP_PKEY* pkey) {
  // Round-trips the key through SubjectPublicKeyInfo DER, so the result holds no private part. The
  // DER buffer is freed once it is decoded.
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(pkey, &der);
  if (length <= 0) return NoKey();
  const unsigned char* p = der;
  Pkey pub(d2i_PUBKEY(nullptr, &p, length), EVP_PKEY_free);
  OPENSSL_free(der);
  return pub;
}

Pkey GenerateRsa(uint32_t bits) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // The bits were already range-checked by CheckAsymParams before this call.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return NoKey();
  }
  return Pkey(raw, EVP_PKEY_free);
}

Pkey GenerateDsa() {
  PkeyCtx paramCtx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* rawParams = nullptr;
  // DSA needs two stages: first parameters with a 1024-bit p and a 160-bit q, then a key made from
  // those parameters.
  if (!paramCtx || EVP_PKEY_paramgen_init(paramCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), static_cast<int>(kDsaBits)) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx.get(), kDsaQBits) != 1 ||
      EVP_PKEY_generate(paramCtx.get(), &rawParams) != 1) {
    return NoKey();
  }
  Pkey params(rawParams, EVP_PKEY_free);
  PkeyCtx keyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!keyCtx || EVP_PKEY_keygen_init(keyCtx.get()) != 1 ||
      EVP_PKEY_generate(keyCtx.get(), &raw) != 1) {
    return NoKey();
  }
  return Pkey(raw, EVP_PKEY_free);
}

[[nodiscard]] bool ValidKeyName(const char* fn, const char* name) {
  if (name == nullptr) {
    Log(CVC_LOG_ERROR, "%s: no key file name", fn);
    return false;
  }
  // At most one byte more than the limit is read, so an overlong name is found too long without
  // scanning all of it.
  std::string text(name, strnlen(name, kMaxNameLength + 1));
  // The name is refused when it is empty, over 240 bytes, starts with a dot (as the temporary
  // write names do), or holds a slash, a backslash or "..". "a..b" is refused too.
  bool valid = !text.empty() && text.size() <= kMaxNameLength && text[0] != '.' &&
               text.find('/') == std::string::npos && text.find('\\') == std::string::npos &&
               text.find("..") == std::string::npos;
  if (!valid) Log(CVC_LOG_ERROR, "%s: invalid key file name \"%s\"", fn, text.c_str());
  return valid;
}

[[nodiscard]] int32_t KeyFilePath(const char* fn, const cvc_lib_ctx* context, const char* name,
                                  std::wstring& out) {
  // The name is checked before the keystore, so a bad name gives CVC_E_BAD_ARGUMENT even when no
  // keystore is set.
  if (!ValidKeyName(fn, name)) return CVC_E_BAD_ARGUMENT;
  if (context->keystore.empty()) {
    Log(CVC_LOG_ERROR, "%s: no keystore path is set", fn);
    return CVC_E_NOT_FOUND;
  }
  out = platform::JoinPath(context->keystore, platform::Utf8ToWide(name));
  return CVC_OK;
}

// Keys are trusted only from where no other user can change them: the
// keystore folder and each key file belong to this process's user, and no one
// else may write them. (A key file's checksum is no secret: it shows the file
// undamaged, not who wrote it.) CVC_E_NOT_FOUND when `path` does not exist.
[[nodiscard]] int32_t CheckOnlyOwnerWrites(const char* fn, const std::wstring& path,
                                           const char* what) {
  platform::FileOwnership owner;
  const platform::Result rc = platform::GetFileOwnership(path, owner);
  // A missing path is passed back as CVC_E_NOT_FOUND without logging, so the caller can word that
  // message.
  if (rc == platform::kErrorFileNotFound || rc == platform::kErrorPathNotFound) {
    return CVC_E_NOT_FOUND;
  }
  const std::string text = platform::WideToUtf8(path);
  if (rc != 0) {
    Log(CVC_LOG_ERROR, "%s: unable to examine the %s %s (error %d)", fn, what, text.c_str(), rc);
    return CVC_E_IO;
  }
  if (!owner.ownedByCurrentUser) {
    Log(CVC_LOG_ERROR, "%s: refusing the %s %s: it belongs to user %u, not to this process's user",
        fn, what, text.c_str(), owner.ownerId);
    return CVC_E_REFUSED;
  }
  // Write access for the group or for others is refused even when this user owns the file.
  if (owner.groupWritable || owner.othersWritable) {
    Log(CVC_LOG_ERROR, "%s: refusing the %s %s: users other than its owner may change it", fn, what,
        text.c_str());
    return CVC_E_REFUSED;
  }
  return CVC_OK;
}

[[nodiscard]] bool MayManageKeys(const char* fn, const cvc_lib_ctx* context) {
  if (context->MayManageKeys()) return true;
  Log(CVC_LOG_ERROR, "%s: the officer role is required for this operation", fn);
  return false;
}

[[nodiscard]] int32_t ParseKeyFile(const char* fn, cvc_lib_ctx* context, const std::string& file,
                                   cvc_key*& out) {
  // A file must be at least 60 bytes (header plus check) and begin with the magic.
  if (file.size() < kFileHeader + kFileCheck ||
      std::memcmp(file.data(), kFileMagic, sizeof kFileMagic) != 0) {
    Log(CVC_LOG_ERROR, "%s: not a key file", fn);
    return CVC_E_BAD_KEY;
  }
  const std::size_t body = file.size() - kFileCheck;
  // The checksum is verified over header and key bytes before any field is trusted.
  if (FileCheck(file.data(), body) != file.substr(body)) {
    Log(CVC_LOG_ERROR, "%s: the key file is damaged", fn);
    return CVC_E_BAD_KEY;
  }
  std::uint32_t keyClass = platform::LoadLe32(file, 8);
  auto format = static_cast<int32_t>(platform::LoadLe32(file, 12));
  auto algorithm = static_cast<int32_t>(platform::LoadLe32(file, 16));
  std::uint32_t bits = platform::LoadLe32(file, 20);
  std::uint32_t length = platform::LoadLe32(file, 24);
  // The stored length must equal what lies between header and check. A 76-byte file has a body of
  // 44, so the length must be 16.
  if (length != body - kFileHeader) {
    Log(CVC_LOG_ERROR, "%s: the key file is truncated or damaged", fn);
    return CVC_E_BAD_KEY;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data() + kFileHeader);
  if (keyClass == 3) {
    // Format, byte count and bits must all agree with the cipher. For AES-128 that means 16 bytes
    // and 128 bits.
    if (format != CVC_KEY_FORMAT_SYMMETRIC || SymmetricKeySize(algorithm) != length ||
        bits != length * 8) {
      Log(CVC_LOG_ERROR, "%s: the symmetric key file is damaged", fn);
      return CVC_E_BAD_KEY;
    }
    out = NewSymKey(context, bytes, length, algorithm);
    return CVC_OK;
  }
  if (keyClass != 1 && keyClass != 2) {
    Log(CVC_LOG_ERROR, "%s: unknown key class %u in the key file", fn, keyClass);
    return CVC_E_BAD_KEY;
  }
  const char* name = nullptr;
  // The stored parameters pass the same checks as on import. Any failure is reported as a damaged
  // key.
  if (CheckAsymParams(fn, format, algorithm, bits, name) != CVC_OK) return CVC_E_BAD_KEY;
  Pkey pkey = NoKey();
  // The numbers are not checked again, since only checked keys are written to key files.
  if (int32_t rc = DecodeKey(fn, bytes, length, name, bits, keyClass == 2,
                             Consistency::kCheckedBefore, pkey)) {
    return rc;
  }
  out = NewAsymKey(context, std::move(pkey), keyClass == 2 ? KeyClass::Private : KeyClass::Public,
                   format, algorithm);
  return CVC_OK;
}

[[nodiscard]] int32_t CheckContextAndKey(const char* fn, cvc_lib_ctx* context, cvc_key* key) {
  // The key must belong to the context given with it.
  if (!IsContext(context) || !IsHandle(key, kMagicKey) || key->context != context) {
    Log(CVC_LOG_ERROR, "%s: invalid context or key", fn);
    return CVC_E_BAD_ARGUMENT;
  }
  return CVC_OK;
}

}  // namespace

bool KeyHasPrivatePart(const EVP_PKEY* pkey) {
  // Only public keys are held that way; asking would put an error in the
  // thread's queue.
  if (IsDirectRsaKey(pkey)) return false;
  // RSA keys are asked for d, and other keys (DSA here) for the generic private key parameter.
  const char* param = EVP_PKEY_is_a(pkey, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &value) != 1) {
    ERR_clear_error();
    return false;
  }
  // The private number is wiped as it is freed.
  BN_clear_free(value);
  return true;
}

int32_t KeyBytes(const cvc_key* key, SecretBytes& out) {
  if (key->keyClass == KeyClass::Symmetric) {
    out = key->secret;
    return CVC_OK;
  }
  unsigned char* der = nullptr;
  std::size_t length = 0;
  if (key->keyClass == KeyClass::Public) {
    // A public key becomes SubjectPublicKeyInfo DER, a private key PKCS#8 DER, and a symmetric key
    // its raw bytes.
    int n = i2d_PUBKEY(key->pkey, &der);
    if (n <= 0) return CVC_E_CRYPTO;
    out.Assign(der, static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return CVC_OK;
  }
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key->pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr),
      OSSL_ENCODER_CTX_free);
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &der, &length) != 1) return CVC_E_CRYPTO;
  out.Assign(der, length);
  // The private DER buffer is wiped before it is freed.
  OPENSSL_clear_free(der, length);
  return CVC_OK;
}

}  // namespace vexa::cryptolib

using namespace vexa::cryptolib;
namespace platform = vexa::platform;

extern "C" {

int32_t cvc_RKEY_from_persist(cvc_lib_ctx* context, const char* name, cvc_key** key) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context) || key == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *key = nullptr;
    std::wstring path;
    if (int32_t rc = KeyFilePath(fn, context, name, path)) return rc;
    // The folder is checked first, and the file only when the folder passes. A missing folder or
    // file is logged once as a missing key file.
    int32_t safe = CheckOnlyOwnerWrites(fn, context->keystore, "keystore folder");
    if (safe == CVC_OK) safe = CheckOnlyOwnerWrites(fn, path, "key file");
    if (safe == CVC_E_NOT_FOUND) Log(CVC_LOG_ERROR, "%s: no key file \"%s\"", fn, name);
    if (safe != CVC_OK) return safe;
    std::string file;
    platform::Result rc = platform::ReadRegularFileBytes(path, file, kMaxKeyFile);
    // The file can still be missing here if it went away after the ownership check.
    if (rc == platform::kErrorFileNotFound || rc == platform::kErrorPathNotFound) {
      Log(CVC_LOG_ERROR, "%s: no key file \"%s\"", fn, name);
      return CVC_E_NOT_FOUND;
    }
    if (rc == platform::kErrorMoreData) {
      Log(CVC_LOG_ERROR, "%s: key file \"%s\" is too large", fn, name);
      return CVC_E_BAD_KEY;
    }
    if (rc != 0) {
      Log(CVC_LOG_ERROR, "%s: unable to read key file \"%s\" (error %d)", fn, name, rc);
      return CVC_E_IO;
    }
    cvc_key* loaded = nullptr;
    int32_t result = ParseKeyFile(fn, context, file, loaded);
    // The file buffer is wiped whether the parse succeeded or failed. *key is set only on success.
    WipeString(file);
    if (result == CVC_OK) *key = loaded;
    return result;
  });
}

int32_t cvc_RKEY_to_persist(cvc_lib_ctx* context, cvc_key* key, const char* name) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (int32_t rc = CheckContextAndKey(fn, context, key)) return rc;
    std::wstring path;
    if (int32_t rc = KeyFilePath(fn, context, name, path)) return rc;
    // The officer check comes after the name and path checks, so a bad name still reports
    // CVC_E_BAD_ARGUMENT.
    if (!MayManageKeys(fn, context)) return CVC_E_REFUSED;
    SecretBytes bytes;
    if (int32_t rc = KeyBytes(key, bytes)) {
      Log(CVC_LOG_ERROR, "%s: unable to encode the key: %s", fn, OpensslErrors().c_str());
      return rc;
    }
    std::string file(kFileMagic, sizeof kFileMagic);
    // The class codes 1, 2 and 3 are the ones ParseKeyFile accepts.
    platform::AppendLe32(file, key->keyClass == KeyClass::Public    ? 1
                               : key->keyClass == KeyClass::Private ? 2
                                                                    : 3);
    platform::AppendLe32(file, static_cast<std::uint32_t>(key->format));
    platform::AppendLe32(file, static_cast<std::uint32_t>(key->algorithm));
    platform::AppendLe32(file, key->bits);
    platform::AppendLe32(file, static_cast<std::uint32_t>(bytes.size()));
    file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string check = FileCheck(file.data(), file.size());
    // A failed checksum stops the write before anything reaches the disk.
    if (check.size() != kFileCheck) return CVC_E_INTERNAL;
    file += check;
    platform::Result rc = platform::CreateDirectories(context->keystore, true);
    // A key written where others can replace it would not load again.
    if (rc == 0 && CheckOnlyOwnerWrites(fn, context->keystore, "keystore folder") != CVC_OK) {
      WipeString(file);
      return CVC_E_REFUSED;
    }
    // The atomic write happens only after the directories exist and the folder has passed the
    // ownership check.
    if (rc == 0) rc = platform::WriteFileAtomically(path, file, true);
    WipeString(file);
    if (rc != 0) {
      Log(CVC_LOG_ERROR, "%s: unable to write key file \"%s\" (error %d)", fn, name, rc);
      return CVC_E_IO;
    }
    return CVC_OK;
  });
}

int32_t cvc_RKEY_persist_exists(cvc_lib_ctx* context, const char* name, int32_t* status) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context) || status == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    std::wstring path;
    if (int32_t rc = KeyFilePath(fn, context, name, path)) return rc;
    *status = platform::FileExists(path) ? CVC_PERSIST_EXISTS : CVC_PERSIST_ABSENT;
    return CVC_OK;
  });
}

int32_t cvc_RKEY_destroy(cvc_lib_ctx* context, const char* name) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context)) {
      Log(CVC_LOG_ERROR, "%s: invalid library context", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    std::wstring path;
    if (int32_t rc = KeyFilePath(fn, context, name, path)) return rc;
    // Deleting needs the officer role under the FIPS lists, just as writing does.
    if (!MayManageKeys(fn, context)) return CVC_E_REFUSED;
    platform::Result rc = platform::DeleteFile(path);
    if (rc == platform::kErrorFileNotFound || rc == platform::kErrorPathNotFound) {
      Log(CVC_LOG_ERROR, "%s: no key file \"%s\"", fn, name);
      return CVC_E_NOT_FOUND;
    }
    if (rc != 0) {
      Log(CVC_LOG_ERROR, "%s: unable to delete key file \"%s\" (error %d)", fn, name, rc);
      return CVC_E_IO;
    }
    return CVC_OK;
  });
}

int32_t cvc_RKEY_asym_new(cvc_lib_ctx* context, int32_t format, uint32_t bits, int32_t algorithm,
                          cvc_key** public_key, cvc_key** private_key) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    // Both outputs are written, so passing the same pointer for both is refused.
    if (!IsContext(context) || public_key == nullptr || private_key == nullptr ||
        public_key == private_key) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *public_key = nullptr;
    *private_key = nullptr;
    const char* name = nullptr;
    if (int32_t rc = CheckAsymParams(fn, format, algorithm, bits, name)) return rc;
    if (!MayManageKeys(fn, context)) return CVC_E_REFUSED;
    // name is "RSA" or "DSA" here, as set by CheckAsymParams.
    Pkey pair = std::strcmp(name, "RSA") == 0 ? GenerateRsa(bits) : GenerateDsa();
    Pkey pub = pair ? PublicHalf(pair.get()) : NoKey();
    if (!pair || !pub) {
      Log(CVC_LOG_ERROR, "%s: key generation failed: %s", fn, OpensslErrors().c_str());
      return CVC_E_CRYPTO;
    }
    // A generated pair that fails its check is a crypto failure. Both keys are freed by their
    // unique_ptrs, and the outputs stay null.
    if (CheckConsistency(fn, pair.get(), name, true) != CVC_OK) return CVC_E_CRYPTO;
    *public_key = NewAsymKey(context, std::move(pub), KeyClass::Public, format, algorithm);
    *private_key = NewAsymKey(context, std::move(pair), KeyClass::Private, format, algorithm);
    return CVC_OK;
  });
}

int32_t cvc_RKEY_asym_import(cvc_lib_ctx* context, cvc_item* item, int32_t format, int32_t kind,
                             uint32_t bits, int32_t algorithm, cvc_key** key) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context) || !IsHandle(item, kMagicItem) || key == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *key = nullptr;
    // Only the public and private kinds are accepted.
    if (kind != CVC_KEY_KIND_PUBLIC && kind != CVC_KEY_KIND_PRIVATE) {
      Log(CVC_LOG_ERROR, "%s: unsupported key kind %d", fn, kind);
      return CVC_E_UNSUPPORTED;
    }
    const char* name = nullptr;
    if (int32_t rc = CheckAsymParams(fn, format, algorithm, bits, name)) return rc;
    if (!MayManageKeys(fn, context)) return CVC_E_REFUSED;
    const unsigned char* data = item->data.data();
    std::size_t length = item->data.size();
    // Exported key bytes may carry a leading "RSA1".
    if (length >= 4 && std::memcmp(data, "RSA1", 4) == 0) {
      // The prefix is removed only once, and what follows must be DER.
      data += 4;
      length -= 4;
    }
    // An item that is empty, or holds only the prefix, is refused.
    if (length == 0) {
      Log(CVC_LOG_ERROR, "%s: the item holds no key bytes", fn);
      return CVC_E_BAD_KEY;
    }
    bool wantPrivate = kind == CVC_KEY_KIND_PRIVATE;
    Pkey pkey = NoKey();
    if (int32_t rc =
            DecodeKey(fn, data, length, name, bits, wantPrivate, Consistency::kCheck, pkey)) {
      return rc;
    }
    *key = NewAsymKey(context, std::move(pkey), wantPrivate ? KeyClass::Private : KeyClass::Public,
                      format, algorithm);
    return CVC_OK;
  });
}

int32_t cvc_RKEY_sym_import(cvc_lib_ctx* context, cvc_item* item, int32_t cipher_id,
                            cvc_key** key) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsContext(context) || !IsHandle(item, kMagicItem) || key == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *key = nullptr;
    uint32_t size = SymmetricKeySize(cipher_id);
    if (size == 0) {
      Log(CVC_LOG_ERROR, "%s: cipher %d takes no symmetric key", fn, cipher_id);
      return CVC_E_UNSUPPORTED;
    }
    // The length must match exactly. For example, AES-128 with a 24-byte item gives CVC_E_BAD_KEY.
    if (item->data.size() != size) {
      Log(CVC_LOG_ERROR, "%s: cipher %d needs a key of %u bytes, not %zu", fn, cipher_id, size,
          item->data.size());
      return CVC_E_BAD_KEY;
    }
    *key = NewSymKey(context, item->data.data(), size, cipher_id);
    return CVC_OK;
  });
}

int32_t cvc_RKEY_get_info(cvc_lib_ctx* context, cvc_key* key, int32_t what, void* value) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (int32_t rc = CheckContextAndKey(fn, context, key)) return rc;
    if (value == nullptr) {
      Log(CVC_LOG_ERROR, "%s: no output", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    // The type behind value depends on what: uint32_t for bits, int32_t for format, and a cvc_item
    // handle for the key bytes.
    switch (what) {
      case CVC_KEYINFO_BITS:
        *static_cast<uint32_t*>(value) = key->bits;
        return CVC_OK;
      case CVC_KEYINFO_FORMAT:
        *static_cast<int32_t*>(value) = key->format;
        return CVC_OK;
      case CVC_KEYINFO_BYTES: {
        auto* item = static_cast<cvc_item*>(value);
        if (!IsHandle(item, kMagicItem)) {
          Log(CVC_LOG_ERROR, "%s: information 301 needs an item", fn);
          return CVC_E_BAD_ARGUMENT;
        }
        SecretBytes bytes;
        if (int32_t rc = KeyBytes(key, bytes)) {
          Log(CVC_LOG_ERROR, "%s: unable to encode the key: %s", fn, OpensslErrors().c_str());
          return rc;
        }
        // The item's earlier contents are replaced, and SecretBytes wipes them.
        item->data = bytes;
        return CVC_OK;
      }
      default:
        Log(CVC_LOG_ERROR, "%s: unsupported information %d", fn, what);
        return CVC_E_UNSUPPORTED;
    }
  });
}

int32_t cvc_RKEY_free(cvc_lib_ctx* context, cvc_key* key) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (int32_t rc = CheckContextAndKey(fn, context, key)) return rc;
    FreeKey(key);
    return CVC_OK;
  });
}

int32_t cvc_ITEM_new(cvc_item** item) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (item == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *item = new cvc_item();
    return CVC_OK;
  });
}

int32_t cvc_ITEM_set_data(cvc_item* item, const void* data, uint32_t length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(item, kMagicItem) || !CheckInput(fn, data, length)) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    // Replaces any earlier contents, and SecretBytes wipes them.
    item->data.Assign(data, length);
    return CVC_OK;
  });
}

int32_t cvc_ITEM_get_len(cvc_item* item, uint32_t* length) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(item, kMagicItem) || length == nullptr) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    *length = static_cast<uint32_t>(item->data.size());
    return CVC_OK;
  });
}

int32_t cvc_ITEM_get_data(cvc_item* item, void* output) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    // output must have room for the length cvc_ITEM_get_len reports. A null output is accepted
    // only for an empty item.
    if (!IsHandle(item, kMagicItem) || (output == nullptr && !item->data.empty())) {
      Log(CVC_LOG_ERROR, "%s: invalid argument", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    if (!item->data.empty()) std::memcpy(output, item->data.data(), item->data.size());
    return CVC_OK;
  });
}

int32_t cvc_ITEM_free(cvc_item* item) {
  const char* const fn = __func__;
  return Guarded(fn, [&]() -> int32_t {
    if (!IsHandle(item, kMagicItem)) {
      Log(CVC_LOG_ERROR, "%s: invalid item", fn);
      return CVC_E_BAD_ARGUMENT;
    }
    // The tag is zeroed before deletion, so IsHandle refuses a stale item pointer whose memory
    // still holds the struct.
    item->magic = 0;
    delete item;  // the data wipes itself
    return CVC_OK;
  });
}

}  // extern "C"
