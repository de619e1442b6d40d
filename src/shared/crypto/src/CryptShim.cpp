// The process-wide cryptography facade: loads the cryptography library,
// configures it for a mode and a role, and makes and frees the objects.
#include "CryptShim.h"

#include <new>
#include <stdexcept>

#include "common/product_keys.h"

#include "Objects.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace TelemetryCommonUtils {
namespace crypto {

namespace {

// The facade's critical section: creation, reference counting and release.
vexa::platform::CriticalSection g_shimLock;
CryptShim* g_shim VEXA_GUARDED_BY(g_shimLock) = nullptr;

// Guards the callback table, which log lines of any thread read.
vexa::platform::Mutex g_callbackLock;
bool g_haveCallbacks VEXA_GUARDED_BY(g_callbackLock) = false;
CryptoLogCallbacks g_callbacks VEXA_GUARDED_BY(g_callbackLock) = {};

constexpr wchar_t kFrameworkKey[] = L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework";
using TelemetryCommonUtils::kProductKeyPath;

// Runs a factory; an exception becomes a logged null result.
template <typename Make>
[[nodiscard]] auto Guarded(Make make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    CRYPTO_LOG(Error, "Memory allocation failure");
  } catch (const std::exception& e) {
    CRYPTO_LOG(Error, "%s", e.what());
  } catch (...) {
    CRYPTO_LOG(Error, "%s", "Unknown error");
  }
  return nullptr;
}

[[nodiscard]] std::wstring KeystoreFolder() {
  vexa::platform::RegistryKey key;
  std::wstring dataPath;
  if (vexa::platform::RegistryKey::Open(vexa::platform::RegistryRoot::LocalMachine, kProductKeyPath,
                                        vexa::platform::RegistryAccess::Read,
                                        vexa::platform::RegistryView::Default, key) == 0 &&
      key.QueryString(L"Data Path", dataPath) == 0 && !dataPath.empty() &&
      dataPath.size() * 2 <= 4096) {
    return dataPath + L"\\keystore";
  }
  CRYPTO_LOG(Error, "Unable to get key path");
  std::wstring folder = vexa::platform::KnownFolderPath(vexa::platform::KnownFolder::CommonAppData);
  if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) folder += L'\\';
  return folder + L"Corvane\\Telemetry\\keystore";
}

// Resolves the library's functions in their order; false (logged) at the first
// one missing.
[[nodiscard]] bool ResolveFunctions(CvcLibrary& lib) {
  const char* missing = nullptr;
#define VEXA_CVC_RESOLVE(name)                                    \
  if (missing == nullptr) {                                       \
    lib.name = lib.module->GetExportAs<decltype(&::name)>(#name); \
    if (lib.name == nullptr) missing = #name;                     \
  }
  VEXA_CVC_FUNCTIONS(VEXA_CVC_RESOLVE)
#undef VEXA_CVC_RESOLVE
  if (missing == nullptr) return true;
  CRYPTO_LOG(Error, "Failed to initialize the Crypto library API %s", missing);
  CRYPTO_LOG(Error, "Failed to initialize the Crypto library APIs");
  return false;
}

// The resource list of a mode and the mode stored for it; false (logged) for
// a mode the facade does not know.
[[nodiscard]] bool ResourceListFor(const CvcLibrary& lib, int mode, cvc_resource_list*& list,
                                   int& storedMode) {
  storedMode = mode;
  switch (mode) {
    case kModeFips:
      list = lib.cvc_get_fips140_resource_list();
      return true;
    case kModeFipsSsl:
      list = lib.cvc_get_fips140_ssl_resource_list();
      return true;
    case kModeLegacy:
    case kModeLegacyOther:
      list = lib.cvc_get_default_resource_list();
      return true;
    case kModeLegacyAlias:
      list = lib.cvc_get_default_resource_list();
      storedMode = kModeLegacyOther;
      return true;
    default:
      CRYPTO_LOG(Error, "Invalid identifier");
      return false;
  }
}

// Hands the keystore folder to the library and makes sure it exists and that
// no other user can change it: whoever can write the folder can put a key of
// their own in place of ours.
[[nodiscard]] bool PrepareKeystore(const CvcLibrary& lib, cvc_resource_list* list,
                                   const std::wstring& keystore) {
  const std::string keystoreText = vexa::platform::WideToUtf8(keystore);
  CRYPTO_LOG(Info, "Using %s as keystore path", keystoreText.c_str());
  if (lib.cvc_LIB_set_keystore_path(list, keystore.c_str(),
                                    static_cast<std::uint32_t>(keystore.size())) != 0) {
    return false;
  }
  if (const vexa::platform::Result rc = vexa::platform::CreateDirectories(keystore, true)) {
    CRYPTO_LOG(Error, "Unable to create the keystore folder %s (error %d)", keystoreText.c_str(),
               rc);
    return false;
  }
  vexa::platform::FileOwnership owner;
  if (const vexa::platform::Result rc = vexa::platform::GetFileOwnership(keystore, owner)) {
    CRYPTO_LOG(Error, "Unable to examine the keystore folder %s (error %d)", keystoreText.c_str(),
               rc);
    return false;
  }
  if (!owner.ownedByCurrentUser || owner.groupWritable || owner.othersWritable) {
    CRYPTO_LOG(Error,
               "Refusing the keystore folder %s: it belongs to user %u or users other than its "
               "owner may change it",
               keystoreText.c_str(), owner.ownerId);
    return false;
  }
  return true;
}

// The file the library checks the program's signature with; a single space
// stands for none.
[[nodiscard]] bool SetSignatureFile(const CvcLibrary& lib, cvc_resource_list* list,
                                    const std::wstring& signatureFile) {
  const std::wstring sigfile = signatureFile.empty() ? std::wstring(L" ") : signatureFile;
  CRYPTO_LOG(Info, "Using %s as exe signature file path",
             vexa::platform::WideToUtf8(sigfile).c_str());
  return lib.cvc_LIB_set_user_sigfile_path(list, sigfile.c_str(),
                                           static_cast<std::uint32_t>(sigfile.size())) == 0;
}

// The officer role needs a call in the FIPS modes only; false (logged) for a
// role the facade does not know.
[[nodiscard]] bool ApplyRole(const CvcLibrary& lib, cvc_resource_list* list, int mode, int role) {
  if (role == kRoleOfficer) {
    const bool fips = mode == kModeFips || mode == kModeFipsSsl;
    return !fips || lib.cvc_LIB_set_officer_role(list) == 0;
  }
  if (role == kRoleUser) return true;
  CRYPTO_LOG(Error, "Invalid role identifier");
  return false;
}

}  // namespace

bool CurrentLogCallbacks(CryptoLogCallbacks& out) {
  vexa::platform::MutexLock lock(g_callbackLock);
  if (!g_haveCallbacks) return false;
  out = g_callbacks;
  return true;
}

ICryptoAPI* AcquireCryptoAPI() { return CryptShim::Acquire(); }

CryptShim* CryptShim::Acquire() {
  vexa::platform::CriticalSectionLock lock(g_shimLock);
  try {
    if (g_shim == nullptr) g_shim = new CryptShim();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  ++g_shim->references_;
  return g_shim;
}

CryptShim* CryptShim::Current() {
  vexa::platform::CriticalSectionLock lock(g_shimLock);
  return g_shim;
}

void CryptShim::release() {
  vexa::platform::CriticalSectionLock lock(g_shimLock);
  if (--references_ > 0) return;
  DestroyLocked();
}

void CryptShim::DestroyLocked() {
  g_shimLock.AssertHeld();
  if (initialized_) (void)uninitialize();  // logged inside; nothing more to do at the end
  if (g_shim == this) g_shim = nullptr;
  delete this;
}

void CryptShim::configure(int mode, int role, const CryptoLogCallbacks* callbacks,
                          const std::wstring& signatureFilePath) {
  mode_ = mode;
  role_ = role;
  {
    // The table is copied: the caller's may not outlive the facade.
    vexa::platform::MutexLock lock(g_callbackLock);
    g_haveCallbacks = callbacks != nullptr;
    g_callbacks = callbacks != nullptr ? *callbacks : CryptoLogCallbacks{};
  }
  signatureFile_ = signatureFilePath;
  // A path with a folder part (a backslash, or an absolute native path) is
  // kept as given; only a bare file name is looked for beside the agent.
  if (signatureFilePath.empty() || signatureFilePath.find(L'\\') != std::wstring::npos ||
      vexa::platform::IsAbsolutePath(signatureFilePath)) {
    return;
  }

  // A bare file name lives in the management agent's installation folder.
  vexa::platform::RegistryKey key;
  if (vexa::platform::RegistryKey::Open(vexa::platform::RegistryRoot::LocalMachine, kFrameworkKey,
                                        vexa::platform::RegistryAccess::Read,
                                        vexa::platform::RegistryView::Default, key) != 0) {
    CRYPTO_LOG(Error, "Unable to open framework registry key");
    return;
  }
  std::wstring installed;
  if (key.QueryString(L"Installed Path", installed) != 0) {
    CRYPTO_LOG(Error, "Unable to get KV installed path");
    return;
  }
  signatureFile_ = installed + L"\\" + signatureFilePath;
}

void CryptShim::setFipsOverride(int flag) { fipsOverride_ = flag; }
int CryptShim::getFipsOverride() { return fipsOverride_; }

void CryptShim::ClearLibrary() {
  // Objects still alive keep their own reference to the module.
  library_.reset();
  initialized_ = false;
}

bool CryptShim::initialize() {
  if (initialized_) return true;
  // The library must not take its modules from a folder the environment
  // names.
  if (!vexa::platform::ClearEnvironmentVariable("R_SHLIB_LD_LIBRARY_PATH")) {
    CRYPTO_LOG(Error, "Unable to override R_SHLIB_LD_LIBRAY_PATH ");
    return false;
  }
  CRYPTO_LOG(Info, "Initializing crypto library");
  if (library_) {
    CRYPTO_LOG(Warning, "Crypto library is already initialized");
    return false;
  }

  auto lib = std::make_shared<CvcLibrary>();
  if (vexa::platform::Module::Load(kCryptoModuleName, lib->module) != 0) {
    CRYPTO_LOG(Error, "Failed to initialize the Crypto library");
    return false;
  }
  if (!ResolveFunctions(*lib)) return false;  // `lib` goes, and with it the module
  if (!ConfigureLibrary(*lib)) {
    // The module is freed again, so that a later initialize starts afresh.
    lib->cvc_LIB_set_logger_cb(nullptr);
    return false;
  }
  library_ = std::move(lib);
  initialized_ = true;
  CRYPTO_LOG(Info, "Successfully initialized crypto library");
  return true;
}

bool CryptShim::ConfigureLibrary(CvcLibrary& lib) {
  const std::wstring keystore = KeystoreFolder();
  lib.cvc_LIB_set_logger_cb(&CryptoLibraryLogger);
  cvc_resource_list* list = nullptr;
  int mode = mode_;
  if (!ResourceListFor(lib, mode_, list, mode) || list == nullptr) return false;
  if (!PrepareKeystore(lib, list, keystore) || !SetSignatureFile(lib, list, signatureFile_) ||
      !ApplyRole(lib, list, mode, role_)) {
    return false;
  }
  if (lib.cvc_LIB_load(list, &lib.context) != 0 || lib.context == nullptr) {
    CRYPTO_LOG(Info, "Unable to initialize crypto library");
    lib.context = nullptr;
    return false;
  }
  mode_ = mode;
  return true;
}

bool CryptShim::uninitialize() {
  if (!library_ || library_->context == nullptr) {
    CRYPTO_LOG(Warning, "Crypto library is not initialized");
    return false;
  }
  if (keyManagement_ != nullptr) {
    keyManagement_->destroy();
    keyManagement_ = nullptr;
  }
  const std::int32_t rc = library_->cvc_LIB_unload(library_->context);
  if (rc == 0) library_->context = nullptr;
  // When the library refused (objects still alive), the context stays with
  // those objects; they keep the module loaded until they are released.
  ClearLibrary();
  return rc == 0;
}

KeyManagement* CryptShim::keyManagementObject() {
  if (!initialized_ || !library_) return nullptr;
  if (keyManagement_ == nullptr) {
    keyManagement_ = Guarded([&]() { return new KeyManagement(*this, library_); });
  }
  return keyManagement_;
}

IKeyManagement* CryptShim::getKeyManagement() {
  if (!initialized_) {
    CRYPTO_LOG(Error, "Crypto library is not initialized");
    return nullptr;
  }
  return keyManagementObject();
}

IHash* CryptShim::createHash(int type) {
  if (!initialized_) {
    CRYPTO_LOG(Error, "Crypto library is not initialized");
    return nullptr;
  }
  const bool sha1 = type == kHashByMode ? IsLegacy() : type == kHashSha1;
  CRYPTO_LOG(Debug, "Initializing with %s ", sha1 ? "sha1" : "sha256");
  return Guarded(
      [&]() -> IHash* { return new Hash(library_, sha1 ? CVC_DIGEST_SHA1 : CVC_DIGEST_SHA256); });
}

ISignature* CryptShim::createSignature(int signingKeyType, int verifyingKeyType, int reserved) {
  if (!initialized_) {
    CRYPTO_LOG(Error, "Crypto library is not initialized");
    return nullptr;
  }
  if (reserved != 0) return nullptr;
  const bool legacy = mode_ == kModeLegacy && fipsOverride_ != 1;
  return Guarded([&]() -> ISignature* {
    if (legacy) return new LegacySignature(*this, signingKeyType, verifyingKeyType);
    return new FIPSSignature(*this, signingKeyType, verifyingKeyType);
  });
}

IEncryption* CryptShim::createEncryption(int type) {
  if (!initialized_) {
    CRYPTO_LOG(Error, "Crypto library is not initialized");
    return nullptr;
  }
  const bool legacy = IsLegacy();
  return Guarded([&]() -> IEncryption* {
    switch (type) {
      case kEncryptionSymmetric:
      case kEncryptionSymmetricToo:
        return new SymKeyEncryption(*this);
      case kEncryptionAes128:
        return new AESSymKeyEncryption(*this);
      case kEncryptionAes256:
        CRYPTO_LOG(Error, legacy ? "Invalid Encryption Type in non-FIPS mode."
                                 : "AES 256 not supported currently.");
        return nullptr;
      case kEncryptionPolicy:
        return new PolicySymAESSymKeyEncryption(*this);
      case kEncryptionAgentKeys:
      case kEncryptionServerKeys:
        if (legacy) {
          CRYPTO_LOG(Error, "Asymmetric key encryption is not supported in non-fips mode.");
          return nullptr;
        }
        return new ASymKeyEncryption(*this, type == kEncryptionServerKeys);
      case kEncryptionAgentOrSymmetric:
        if (legacy) return new SymKeyEncryption(*this);
        return new ASymKeyEncryption(*this, false);
      default:
        CRYPTO_LOG(Error, legacy ? "Invalid Encryption Type in non-FIPS mode."
                                 : "Invalid Encryption Type in FIPS mode.");
        return nullptr;
    }
  });
}

bool CryptShim::releaseHash(IHash* hash) {
  if (hash != nullptr) hash->destroy();
  return true;
}

bool CryptShim::releaseSignature(ISignature* signature) {
  if (signature != nullptr) signature->destroy();
  return true;
}

bool CryptShim::releaseEncryption(IEncryption* encryption) {
  if (encryption != nullptr) encryption->destroy();
  return true;
}

bool CryptShim::releaseKeyManagement(IKeyManagement*) { return true; }

}  // namespace crypto
}  // namespace TelemetryCommonUtils
