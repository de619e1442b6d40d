// vexasign as a program: key generation, compiling, signing, inspection and
// verification of content files, with the openssl tool and the product's Lua
// library as the independent checks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/commands.h"
#include "testing/files.h"
#include "testing/machine_root.h"

namespace {

namespace fs = std::filesystem;

// Runs a command with its output discarded; its exit code.
int Shell(const std::string& command) { return vexa::testkit::RunTool(command); }

// Runs a command; returns its exit code and what it wrote to stderr.
int ShellCapturingErrors(const std::string& command, std::string& errors) {
  errors.clear();
  FILE* pipe = popen((command + " 2>&1 >/dev/null").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) errors.append(buffer, n);
  const int rc = pclose(pipe);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

using vexa::testkit::Q;

std::string Read(const fs::path& p) { return vexa::testkit::ReadAll(p); }
void Write(const fs::path& p, const std::string& bytes) { vexa::testkit::WriteAll(p, bytes); }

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
  ASSERT_EQ(
      Shell(Tool() + " sign " + Q(VEXA_TELEMETRY_PRIVATE_KEY) + " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) +
            " " + Q(dir_ / "chunk.luac") + " " + Q(content) + " --major 7 --minor 3"),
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
  EXPECT_EQ(
      Shell("openssl dgst -sha256 -verify " + Q(dir_ / "pub.der") + " -keyform DER -signature " +
            Q(dir_ / "sig.bin") + " " + Q(dir_ / "covered.bin")),
      0);

  // A changed chunk byte fails; a changed version or reserved byte does not.
  for (std::size_t at : {std::size_t{288}, bytes.size() / 2, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] ^= 0x01;
    Write(dir_ / "changed.lua", changed);
    EXPECT_EQ(
        Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "changed.lua")),
        1)
        << at;
  }
  for (std::size_t at : {std::size_t{8}, std::size_t{12}, std::size_t{25}}) {
    std::string changed = bytes;
    changed[at] ^= 0x01;
    Write(dir_ / "changed.lua", changed);
    EXPECT_EQ(
        Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "changed.lua")),
        0)
        << at;
  }
}

TEST_F(VexasignTest, GeneratedKeysAreUsableAndThePrivateKeyIsPrivate) {
  const fs::path pub = dir_ / "pub.bin", prv = dir_ / "prv.bin";
  ASSERT_EQ(Shell(Tool() + " genkey " + Q(pub) + " " + Q(prv)), 0);
  EXPECT_EQ(Read(pub).substr(0, 4), "RSA1");
  EXPECT_EQ(fs::status(prv).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The DER after the prefix is a 2048-bit public key for the openssl tool.
  Write(dir_ / "pub.der", Read(pub).substr(4));
  EXPECT_EQ(Shell("openssl pkey -pubin -inform DER -in " + Q(dir_ / "pub.der") + " -noout"), 0);

  ASSERT_EQ(Shell(Tool() + " sign " + Q(prv) + " " + Q(pub) + " " + Q(dir_ / "chunk.luac") + " " +
                  Q(dir_ / "c.lua")),
            0);
  EXPECT_EQ(Shell(Tool() + " verify " + Q(pub) + " " + Q(dir_ / "c.lua")), 0);
  // Another key pair's public key does not match.
  EXPECT_EQ(Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "c.lua")), 1);
  // A private key with the wrong public key refuses to sign.
  EXPECT_EQ(Shell(Tool() + " sign " + Q(prv) + " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " +
                  Q(dir_ / "chunk.luac") + " " + Q(dir_ / "d.lua")),
            1);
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
    EXPECT_EQ(Shell(Tool() + " inspect " + Q(dir_ / "bad.lua")), 1) << c.name;
    EXPECT_EQ(Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "bad.lua")),
              1)
        << c.name;
  }
  // Usage errors exit 2, failures of the work 1.
  EXPECT_EQ(Shell(Tool()), 2);
  EXPECT_EQ(Shell(Tool() + " frobnicate x"), 2);
  EXPECT_EQ(Shell(Tool() + " sign a b c d --major"), 2);
  EXPECT_EQ(Shell(Tool() + " sign a b c d --major x"), 2);
  EXPECT_EQ(Shell(Tool() + " sign a b c d --bogus 1"), 2);
  EXPECT_EQ(Shell(Tool() + " --help"), 0);
  EXPECT_EQ(Shell(Tool() + " --version"), 0);
  EXPECT_EQ(Shell(Tool() + " verify " + Q(dir_ / "missing.bin") + " " + Q(dir_ / "chunk.luac")), 1);
  // A file that is not a key is refused.
  EXPECT_EQ(Shell(Tool() + " verify " + Q(dir_ / "chunk.luac") + " " + Q(dir_ / "chunk.luac")), 1);
}

// Input that is no regular file of a sane size is refused before it is read,
// with the reason: a FIFO (no writer would ever come), a folder, a link, a
// missing file, and a 2 GiB sparse file (read up to 512 MiB before).
TEST_F(VexasignTest, InputsThatAreNoFileOrTooLargeAreRefusedUnreadWithTheReason) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "chunk.luac", dir_ / "link");
  { std::ofstream(dir_ / "sparse"); }
  fs::resize_file(dir_ / "sparse", 2ull << 30);
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"fifo", "not a regular file"},  {"folder", "not a regular file"},
      {"link", "not a regular file"},  {"missing", "no such file"},
      {"sparse", "larger than 512 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = Q(dir_ / c.name);
    for (const std::string& command :
         {" inspect " + input, " compile " + input + " " + Q(dir_ / "out.luac"),
          " sign " + Q(VEXA_TELEMETRY_PRIVATE_KEY) + " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " +
              input + " " + Q(dir_ / "out.lua")}) {
      std::string errors;
      EXPECT_EQ(ShellCapturingErrors(Tool() + command, errors), 1) << command;
      EXPECT_NE(errors.find(std::string("cannot read ") + (dir_ / c.name).string() + ": " +
                            c.reason),
                std::string::npos)
          << command << "\n" << errors;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.luac"));
    EXPECT_FALSE(fs::exists(dir_ / "out.lua"));
  }
  // None of the runs held hundreds of megabytes.
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 128 * 1024) << "KiB";
}

// What this process's Lua library makes of the same source: the bytes the
// tool must produce, since the engine loads chunks with this library.
int DumpWriter(lua_State*, const void* p, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
  return 0;
}

std::string DumpHere(const std::string& source, const std::string& chunkName) {
  lua_State* L = luaL_newstate();
  std::string chunk;
  if (luaL_loadbuffer(L, source.data(), source.size(), chunkName.c_str()) == 0)
    lua_dump(L, &DumpWriter, &chunk);
  lua_close(L);
  return chunk;
}

// Loads a chunk as the engine does (from bytes) and runs it; returns the
// string it returns, or the error message.
std::string RunChunk(const std::string& chunk) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string result;
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=loaded") != 0 ||
      lua_pcall(L, 0, 1, 0) != 0) {
    result = std::string("error: ") + (lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?");
  } else if (lua_isstring(L, -1)) {
    result = lua_tostring(L, -1);
  }
  lua_close(L);
  return result;
}

TEST_F(VexasignTest, CompileMakesTheChunkOfTheProductsLuaNamedAfterTheScript) {
  const std::string source =
      "local parts = {}\n"
      "for i = 1, 3 do parts[#parts + 1] = string.format('%d', i * 7) end\n"
      "local function fail() error('stop here') end\n"
      "if select('#', ...) > 0 then fail() end\n"
      "local ok, message = pcall(fail)\n"
      "return table.concat(parts, ',') .. '|' .. message\n";
  Write(dir_ / "rules.lua", source);
  ASSERT_EQ(Shell(Tool() + " compile " + Q(dir_ / "rules.lua") + " " + Q(dir_ / "rules.luac")), 0);
  const std::string chunk = Read(dir_ / "rules.luac");
  // A Lua 5.1 chunk: ESC "Lua", version 0x51, official format.
  ASSERT_GE(chunk.size(), 12u);
  EXPECT_EQ(chunk.substr(0, 6), std::string("\x1bLua\x51\x00", 6));
  // Byte for byte what this platform's Lua library dumps for the source under
  // the chunk name "@rules.lua" (no build-folder path inside the chunk).
  EXPECT_EQ(chunk, DumpHere(source, "@rules.lua"));
  EXPECT_EQ(chunk.find(dir_.string()), std::string::npos);
  // It runs, and its errors name the script and the line.
  EXPECT_EQ(RunChunk(chunk), "7,14,21|rules.lua:3: stop here");

  // Compiled, signed and verified: the tool's whole path for one script.
  ASSERT_EQ(
      Shell(Tool() + " sign " + Q(VEXA_TELEMETRY_PRIVATE_KEY) + " " + Q(VEXA_TELEMETRY_PUBLIC_KEY) +
            " " + Q(dir_ / "rules.luac") + " " + Q(dir_ / "content.lua")),
      0);
  const std::string content = Read(dir_ / "content.lua");
  EXPECT_EQ(content.substr(288), chunk);
  EXPECT_EQ(static_cast<unsigned char>(content[288]), 0x1B);
  EXPECT_EQ(
      Shell(Tool() + " verify " + Q(VEXA_TELEMETRY_PUBLIC_KEY) + " " + Q(dir_ / "content.lua")), 0);
}

TEST_F(VexasignTest, CompileRefusesWhatIsNotLuaSourceAndWritesNothing) {
  struct Case {
    const char* name;
    const char* file;  // null: the input does not exist
    std::string bytes;
    const char* message;  // expected in the error output
  };
  const Case cases[] = {
      {"syntax error", "broken.lua", "local x = 1\nif x then\n  x = x +\nend\n", "broken.lua:4:"},
      {"unfinished string", "text.lua", "return 'abc", "text.lua:1:"},
      {"already compiled", "chunk.lua", chunk_, "already a precompiled chunk"},
      {"missing input", nullptr, "", "cannot read"},
  };
  for (const Case& c : cases) {
    const fs::path in = dir_ / (c.file != nullptr ? c.file : "absent.lua");
    if (c.file != nullptr) Write(in, c.bytes);
    const fs::path out = dir_ / "out.luac";
    std::string errors;
    EXPECT_EQ(ShellCapturingErrors(Tool() + " compile " + Q(in) + " " + Q(out), errors), 1)
        << c.name;
    EXPECT_NE(errors.find(c.message), std::string::npos) << c.name << ": " << errors;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  // An empty script is valid Lua and compiles.
  Write(dir_ / "empty.lua", "");
  EXPECT_EQ(Shell(Tool() + " compile " + Q(dir_ / "empty.lua") + " " + Q(dir_ / "empty.luac")), 0);
  EXPECT_EQ(RunChunk(Read(dir_ / "empty.luac")), "");
  EXPECT_EQ(Shell(Tool() + " compile " + Q(dir_ / "empty.lua")), 2);
  EXPECT_EQ(Shell(Tool() + " compile " + Q(dir_ / "empty.lua") + " a b"), 2);
}

}  // namespace
