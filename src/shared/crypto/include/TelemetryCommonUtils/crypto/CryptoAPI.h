// The cryptography facade of the common utilities library and the objects it
// hands out: hashes, signatures, encryptions and the key management.
//
// A caller gets the facade from the entry object (getCryptoAPI), calls
// configure and initialize, makes objects, and gives every object back through
// the facade's release operations. Interfaces end with the operation that
// frees the object inside this library; no exception leaves them.
#pragma once

#include <string>

// A key of the cryptography library; opaque outside it.
struct cvc_key;

namespace TelemetryCommonUtils {
namespace crypto {

// Where the facade's log lines go. Every entry may be null; a null table sends
// the lines to the console (errors to the standard error stream).
struct CryptoLogCallbacks {
  void (*error)(const wchar_t* component, const wchar_t* message);
  void (*info)(const wchar_t* component, const wchar_t* message);
  void (*warning)(const wchar_t* component, const wchar_t* message);
  void (*debug)(const wchar_t* component, const wchar_t* message);
  // When set, it takes every line instead of the four above.
  void (*combined)(int level, const wchar_t* message);
};

// Log levels of the facade and its objects; the library's own lines use 1-4
// in the same order.
enum CryptoLogLevel : int {
  kCryptoLogError = 100,
  kCryptoLogInfo = 101,
  kCryptoLogWarning = 102,
  kCryptoLogDebug = 103,
};

// Modes of the facade: two FIPS modes and the legacy mode. initialize also
// takes two more legacy modes and stores kModeLegacyAlias as kModeLegacyOther.
// Roles: the crypto officer, who may generate and import keys, and the user.
enum CryptoMode : int {
  kModeFips = 0,
  kModeFipsSsl = 1,
  kModeLegacy = 2,
  kModeLegacyOther = 3,
  kModeLegacyAlias = 4,
};
enum CryptoRole : int { kRoleOfficer = 0, kRoleUser = 1 };

// Hash types of createHash: kHashByMode is SHA-1 in a legacy mode without the
// FIPS override, SHA-256 otherwise.
enum HashType : int { kHashSha1 = 0, kHashSha256 = 1, kHashByMode = 2 };

// Encryption types of createEncryption. Which class each gives depends on the
// mode: the asymmetric types are refused in a legacy mode, where
// kEncryptionAgentOrSymmetric gives the legacy symmetric class instead.
enum EncryptionType : int {
  kEncryptionSymmetric = 0,
  kEncryptionAes128 = 1,
  kEncryptionAes256 = 2,  // never supported
  kEncryptionSymmetricToo = 3,
  kEncryptionPolicy = 4,
  kEncryptionAgentKeys = 5,
  kEncryptionServerKeys = 6,
  kEncryptionAgentOrSymmetric = 7,
};

// Key types, each persisted under its own file in the keystore except the two
// symmetric keys the program builds at run time.
typedef int KeyType;
enum KeyTypeId : KeyType {
  kKeyAgentPrivate = 0,         // agentprvkey.bin
  kKeyAgentPublic = 1,          // agentpubkey.bin
  kKeyServerPublic = 2,         // serverpubkey.bin
  kKeyServerRequestSecret = 3,  // serverreqseckey.bin
  kKeyLegacySymmetric = 4,      // built at run time
  kKeyPolicySymmetric = 5,      // policiessymkey.bin
  kKeyAes128 = 6,               // built at run time
  kKeyTelemetryPrivate = 7,     // telemetryprvkey.bin
  kKeyTelemetryPublic = 8,      // telemetrypubkey.bin
};
typedef ::cvc_key* KeyHandle;

class IHash {
 public:
  virtual bool digest(const std::string& data, std::string& out) = 0;
  virtual bool digestBase64Wide(const std::string& data, std::wstring& out) = 0;
  virtual bool digestBase64(const std::string& data, std::string& out) = 0;
  virtual bool digestFile(const std::wstring& path, int binary, std::string& out) = 0;
  virtual void destroy() = 0;

 protected:
  ~IHash() = default;
};

class ISignature {
 public:
  virtual bool sign(const std::string& data, std::string& signature) = 0;
  // True when the check could run; `matched` tells its outcome.
  virtual bool verify(const std::string& data, const std::string& signature, bool& matched) = 0;
  virtual void destroy() = 0;

 protected:
  ~ISignature() = default;
};

class IEncryption {
 public:
  virtual ~IEncryption() = default;
  virtual bool encrypt_data(const std::string& in, std::string& out) = 0;
  virtual bool encrypt_file(const std::wstring& path) = 0;
  virtual bool encrypt_file(const std::string& path) = 0;
  virtual bool decrypt_data(const std::string& in, std::string& out) = 0;
  virtual bool decrypt_file(const std::wstring& path) = 0;
  virtual bool decrypt_file(const std::string& path) = 0;
  virtual bool encrypt_text(const std::wstring& in, std::wstring& out) = 0;
  virtual bool encrypt_text(const std::string& in, std::string& out) = 0;
  virtual bool decrypt_text(const std::wstring& in, std::wstring& out) = 0;
  virtual bool decrypt_text(const std::string& in, std::string& out) = 0;
  // The reversible text encoding shared by every class.
  virtual bool encode(const std::string& in, std::string& out) = 0;
  virtual bool decode(const std::string& in, std::string& out) = 0;
  virtual void destroy() = 0;
};

class IKeyManagement {
 public:
  virtual bool generateAgentKeys() = 0;
  virtual bool generateTelemetryKeys(int bits, std::string& privateKey, std::string& publicKey) = 0;
  virtual bool importKeyFromFile(const KeyType& type, const std::wstring& path) = 0;
  virtual bool getKeyData(const KeyType& type, std::string& out) = 0;
  virtual bool exportKey(KeyHandle key, std::string& out) = 0;
  virtual bool importKey(const KeyType& type, const char* data, int length) = 0;
  virtual KeyHandle getKey(const KeyType& type) = 0;
  virtual bool keyExists(const KeyType& type) = 0;
  virtual void destroy() = 0;

 protected:
  ~IKeyManagement() = default;
};

class ICryptoAPI {
 public:
  virtual void configure(int mode, int role, const CryptoLogCallbacks* callbacks,
                         const std::wstring& signatureFilePath) = 0;
  virtual void setFipsOverride(int flag) = 0;
  virtual int getFipsOverride() = 0;
  // A HashType.
  virtual IHash* createHash(int type) = 0;
  virtual ISignature* createSignature(int signingKeyType, int verifyingKeyType, int reserved) = 0;
  // An EncryptionType.
  virtual IEncryption* createEncryption(int type) = 0;
  virtual IKeyManagement* getKeyManagement() = 0;
  virtual bool releaseHash(IHash* hash) = 0;
  virtual bool releaseSignature(ISignature* signature) = 0;
  virtual bool releaseEncryption(IEncryption* encryption) = 0;
  virtual bool releaseKeyManagement(IKeyManagement* keyManagement) = 0;
  virtual bool initialize() = 0;
  virtual bool uninitialize() = 0;
  virtual void release() = 0;

 protected:
  ~ICryptoAPI() = default;
};

// The process-wide facade with its reference count raised by one; made with
// its defaults on first use. What the entry object's getCryptoAPI hands out.
ICryptoAPI* AcquireCryptoAPI();

// The text encoding of the encryption classes (their encode and decode),
// usable without an initialised facade: the database's integrity stamp uses
// it. Both refuse an empty input (false).
bool EncodeText(const std::string& in, std::string& out);
bool DecodeText(const std::string& in, std::string& out);

}  // namespace crypto
}  // namespace TelemetryCommonUtils
