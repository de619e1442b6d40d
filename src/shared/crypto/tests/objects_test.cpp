// Hashes, the text encoding, the blob formats and their round trips, the
// malformed-input table, and the legacy signature form.
#include <cstring>
#include <fstream>

#include "Objects.h"
#include "crypto_fixture.h"

namespace crypto_test {
namespace {

// Reads four bytes starting at at as a little-endian value, the byte order of the blob headers:
// bytes 02 00 00 00 give 2.
std::uint32_t U32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Hash type 0 is checked against fixed digests of empty input in raw, base64 and wide base64 form;
// type 1 gives 44 base64 characters, which is 32 raw bytes.
TEST_F(CryptoTest, HashesOfBuffersAndFiles) {
  ASSERT_TRUE(Start(2, 1));
  IHash* sha1 = api_->createHash(0);
  ASSERT_NE(sha1, nullptr);
  std::string out, text;
  std::wstring wide;
  EXPECT_TRUE(sha1->digest("", out));
  EXPECT_EQ(Hex(out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_TRUE(sha1->digestBase64("", text));
  EXPECT_EQ(text, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  EXPECT_TRUE(sha1->digestBase64Wide("", wide));
  EXPECT_EQ(wide, L"2jmj7l5rSw0yVb/vlWAYkK/YBwk=");

  IHash* sha256 = api_->createHash(1);
  ASSERT_NE(sha256, nullptr);
  EXPECT_TRUE(sha256->digestBase64("abc", text));
  EXPECT_EQ(text.size(), 44u);
  // The same two hash objects are reused across sizes, the empty file included, so each digest
  // must start from a fresh state to equal the buffer digest.
  for (std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{10000}}) {
    const std::string data = Random(size, 3);
    WriteAll(dir_ / "f.bin", data);
    for (IHash* h : {sha1, sha256}) {
      std::string fromFile, fromBuffer;
      EXPECT_TRUE(h->digestFile((dir_ / "f.bin").wstring(), 1, fromFile));
      EXPECT_TRUE(h->digest(data, fromBuffer));
      EXPECT_EQ(fromFile, fromBuffer) << size;
      EXPECT_TRUE(h->digestFile((dir_ / "f.bin").wstring(), 0, fromFile));  // text mode: same bytes
      EXPECT_EQ(fromFile, fromBuffer) << size;
    }
  }
  ClearLines();
  // A missing file fails and the log names the path in its narrow form.
  EXPECT_FALSE(sha1->digestFile((dir_ / "missing.bin").wstring(), 1, out));
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to open file " + (dir_ / "missing.bin").string()));
  api_->releaseHash(sha1);
  api_->releaseHash(sha256);
}

// What is hashed is a regular file reached by its own name: a FIFO planted
// under the name neither holds the caller nor is read, a link is not
// followed, and a file above the largest content file is refused unread.
TEST_F(CryptoTest, AFileDigestReadsOnlyARegularFileWithinTheBound) {
  ASSERT_TRUE(Start(2, 1));
  IHash* sha1 = api_->createHash(0);
  ASSERT_NE(sha1, nullptr);
  const std::string data = Random(10000, 5);
  WriteAll(dir_ / "target.bin", data);
  fs::create_symlink(dir_ / "target.bin", dir_ / "link.bin");
  fs::create_directories(dir_ / "folder.bin");
  {
    std::ofstream sparse(dir_ / "large.bin", std::ios::binary);
    sparse.seekp((64ll << 20), std::ios::beg);  // 64 MiB + 1 byte, sparse
    sparse.put('x');
  }
  vexa::testkit::PlantedFifo fifo(dir_ / "fifo.bin");
  ASSERT_TRUE(fifo.made());

  std::string out;
  bool digested = true;
  // The digest call runs inside ReturnsWithoutAWriter, which must report true; the call itself
  // must return false and log an open failure instead of reading from the FIFO.
  EXPECT_TRUE(fifo.ReturnsWithoutAWriter(
      [&] { digested = sha1->digestFile((dir_ / "fifo.bin").wstring(), 1, out); }, data));
  EXPECT_FALSE(digested);
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to open file " + (dir_ / "fifo.bin").string()));

  struct Case {
    const char* name;
    const char* logged;
  };
  // The link and the folder fail at open, while the oversized file fails at read, so the logged
  // prefix tells the two stages apart; out must keep its preset value in each case.
  for (const Case& c : {Case{"link.bin", "Unable to open file "},
                        Case{"folder.bin", "Unable to open file "},
                        Case{"large.bin", "Unable to read file "}}) {
    ClearLines();
    out = "unchanged";
    EXPECT_FALSE(sha1->digestFile((dir_ / c.name).wstring(), 1, out)) << c.name;
    EXPECT_EQ(out, "unchanged") << c.name;
    EXPECT_TRUE(Logged(kCryptoLogError, c.logged + (dir_ / c.name).string())) << c.name;
  }
  // A refused file leaves the hash as fresh as before.
  std::string fromFile, fromBuffer;
  // After these refusals the same object still hashes the target exactly like a buffer digest, so
  // a failed digestFile leaves no partial state behind.
  EXPECT_TRUE(sha1->digestFile((dir_ / "target.bin").wstring(), 1, fromFile));
  EXPECT_TRUE(sha1->digest(data, fromBuffer));
  EXPECT_EQ(fromFile, fromBuffer);
  api_->releaseHash(sha1);
}

// The encoding is base64 of the input with every byte but the last mixed: 4 characters per 3 bytes
// rounded up, so 10 bytes give 16 characters ending "==", 40 give 56 and 100 give 136.
TEST_F(CryptoTest, TextEncodingMixesAllButTheLastByte) {
  ASSERT_TRUE(Start(2, 1));
  IEncryption* e = Encryption(0);
  IEncryption* other = Encryption(1);
  ASSERT_NE(e, nullptr);
  struct Case {
    std::string in;
    std::size_t chars;
    const char* tail;
  } cases[] = {{"a", 4, "=="},
               {"ab", 4, "="},
               {"abc", 4, ""},
               {"0123456789", 16, "=="},
               {std::string(40, '\0'), 56, ""},
               {Random(100, 9), 136, ""}};
  for (const Case& c : cases) {
    std::string encoded, decoded;
    ASSERT_TRUE(e->encode(c.in, encoded));
    EXPECT_EQ(encoded.size(), c.chars);
    EXPECT_EQ(encoded.substr(encoded.size() - std::strlen(c.tail)), c.tail);
    // Plain base64 decoding must give the input's length and its last byte unchanged, while the
    // earlier bytes must differ from the input whenever there are any.
    const std::string raw = Base64Decode(encoded);
    ASSERT_EQ(raw.size(), c.in.size());
    EXPECT_EQ(raw.back(), c.in.back());  // the last byte is not mixed
    if (c.in.size() > 1) {
      EXPECT_NE(raw.substr(0, raw.size() - 1), c.in.substr(0, c.in.size() - 1));
    }
    EXPECT_TRUE(e->decode(encoded, decoded));
    EXPECT_EQ(decoded, c.in);
    // Characters outside the alphabet are skipped; every class shares the key.
    EXPECT_TRUE(
        other->decode("\n" + encoded.substr(0, 2) + " \r\n" + encoded.substr(2) + "!", decoded));
    EXPECT_EQ(decoded, c.in);
  }
  std::string out;
  // Empty input is refused in both directions rather than yielding an empty result.
  EXPECT_FALSE(e->encode("", out));
  EXPECT_FALSE(e->decode("", out));
}

// The sym blob is a 12-byte header ("KST\0", tag 2, plaintext length) plus ciphertext rounded up
// to 8-byte blocks with no extra block for whole ones: 9 bytes give 12 + 16 = 28, 8 give 12 + 8 =
// 20, 0 gives the bare header. The AES blob has a 20-byte header (12-byte name, tag 5, length) and
// 16-byte blocks: 33 bytes give 20 + 48 = 68.
TEST_F(CryptoTest, SymmetricBlobSizesAndRoundTrips) {
  ASSERT_TRUE(Start(2, 1));
  IEncryption* sym = Encryption(0);
  IEncryption* aes = Encryption(1);
  ASSERT_NE(sym, nullptr);
  ASSERT_NE(aes, nullptr);
  struct Case {
    std::size_t size, symBlob, aesBlob;
  } cases[] = {{0, 12, 20},  {1, 20, 36},  {8, 20, 36},  {9, 28, 36},
               {16, 28, 36}, {32, 44, 52}, {33, 52, 68}, {1000, 1012, 1028}};
  for (const Case& c : cases) {
    const std::string plain = Random(c.size, static_cast<unsigned>(c.size));
    std::string blob, back;
    // Each object is used again and again: every operation starts afresh.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(sym->encrypt_data(plain, blob)) << c.size;
      EXPECT_EQ(blob.size(), c.symBlob) << c.size;
      EXPECT_EQ(blob.substr(0, 4), std::string("KST\0", 4));
      EXPECT_EQ(U32(blob, 4), 2u);
      EXPECT_EQ(U32(blob, 8), c.size);
      ASSERT_TRUE(sym->decrypt_data(blob, back));
      EXPECT_EQ(back, plain);
      // Already encrypted: false, the input copied.
      std::string again;
      // Input that already carries a valid header is not encrypted twice: encrypt_data returns
      // false and copies the blob unchanged.
      EXPECT_FALSE(sym->encrypt_data(blob, again));
      EXPECT_EQ(again, blob);

      ASSERT_TRUE(aes->encrypt_data(plain, blob)) << c.size;
      EXPECT_EQ(blob.size(), c.aesBlob) << c.size;
      EXPECT_EQ(blob.substr(0, 12), std::string("KSTAES128:\0\0", 12));
      EXPECT_EQ(U32(blob, 12), 5u);
      EXPECT_EQ(U32(blob, 16), c.size);
      ASSERT_TRUE(aes->decrypt_data(blob, back));
      EXPECT_EQ(back, plain);
      EXPECT_FALSE(aes->encrypt_data(blob, again));
      EXPECT_EQ(again, blob);
    }
  }
  // Unheadered input passes through decryption unchanged.
  for (IEncryption* e : {sym, aes}) {
    std::string out;
    EXPECT_TRUE(e->decrypt_data("plain text", out));
    EXPECT_EQ(out, "plain text");
  }
}

// Each row breaks one rule the readers check: the 12- or 20-byte header must be complete, the tag
// must be 2 or 5, the stored length must fit the decrypted plaintext, and the ciphertext must be
// whole blocks; the policy form needs an even count of hex digits, only hex digits, and at least
// one 16-byte block.
TEST_F(CryptoTest, MalformedBlobsAreRefusedWithoutReadingPastThem) {
  ASSERT_TRUE(Start(2, 1));
  IEncryption* sym = Encryption(0);
  IEncryption* aes = Encryption(1);
  IEncryption* policy = Encryption(4);
  std::string symBlob, aesBlob, policyText;
  ASSERT_TRUE(sym->encrypt_data("sixteen bytes!!!", symBlob));
  ASSERT_TRUE(aes->encrypt_data("sixteen bytes!!!", aesBlob));
  ASSERT_TRUE(policy->encrypt_data("policy", policyText));
  // withU32 writes v little-endian into the four bytes starting at at of a copy, the inverse of
  // U32.
  auto withU32 = [](std::string s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* name;
    IEncryption* e;
    std::string in;
  } cases[] = {
      {"sym name only", sym, std::string("KST\0", 4)},
      {"sym short header", sym, std::string("KST\0\2\0\0\0\4", 9)},
      {"sym wrong tag", sym, withU32(symBlob, 4, 5)},
      {"sym stored length beyond plaintext", sym, withU32(symBlob, 8, 17)},
      {"sym huge stored length", sym, withU32(symBlob, 8, 0xFFFFFFFFu)},
      {"sym cut ciphertext", sym, symBlob.substr(0, symBlob.size() - 3)},
      {"aes name only", aes, "KSTAES128:"},
      {"aes short header", aes, std::string("KSTAES128:\0\0\5\0", 14)},
      {"aes wrong tag", aes, withU32(aesBlob, 12, 2)},
      {"aes stored length beyond plaintext", aes, withU32(aesBlob, 16, 33)},
      {"aes cut ciphertext", aes, aesBlob.substr(0, aesBlob.size() - 1)},
      {"policy odd hex", policy, policyText.substr(0, policyText.size() - 1)},
      {"policy bad hex digit", policy, policyText.substr(0, policyText.size() - 2) + "zz"},
      {"policy no whole block", policy, "KSTAES128:00ff"},
  };
  // Each call must return false; out is preset, but its value after the failure is not checked.
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_FALSE(c.e->decrypt_data(c.in, out)) << c.name;
  }
}

// Ciphertext of chosen plaintext under the AES key: blob bytes after the
// header, with padding off for whole blocks.
std::string AesOf(IEncryption* aes, const std::string& plain) {
  // The policy tests below build text around chosen decrypted bytes from this, which relies on the
  // policy form decrypting with the same key and block layout as the AES blob form.
  std::string blob;
  EXPECT_TRUE(aes->encrypt_data(plain, blob));
  return blob.substr(20);
}

// The policy form is "KSTAES128:" followed by lowercase hex of the ciphertext: "abc" becomes 10 +
// 32 characters, one 16-byte block.
TEST_F(CryptoTest, PolicyTextFormAndItsPaddingChecks) {
  ASSERT_TRUE(Start(2, 1));
  IEncryption* policy = Encryption(4);
  IEncryption* aes = Encryption(1);
  std::string out;
  ASSERT_TRUE(policy->encrypt_data("abc", out));
  ASSERT_EQ(out.size(), 10u + 32u);
  EXPECT_EQ(out.substr(0, 10), "KSTAES128:");
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  for (const std::string& text :
       std::vector<std::string>{"abc", "", "fifteen chars!!", "sixteen chars!!!", "Zürich €",
                                std::string("a\0tail", 6)}) {
    std::string enc = "untouched", dec;
    // Empty text returns true but leaves the output as it was.
    if (text.empty()) {
      EXPECT_TRUE(policy->encrypt_data(text, enc));
      EXPECT_EQ(enc, "untouched");
      continue;
    }
    ASSERT_TRUE(policy->encrypt_data(text, enc));
    ASSERT_TRUE(policy->decrypt_data(enc, dec));
    // The result is cut at the first zero byte, so "a\0tail" comes back as "a"; the non-ASCII row
    // checks that multibyte characters survive the round trip.
    EXPECT_EQ(dec, text.substr(0, text.find('\0')));
    std::string again;
    EXPECT_FALSE(policy->encrypt_data(enc, again));
    EXPECT_EQ(again, enc);
  }
  // Decrypted plaintexts with a broken padding count or UTF-16 length.
  struct Case {
    const char* name;
    std::string plain;
  } cases[] = {
      {"padding count 0",
       std::string("\xFF\xFE", 2) + std::string("a\0b\0c\0", 6) + std::string(8, '\0')},
      {"padding count 17",
       std::string("\xFF\xFE", 2) + std::string("a\0b\0c\0", 6) + std::string(7, '\x10') + "\x11"},
      {"padding count 200", std::string("\xFF\xFE", 2) + std::string(13, 'x') + "\xC8"},
      {"odd UTF-16 byte count",
       std::string("\xFF\xFE", 2) + "abc" + std::string(10, '\x10') + "\x0B"},
      {"shorter than 3 bytes", std::string("\xFF\xFE", 2) + std::string(13, '\x10') + "\x0E"},
  };
  // Each plaintext is one block: the mark FF FE, UTF-16 text, then padding whose last byte gives
  // its count. Counts of 0 or above 16 are refused, as is a remainder with an odd byte count (16 -
  // 11 = 5) or under 3 bytes (16 - 14 = 2).
  for (const Case& c : cases) {
    ASSERT_EQ(c.plain.size(), 16u) << c.name;
    ClearLines();
    std::string dec;
    EXPECT_FALSE(policy->decrypt_data("KSTAES128:" + Hex(AesOf(aes, c.plain)), dec)) << c.name;
    // Every refusal logs at least one line.
    EXPECT_FALSE(AllLines().empty()) << c.name;
  }
  // Big-endian text without the byte-order mark is swapped.
  std::string be = std::string("\xFE\xFF\0h\0i", 6) + std::string(9, '\x10') + "\x0A";
  std::string dec;
  // FE FF marks big-endian order; removing the 10 padding bytes leaves the mark and two UTF-16
  // characters, which decode to "hi".
  EXPECT_TRUE(policy->decrypt_data("KSTAES128:" + Hex(AesOf(aes, be)), dec));
  EXPECT_EQ(dec, "hi");
  // Text without the "KSTAES128:" prefix passes through decryption unchanged.
  EXPECT_TRUE(policy->decrypt_data("not encrypted", dec));
  EXPECT_EQ(dec, "not encrypted");
}

// encrypt_text zero-pads before encrypting, the sym form to exactly 40 bytes and the AES form to a
// multiple of 16, and decrypt_text returns the padded bytes; inputs up to 40 and 48 bytes pass and
// one byte more is refused with "Invalid parameter".
TEST_F(CryptoTest, TextFormsAndFiles) {
  ASSERT_TRUE(Start(2, 1));
  IEncryption* sym = Encryption(0);
  IEncryption* aes = Encryption(1);
  struct Case {
    IEncryption* e;
    std::size_t limit, padTo;
  } cases[] = {{sym, 40, 40}, {aes, 48, 16}};
  for (const Case& c : cases) {
    std::string enc, dec;
    const std::string text = "secret";
    ASSERT_TRUE(c.e->encrypt_text(text, enc));
    ASSERT_TRUE(c.e->decrypt_text(enc, dec));
    std::string padded = text;
    padded.resize(c.padTo, '\0');  // the result keeps the zero padding
    EXPECT_EQ(dec, padded);
    EXPECT_TRUE(c.e->encrypt_text(std::string(c.limit, 'x'), enc));
    ClearLines();
    EXPECT_FALSE(c.e->encrypt_text(std::string(c.limit + 1, 'x'), enc));
    EXPECT_TRUE(Logged(kCryptoLogError, "Invalid parameter"));
    std::wstring wenc, wdec;
    EXPECT_TRUE(c.e->encrypt_text(std::wstring(L"wide"), wenc));
    EXPECT_TRUE(c.e->decrypt_text(wenc, wdec));
    // Only the first four wide characters are compared because the padding stays in the result;
    // empty wide input is refused.
    EXPECT_EQ(wdec.substr(0, 4), L"wide");
    EXPECT_FALSE(c.e->decrypt_text(std::wstring(), wdec));

    const fs::path file = dir_ / "data.bin";
    const std::string content = Random(5000, 4);
    WriteAll(file, content);
    // encrypt_file rewrites the file in place as a blob starting "KST"; a second encryption fails
    // because the header is already there, and decrypt_file restores the original bytes.
    ASSERT_TRUE(c.e->encrypt_file(file.string()));
    EXPECT_NE(ReadAll(file), content);
    EXPECT_EQ(ReadAll(file).substr(0, 3), "KST");
    EXPECT_FALSE(c.e->encrypt_file(file.wstring()));  // already encrypted
    ASSERT_TRUE(c.e->decrypt_file(file.wstring()));
    EXPECT_EQ(ReadAll(file), content);
    ClearLines();
    // A missing path logs an open failure; an empty path simply fails.
    EXPECT_FALSE(c.e->encrypt_file((dir_ / "missing").string()));
    EXPECT_TRUE(Logged(kCryptoLogError, "Unable to open file " + (dir_ / "missing").string()));
    EXPECT_FALSE(c.e->encrypt_file(std::string()));
  }
}

// AsymTest imports one agent key pair as types 0 and 1 under the FIPS override and keeps the type
// 5 encryption object, an RSA cipher, for the tests below.
class AsymTest : public CryptoTest {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    ASSERT_TRUE(Start(0, 0, 1));
    ASSERT_TRUE(Import(0, ToolRsaKey("agent", false)));
    ASSERT_TRUE(Import(1, ToolRsaKey("agent", true)));
    rsa_ = Encryption(5);
    ASSERT_NE(rsa_, nullptr);
  }
  IEncryption* rsa_ = nullptr;
};

TEST_F(AsymTest, RsaBlobsAndTheLegacyForm) {
  const std::string plain = Random(100, 1);
  std::string blob, back;
  ASSERT_TRUE(rsa_->encrypt_data(plain, blob));
  // The RSA blob is a 24-byte header (16-byte name, tag 9, plaintext length) plus one 256-byte
  // ciphertext block: 24 + 256 = 280.
  ASSERT_EQ(blob.size(), 280u);
  EXPECT_EQ(blob.substr(0, 16), std::string("KSTRSAPKCS1:\0\0\0\0", 16));
  EXPECT_EQ(U32(blob, 16), 9u);
  EXPECT_EQ(U32(blob, 20), 100u);
  ASSERT_TRUE(rsa_->decrypt_data(blob, back));
  EXPECT_EQ(back, plain);
  std::string copy;
  // Unlike the symmetric classes, input that is already encrypted returns true here.
  EXPECT_TRUE(rsa_->encrypt_data(blob, copy));  // already encrypted: true, copied
  EXPECT_EQ(copy, blob);
  EXPECT_TRUE(rsa_->decrypt_data("plain", back));
  EXPECT_EQ(back, "plain");
  // PKCS#1 v1.5 padding takes 11 of the 256 bytes, so 245 is the longest plaintext and 246 fails.
  EXPECT_FALSE(rsa_->encrypt_data(std::string(246, 'x'), blob));  // too long for one RSA block
  EXPECT_FALSE(rsa_->encrypt_file(std::string("x")));

  // "RSA1", a skip count, skipped bytes, then ciphertext made by the openssl tool.
  WriteAll(dir_ / "p.bin", plain);
  ASSERT_EQ(RunTool("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " +
                    Q(dir_ / "agent.pub.der") + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                    Q(dir_ / "p.bin") + " -out " + Q(dir_ / "c.bin")),
            0);
  // The skip byte 3 makes the reader step over "xyz" before the tool's ciphertext, so decryption
  // must give back the original 100 bytes.
  const std::string legacy = "RSA1" + std::string("\3xyz", 4) + ReadAll(dir_ / "c.bin");
  ASSERT_TRUE(rsa_->decrypt_data(legacy, back));
  EXPECT_EQ(back, plain);

  std::string text, dec;
  ASSERT_TRUE(rsa_->encrypt_text(std::string("short secret"), text));
  ASSERT_TRUE(rsa_->decrypt_text(text, dec));
  EXPECT_EQ(dec, "short secret");
  EXPECT_FALSE(rsa_->encrypt_text(std::string(257, 'x'), text));
  EXPECT_FALSE(rsa_->decrypt_text(std::string(), dec));
}

// The RSA1 rows use skip counts that run past the input (5 with only 4 bytes after it, 255 with
// none); the header rows are shorter than 24 bytes, lack ciphertext, carry a tag other than 9,
// hold more than one 256-byte block, or hold bytes the key cannot decrypt.
TEST_F(AsymTest, MalformedRsaInputIsRefused) {
  std::string blob;
  ASSERT_TRUE(rsa_->encrypt_data("x", blob));
  std::string wrongTag = blob;
  wrongTag[16] = 2;
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"RSA1 alone", "RSA1"},
      {"RSA1 skip beyond input", std::string("RSA1\5abcd", 9)},
      {"RSA1 skip 255", "RSA1\xFF"},
      {"header name only", "KSTRSAPKCS1:"},
      {"header cut at 23 bytes", blob.substr(0, 23)},
      {"header without ciphertext", blob.substr(0, 24)},
      {"wrong tag", wrongTag},
      {"ciphertext too long", blob + std::string(10, 'x')},
      {"garbage ciphertext", blob.substr(0, 24) + std::string(256, 'g')},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(rsa_->decrypt_data(c.in, out)) << c.name;
  }
  ClearLines();
  std::string out;
  // A skip count beyond the input logs exactly this size-check message.
  EXPECT_FALSE(rsa_->decrypt_data(std::string("RSA1\5abcd", 9), out));
  EXPECT_TRUE(Logged(kCryptoLogError,
                     "Error, Bad data, AsymKeyEncryption::decrypt_data() encrypted input failed "
                     "size verification"));
}

using LegacySignatureForm = vexa::testkit::MachineRootTest;  // its failures log

// The stored form writes each integer as a two-byte big-endian bit count followed by its bytes: r
// of 20 bytes gets 00 A0 (160 bits) at offset 0, and s, which keeps its leading zero byte, gets 00
// A8 (168 bits) at offset 22, for 2 + 20 + 2 + 21 = 45 bytes; converting back must rebuild the
// same DER.
TEST_F(LegacySignatureForm, ConversionBothWays) {
  // r of 20 bytes and s of 21 bytes.
  std::string der = std::string("\x30\x2D\x02\x14", 4) + std::string(20, '\x11') +
                    std::string("\x02\x15", 2) + std::string("\x00", 1) + std::string(20, '\x22');
  unsigned char disk[256], back[256];
  std::size_t diskLength = 0, backLength = 0;
  ASSERT_TRUE(DerToOnDisk(reinterpret_cast<const unsigned char*>(der.data()), der.size(), disk,
                          sizeof disk, diskLength));
  ASSERT_EQ(diskLength, 45u);
  EXPECT_EQ(disk[0], 0x00);
  EXPECT_EQ(disk[1], 0xA0);
  EXPECT_EQ(disk[22], 0x00);
  EXPECT_EQ(disk[23], 0xA8);
  ASSERT_TRUE(OnDiskToDer(disk, diskLength, back, sizeof back, backLength));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backLength), der);
  // A 44-byte buffer, one byte short, makes the conversion fail.
  EXPECT_FALSE(DerToOnDisk(reinterpret_cast<const unsigned char*>(der.data()), der.size(), disk, 44,
                           diskLength));

  struct Case {
    const char* name;
    std::string der;
  } bad[] = {
      {"not a sequence", "\x31" + der.substr(1)},
      {"wrong outer length", "\x30\x2C" + der.substr(2)},
      {"trailing byte", der + "x"},
      {"cut", der.substr(0, der.size() - 1)},
      {"multi-byte length", std::string("\x30\x81\x2D\x02", 4) + der.substr(3)},
      {"integer of 32 bytes",
       std::string("\x30\x26\x02\x20", 4) + std::string(32, 1) + std::string("\x02\x02\1\1", 4)},
      {"too short", std::string("\x30\x00", 2)},
  };
  // DER is refused unless it is a SEQUENCE with a one-byte length that matches the rest exactly,
  // with nothing after it and no integer as long as 32 bytes.
  for (const Case& c : bad) {
    EXPECT_FALSE(DerToOnDisk(reinterpret_cast<const unsigned char*>(c.der.data()), c.der.size(),
                             disk, sizeof disk, diskLength))
        << c.name;
  }
  struct DiskCase {
    const char* name;
    std::string disk;
  } badDisk[] = {
      {"empty", ""},
      {"bit count of 32 bytes",
       std::string("\x01\x00", 2) + std::string(32, 1) + std::string("\x00\x08\x01", 3)},
      {"huge bit count", std::string("\xFF\xFF\x00\x08\x01", 5)},
      {"second field missing", std::string("\x00\x08\x01", 3)},
      {"length mismatch", std::string("\x00\x08\x01\x00\x08\x01\x02", 7)},
  };
  // The stored form is refused when it is empty, when a bit count asks for 32 bytes or for more
  // than the input holds, when the second field is missing, or when bytes are left over after both
  // fields.
  for (const DiskCase& c : badDisk) {
    EXPECT_FALSE(OnDiskToDer(reinterpret_cast<const unsigned char*>(c.disk.data()), c.disk.size(),
                             back, sizeof back, backLength))
        << c.name;
  }
}

// Without the override the DSA pair is imported whole as types 7 and 8, and sign returns the
// stored form rather than DER.
TEST_F(CryptoTest, LegacySignaturesSignAndVerifyInTheStoredForm) {
  ASSERT_EQ(MakeToolDsaKey(), 0);
  ASSERT_TRUE(Start(2, 0, 0));
  ASSERT_TRUE(Import(7, ReadAll(dir_ / "dsa.der")));
  ASSERT_TRUE(Import(8, ReadAll(dir_ / "dsa.pub")));
  ISignature* s = api_->createSignature(7, 8, 0);
  ASSERT_NE(s, nullptr);
  std::string sig;
  bool matched = true;
  ASSERT_TRUE(s->sign("legacy content", sig));
  // Two integers of up to 21 bytes, each with its length: usually 44 to 46
  // bytes, fewer when an integer happens to start with zero bytes.
  EXPECT_GE(sig.size(), 6u);
  EXPECT_LE(sig.size(), 46u);
  EXPECT_TRUE(s->verify("legacy content", sig, matched));
  EXPECT_TRUE(matched);
  EXPECT_TRUE(s->verify("other content", sig, matched));  // valid form, no match
  EXPECT_FALSE(matched);
  ClearLines();
  matched = true;
  // Bytes that cannot be converted to DER make verify fail, set matched back to false and log the
  // conversion error.
  EXPECT_FALSE(s->verify("legacy content", Random(45, 2), matched));  // garbage
  EXPECT_FALSE(matched);
  EXPECT_TRUE(Logged(kCryptoLogError, "Unable to convert signature"));
  api_->releaseSignature(s);
}

}  // namespace
}  // namespace crypto_test
