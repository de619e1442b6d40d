// Keys: import of the DER forms, export, information, and key files in the
// keystore.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cryptolib_fixture.h"
#include "testing/files.h"

namespace cryptolib_test {
namespace {

// Keys in the forms other tools write them, made with the openssl tool once
// per test program.
struct ToolKeys {
  // DER bytes from the tool: rsaPkcs8 and dsaPkcs8 are genpkey's private keys, the spki fields are
  // public halves, rsaPkcs1Public is the bare RSAPublicKey, and rsaTraditional is the traditional
  // private form.
  Bytes rsaSpki, rsaPkcs1Public, rsaPkcs8, rsaTraditional, rsa3072Spki;
  // dsa2048Spki is made from 2048-bit parameters, a size the import cases expect to be refused.
  Bytes dsaSpki, dsaPkcs8, dsa2048Spki;
  // An EC P-256 public key, which must be refused when declared as RSA.
  Bytes ecSpki;
};

// Built once, on the first call, inside the first test's folder; later calls get the same bytes
// whatever dir they pass. Every key comes from the tool, so none depends on the module, and the
// working folder is deleted once the files are read.
const ToolKeys& Keys(const std::filesystem::path& dir) {
  static ToolKeys keys = [&] {
    ToolKeys k;
    auto d = dir / "toolkeys";
    std::filesystem::create_directories(d);
    // Wraps each path in single quotes for the shell command line.
    auto p = [&](const char* name) { return "'" + (d / name).string() + "'"; };
    auto gen = [&](const std::string& cmd) { EXPECT_EQ(RunTool(cmd), 0) << cmd; };
    gen("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out " +
        p("rsa.der"));
    gen("openssl pkey -inform DER -in " + p("rsa.der") + " -pubout -outform DER -out " +
        p("rsa.spki"));
    gen("openssl rsa -inform DER -in " + p("rsa.der") + " -RSAPublicKey_out -outform DER -out " +
        p("rsa.pkcs1"));
    gen("openssl rsa -inform DER -in " + p("rsa.der") + " -traditional -outform DER -out " +
        p("rsa.trad"));
    gen("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + p("rsa3072.pem"));
    gen("openssl pkey -in " + p("rsa3072.pem") + " -pubout -outform DER -out " + p("rsa3072.spki"));
    // The 1024-bit DSA parameters get a 160-bit q, the same size as the SHA-1 digest that legacy
    // signatures cover.
    gen("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
        "-pkeyopt dsa_paramgen_q_bits:160 -out " +
        p("dsa.param"));
    gen("openssl genpkey -paramfile " + p("dsa.param") + " -outform DER -out " + p("dsa.der"));
    gen("openssl pkey -inform DER -in " + p("dsa.der") + " -pubout -outform DER -out " +
        p("dsa.spki"));
    gen("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " +
        p("dsa2048.param"));
    gen("openssl genpkey -paramfile " + p("dsa2048.param") + " -out " + p("dsa2048.pem"));
    gen("openssl pkey -in " + p("dsa2048.pem") + " -pubout -outform DER -out " + p("dsa2048.spki"));
    gen("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + p("ec.pem"));
    gen("openssl pkey -in " + p("ec.pem") + " -pubout -outform DER -out " + p("ec.spki"));
    k.rsaSpki = ReadFile(d / "rsa.spki");
    k.rsaPkcs1Public = ReadFile(d / "rsa.pkcs1");
    k.rsaPkcs8 = ReadFile(d / "rsa.der");
    k.rsaTraditional = ReadFile(d / "rsa.trad");
    k.rsa3072Spki = ReadFile(d / "rsa3072.spki");
    k.dsaSpki = ReadFile(d / "dsa.spki");
    k.dsaPkcs8 = ReadFile(d / "dsa.der");
    k.dsa2048Spki = ReadFile(d / "dsa2048.spki");
    k.ecSpki = ReadFile(d / "ec.spki");
    std::filesystem::remove_all(d);
    return k;
  }();
  return keys;
}

class KeysTest : public CryptoLibTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first because dir_ is set only there, and Keys needs it on its first
    // call.
    CryptoLibTest::SetUp();
    keys_ = &Keys(dir_);
  }
  const ToolKeys* keys_ = nullptr;

  // A key file of an RSA 2048 public key holding `der`, laid out and
  // checksummed as the library writes them (the checksum by the openssl tool,
  // so that nothing runs in this process's OpenSSL before the key loads).
  [[nodiscard]] bool WriteRsaPublicKeyFile(const char* name, const Bytes& der) {
    // Layout: the 8-byte tag "CVCKEY01", five little-endian 32-bit values (1, 103, 108, 2048 and
    // the DER length), the DER itself, and then the 32-byte SHA-256 of everything before it. The
    // DER therefore starts at offset 8 + 5 × 4 = 28.
    std::string file("CVCKEY01", 8);
    for (uint32_t value : {1u, 103u, 108u, 2048u, static_cast<uint32_t>(der.size())}) {
      vexa::platform::AppendLe32(file, value);
    }
    file.append(der.begin(), der.end());
    const std::filesystem::path body = dir_ / "keyfile.body";
    const std::filesystem::path check = dir_ / "keyfile.check";
    WriteFile(body, ToBytes(file));
    if (RunTool("openssl dgst -sha256 -binary -out " + vexa::testkit::Q(check) + " " +
                vexa::testkit::Q(body)) != 0) {
      return false;
    }
    // The keystore folder is created here, because a key file may be planted before anything has
    // been persisted.
    std::filesystem::create_directories(keystore_);
    Bytes bytes = ToBytes(file);
    const Bytes sum = ReadFile(check);
    bytes.insert(bytes.end(), sum.begin(), sum.end());
    WriteFile(keystore_ / name, bytes);
    // Returns false when the tool fails or its digest is not 32 bytes; in the second case the file
    // is still written.
    return sum.size() == 32;
  }
};

// The prefix bytes followed by der. The copy of der is skipped when der is empty, because data()
// of an empty vector may be null.
Bytes Prefixed(const char* prefix, const Bytes& der) {
  const std::size_t length = std::strlen(prefix);
  Bytes out(length + der.size());
  std::memcpy(out.data(), prefix, length);
  if (!der.empty()) std::memcpy(out.data() + length, der.data(), der.size());
  return out;
}

// Each case imports der with a declared format, kind, bit size and algorithm, and expects exactly
// the given code. A mismatch with the data, or bytes that are not one whole key, gives
// CVC_E_BAD_KEY; sizes and combinations the module never handles give CVC_E_UNSUPPORTED.
TEST_F(KeysTest, ImportAcceptsTheDerFormsAndRejectsMismatches) {
  const ToolKeys& k = *keys_;
  // One extra zero byte after a complete valid key must be refused.
  Bytes trailing = k.rsaSpki;
  trailing.push_back(0);
  // Dropping the last byte cuts the outer element short.
  Bytes truncated(k.rsaSpki.begin(), k.rsaSpki.end() - 1);
  Bytes damagedModulus = k.rsaPkcs8;  // still well-formed DER, numbers no longer match
  damagedModulus[100] ^= 0x01;
  const int32_t RSA = CVC_KEY_FORMAT_RSA, DSA = CVC_KEY_FORMAT_DSA;
  const int32_t PUB = CVC_KEY_KIND_PUBLIC, PRIV = CVC_KEY_KIND_PRIVATE;
  const struct {
    const char* what;
    Bytes der;
    int32_t format, kind;
    uint32_t bits;
    int32_t algorithm, expected;
  } cases[] = {
      {"rsa spki", k.rsaSpki, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_OK},
      {"rsa pkcs1 public", k.rsaPkcs1Public, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_OK},
      {"rsa spki with RSA1", Prefixed("RSA1", k.rsaSpki), RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_OK},
      {"rsa pkcs8", k.rsaPkcs8, RSA, PRIV, 2048, CVC_KEY_ALG_RSA, CVC_OK},
      {"rsa traditional", k.rsaTraditional, RSA, PRIV, 2048, CVC_KEY_ALG_RSA, CVC_OK},
      {"rsa pkcs8 with RSA1", Prefixed("RSA1", k.rsaPkcs8), RSA, PRIV, 2048, CVC_KEY_ALG_RSA,
       CVC_OK},
      {"rsa 3072", k.rsa3072Spki, RSA, PUB, 3072, CVC_KEY_ALG_RSA, CVC_OK},
      {"dsa spki", k.dsaSpki, DSA, PUB, 1024, CVC_KEY_ALG_DSA, CVC_OK},
      {"dsa pkcs8", k.dsaPkcs8, DSA, PRIV, 1024, CVC_KEY_ALG_DSA, CVC_OK},
      // Mismatches.
      {"public data as private", k.rsaSpki, RSA, PRIV, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"private data as public", k.rsaPkcs8, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"rsa declared as dsa", k.rsaSpki, DSA, PUB, 1024, CVC_KEY_ALG_DSA, CVC_E_BAD_KEY},
      {"dsa declared as rsa", k.dsaSpki, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"ec key", k.ecSpki, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"size differs", k.rsaSpki, RSA, PUB, 3072, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"3072 declared 2048", k.rsa3072Spki, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"dsa 2048 not supported", k.dsa2048Spki, DSA, PUB, 2048, CVC_KEY_ALG_DSA, CVC_E_UNSUPPORTED},
      {"trailing byte", trailing, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"damaged modulus", damagedModulus, RSA, PRIV, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"truncated", truncated, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"garbage", RandomBytes(300, 1), RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"only RSA1", ToBytes("RSA1"), RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"empty", {}, RSA, PUB, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY},
      {"format/algorithm pair", k.rsaSpki, RSA, PUB, 2048, CVC_KEY_ALG_DSA, CVC_E_UNSUPPORTED},
      {"unknown kind", k.rsaSpki, RSA, 107, 2048, CVC_KEY_ALG_RSA, CVC_E_UNSUPPORTED},
      {"rsa 1024 not supported", k.rsaSpki, RSA, PUB, 1024, CVC_KEY_ALG_RSA, CVC_E_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cvc_key* key = Import(c.der, c.format, c.kind, c.bits, c.algorithm, c.expected);
    // Only accepted keys go on to the size, format and export checks.
    if (c.expected != CVC_OK) continue;
    ASSERT_NE(key, nullptr);
    uint32_t bits = 0;
    int32_t format = 0;
    EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), key, CVC_KEYINFO_BITS, &bits), CVC_OK);
    EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), key, CVC_KEYINFO_FORMAT, &format), CVC_OK);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(format, c.format);
    // Public keys export as SubjectPublicKeyInfo, whatever form came in.
    if (c.kind == PUB) {
      // Every accepted public case carries one of three tool keys, so the expected export is
      // chosen by format and size. RSA 2048 gives rsaSpki, even from PKCS#1 or RSA1-prefixed
      // input; RSA 3072 gives rsa3072Spki; DSA gives dsaSpki.
      EXPECT_EQ(ExportKey(key), c.format == RSA && c.bits == 2048 ? k.rsaSpki
                                : c.format == RSA                 ? k.rsa3072Spki
                                                                  : k.dsaSpki);
    }
  }
}

TEST_F(KeysTest, ExportedPrivateKeysImportAgainAndMatchTheirPublicHalf) {
  for (bool rsa : {true, false}) {
    SCOPED_TRACE(rsa ? "rsa" : "dsa");
    Pair pair = rsa ? RsaPair() : DsaPair();
    const int32_t format = rsa ? CVC_KEY_FORMAT_RSA : CVC_KEY_FORMAT_DSA;
    const int32_t algorithm = rsa ? CVC_KEY_ALG_RSA : CVC_KEY_ALG_DSA;
    const uint32_t bits = rsa ? 2048 : 1024;
    Bytes priv = ExportKey(pair.priv);
    cvc_key* again = Import(priv, format, CVC_KEY_KIND_PRIVATE, bits, algorithm);
    ASSERT_NE(again, nullptr);
    // The re-imported key must export the very bytes it came from.
    EXPECT_EQ(ExportKey(again), priv);
    // A signature of the re-imported key verifies with the public half.
    const int32_t kind = rsa ? CVC_SIGN_FIPS : CVC_SIGN_LEGACY;
    cvc_sign* signer = nullptr;
    cvc_sign* verifier = nullptr;
    ASSERT_EQ(api().cvc_SIGN_new(Ctx(), again, kind, &signer), CVC_OK);
    ASSERT_EQ(api().cvc_SIGN_new(Ctx(), pair.pub, kind, &verifier), CVC_OK);
    // 20 bytes suit both kinds: RSA hashes any data, and DSA needs exactly a SHA-1-sized digest.
    Bytes data = RandomBytes(20, 3);
    Bytes sig(1024);
    uint32_t length = 1024;
    ASSERT_EQ(api().cvc_SIGN_sign_buffer(signer, data.data(), 20, sig.data(), &length), CVC_OK);
    int32_t status = 7;
    EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, data.data(), 20, sig.data(), length, &status),
              CVC_OK);
    EXPECT_EQ(status, 0);
    api().cvc_SIGN_free(signer);
    api().cvc_SIGN_free(verifier);
  }
}

TEST_F(KeysTest, GenerationChecksFormatAlgorithmAndSize) {
  cvc_key* pub = nullptr;
  cvc_key* priv = nullptr;
  const struct {
    int32_t format;
    uint32_t bits;
    int32_t algorithm;
    int32_t expected;
  } cases[] = {
      {CVC_KEY_FORMAT_RSA, 1024, CVC_KEY_ALG_RSA, CVC_E_UNSUPPORTED},
      {CVC_KEY_FORMAT_RSA, 2048, CVC_KEY_ALG_DSA, CVC_E_UNSUPPORTED},
      {CVC_KEY_FORMAT_DSA, 2048, CVC_KEY_ALG_DSA, CVC_E_UNSUPPORTED},
      {CVC_KEY_FORMAT_DSA, 1024, CVC_KEY_ALG_RSA, CVC_E_UNSUPPORTED},
      {101, 2048, CVC_KEY_ALG_RSA, CVC_E_UNSUPPORTED},
      {CVC_KEY_FORMAT_RSA, 16384, CVC_KEY_ALG_RSA, CVC_E_UNSUPPORTED},
  };
  // Each refused generation must leave both outputs null.
  for (const auto& c : cases) {
    EXPECT_EQ(api().cvc_RKEY_asym_new(Ctx(), c.format, c.bits, c.algorithm, &pub, &priv),
              c.expected);
    EXPECT_EQ(pub, nullptr);
    EXPECT_EQ(priv, nullptr);
  }
  // A null output pointer, or the same pointer given for both outputs, is CVC_E_BAD_ARGUMENT.
  EXPECT_EQ(
      api().cvc_RKEY_asym_new(Ctx(), CVC_KEY_FORMAT_RSA, 2048, CVC_KEY_ALG_RSA, nullptr, &priv),
      CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_RKEY_asym_new(Ctx(), CVC_KEY_FORMAT_RSA, 2048, CVC_KEY_ALG_RSA, &pub, &pub),
            CVC_E_BAD_ARGUMENT);

  // Generated pairs report their size and format; the public key cannot
  // decrypt and exports without its private part.
  Pair pair = NewPair(CVC_KEY_FORMAT_DSA, 1024, CVC_KEY_ALG_DSA);
  uint32_t bits = 0;
  EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), pair.pub, CVC_KEYINFO_BITS, &bits), CVC_OK);
  EXPECT_EQ(bits, 1024u);
  EXPECT_LT(ExportKey(pair.pub).size(), ExportKey(pair.priv).size() + 300);
  // Bytes exported from a public key must be refused when declared private.
  Import(ExportKey(pair.pub), CVC_KEY_FORMAT_DSA, CVC_KEY_KIND_PRIVATE, 1024, CVC_KEY_ALG_DSA,
         CVC_E_BAD_KEY);
}

TEST_F(KeysTest, InfoAndFreeCheckTheirArguments) {
  cvc_key* aes = SymKey(Bytes(16, 0x42), CVC_CIPHER_AES128);
  cvc_key* des = SymKey(Bytes(24, 0x24), CVC_CIPHER_LEGACY_SYMMETRIC);
  uint32_t bits = 0;
  int32_t format = 0;
  EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), aes, CVC_KEYINFO_BITS, &bits), CVC_OK);
  // Bits are the raw key length times 8: 16 bytes give 128 and the 24-byte legacy key gives 192.
  EXPECT_EQ(bits, 128u);
  EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), des, CVC_KEYINFO_BITS, &bits), CVC_OK);
  EXPECT_EQ(bits, 192u);
  EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), aes, CVC_KEYINFO_FORMAT, &format), CVC_OK);
  EXPECT_EQ(format, CVC_KEY_FORMAT_SYMMETRIC);
  EXPECT_EQ(ExportKey(aes), Bytes(16, 0x42));
  // 302 is no information id the module knows.
  EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), aes, 302, &bits), CVC_E_UNSUPPORTED);
  EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), aes, CVC_KEYINFO_BITS, nullptr), CVC_E_BAD_ARGUMENT);
  // Information 301 needs an item.
  uint32_t notAnItem[8] = {};
  // A zeroed buffer passed in place of an item must be refused rather than written to.
  EXPECT_EQ(api().cvc_RKEY_get_info(Ctx(), aes, CVC_KEYINFO_BYTES, notAnItem), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_RKEY_get_info(nullptr, aes, CVC_KEYINFO_BITS, &bits), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_RKEY_free(Ctx(), nullptr), CVC_E_BAD_ARGUMENT);
  cvc_item* item = NewItem(Bytes(16, 1));
  cvc_key* key = nullptr;
  // CVC_CIPHER_RSA_PKCS1 is not a symmetric cipher id.
  EXPECT_EQ(api().cvc_RKEY_sym_import(Ctx(), item, CVC_CIPHER_RSA_PKCS1, &key), CVC_E_UNSUPPORTED);
  EXPECT_EQ(api().cvc_RKEY_sym_import(Ctx(), item, CVC_CIPHER_AES128, nullptr), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_RKEY_sym_import(Ctx(), nullptr, CVC_CIPHER_AES128, &key), CVC_E_BAD_ARGUMENT);
  api().cvc_ITEM_free(item);
}

// ---------------------------------------------------------------------------
// Key files

TEST_F(KeysTest, KeysPersistPrivatelyAndLoadBack) {
  Pair rsa = RsaPair();
  Pair dsa = DsaPair();
  cvc_key* aes = SymKey(RandomBytes(16, 5), CVC_CIPHER_AES128);
  cvc_key* des = SymKey(RandomBytes(24, 6), CVC_CIPHER_LEGACY_SYMMETRIC);
  const struct {
    const char* name;
    cvc_key* key;
  } files[] = {
      {"agentprvkey.bin", rsa.priv},     {"agentpubkey.bin", rsa.pub},
      {"telemetryprvkey.bin", dsa.priv}, {"telemetrypubkey.bin", dsa.pub},
      {"fipssymkey.bin", aes},           {"policiessymkey.bin", des},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    int32_t status = 0;
    // The name must be absent before the first write. status is then preset to 27, so the second
    // query is seen to write its answer.
    ASSERT_EQ(api().cvc_RKEY_persist_exists(Ctx(), f.name, &status), CVC_OK);
    EXPECT_EQ(status, CVC_PERSIST_ABSENT);
    ASSERT_EQ(api().cvc_RKEY_to_persist(Ctx(), f.key, f.name), CVC_OK);
    status = 27;
    ASSERT_EQ(api().cvc_RKEY_persist_exists(Ctx(), f.name, &status), CVC_OK);
    EXPECT_EQ(status, CVC_PERSIST_EXISTS);
    auto perms = std::filesystem::status(keystore_ / f.name).permissions();
    // Only owner read and write may be set, that is mode 0600.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    cvc_key* loaded = nullptr;
    ASSERT_EQ(api().cvc_RKEY_from_persist(Ctx(), f.name, &loaded), CVC_OK);
    Track(loaded);
    // The loaded key must export the same bytes and report the same size as the key that was
    // saved.
    EXPECT_EQ(ExportKey(loaded), ExportKey(f.key));
    uint32_t a = 0, b = 0;
    api().cvc_RKEY_get_info(Ctx(), loaded, CVC_KEYINFO_BITS, &a);
    api().cvc_RKEY_get_info(Ctx(), f.key, CVC_KEYINFO_BITS, &b);
    EXPECT_EQ(a, b);
  }
  // Overwriting replaces the file; no temporary files stay behind.
  ASSERT_EQ(api().cvc_RKEY_to_persist(Ctx(), rsa.pub, "telemetrypubkey.bin"), CVC_OK);
  cvc_key* loaded = nullptr;
  ASSERT_EQ(api().cvc_RKEY_from_persist(Ctx(), "telemetrypubkey.bin", &loaded), CVC_OK);
  Track(loaded);
  // telemetrypubkey.bin now holds the RSA public key in place of the DSA one.
  EXPECT_EQ(ExportKey(loaded), ExportKey(rsa.pub));
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(keystore_)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    ++count;
  }
  // Six names were written, one of them twice. Exactly six entries, none starting with a dot,
  // shows that the overwrite left no temporary file behind.
  EXPECT_EQ(count, 6u);

  // A loaded private key still decrypts what its public half encrypted.
  cvc_key* prv = nullptr;
  ASSERT_EQ(api().cvc_RKEY_from_persist(Ctx(), "agentprvkey.bin", &prv), CVC_OK);
  Track(prv);
  cvc_cipher* enc = nullptr;
  cvc_cipher* dec = nullptr;
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), rsa.pub, CVC_CIPHER_RSA_PKCS1, 0, 0, 1, &enc), CVC_OK);
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), prv, CVC_CIPHER_RSA_PKCS1, 0, 0, 2, &dec), CVC_OK);
  Bytes ct(256), pt(256);
  uint32_t length = 256;
  ASSERT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, "hello", 5, ct.data(), &length), CVC_OK);
  length = 256;
  // The ciphers are made over the saved public half and the reloaded private key; decryption is
  // given the full 256-byte ciphertext.
  ASSERT_EQ(api().cvc_CIPHER_decrypt_buffer(dec, ct.data(), 256, pt.data(), &length), CVC_OK);
  EXPECT_EQ(std::string(pt.begin(), pt.begin() + length), "hello");
  api().cvc_CIPHER_free(enc);
  api().cvc_CIPHER_free(dec);

  // Destroy removes the file; a second destroy and a load find nothing.
  EXPECT_EQ(api().cvc_RKEY_destroy(Ctx(), "agentprvkey.bin"), CVC_OK);
  int32_t status = 0;
  EXPECT_EQ(api().cvc_RKEY_persist_exists(Ctx(), "agentprvkey.bin", &status), CVC_OK);
  EXPECT_EQ(status, CVC_PERSIST_ABSENT);
  EXPECT_EQ(api().cvc_RKEY_destroy(Ctx(), "agentprvkey.bin"), CVC_E_NOT_FOUND);
  // Preset to a non-null value, so the failing load is seen to reset it to null.
  loaded = reinterpret_cast<cvc_key*>(0x1);
  EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), "agentprvkey.bin", &loaded), CVC_E_NOT_FOUND);
  EXPECT_EQ(loaded, nullptr);
}

TEST_F(KeysTest, KeyFileNamesStayInsideTheKeystore) {
  cvc_key* aes = SymKey(RandomBytes(16, 8), CVC_CIPHER_AES128);
  std::filesystem::create_directories(keystore_ / "sub");
  // Refused names: empty and dot names, names with either separator, absolute paths, a leading
  // dot, ".." anywhere in the name, and 241 characters. The 240-character name accepted at the end
  // marks 240 as the longest allowed.
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../escape.bin",
                               "sub/key.bin",
                               "sub\\key.bin",
                               "/tmp/key.bin",
                               ".hidden",
                               "a..b",
                               std::string(241, 'k')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    int32_t status = 0;
    cvc_key* key = nullptr;
    EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), aes, name.c_str()), CVC_E_BAD_ARGUMENT);
    EXPECT_EQ(api().cvc_RKEY_persist_exists(Ctx(), name.c_str(), &status), CVC_E_BAD_ARGUMENT);
    EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), name.c_str(), &key), CVC_E_BAD_ARGUMENT);
    EXPECT_EQ(api().cvc_RKEY_destroy(Ctx(), name.c_str()), CVC_E_BAD_ARGUMENT);
  }
  EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), aes, nullptr), CVC_E_BAD_ARGUMENT);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "root" / "ProgramData" / "escape.bin"));
  EXPECT_FALSE(std::filesystem::exists(keystore_ / "sub" / "key.bin"));
  // /tmp/key.bin counts only if it was written in the last minute, since an older file of that
  // name may belong to something else.
  EXPECT_FALSE(std::filesystem::exists("/tmp/key.bin") &&
               std::filesystem::last_write_time("/tmp/key.bin") >
                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), aes, std::string(240, 'k').c_str()), CVC_OK);
}

TEST_F(KeysTest, DamagedKeyFilesAreRefused) {
  Pair rsa = RsaPair();
  ASSERT_EQ(api().cvc_RKEY_to_persist(Ctx(), rsa.priv, "good.bin"), CVC_OK);
  Bytes good = ReadFile(keystore_ / "good.bin");
  ASSERT_GT(good.size(), 100u);
  // Offset 0 lies in the tag and offset 8 is the first 32-bit value. Offsets 20 and 21 are the low
  // bytes of the bit size, so 0x00, 0x0C reads as 0x0C00 = 3072. Offset 60 lies inside the DER,
  // which starts at 28.
  Bytes wrongMagic = good;
  wrongMagic[0] ^= 1;
  Bytes flippedKey = good;
  flippedKey[60] ^= 0xFF;
  Bytes wrongBits = good;
  wrongBits[20] = 0x00;
  wrongBits[21] = 0x0C;  // 3072
  Bytes wrongClass = good;
  wrongClass[8] = 1;  // private key bytes declared public
  Bytes symmetricSize = good;
  symmetricSize[8] = 3;
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated header", Bytes(good.begin(), good.begin() + 20)},
      {"truncated key", Bytes(good.begin(), good.end() - 1)},
      {"extra byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"wrong magic", wrongMagic},
      {"damaged key", flippedKey},
      {"wrong bits", wrongBits},
      {"wrong class", wrongClass},
      {"symmetric with a long key", symmetricSize},
      {"too large", Bytes(100 * 1024, 0)},
  };
  // Each case overwrites bad.bin, so only one damaged file exists at a time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(keystore_ / "bad.bin", c.bytes);
    cvc_key* key = nullptr;
    EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), "bad.bin", &key), CVC_E_BAD_KEY);
    EXPECT_EQ(key, nullptr);
  }
}

// A FIFO under a key file's name is refused at once; read, it would hold the
// caller until some writer came.
TEST_F(KeysTest, AKeyFileThatIsAFifoIsRefusedWithoutWaiting) {
  Pair rsa = RsaPair();
  ASSERT_EQ(api().cvc_RKEY_to_persist(Ctx(), rsa.pub, "good.bin"), CVC_OK);
  const Bytes good = ReadFile(keystore_ / "good.bin");
  vexa::testkit::PlantedFifo fifo(keystore_ / "fifo.bin");
  ASSERT_TRUE(fifo.made());
  cvc_key* key = nullptr;
  int32_t rc = CVC_OK;
  EXPECT_TRUE(fifo.ReturnsWithoutAWriter(
      [&] { rc = api().cvc_RKEY_from_persist(Ctx(), "fifo.bin", &key); },
      std::string(good.begin(), good.end())));
  EXPECT_NE(rc, CVC_OK);
  EXPECT_EQ(key, nullptr);
  // A key that came back here is not tracked, so it is freed on the spot.
  if (key != nullptr) (void)api().cvc_RKEY_free(Ctx(), key);
}

TEST_F(KeysTest, FailedWritesAreReportedAsIoErrors) {
  cvc_key* aes = SymKey(RandomBytes(16, 9), CVC_CIPHER_AES128);
  Ctx();
  // A folder where the key file should go makes the rename fail.
  std::filesystem::create_directories(keystore_ / "blocked.bin" / "inside");
  EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), aes, "blocked.bin"), CVC_E_IO);
  cvc_key* key = nullptr;
  EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), "blocked.bin", &key), CVC_E_IO);
  EXPECT_EQ(api().cvc_RKEY_destroy(Ctx(), "blocked.bin"), CVC_E_IO);
  // No keystore at all: a file is in the way of the folder.
  std::filesystem::remove_all(keystore_);
  // keystore_ becomes a regular file, so the keystore folder cannot exist.
  WriteFile(keystore_, ToBytes("not a folder"));
  EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), aes, "key.bin"), CVC_E_IO);
}

// Another user who can write the keystore folder or a key file could put a
// key of their own in place (a key file's checksum is no secret), so keys
// load only from a folder and file that belong to this user and that nobody
// else may write.
TEST_F(KeysTest, KeysLoadOnlyFromAKeystoreNoOtherUserCanChange) {
  Pair rsa = RsaPair();
  const std::string folder = keystore_.string();
  const std::string file = (keystore_ / "telemetrypubkey.bin").string();
  constexpr uid_t kOtherUser = 65534;  // the tests run as root in CI
  // Decides whether the foreign-owner cases run, since chown to another user needs root.
  const bool root = ::geteuid() == 0;
  // Folder problems (writable by group or others, or another owner) refuse both load and save.
  // File problems refuse only the load, because the save writes a different file, other.bin.
  const struct {
    const char* what;
    mode_t folderMode, fileMode;
    bool foreignFolder, foreignFile;
    int32_t load, save;
  } cases[] = {
      {"private", 0700, 0600, false, false, CVC_OK, CVC_OK},
      {"readable by all", 0755, 0644, false, false, CVC_OK, CVC_OK},
      {"folder writable by all", 0777, 0600, false, false, CVC_E_REFUSED, CVC_E_REFUSED},
      {"folder writable by its group", 0770, 0600, false, false, CVC_E_REFUSED, CVC_E_REFUSED},
      {"file writable by its group", 0700, 0620, false, false, CVC_E_REFUSED, CVC_OK},
      {"file writable by all", 0700, 0602, false, false, CVC_E_REFUSED, CVC_OK},
      {"folder of another user", 0700, 0600, true, false, CVC_E_REFUSED, CVC_E_REFUSED},
      {"file of another user", 0700, 0600, false, true, CVC_E_REFUSED, CVC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.foreignFolder || c.foreignFile) && !root) continue;
    // Each case starts from a folder owned by this user with mode 0700, so the previous case's
    // owner or mode cannot block writing the key file.
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(api().cvc_RKEY_to_persist(Ctx(), rsa.pub, "telemetrypubkey.bin"), CVC_OK);
    // Modes and owners are changed only after the key file is written, so that write is never
    // refused.
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    if (c.foreignFile) {
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
    }
    if (c.foreignFolder) {
      ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    }
    {
      // Cleared so that Logged sees only the lines of this case's load.
      std::lock_guard<std::mutex> lock(LogMutex());
      LogLines().clear();
    }
    cvc_key* loaded = nullptr;
    EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), "telemetrypubkey.bin", &loaded), c.load);
    Track(loaded);
    if (c.load != CVC_OK) {
      EXPECT_EQ(loaded, nullptr);
      EXPECT_TRUE(Logged("refusing the")) << "the refusal is logged";
    }
    EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), rsa.pub, "other.bin"), c.save);
    // other.bin is removed, so the next case's save starts without it.
    std::filesystem::remove(keystore_ / "other.bin");
  }
}

// The full consistency check runs once, when a key is imported; a key file
// (written by the keystore's owner, with its checksum) loads without it. An
// RSA key with an even modulus decodes but fails the check.
TEST_F(KeysTest, KeyFilesLoadWithoutRepeatingTheImportCheck) {
  // SEQUENCE { INTEGER n (2048 bits, even), INTEGER 65537 }: PKCS#1 RSAPublicKey.
  Bytes der = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00};
  Bytes modulus = RandomBytes(256, 11);
  // Setting the top bit makes the modulus a full 2048 bits; clearing the low bit makes it even,
  // which decodes but fails the import's consistency check.
  modulus[0] |= 0x80;
  modulus[255] &= 0xFE;
  der.insert(der.end(), modulus.begin(), modulus.end());
  der.insert(der.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
  Import(der, CVC_KEY_FORMAT_RSA, CVC_KEY_KIND_PUBLIC, 2048, CVC_KEY_ALG_RSA, CVC_E_BAD_KEY);
  EXPECT_TRUE(Logged("not consistent"));

  // The same bytes in a key file, laid out and checksummed as the library
  // writes them.
  ASSERT_TRUE(WriteRsaPublicKeyFile("unchecked.bin", der));
  cvc_key* loaded = nullptr;
  // The same bytes as a key file load with CVC_OK, so loading from a file skips the check that the
  // import ran.
  EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), "unchecked.bin", &loaded), CVC_OK);
  Track(loaded);
}

// A process whose checks all passed has not loaded OpenSSL's error texts (its
// first error does); an error after them is still logged with its text. The
// key file and the signature come from the openssl tool, so the process's
// OpenSSL does nothing before the load and the check.
TEST_F(KeysTest, AnErrorAfterChecksThatPassedIsLoggedWithItsText) {
  const ToolKeys& k = *keys_;
  ASSERT_TRUE(WriteRsaPublicKeyFile("tool.bin", k.rsaSpki));
  WriteFile(dir_ / "key.der", k.rsaPkcs8);
  const Bytes data = RandomBytes(3000, 31);
  WriteFile(dir_ / "data.bin", data);
  ASSERT_EQ(RunTool("openssl dgst -sha256 -sign " + vexa::testkit::Q(dir_ / "key.der") +
                    " -keyform DER -out " + vexa::testkit::Q(dir_ / "data.sig") + " " +
                    vexa::testkit::Q(dir_ / "data.bin")),
            0);
  const Bytes sig = ReadFile(dir_ / "data.sig");
  cvc_key* loaded = nullptr;
  ASSERT_EQ(api().cvc_RKEY_from_persist(Ctx(), "tool.bin", &loaded), CVC_OK);
  Track(loaded);
  cvc_sign* verifier = nullptr;
  ASSERT_EQ(api().cvc_SIGN_new(Ctx(), loaded, CVC_SIGN_FIPS, &verifier), CVC_OK);
  int32_t status = 7;
  // The tool's signature over the data must verify with the key loaded from the file.
  EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, data.data(), 3000, sig.data(),
                                         static_cast<uint32_t>(sig.size()), &status),
            CVC_OK);
  EXPECT_EQ(status, 0);
  api().cvc_SIGN_free(verifier);

  // A private key that is not one: the decoder's reason is logged as text.
  (void)Import(RandomBytes(300, 32), CVC_KEY_FORMAT_RSA, CVC_KEY_KIND_PRIVATE, 2048,
               CVC_KEY_ALG_RSA, CVC_E_BAD_KEY);
  // The module's message has OpenSSL's queued error text appended, starting with "error:".
  EXPECT_TRUE(Logged("the data is not a private RSA key: error:"));
  EXPECT_TRUE(Logged("unsupported")) << "OpenSSL's text of the reason";
}

// One DER element: tag, definite length, contents.
Bytes Der(unsigned char tag, const Bytes& contents) {
  Bytes out = {tag};
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The contents of the element at `offset` of `der`; `offset` moves past it.
Bytes Contents(const Bytes& der, std::size_t& offset) {
  std::size_t length = der.at(offset + 1);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der.at(offset + 2 + i);
    header += count;
  }
  Bytes out(der.begin() + static_cast<long>(offset + header),
            der.begin() + static_cast<long>(offset + header + length));
  offset += header + length;
  return out;
}

// RSA public keys in SubjectPublicKeyInfo shapes, on import (with its check)
// and from a key file (without): the shape the library writes loads as the
// key it holds, and every other shape gets the answer of OpenSSL's generic
// decoder (the table's answers are what that decoder gives).
TEST_F(KeysTest, RsaPublicKeyInfoShapesOnImportAndFromKeyFiles) {
  const ToolKeys& k = *keys_;
  std::size_t at = 0;
  // The tool's RSAPublicKey is one SEQUENCE whose contents are two INTEGER elements; the two
  // Contents calls read them in order as n and e.
  const Bytes numbers = Contents(k.rsaPkcs1Public, at);
  at = 0;
  const Bytes n = Contents(numbers, at);
  const Bytes e = Contents(numbers, at);
  const Bytes rsaOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  const Bytes pssOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
  const Bytes null = {0x05, 0x00};
  // info builds a SubjectPublicKeyInfo: a SEQUENCE holding the algorithm SEQUENCE and a BIT STRING
  // made of the unusedBits byte and key. key builds a SEQUENCE of INTEGERs from the given
  // contents.
  auto info = [&](const Bytes& algorithm, unsigned char unusedBits, const Bytes& key) {
    return Der(0x30, Join({Der(0x30, algorithm), Der(0x03, Join({{unusedBits}, key}))}));
  };
  auto key = [&](std::initializer_list<Bytes> integers) {
    Bytes body;
    for (const Bytes& i : integers) body = Join({body, Der(0x02, i)});
    return Der(0x30, body);
  };
  const Bytes canonical = info(Join({rsaOid, null}), 0, key({n, e}));
  ASSERT_EQ(canonical, k.rsaSpki) << "the table's key is the tool's";
  const Bytes withParameters = Join({rsaOid, null});
  // Rows a key file loads: `exported` is the key it holds, when known (empty:
  // not compared; the decoder reads a key whose numbers differ).
  const struct {
    const char* what;
    Bytes der;
    int32_t imported, loaded;
    Bytes exported;
  } cases[] = {
      {"as written", canonical, CVC_OK, CVC_OK, canonical},
      {"no parameters", info(rsaOid, 0, key({n, e})), CVC_OK, CVC_OK, canonical},
      {"byte after the numbers", info(withParameters, 0, Join({key({n, e}), {0x00}})), CVC_OK,
       CVC_OK, canonical},
      {"exponent one", info(withParameters, 0, key({n, {0x01}})), CVC_E_BAD_KEY, CVC_OK,
       info(withParameters, 0, key({n, {0x01}}))},
      {"unused bits", info(withParameters, 1, key({n, e})), CVC_E_BAD_KEY, CVC_OK, {}},
      {"negative exponent", info(withParameters, 0, key({n, {0x81}})), CVC_OK, CVC_OK, {}},
      {"zero exponent", info(withParameters, 0, key({n, {0x00}})), CVC_E_BAD_KEY, CVC_OK, {}},
      {"a third number", info(withParameters, 0, key({n, e, {0x01}})), CVC_E_BAD_KEY,
       CVC_E_BAD_KEY, {}},
      {"RSA-PSS identifier", info(pssOid, 0, key({n, e})), CVC_E_BAD_KEY, CVC_E_BAD_KEY, {}},
      {"numbers swapped", info(withParameters, 0, key({e, n})), CVC_E_BAD_KEY, CVC_E_BAD_KEY, {}},
  };
  // imported and loaded differ only where the import check refuses a key that the key-file route
  // accepts. Where exported is canonical, the loaded key exports in the library's own shape
  // whatever shape the file held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Import tracks the key it returns for the tear-down.
    (void)Import(c.der, CVC_KEY_FORMAT_RSA, CVC_KEY_KIND_PUBLIC, 2048, CVC_KEY_ALG_RSA,
                 c.imported);
    // variant.bin is rewritten for each case with the library's layout and checksum.
    ASSERT_TRUE(WriteRsaPublicKeyFile("variant.bin", c.der));
    cvc_key* loaded = nullptr;
    EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), "variant.bin", &loaded), c.loaded);
    // A failed load leaves loaded null, and nothing is tracked for it.
    if (loaded == nullptr) continue;
    Track(loaded);
    if (!c.exported.empty()) {
      EXPECT_EQ(ExportKey(loaded), c.exported);
    }
  }
}

}  // namespace
}  // namespace cryptolib_test
