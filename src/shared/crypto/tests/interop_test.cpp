// Interoperability with an independent implementation: signatures and
// ciphertexts of the openssl tool against the facade's.
#include "Objects.h"
#include "crypto_fixture.h"

namespace crypto_test {
namespace {

// The telemetry public key (type 8) is imported with its "RSA1" prefix under the FIPS override,
// and a signature the openssl tool made over SHA-256 with the matching private key must verify
// through a (8, 8, 0) signature object.
TEST_F(CryptoTest, ToolRsaSignaturesVerifyThroughTheFacade) {
  ASSERT_TRUE(Start(2, 0, 1));
  ASSERT_TRUE(Import(8, ToolRsaKey("t", true)));
  const std::string chunk = Random(3000, 8);
  WriteAll(dir_ / "chunk.bin", chunk);
  ASSERT_EQ(RunTool("openssl dgst -sha256 -sign " + Q(dir_ / "t.prv.der") + " -keyform DER -out " +
                    Q(dir_ / "sig.bin") + " " + Q(dir_ / "chunk.bin")),
            0);
  const std::string sig = ReadAll(dir_ / "sig.bin");
  ISignature* s = api_->createSignature(8, 8, 0);
  ASSERT_NE(s, nullptr);
  bool matched = false;
  EXPECT_TRUE(s->verify(chunk, sig, matched));
  EXPECT_TRUE(matched);
  // Flipping the low bit of the first, middle and last byte checks that the whole chunk is
  // covered; verify still returns true because the call ran, and only matched reports the
  // mismatch.
  for (std::size_t at : {std::size_t{0}, chunk.size() / 2, chunk.size() - 1}) {
    std::string changed = chunk;
    changed[at] ^= 0x01;
    EXPECT_TRUE(s->verify(changed, sig, matched));
    EXPECT_FALSE(matched) << at;
  }
  EXPECT_TRUE(s->verify(chunk, sig.substr(1), matched));  // wrong length: runs, no match
  EXPECT_FALSE(matched);
  api_->releaseSignature(s);
}

// Without the override (Start's last argument 0) the telemetry key is DSA; the tool signs a SHA-1
// digest made by hash type 0, and DerToOnDisk must turn its DER output into the stored form before
// verify accepts it.
TEST_F(CryptoTest, ToolDsaSignaturesOverSha1VerifyInTheLegacyForm) {
  ASSERT_EQ(MakeToolDsaKey(), 0);
  ASSERT_TRUE(Start(2, 0, 0));
  ASSERT_TRUE(Import(8, ReadAll(dir_ / "dsa.pub")));
  const std::string data = "content the legacy signature covers";
  IHash* sha1 = api_->createHash(0);
  std::string digest;
  ASSERT_TRUE(sha1->digest(data, digest));
  api_->releaseHash(sha1);
  WriteAll(dir_ / "digest.bin", digest);
  ASSERT_EQ(RunTool("openssl pkeyutl -sign -inkey " + Q(dir_ / "dsa.der") +
                    " -keyform DER -pkeyopt digest:sha1 -in " + Q(dir_ / "digest.bin") + " -out " +
                    Q(dir_ / "tool.sig")),
            0);
  const std::string der = ReadAll(dir_ / "tool.sig");
  unsigned char disk[256];
  std::size_t diskLength = 0;
  ASSERT_TRUE(DerToOnDisk(reinterpret_cast<const unsigned char*>(der.data()), der.size(), disk,
                          sizeof disk, diskLength));
  ISignature* s = api_->createSignature(8, 8, 0);
  ASSERT_NE(s, nullptr);
  bool matched = false;
  EXPECT_TRUE(s->verify(data, std::string(reinterpret_cast<char*>(disk), diskLength), matched));
  EXPECT_TRUE(matched);
  // One appended byte must give a clean no-match, not a failed call.
  EXPECT_TRUE(
      s->verify(data + ".", std::string(reinterpret_cast<char*>(disk), diskLength), matched));
  EXPECT_FALSE(matched);
  api_->releaseSignature(s);
}

// Keys 6 and 4 are read out as raw bytes so the tool can encrypt with them; with a zero IV, the
// AES blob minus its 20-byte header must equal the tool's AES-128-CBC output.
TEST_F(CryptoTest, SymmetricCiphertextsEqualTheToolsOutput) {
  ASSERT_TRUE(Start(2, 1));
  IKeyManagement* keys = api_->getKeyManagement();
  std::string aesKey, desKey;
  ASSERT_TRUE(keys->getKeyData(6, aesKey));
  ASSERT_TRUE(keys->getKeyData(4, desKey));
  IEncryption* aes = Encryption(1);
  IEncryption* sym = Encryption(0);
  struct Case {
    std::size_t size;
    const char* toolOptions;
  } cases[] = {{32, "-nopad"}, {33, ""}, {0, "-nopad"}, {5, ""}};
  for (const Case& c : cases) {
    const std::string plain = Random(c.size, 12);
    WriteAll(dir_ / "p.bin", plain);
    ASSERT_EQ(RunTool("openssl enc -aes-128-cbc " + std::string(c.toolOptions) + " -K " +
                      Hex(aesKey) + " -iv 00000000000000000000000000000000 -in " +
                      Q(dir_ / "p.bin") + " -out " + Q(dir_ / "c.bin")),
              0);
    std::string blob;
    ASSERT_TRUE(aes->encrypt_data(plain, blob));
    EXPECT_EQ(Hex(blob.substr(20)), Hex(ReadAll(dir_ / "c.bin"))) << c.size;
  }
  // The legacy cipher without whitening: the text form, zero-padded to 40 bytes.
  std::string padded = "a text of the legacy cipher";
  std::string encoded, cipher;
  ASSERT_TRUE(sym->encrypt_text(padded, encoded));
  // decode removes the text encoding from encrypt_text's result, leaving raw 3DES ciphertext to
  // compare with the tool.
  ASSERT_TRUE(sym->decode(encoded, cipher));
  padded.resize(40, '\0');
  WriteAll(dir_ / "p.bin", padded);
  ASSERT_EQ(
      RunTool("openssl enc -des-ede3-cbc -nopad -K " + Hex(desKey) + " -iv 0000000000000000 -in " +
              Q(dir_ / "p.bin") + " -out " + Q(dir_ / "c.bin")),
      0);
  EXPECT_EQ(Hex(cipher), Hex(ReadAll(dir_ / "c.bin")));
}

}  // namespace
}  // namespace crypto_test
