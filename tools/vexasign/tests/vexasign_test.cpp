// vexasign as a program: key generation, signing, inspection and verification
// of content files, with the openssl tool as the independent check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/machine_root.h"

namespace {

namespace fs = std::filesystem;

int Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t U32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

class VexasignTest : public vexa::testkit::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    dir_ = fs::path(vexa::testkit::Narrow(Root())) / "work";
    fs::create_directories(dir_);
    chunk_ = std::string("\x1bLuaQ", 5) + std::string(3000, 'c');
    Write(dir_ / "chunk.luac", chunk_);
  }
  std::string Tool() const { return Q(VEXASIGN_PATH); }
  fs::path dir_;
  std::string chunk_;
};

TEST_F(VexasignTest, BuildKeysSignContentThatVerifiesAndHasTheContentLayout) {
  const fs::path content = dir_ / "main.lua";
  ASSERT_EQ(Shell(Tool() + " sign " + Q(VEXA_TELEMETRY_PRIVATE_KEY) + " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " +
                Q(dir_ / "chunk.luac") + " " + Q(content) + " --major 7 --minor 3"),
            0);
  const std::string bytes = Read(content);
  ASSERT_EQ(bytes.size(), 32u + 256u + chunk_.size());
  EXPECT_EQ(bytes.substr(0, 8), "CVNTCONT");
  EXPECT_EQ(U32(bytes, 8), 7u);
  EXPECT_EQ(U32(bytes, 12), 3u);
  EXPECT_EQ(U32(bytes, 16), 256u);
  EXPECT_EQ(bytes.substr(20, 12), std::string(12, '\0'));
  EXPECT_EQ(bytes.substr(288), chunk_);

  EXPECT_EQ(Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(content)), 0);
  EXPECT_EQ(Shell(Tool() + " inspect " + Q(content)), 0);

  // The signature is RSA-SHA256 over the chunk: the openssl tool agrees.
  const std::string pub = Read(VEXA_TELEMETRY_PUBLIC_KEY);
  ASSERT_EQ(pub.substr(0, 4), "RSA1");
  Write(dir_ / "pub.der", pub.substr(4));
  Write(dir_ / "sig.bin", bytes.substr(32, 256));
  Write(dir_ / "covered.bin", bytes.substr(288));
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Q(dir_ / "pub.der") + " -keyform DER -signature " +
                Q(dir_ / "sig.bin") + " " + Q(dir_ / "covered.bin")),
            0);

  // A changed chunk byte fails; a changed version or reserved byte does not.
  for (std::size_t at : {std::size_t{288}, bytes.size() / 2, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] ^= 0x01;
    Write(dir_ / "changed.lua", changed);
    EXPECT_EQ(Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "changed.lua")), 1) << at;
  }
  for (std::size_t at : {std::size_t{8}, std::size_t{12}, std::size_t{25}}) {
    std::string changed = bytes;
    changed[at] ^= 0x01;
    Write(dir_ / "changed.lua", changed);
    EXPECT_EQ(Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "changed.lua")), 0) << at;
  }
}

TEST_F(VexasignTest, GeneratedKeysAreUsableAndThePrivateKeyIsPrivate) {
  const fs::path pub = dir_ / "pub.bin", prv = dir_ / "prv.bin";
  ASSERT_EQ(Shell(Tool() + " genkey " + Q(pub) + " " + Q(prv)), 0);
  EXPECT_EQ(Read(pub).substr(0, 4), "RSA1");
  EXPECT_EQ(fs::status(prv).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The DER after the prefix is a 2048-bit public key for the openssl tool.
  Write(dir_ / "pub.der", Read(pub).substr(4));
  EXPECT_EQ(Shell("openssl pkey -pubin -inform DER -in " + Q(dir_ / "pub.der") + " -noout"), 0);

  ASSERT_EQ(Shell(Tool() + " sign " + Q(prv) + " " + Q(pub) + " " + Q(dir_ / "chunk.luac") + " " + Q(dir_ / "c.lua")), 0);
  EXPECT_EQ(Shell(Tool() + " verify " + Q(pub) + " " + Q(dir_ / "c.lua")), 0);
  // Another key pair's public key does not match.
  EXPECT_EQ(Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "c.lua")), 1);
  // A private key with the wrong public key refuses to sign.
  EXPECT_EQ(Shell(Tool() + " sign " + Q(prv) + " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "chunk.luac") +
                " " + Q(dir_ / "d.lua")),
            2);
  EXPECT_FALSE(fs::exists(dir_ / "d.lua"));
}

TEST_F(VexasignTest, MalformedInputAndUsageFailCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string header("CVNTCONT", 8);
  header.append(24, '\0');
  std::string hugeSize = header;
  hugeSize[16] = '\xff';
  hugeSize[17] = '\xff';
  hugeSize += "x";
  const Case cases[] = {
      {"empty", ""},
      {"short", "CVNT"},
      {"header only", header},
      {"zero signature size", header + "abc"},
      {"size beyond the file", hugeSize},
      {"wrong magic", std::string("\x1bLuaQ", 5) + std::string(400, 'x')},
  };
  for (const Case& c : cases) {
    Write(dir_ / "bad.lua", c.bytes);
    EXPECT_EQ(Shell(Tool() + " inspect " + Q(dir_ / "bad.lua")), 2) << c.name;
    EXPECT_EQ(Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "bad.lua")), 2) << c.name;
  }
  EXPECT_EQ(Shell(Tool()), 2);
  EXPECT_EQ(Shell(Tool() + " frobnicate x"), 2);
  EXPECT_EQ(Shell(Tool() + " sign a b c d --major"), 2);
  EXPECT_EQ(Shell(Tool() + " verify " + Q(dir_ / "missing.bin") + " " + Q(dir_ / "chunk.luac")), 2);
  // A file that is not a key is refused.
  EXPECT_EQ(Shell(Tool() + " verify " + Q(dir_ / "chunk.luac") + " " + Q(dir_ / "chunk.luac")), 2);
}

}  // namespace
