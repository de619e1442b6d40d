// The load hook on content files: header checks, signature checks, and the
// bytes and chunk offset it hands to the loader.
#include <sys/stat.h>

#include <functional>

#include "ContentProcessor.h"
#include "EngineCodes.h"
#include "rules_fixture.h"

namespace rules_test {
namespace {

using Telemetry::ContentProcessor;

// Each test starts with the crypto API initialised and its engine pointer set, so a refusal comes
// from the file itself unless a test tears the API down on purpose.
class VerifyIntegrityTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    ASSERT_EQ(Telemetry::initCryptoAPI(), 0);
    ASSERT_NE(Telemetry::Engine().cryptoApi, nullptr);
  }

  // Tests can leave out either out argument; it then points at a local, so VerifyIntegrity always
  // gets non-null pointers here and the null case needs a direct call.
  int Verify(const fs::path& file, LuaHookFile* out = nullptr, std::int32_t* offset = nullptr) {
    LuaHookFile ignored;
    std::int32_t at = -1;
    const int rc = ContentProcessor::VerifyIntegrity(file.string().c_str(), out ? out : &ignored,
                                                     offset ? offset : &at);
    return rc;
  }
};

// The bytes with the one at `at` replaced (or xor-ed with `mask`).
std::string Set(std::string s, std::size_t at, char c) {
  // An index at or past the end leaves the string unchanged instead of throwing, so a mutation on
  // a shortened string stays harmless.
  if (at < s.size()) s.replace(at, 1, 1, c);
  return s;
}
std::string Flip(std::string s, std::size_t at, unsigned char mask) {
  if (at < s.size()) s.replace(at, 1, 1, static_cast<char>(s[at] ^ mask));
  return s;
}

// Writes `v` little-endian: PutWord(s, 16, 0xFF) puts FF 00 00 00 into bytes 16..19. It does
// nothing when fewer than four bytes fit.
void PutWord(std::string& bytes, std::size_t at, std::uint32_t v) {
  if (bytes.size() < at + 4) return;
  for (int i = 0; i < 4; ++i) bytes.replace(at + i, 1, 1, static_cast<char>((v >> (8 * i)) & 0xFF));
}

TEST_F(VerifyIntegrityTest, ValidFileIsAcceptedWithItsBytesAndChunkOffset) {
  const std::string good = SignedContent("return 1");
  // Precondition for the cases that edit the chunk's first byte: a good file has 0x1B there, or
  // those cases would prove nothing.
  ASSERT_EQ(static_cast<unsigned char>(good[ChunkOffset(good)]), 0x1B);
  WriteContent("good.lua", good);
  LuaHookFile file;
  std::int32_t offset = -1;
  // An accepted file is handed over whole, header and signature included, and the offset says
  // where the chunk begins inside those bytes.
  EXPECT_EQ(Verify(content_ / "good.lua", &file, &offset), 0);
  EXPECT_EQ(offset, static_cast<std::int32_t>(ChunkOffset(good)));
  EXPECT_EQ(file.bytes, good);
  // Counting exactly one match works because the fixture starts each test with a fresh log.
  EXPECT_EQ(Count("Debug", "Signature Matched ?  : 1"), 1) << AllLines();
}

TEST_F(VerifyIntegrityTest, MutatedFilesAreRefused) {
  const std::string good = SignedContent("return 1");
  const std::size_t chunkAt = ChunkOffset(good);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> mutate;
    int expected;
    const char* errorLine;  // the Error line it must log, or null
  };
  // The first three cases are accepted, so the words at 8 and 12 and the bytes at 20 and 31 are
  // neither checked nor covered by the signature. Every other case must fail with -19.
  const std::vector<Case> cases = {
      {"unchanged", [](std::string s) { return s; }, 0, nullptr},
      {"major and minor version changed",
       [](std::string s) {
         PutWord(s, 8, 7);
         PutWord(s, 12, 9);
         return s;
       },
       0, nullptr},
      {"reserved bytes changed", [](std::string s) { return Set(Set(s, 20, 'x'), 31, 'y'); }, 0,
       nullptr},
      {"wrong magic", [](std::string s) { return Set(s, 3, 'X'); }, -19,
       "Corvane Magic signature is absent"},
      {"bare chunk without header", [&](std::string s) { return s.substr(chunkAt); }, -19,
       "Corvane Magic signature is absent"},
      {"short header", [](std::string s) { return s.substr(0, 31); }, -19, "file size of "},
      {"empty file", [](std::string) { return std::string(); }, -19, "file size of "},
      {"header only", [](std::string s) { return s.substr(0, 32); }, -19, nullptr},
      {"signature size 0",
       [](std::string s) {
         PutWord(s, 16, 0);
         return s;
       },
       -19, "file Digital Signature size of "},
      {"signature reaches the end",
       [](std::string s) {
         // A size of file size minus 32 makes the signature run to the end, leaving an empty
         // chunk.
         PutWord(s, 16, static_cast<std::uint32_t>(s.size() - 32));
         return s;
       },
       -19, nullptr},
      {"signature larger than the file",
       [](std::string s) {
         // The signature would end past the last byte, so reading it must be refused rather than
         // run off the file.
         PutWord(s, 16, static_cast<std::uint32_t>(s.size()));
         return s;
       },
       -19, nullptr},
      // 32 + N wraps to 16 in 32-bit arithmetic.
      {"signature size wrapping",
       [](std::string s) {
         PutWord(s, 16, 0xFFFFFFF0u);
         return s;
       },
       -19, nullptr},
      {"signature size 0xFFFFFFFF",
       [](std::string s) {
         PutWord(s, 16, 0xFFFFFFFFu);
         return s;
       },
       -19, nullptr},
      {"chunk not starting with 0x1B", [&](std::string s) { return Set(s, chunkAt, 'L'); }, -19,
       "Cannot Find Lua Signature in file "},
      {"signature size one short",
       [](std::string s) {
         PutWord(s, 16, 255);
         return s;
       },
       -19, nullptr},
      {"flipped byte in signature", [](std::string s) { return Flip(s, 40, 0x01); }, -19, nullptr},
      {"flipped last byte of signature", [&](std::string s) { return Flip(s, chunkAt - 1, 0x80); },
       -19, nullptr},
      {"flipped byte in chunk", [&](std::string s) { return Flip(s, chunkAt + 5, 0x01); }, -19,
       nullptr},
      {"flipped last byte of chunk", [](std::string s) { return Flip(s, s.size() - 1, 0x01); }, -19,
       nullptr},
      {"byte appended to chunk", [](std::string s) { return s + '\0'; }, -19, nullptr},
  };
  // Each case gets its own file name, so a leftover file from one case cannot feed the next.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = content_ / ("case" + std::to_string(i++) + ".lua");
    WriteAll(file, c.mutate(good));
    // Two cases share the magic message, so the test counts before the call and expects exactly
    // one more line, not a total.
    const int before = c.errorLine != nullptr ? Count("Error", c.errorLine) : 0;
    LuaHookFile out;
    EXPECT_EQ(Verify(file, &out), c.expected);
    if (c.expected != 0) {
      // On refusal the out bytes stay empty, so a caller never receives a partly checked file.
      EXPECT_TRUE(out.bytes.empty()) << "a refused file hands over no bytes";
    }
    if (c.errorLine != nullptr) {
      EXPECT_EQ(Count("Error", c.errorLine), before + 1) << AllLines();
    }
    // Nothing holds the file: it can be replaced at once.
    EXPECT_TRUE(fs::remove(file));
  }
}

TEST_F(VerifyIntegrityTest, NonFilesAndMissingNamesAreRefused) {
  // A null name returns 1, not the -19 every other refusal gives.
  EXPECT_EQ(ContentProcessor::VerifyIntegrity(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(Count("Error", "filename is NULL:"), 1);
  EXPECT_EQ(Verify(content_ / "missing.lua"), -19);
  // At least one line is required, since a missing file may log this more than once.
  EXPECT_GE(Count("Error", "Error reopening file name : "), 1);
  fs::create_directories(content_ / "folder.lua");
  EXPECT_EQ(Verify(content_ / "folder.lua"), -19);
  // A file beyond the size bound is refused before anything is read.
  const std::string good = SignedContent("return 1");
  WriteContent("huge.lua", good);
  // Growing the file pads it with zeros and keeps a valid header, so only the size bound can
  // refuse it.
  fs::resize_file(content_ / "huge.lua", vexa::luahook::kMaxLoadBytes + 1);
  EXPECT_EQ(Verify(content_ / "huge.lua"), -19);
  // A pipe is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((content_ / "pipe.lua").c_str(), 0600), 0);
  EXPECT_EQ(Verify(content_ / "pipe.lua"), -19);
}

TEST_F(VerifyIntegrityTest, WithoutFacadeEveryFileIsRefused) {
  WriteContent("good.lua", SignedContent("return 1"));
  // Once the crypto API is torn down, even the file accepted in the first test is refused.
  Telemetry::uninitCryptoAPI();
  EXPECT_EQ(Verify(content_ / "good.lua"), -19);
}

TEST_F(VerifyIntegrityTest, ChunkSignedWithAnotherKeyIsRefused) {
  // The same chunk with a signature of other bytes of equal length.
  const std::string good = SignedContent("return 1");
  const std::string other = SignedContent("return 2");
  // This keeps the header and signature of "return 1" but puts the chunk of "return 2" after them.
  // The offsets match because the existing comment says the signatures have equal length.
  std::string mixed = good.substr(0, ChunkOffset(good)) + other.substr(ChunkOffset(other));
  WriteContent("mixed.lua", mixed);
  EXPECT_EQ(Verify(content_ / "mixed.lua"), -19);
  // The Debug line shows the signature compare ran and failed, so the refusal is not a header or
  // size check.
  EXPECT_EQ(Count("Debug", "Signature Matched ?  : 0"), 1) << AllLines();
}

}  // namespace
}  // namespace rules_test
