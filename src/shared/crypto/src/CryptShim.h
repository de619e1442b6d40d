// The process-wide cryptography facade.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "CryptoLibrary.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"

namespace TelemetryCommonUtils {
namespace crypto {

class KeyManagement;

class CryptShim final : public ICryptoAPI {
 public:
  CryptShim(const CryptShim&) = delete;
  CryptShim& operator=(const CryptShim&) = delete;

  // The facade with one more reference (made on first use).
  static CryptShim* Acquire();
  // The facade as it is, without a reference; null when none exists. For the
  // objects the facade made.
  static CryptShim* Current();

  void configure(int mode, int role, const CryptoLogCallbacks* callbacks,
                 const std::wstring& signatureFilePath) override;
  void setFipsOverride(int flag) override;
  int getFipsOverride() override;
  IHash* createHash(int type) override;
  ISignature* createSignature(int signingKeyType, int verifyingKeyType, int reserved) override;
  IEncryption* createEncryption(int type) override;
  IKeyManagement* getKeyManagement() override;
  bool releaseHash(IHash* hash) override;
  bool releaseSignature(ISignature* signature) override;
  bool releaseEncryption(IEncryption* encryption) override;
  bool releaseKeyManagement(IKeyManagement* keyManagement) override;
  bool initialize() override;
  bool uninitialize() override;
  void release() override;

  int mode() const { return mode_; }
  int role() const { return role_; }
  const std::wstring& signatureFilePath() const { return signatureFile_; }
  // True in a legacy mode without the FIPS override.
  bool IsLegacy() const {
    return mode_ != kModeFips && mode_ != kModeFipsSsl && fipsOverride_ != 1;
  }
  const LibraryRef& library() const { return library_; }
  KeyManagement* keyManagementObject();

 private:
  CryptShim() = default;
  ~CryptShim() = default;
  void ClearLibrary();
  // Configures the loaded library for the mode and role and loads a context;
  // false (logged) on the first step that fails.
  [[nodiscard]] bool ConfigureLibrary(CvcLibrary& lib);
  // Ends the facade when the last reference goes; the facade's critical
  // section is held.
  void DestroyLocked();

  // configure, initialize, uninitialize and the factories run on the one
  // thread that starts the facade (the rule engine at start-up): the fields
  // below are not locked. The reference count is atomic; release changes it
  // under the facade's critical section.
  int mode_ = kModeLegacy;
  int role_ = kRoleUser;
  std::wstring signatureFile_;
  int fipsOverride_ = 0;
  LibraryRef library_;
  KeyManagement* keyManagement_ = nullptr;
  bool initialized_ = false;
  std::atomic<long> references_{0};
};

// The callback table of the last configure; false when it was null.
bool CurrentLogCallbacks(CryptoLogCallbacks& out);

}  // namespace crypto
}  // namespace TelemetryCommonUtils
