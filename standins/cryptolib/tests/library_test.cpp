// The library as a whole: exports, resource lists, loading and unloading,
// self-tests, items and logging.
#include <functional>
#include <set>
#include <sstream>

#include "cryptolib_fixture.h"
#include "testing/exports.h"

namespace cryptolib_test {
namespace {

TEST(CryptoLibExports, ExactlyTheCvcFunctionsAreExported) {
  // The export list is only meaningful once listing has started and reported status 0. Both are
  // asserted before the names are compared, so a failed listing is not read as an empty export
  // set.
  const vexa::testkit::ExportList listed = vexa::testkit::ListExports(ModulePath());
  ASSERT_TRUE(listed.started);
  const std::set<std::string>& exported = listed.names;
  ASSERT_EQ(listed.status, 0);
  std::set<std::string> expected = {
#define CVC_NAME(name) #name,
      CVC_FUNCTIONS(CVC_NAME)
#undef CVC_NAME
  };
  // The expected names go into a std::set, so a name repeated in CVC_FUNCTIONS collapses and the
  // count drops below 43. Checking the size as well as the set catches a duplicate, or a change to
  // the list, that the set comparison alone would take in without notice.
  EXPECT_EQ(expected.size(), 43u);
  EXPECT_EQ(exported, expected);
}

using LibraryTest = CryptoLibTest;

TEST_F(LibraryTest, ListArgumentsAreChecked) {
  cvc_resource_list* list = api().cvc_get_default_resource_list();
  ASSERT_NE(list, nullptr);
  // A non-null starting value. Every load below must be refused on its arguments, and &ctx only
  // needs to be a valid out pointer here.
  cvc_lib_ctx* ctx = reinterpret_cast<cvc_lib_ctx*>(0x1);
  int foreign = 0;
  auto* notAList = reinterpret_cast<cvc_resource_list*>(&foreign);
  EXPECT_EQ(api().cvc_LIB_load(nullptr, &ctx), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_load(notAList, &ctx), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_load(list, nullptr), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_set_officer_role(notAList), CVC_E_BAD_ARGUMENT);
  const wchar_t* path = L"/tmp/x";
  // The keystore path is refused when null, when its length is 0, or when its first character is a
  // terminator (L"\0abc" with length 4 leaves an empty path). A single space of length 1 is
  // accepted as a sigfile path.
  EXPECT_EQ(api().cvc_LIB_set_keystore_path(list, nullptr, 6), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_set_keystore_path(list, path, 0), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_set_keystore_path(list, L"\0abc", 4), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_set_keystore_path(notAList, path, 6), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_set_user_sigfile_path(list, nullptr, 1), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_set_user_sigfile_path(list, L" ", 1), CVC_OK);
  EXPECT_EQ(api().cvc_LIB_unload(nullptr), CVC_E_BAD_ARGUMENT);
}

TEST_F(LibraryTest, LoadCreatesAPrivateKeystoreFolder) {
  cvc_lib_ctx* ctx = LoadWith(api().cvc_get_default_resource_list());
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(std::filesystem::is_directory(keystore_));
  auto perms = std::filesystem::status(keystore_).permissions();
  // Masking with perms::all keeps only the permission bits, so the folder must be rwx for its
  // owner and carry no group or other bits.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);
}

TEST_F(LibraryTest, KeystorePathLengthCountsCharactersAndStopsAtATerminator) {
  cvc_resource_list* list = api().cvc_get_default_resource_list();
  // Characters after the length are not part of the path; a terminator
  // inside the length ends it.
  std::wstring path = keystore_.wstring();
  // The length passed is path.size(), so the "-ignored" suffix lies beyond the counted characters.
  // Only keystore_ may be created, never the longer path.
  std::wstring longer = path + L"-ignored";
  ASSERT_EQ(
      api().cvc_LIB_set_keystore_path(list, longer.c_str(), static_cast<uint32_t>(path.size())),
      CVC_OK);
  cvc_lib_ctx* ctx = nullptr;
  ASSERT_EQ(api().cvc_LIB_load(list, &ctx), CVC_OK);
  EXPECT_TRUE(std::filesystem::is_directory(keystore_));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(longer)));
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);

  list = api().cvc_get_default_resource_list();
  // withTerminator is path, then "2", then L'\0', so its size is path.size() + 2. The terminator
  // falls inside the counted length and ends the path at path + "2".
  std::wstring withTerminator = path + L"2";
  withTerminator.push_back(L'\0');
  ASSERT_EQ(api().cvc_LIB_set_keystore_path(list, withTerminator.c_str(),
                                            static_cast<uint32_t>(withTerminator.size())),
            CVC_OK);
  ASSERT_EQ(api().cvc_LIB_load(list, &ctx), CVC_OK);
  EXPECT_TRUE(std::filesystem::is_directory(path + L"2"));
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);
}

// Each getter hands back its list reset: settings of one initialisation do
// not leak into the next.
TEST_F(LibraryTest, GettersResetTheirListBetweenInitialisations) {
  // First round: FIPS list with the officer role may make keys.
  cvc_lib_ctx* ctx = LoadWith(api().cvc_get_fips140_resource_list(), /*officer=*/true);
  ASSERT_NE(ctx, nullptr);
  cvc_key* pub = nullptr;
  cvc_key* priv = nullptr;
  ASSERT_EQ(api().cvc_RKEY_asym_new(ctx, CVC_KEY_FORMAT_DSA, 1024, CVC_KEY_ALG_DSA, &pub, &priv),
            CVC_OK);
  EXPECT_EQ(api().cvc_RKEY_free(ctx, pub), CVC_OK);
  EXPECT_EQ(api().cvc_RKEY_free(ctx, priv), CVC_OK);
  ASSERT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);

  // Second round: the getter dropped the role and the keystore path.
  cvc_resource_list* list = api().cvc_get_fips140_resource_list();
  ASSERT_EQ(api().cvc_LIB_load(list, &ctx), CVC_OK);
  // The refusal must leave pub untouched at the nullptr it held after the first round's free.
  EXPECT_EQ(api().cvc_RKEY_asym_new(ctx, CVC_KEY_FORMAT_DSA, 1024, CVC_KEY_ALG_DSA, &pub, &priv),
            CVC_E_REFUSED);
  EXPECT_EQ(pub, nullptr);
  int32_t status = 0;
  // The call itself returns CVC_E_NOT_FOUND, rather than reporting absence through status.
  EXPECT_EQ(api().cvc_RKEY_persist_exists(ctx, "agentpubkey.bin", &status), CVC_E_NOT_FOUND);
  ASSERT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);
}

TEST_F(LibraryTest, ListChangesAfterLoadDoNotReachTheContext) {
  cvc_resource_list* list = api().cvc_get_fips140_ssl_resource_list();
  cvc_lib_ctx* ctx = LoadWith(list);
  ASSERT_NE(ctx, nullptr);
  // The role is set on the list after cvc_LIB_load has already produced ctx. The refusal below
  // shows the context kept the settings it had at load time.
  ASSERT_EQ(api().cvc_LIB_set_officer_role(list), CVC_OK);
  cvc_key* pub = nullptr;
  cvc_key* priv = nullptr;
  EXPECT_EQ(api().cvc_RKEY_asym_new(ctx, CVC_KEY_FORMAT_DSA, 1024, CVC_KEY_ALG_DSA, &pub, &priv),
            CVC_E_REFUSED);
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);
}

// On the default list, import, persist and destroy all succeed through the fixture context with no
// officer role set.
TEST_F(LibraryTest, DefaultListNeedsNoRoleToImportOrPersist) {
  Pair pair = RsaPair();
  Bytes der = ExportKey(pair.pub);
  cvc_key* key = Import(der, CVC_KEY_FORMAT_RSA, CVC_KEY_KIND_PUBLIC, 2048, CVC_KEY_ALG_RSA);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), key, "telemetrypubkey.bin"), CVC_OK);
  EXPECT_EQ(api().cvc_RKEY_destroy(Ctx(), "telemetrypubkey.bin"), CVC_OK);
}

TEST_F(LibraryTest, FipsListWithoutOfficerRefusesKeyManagementButNotUse) {
  Pair pair = RsaPair();
  Bytes pubDer = ExportKey(pair.pub);
  ASSERT_EQ(api().cvc_RKEY_to_persist(Ctx(), pair.pub, "serverpubkey.bin"), CVC_OK);

  // The same steps run once without and once with the officer role. Only key-management calls
  // switch between CVC_E_REFUSED and CVC_OK through expected.
  for (bool officer : {false, true}) {
    SCOPED_TRACE(officer ? "officer" : "user");
    cvc_lib_ctx* fips = LoadWith(api().cvc_get_fips140_resource_list(), officer);
    ASSERT_NE(fips, nullptr);
    int32_t expected = officer ? CVC_OK : CVC_E_REFUSED;

    cvc_item* item = NewItem(pubDer);
    cvc_key* imported = nullptr;
    EXPECT_EQ(api().cvc_RKEY_asym_import(fips, item, CVC_KEY_FORMAT_RSA, CVC_KEY_KIND_PUBLIC, 2048,
                                         CVC_KEY_ALG_RSA, &imported),
              expected);
    // imported is set only when the import succeeded, so only the officer round frees it.
    if (imported) api().cvc_RKEY_free(fips, imported);

    // Loading and using stored keys, and symmetric keys, need no role.
    cvc_key* loaded = nullptr;
    ASSERT_EQ(api().cvc_RKEY_from_persist(fips, "serverpubkey.bin", &loaded), CVC_OK);
    // Reading a stored key needs no role, but writing or destroying a stored key follows expected.
    EXPECT_EQ(api().cvc_RKEY_to_persist(fips, loaded, "copy.bin"), expected);
    EXPECT_EQ(api().cvc_RKEY_destroy(fips, "copy.bin"), expected);
    api().cvc_RKEY_free(fips, loaded);

    Bytes raw = RandomBytes(16, 1);
    // The item is reused: its DER contents are replaced by 16 raw bytes, the size of an AES-128
    // key, which imports in both rounds.
    EXPECT_EQ(api().cvc_ITEM_set_data(item, raw.data(), 16), CVC_OK);
    cvc_key* sym = nullptr;
    EXPECT_EQ(api().cvc_RKEY_sym_import(fips, item, CVC_CIPHER_AES128, &sym), CVC_OK);
    api().cvc_RKEY_free(fips, sym);
    api().cvc_ITEM_free(item);
    EXPECT_EQ(api().cvc_LIB_unload(fips), CVC_OK);
  }
}

// The parameter is the value written to VEXA_CRYPTOLIB_SELFTEST_FAULT, and it must also appear in
// the logged failure message.
class SelfTestFaultTest : public CryptoLibTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(SelfTestFaultTest, FipsListsRefuseToLoadOnAMismatch) {
  // The variable is set before any load, since the FIPS self-tests run inside cvc_LIB_load. The
  // final 1 overwrites any value left from before.
  setenv("VEXA_CRYPTOLIB_SELFTEST_FAULT", GetParam(), 1);
  for (auto getter :
       {api().cvc_get_fips140_resource_list, api().cvc_get_fips140_ssl_resource_list}) {
    // Seeded non-null so the check after the load proves a failed load writes nullptr back to the
    // caller.
    cvc_lib_ctx* ctx = reinterpret_cast<cvc_lib_ctx*>(0x1);
    EXPECT_EQ(api().cvc_LIB_load(getter(), &ctx), CVC_E_SELF_TEST);
    EXPECT_EQ(ctx, nullptr);
  }
  EXPECT_TRUE(Logged(std::string("self-test failed: ") + GetParam()));
  // The default list runs no self-tests.
  cvc_lib_ctx* ctx = nullptr;
  EXPECT_EQ(api().cvc_LIB_load(api().cvc_get_default_resource_list(), &ctx), CVC_OK);
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);
  // Unset before the last load, and before later tests in this process run.
  unsetenv("VEXA_CRYPTOLIB_SELFTEST_FAULT");
  // Without the fault the FIPS lists load.
  ctx = nullptr;
  EXPECT_EQ(api().cvc_LIB_load(api().cvc_get_fips140_resource_list(), &ctx), CVC_OK);
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SelfTestFaultTest,
                         ::testing::Values("sha1", "sha256", "aes128", "rsa"));

// The machine's OpenSSL configuration is not the library's: one that names a
// provider OpenSSL cannot load (which makes OpenSSL's default start-up fail,
// and every digest after it) leaves the self-tests and digests working. Run
// in a fresh process, since OpenSSL starts once per process.
TEST_F(LibraryTest, TheMachinesOpensslConfigurationIsNotUsed) {
  const std::filesystem::path config = dir_ / "openssl.cnf";
  // The config's own meaning is given in the comment above the test. It is only written to the
  // test directory and pointed to by OPENSSL_CONF.
  vexa::testkit::WriteAll(config,
                          "openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
                          "missing = missing_sect\n[missing_sect]\nactivate = 1\n");
  setenv("OPENSSL_CONF", config.c_str(), 1);
  // The threadsafe style re-runs the test binary for the child, so OpenSSL starts up there under
  // the new OPENSSL_CONF.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failing step exits with its own code (2 for load, 3 for digest creation, 4 for hashing, 5
  // for a wrong digest), so the exit code shows where it broke. Only 0 passes.
  EXPECT_EXIT(
      {
        cvc_lib_ctx* fips = LoadWith(api().cvc_get_fips140_resource_list());
        if (fips == nullptr) std::_Exit(2);
        cvc_digest* digest = nullptr;
        if (api().cvc_DIGEST_new(fips, CVC_DIGEST_SHA256, &digest) != CVC_OK) std::_Exit(3);
        Bytes out(32);
        uint32_t length = 32;
        if (api().cvc_DIGEST_buffer(digest, "abc", 3, out.data(), &length) != CVC_OK)
          std::_Exit(4);
        if (Hex(out) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
          std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Unset after the child has run, so later tests see the machine's normal environment.
  unsetenv("OPENSSL_CONF");
}

// Unload refuses while any handle of the context is alive, and the context
// stays usable.
TEST_F(LibraryTest, UnloadRefusesWhileHandlesAreAlive) {
  // The key pair is made and exported before ctx exists, so the only handles ctx holds are the
  // ones created below.
  Bytes rsaPrivate = ExportKey(RsaPair().priv);
  cvc_lib_ctx* ctx = LoadWith(api().cvc_get_default_resource_list());
  ASSERT_NE(ctx, nullptr);
  cvc_item* item = NewItem(rsaPrivate);
  cvc_key* rsa = nullptr;
  ASSERT_EQ(api().cvc_RKEY_asym_import(ctx, item, CVC_KEY_FORMAT_RSA, CVC_KEY_KIND_PRIVATE, 2048,
                                       CVC_KEY_ALG_RSA, &rsa),
            CVC_OK);
  Bytes raw = RandomBytes(16, 2);
  ASSERT_EQ(api().cvc_ITEM_set_data(item, raw.data(), 16), CVC_OK);
  cvc_key* aes = nullptr;
  ASSERT_EQ(api().cvc_RKEY_sym_import(ctx, item, CVC_CIPHER_AES128, &aes), CVC_OK);
  api().cvc_ITEM_free(item);

  cvc_digest* digest = nullptr;
  cvc_cipher* cipher = nullptr;
  cvc_sign* sign = nullptr;
  ASSERT_EQ(api().cvc_DIGEST_new(ctx, CVC_DIGEST_SHA1, &digest), CVC_OK);
  ASSERT_EQ(api().cvc_CIPHER_new(ctx, aes, CVC_CIPHER_AES128, 0, 0, 1, &cipher), CVC_OK);
  ASSERT_EQ(api().cvc_SIGN_new(ctx, rsa, CVC_SIGN_FIPS, &sign), CVC_OK);

  // Freed one after another; until the last is gone the unload is refused
  // and the context stays usable.
  std::vector<std::pair<const char*, std::function<int32_t()>>> frees = {
      {"rsa key", [&] { return api().cvc_RKEY_free(ctx, rsa); }},
      {"aes key", [&] { return api().cvc_RKEY_free(ctx, aes); }},
      {"digest", [&] { return api().cvc_DIGEST_free(digest); }},
  };
  // The unload is tried before each free, so it is refused with three, then two, then one of these
  // handles left. After the loop, the cipher and signature handles still hold the context.
  for (auto& [what, free] : frees) {
    SCOPED_TRACE(what);
    EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_E_REFUSED);
    cvc_digest* probe = nullptr;
    // A new digest is made and freed in each round, showing the refused unload left the context
    // working and that freeing the probe does not leave a handle behind.
    EXPECT_EQ(api().cvc_DIGEST_new(ctx, CVC_DIGEST_SHA256, &probe), CVC_OK);
    EXPECT_EQ(api().cvc_DIGEST_free(probe), CVC_OK);
    EXPECT_EQ(free(), CVC_OK);
  }
  // Cipher and signature handles outlive the keys they were made from.
  Bytes sig(256);
  uint32_t length = 256;
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(sign, "x", 1, sig.data(), &length), CVC_OK);
  Bytes out(32);
  length = 32;
  // Three bytes of input come out as 16, one AES block, after the AES key has been freed.
  EXPECT_EQ(api().cvc_CIPHER_encrypt_buffer(cipher, "abc", 3, out.data(), &length), CVC_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_E_REFUSED);
  EXPECT_EQ(api().cvc_SIGN_free(sign), CVC_OK);
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_E_REFUSED);
  EXPECT_EQ(api().cvc_CIPHER_free(cipher), CVC_OK);
  // The refused unloads are the ones that log this message.
  EXPECT_TRUE(Logged("handles are still open"));
  // The cipher was the last live handle, so the unload now succeeds.
  EXPECT_EQ(api().cvc_LIB_unload(ctx), CVC_OK);
}

TEST_F(LibraryTest, ItemsCopyTheirData) {
  Bytes data = ToBytes("secret key bytes");
  cvc_item* item = NewItem(data);
  data[0] = 'X';  // the item keeps its own copy
  EXPECT_EQ(ItemBytes(item), ToBytes("secret key bytes"));

  // A null pointer with length 0 is accepted and empties the item.
  EXPECT_EQ(api().cvc_ITEM_set_data(item, nullptr, 0), CVC_OK);
  // The length is seeded with 99 so the check proves cvc_ITEM_get_len wrote 0.
  uint32_t length = 99;
  EXPECT_EQ(api().cvc_ITEM_get_len(item, &length), CVC_OK);
  EXPECT_EQ(length, 0u);
  // A null data pointer is accepted only while the item is empty. Once it holds "abcd", the same
  // call is refused.
  EXPECT_EQ(api().cvc_ITEM_get_data(item, nullptr), CVC_OK);

  // A null pointer with a nonzero length is refused.
  EXPECT_EQ(api().cvc_ITEM_set_data(item, nullptr, 4), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_ITEM_set_data(item, "abcd", 4), CVC_OK);
  EXPECT_EQ(api().cvc_ITEM_get_data(item, nullptr), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_ITEM_get_len(item, nullptr), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_ITEM_free(item), CVC_OK);

  EXPECT_EQ(api().cvc_ITEM_new(nullptr), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_ITEM_free(nullptr), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_ITEM_set_data(nullptr, "a", 1), CVC_E_BAD_ARGUMENT);
}

TEST_F(LibraryTest, HandlesOfAnotherTypeAreRefused) {
  cvc_digest* digest = nullptr;
  ASSERT_EQ(api().cvc_DIGEST_new(Ctx(), CVC_DIGEST_SHA256, &digest), CVC_OK);
  uint32_t value = 0;
  // The digest handle is passed as each other handle type. Each call is refused rather than acting
  // on the wrong object, and the digest still frees normally afterwards.
  EXPECT_EQ(api().cvc_CIPHER_get_info(reinterpret_cast<cvc_cipher*>(digest), 3, &value),
            CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_SIGN_free(reinterpret_cast<cvc_sign*>(digest)), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_ITEM_free(reinterpret_cast<cvc_item*>(digest)), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_LIB_unload(reinterpret_cast<cvc_lib_ctx*>(digest)), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_DIGEST_free(digest), CVC_OK);
}

// Outside text reaches the logger only as the argument of "%s", so a name
// with format directives is printed, not interpreted.
TEST_F(LibraryTest, LoggerGetsTextOnlyAsAnArgument) {
  int32_t status = 0;
  // The name is refused, and it is still written to the log as text.
  EXPECT_EQ(api().cvc_RKEY_persist_exists(Ctx(), "../%s%n%x", &status), CVC_E_BAD_ARGUMENT);
  // The mutex stays held for the whole scan of LogLines.
  std::lock_guard<std::mutex> lock(LogMutex());
  ASSERT_FALSE(LogLines().empty());
  bool sawName = false;
  for (const LogLine& line : LogLines()) {
    EXPECT_EQ(line.format, "%s");
    // The check treats CVC_LOG_ERROR as the lowest level and CVC_LOG_DEBUG as the highest, so
    // every logged level must fall between them.
    EXPECT_GE(line.level, CVC_LOG_ERROR);
    EXPECT_LE(line.level, CVC_LOG_DEBUG);
    if (line.text.find("../%s%n%x") != std::string::npos) {
      sawName = true;
      // The line carrying the refused name must be logged at CVC_LOG_ERROR.
      EXPECT_EQ(line.level, CVC_LOG_ERROR);
    }
  }
  EXPECT_TRUE(sawName);
}

TEST_F(LibraryTest, NoLoggerMeansNoLogging) {
  // With the callback cleared, the refused empty name below must leave LogLines empty.
  api().cvc_LIB_set_logger_cb(nullptr);
  int32_t status = 0;
  EXPECT_EQ(api().cvc_RKEY_persist_exists(Ctx(), "", &status), CVC_E_BAD_ARGUMENT);
  std::lock_guard<std::mutex> lock(LogMutex());
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace cryptolib_test
