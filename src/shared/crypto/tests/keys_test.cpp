// Key management: the import rules, caching, existence, export, generation,
// and the rule engine's start-up sequence that installs the telemetry key.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "crypto_fixture.h"

namespace crypto_test {
namespace {

TEST_F(CryptoTest, ImportIsForAsymmetricTypesAndTheOfficerOnly) {
  ASSERT_TRUE(Start(2, 0, 1));
  const std::string pub = ToolRsaKey("t", true);
  for (int type : {4, 5, 6, 9, -1}) {
    ClearLines();
    EXPECT_FALSE(Import(type, pub)) << type;
    EXPECT_TRUE(Logged(kCryptoLogError, "Import is only allowed for asymmetric keys")) << type;
  }
  Restart(2, 1, 1);
  ClearLines();
  EXPECT_FALSE(Import(8, pub));
  EXPECT_TRUE(Logged(kCryptoLogError, "Not permitted to import key in this role"));
  WriteAll(dir_ / "pub.bin", pub);
  EXPECT_FALSE(api_->getKeyManagement()->importKeyFromFile(8, (dir_ / "pub.bin").wstring()));
  EXPECT_FALSE(fs::exists(fs::path(vexa::testkit::Narrow(Keystore())) / "telemetrypubkey.bin"));
  std::string prv, pub2;
  EXPECT_FALSE(api_->getKeyManagement()->generateTelemetryKeys(2048, prv, pub2));
  EXPECT_TRUE(Logged(kCryptoLogError, "Not permitted to generate key in this role"));
}

TEST_F(CryptoTest, Rsa1PrefixAndFormatFollowTheOverride) {
  const std::string prefixed = ToolRsaKey("t", true);
  const std::string bare = prefixed.substr(4);
  struct Case {
    int fipsOverride, type;
    const std::string* data;
    bool imported;
  } cases[] = {
      {1, 8, &prefixed, true},  // "RSA1" dropped, RSA-2048 public key
      {1, 8, &bare, false},     // four DER bytes dropped: broken
      {1, 1, &prefixed, true},  // agent types keep the data whole; the library skips "RSA1"
      {1, 1, &bare, true},
      {0, 8, &prefixed, false},  // without override the key must be DSA-1024
      {0, 8, &bare, false},
  };
  for (const Case& c : cases) {
    api_->uninitialize();
    ASSERT_TRUE(Start(2, 0, c.fipsOverride));
    EXPECT_EQ(Import(c.type, *c.data), c.imported)
        << "override " << c.fipsOverride << " type " << c.type << " bare " << (c.data == &bare);
  }
  // A DSA key imports whole without the override.
  ASSERT_EQ(MakeToolDsaKey(), 0);
  Restart(2, 0, 0);
  EXPECT_TRUE(Import(8, ReadAll(dir_ / "dsa.pub")));
  EXPECT_TRUE(Import(7, ReadAll(dir_ / "dsa.der")));
  std::string exported;
  EXPECT_TRUE(api_->getKeyManagement()->getKeyData(8, exported));
  EXPECT_EQ(exported, ReadAll(dir_ / "dsa.pub"));  // no "RSA1" for a DSA key
}

TEST_F(CryptoTest, KeysAreLoadedOnceAndExportedWithTheirPrefix) {
  ASSERT_TRUE(Start(2, 0, 1));
  IKeyManagement* keys = api_->getKeyManagement();
  EXPECT_FALSE(keys->keyExists(8));
  const std::string pub = ToolRsaKey("t", true);
  ASSERT_TRUE(Import(8, pub));
  Restart(2, 1, 1);
  keys = api_->getKeyManagement();
  EXPECT_TRUE(keys->keyExists(8));
  KeyHandle first = keys->getKey(8);
  ASSERT_NE(first, nullptr);
  fs::remove(fs::path(vexa::testkit::Narrow(Keystore())) / "telemetrypubkey.bin");
  EXPECT_EQ(keys->getKey(8), first);  // cached: the file is not read again
  std::string exported;
  EXPECT_TRUE(keys->getKeyData(8, exported));
  EXPECT_EQ(exported, pub);
  // The run-time symmetric keys exist without files; keyExists says false.
  EXPECT_NE(keys->getKey(4), nullptr);
  EXPECT_NE(keys->getKey(6), nullptr);
  EXPECT_FALSE(keys->keyExists(4));
  EXPECT_FALSE(keys->keyExists(6));
  std::string aes, legacy;
  EXPECT_TRUE(keys->getKeyData(6, aes));
  EXPECT_TRUE(keys->getKeyData(4, legacy));
  EXPECT_EQ(aes.size(), 16u);
  EXPECT_EQ(legacy.size(), 24u);
  EXPECT_EQ(legacy.substr(20), std::string(4, '\0'));
  // The same on every run: another facade life gives the same bytes.
  Restart(2, 1, 1);
  std::string again;
  EXPECT_TRUE(api_->getKeyManagement()->getKeyData(6, again));
  EXPECT_EQ(again, aes);
}

TEST_F(CryptoTest, DamagedKeyFileCountsAsMissingAndIsImportedAgain) {
  ASSERT_TRUE(Start(2, 0, 1));
  const std::string pub = ToolRsaKey("t", true);
  ASSERT_TRUE(Import(8, pub));
  const fs::path file = fs::path(vexa::testkit::Narrow(Keystore())) / "telemetrypubkey.bin";
  std::string bytes = ReadAll(file);
  bytes[bytes.size() / 2] ^= 0x40;
  WriteAll(file, bytes);
  Restart(2, 0, 1);
  EXPECT_FALSE(api_->getKeyManagement()->keyExists(8));
  EXPECT_TRUE(Import(8, pub));
  Restart(2, 1, 1);
  EXPECT_TRUE(api_->getKeyManagement()->keyExists(8));
}

TEST_F(CryptoTest, GeneratedKeyPairsArePersistedAndUsable) {
  ASSERT_TRUE(Start(2, 0, 1));
  IKeyManagement* keys = api_->getKeyManagement();
  std::string prv, pub;
  ASSERT_TRUE(keys->generateTelemetryKeys(2048, prv, pub));
  EXPECT_EQ(prv.substr(0, 4), "RSA1");
  EXPECT_EQ(pub.substr(0, 4), "RSA1");
  EXPECT_TRUE(keys->keyExists(7));
  EXPECT_TRUE(keys->keyExists(8));
  ISignature* s = api_->createSignature(7, 8, 0);
  ASSERT_NE(s, nullptr);
  std::string sig;
  bool matched = false;
  EXPECT_TRUE(s->sign("chunk", sig));
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_TRUE(s->verify("chunk", sig, matched));
  EXPECT_TRUE(matched);
  api_->releaseSignature(s);

  // Agent keys take the size of the server request key.
  EXPECT_FALSE(keys->generateAgentKeys());
  ASSERT_TRUE(Import(3, ToolRsaKey("server", false)));
  ASSERT_TRUE(keys->generateAgentKeys());
  EXPECT_TRUE(keys->keyExists(0));
  EXPECT_TRUE(keys->keyExists(1));
}

// What the rule engine does before it runs content: legacy mode with the FIPS
// override in the user role; when the telemetry key is missing, once more in
// the officer role to import it from the program folder; then a signature
// object (8, 8, 0) checks a file vexasign signed.
bool EngineStartUp(ICryptoAPI* api, const std::wstring& keyFile) {
  api->configure(2, 1, nullptr, L"");
  api->setFipsOverride(1);
  if (!api->initialize()) return false;
  IKeyManagement* keys = api->getKeyManagement();
  if (keys == nullptr) return true;
  if (keys->keyExists(8)) {
    api->releaseKeyManagement(keys);
    return true;
  }
  api->releaseKeyManagement(keys);
  api->uninitialize();
  api->configure(2, 0, nullptr, L"");
  api->setFipsOverride(1);
  api->initialize();
  keys = api->getKeyManagement();
  if (keys != nullptr && !keys->importKeyFromFile(8, keyFile)) ADD_FAILURE() << "import failed";
  api->releaseKeyManagement(keys);
  api->uninitialize();
  api->configure(2, 1, nullptr, L"");
  api->setFipsOverride(1);
  return api->initialize();
}

TEST_F(CryptoTest, EngineSequenceImportsTheKeyOnceAndVerifiesSignedContent) {
  const fs::path chunk = dir_ / "chunk.luac", content = dir_ / "main.lua";
  WriteAll(chunk, std::string("\x1bLuaQ\0\1\4", 8) + Random(100 * 1024, 5));
  ASSERT_EQ(RunTool(Q(VEXASIGN_PATH) + " sign " + Q(VEXA_TELEMETRY_PRIVATE_KEY) + " " +
                    Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(chunk) + " " + Q(content)),
            0);
  const std::string file = ReadAll(content);
  const std::string signature = file.substr(32, 256), covered = file.substr(288);
  const fs::path keyFile = fs::path(vexa::testkit::Narrow(Keystore())) / "telemetrypubkey.bin";

  ASSERT_FALSE(fs::exists(keyFile));  // an empty keystore
  fs::file_time_type firstWrite;
  for (int run = 0; run < 2; ++run) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(EngineStartUp(api_, vexa::platform::Utf8ToWide(VEXA_TELEMETRY_PUBLIC_KEY)));
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fs::exists(keyFile));
    // Imported on the first run only: the second finds the key and leaves the file alone.
    if (run == 0) firstWrite = fs::last_write_time(keyFile);
    if (run == 1) {
      EXPECT_EQ(fs::last_write_time(keyFile), firstWrite);
    }
    EXPECT_NE(out.find("Successfully initialized crypto library"), std::string::npos);
    ISignature* check = api_->createSignature(8, 8, 0);
    ASSERT_NE(check, nullptr);
    bool matched = false;
    EXPECT_TRUE(check->verify(covered, signature, matched));
    EXPECT_TRUE(matched);
    std::string changed = covered;
    changed[changed.size() / 3] ^= 0x10;
    EXPECT_TRUE(check->verify(changed, signature, matched));
    EXPECT_FALSE(matched);
    api_->releaseSignature(check);
    api_->uninitialize();
    if (run == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whoever can write the keystore folder can put a key of their own in place of
// ours, so the facade refuses a folder that does not belong to this user or
// that others may write; a folder it cannot create fails the start as well.
TEST_F(CryptoTest, KeystoreOpenToOtherUsersIsRefusedAtStart) {
  const std::string keystore = vexa::testkit::Narrow(Keystore());
  const bool root = ::geteuid() == 0;  // CI runs as root; only root can give a folder away
  const struct {
    const char* what;
    mode_t mode;
    bool foreign;
    bool starts;
  } cases[] = {
      {"private", 0700, false, true},
      {"readable by all", 0755, false, true},
      {"writable by all", 0777, false, false},
      {"writable by its group", 0770, false, false},
      {"writable by others", 0703, false, false},
      {"of another user", 0700, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && !root) continue;
    api_->uninitialize();
    fs::create_directories(keystore);
    ASSERT_EQ(::chown(keystore.c_str(), c.foreign ? 65534 : ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(keystore.c_str(), c.mode), 0);
    ClearLines();
    EXPECT_EQ(Start(2, 1, 1), c.starts) << AllLines();
    if (!c.starts) {
      EXPECT_NE(AllLines().find("Refusing the keystore folder"), std::string::npos) << AllLines();
    }
  }
  // A new keystore folder is private.
  api_->uninitialize();
  fs::remove_all(keystore);
  ASSERT_TRUE(Start(2, 1, 1));
  EXPECT_EQ(fs::status(keystore).permissions() & fs::perms::all, fs::perms::owner_all);
  // A file in the way of the folder.
  api_->uninitialize();
  fs::remove_all(keystore);
  WriteAll(keystore, "not a folder");
  ClearLines();
  EXPECT_FALSE(Start(2, 1, 1));
  EXPECT_NE(AllLines().find("Unable to create the keystore folder"), std::string::npos)
      << AllLines();
}

// Another user replaces telemetrypubkey.bin by a key file made from their own
// RSA key (the file's checksum is no secret): content they sign must not pass.
TEST_F(CryptoTest, KeyFilePlantedByAnotherUserDoesNotVerifyTheirContent) {
  const fs::path keystore = vexa::testkit::Narrow(Keystore());
  const fs::path keyFile = keystore / "telemetrypubkey.bin";
  const std::string chunk = Random(4096, 21);
  // The other user's key file and their signature of the chunk, made through
  // the same library.
  ASSERT_TRUE(Start(2, 0, 1));
  ASSERT_TRUE(Import(7, ToolRsaKey("other", false)));
  ASSERT_TRUE(Import(8, ToolRsaKey("other", true)));
  ISignature* signer = api_->createSignature(7, 8, 0);
  ASSERT_NE(signer, nullptr);
  std::string signature;
  ASSERT_TRUE(signer->sign(chunk, signature));
  api_->releaseSignature(signer);
  const std::string plantedFile = ReadAll(keyFile);
  api_->uninitialize();

  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    mode_t folderMode, fileMode;
    bool foreignFile;
  } attacks[] = {
      {"world-writable folder", 0777, 0644, false},
      {"world-writable folder, file of another user", 0777, 0644, true},
      {"group-writable key file", 0700, 0660, false},
      {"key file of another user", 0700, 0644, true},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.what);
    if (a.foreignFile && !root) continue;
    // Our own key, imported by the officer into a private keystore.
    api_->uninitialize();
    fs::remove_all(keystore);
    ASSERT_TRUE(Start(2, 0, 1));
    ASSERT_TRUE(Import(8, ToolRsaKey("ours", true)));
    api_->uninitialize();
    // The planted file.
    fs::remove(keyFile);
    WriteAll(keyFile, plantedFile);
    ASSERT_EQ(::chmod(keyFile.c_str(), a.fileMode), 0);
    if (a.foreignFile) {
      ASSERT_EQ(::chown(keyFile.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(keystore.c_str(), a.folderMode), 0);

    ClearLines();
    bool passed = false;
    if (Start(2, 1, 1)) {
      EXPECT_FALSE(api_->getKeyManagement()->keyExists(8));
      ISignature* check = api_->createSignature(8, 8, 0);
      bool matched = false;
      passed = check != nullptr && check->verify(chunk, signature, matched) && matched;
      if (check != nullptr) api_->releaseSignature(check);
    }
    const std::string lines = AllLines();
    EXPECT_FALSE(passed) << lines;
    EXPECT_TRUE(lines.find("Refusing the keystore folder") != std::string::npos ||
                lines.find("refusing the key file") != std::string::npos)
        << lines;
  }
}

}  // namespace
}  // namespace crypto_test
