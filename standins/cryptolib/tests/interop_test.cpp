// Interoperability with an independent implementation: the openssl tool signs,
// verifies, encrypts and decrypts the same data as the module.
#include "cryptolib_fixture.h"

namespace cryptolib_test {
namespace {

class InteropTest : public CryptoLibTest {
 protected:
  // The file's path under dir_, passed through Q for the tool's command line.
  std::string Path(const char* name) { return vexa::testkit::Q(dir_ / name); }
  void Write(const char* name, const Bytes& bytes) { WriteFile(dir_ / name, bytes); }
  Bytes Read(const char* name) { return ReadFile(dir_ / name); }

  // The module's SHA-1 digest of data; out holds exactly 20 bytes, and length tells the module
  // that capacity.
  Bytes Sha1(const Bytes& data) {
    cvc_digest* digest = nullptr;
    EXPECT_EQ(api().cvc_DIGEST_new(Ctx(), CVC_DIGEST_SHA1, &digest), CVC_OK);
    Bytes out(20);
    uint32_t length = 20;
    EXPECT_EQ(api().cvc_DIGEST_buffer(digest, data.data(), static_cast<uint32_t>(data.size()),
                                      out.data(), &length),
              CVC_OK);
    api().cvc_DIGEST_free(digest);
    return out;
  }

  int32_t Verify(cvc_key* key, int32_t kind, const Bytes& data, const Bytes& sig) {
    cvc_sign* sign = nullptr;
    EXPECT_EQ(api().cvc_SIGN_new(Ctx(), key, kind, &sign), CVC_OK);
    // Preset to a value the module never reports, so a call that leaves status unwritten fails the
    // comparison with 0 or 1.
    int32_t status = 7;
    EXPECT_EQ(api().cvc_SIGN_verify_buffer(sign, data.data(), static_cast<uint32_t>(data.size()),
                                           sig.data(), static_cast<uint32_t>(sig.size()), &status),
              CVC_OK);
    api().cvc_SIGN_free(sign);
    return status;
  }

  Bytes Sign(cvc_key* key, int32_t kind, const Bytes& data) {
    cvc_sign* sign = nullptr;
    EXPECT_EQ(api().cvc_SIGN_new(Ctx(), key, kind, &sign), CVC_OK);
    // 1024 bytes is more than any signature here needs (256 for RSA 2048); the vector is cut to
    // the length the module reports.
    Bytes sig(1024);
    uint32_t length = 1024;
    EXPECT_EQ(api().cvc_SIGN_sign_buffer(sign, data.data(), static_cast<uint32_t>(data.size()),
                                         sig.data(), &length),
              CVC_OK);
    api().cvc_SIGN_free(sign);
    sig.resize(length);
    return sig;
  }
};

// A content file: a 32-byte header, the 256-byte signature, then the chunk
// the signature covers, which therefore starts at offset 288.
TEST_F(InteropTest, ToolSignaturesOverContentChunksVerify) {
  Pair pair = RsaPair();
  Write("key.der", ExportKey(pair.priv));
  Bytes chunk = RandomBytes(3000, 21);
  Write("chunk.bin", chunk);
  ASSERT_EQ(RunTool("openssl dgst -sha256 -sign " + Path("key.der") + " -keyform DER -out " +
                    Path("sig.bin") + " " + Path("chunk.bin")),
            0);
  Bytes sig = Read("sig.bin");
  // The tool's signature is as long as the 2048-bit modulus, 256 bytes, which is what puts the
  // chunk at offset 32 + 256 = 288.
  ASSERT_EQ(sig.size(), 256u);

  Bytes content(32, 0);
  content.insert(content.end(), sig.begin(), sig.end());
  content.insert(content.end(), chunk.begin(), chunk.end());
  // Signature and chunk are cut back out of the assembled content by those offsets, as a reader of
  // such a file would do.
  Bytes storedSig(content.begin() + 32, content.begin() + 288);
  Bytes storedChunk(content.begin() + 288, content.end());
  EXPECT_EQ(Verify(pair.pub, CVC_SIGN_FIPS, storedChunk, storedSig), 0);
  // For the 3000-byte chunk the flipped positions are 0, 1500 and 2999; the first, middle and last
  // byte must each turn the result into a mismatch.
  for (std::size_t at : {std::size_t{0}, storedChunk.size() / 2, storedChunk.size() - 1}) {
    Bytes changed = storedChunk;
    changed[at] ^= 0x01;
    EXPECT_EQ(Verify(pair.pub, CVC_SIGN_FIPS, changed, storedSig), 1) << "byte " << at;
  }
}

TEST_F(InteropTest, ModuleSignaturesVerifyWithTheTool) {
  Pair pair = RsaPair();
  Write("pub.der", ExportKey(pair.pub));
  Bytes data = RandomBytes(777, 22);
  Write("data.bin", data);
  Write("sig.bin", Sign(pair.priv, CVC_SIGN_FIPS, data));
  // The tool hashes data.bin with SHA-256 itself and must accept the module's signature; once a
  // single bit of the data changes, it must refuse it.
  EXPECT_EQ(RunTool("openssl dgst -sha256 -verify " + Path("pub.der") +
                    " -keyform DER -signature " + Path("sig.bin") + " " + Path("data.bin")),
            0);
  data[0] ^= 1;
  Write("data.bin", data);
  EXPECT_NE(RunTool("openssl dgst -sha256 -verify " + Path("pub.der") +
                    " -keyform DER -signature " + Path("sig.bin") + " " + Path("data.bin")),
            0);
}

TEST_F(InteropTest, LegacyDsaSignaturesOverSha1DigestsInteroperate) {
  Pair pair = DsaPair();
  Write("key.der", ExportKey(pair.priv));
  Write("pub.der", ExportKey(pair.pub));
  Bytes data = ToBytes("content that the legacy signature covers");
  // Both sides get the module's 20-byte SHA-1 digest. With digest:sha1 set, pkeyutl signs and
  // verifies those bytes as the digest without hashing them again.
  Bytes digest = Sha1(data);
  Write("digest.bin", digest);

  // The tool signs the digest; the module verifies.
  ASSERT_EQ(RunTool("openssl pkeyutl -sign -inkey " + Path("key.der") +
                    " -keyform DER -pkeyopt digest:sha1 -in " + Path("digest.bin") + " -out " +
                    Path("tool.sig")),
            0);
  Bytes toolSig = Read("tool.sig");
  ASSERT_FALSE(toolSig.empty());
  EXPECT_EQ(Verify(pair.pub, CVC_SIGN_LEGACY, digest, toolSig), 0);
  // A valid signature checked against a different digest must come back as status 1.
  EXPECT_EQ(Verify(pair.pub, CVC_SIGN_LEGACY, Sha1(ToBytes("other")), toolSig), 1);

  // The module signs; the tool verifies.
  Write("module.sig", Sign(pair.priv, CVC_SIGN_LEGACY, digest));
  EXPECT_EQ(RunTool("openssl pkeyutl -verify -pubin -inkey " + Path("pub.der") +
                    " -keyform DER -pkeyopt digest:sha1 -in " + Path("digest.bin") + " -sigfile " +
                    Path("module.sig")),
            0);
}

TEST_F(InteropTest, RsaEncryptionDecryptsWithTheTool) {
  Pair pair = RsaPair();
  Write("key.der", ExportKey(pair.priv));
  Bytes plain = RandomBytes(100, 23);
  cvc_cipher* enc = nullptr;
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), pair.pub, CVC_CIPHER_RSA_PKCS1, 0, 0, 1, &enc), CVC_OK);
  // RSA ciphertext is as long as the modulus, 256 bytes for this key, so the whole buffer is
  // written to ct.bin.
  Bytes ct(256);
  uint32_t length = 256;
  ASSERT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, plain.data(), 100, ct.data(), &length), CVC_OK);
  api().cvc_CIPHER_free(enc);
  Write("ct.bin", ct);
  // The tool decrypts with PKCS#1 v1.5 padding, so the plaintext comes back only if the module
  // encrypted with that padding too.
  ASSERT_EQ(RunTool("openssl pkeyutl -decrypt -inkey " + Path("key.der") +
                    " -keyform DER -pkeyopt rsa_padding_mode:pkcs1 -in " + Path("ct.bin") +
                    " -out " + Path("pt.bin")),
            0);
  EXPECT_EQ(Read("pt.bin"), plain);
}

// Symmetric ciphertexts equal the tool's CBC output with the exported key
// and a zero IV, with and without padding.
TEST_F(InteropTest, SymmetricCiphertextsEqualTheToolsOutput) {
  // keySize is the raw key length each cipher takes: 16 bytes for AES-128 and 24 for three-key
  // DES-EDE.
  const struct {
    const char* toolName;
    int32_t id;
    std::size_t keySize;
  } ciphers[] = {{"aes-128-cbc", CVC_CIPHER_AES128, 16},
                 {"des-ede3-cbc", CVC_CIPHER_LEGACY_SYMMETRIC, 24}};
  for (const auto& c : ciphers) {
    cvc_key* key = SymKey(RandomBytes(c.keySize, 24), c.id);
    std::string hexKey = Hex(ExportKey(key));
    ASSERT_EQ(hexKey.size(), c.keySize * 2);
    for (bool padding : {true, false}) {
      // Without padding only lengths that are multiples of 16 run, which is 0 and 48 (1000 leaves
      // 8 over). With padding all four lengths run, and even 0 bytes yields one full padding
      // block.
      for (std::size_t size : {0u, 5u, 48u, 1000u}) {
        if (!padding && size % 16 != 0) continue;
        SCOPED_TRACE(std::string(c.toolName) + (padding ? " padded " : " bare ") +
                     std::to_string(size));
        Bytes plain = RandomBytes(size, static_cast<unsigned>(size) + 1);
        cvc_cipher* enc = nullptr;
        ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), key, c.id, 0, 0, 1, &enc), CVC_OK);
        if (!padding) {
          ASSERT_EQ(api().cvc_CIPHER_disable_padding_for_symmetric_cipher(enc), CVC_OK);
        }
        // The 32 spare bytes leave room for the added padding block, which is at most 16 bytes
        // here.
        Bytes ct(size + 32);
        uint32_t length = static_cast<uint32_t>(ct.size());
        ASSERT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, plain.data(), static_cast<uint32_t>(size),
                                                  ct.data(), &length),
                  CVC_OK);
        ct.resize(length);
        api().cvc_CIPHER_free(enc);

        Write("plain.bin", plain);
        // "-iv 0" gives the tool an all-zero IV, since openssl enc fills a short hex IV with
        // zeros; -nopad matches the disabled padding.
        ASSERT_EQ(RunTool(std::string("openssl enc -e -") + c.toolName + " -K " + hexKey +
                          " -iv 0" + (padding ? "" : " -nopad") + " -in " + Path("plain.bin") +
                          " -out " + Path("tool.bin")),
                  0);
        EXPECT_EQ(ct, Read("tool.bin"));
      }
    }
  }
}

}  // namespace
}  // namespace cryptolib_test
