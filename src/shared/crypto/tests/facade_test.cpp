// The facade: modes, the FIPS override and the type tables, the life cycle
// (initialize, failures, uninitialize, release) and where log lines go.
#include <cstdlib>

#include "CryptShim.h"
#include "crypto_fixture.h"
#include "platform/system.h"
#include "platform/registry.h"

namespace crypto_test {
namespace {

using vexa::testkit::RegistryData;

// Expected digest lengths are 20 bytes (SHA-1) and 32 bytes (SHA-256). Type 2 gives SHA-1 only in
// mode 2 without the override and in mode 3. Types 1, 9 and -1 in mode 2 all give 32 bytes.
TEST_F(CryptoTest, CreateHashFollowsModeOverrideAndType) {
  struct Case {
    int mode, fipsOverride, type;
    std::size_t length;
  } cases[] = {
      {2, 0, 2, 20}, {2, 1, 2, 32}, {0, 0, 2, 32}, {1, 0, 2, 32}, {3, 0, 2, 20},
      {2, 0, 0, 20}, {0, 0, 0, 20}, {2, 0, 1, 32}, {2, 0, 9, 32}, {2, 0, -1, 32},
  };
  // Each case uninitialises first, so Start applies that case's mode and override. The first pass
  // uninitialises a facade that was never initialised.
  for (const Case& c : cases) {
    api_->uninitialize();
    ASSERT_TRUE(Start(c.mode, 1, c.fipsOverride));
    IHash* hash = api_->createHash(c.type);
    ASSERT_NE(hash, nullptr);
    std::string out;
    EXPECT_TRUE(hash->digest("abc", out));
    EXPECT_EQ(out.size(), c.length)
        << "mode " << c.mode << " override " << c.fipsOverride << " type " << c.type;
    EXPECT_TRUE(api_->releaseHash(hash));
  }
}

// Mode 2 with override 0 refuses types 2 and 8 as invalid and types 5 and 6 as asymmetric. Mode 0,
// or mode 2 with override 1, refuses type 2 as AES 256 and type 8 with the FIPS-mode text.
TEST_F(CryptoTest, CreateEncryptionTableAndItsRefusals) {
  struct Case {
    int mode, fipsOverride, type;
    bool made;
    const char* refusal;
  } cases[] = {
      {2, 0, 0, true, nullptr},
      {2, 0, 1, true, nullptr},
      {2, 0, 2, false, "Invalid Encryption Type in non-FIPS mode."},
      {2, 0, 3, true, nullptr},
      {2, 0, 4, true, nullptr},
      {2, 0, 5, false, "Asymmetric key encryption is not supported in non-fips mode."},
      {2, 0, 6, false, "Asymmetric key encryption is not supported in non-fips mode."},
      {2, 0, 7, true, nullptr},  // the legacy symmetric class
      {2, 0, 8, false, "Invalid Encryption Type in non-FIPS mode."},
      {0, 0, 0, true, nullptr},
      {0, 0, 2, false, "AES 256 not supported currently."},
      {0, 0, 8, false, "Invalid Encryption Type in FIPS mode."},
      {2, 1, 2, false, "AES 256 not supported currently."},
      {2, 1, 8, false, "Invalid Encryption Type in FIPS mode."},
  };
  for (const Case& c : cases) {
    api_->uninitialize();
    ASSERT_TRUE(Start(c.mode, 1, c.fipsOverride));
    // Clearing here lets the refusal check see only this case's lines.
    ClearLines();
    IEncryption* e = Encryption(c.type);
    EXPECT_EQ(e != nullptr, c.made) << c.mode << "/" << c.fipsOverride << "/" << c.type << "\n"
                                    << AllLines();
    if (c.refusal != nullptr) {
      EXPECT_TRUE(Logged(kCryptoLogError, c.refusal)) << AllLines();
    }
    // Objects are released inside the loop because the next case's uninitialize would fail while
    // they live.
    for (auto& release : pending_) release();
    pending_.clear();
  }
}

// Type 5 needs the agent keys of types 0 and 1. Type 6 needs a server key that is never imported,
// so it stays refused.
TEST_F(CryptoTest, AsymmetricEncryptionInFipsModeNeedsTheAgentKeys) {
  ASSERT_TRUE(Start(0, 0, 1));
  // Without key files the object cannot be made.
  EXPECT_EQ(Encryption(5), nullptr);
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to get Agent ASymmetric key for encryption"))
      << AllLines();
  ASSERT_TRUE(Import(0, ToolRsaKey("agent", false)));
  ASSERT_TRUE(Import(1, ToolRsaKey("agent", true)));
  EXPECT_NE(Encryption(5), nullptr);
  EXPECT_NE(Encryption(7), nullptr);
  EXPECT_EQ(Encryption(6), nullptr);
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to get Server ASymmetric key for encryption"))
      << AllLines();
}

// configure alone is not enough: every create call and getKeyManagement return null with an error
// line. uninitialize returns false and logs the same text at warning level.
TEST_F(CryptoTest, ObjectsNeedASuccessfulInitialize) {
  api_->configure(2, 1, &kRecording, L"");
  EXPECT_EQ(api_->createHash(0), nullptr);
  EXPECT_EQ(api_->createSignature(8, 8, 0), nullptr);
  EXPECT_EQ(api_->createEncryption(0), nullptr);
  EXPECT_EQ(api_->getKeyManagement(), nullptr);
  EXPECT_TRUE(Logged(kCryptoLogError, "Crypto library is not initialized"));
  EXPECT_FALSE(api_->uninitialize());
  EXPECT_TRUE(Logged(kCryptoLogWarning, "Crypto library is not initialized"));
}

TEST_F(CryptoTest, InitializeTwiceLoadsOnceAndReleaseEndsTheFacade) {
  ASSERT_TRUE(Start(2, 1));
  ClearLines();
  // A second initialize succeeds without logging "Initializing crypto library" again.
  EXPECT_TRUE(api_->initialize());
  EXPECT_FALSE(Logged(kCryptoLogInfo, "Initializing crypto library"));
  // The key management is one object until uninitialize.
  IKeyManagement* keys = api_->getKeyManagement();
  EXPECT_EQ(api_->getKeyManagement(), keys);
  // Releasing the key management returns true, but the same object is still handed out afterwards.
  EXPECT_TRUE(api_->releaseKeyManagement(keys));
  EXPECT_EQ(api_->getKeyManagement(), keys);

  // A second reference keeps the facade; the last release ends it and the
  // next one starts from the defaults (mode 2, override 0).
  ICryptoAPI* second = AcquireCryptoAPI();
  // Acquiring again returns the same facade, which is counted by reference.
  EXPECT_EQ(second, api_);
  api_->setFipsOverride(1);
  second->release();
  // One release out of two leaves the facade and its override in place.
  EXPECT_EQ(api_->getFipsOverride(), 1);
  api_->release();
  api_ = AcquireCryptoAPI();
  // After the last release, the next acquire starts over: override 0 and not initialised.
  EXPECT_EQ(api_->getFipsOverride(), 0);
  EXPECT_EQ(api_->createHash(0), nullptr);  // not initialised any more
}

TEST_F(CryptoTest, FailedInitializeLeavesNothingBehind) {
  // An invalid mode, an invalid role and a failing self-test all fail after
  // the library was loaded; each time a later initialize must work.
  struct Case {
    int mode, role;
    const char* fault;
    const char* line;
  } cases[] = {
      {7, 1, nullptr, "Invalid identifier"},
      {2, 5, nullptr, "Invalid role identifier"},
      {0, 1, "sha256", "Unable to initialize crypto library"},
  };
  // Each case must fail, log its expected line, and leave no object creatable. A normal start and
  // uninitialize afterwards prove the failure left no state behind.
  for (const Case& c : cases) {
    ClearLines();
    // The fault variable is set only for the self-test case and removed right after Start, so the
    // recovery start runs without it.
    if (c.fault != nullptr) setenv("VEXA_CRYPTOLIB_SELFTEST_FAULT", c.fault, 1);
    EXPECT_FALSE(Start(c.mode, c.role)) << c.line;
    unsetenv("VEXA_CRYPTOLIB_SELFTEST_FAULT");
    // The test expects the mode 0 failure line at info level and the other two at error level.
    EXPECT_TRUE(Logged(c.mode == 0 ? kCryptoLogInfo : kCryptoLogError, c.line)) << AllLines();
    EXPECT_EQ(api_->createHash(0), nullptr);
    ASSERT_TRUE(Start(2, 1)) << AllLines();
    EXPECT_TRUE(api_->uninitialize());
  }
  // Mode 4 is taken as 3: legacy hashes.
  ASSERT_TRUE(Start(4, 1));
  // Type 2 gives a 20-byte digest here, the same as mode 3 in
  // CreateHashFollowsModeOverrideAndType.
  IHash* hash = api_->createHash(2);
  std::string out;
  ASSERT_NE(hash, nullptr);
  EXPECT_TRUE(hash->digest("", out));
  EXPECT_EQ(out.size(), 20u);
  api_->releaseHash(hash);
}

TEST_F(CryptoTest, UninitializeWithLiveObjectsKeepsThemWorking) {
  ASSERT_TRUE(Start(2, 1));
  IHash* hash = api_->createHash(1);
  ASSERT_NE(hash, nullptr);
  // The library refuses to unload while a handle lives; the object stays usable.
  EXPECT_FALSE(api_->uninitialize());
  std::string out;
  EXPECT_TRUE(hash->digest("abc", out));
  // This is the published SHA-256 digest of "abc", so type 1 in mode 2 is SHA-256.
  EXPECT_EQ(Hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  api_->releaseHash(hash);
  // With the hash released, Start initialises again and uninitialize now succeeds.
  ASSERT_TRUE(Start(2, 1));
  EXPECT_TRUE(api_->uninitialize());
}

// The "Data Path" value moves the keystore to a keystore folder beneath it, joined with a
// backslash in the log line. Importing type 8 writes telemetrypubkey.bin there.
TEST_F(CryptoTest, KeystoreFolderComesFromTheDataPathValue) {
  const std::wstring data = Root() + L"/data";
  SetValue(vexa::testkit::kProductKey, L"Data Path", RegistryData(data));
  ASSERT_TRUE(Start(2, 0, 1));
  EXPECT_FALSE(Logged(kCryptoLogError, "Unable to get key path"));
  EXPECT_TRUE(Logged(kCryptoLogInfo,
                     "Using " + vexa::testkit::Narrow(data) + "\\keystore as keystore path"))
      << AllLines();
  ASSERT_TRUE(Import(8, ToolRsaKey("t", true)));
  EXPECT_TRUE(
      fs::exists(fs::path(vexa::testkit::Narrow(data)) / "keystore" / "telemetrypubkey.bin"));
}

// Without the value, the error line is logged and the keystore is created under the common data
// folder with owner-only permissions.
TEST_F(CryptoTest, KeystoreFolderDefaultsToTheCommonDataFolder) {
  ASSERT_TRUE(Start(2, 0, 1));
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to get key path"));
  ASSERT_TRUE(Import(8, ToolRsaKey("t", true)));
  EXPECT_TRUE(fs::exists(fs::path(vexa::testkit::Narrow(Keystore())) / "telemetrypubkey.bin"));
  EXPECT_EQ(fs::status(vexa::testkit::Narrow(Keystore())).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

// A bare file name stays unchanged, with an error line, while the framework key is missing or
// lacks "Installed Path". Once that value exists, the name is joined to it with a backslash. A
// path that already has a drive, and an empty name, are kept as given.
TEST_F(CryptoTest, SignatureFileNameIsPlacedInTheAgentFolder) {
  auto* shim = static_cast<CryptShim*>(api_);
  api_->configure(2, 1, &kRecording, L"agent.sig");
  EXPECT_EQ(shim->signatureFilePath(), L"agent.sig");
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to open framework registry key"));

  SetValue(L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework", L"Other",
           RegistryData(std::wstring(L"x")));
  ClearLines();
  api_->configure(2, 1, &kRecording, L"agent.sig");
  EXPECT_EQ(shim->signatureFilePath(), L"agent.sig");
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to get KV installed path"));

  SetValue(L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework", L"Installed Path",
           RegistryData(std::wstring(L"C:\\Agent")));
  api_->configure(2, 1, &kRecording, L"agent.sig");
  EXPECT_EQ(shim->signatureFilePath(), L"C:\\Agent\\agent.sig");
  api_->configure(2, 1, &kRecording, L"D:\\x\\agent.sig");
  EXPECT_EQ(shim->signatureFilePath(), L"D:\\x\\agent.sig");
  api_->configure(2, 1, &kRecording, L"");
  EXPECT_EQ(shim->signatureFilePath(), L"");
  ASSERT_TRUE(api_->initialize());
  EXPECT_TRUE(Logged(kCryptoLogInfo, "Using   as exe signature file path") ||
              Logged(kCryptoLogInfo, "Using   as exe signature file path"));
}

// An absolute native path is a path: kept as given whatever the agent's key
// holds, without looking the agent up and without an error line.
TEST_F(CryptoTest, AnAbsoluteSignaturePathIsKeptWithoutLookingForTheAgent) {
  auto* shim = static_cast<CryptShim*>(api_);
  const wchar_t kFramework[] = L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework";
  const struct {
    const char* what;
    const wchar_t* value;     // null: no framework key; else the value's name
  } cases[] = {
      {"no framework key", nullptr},
      {"no installed path", L"Other"},
      {"installed path", L"Installed Path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Values set in one pass stay in the registry for the later passes, so the third case also has
    // "Other".
    if (c.value != nullptr) SetValue(kFramework, c.value, RegistryData(std::wstring(L"/opt/agent")));
    ClearLines();
    api_->configure(2, 1, &kRecording, L"/opt/vexalis/vexaservice.sig");
    EXPECT_EQ(shim->signatureFilePath(), L"/opt/vexalis/vexaservice.sig");
    // No line of any level may be logged for an absolute path.
    EXPECT_EQ(AllLines(), "") << AllLines();
  }
  // A bare name still goes beside the agent.
  api_->configure(2, 1, &kRecording, L"vexaservice.sig");
  // After the loop, "Installed Path" holds /opt/agent, and the bare name is joined to it with a
  // backslash.
  EXPECT_EQ(shim->signatureFilePath(), L"/opt/agent\\vexaservice.sig");
}

// The library's module path variable is cleared before anything is loaded;
// when it cannot be, initialize fails before loading.
TEST_F(CryptoTest, InitializeClearsTheLibraryPathVariableOrFails) {
  // The variable is set first so that clearing it has work to do. The forced failure then makes
  // initialize stop before loading.
  ASSERT_EQ(setenv("R_SHLIB_LD_LIBRARY_PATH", "/tmp/elsewhere", 1), 0);
  vexa::platform::SetFailingEnvironmentChangesForTesting(true);
  EXPECT_FALSE(Start(2, 1));
  vexa::platform::SetFailingEnvironmentChangesForTesting(false);
  // The error text is compared exactly, trailing space included.
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to override R_SHLIB_LD_LIBRAY_PATH ")) << AllLines();
  EXPECT_FALSE(Logged(kCryptoLogInfo, "Initializing crypto library"));
  EXPECT_EQ(api_->createHash(0), nullptr);
  ASSERT_TRUE(Start(2, 1)) << AllLines();
  // The later successful start has removed the variable.
  EXPECT_EQ(std::getenv("R_SHLIB_LD_LIBRARY_PATH"), nullptr);
}

// With null callbacks, error lines go to stderr and info lines go to stdout, with neither stream
// getting the other's lines.
TEST_F(CryptoTest, WithoutCallbacksErrorsGoToStderrAndTheRestToStdout) {
  api_->configure(2, 1, nullptr, L"");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(api_->createHash(0), nullptr);  // an error line
  EXPECT_TRUE(api_->initialize());          // info lines
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("Crypto library is not initialized"), std::string::npos) << err;
  EXPECT_EQ(err.find("Initializing crypto library"), std::string::npos) << err;
  EXPECT_NE(out.find("Initializing crypto library"), std::string::npos) << out;
  EXPECT_EQ(out.find("Crypto library is not initialized"), std::string::npos) << out;
}

// Indexed 0 error, 1 info, 2 warning. Each entry holds the component name and the message, and
// index 3 stays empty here.
std::vector<std::pair<std::wstring, std::wstring>> g_byLevel[4];
void OnError(const wchar_t* c, const wchar_t* m) { g_byLevel[0].emplace_back(c, m); }
void OnInfo(const wchar_t* c, const wchar_t* m) { g_byLevel[1].emplace_back(c, m); }
void OnWarning(const wchar_t* c, const wchar_t* m) { g_byLevel[2].emplace_back(c, m); }

TEST_F(CryptoTest, CallbacksAreChosenByLevelWithTheComponentName) {
  for (auto& v : g_byLevel) v.clear();
  // Per-level slots only; the debug slot and the combined slot are null.
  const CryptoLogCallbacks table{&OnError, &OnInfo, &OnWarning, nullptr, nullptr};
  api_->configure(2, 1, &table, L"");
  // uninitialize before initialize logs its warning through the warning slot.
  api_->uninitialize();  // a warning of the facade
  ASSERT_TRUE(api_->initialize());
  // A missing key file gives null, with one error from the facade and one from the library.
  EXPECT_EQ(api_->getKeyManagement()->getKey(8), nullptr);  // the library reports the missing file
  // An empty text matches any message from that component.
  auto has = [](int level, const std::wstring& component, const std::wstring& text) {
    for (auto& entry : g_byLevel[level]) {
      if (entry.first == component && (text.empty() || entry.second == text)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(2, L"Cryptshim", L"Crypto library is not initialized"));
  EXPECT_TRUE(has(1, L"Cryptshim", L"Initializing crypto library"));
  EXPECT_TRUE(has(0, L"Cryptshim", L"Failed to get the key type 8 "));
  EXPECT_TRUE(has(0, L"CvnCryptC", L""));  // the library's own error line
  // Debug lines have no callback in this table and are dropped.
  api_->configure(2, 1, &kRecording, L"");
}

// The third argument must be 0. Key type 7 is never imported, so it fails as the signing key, and
// type 2 fails as the verifying key.
TEST_F(CryptoTest, SignatureNeedsReservedZeroAndBothKeys) {
  ASSERT_TRUE(Start(2, 0, 1));
  ASSERT_TRUE(Import(8, ToolRsaKey("t", true)));
  EXPECT_EQ(api_->createSignature(8, 8, 1), nullptr);
  ClearLines();
  EXPECT_EQ(api_->createSignature(7, 8, 0), nullptr);
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to get agent private key")) << AllLines();
  EXPECT_EQ(api_->createSignature(8, 2, 0), nullptr);
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to get server public key")) << AllLines();
  // Both keys of type 8 are the imported public key, which is enough to create the object but not
  // to sign.
  ISignature* s = api_->createSignature(8, 8, 0);
  ASSERT_NE(s, nullptr);
  // A public key cannot sign.
  std::string sig;
  EXPECT_FALSE(s->sign("data", sig));
  api_->releaseSignature(s);
}

}  // namespace
}  // namespace crypto_test
