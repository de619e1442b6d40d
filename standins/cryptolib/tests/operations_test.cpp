// Digests, ciphers and signatures: results, capacities, handle reuse and
// argument checks.
#include <thread>

#include "cryptolib_fixture.h"

namespace cryptolib_test {
namespace {

using OperationsTest = CryptoLibTest;

// ---------------------------------------------------------------------------
// Digests

struct DigestCase {
  // Digest algorithm constant handed to cvc_DIGEST_new; the test also prints it in the trace so a
  // failing row can be told apart.
  int32_t id;
  std::string input;
  // Expected digest as lowercase hex, compared against Hex(out); its length is also used to check
  // the reported digest size, at two hex characters per byte.
  std::string hex;
};

// Each row is hashed twice on the same handle, once with the one-shot buffer call and once byte by
// byte through update and final, and both results must equal the row's hex.
TEST_F(OperationsTest, DigestsGiveKnownAnswers) {
  const DigestCase cases[] = {
      {CVC_DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {CVC_DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CVC_DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {CVC_DIGEST_SHA256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " '" + c.input + "'");
    cvc_digest* digest = nullptr;
    ASSERT_EQ(api().cvc_DIGEST_new(Ctx(), c.id, &digest), CVC_OK);
    uint32_t size = 0;
    EXPECT_EQ(api().cvc_DIGEST_get_info(digest, CVC_INFO_DIGEST_SIZE, &size), CVC_OK);
    // A digest of N bytes prints as 2N hex characters, so a 20-byte SHA-1 result must match a
    // 40-character string and a 32-byte SHA-256 result a 64-character one.
    EXPECT_EQ(size * 2, c.hex.size());
    // 64 bytes is more than either algorithm's output, so the TOO_SMALL path is never taken here
    // and length comes back as the real digest size.
    Bytes out(64);
    uint32_t length = 64;
    EXPECT_EQ(api().cvc_DIGEST_buffer(digest, c.input.data(), static_cast<uint32_t>(c.input.size()),
                                      out.data(), &length),
              CVC_OK);
    // The buffer is cut to the length the call wrote before it is turned into hex; otherwise
    // trailing zero bytes would be compared too.
    out.resize(length);
    EXPECT_EQ(Hex(out), c.hex);
    // Streamed one byte at a time.
    for (char ch : c.input) ASSERT_EQ(api().cvc_DIGEST_data_update(digest, &ch, 1), CVC_OK);
    // Both the buffer and its capacity are reset, because the earlier resize shrank out and length
    // now holds the digest size rather than 64.
    out.assign(64, 0);
    length = 64;
    EXPECT_EQ(api().cvc_DIGEST_data_final(digest, out.data(), &length), CVC_OK);
    out.resize(length);
    EXPECT_EQ(Hex(out), c.hex);
    EXPECT_EQ(api().cvc_DIGEST_free(digest), CVC_OK);
  }
}

// The stream is split around a one-shot call: "a" is fed, "xyz" is hashed on its own, then "bc" is
// fed. The final must be the digest of "abc", the same hex as the SHA-1 "abc" row above.
TEST_F(OperationsTest, DigestStreamIsIndependentOfOneShotsAndResetsAtFinal) {
  cvc_digest* digest = nullptr;
  ASSERT_EQ(api().cvc_DIGEST_new(Ctx(), CVC_DIGEST_SHA1, &digest), CVC_OK);
  ASSERT_EQ(api().cvc_DIGEST_data_update(digest, "a", 1), CVC_OK);
  // A one-shot in the middle of a stream neither sees nor disturbs it.
  Bytes shot(20);
  uint32_t length = 20;
  ASSERT_EQ(api().cvc_DIGEST_buffer(digest, "xyz", 3, shot.data(), &length), CVC_OK);
  ASSERT_EQ(api().cvc_DIGEST_data_update(digest, "bc", 2), CVC_OK);

  // Too small: fails, reports the size, and the stream survives for a retry.
  Bytes out(20);
  // One byte short of the 20-byte SHA-1 output. The call must fail, write the needed size back
  // into length, and keep the streamed "abc" so the retry on the next line can succeed.
  length = 19;
  EXPECT_EQ(api().cvc_DIGEST_data_final(digest, out.data(), &length), CVC_E_TOO_SMALL);
  EXPECT_EQ(length, 20u);
  // The retry reuses the length of 20 that the failed call reported, which is exactly enough.
  ASSERT_EQ(api().cvc_DIGEST_data_final(digest, out.data(), &length), CVC_OK);
  EXPECT_EQ(Hex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // After final the handle starts afresh.
  ASSERT_EQ(api().cvc_DIGEST_data_update(digest, "abc", 3), CVC_OK);
  // The handle was reset by the successful final, so feeding "abc" again yields the same digest
  // rather than a digest of "abcabc".
  ASSERT_EQ(api().cvc_DIGEST_data_final(digest, out.data(), &length), CVC_OK);
  EXPECT_EQ(Hex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A final with no update since the last final hashes nothing, so the result must be the
  // empty-input SHA-1 value from the first table.
  ASSERT_EQ(api().cvc_DIGEST_data_final(digest, out.data(), &length), CVC_OK);
  EXPECT_EQ(Hex(out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(api().cvc_DIGEST_free(digest), CVC_OK);
}

TEST_F(OperationsTest, DigestArgumentsAreChecked) {
  cvc_digest* digest = nullptr;
  // Digest id 5 is not one the library offers; creation must report UNSUPPORTED, not BAD_ARGUMENT.
  EXPECT_EQ(api().cvc_DIGEST_new(Ctx(), 5, &digest), CVC_E_UNSUPPORTED);
  // Both null checks run before any handle exists, so digest is not yet valid at this point; the
  // first good handle is made on the next lines.
  EXPECT_EQ(api().cvc_DIGEST_new(nullptr, CVC_DIGEST_SHA1, &digest), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_DIGEST_new(Ctx(), CVC_DIGEST_SHA1, nullptr), CVC_E_BAD_ARGUMENT);
  ASSERT_EQ(api().cvc_DIGEST_new(Ctx(), CVC_DIGEST_SHA256, &digest), CVC_OK);
  uint32_t value = 0;
  // Info code 4 is refused as unsupported. Code 3 with a null output pointer is refused by the
  // argument check instead, so that check is independent of whether the code is known.
  EXPECT_EQ(api().cvc_DIGEST_get_info(digest, 4, &value), CVC_E_UNSUPPORTED);
  EXPECT_EQ(api().cvc_DIGEST_get_info(digest, 3, nullptr), CVC_E_BAD_ARGUMENT);
  Bytes out(32);
  uint32_t length = 31;
  // 31 bytes is one short of the 32-byte SHA-256 output, so the call fails and reports 32.
  EXPECT_EQ(api().cvc_DIGEST_buffer(digest, "a", 1, out.data(), &length), CVC_E_TOO_SMALL);
  EXPECT_EQ(length, 32u);
  length = 0;
  // A null output with a capacity of 0 acts as a size query: the call answers TOO_SMALL with the
  // size, not BAD_ARGUMENT.
  EXPECT_EQ(api().cvc_DIGEST_buffer(digest, "a", 1, nullptr, &length), CVC_E_TOO_SMALL);
  EXPECT_EQ(length, 32u);
  // A missing length pointer cannot report anything, so it is an argument error even though the
  // output buffer is big enough.
  EXPECT_EQ(api().cvc_DIGEST_buffer(digest, "a", 1, out.data(), nullptr), CVC_E_BAD_ARGUMENT);
  // Null input with a nonzero length is refused; only a null input with length 0 is accepted
  // elsewhere in this file.
  EXPECT_EQ(api().cvc_DIGEST_buffer(digest, nullptr, 1, out.data(), &length), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_DIGEST_data_update(digest, nullptr, 5), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_DIGEST_data_update(nullptr, "a", 1), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_DIGEST_free(digest), CVC_OK);
  // Freeing a null handle is reported as an error instead of being ignored.
  EXPECT_EQ(api().cvc_DIGEST_free(nullptr), CVC_E_BAD_ARGUMENT);
}

// ---------------------------------------------------------------------------
// Symmetric ciphers

struct SymCipher {
  // Used only for reading the table; test names come from id in the name generator further down.
  const char* name;
  int32_t id;
  // Key length in bytes that the cipher accepts at import; one byte more or less is refused in
  // ArgumentsAreChecked.
  std::size_t keySize;
  // Expected CVC_INFO_BLOCK_SIZE value, and the unit used for every size calculation in the
  // parameterised tests.
  uint32_t block;
};
// Both entries are block ciphers with padding, run through the same tests: AES-128 with a 16-byte
// key and 16-byte blocks, and triple DES with a 24-byte key and 8-byte blocks.
const SymCipher kSymCiphers[] = {
    {"aes128", CVC_CIPHER_AES128, 16, 16},
    {"triple-des", CVC_CIPHER_LEGACY_SYMMETRIC, 24, 8},
};

// Adds helpers that run whole cipher operations, as one-shot calls or in pieces, so tests can
// compare the two forms byte for byte on the same handle.
class SymmetricCipherTest : public CryptoLibTest, public ::testing::WithParamInterface<SymCipher> {
 protected:
  // The key is created the first time it is needed and kept in key_, so the encrypting and
  // decrypting handles of one test share it. The two zero arguments are the ones
  // ArgumentsAreChecked requires to be zero.
  cvc_cipher* NewCipher(int32_t direction) {
    if (key_ == nullptr) key_ = SymKey(RandomBytes(GetParam().keySize, 7), GetParam().id);
    cvc_cipher* cipher = nullptr;
    EXPECT_EQ(api().cvc_CIPHER_new(Ctx(), key_, GetParam().id, 0, 0, direction, &cipher), CVC_OK);
    return cipher;
  }
  Bytes Encrypt(cvc_cipher* cipher, const Bytes& plain) { return RunBuffer(cipher, plain, true); }
  Bytes Decrypt(cvc_cipher* cipher, const Bytes& data) { return RunBuffer(cipher, data, false); }
  // The output gets 64 spare bytes, more than one padding block of either cipher, and is then cut
  // to the length the call reports.
  Bytes RunBuffer(cvc_cipher* cipher, const Bytes& in, bool encrypt) {
    Bytes out(in.size() + 64);
    uint32_t length = static_cast<uint32_t>(out.size());
    // Both entry points share one signature, so a single call site serves either direction.
    auto call = encrypt ? api().cvc_CIPHER_encrypt_buffer : api().cvc_CIPHER_decrypt_buffer;
    EXPECT_EQ(call(cipher, in.data(), static_cast<uint32_t>(in.size()), out.data(), &length),
              CVC_OK);
    out.resize(length);
    return out;
  }
  // Streams `in` in pieces of `piece` bytes, then finishes.
  Bytes Stream(cvc_cipher* cipher, const Bytes& in, std::size_t piece, bool encrypt) {
    auto update =
        encrypt ? api().cvc_CIPHER_encrypt_data_update : api().cvc_CIPHER_decrypt_data_update;
    auto final =
        encrypt ? api().cvc_CIPHER_encrypt_data_final : api().cvc_CIPHER_decrypt_data_final;
    Bytes result;
    // For empty input the loop makes no update calls and only final runs, which is where the lone
    // padding block comes out.
    for (std::size_t at = 0; at < in.size(); at += piece) {
      std::size_t n = std::min(piece, in.size() - at);
      // An update can give back bytes buffered from earlier pieces as well as this one, so the
      // room is the piece size plus 32, more than one block of held-over data.
      Bytes out(n + 32);
      uint32_t length = static_cast<uint32_t>(out.size());
      EXPECT_EQ(update(cipher, in.data() + at, static_cast<uint32_t>(n), out.data(), &length),
                CVC_OK);
      // Only the length the call reports is kept; updates that complete no block add nothing.
      result.insert(result.end(), out.begin(), out.begin() + length);
    }
    // Final writes at most one block (the padding block or the last buffered block), so 32 bytes
    // covers both ciphers.
    Bytes out(32);
    uint32_t length = 32;
    EXPECT_EQ(final(cipher, out.data(), &length), CVC_OK);
    result.insert(result.end(), out.begin(), out.begin() + length);
    return result;
  }
  cvc_key* key_ = nullptr;
};

// Every size is encrypted and decrypted both one-shot and streamed on the same two handles, so
// each operation must start fresh on a handle that has just finished another.
TEST_P(SymmetricCipherTest, RoundTripsWithPaddingAndReusesTheHandle) {
  cvc_cipher* enc = NewCipher(CVC_DIRECTION_ENCRYPT);
  cvc_cipher* dec = NewCipher(CVC_DIRECTION_DECRYPT);
  uint32_t block = 0;
  EXPECT_EQ(api().cvc_CIPHER_get_info(enc, CVC_INFO_BLOCK_SIZE, &block), CVC_OK);
  EXPECT_EQ(block, GetParam().block);
  // The sizes fall just below, on and just above the 8- and 16-byte block sizes, plus empty and
  // large inputs.
  for (std::size_t size : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 100u, 4096u}) {
    SCOPED_TRACE(size);
    Bytes plain = RandomBytes(size, static_cast<unsigned>(size));
    Bytes once = Encrypt(enc, plain);
    // Padding always adds bytes up to the next block, a whole block when the input is already
    // aligned. For AES, 15 bytes give 16 and 16 give 32; for triple DES, 16 bytes give 24, and 0
    // bytes give 8.
    EXPECT_EQ(once.size(), (size / block + 1) * block) << "a full padding block is added";
    // Every operation starts from the zero IV: the same input gives the same
    // output, whether one-shot or streamed in odd pieces.
    EXPECT_EQ(Encrypt(enc, plain), once);
    // Pieces of 5 bytes for encryption and 3 for decryption divide neither block size, so pieces
    // straddle block boundaries and the handle has to carry partial blocks across updates.
    EXPECT_EQ(Stream(enc, plain, 5, true), once);
    EXPECT_EQ(Decrypt(dec, once), plain);
    EXPECT_EQ(Stream(dec, once, 3, false), plain);
  }
  api().cvc_CIPHER_free(enc);
  api().cvc_CIPHER_free(dec);
}

// The padding switch affects only the operation that follows it on that handle; after that
// operation the handle pads or unpads again on its own.
TEST_P(SymmetricCipherTest, DisablingPaddingLastsOneOperation) {
  cvc_cipher* enc = NewCipher(CVC_DIRECTION_ENCRYPT);
  cvc_cipher* dec = NewCipher(CVC_DIRECTION_DECRYPT);
  const uint32_t block = GetParam().block;
  Bytes plain = RandomBytes(2 * block, 3);
  Bytes padded = Encrypt(enc, plain);
  // Two aligned blocks plus the full padding block make three blocks.
  ASSERT_EQ(padded.size(), 3u * block);

  ASSERT_EQ(api().cvc_CIPHER_disable_padding_for_symmetric_cipher(enc), CVC_OK);
  // The stream uses pieces one byte longer than a block, so even without padding it has to buffer
  // across updates and still give exactly two blocks.
  Bytes bare = Stream(enc, plain, block + 1, true);
  EXPECT_EQ(bare.size(), plain.size());
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 2 * block), bare) << "CBC, same zero IV";
  // The next operation pads again.
  EXPECT_EQ(Encrypt(enc, plain), padded);

  // Decrypting without padding keeps the padding bytes; the next operation
  // strips them again.
  ASSERT_EQ(api().cvc_CIPHER_disable_padding_for_symmetric_cipher(dec), CVC_OK);
  // The decrypting handle keeps the whole padding block, so the output is as long as the
  // ciphertext.
  Bytes raw = Decrypt(dec, padded);
  ASSERT_EQ(raw.size(), padded.size());
  // The padding block's last byte holds the number of padding bytes, here one full block, so it
  // equals the block size: 16 for AES, 8 for triple DES.
  EXPECT_EQ(raw.back(), block);
  // The same ciphertext on the same handle now comes back without its padding, which shows the
  // switch has lapsed.
  EXPECT_EQ(Decrypt(dec, padded), plain);
  api().cvc_CIPHER_free(enc);
  api().cvc_CIPHER_free(dec);
}

// A TOO_SMALL result on update or final reports the needed size and loses no input, so retrying
// with the reported length gives the same ciphertext as one uninterrupted call.
TEST_P(SymmetricCipherTest, TooSmallOutputLeavesTheOperationIntact) {
  cvc_cipher* enc = NewCipher(CVC_DIRECTION_ENCRYPT);
  const uint32_t block = GetParam().block;
  // Three blocks plus one byte: an update can output three whole blocks and keeps one byte back
  // for final.
  Bytes plain = RandomBytes(3 * block + 1, 4);
  Bytes expected = Encrypt(enc, plain);

  Bytes result;
  Bytes out(plain.size() + block);
  // Only one block of room against three blocks of ready output. The call must fail, report 3 *
  // block, and not consume the input, since the retry on the next line feeds the same bytes again.
  uint32_t length = block;  // too small for three blocks
  ASSERT_EQ(api().cvc_CIPHER_encrypt_data_update(
                enc, plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &length),
            CVC_E_TOO_SMALL);
  EXPECT_EQ(length, 3 * block);
  ASSERT_EQ(api().cvc_CIPHER_encrypt_data_update(
                enc, plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &length),
            CVC_OK);
  // The retry's length now holds the three blocks actually written.
  result.insert(result.end(), out.begin(), out.begin() + length);
  // Final has one buffered byte to pad into one block, so block - 1 is one byte too few and block
  // is reported.
  length = block - 1;
  ASSERT_EQ(api().cvc_CIPHER_encrypt_data_final(enc, out.data(), &length), CVC_E_TOO_SMALL);
  EXPECT_EQ(length, block);
  ASSERT_EQ(api().cvc_CIPHER_encrypt_data_final(enc, out.data(), &length), CVC_OK);
  result.insert(result.end(), out.begin(), out.begin() + length);
  // The ciphertext pieced together from retries must match the one-shot result; a lost or doubled
  // byte would show here.
  EXPECT_EQ(result, expected);

  // A one-shot that does not fit reports the whole size and changes nothing.
  length = 0;
  EXPECT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, plain.data(), static_cast<uint32_t>(plain.size()),
                                            nullptr, &length),
            CVC_E_TOO_SMALL);
  EXPECT_EQ(length, expected.size());
  // A one-shot on the same handle still gives the same ciphertext, so the size query left no
  // operation half done.
  EXPECT_EQ(Encrypt(enc, plain), expected);
  api().cvc_CIPHER_free(enc);
}

// After a failed final, or a decrypt that fails, the handle must be reset, so the next operation
// on it behaves like the first.
TEST_P(SymmetricCipherTest, AFailedFinalEndsTheOperation) {
  cvc_cipher* enc = NewCipher(CVC_DIRECTION_ENCRYPT);
  cvc_cipher* dec = NewCipher(CVC_DIRECTION_DECRYPT);
  const uint32_t block = GetParam().block;
  // Without padding, a partial block cannot be finished.
  ASSERT_EQ(api().cvc_CIPHER_disable_padding_for_symmetric_cipher(enc), CVC_OK);
  Bytes out(64);
  uint32_t length = 64;
  // Padding is off for this one operation, and 3 bytes are less than one block, so there is
  // nothing complete to encrypt; the error ends the operation and brings padding back.
  EXPECT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, "abc", 3, out.data(), &length), CVC_E_CRYPTO);
  // Ciphertext of a wrong length, or with broken padding, does not decrypt.
  Bytes plain = RandomBytes(block, 5);
  // Padding is active again, so good is plain plus one padding block, two blocks in all.
  Bytes good = Encrypt(enc, plain);
  length = 64;
  // Only the first block + 1 bytes of good are passed, a length that is not a whole number of
  // blocks, so decryption must fail.
  EXPECT_EQ(api().cvc_CIPHER_decrypt_buffer(dec, good.data(), block + 1, out.data(), &length),
            CVC_E_CRYPTO);
  Bytes ragged = Bytes(good.begin(), good.begin() + block);  // drops the padding block
  length = 64;
  // Decrypting a single block may or may not find valid-looking padding, depending on the last
  // byte it decrypts to. The return code is therefore not fixed, and only a successful call is
  // checked.
  int32_t rc = api().cvc_CIPHER_decrypt_buffer(dec, ragged.data(), block, out.data(), &length);
  if (rc == CVC_OK) {
    // Whatever comes back from a decrypt of the first block alone cannot be the full plaintext.
    EXPECT_NE(Bytes(out.begin(), out.begin() + length), plain);
  }
  // Both handles start afresh and work again.
  EXPECT_EQ(Decrypt(dec, good), plain);
  EXPECT_EQ(Encrypt(enc, plain), good);
  api().cvc_CIPHER_free(enc);
  api().cvc_CIPHER_free(dec);
}

TEST_P(SymmetricCipherTest, ArgumentsAreChecked) {
  cvc_cipher* enc = NewCipher(CVC_DIRECTION_ENCRYPT);
  Bytes out(64);
  // length is not reset between the calls below; each of them is expected to fail on its own
  // arguments.
  uint32_t length = 64;
  // A handle works in the direction it was made for.
  EXPECT_EQ(api().cvc_CIPHER_decrypt_buffer(enc, "a", 1, out.data(), &length), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_CIPHER_decrypt_data_update(enc, "a", 1, out.data(), &length),
            CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_CIPHER_decrypt_data_final(enc, out.data(), &length), CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, nullptr, 1, out.data(), &length),
            CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, "a", 1, out.data(), nullptr), CVC_E_BAD_ARGUMENT);
  // Unlike the digest size query, a null output here is refused with BAD_ARGUMENT.
  EXPECT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, "a", 1, nullptr, &length), CVC_E_BAD_ARGUMENT);
  uint32_t value = 0;
  // As with digests, an unknown info code is UNSUPPORTED, while a null result pointer with code 3
  // fails the argument check.
  EXPECT_EQ(api().cvc_CIPHER_get_info(enc, 4, &value), CVC_E_UNSUPPORTED);
  EXPECT_EQ(api().cvc_CIPHER_get_info(enc, 3, nullptr), CVC_E_BAD_ARGUMENT);
  api().cvc_CIPHER_free(enc);

  cvc_cipher* cipher = nullptr;
  const struct {
    // r1 and r2 are the two arguments NewCipher passes as zero; each row changes one field away
    // from a valid creation and gives the result expected.
    int32_t id, r1, r2, direction, expected;
  } makes[] = {
      {GetParam().id, 1, 0, 1, CVC_E_BAD_ARGUMENT},
      {GetParam().id, 0, 1, 1, CVC_E_BAD_ARGUMENT},
      {GetParam().id, 0, 0, 0, CVC_E_BAD_ARGUMENT},
      {GetParam().id, 0, 0, 3, CVC_E_BAD_ARGUMENT},
      {GetParam().id == CVC_CIPHER_AES128 ? CVC_CIPHER_LEGACY_SYMMETRIC : CVC_CIPHER_AES128, 0, 0,
       1, CVC_E_BAD_KEY},
      {CVC_CIPHER_RSA_PKCS1, 0, 0, 1, CVC_E_BAD_KEY},
      {6, 0, 0, 1, CVC_E_UNSUPPORTED},
  };
  // cipher stays null through the loop, so each row also checks that a failed creation writes no
  // handle.
  for (const auto& m : makes) {
    SCOPED_TRACE(std::to_string(m.id) + "/" + std::to_string(m.direction));
    EXPECT_EQ(api().cvc_CIPHER_new(Ctx(), key_, m.id, m.r1, m.r2, m.direction, &cipher),
              m.expected);
    EXPECT_EQ(cipher, nullptr);
  }
  // Direction 1 is the one used by the rows that fail for other reasons, so only the null key or
  // null output pointer is at fault here.
  EXPECT_EQ(api().cvc_CIPHER_new(Ctx(), nullptr, GetParam().id, 0, 0, 1, &cipher),
            CVC_E_BAD_ARGUMENT);
  EXPECT_EQ(api().cvc_CIPHER_new(Ctx(), key_, GetParam().id, 0, 0, 1, nullptr), CVC_E_BAD_ARGUMENT);

  // Keys of the wrong size are refused at import.
  for (std::size_t size : {GetParam().keySize - 1, GetParam().keySize + 1, std::size_t{0}}) {
    cvc_item* item = NewItem(RandomBytes(size, 1));
    cvc_key* key = nullptr;
    EXPECT_EQ(api().cvc_RKEY_sym_import(Ctx(), item, GetParam().id, &key), CVC_E_BAD_KEY);
    api().cvc_ITEM_free(item);
  }
}

// The generator names each instantiation from its id, since gtest accepts only alphanumeric
// parameter names.
INSTANTIATE_TEST_SUITE_P(Ciphers, SymmetricCipherTest, ::testing::ValuesIn(kSymCiphers),
                         [](const auto& info) {
                           return std::string(info.param.id == CVC_CIPHER_AES128 ? "Aes128"
                                                                                 : "TripleDes");
                         });

// Eight threads share one key and the expected ciphertext but each uses its own cipher and digest
// handle. Every result must match the single-threaded reference.
TEST_F(OperationsTest, IndependentHandlesWorkInParallel) {
  cvc_key* key = SymKey(RandomBytes(16, 9), CVC_CIPHER_AES128);
  Bytes plain = RandomBytes(1000, 10);
  cvc_cipher* reference = nullptr;
  // Direction 1 matches the direction every thread below uses, so the reference is made the same
  // way.
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), key, CVC_CIPHER_AES128, 0, 0, 1, &reference), CVC_OK);
  Bytes expected(1024);
  uint32_t expectedLength = 1024;
  ASSERT_EQ(api().cvc_CIPHER_encrypt_buffer(reference, plain.data(), 1000, expected.data(),
                                            &expectedLength),
            CVC_OK);
  expected.resize(expectedLength);
  api().cvc_CIPHER_free(reference);

  // gtest assertions are not used inside the threads; they count failures in an atomic, and the
  // main thread checks the count after all joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capture by reference is sound because every thread is joined before plain, expected, key and
    // failures leave scope.
    threads.emplace_back([&] {
      cvc_cipher* cipher = nullptr;
      cvc_digest* digest = nullptr;
      if (api().cvc_CIPHER_new(Ctx(), key, CVC_CIPHER_AES128, 0, 0, 1, &cipher) != CVC_OK ||
          api().cvc_DIGEST_new(Ctx(), CVC_DIGEST_SHA256, &digest) != CVC_OK) {
        failures++;
        return;
      }
      for (int i = 0; i < 200; ++i) {
        Bytes out(1024);
        uint32_t length = 1024;
        if (api().cvc_CIPHER_encrypt_buffer(cipher, plain.data(), 1000, out.data(), &length) !=
                CVC_OK ||
            Bytes(out.begin(), out.begin() + length) != expected) {
          failures++;
        }
        // The digest is only fed, never finished, so this runs concurrent hashing next to the
        // ciphers; its value is not checked.
        api().cvc_DIGEST_data_update(digest, plain.data(), 1000);
      }
      api().cvc_CIPHER_free(cipher);
      api().cvc_DIGEST_free(digest);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------
// RSA encryption

TEST_F(OperationsTest, RsaRoundTripAndCapacities) {
  // The default pair gives a 256-byte modulus, as the block size check below expects.
  Pair pair = RsaPair();
  cvc_cipher* enc = nullptr;
  cvc_cipher* dec = nullptr;
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), pair.pub, CVC_CIPHER_RSA_PKCS1, 0, 0, 1, &enc), CVC_OK);
  // The private-key handle uses direction 2, the same value refused below for a public key.
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), pair.priv, CVC_CIPHER_RSA_PKCS1, 0, 0, 2, &dec), CVC_OK);
  uint32_t block = 0;
  EXPECT_EQ(api().cvc_CIPHER_get_info(enc, CVC_INFO_BLOCK_SIZE, &block), CVC_OK);
  EXPECT_EQ(block, 256u);

  // 245 is the largest PKCS#1 v1.5 payload for a 256-byte modulus (256 - 11); the check after the
  // loop shows 246 is refused.
  for (std::size_t size : {0u, 1u, 100u, 245u}) {
    SCOPED_TRACE(size);
    Bytes plain = RandomBytes(size, 11);
    Bytes cipherText(256);
    // Every RSA ciphertext is exactly 256 bytes, whatever the plaintext length, so 255 is too
    // small even for an empty message.
    uint32_t length = 255;
    ASSERT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, plain.data(), static_cast<uint32_t>(size),
                                              cipherText.data(), &length),
              CVC_E_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    ASSERT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, plain.data(), static_cast<uint32_t>(size),
                                              cipherText.data(), &length),
              CVC_OK);
    EXPECT_EQ(length, 256u);
    // Decryption needs room for the plaintext only, and says how much.
    Bytes out(256);
    // Skipped for size 0 because size - 1 would wrap around to a huge unsigned capacity.
    if (size > 0) {
      length = static_cast<uint32_t>(size - 1);
      ASSERT_EQ(api().cvc_CIPHER_decrypt_buffer(dec, cipherText.data(), 256, out.data(), &length),
                CVC_E_TOO_SMALL);
      EXPECT_EQ(length, size);
    }
    // Exactly the plaintext length is enough, even though the ciphertext is 256 bytes.
    length = static_cast<uint32_t>(size);
    ASSERT_EQ(api().cvc_CIPHER_decrypt_buffer(dec, cipherText.data(), 256, out.data(), &length),
              CVC_OK);
    out.resize(length);
    EXPECT_EQ(out, plain);
  }
  Bytes out(512);
  uint32_t length = 512;
  // Too long for PKCS#1 v1.5 with a 2048-bit key.
  EXPECT_EQ(
      api().cvc_CIPHER_encrypt_buffer(enc, RandomBytes(246, 1).data(), 246, out.data(), &length),
      CVC_E_BAD_ARGUMENT);
  // Damaged ciphertext does not decrypt.
  Bytes garbage = RandomBytes(256, 12);
  length = 512;
  // Only a failure is required; which error code random bytes produce is left open.
  EXPECT_NE(api().cvc_CIPHER_decrypt_buffer(dec, garbage.data(), 256, out.data(), &length), CVC_OK);
  // RSA offers only the buffer calls.
  length = 512;
  // A streaming call on an RSA handle is UNSUPPORTED, not an argument error, even with valid
  // arguments.
  EXPECT_EQ(api().cvc_CIPHER_encrypt_data_update(enc, "a", 1, out.data(), &length),
            CVC_E_UNSUPPORTED);
  EXPECT_EQ(api().cvc_CIPHER_encrypt_data_final(enc, out.data(), &length), CVC_E_UNSUPPORTED);
  EXPECT_EQ(api().cvc_CIPHER_disable_padding_for_symmetric_cipher(enc), CVC_E_UNSUPPORTED);
  api().cvc_CIPHER_free(enc);
  api().cvc_CIPHER_free(dec);

  // Decryption needs the private key.
  cvc_cipher* cipher = nullptr;
  // Direction 2 with a public key fails as a key problem, and no handle is written.
  EXPECT_EQ(api().cvc_CIPHER_new(Ctx(), pair.pub, CVC_CIPHER_RSA_PKCS1, 0, 0, 2, &cipher),
            CVC_E_BAD_KEY);
  EXPECT_EQ(cipher, nullptr);

  // The public key loaded back from its key file encrypts for the private key
  // as the generated one does.
  cvc_key* loaded = LoadedBack(pair.pub);
  ASSERT_NE(loaded, nullptr);
  // The reloaded key is public too, so it is likewise refused for decryption.
  EXPECT_EQ(api().cvc_CIPHER_new(Ctx(), loaded, CVC_CIPHER_RSA_PKCS1, 0, 0, 2, &cipher),
            CVC_E_BAD_KEY);
  // Encryption with the reloaded key has to be decrypted by the generated private key, tying the
  // file form to the original pair.
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), loaded, CVC_CIPHER_RSA_PKCS1, 0, 0, 1, &enc), CVC_OK);
  ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), pair.priv, CVC_CIPHER_RSA_PKCS1, 0, 0, 2, &dec), CVC_OK);
  const Bytes plain = RandomBytes(100, 15);
  Bytes cipherText(256);
  length = 256;
  ASSERT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, plain.data(), 100, cipherText.data(), &length),
            CVC_OK);
  // Decryption gets a generous capacity; only the round trip matters here.
  length = 512;
  ASSERT_EQ(api().cvc_CIPHER_decrypt_buffer(dec, cipherText.data(), 256, out.data(), &length),
            CVC_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain);
  api().cvc_CIPHER_free(enc);
  api().cvc_CIPHER_free(dec);
}

// A caller sized for 2048-bit keys (256 bytes of RSA output) learns that a
// larger key needs more room instead of having its buffer overrun.
TEST_F(OperationsTest, LargerRsaKeysReportTheirOutputSize) {
  // A 4096-bit key gives 512-byte ciphertexts and signatures, double the 256 bytes offered.
  Pair pair = RsaPair(4096);
  for (int32_t kind : {0, 1}) {
    // Bytes past 256 start as 0xEE, so any write beyond the stated capacity shows up in the loop
    // below.
    Bytes out(256 + 64, 0xEE);  // guard bytes after the 256 the caller offers
    uint32_t length = 256;
    // Kind 0 covers RSA encryption and kind 1 RSA signing; both must report 512 and leave the
    // guard bytes as they were.
    if (kind == 0) {
      cvc_cipher* enc = nullptr;
      ASSERT_EQ(api().cvc_CIPHER_new(Ctx(), pair.pub, CVC_CIPHER_RSA_PKCS1, 0, 0, 1, &enc), CVC_OK);
      EXPECT_EQ(api().cvc_CIPHER_encrypt_buffer(enc, "data", 4, out.data(), &length),
                CVC_E_TOO_SMALL);
      api().cvc_CIPHER_free(enc);
    } else {
      cvc_sign* sign = nullptr;
      ASSERT_EQ(api().cvc_SIGN_new(Ctx(), pair.priv, CVC_SIGN_FIPS, &sign), CVC_OK);
      EXPECT_EQ(api().cvc_SIGN_sign_buffer(sign, "data", 4, out.data(), &length), CVC_E_TOO_SMALL);
      api().cvc_SIGN_free(sign);
    }
    EXPECT_EQ(length, 512u);
    // ASSERT stops at the first changed guard byte and reports its index.
    for (std::size_t i = 256; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "overrun at " << i;
  }
}

// ---------------------------------------------------------------------------
// Signatures

// Every handle that verifies answers alike: the public key as generated, the
// private key, and the public key loaded back from its key file (which is
// checked without OpenSSL's providers).
TEST_F(OperationsTest, RsaSignaturesVerifyAndMismatchesGiveStatusOne) {
  // A fresh pair and its reloaded public key give three verifying handles, which must all agree.
  Pair pair = RsaPair();
  cvc_key* loaded = LoadedBack(pair.pub);
  ASSERT_NE(loaded, nullptr);
  cvc_sign* signer = nullptr;
  cvc_sign* verifier = nullptr;
  cvc_sign* fromFile = nullptr;
  ASSERT_EQ(api().cvc_SIGN_new(Ctx(), pair.priv, CVC_SIGN_FIPS, &signer), CVC_OK);
  ASSERT_EQ(api().cvc_SIGN_new(Ctx(), pair.pub, CVC_SIGN_FIPS, &verifier), CVC_OK);
  ASSERT_EQ(api().cvc_SIGN_new(Ctx(), loaded, CVC_SIGN_FIPS, &fromFile), CVC_OK);
  Bytes data = RandomBytes(5000, 13);
  // Signing gets ample room; the 256 returned is the modulus size.
  Bytes sig(2048);
  uint32_t length = 2048;
  ASSERT_EQ(api().cvc_SIGN_sign_buffer(signer, data.data(), 5000, sig.data(), &length), CVC_OK);
  ASSERT_EQ(length, 256u);
  sig.resize(length);
  Bytes emptySig(2048);
  length = 2048;
  // Signing no data is allowed with a null pointer and length 0; the result is checked below as a
  // valid signature.
  ASSERT_EQ(api().cvc_SIGN_sign_buffer(signer, nullptr, 0, emptySig.data(), &length), CVC_OK);
  emptySig.resize(length);

  const struct {
    const char* what;
    cvc_sign* handle;
  } verifiers[] = {{"public key", verifier},
                   {"private key", signer},
                   {"public key from its key file", fromFile}};
  // 7 is neither 0 nor 1, so a call that returned OK without writing status fails the check that
  // follows.
  int32_t status = 7;
  for (const auto& v : verifiers) {
    SCOPED_TRACE(v.what);
    status = 7;
    EXPECT_EQ(api().cvc_SIGN_verify_buffer(v.handle, data.data(), 5000, sig.data(), 256, &status),
              CVC_OK);
    EXPECT_EQ(status, 0);
    status = 7;
    // Null data is accepted only together with length 0.
    EXPECT_EQ(api().cvc_SIGN_verify_buffer(v.handle, nullptr, 0, emptySig.data(), 256, &status),
              CVC_OK);
    EXPECT_EQ(status, 0) << "a signature of no data";
  }

  Bytes flippedData = data;
  // One bit changed in the last data byte must already break the match.
  flippedData[4999] ^= 1;
  Bytes flippedSig = sig;
  flippedSig[100] ^= 0x40;
  Bytes longer = sig;
  longer.push_back(0);
  const struct {
    const char* what;
    Bytes data;
    Bytes signature;
  } mismatches[] = {
      {"changed data", flippedData, sig},
      {"changed signature", data, flippedSig},
      {"empty signature", data, {}},
      {"short signature", data, Bytes(sig.begin(), sig.end() - 1)},
      {"long signature", data, longer},
      {"one byte", data, {0x30}},
      {"garbage", data, RandomBytes(256, 14)},
  };
  for (const auto& v : verifiers) {
    for (const auto& m : mismatches) {
      SCOPED_TRACE(std::string(v.what) + ": " + m.what);
      status = 7;
      // An empty signature is passed as a null pointer with length 0, since an empty vector's
      // data() is not guaranteed to be null.
      EXPECT_EQ(api().cvc_SIGN_verify_buffer(v.handle, m.data.data(),
                                             static_cast<uint32_t>(m.data.size()),
                                             m.signature.empty() ? nullptr : m.signature.data(),
                                             static_cast<uint32_t>(m.signature.size()), &status),
                CVC_OK);
      // Every mismatch is reported through status 1 while the call itself returns OK; the return
      // code is kept for argument and key errors.
      EXPECT_EQ(status, 1);
    }
  }

  // A public-key handle cannot sign; capacities are checked.
  length = 2048;
  // Signing needs a private key, so the public-key handle gets BAD_KEY.
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(verifier, "a", 1, sig.data(), &length), CVC_E_BAD_KEY);
  Bytes small(255);
  length = 255;
  // 255 is one byte short of the 256-byte signature, so the call fails and reports 256.
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(signer, "a", 1, small.data(), &length), CVC_E_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  // A missing status pointer is an argument error even with a valid signature.
  EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, "a", 1, sig.data(), 256, nullptr),
            CVC_E_BAD_ARGUMENT);
  // Null data with a nonzero length is refused, unlike the null-with-zero case accepted above.
  EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, nullptr, 1, sig.data(), 256, &status),
            CVC_E_BAD_ARGUMENT);
  api().cvc_SIGN_free(signer);
  api().cvc_SIGN_free(verifier);
  api().cvc_SIGN_free(fromFile);
}

// One key loaded from its file, checked from several threads at once from its
// first use (the RSA routines set up and keep their numbers' tables then).
TEST_F(OperationsTest, AKeyFromItsFileChecksSignaturesFromSeveralThreads) {
  // The loaded key is never used before the threads start, so each thread's first verification may
  // be the first use of that key.
  Pair pair = RsaPair();
  cvc_key* loaded = LoadedBack(pair.pub);
  ASSERT_NE(loaded, nullptr);
  cvc_sign* signer = nullptr;
  ASSERT_EQ(api().cvc_SIGN_new(Ctx(), pair.priv, CVC_SIGN_FIPS, &signer), CVC_OK);
  const Bytes data = RandomBytes(2000, 41);
  Bytes sig(256);
  uint32_t length = 256;
  // Signing happens once, before any thread starts, so the threads only ever read sig and flipped.
  ASSERT_EQ(api().cvc_SIGN_sign_buffer(signer, data.data(), 2000, sig.data(), &length), CVC_OK);
  api().cvc_SIGN_free(signer);
  Bytes flipped = sig;
  flipped[7] ^= 0x01;

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      cvc_sign* verifier = nullptr;
      if (api().cvc_SIGN_new(Ctx(), loaded, CVC_SIGN_FIPS, &verifier) != CVC_OK) {
        failures++;
        return;
      }
      for (int i = 0; i < 40; ++i) {
        // Even rounds check the valid signature and expect status 0; odd rounds check the changed
        // one and expect 1, so status must equal i % 2.
        const Bytes& s = i % 2 == 0 ? sig : flipped;
        int32_t status = 7;
        if (api().cvc_SIGN_verify_buffer(verifier, data.data(), 2000, s.data(), 256, &status) !=
                CVC_OK ||
            status != i % 2) {
          failures++;
        }
      }
      api().cvc_SIGN_free(verifier);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(OperationsTest, LegacySignaturesAreDerOverATwentyByteDigest) {
  // The legacy kind is used with the DSA pair; the other kinds are refused in
  // SignatureKindMustMatchTheKey.
  Pair pair = DsaPair();
  cvc_sign* signer = nullptr;
  cvc_sign* verifier = nullptr;
  ASSERT_EQ(api().cvc_SIGN_new(Ctx(), pair.priv, CVC_SIGN_LEGACY, &signer), CVC_OK);
  ASSERT_EQ(api().cvc_SIGN_new(Ctx(), pair.pub, CVC_SIGN_LEGACY, &verifier), CVC_OK);
  // The signed data is the 20-byte digest itself, not a message to hash.
  Bytes digest = RandomBytes(20, 15);
  // Five rounds give five separate signatures, each parsed and checked below.
  for (int round = 0; round < 5; ++round) {
    Bytes sig(1024);
    uint32_t length = 1024;
    ASSERT_EQ(api().cvc_SIGN_sign_buffer(signer, digest.data(), 20, sig.data(), &length), CVC_OK);
    sig.resize(length);
    // SEQUENCE { INTEGER r, INTEGER s } with one-byte lengths, each integer at
    // most 21 bytes (a 160-bit value with a sign byte).
    ASSERT_GE(sig.size(), 8u);
    EXPECT_EQ(sig[0], 0x30);
    // With one-byte lengths, the outer length is the total minus the tag and length bytes.
    EXPECT_EQ(sig[1], sig.size() - 2);
    ASSERT_EQ(sig[2], 0x02);
    std::size_t n = sig[3];
    EXPECT_LE(n, 21u);
    // The second INTEGER tag sits after the 4 header bytes and the n bytes of the first integer.
    ASSERT_EQ(sig[4 + n], 0x02);
    std::size_t m = sig[5 + n];
    EXPECT_LE(m, 21u);
    // Two tag-length pairs plus the outer pair give 6 header bytes; if they sum to the size,
    // nothing follows the DER value.
    EXPECT_EQ(sig.size(), n + m + 6);

    int32_t status = 7;
    EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, digest.data(), 20, sig.data(),
                                           static_cast<uint32_t>(sig.size()), &status),
              CVC_OK);
    EXPECT_EQ(status, 0);
    // Changing one bit of the digest must give status 1, not an error.
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, other.data(), 20, sig.data(),
                                           static_cast<uint32_t>(sig.size()), &status),
              CVC_OK);
    EXPECT_EQ(status, 1);
    Bytes appended = sig;
    appended.push_back(0);  // bytes after the DER value the signature is
    // A truncated signature, one with a trailing byte, 46 random bytes and an empty one must each
    // be rejected through status 1 while the call returns OK.
    for (Bytes bad : {Bytes(sig.begin(), sig.end() - 1), appended, RandomBytes(46, 16), Bytes{}}) {
      status = 7;
      EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, digest.data(), 20, bad.data(),
                                             static_cast<uint32_t>(bad.size()), &status),
                CVC_OK);
      EXPECT_EQ(status, 1);
    }
  }
  // The data must be a SHA-1 digest.
  Bytes sig(1024);
  uint32_t length = 1024;
  int32_t status = 0;
  // Lengths 19 and 32 are refused because the data must be exactly 20 bytes.
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(signer, digest.data(), 19, sig.data(), &length),
            CVC_E_BAD_ARGUMENT);
  // The 31-character literal plus its terminator is 32 bytes, so reading 32 stays within the
  // literal.
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(signer, "0123456789012345678901234567890", 32, sig.data(),
                                       &length),
            CVC_E_BAD_ARGUMENT);
  // A 21-byte digest is refused on the verify side too, before the signature bytes are looked at.
  EXPECT_EQ(api().cvc_SIGN_verify_buffer(verifier, digest.data(), 21, sig.data(), 46, &status),
            CVC_E_BAD_ARGUMENT);
  length = 10;
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(signer, digest.data(), 20, sig.data(), &length),
            CVC_E_TOO_SMALL);
  // Only a lower bound is checked, since DER signature lengths vary with their integers.
  EXPECT_GE(length, 46u);
  // length holds the size reported by the failed call, which is enough for the retry.
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(signer, digest.data(), 20, sig.data(), &length), CVC_OK);
  // As with RSA, the public-key handle cannot sign.
  EXPECT_EQ(api().cvc_SIGN_sign_buffer(verifier, digest.data(), 20, sig.data(), &length),
            CVC_E_BAD_KEY);
  api().cvc_SIGN_free(signer);
  api().cvc_SIGN_free(verifier);
}

TEST_F(OperationsTest, SignatureKindMustMatchTheKey) {
  Pair rsa = RsaPair();
  Pair dsa = DsaPair();
  // A symmetric key is also refused for signing.
  cvc_key* aes = SymKey(RandomBytes(16, 1), CVC_CIPHER_AES128);
  const struct {
    cvc_key* key;
    int32_t kind;
    int32_t expected;
  } cases[] = {
      {rsa.priv, CVC_SIGN_LEGACY, CVC_E_BAD_KEY},   {dsa.priv, CVC_SIGN_FIPS, CVC_E_BAD_KEY},
      {aes, CVC_SIGN_FIPS, CVC_E_BAD_KEY},          {rsa.priv, 5, CVC_E_UNSUPPORTED},
      {nullptr, CVC_SIGN_FIPS, CVC_E_BAD_ARGUMENT},
  };
  // Every failed creation must leave sign null.
  for (const auto& c : cases) {
    cvc_sign* sign = nullptr;
    EXPECT_EQ(api().cvc_SIGN_new(Ctx(), c.key, c.kind, &sign), c.expected);
    EXPECT_EQ(sign, nullptr);
  }
  // A key of another context is refused.
  cvc_lib_ctx* other = LoadWith(api().cvc_get_default_resource_list());
  cvc_sign* sign = nullptr;
  EXPECT_EQ(api().cvc_SIGN_new(other, rsa.priv, CVC_SIGN_FIPS, &sign), CVC_E_BAD_ARGUMENT);
  // The second context is unloaded here because it exists only for this check.
  EXPECT_EQ(api().cvc_LIB_unload(other), CVC_OK);
}

}  // namespace
}  // namespace cryptolib_test
