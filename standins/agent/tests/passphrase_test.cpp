// The agent's passphrase check and what createInstance makes of it.
#include <gtest/gtest.h>

#include "agent_test_support.h"
#include "passphrase.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace vexa::agenttest {
namespace {

using namespace HLXExtension;
namespace as = vexa::agentstandin;

// Two fixed vectors pin Sha1Hex to lower-case hex over every byte of its argument. The second
// input is one zero byte, so a hash that stopped at the first zero would give the empty string's
// digest instead.
TEST(AgentPassphrase, Sha1HexMatchesKnownDigests) {
  EXPECT_EQ(as::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(as::Sha1Hex(std::string("\0", 1)), "5ba93c9db0cff93f52b521d7420e43f6eda2784f");
}

class PassphraseTest : public AgentTest {};

// Each stored passphrase must match only itself. Read as C strings, zeroFirst and allZero would
// both be empty, and zeroLast would equal its own 63-byte cut, so the check must compare all 64
// bytes by length.
TEST_F(PassphraseTest, EveryByteCountsZeroBytesIncluded) {
  std::string zeroFirst = TestPassphrase();
  zeroFirst[0] = '\0';
  std::string zeroLast = TestPassphrase();
  zeroLast[63] = '\0';
  const std::string allZero(64, '\0');
  for (const std::string& stored : {zeroFirst, zeroLast, allZero}) {
    StoreDigest(kProduct, stored);
    std::string error;
    EXPECT_TRUE(as::CheckPassphrase(kProduct, stored, error)) << error;
    // A passphrase cut at its first zero byte, or differing only in it, is not the same.
    for (const std::string& other : {zeroFirst, zeroLast, allZero, stored.substr(0, 63)}) {
      // The loop list repeats the stored value, which was already checked as accepted above, so it
      // is skipped here.
      if (other == stored) continue;
      EXPECT_FALSE(as::CheckPassphrase(kProduct, other, error));
    }
  }
}

// Each refusal lacks a different piece: no digest stored for that id, an id that is malformed or
// empty, a value of the wrong registry type, and digits in the wrong case. The last call shows
// that the plain digest string is accepted.
TEST_F(PassphraseTest, RefusesWithoutAUsableDigest) {
  std::string error;
  EXPECT_FALSE(as::CheckPassphrase("VEXAUPDT1000", TestPassphrase(), error));  // no key
  // An id that climbs to another key is refused before any lookup.
  EXPECT_FALSE(as::CheckPassphrase("X\\..\\VEXAPROD1000", TestPassphrase(), error));
  EXPECT_FALSE(as::CheckPassphrase("", TestPassphrase(), error));
  // A DWORD stored under the digest's value name replaces the text the check expects to read.
  SetValue(L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000", L"AuthorizationHash",
           platform::Dword{1});  // wrong type
  EXPECT_FALSE(as::CheckPassphrase(kProduct, TestPassphrase(), error));
  // Upper-case digits are not the digest the product writes.
  std::string upper = as::Sha1Hex(TestPassphrase());
  for (char& c : upper) c = static_cast<char>(toupper(c));
  SetValue(L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000", L"AuthorizationHash",
           platform::Utf8ToWide(upper));
  EXPECT_FALSE(as::CheckPassphrase(kProduct, TestPassphrase(), error));
  // A plain 41-character value (no trailing zeros) is compared the same way.
  SetValue(L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000", L"AuthorizationHash",
           platform::Utf8ToWide(as::Sha1Hex(TestPassphrase())));
  EXPECT_TRUE(as::CheckPassphrase(kProduct, TestPassphrase(), error)) << error;
}

// The stored digest is of a passphrase whose last byte is zero. Flipping the lowest bit of byte 10
// keeps the length but must be refused, leaving no instance, so status reports that there is no
// service.
TEST_F(PassphraseTest, CreateInstanceBindsOnlyWithTheStoredDigest) {
  StartCore();
  std::string zeroLast = TestPassphrase();
  zeroLast[63] = '\0';
  StoreDigest(kProduct, zeroLast);
  std::string wrong = zeroLast;
  wrong[10] ^= 1;
  EXPECT_EQ(HlxAgent::createInstance(kProduct, kAgentId, "vexaservice", wrong, L"/tmp", RecordLog),
            nullptr);
  EXPECT_TRUE(LoggedError("passphrase does not match"));
  EXPECT_EQ(HlxAgent::getInstance(), nullptr);
  std::string out;
  EXPECT_EQ(Run({"status"}, &out), as::kExitNoService) << out;

  // The exact 64 bytes bind. The instance becomes what getInstance returns, and status then names
  // the service, product and agent.
  HlxAgent* agent =
      HlxAgent::createInstance(kProduct, kAgentId, "vexaservice", zeroLast, L"/tmp", RecordLog);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(HlxAgent::getInstance(), agent);
  EXPECT_EQ(Run({"status"}, &out), as::kExitDone);
  EXPECT_NE(out.find("vexaservice product=VEXAPROD1000 agent=MQRKBHEO5744"), std::string::npos)
      << out;
}

// Both failure paths return null and leave an error line: one before StartCore, and one after the
// fault command tells the next createInstance to be refused.
TEST_F(PassphraseTest, CreateInstanceWithoutAnAgentIsNullWithAnErrorLine) {
  EXPECT_EQ(Create(), nullptr);
  EXPECT_TRUE(LoggedError("cannot connect"));
  StartCore();
  ASSERT_EQ(Run({"fault", "create-instance", "refuse"}), as::kExitDone);
  EXPECT_EQ(Create(), nullptr);
  EXPECT_TRUE(LoggedError("refused"));
}

}  // namespace
}  // namespace vexa::agenttest
