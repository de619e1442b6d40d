// The encryption family: RSA blobs, legacy symmetric blobs, AES-128 blobs and
// the policy text form, with the text encoding they share.
#include <cstring>
#include <stdexcept>

#include "CryptShim.h"
#include "KeyMaterial.h"
#include "Objects.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace crypto {

namespace {

// In an RSA blob, offset 16 holds the tag and offset 20 the plaintext length, both 32-bit
// little-endian, and up to 256 bytes of ciphertext follow from offset 24.
constexpr char kRsaName[] = "KSTRSAPKCS1:";  // 12 bytes, then 4 zero bytes
constexpr std::size_t kRsaNameLength = 12;
constexpr std::size_t kRsaHeader = 24;
constexpr std::uint32_t kRsaTag = 9;
constexpr std::size_t kRsaModulus = 256;
constexpr std::size_t kRsaBlobMax = kRsaHeader + kRsaModulus;  // 280

// The envelope of the symmetric blobs: a name padded with zero bytes to a
// field of its own, the format tag and the plaintext length (32 bits each,
// little-endian), then the ciphertext.
struct Envelope {
  std::string_view name;
  std::size_t nameField;  // the name and its zero padding
  std::size_t readMark;   // the leading bytes by which decryption recognises a blob
  std::uint32_t tag;
  std::size_t HeaderSize() const { return nameField + 8; }
};
// Legacy envelope: "KST" and one zero byte fill the 4-byte name field, so the header is 12 bytes
// and the mark checked on decryption includes the zero byte.
constexpr Envelope kSymEnvelope{"KST", 4, 4, 2};
// AES envelope: the 10-byte name is padded to 12, so the header is 20 bytes; decryption recognises
// a blob by the 10 name bytes alone.
constexpr Envelope kAesEnvelope{"KSTAES128:", 12, 10, 5};
// Plaintext limits for the text forms: 40 bytes for the legacy cipher, 48 for AES-128.
constexpr std::size_t kSymTextMax = 40;
constexpr std::size_t kAesTextMax = 48;
constexpr char kAesName[] = "KSTAES128:";  // the prefix of the policy text form
constexpr std::size_t kAesNameLength = 10;

// Largest file the file forms read into memory.
constexpr std::uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

[[nodiscard]] bool StartsWith(const std::string& in, const char* prefix, std::size_t length) {
  return in.size() >= length && std::memcmp(in.data(), prefix, length) == 0;
}

// The name with the zero byte that ends it: what marks an input as a blob
// already, so that encryption leaves it alone.
[[nodiscard]] bool AlreadyFramed(const Envelope& envelope, const std::string& in) {
  // The name alone is not enough: "KSTX..." counts as plain input, while "KST" followed by a zero
  // byte counts as framed.
  return in.size() > envelope.name.size() &&
         in.compare(0, envelope.name.size(), envelope.name) == 0 &&
         in[envelope.name.size()] == '\0';
}

[[nodiscard]] std::string Frame(const Envelope& envelope, std::size_t plainLength,
                                const std::string& cipher) {
  // Example for the AES envelope and a 5-byte plaintext: the 10 name bytes, 2 zero bytes, 05 00 00
  // 00 as the tag, 05 00 00 00 as the length, then the ciphertext after 20 header bytes.
  std::string blob(envelope.name);
  blob.resize(envelope.nameField, '\0');
  vexa::platform::AppendLe32(blob, envelope.tag);
  vexa::platform::AppendLe32(blob, static_cast<std::uint32_t>(plainLength));
  return blob + cipher;
}

// Decrypts a blob: an input that does not begin like one is passed through
// (true); a short header or another tag fails; `open` turns the ciphertext into
// the padded plaintext, which is cut to the stored length.
template <typename Open>
[[nodiscard]] bool OpenEnvelope(const Envelope& envelope, const std::string& in, std::string& out,
                                Open open) {
  std::string mark(envelope.name);
  mark.resize(envelope.nameField, '\0');
  // An input shorter than readMark compares unequal here, so it passes through as plain text.
  if (in.compare(0, envelope.readMark, mark, 0, envelope.readMark) != 0) {
    out = in;
    return true;
  }
  // The tag sits right after the name field, and the stored plaintext length follows 4 bytes
  // later.
  if (in.size() < envelope.HeaderSize() ||
      vexa::platform::LoadLe32(in, envelope.nameField) != envelope.tag) {
    return false;
  }
  const std::uint32_t stored = vexa::platform::LoadLe32(in, envelope.nameField + 4);
  std::string plain;
  // A stored length larger than the decrypted output is rejected; otherwise the resize below only
  // cuts off padding.
  if (!open(in.substr(envelope.HeaderSize()), plain) || stored > plain.size()) return false;
  plain.resize(stored);
  out.swap(plain);
  return true;
}

// XOR of every byte but the last with the text-encoding key.
void Mix(std::string& bytes) {
  // Byte i is XORed with key[i % key.size()] and the last byte is left as it is; XOR undoes
  // itself, so DecodeText reverses EncodeText with this same call.
  const auto key = TextEncodingKey();
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ key[i % key.size()]);
  }
}

// Throws rather than returning null, so a missing context or key ends the constructor of the
// encryption object, carrying the caller's failure text.
[[nodiscard]] KeyHandle KeyFor(CryptShim& shim, int type, const char* failure) {
  if (!shim.library() || shim.library()->context == nullptr) {
    throw std::runtime_error("Invalid library context");
  }
  KeyManagement* keys = shim.keyManagementObject();
  if (keys == nullptr) throw std::runtime_error("Unable to get key object");
  KeyHandle key = keys->getKey(type);
  if (key == nullptr) throw std::runtime_error(failure);
  return key;
}

// The symmetric ciphers use one key for both directions.
[[nodiscard]] std::pair<KeyHandle, KeyHandle> SameKey(KeyHandle key) { return {key, key}; }

}  // namespace

// ---------------------------------------------------------------------------
// Shared parts

EncryptionBase::EncryptionBase(CryptShim& shim, int cipherId, std::pair<KeyHandle, KeyHandle> keys)
    : lib_(shim.library()) {
  KeyHandle encryptKey = keys.first;
  KeyHandle decryptKey = keys.second;
  if (!lib_ || lib_->context == nullptr) throw std::runtime_error("Invalid library context");
  // One library cipher handle is made per direction, from the pair's first and second keys. Each
  // later failure frees the handles made so far, because a constructor that throws never runs the
  // destructor.
  if (lib_->cvc_CIPHER_new(lib_->context, encryptKey, cipherId, 0, 0, CVC_DIRECTION_ENCRYPT,
                           &encryptor_) != 0 ||
      encryptor_ == nullptr) {
    encryptor_ = nullptr;
    throw std::runtime_error("Unable to get cipher object for encryption");
  }
  if (lib_->cvc_CIPHER_new(lib_->context, decryptKey, cipherId, 0, 0, CVC_DIRECTION_DECRYPT,
                           &decryptor_) != 0 ||
      decryptor_ == nullptr) {
    lib_->cvc_CIPHER_free(encryptor_);
    encryptor_ = decryptor_ = nullptr;
    throw std::runtime_error("Unable to get cipher object for decryption");
  }
  // The block size read here sizes every buffer in Stream and the padding of the symmetric forms.
  const bool rsa = cipherId == CVC_CIPHER_RSA_PKCS1;
  const bool gotInfo =
      lib_->cvc_CIPHER_get_info(encryptor_, CVC_INFO_BLOCK_SIZE, &blockSize_) == 0 &&
      blockSize_ != 0;
  // The RSA blob has room for a 2048-bit modulus only.
  const char* failure = !gotInfo ? "Unable to get cipher information"
                        : rsa && blockSize_ != kRsaModulus
                            ? "Asymmetric keys other than 2048 bits are not supported"
                            : nullptr;
  if (failure != nullptr) {
    lib_->cvc_CIPHER_free(encryptor_);
    lib_->cvc_CIPHER_free(decryptor_);
    encryptor_ = decryptor_ = nullptr;
    throw std::runtime_error(failure);
  }
}

EncryptionBase::~EncryptionBase() {
  if (encryptor_ != nullptr) lib_->cvc_CIPHER_free(encryptor_);
  if (decryptor_ != nullptr) lib_->cvc_CIPHER_free(decryptor_);
}

// Frees both handles, logging any failure, and nulls them so the destructor run by delete does not
// free them again; nothing may touch the object after this call.
void EncryptionBase::destroy() {
  if (encryptor_ != nullptr && lib_->cvc_CIPHER_free(encryptor_) != 0) {
    CRYPTO_LOG(Error, "%s", EncryptFreeMessage());
  }
  if (decryptor_ != nullptr && lib_->cvc_CIPHER_free(decryptor_) != 0) {
    CRYPTO_LOG(Error, "%s", DecryptFreeMessage());
  }
  encryptor_ = decryptor_ = nullptr;
  delete this;
}

bool EncryptionBase::Stream(bool encrypt, const std::string& in, bool noPadding, std::string& out) {
  cvc_cipher* handle = encrypt ? encryptor_ : decryptor_;
  // The result buffer is the input plus two blocks and the lengths passed to the library are
  // 32-bit; with 16-byte blocks the input may be at most UINT32_MAX - 32 bytes.
  if (in.size() > UINT32_MAX - 2 * blockSize_) return false;
  if (noPadding) lib_->cvc_CIPHER_disable_padding_for_symmetric_cipher(handle);
  std::string result(in.size() + 2 * blockSize_, '\0');
  // update gets room for the input plus one block, and final writes at most one more block after
  // it. Example: 20 bytes in with 16-byte blocks give a 52-byte buffer, an update capacity of 36
  // and a final capacity of 16.
  std::uint32_t length = static_cast<std::uint32_t>(in.size() + blockSize_);
  auto update =
      encrypt ? lib_->cvc_CIPHER_encrypt_data_update : lib_->cvc_CIPHER_decrypt_data_update;
  auto final = encrypt ? lib_->cvc_CIPHER_encrypt_data_final : lib_->cvc_CIPHER_decrypt_data_final;
  if (update(handle, in.data(), static_cast<std::uint32_t>(in.size()), &result[0], &length) != 0) {
    // End the operation so that the handle starts afresh next time.
    std::string scratch(2 * blockSize_, '\0');
    std::uint32_t scratchLength = static_cast<std::uint32_t>(scratch.size());
    // The result of this final call is ignored; the operation reports failure either way.
    final(handle, &scratch[0], &scratchLength);
    return false;
  }
  std::uint32_t tail = blockSize_;
  if (final(handle, &result[length], &tail) != 0) return false;
  // The output is exactly the bytes that update and final reported.
  result.resize(length + tail);
  out.swap(result);
  return true;
}

bool EncodeText(const std::string& in, std::string& out) {
  // Empty input fails rather than producing empty text.
  if (in.empty()) return false;
  std::string mixed = in;
  Mix(mixed);
  out = Base64Encode(mixed);
  return true;
}

bool DecodeText(const std::string& in, std::string& out) {
  if (in.empty()) return false;
  std::string bytes = Base64Decode(in);
  // Input that decodes to no bytes also fails.
  if (bytes.empty()) return false;
  Mix(bytes);
  out.swap(bytes);
  return true;
}

bool EncryptionBase::encode(const std::string& in, std::string& out) { return EncodeText(in, out); }

bool EncryptionBase::decode(const std::string& in, std::string& out) { return DecodeText(in, out); }

bool EncryptionBase::encrypt_text(const std::wstring& in, std::wstring& out) {
  std::string narrow;
  // Success is judged only by whether the converted output is non-empty.
  encrypt_text(vexa::platform::WideToUtf8(in), narrow);
  out = vexa::platform::Utf8ToWide(narrow);
  return !out.empty();
}

bool EncryptionBase::decrypt_text(const std::wstring& in, std::wstring& out) {
  const std::string narrow = vexa::platform::WideToUtf8(in);
  // Input that converts to no bytes fails before any decryption.
  if (narrow.empty()) return false;
  std::string result;
  if (!decrypt_text(narrow, result)) return false;
  out = vexa::platform::Utf8ToWide(result);
  return true;
}

// Reads the whole file (up to 256 MiB), transforms it with this object's encrypt_data or
// decrypt_data and writes the result back to the same path; when the transformation fails, the
// file is not written.
bool EncryptionBase::FileRoundTrip(const std::string& path, bool encrypt) {
  if (path.empty()) return false;
  const std::wstring wide = vexa::platform::Utf8ToWide(path);
  std::uint64_t size = 0;
  if (!vexa::platform::FileExists(wide) || vexa::platform::GetFileSize(wide, size) != 0) {
    CRYPTO_LOG(Error, "Unable to open file %s", path.c_str());
    return false;
  }
  if (size > kMaxFileBytes) {
    CRYPTO_LOG(Error, "Memory allocation failure");
    return false;
  }
  std::string data;
  // The read is capped at the same limit as the size check above.
  if (vexa::platform::ReadFileBytes(wide, data, kMaxFileBytes) != 0) {
    CRYPTO_LOG(Error, "Unable to read data from %s file", path.c_str());
    return false;
  }
  std::string result;
  if (!(encrypt ? encrypt_data(data, result) : decrypt_data(data, result))) return false;
  if (vexa::platform::WriteFileAtomically(wide, result) != 0) {
    CRYPTO_LOG(Error, "Unable to write data to %s file", path.c_str());
    return false;
  }
  return true;
}

bool EncryptionBase::encrypt_file(const std::string& path) { return FileRoundTrip(path, true); }
bool EncryptionBase::decrypt_file(const std::string& path) { return FileRoundTrip(path, false); }
bool EncryptionBase::encrypt_file(const std::wstring& path) {
  return FileRoundTrip(vexa::platform::WideToUtf8(path), true);
}
bool EncryptionBase::decrypt_file(const std::wstring& path) {
  return FileRoundTrip(vexa::platform::WideToUtf8(path), false);
}

// ---------------------------------------------------------------------------
// RSA

namespace {
// The encrypting key first, then the decrypting one.
std::pair<KeyHandle, KeyHandle> AsymKeys(CryptShim& shim, bool serverKeys) {
  // serverKeys selects the server public key for encryption and the server request secret for
  // decryption; otherwise the agent public and agent private keys are used.
  KeyHandle encryptKey =
      serverKeys
          ? KeyFor(shim, kKeyServerPublic, "Unable to get Server ASymmetric key for encryption")
          : KeyFor(shim, kKeyAgentPublic, "Unable to get Agent ASymmetric key for encryption");
  KeyHandle decryptKey = serverKeys ? KeyFor(shim, kKeyServerRequestSecret,
                                             "Unable to get Server ASymmetric key for decryption")
                                    : KeyFor(shim, kKeyAgentPrivate,
                                             "Unable to get Agent ASymmetric key  for decryption");
  return {encryptKey, decryptKey};
}
}  // namespace

ASymKeyEncryption::ASymKeyEncryption(CryptShim& shim, bool serverKeys)
    : EncryptionBase(shim, CVC_CIPHER_RSA_PKCS1, AsymKeys(shim, serverKeys)) {}

bool ASymKeyEncryption::encrypt_data(const std::string& in, std::string& out) {
  // Input that already starts with the RSA name and its zero byte is returned unchanged, reported
  // as success.
  if (in.size() > kRsaNameLength && std::memcmp(in.data(), kRsaName, kRsaNameLength) == 0 &&
      in[kRsaNameLength] == '\0') {
    out = in;
    return true;
  }
  // The length has to fit the header's 32-bit field.
  if (in.size() > UINT32_MAX) return false;
  // The blob is made at its 280-byte maximum; the name, header and ciphertext are written in
  // place, and the blob is then cut to 24 bytes plus what the library wrote.
  std::string blob(kRsaBlobMax, '\0');
  std::memcpy(&blob[0], kRsaName, kRsaNameLength);
  std::string header;
  vexa::platform::AppendLe32(header, kRsaTag);
  vexa::platform::AppendLe32(header, static_cast<std::uint32_t>(in.size()));
  std::memcpy(&blob[16], header.data(), 8);
  std::uint32_t length = static_cast<std::uint32_t>(kRsaModulus);
  if (lib_->cvc_CIPHER_encrypt_buffer(encryptor_, in.data(), static_cast<std::uint32_t>(in.size()),
                                      &blob[kRsaHeader], &length) != 0) {
    return false;
  }
  blob.resize(kRsaHeader + length);
  out.swap(blob);
  return true;
}

bool ASymKeyEncryption::LegacyStart(const std::string& in, std::size_t& start) {
  // "RSA1", a skip count b, b skipped bytes, then the ciphertext.
  const std::size_t skip = in.size() >= 5 ? static_cast<unsigned char>(in[4]) : 0;
  if (in.size() < 5 || skip > in.size() - 5) {
    CRYPTO_LOG(Error,
               "Error, Bad data, AsymKeyEncryption::decrypt_data() encrypted input failed size "
               "verification");
    return false;
  }
  start = 5 + skip;
  return true;
}

bool ASymKeyEncryption::Decrypt(const char* data, std::size_t length, std::string& out) {
  // Ciphertext longer than one 256-byte modulus is refused before the library is called.
  if (length > kRsaModulus) return false;
  std::string result(kRsaModulus, '\0');
  std::uint32_t resultLength = static_cast<std::uint32_t>(result.size());
  if (lib_->cvc_CIPHER_decrypt_buffer(decryptor_, data, static_cast<std::uint32_t>(length),
                                      &result[0], &resultLength) != 0) {
    return false;
  }
  result.resize(resultLength);
  out.swap(result);
  return true;
}

bool ASymKeyEncryption::decrypt_data(const std::string& in, std::string& out) {
  std::size_t start = 0;
  // Three forms are told apart: legacy "RSA1" data, the framed blob, and anything else, which
  // passes through as plain text. The length stored in the blob is not read; the library's output
  // length decides.
  if (StartsWith(in, "RSA1", 4)) {
    if (!LegacyStart(in, start)) return false;
    return Decrypt(in.data() + start, in.size() - start, out);
  }
  if (!StartsWith(in, kRsaName, kRsaNameLength)) {
    out = in;
    return true;
  }
  // A header name without the rest of the header is damaged, not plain text.
  if (in.size() < kRsaHeader || vexa::platform::LoadLe32(in, 16) != kRsaTag) return false;
  return Decrypt(in.data() + kRsaHeader, in.size() - kRsaHeader, out);
}

bool ASymKeyEncryption::encrypt_text(const std::string& in, std::string& out) {
  // Plaintext is limited to the modulus size; the one block of ciphertext is then mixed and
  // Base64-encoded by encode.
  if (in.size() > kRsaModulus) {
    CRYPTO_LOG(Error, "Invalid parameter");
    return false;
  }
  std::string cipher(kRsaModulus, '\0');
  std::uint32_t length = static_cast<std::uint32_t>(cipher.size());
  if (lib_->cvc_CIPHER_encrypt_buffer(encryptor_, in.data(), static_cast<std::uint32_t>(in.size()),
                                      &cipher[0], &length) != 0) {
    return false;
  }
  cipher.resize(length);
  return encode(cipher, out);
}

bool ASymKeyEncryption::decrypt_text(const std::string& in, std::string& out) {
  if (in.empty()) {
    CRYPTO_LOG(Error, "Invalid parameter");
    return false;
  }
  std::string bytes;
  if (!decode(in, bytes)) return false;
  std::size_t start = 0;
  // Decoded bytes may carry the legacy "RSA1" prefix; otherwise the whole decoded buffer is
  // ciphertext.
  if (StartsWith(bytes, "RSA1", 4) && !LegacyStart(bytes, start)) return false;
  return Decrypt(bytes.data() + start, bytes.size() - start, out);
}

// ---------------------------------------------------------------------------
// Legacy symmetric

SymKeyEncryption::SymKeyEncryption(CryptShim& shim)
    : EncryptionBase(
          shim, CVC_CIPHER_LEGACY_SYMMETRIC,
          SameKey(KeyFor(shim, kKeyLegacySymmetric, "Unable to get legacy symmetric key"))) {}

namespace {
// Each 8-byte block becomes the running XOR of its bytes from a fixed start.
void Whiten(std::string& bytes) {
  // Example: start s and bytes b0, b1 give s^b0 and s^b0^b1. Each 8-byte block starts again from
  // s, and a short last block is whitened as far as it goes.
  const unsigned char start = WhiteningStart();
  for (std::size_t block = 0; block < bytes.size(); block += 8) {
    unsigned char previous = start;
    for (std::size_t i = block; i < bytes.size() && i < block + 8; ++i) {
      previous = static_cast<unsigned char>(previous ^ static_cast<unsigned char>(bytes[i]));
      bytes[i] = static_cast<char>(previous);
    }
  }
}

void Unwhiten(std::string& bytes) {
  const unsigned char start = WhiteningStart();
  for (std::size_t block = 0; block < bytes.size(); block += 8) {
    unsigned char previous = start;
    for (std::size_t i = block; i < bytes.size() && i < block + 8; ++i) {
      // Each stored byte XORed with the stored byte before it (or with s at the start of a block)
      // gives back the original, e.g. (s^b0^b1)^(s^b0) = b1.
      const unsigned char stored = static_cast<unsigned char>(bytes[i]);
      bytes[i] = static_cast<char>(stored ^ previous);
      previous = stored;
    }
  }
}

std::string ZeroPadded(const std::string& in, std::size_t block) {
  std::string padded = in;
  // Example: 13 bytes with an 8-byte block become 16; a whole number of blocks, including none, is
  // left as it is.
  if (padded.size() % block != 0)
    padded.resize(padded.size() + block - padded.size() % block, '\0');
  return padded;
}
}  // namespace

bool SymKeyEncryption::encrypt_data(const std::string& in, std::string& out) {
  // A framed input is copied to out but reported as failure, with the result that FileRoundTrip
  // does not rewrite such a file.
  if (AlreadyFramed(kSymEnvelope, in)) {
    out = in;
    return false;
  }
  // Leaves 64 bytes of headroom for padding and for Stream's buffer within the 32-bit lengths.
  if (in.size() > UINT32_MAX - 64) return false;
  // The zero fill and whitening make whole blocks, so library padding is turned off; the real
  // length goes into the header so that decryption can drop the zeros.
  std::string plain = ZeroPadded(in, blockSize_);
  Whiten(plain);
  std::string cipher;
  if (!Stream(true, plain, true, cipher)) return false;
  out = Frame(kSymEnvelope, in.size(), cipher);
  return true;
}

bool SymKeyEncryption::decrypt_data(const std::string& in, std::string& out) {
  return OpenEnvelope(kSymEnvelope, in, out, [this](const std::string& cipher, std::string& plain) {
    // Library padding is off only for a ciphertext of whole blocks; the whitening is then undone,
    // and OpenEnvelope cuts the zero fill by the stored length.
    if (!Stream(false, cipher, cipher.size() % blockSize_ == 0, plain)) return false;
    Unwhiten(plain);
    return true;
  });
}

bool SymKeyEncryption::encrypt_text(const std::string& in, std::string& out) {
  if (in.size() > kSymTextMax) {
    CRYPTO_LOG(Error, "Invalid parameter");
    return false;
  }
  // Exactly 40 zero-filled bytes are encrypted, so every text ciphertext has the same length;
  // decrypt_text does not strip the zeros, which stay in out.
  std::string plain = in;
  plain.resize(kSymTextMax, '\0');
  std::string cipher;
  if (!Stream(true, plain, true, cipher)) return false;
  return encode(cipher, out);
}

bool SymKeyEncryption::decrypt_text(const std::string& in, std::string& out) {
  std::string cipher;
  if (!decode(in, cipher)) return false;
  // The ciphertext must be whole blocks and no longer than the 40-byte text size.
  if (cipher.size() > kSymTextMax || cipher.size() % blockSize_ != 0) return false;
  return Stream(false, cipher, true, out);
}

// ---------------------------------------------------------------------------
// AES-128

AESSymKeyEncryption::AESSymKeyEncryption(CryptShim& shim)
    : EncryptionBase(shim, CVC_CIPHER_AES128,
                     SameKey(KeyFor(shim, kKeyAes128, "Unable to get AES128 symmetric key"))) {}

bool AESSymKeyEncryption::encrypt_data(const std::string& in, std::string& out) {
  if (AlreadyFramed(kAesEnvelope, in)) {
    out = in;
    return false;
  }
  if (in.size() > UINT32_MAX - 64) return false;
  std::string cipher;
  // Padding is turned off only for whole blocks; otherwise the library pads, e.g. 20 bytes with
  // 16-byte blocks become 32 bytes of ciphertext.
  if (!Stream(true, in, in.size() % blockSize_ == 0, cipher)) return false;
  out = Frame(kAesEnvelope, in.size(), cipher);
  return true;
}

bool AESSymKeyEncryption::decrypt_data(const std::string& in, std::string& out) {
  return OpenEnvelope(kAesEnvelope, in, out, [this](const std::string& cipher, std::string& plain) {
    // Decrypts with padding off, so any padding stays in the output until OpenEnvelope cuts it to
    // the stored length.
    return Stream(false, cipher, true, plain);
  });
}

bool AESSymKeyEncryption::encrypt_text(const std::string& in, std::string& out) {
  if (in.size() > kAesTextMax) {
    CRYPTO_LOG(Error, "Invalid parameter");
    return false;
  }
  std::string cipher;
  // The input is zero-filled to whole blocks before encryption, e.g. 20 bytes become 32; the
  // 48-byte limit is three 16-byte blocks.
  if (!Stream(true, ZeroPadded(in, blockSize_), true, cipher)) return false;
  return encode(cipher, out);
}

bool AESSymKeyEncryption::decrypt_text(const std::string& in, std::string& out) {
  std::string cipher;
  if (!decode(in, cipher)) return false;
  if (cipher.size() > kAesTextMax || cipher.size() % blockSize_ != 0) return false;
  return Stream(false, cipher, true, out);
}

// ---------------------------------------------------------------------------
// Policy text form

bool PolicySymAESSymKeyEncryption::encrypt_data(const std::string& in, std::string& out) {
  // Input that already carries the prefix is copied to out but reported as failure.
  if (StartsWith(in, kAesName, kAesNameLength)) {
    CRYPTO_LOG(Debug, "Data is already encrypted");
    out = in;
    return false;
  }
  // Empty input succeeds, and out is left unchanged.
  if (in.empty()) return true;
  // Only the text up to the first zero byte is kept; it is stored as UTF-16LE after an FF FE byte
  // order mark.
  const std::string text = in.substr(0, in.find('\0'));
  std::string plain("\xFF\xFE", 2);
  plain += vexa::platform::Utf8ToUtf16LeBytes(text);
  // Example with 16-byte blocks and the text "ab": 2 + 4 = 6 bytes, so pad is 10, giving nine 0x10
  // bytes and a final 0x0A, 16 in all. A plaintext that already fills whole blocks gets one full
  // block, whose last byte equals the block size.
  const std::size_t pad = blockSize_ - plain.size() % blockSize_;
  plain.append(pad - 1, '\x10');
  plain += static_cast<char>(pad);
  std::string cipher;
  if (!Stream(true, plain, true, cipher)) {
    CRYPTO_LOG(Error, "Failed to encrypt the data");
    return false;
  }
  // The result is the prefix followed by the ciphertext in hexadecimal.
  out = std::string(kAesName, kAesNameLength) + vexa::platform::HexEncode(cipher);
  return true;
}

bool PolicySymAESSymKeyEncryption::decrypt_data(const std::string& in, std::string& out) {
  if (!StartsWith(in, kAesName, kAesNameLength)) {
    out = in;
    return true;
  }
  // Everything after the prefix is taken as hex digits, two per ciphertext byte.
  const std::string hex = in.substr(kAesNameLength);
  if (hex.size() % 2 != 0) {
    CRYPTO_LOG(Error, "Hex->Raw conversion failed %s",
               "hexCharToAsciiChar : odd number of hex digits");
    return false;
  }
  std::string cipher;
  if (!vexa::platform::HexDecode(hex, cipher)) {  // an even count: a digit is invalid
    CRYPTO_LOG(Error, "Hex->Raw conversion failed %s", "hexCharToAsciiChar : Invalid hex char");
    return false;
  }
  std::string plain;
  if (!Stream(false, cipher, true, plain)) return false;
  // The count of padding bytes is the last byte; it must name a whole, present pad.
  const std::size_t pad = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > blockSize_ || pad > plain.size()) {
    CRYPTO_LOG(Error, "Convert from unicode to mbs failed, invalid input size=%d",
               static_cast<int>(plain.size()));
    return false;
  }
  plain.resize(plain.size() - pad);
  // After the padding is removed, the byte order mark and at least one whole unit must remain, so
  // the size has to be even and at least 4.
  if (plain.size() < 3 || plain.size() % 2 != 0) {
    CRYPTO_LOG(Error, "Convert from unicode to mbs failed, invalid input size=%d",
               static_cast<int>(plain.size()));
    return false;
  }
  // FF FE means little-endian; any other first two bytes are taken as a big-endian mark and
  // skipped all the same.
  const bool littleEndian =
      static_cast<unsigned char>(plain[0]) == 0xFF && static_cast<unsigned char>(plain[1]) == 0xFE;
  std::u16string units;
  for (std::size_t i = 2; i + 1 < plain.size(); i += 2) {
    const unsigned char a = static_cast<unsigned char>(plain[i]);
    const unsigned char b = static_cast<unsigned char>(plain[i + 1]);
    const char16_t unit =
        littleEndian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
    // Decoding stops at the first zero unit, so anything after it is dropped.
    if (unit == 0) break;
    units += unit;
  }
  out = vexa::platform::Utf16ToUtf8(units);
  return true;
}

}  // namespace crypto
}  // namespace TelemetryCommonUtils
