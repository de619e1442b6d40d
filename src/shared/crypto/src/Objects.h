// The objects the facade hands out: hashes, signatures, encryptions and the key
// management. Constructors throw std::runtime_error with the text to log; the
// facade turns that into a null result.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CryptoLibrary.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"

namespace TelemetryCommonUtils {
namespace crypto {

class CryptShim;

// Base64 with the standard alphabet and "=" padding; decoding skips every
// character outside the alphabet.
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);

class Hash final : public IHash {
 public:
  Hash(LibraryRef library, int digestId);
  bool digest(const std::string& data, std::string& out) override;
  bool digestBase64Wide(const std::string& data, std::wstring& out) override;
  bool digestBase64(const std::string& data, std::string& out) override;
  bool digestFile(const std::wstring& path, int binary, std::string& out) override;
  void destroy() override;

 private:
  ~Hash();
  LibraryRef lib_;
  int digestId_;
  cvc_digest* handle_ = nullptr;
  std::uint32_t length_ = 0;
};

// Legacy signatures travel as two length-prefixed integers; the library
// speaks DER. Both return false (and log) on malformed input or too small an
// output; `outLength` receives the size written.
[[nodiscard]] bool DerToOnDisk(const unsigned char* der, std::size_t derLength, unsigned char* out,
                               std::size_t capacity, std::size_t& outLength);
[[nodiscard]] bool OnDiskToDer(const unsigned char* disk, std::size_t diskLength,
                               unsigned char* out, std::size_t capacity, std::size_t& outLength);

class SignatureBase : public ISignature {
 public:
  SignatureBase(CryptShim& shim, int signingKeyType, int verifyingKeyType, int kind);
  void destroy() override;

 protected:
  virtual ~SignatureBase();
  virtual void LogFreeFailure(bool signing) = 0;
  LibraryRef lib_;
  cvc_sign* signer_ = nullptr;
  cvc_sign* verifier_ = nullptr;
};

class FIPSSignature final : public SignatureBase {
 public:
  FIPSSignature(CryptShim& shim, int signingKeyType, int verifyingKeyType);
  bool sign(const std::string& data, std::string& signature) override;
  bool verify(const std::string& data, const std::string& signature, bool& matched) override;

 private:
  void LogFreeFailure(bool signing) override;
};

class LegacySignature final : public SignatureBase {
 public:
  LegacySignature(CryptShim& shim, int signingKeyType, int verifyingKeyType);
  bool sign(const std::string& data, std::string& signature) override;
  bool verify(const std::string& data, const std::string& signature, bool& matched) override;

 private:
  void LogFreeFailure(bool signing) override;
  [[nodiscard]] bool Sha1(const std::string& data, std::string& out);
};

// What every encryption class shares: the two cipher handles, the text
// encoding and the file round trip.
class EncryptionBase : public IEncryption {
 public:
  ~EncryptionBase() override;
  bool encrypt_file(const std::wstring& path) override;
  bool encrypt_file(const std::string& path) override;
  bool decrypt_file(const std::wstring& path) override;
  bool decrypt_file(const std::string& path) override;
  bool encrypt_text(const std::wstring& in, std::wstring& out) override;
  bool decrypt_text(const std::wstring& in, std::wstring& out) override;
  using IEncryption::decrypt_text;
  using IEncryption::encrypt_text;
  bool encode(const std::string& in, std::string& out) override;
  bool decode(const std::string& in, std::string& out) override;
  void destroy() override;

 protected:
  // Makes both handles for `cipherId` over the two keys; reads the block size.
  EncryptionBase(CryptShim& shim, int cipherId, std::pair<KeyHandle, KeyHandle> keys);
  virtual bool FilesOffered() const { return true; }
  virtual const char* EncryptFreeMessage() const = 0;
  virtual const char* DecryptFreeMessage() const = 0;
  [[nodiscard]] bool FileRoundTrip(const std::string& path, bool encrypt);
  // One streamed operation (update + final) over `in`, padding switched off
  // when asked.
  [[nodiscard]] bool Stream(bool encrypt, const std::string& in, bool noPadding, std::string& out);

  LibraryRef lib_;
  cvc_cipher* encryptor_ = nullptr;
  cvc_cipher* decryptor_ = nullptr;
  std::uint32_t blockSize_ = 0;
};

class ASymKeyEncryption final : public EncryptionBase {
 public:
  // `serverKeys`: encrypt with the server public key (2) and decrypt with the
  // server request key (3); otherwise the agent pair (1 and 0).
  ASymKeyEncryption(CryptShim& shim, bool serverKeys);
  bool encrypt_data(const std::string& in, std::string& out) override;
  bool decrypt_data(const std::string& in, std::string& out) override;
  bool encrypt_text(const std::string& in, std::string& out) override;
  bool decrypt_text(const std::string& in, std::string& out) override;
  using EncryptionBase::decrypt_text;
  using EncryptionBase::encrypt_text;
  bool encrypt_file(const std::wstring&) override { return false; }
  bool encrypt_file(const std::string&) override { return false; }
  bool decrypt_file(const std::wstring&) override { return false; }
  bool decrypt_file(const std::string&) override { return false; }

 private:
  const char* EncryptFreeMessage() const override { return "Unable to free encryption handle"; }
  const char* DecryptFreeMessage() const override { return "Unable to free decryption handle"; }
  [[nodiscard]] bool Decrypt(const char* data, std::size_t length, std::string& out);
  // Where the RSA ciphertext starts in a legacy "RSA1" input; false when the
  // skip count does not fit the input.
  [[nodiscard]] bool LegacyStart(const std::string& in, std::size_t& start);
};

class SymKeyEncryption final : public EncryptionBase {
 public:
  explicit SymKeyEncryption(CryptShim& shim);
  bool encrypt_data(const std::string& in, std::string& out) override;
  bool decrypt_data(const std::string& in, std::string& out) override;
  bool encrypt_text(const std::string& in, std::string& out) override;
  bool decrypt_text(const std::string& in, std::string& out) override;
  using EncryptionBase::decrypt_text;
  using EncryptionBase::encrypt_text;

 private:
  const char* EncryptFreeMessage() const override { return "Failed to release encryption handle"; }
  const char* DecryptFreeMessage() const override { return "Failed to release encryption handle"; }
};

class AESSymKeyEncryption : public EncryptionBase {
 public:
  explicit AESSymKeyEncryption(CryptShim& shim);
  bool encrypt_data(const std::string& in, std::string& out) override;
  bool decrypt_data(const std::string& in, std::string& out) override;
  bool encrypt_text(const std::string& in, std::string& out) override;
  bool decrypt_text(const std::string& in, std::string& out) override;
  using EncryptionBase::decrypt_text;
  using EncryptionBase::encrypt_text;

 protected:
  const char* EncryptFreeMessage() const override {
    return "Unable to free cipher encryption instance";
  }
  const char* DecryptFreeMessage() const override {
    return "Unable to free cipher  decryption instance";
  }
};

class PolicySymAESSymKeyEncryption final : public AESSymKeyEncryption {
 public:
  explicit PolicySymAESSymKeyEncryption(CryptShim& shim) : AESSymKeyEncryption(shim) {}
  bool encrypt_data(const std::string& in, std::string& out) override;
  bool decrypt_data(const std::string& in, std::string& out) override;
};

class KeyManagement final : public IKeyManagement {
 public:
  KeyManagement(CryptShim& shim, LibraryRef library);
  bool generateAgentKeys() override;
  bool generateTelemetryKeys(int bits, std::string& privateKey, std::string& publicKey) override;
  bool importKeyFromFile(const KeyType& type, const std::wstring& path) override;
  bool getKeyData(const KeyType& type, std::string& out) override;
  bool exportKey(KeyHandle key, std::string& out) override;
  bool importKey(const KeyType& type, const char* data, int length) override;
  KeyHandle getKey(const KeyType& type) override;
  bool keyExists(const KeyType& type) override;
  void destroy() override;

  // The key file of a type; null for none.
  static const char* FileName(int type);

 private:
  ~KeyManagement() = default;
  [[nodiscard]] bool Ready() const;
  [[nodiscard]] KeyHandle BuildLegacyKey();
  [[nodiscard]] KeyHandle BuildAesKey();
  [[nodiscard]] KeyHandle ImportSymmetric(const std::string& bytes, int cipherId);
  void Store(int type, KeyHandle key);
  [[nodiscard]] bool GeneratePair(std::uint32_t bits, cvc_key*& publicKey, cvc_key*& privateKey);
  [[nodiscard]] bool SavePair(cvc_key* privateKey, int privateType, cvc_key* publicKey,
                              int publicType);

  CryptShim& shim_;
  LibraryRef lib_;
  std::map<int, KeyHandle> keys_;
  std::vector<KeyHandle> retired_;
};

}  // namespace crypto
}  // namespace TelemetryCommonUtils
