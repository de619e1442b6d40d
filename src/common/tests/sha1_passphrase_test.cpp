// SHA-1 against the RFC 3174 vectors and OpenSSL, its error codes, and the
// passphrase digest as the agent finds it in the registry.
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/passphrase.h"
#include "common/sha1.h"
#include "platform/bytes.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace Telemetry;

// Feeds the message into one context repeat times before taking the result, so the million-a
// vector hashes 1,000,000 bytes without building that string; each step is checked against
// shaSuccess.
std::string Digest(const std::string& message, int repeat = 1) {
  SHA1Context context;
  std::uint8_t digest[SHA1HashSize];
  EXPECT_EQ(SHA1Reset(&context), shaSuccess);
  for (int i = 0; i < repeat; ++i) {
    EXPECT_EQ(SHA1Input(&context, reinterpret_cast<const std::uint8_t*>(message.data()),
                        static_cast<unsigned>(message.size())),
              shaSuccess);
  }
  EXPECT_EQ(SHA1Result(&context, digest), shaSuccess);
  return vp::HexEncode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

TEST(Sha1Test, ReproducesTheRfcVectors) {
  struct Case {
    std::string message;
    int repeat;
    std::string digest;
  } cases[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  // The repeated cases check that input split across several calls hashes as one stream, and the
  // empty message checks padding alone.
  for (const Case& c : cases) EXPECT_EQ(Digest(c.message, c.repeat), c.digest) << c.message;
}

TEST(Sha1Test, AgreesWithOpenSslOnRandomInputs) {
  // A fixed seed gives the same inputs on every run; lengths 0 to 299 cross the boundaries where
  // padding spills into a second 64-byte block.
  std::mt19937 random(20261212);
  for (int round = 0; round < 300; ++round) {
    std::string message(random() % 300, '\0');
    for (char& c : message) c = static_cast<char>(random());
    std::uint8_t expected[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected);
    EXPECT_EQ(Digest(message),
              vp::HexEncode(std::string(reinterpret_cast<char*>(expected), sizeof expected)))
        << "length " << message.size();
  }
}

TEST(Sha1Test, ReportsNullArgumentsAndInputAfterTheResult) {
  SHA1Context context;
  std::uint8_t digest[SHA1HashSize];
  const std::uint8_t byte = 'x';
  // A null context or a null output returns shaNull, while a null input of length zero is accepted
  // because nothing is read.
  EXPECT_EQ(SHA1Reset(nullptr), shaNull);
  ASSERT_EQ(SHA1Reset(&context), shaSuccess);
  EXPECT_EQ(SHA1Input(&context, nullptr, 1), shaNull);
  EXPECT_EQ(SHA1Input(&context, nullptr, 0), shaSuccess);
  EXPECT_EQ(SHA1Result(&context, nullptr), shaNull);
  ASSERT_EQ(SHA1Input(&context, &byte, 1), shaSuccess);
  ASSERT_EQ(SHA1Result(&context, digest), shaSuccess);
  // Input after the result corrupts the context for good.
  EXPECT_EQ(SHA1Input(&context, &byte, 1), shaStateError);
  // The state error repeats for later input and for the result, so a context used after its result
  // has to be reset before it can hash again.
  EXPECT_EQ(SHA1Input(&context, &byte, 1), shaStateError);
  EXPECT_EQ(SHA1Result(&context, digest), shaStateError);
}

// Length_Low and Length_High hold the bit count; set to 2^64 - 8, one byte brings it to 2^64,
// which wraps both words to zero. That call still reports success, and the calls after it return
// shaNull.
TEST(Sha1Test, AnOverflowingBitCountCorruptsTheContext) {
  SHA1Context context;
  std::uint8_t digest[SHA1HashSize];
  ASSERT_EQ(SHA1Reset(&context), shaSuccess);
  context.Length_Low = 0xFFFFFFF8u;
  context.Length_High = 0xFFFFFFFFu;
  const std::uint8_t byte = 'x';
  EXPECT_EQ(SHA1Input(&context, &byte, 1), shaSuccess);
  EXPECT_EQ(SHA1Input(&context, &byte, 1), shaNull);
  EXPECT_EQ(SHA1Result(&context, digest), shaNull);
}

constexpr wchar_t kAgentKey[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000";

// Bytes that the injected random source repeats in a cycle; it must not be empty, because the
// index is taken modulo its size.
std::vector<std::uint8_t> g_injected;
// Fills the buffer by cycling through g_injected, giving 00 11 FE 00 11 FE and so on.
vp::Result InjectedBytes(void* buffer, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    static_cast<std::uint8_t*>(buffer)[i] = g_injected[i % g_injected.size()];
  }
  return vp::kErrorSuccess;
}
// A random source that always fails, to drive generation into its failure path.
vp::Result NoBytes(void*, std::size_t) { return vp::kErrorGenFailure; }

class PassphraseTest : public MachineRootTest {
 protected:
  // Clears the injected random source before the base teardown, so it cannot carry into later
  // tests.
  void TearDown() override {
    vp::SetRandomSourceForTesting(nullptr);
    MachineRootTest::TearDown();
  }
  // Generation needs the agent key to exist already, so tests that expect success create it first.
  static void CreateAgentKey() {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, kAgentKey,
                                      vp::RegistryAccess::Write, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
  }
  // Reads AuthorizationHash raw: its type must be a string, and the data returned is the stored
  // bytes, which the test below reads as UTF-16LE.
  static std::string StoredBytes() {
    vp::RegistryKey key;
    EXPECT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kAgentKey,
                                    vp::RegistryAccess::Read, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    vp::RegistryValue value;
    EXPECT_EQ(key.QueryValue(L"AuthorizationHash", value), vp::kErrorSuccess);
    EXPECT_EQ(value.type, vp::kRegSz);
    return value.data;
  }
};

TEST_F(PassphraseTest, StoresTheDigestAsFortyHexDigitsThenZeros) {
  CreateAgentKey();
  // The first injected byte is 0x00, so the check that passphrase[0] is zero shows the bytes are
  // used exactly as drawn.
  g_injected = {0x00, 0x11, 0xFE};
  vp::SetRandomSourceForTesting(InjectedBytes);
  ASSERT_TRUE(generatePassphraseAndSaveToRegistry(L"VEXAPROD1000"));
  const std::string passphrase = getPassphrase();
  ASSERT_EQ(passphrase.size(), kPassphraseLength);
  EXPECT_EQ(passphrase[0], '\0');

  std::uint8_t expected[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), expected);
  const std::string hex =
      vp::HexEncode(std::string(reinterpret_cast<char*>(expected), sizeof expected));

  const std::string stored = StoredBytes();
  // The 258 units are the 40 hex digits of the 20-byte digest followed by 218 NUL units.
  ASSERT_EQ(stored.size(), 516u);  // 258 UTF-16LE characters
  std::string text;
  for (std::size_t i = 0; i < stored.size(); i += 2) {
    // ASCII hex digits have a zero high byte, so every odd byte must be zero and the even bytes
    // spell out the text.
    EXPECT_EQ(stored[i + 1], '\0');
    text += stored[i];
  }
  EXPECT_EQ(text.substr(0, 40), hex);
  EXPECT_EQ(text.substr(40), std::string(218, '\0'));
}

TEST_F(PassphraseTest, EveryBindingMakesANewPassphrase) {
  CreateAgentKey();
  ASSERT_TRUE(generatePassphraseAndSaveToRegistry(L"VEXAPROD1000"));
  const std::string first = getPassphrase();
  const std::string firstStored = StoredBytes();
  ASSERT_TRUE(generatePassphraseAndSaveToRegistry(L"VEXAPROD1000"));
  // With the default source, a second generation replaces both the passphrase and its stored
  // digest.
  EXPECT_NE(getPassphrase(), first);
  EXPECT_NE(StoredBytes(), firstStored);
}

TEST_F(PassphraseTest, FailsWithoutTheAgentKeyAndCreatesNothing) {
  // Without the agent key the call fails, and the Open below finding no key shows it did not
  // create one.
  EXPECT_FALSE(generatePassphraseAndSaveToRegistry(L"VEXAPROD1000"));
  vp::RegistryKey key;
  EXPECT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kAgentKey,
                                  vp::RegistryAccess::Read, vp::RegistryView::Default, key),
            vp::kErrorFileNotFound);
}

TEST_F(PassphraseTest, FailsWhenNoRandomBytesCanBeHad) {
  CreateAgentKey();
  vp::SetRandomSourceForTesting(NoBytes);
  // If no random bytes can be drawn, the whole generation fails.
  EXPECT_FALSE(generatePassphraseAndSaveToRegistry(L"VEXAPROD1000"));
}

TEST_F(PassphraseTest, DigestArgumentsAreChecked) {
  std::uint8_t digest[SHA1HashSize];
  std::uint32_t length = SHA1HashSize - 1;
  // The length must be at least SHA1HashSize: 19 fails, while 64 succeeds and is set to 20; a null
  // buffer fails.
  EXPECT_FALSE(computePassphraseDigest(digest, &length));
  EXPECT_FALSE(computePassphraseDigest(nullptr, &length));
  length = 64;
  EXPECT_TRUE(computePassphraseDigest(digest, &length));
  EXPECT_EQ(length, static_cast<std::uint32_t>(SHA1HashSize));
  CreateAgentKey();
  std::uint8_t tooLong[129] = {};
  // Up to 128 bytes are accepted, while 129 bytes and a null buffer are refused.
  EXPECT_FALSE(savePassphraseDigest(tooLong, sizeof tooLong, L"VEXAPROD1000"));
  EXPECT_FALSE(savePassphraseDigest(nullptr, 20, L"VEXAPROD1000"));
  EXPECT_TRUE(savePassphraseDigest(tooLong, 128, L"VEXAPROD1000"));
}

}  // namespace
}  // namespace vexa::testkit
