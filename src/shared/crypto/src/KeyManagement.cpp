// Keys by type: loaded from the keystore and kept, built at run time (the two
// symmetric keys), generated, imported and exported.
#include <cstring>
#include <stdexcept>

#include "CryptShim.h"
#include "KeyMaterial.h"
#include "Objects.h"
#include "platform/files.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace crypto {

namespace {

// Largest key file accepted by importKeyFromFile; both the size check and the read are capped by
// it.
constexpr std::uint64_t kMaxKeyFile = 64 * 1024;

// The asymmetric types, the only ones that are imported.
[[nodiscard]] bool IsImportable(int type) {
  switch (type) {
    case kKeyAgentPrivate:
    case kKeyAgentPublic:
    case kKeyServerPublic:
    case kKeyServerRequestSecret:
    case kKeyTelemetryPrivate:
    case kKeyTelemetryPublic:
      return true;
    default:
      return false;
  }
}
// These types are imported with the public key kind, and every other importable type with the
// private kind.
[[nodiscard]] bool IsPublicType(int type) {
  return type == kKeyAgentPublic || type == kKeyServerPublic || type == kKeyTelemetryPublic;
}
// Exported RSA key bytes begin with "RSA1"; the import of these types takes
// them as exported and drops the prefix (the agent's own keys keep it, for the
// library to skip).
[[nodiscard]] bool TakesRsa1Prefix(int type) {
  return type != kKeyAgentPrivate && type != kKeyAgentPublic;
}

// An item that frees itself.
struct Item {
  // The item holds a reference to the caller's LibraryRef, so it must not outlive it. Its
  // destructor frees the item on every early return. Setting item back to null after a failed
  // creation keeps the destructor from freeing it.
  explicit Item(const LibraryRef& library) : lib(library) {}
  ~Item() {
    if (item != nullptr) lib->cvc_ITEM_free(item);
  }
  const LibraryRef& lib;
  cvc_item* item = nullptr;
};

}  // namespace

// The table is indexed by the type value itself, and the static_assert ties its length to
// kKeyTelemetryPublic + 1. A type outside the range gets null.
const char* KeyManagement::FileName(int type) {
  // In the order of KeyTypeId.
  static const char* const kFiles[] = {
      "agentprvkey.bin",     "agentpubkey.bin",       "serverpubkey.bin",
      "serverreqseckey.bin", "agentlegacysymkey.bin", "policiessymkey.bin",
      "fipssymkey.bin",      "telemetryprvkey.bin",   "telemetrypubkey.bin"};
  static_assert(sizeof kFiles / sizeof kFiles[0] == kKeyTelemetryPublic + 1);
  return type >= kKeyAgentPrivate && type <= kKeyTelemetryPublic ? kFiles[type] : nullptr;
}

KeyManagement::KeyManagement(CryptShim& shim, LibraryRef library)
    : shim_(shim), lib_(std::move(library)) {
  // Only a null library is refused here; each public method checks the context through Ready.
  if (!lib_) throw std::runtime_error("Invalid library context");
}

bool KeyManagement::Ready() const {
  if (!lib_ || lib_->context == nullptr) {
    CRYPTO_LOG(Error, "Library context is not initialized");
    return false;
  }
  return true;
}

// Caches key under type. A different, non-null handle already cached there moves to retired_
// instead of being freed.
void KeyManagement::Store(int type, KeyHandle key) {
  auto found = keys_.find(type);
  // A replaced handle may still back a live signature or cipher; it is freed
  // with the rest when this object goes.
  if (found != keys_.end() && found->second != key && found->second != nullptr) {
    retired_.push_back(found->second);
  }
  keys_[type] = key;
}

// Frees every cached and every retired handle, then deletes the object, so nothing may use it
// after this call.
void KeyManagement::destroy() {
  for (auto& entry : keys_) {
    if (entry.second != nullptr && lib_->context != nullptr &&
        lib_->cvc_RKEY_free(lib_->context, entry.second) == 0) {
      CRYPTO_LOG(Debug, "Released key data successfully");
    }
  }
  keys_.clear();
  for (KeyHandle key : retired_) {
    if (lib_->context != nullptr) lib_->cvc_RKEY_free(lib_->context, key);
  }
  retired_.clear();
  delete this;
}

// Wraps the raw bytes in an item and imports them as a symmetric key for cipherId. Every failure
// returns null, and the Item frees itself on each path.
KeyHandle KeyManagement::ImportSymmetric(const std::string& bytes, int cipherId) {
  Item item(lib_);
  if (lib_->cvc_ITEM_new(&item.item) != 0 || item.item == nullptr) {
    item.item = nullptr;
    CRYPTO_LOG(Error, "Failed to create the item for key import");
    return nullptr;
  }
  if (lib_->cvc_ITEM_set_data(item.item, bytes.data(), static_cast<std::uint32_t>(bytes.size())) !=
      0) {
    CRYPTO_LOG(Error, "Failed to set the item for key import");
    return nullptr;
  }
  cvc_key* key = nullptr;
  if (lib_->cvc_RKEY_sym_import(lib_->context, item.item, cipherId, &key) != 0 || key == nullptr) {
    CRYPTO_LOG(Error, "Failed to import the key");
    return nullptr;
  }
  return key;
}

// The legacy key is the 20-byte SHA-1 of the material, padded with 4 zero bytes to 24 bytes, then
// imported as a legacy symmetric key.
KeyHandle KeyManagement::BuildLegacyKey() {
  std::string material = LegacyKeyMaterial();
  cvc_digest* digest = nullptr;
  std::string key(20, '\0');
  std::uint32_t length = 20;
  const bool hashed =
      lib_->cvc_DIGEST_new(lib_->context, CVC_DIGEST_SHA1, &digest) == 0 && digest != nullptr &&
      lib_->cvc_DIGEST_buffer(digest, material.data(), static_cast<std::uint32_t>(material.size()),
                              &key[0], &length) == 0 &&
      length == 20;
  // The digest handle is freed whether or not hashing succeeded. length == 20 above confirms a
  // full SHA-1 output.
  if (digest != nullptr) lib_->cvc_DIGEST_free(digest);
  if (!hashed) {
    CRYPTO_LOG(Error, "Failed to create the SHA1 of key");
    return nullptr;
  }
  key.append(4, '\0');
  KeyHandle handle = ImportSymmetric(key, CVC_CIPHER_LEGACY_SYMMETRIC);
  // Both local copies of the key bytes are zeroed once the library holds the key.
  std::fill(key.begin(), key.end(), '\0');
  std::fill(material.begin(), material.end(), '\0');
  return handle;
}

// The 16 bytes of material are imported directly as an AES-128 key, and the local copy is then
// zeroed.
KeyHandle KeyManagement::BuildAesKey() {
  std::string material = AesKeyMaterial();
  KeyHandle handle = ImportSymmetric(material, CVC_CIPHER_AES128);
  std::fill(material.begin(), material.end(), '\0');
  if (handle != nullptr) CRYPTO_LOG(Debug, "Successfully release data buffer for key");
  return handle;
}

// Returns the cached handle if one exists. Otherwise it builds the two symmetric types or loads an
// asymmetric type from its keystore file. Only a success is cached, so a failed load is tried
// again on the next call.
KeyHandle KeyManagement::getKey(const KeyType& type) {
  if (!Ready()) return nullptr;
  auto found = keys_.find(type);
  if (found != keys_.end() && found->second != nullptr) return found->second;
  KeyHandle key = nullptr;
  if (type == kKeyLegacySymmetric || type == kKeyAes128) {
    key = type == kKeyLegacySymmetric ? BuildLegacyKey() : BuildAesKey();
    if (key == nullptr) CRYPTO_LOG(Error, "Failed to get the legacy key");
  } else {
    const char* file = FileName(type);
    // A type with no file name yields null and is logged the same way as a failed load.
    if (file == nullptr || lib_->cvc_RKEY_from_persist(lib_->context, file, &key) != 0)
      key = nullptr;
    if (key == nullptr) CRYPTO_LOG(Error, "Failed to get the key type %d ", type);
  }
  if (key != nullptr) keys_[type] = key;
  return key;
}

bool KeyManagement::keyExists(const KeyType& type) {
  if (!Ready()) return false;
  const char* file = FileName(type);
  if (file == nullptr) return false;
  std::int32_t status = CVC_PERSIST_ABSENT;
  if (lib_->cvc_RKEY_persist_exists(lib_->context, file, &status) != 0 ||
      status != CVC_PERSIST_EXISTS) {
    return false;
  }
  // A key file that is there but does not load counts as missing, so that the
  // caller installs it again instead of failing every check that needs it.
  if (keys_.count(type) == 0 && getKey(type) == nullptr) return false;
  return true;
}

// Checks run in a fixed order: library ready, importable type, officer role, then the data. A FIPS
// override of 1 selects RSA with 2048 bits; any other value selects DSA with 1024 bits.
bool KeyManagement::importKey(const KeyType& type, const char* data, int length) {
  if (!Ready()) return false;
  if (!IsImportable(type)) {
    CRYPTO_LOG(Error, "Import is only allowed for asymmetric keys");
    return false;
  }
  if (shim_.role() != kRoleOfficer) {
    CRYPTO_LOG(Error, "Not permitted to import key in this role");
    return false;
  }
  if (data == nullptr || length <= 0) {
    CRYPTO_LOG(Error, "Failed to import the key type %d  , %d", type, CVC_E_BAD_ARGUMENT);
    return false;
  }
  const bool fips = shim_.getFipsOverride() == 1;
  const std::int32_t format = fips ? CVC_KEY_FORMAT_RSA : CVC_KEY_FORMAT_DSA;
  const std::uint32_t bits = fips ? 2048 : 1024;
  const std::int32_t algorithm = fips ? CVC_KEY_ALG_RSA : CVC_KEY_ALG_DSA;
  const std::int32_t kind = IsPublicType(type) ? CVC_KEY_KIND_PUBLIC : CVC_KEY_KIND_PRIVATE;
  std::size_t skip = 0;
  // Only under RSA, and only for types other than the agent pair, are the first 4 bytes (the
  // "RSA1" prefix written by exportKey) skipped. Input of 4 bytes or fewer would then leave
  // nothing, so it is refused.
  if (format == CVC_KEY_FORMAT_RSA && TakesRsa1Prefix(type)) skip = 4;
  if (static_cast<std::size_t>(length) <= skip) {
    CRYPTO_LOG(Error, "Failed to import the key type %d  , %d", type, CVC_E_BAD_ARGUMENT);
    return false;
  }

  Item item(lib_);
  std::int32_t rc = lib_->cvc_ITEM_new(&item.item);
  if (rc != 0 || item.item == nullptr) {
    item.item = nullptr;
    CRYPTO_LOG(Error, "Failed to create the new item , %d", rc);
    return false;
  }
  rc = lib_->cvc_ITEM_set_data(item.item, data + skip, static_cast<std::uint32_t>(length - skip));
  if (rc != 0) {
    CRYPTO_LOG(Error, "Failed to set the data in item , %d", rc);
    return false;
  }
  cvc_key* key = nullptr;
  // The key is imported and then persisted under the type's file. If either step fails, any key
  // made is freed and the cache is untouched. On success, Store caches the key and retires the
  // handle it replaces.
  rc = lib_->cvc_RKEY_asym_import(lib_->context, item.item, format, kind, bits, algorithm, &key);
  if (rc == 0) rc = lib_->cvc_RKEY_to_persist(lib_->context, key, FileName(type));
  if (rc != 0) {
    CRYPTO_LOG(Error, "Failed to import the key type %d  , %d", type, rc);
    if (key != nullptr) lib_->cvc_RKEY_free(lib_->context, key);
    return false;
  }
  Store(type, key);
  return true;
}

bool KeyManagement::importKeyFromFile(const KeyType& type, const std::wstring& path) {
  if (!Ready()) return false;
  if (!IsImportable(type)) {
    CRYPTO_LOG(Error, "Import is only allowed for asymmetric keys");
    return false;
  }
  if (shim_.role() != kRoleOfficer) {
    CRYPTO_LOG(Error, "Not permitted to import key in this role");
    return false;
  }
  const std::string narrow = vexa::platform::WideToUtf8(path);
  std::uint64_t size = 0;
  // The size is checked before reading. importKey repeats the type and role checks.
  if (!vexa::platform::FileExists(path) || vexa::platform::GetFileSize(path, size) != 0) {
    CRYPTO_LOG(Error, "Unable to open file %s", narrow.c_str());
    return false;
  }
  if (size > kMaxKeyFile) {
    // The logged size is clamped to INT32_MAX to fit %d.
    CRYPTO_LOG(Error, "Failed to allocate memory for size %d",
               static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
    return false;
  }
  std::string bytes;
  // An empty file is refused as well, and the read itself is capped at kMaxKeyFile.
  if (vexa::platform::ReadFileBytes(path, bytes, kMaxKeyFile) != 0 || bytes.empty()) {
    CRYPTO_LOG(Error, "Failed to read the data from the file ");
    return false;
  }
  return importKey(type, bytes.data(), static_cast<int>(bytes.size()));
}

// Reads the key's format, then its bytes through an item. RSA keys are returned with "RSA1" in
// front, which importKey strips for the types that TakesRsa1Prefix names.
bool KeyManagement::exportKey(KeyHandle key, std::string& out) {
  if (!Ready()) return false;
  std::int32_t format = 0;
  std::int32_t rc = key == nullptr
                        ? CVC_E_BAD_ARGUMENT
                        : lib_->cvc_RKEY_get_info(lib_->context, key, CVC_KEYINFO_FORMAT, &format);
  if (rc != 0) {
    CRYPTO_LOG(Error, "Failed to get the key information");
    return false;
  }
  Item item(lib_);
  rc = lib_->cvc_ITEM_new(&item.item);
  if (rc == 0) rc = lib_->cvc_RKEY_get_info(lib_->context, key, CVC_KEYINFO_BYTES, item.item);
  std::uint32_t length = 0;
  if (rc == 0) rc = lib_->cvc_ITEM_get_len(item.item, &length);
  // A length of 0 leaves bytes empty and skips the data call, so the export comes out empty, or
  // "RSA1" alone for an RSA key.
  std::string bytes(length, '\0');
  if (rc == 0 && length > 0) rc = lib_->cvc_ITEM_get_data(item.item, &bytes[0]);
  if (rc != 0) {
    CRYPTO_LOG(Error, "Failed to get the agent public key information , %d", rc);
    return false;
  }
  out = format == CVC_KEY_FORMAT_RSA ? "RSA1" + bytes : bytes;
  std::fill(bytes.begin(), bytes.end(), '\0');
  return true;
}

// Loads the key through getKey, which caches it, then exports it.
bool KeyManagement::getKeyData(const KeyType& type, std::string& out) {
  KeyHandle key = getKey(type);
  if (key == nullptr) {
    CRYPTO_LOG(Error, "Failed to get the key from keystore");
    return false;
  }
  return exportKey(key, out);
}

bool KeyManagement::GeneratePair(std::uint32_t bits, cvc_key*& publicKey, cvc_key*& privateKey) {
  // The bit count selects the algorithm: exactly 1024 gives DSA, and any other count gives RSA.
  // Both outputs are null after a failure.
  const bool dsa = bits == 1024;
  publicKey = privateKey = nullptr;
  const std::int32_t rc =
      lib_->cvc_RKEY_asym_new(lib_->context, dsa ? CVC_KEY_FORMAT_DSA : CVC_KEY_FORMAT_RSA, bits,
                              dsa ? CVC_KEY_ALG_DSA : CVC_KEY_ALG_RSA, &publicKey, &privateKey);
  if (rc != 0) {
    CRYPTO_LOG(Error, "Failed to generate the key pair , %d", rc);
    publicKey = privateKey = nullptr;
    return false;
  }
  return true;
}

// Persists a new key pair under its two types and caches it. When either file
// cannot be written, neither stays in the keystore and both keys are freed.
bool KeyManagement::SavePair(cvc_key* privateKey, int privateType, cvc_key* publicKey,
                             int publicType) {
  // The private key is written first. If the public key then fails, the private file is destroyed
  // so that the keystore does not keep half a pair.
  bool saved = lib_->cvc_RKEY_to_persist(lib_->context, privateKey, FileName(privateType)) == 0;
  if (saved && lib_->cvc_RKEY_to_persist(lib_->context, publicKey, FileName(publicType)) != 0) {
    if (lib_->cvc_RKEY_destroy(lib_->context, FileName(privateType)) == 0) {
      CRYPTO_LOG(Debug, "Successfully destroy run time key");
    }
    saved = false;
  }
  if (!saved) {
    CRYPTO_LOG(Error, "Failed to save keys in keystore");
    lib_->cvc_RKEY_free(lib_->context, publicKey);
    lib_->cvc_RKEY_free(lib_->context, privateKey);
    return false;
  }
  Store(privateType, privateKey);
  Store(publicType, publicKey);
  return true;
}

bool KeyManagement::generateAgentKeys() {
  if (!Ready()) return false;
  if (shim_.role() != kRoleOfficer) {
    CRYPTO_LOG(Error, "Not permitted to generate key in this role");
    return false;
  }
  CRYPTO_LOG(Debug, "Generating and saving agent keys");
  // The agent pair takes its size from the server request key. For example, a 1024-bit server key
  // gives a DSA 1024 pair, and a 2048-bit one gives RSA 2048.
  KeyHandle serverKey = getKey(kKeyServerRequestSecret);
  std::uint32_t bits = 0;
  if (serverKey == nullptr ||
      lib_->cvc_RKEY_get_info(lib_->context, serverKey, CVC_KEYINFO_BITS, &bits) != 0) {
    CRYPTO_LOG(Error, "Failed to get the key information");
    return false;
  }
  cvc_key* publicKey = nullptr;
  cvc_key* privateKey = nullptr;
  if (!GeneratePair(bits, publicKey, privateKey)) return false;
  return SavePair(privateKey, kKeyAgentPrivate, publicKey, kKeyAgentPublic);
}

bool KeyManagement::generateTelemetryKeys(int bits, std::string& privateKeyOut,
                                          std::string& publicKeyOut) {
  if (!Ready()) return false;
  if (shim_.role() != kRoleOfficer) {
    CRYPTO_LOG(Error, "Not permitted to generate key in this role");
    return false;
  }
  CRYPTO_LOG(Debug, "Generating and saving agent keys");
  if (bits <= 0) return false;
  cvc_key* publicKey = nullptr;
  cvc_key* privateKey = nullptr;
  if (!GeneratePair(static_cast<std::uint32_t>(bits), publicKey, privateKey)) return false;
  // Export failures are only logged: the pair is still saved, and a failed output string is left
  // as it was.
  if (!exportKey(privateKey, privateKeyOut))
    CRYPTO_LOG(Error, "Failed to get private key in binary format");
  if (!exportKey(publicKey, publicKeyOut))
    CRYPTO_LOG(Error, "Failed to get public key in binary format");
  return SavePair(privateKey, kKeyTelemetryPrivate, publicKey, kKeyTelemetryPublic);
}

}  // namespace crypto
}  // namespace TelemetryCommonUtils
