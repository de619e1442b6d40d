// vexasign: makes the telemetry key pair, compiles content scripts and signs
// content files.
//
//   vexasign genkey <public-key-out> <private-key-out>
//   vexasign compile <source.lua> <chunk-out>
//   vexasign sign <private-key> <public-key> <chunk> <content-out> [--major N] [--minor N]
//   vexasign inspect <content>
//   vexasign verify <public-key> <content>
//   vexasign sign-file <private-key> <public-key> <file>
//
// sign-file writes the detached signature of a whole file (a library a
// script may call) beside it, as <file>.sig.
// Keys are the facade's exported bytes ("RSA1" + DER). A content file is a
// 32-byte header ("CVNTCONT", major and minor version, signature size, 12
// reserved bytes), the signature of the chunk, then the chunk. The chunk is
// compiled here with the same Lua 5.1 library the rule engine runs, so its
// header (sizes of int, size_t, instructions and numbers; byte order) matches
// the interpreter that loads it. The tool works
// in a scratch machine root of its own, so it never touches a keystore in use.
// Exit codes: 0 success (for verify: the signature matches), 1 a failure (for
// verify: the signature does not match or could not be checked), 2 a usage error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lua.hpp>

#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "common/product_keys.h"
#include "common/tool_cli.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/tool_output.h"

using namespace TelemetryCommonUtils::crypto;
namespace platform = vexa::platform;
namespace cli = TelemetryCommonUtils::cli;

namespace {

constexpr char kMagic[] = "CVNTCONT";
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint64_t kMaxInput = 512ull * 1024 * 1024;

constexpr char kUsage[] =
    "usage: vexasign genkey <public-key-out> <private-key-out>\n"
    "       vexasign compile <source.lua> <chunk-out>\n"
    "       vexasign sign <private-key> <public-key> <chunk> <content-out> [--major N] "
    "[--minor N]\n"
    "       vexasign inspect <content>\n"
    "       vexasign verify <public-key> <content>\n"
    "       vexasign sign-file <private-key> <public-key> <file>\n";

int UsageError(const std::string& problem) { return cli::UsageError("vexasign", problem); }

void PrintErrors(int level, const wchar_t* message) {
  if (level == 1 || level == kCryptoLogError) {
    std::fprintf(stderr, "vexasign: %s\n", platform::WideToUtf8(message).c_str());
  }
}

std::wstring Wide(const char* text) { return platform::Utf8ToWide(text); }

// Reads a whole input file: a regular file, its final name no link, of at
// most kMaxInput bytes (a larger one is refused before a byte is read).
[[nodiscard]] bool ReadAll(const char* path, std::string& out) {
  const platform::Result result = platform::ReadRegularFileBytes(Wide(path), out, kMaxInput);
  if (result == platform::kErrorSuccess) return true;
  const char* why = result == platform::kErrorMoreData ? ": larger than 512 MiB"
                    : result == platform::kErrorFileNotFound || result == platform::kErrorPathNotFound
                        ? ": no such file"
                    : result == platform::kErrorAccessDenied
                        ? ": not a regular file (a folder, FIFO, device or link) or not readable"
                        : "";
  std::fprintf(stderr, "vexasign: cannot read %s%s (error %d)\n", path, why,
               static_cast<int>(result));
  return false;
}

[[nodiscard]] bool WriteAll(const char* path, const std::string& bytes, bool privateFile) {
  if (platform::WriteFileAtomically(Wide(path), bytes, privateFile) != 0) {
    std::fprintf(stderr, "vexasign: cannot write %s\n", path);
    return false;
  }
  return true;
}

// The facade in the officer role, legacy mode with the FIPS override, over a
// scratch machine root ($VEXA_ROOT of this process while the session lasts)
// that is removed again.
class Session {
 public:
  Session() {
    std::error_code ec;
    root_ = std::filesystem::temp_directory_path(ec) /
            ("vexasign-" + platform::WideToUtf8(platform::NewGuidText()));
    std::filesystem::create_directories(root_, ec);
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    if (const char* previous = std::getenv("VEXA_ROOT")) previousRoot_ = previous;
    ::setenv("VEXA_ROOT", root_.c_str(), 1);
    // The keystore of the scratch machine.
    platform::RegistryKey product;
    if (platform::RegistryKey::Create(
            platform::RegistryRoot::LocalMachine, TelemetryCommonUtils::kProductKeyPath,
            platform::RegistryAccess::ReadWrite, platform::RegistryView::Default, product) == 0) {
      // Without it the keystore is the scratch root's common data folder: as good.
      (void)product.SetString(L"Data Path", (root_ / "data").wstring());
    }
    api_ = AcquireCryptoAPI();
    if (api_ == nullptr) return;
    static const CryptoLogCallbacks callbacks{nullptr, nullptr, nullptr, nullptr, &PrintErrors};
    api_->configure(kModeLegacy, kRoleOfficer, &callbacks, L"");
    api_->setFipsOverride(1);
    if (!api_->initialize()) {
      std::fprintf(stderr, "vexasign: the cryptography library does not initialise\n");
      return;
    }
    keys_ = api_->getKeyManagement();
  }
  ~Session() {
    if (api_ != nullptr) {
      if (keys_ != nullptr) api_->releaseKeyManagement(keys_);
      api_->release();
    }
    if (previousRoot_) {
      ::setenv("VEXA_ROOT", previousRoot_->c_str(), 1);
    } else {
      ::unsetenv("VEXA_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ICryptoAPI* api() const { return api_; }
  IKeyManagement* keys() const { return keys_; }
  bool ok() const { return keys_ != nullptr; }

  [[nodiscard]] bool Import(int type, const char* path) {
    std::string bytes;
    if (!ReadAll(path, bytes)) return false;
    if (bytes.size() > 64 * 1024 ||
        !keys_->importKey(type, bytes.data(), static_cast<int>(bytes.size()))) {
      std::fprintf(stderr, "vexasign: %s is not a usable 2048-bit RSA key\n", path);
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> previousRoot_;  // $VEXA_ROOT before the session
  ICryptoAPI* api_ = nullptr;
  IKeyManagement* keys_ = nullptr;
};

int GenKey(const char* publicOut, const char* privateOut) {
  Session session;
  if (!session.ok()) return cli::kExitFailure;
  std::string privateKey, publicKey;
  if (!session.keys()->generateTelemetryKeys(2048, privateKey, publicKey) || privateKey.empty() ||
      publicKey.empty()) {
    std::fprintf(stderr, "vexasign: key generation failed\n");
    return cli::kExitFailure;
  }
  const bool written =
      WriteAll(privateOut, privateKey, true) && WriteAll(publicOut, publicKey, false);
  std::fill(privateKey.begin(), privateKey.end(), '\0');
  return written ? 0 : 2;
}

[[nodiscard]] bool ParseNumber(const char* text, std::uint32_t& out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value > UINT32_MAX || text[0] == '-') return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

int Sign(int argc, char** argv) {
  // sign <private-key> <public-key> <chunk> <content-out> [--major N] [--minor N]
  std::uint32_t major = 1, minor = 0;
  for (int i = 6; i < argc; i += 2) {
    if (i + 1 >= argc) return UsageError(std::string(argv[i]) + " needs a value");
    std::uint32_t* target = std::strcmp(argv[i], "--major") == 0   ? &major
                            : std::strcmp(argv[i], "--minor") == 0 ? &minor
                                                                   : nullptr;
    if (target == nullptr) return UsageError(std::string("unknown option ") + argv[i]);
    if (!ParseNumber(argv[i + 1], *target))
      return UsageError(std::string("not a version number for ") + argv[i] + ": " + argv[i + 1]);
  }
  std::string chunk;
  if (!ReadAll(argv[4], chunk)) return cli::kExitFailure;
  if (chunk.empty() || static_cast<unsigned char>(chunk[0]) != 0x1B) {
    std::fprintf(stderr,
                 "vexasign: warning: %s is not a precompiled Lua chunk (no 0x1B first byte)\n",
                 argv[4]);
  }
  Session session;
  if (!session.ok() || !session.Import(kKeyTelemetryPrivate, argv[2]) ||
      !session.Import(kKeyTelemetryPublic, argv[3])) {
    return cli::kExitFailure;
  }
  ISignature* signer = session.api()->createSignature(kKeyTelemetryPrivate, kKeyTelemetryPublic, 0);
  if (signer == nullptr) return cli::kExitFailure;
  std::string signature;
  bool matched = false;
  const bool signedOk = signer->sign(chunk, signature) && !signature.empty() &&
                        signer->verify(chunk, signature, matched) && matched;
  session.api()->releaseSignature(signer);
  if (!signedOk) {
    std::fprintf(stderr,
                 "vexasign: signing failed (does the public key belong to the private key?)\n");
    return cli::kExitFailure;
  }
  std::string content(kMagic, 8);
  platform::AppendLe32(content, major);
  platform::AppendLe32(content, minor);
  platform::AppendLe32(content, static_cast<std::uint32_t>(signature.size()));
  content.append(12, '\0');
  content += signature;
  content += chunk;
  return WriteAll(argv[5], content, false) ? 0 : 2;
}

// Signs the whole of `path` and writes the signature to "<path>.sig".
int SignFile(const char* privateKey, const char* publicKey, const char* path) {
  std::string bytes;
  if (!ReadAll(path, bytes)) return cli::kExitFailure;
  Session session;
  if (!session.ok() || !session.Import(kKeyTelemetryPrivate, privateKey) ||
      !session.Import(kKeyTelemetryPublic, publicKey)) {
    return cli::kExitFailure;
  }
  ISignature* signer = session.api()->createSignature(kKeyTelemetryPrivate, kKeyTelemetryPublic, 0);
  if (signer == nullptr) return cli::kExitFailure;
  std::string signature;
  bool matched = false;
  const bool signedOk = signer->sign(bytes, signature) && !signature.empty() &&
                        signer->verify(bytes, signature, matched) && matched;
  session.api()->releaseSignature(signer);
  if (!signedOk) {
    std::fprintf(stderr,
                 "vexasign: signing failed (does the public key belong to the private key?)\n");
    return cli::kExitFailure;
  }
  return WriteAll((std::string(path) + ".sig").c_str(), signature, false) ? 0 : 2;
}

// Collects the bytes lua_dump hands out. No exception may leave this callback
// (it is called from C); a failed append stops the dump instead.
int AppendChunk(lua_State*, const void* bytes, std::size_t size, void* out) {
  try {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
    return 0;
  } catch (...) {
    return 1;
  }
}

// Compiles Lua source to a precompiled chunk. The chunk is named "@<file name>"
// so that error messages and tracebacks of the running content name the
// script, not the build folder it was compiled in.
int Compile(const char* sourcePath, const char* chunkPath) {
  std::string source;
  if (!ReadAll(sourcePath, source)) return cli::kExitFailure;
  if (!source.empty() && static_cast<unsigned char>(source[0]) == 0x1B) {
    std::fprintf(stderr, "vexasign: %s is already a precompiled chunk, not Lua source\n",
                 sourcePath);
    return cli::kExitFailure;
  }
  const std::string chunkName =
      "@" + platform::WideToUtf8(platform::FileNamePart(Wide(sourcePath)));
  lua_State* state = luaL_newstate();
  if (state == nullptr) {
    std::fprintf(stderr, "vexasign: cannot create a Lua state\n");
    return cli::kExitFailure;
  }
  std::string chunk;
  int rc = 0;
  // luaL_loadbuffer only parses (protected); nothing here raises a Lua error.
  if (luaL_loadbuffer(state, source.data(), source.size(), chunkName.c_str()) != 0) {
    const char* message = lua_tostring(state, -1);
    std::fprintf(stderr, "vexasign: %s\n",
                 message != nullptr ? message : "the source does not compile");
    rc = cli::kExitFailure;
  } else if (lua_dump(state, &AppendChunk, &chunk) != 0 || chunk.empty()) {
    std::fprintf(stderr, "vexasign: the compiled chunk could not be written out\n");
    rc = cli::kExitFailure;
  }
  lua_close(state);
  if (rc != 0) return rc;
  return WriteAll(chunkPath, chunk, false) ? 0 : 2;
}

// Splits a content file; false (with a message) when it is malformed.
[[nodiscard]] bool Parse(const std::string& content, std::uint32_t& major, std::uint32_t& minor,
                         std::string& signature, std::string& chunk) {
  if (content.size() < kHeaderSize || content.compare(0, 8, kMagic) != 0) {
    std::fprintf(stderr, "vexasign: not a content file (no CVNTCONT header)\n");
    return false;
  }
  major = platform::LoadLe32(content, 8);
  minor = platform::LoadLe32(content, 12);
  const std::uint32_t size = platform::LoadLe32(content, 16);
  if (size == 0 || size >= content.size() - kHeaderSize) {
    std::fprintf(stderr, "vexasign: signature size %u does not fit the file\n", size);
    return false;
  }
  signature = content.substr(kHeaderSize, size);
  chunk = content.substr(kHeaderSize + size);
  return true;
}

int Inspect(const char* path) {
  std::string content, signature, chunk;
  std::uint32_t major = 0, minor = 0;
  if (!ReadAll(path, content) || !Parse(content, major, minor, signature, chunk))
    return cli::kExitFailure;
  std::printf(
      "magic: CVNTCONT\nmajor version: %u\nminor version: %u\nsignature size: %zu\n"
      "chunk offset: %zu\nchunk size: %zu\nprecompiled chunk: %s\n",
      major, minor, signature.size(), kHeaderSize + signature.size(), chunk.size(),
      static_cast<unsigned char>(chunk[0]) == 0x1B ? "yes" : "no");
  return 0;
}

int Verify(const char* publicKey, const char* path) {
  std::string content, signature, chunk;
  std::uint32_t major = 0, minor = 0;
  if (!ReadAll(path, content) || !Parse(content, major, minor, signature, chunk))
    return cli::kExitFailure;
  Session session;
  if (!session.ok() || !session.Import(kKeyTelemetryPublic, publicKey)) return cli::kExitFailure;
  ISignature* checker = session.api()->createSignature(kKeyTelemetryPublic, kKeyTelemetryPublic, 0);
  if (checker == nullptr) return cli::kExitFailure;
  bool matched = false;
  const bool ran = checker->verify(chunk, signature, matched);
  session.api()->releaseSignature(checker);
  if (!ran) {
    std::fprintf(stderr, "vexasign: the signature could not be checked\n");
    return cli::kExitFailure;
  }
  std::printf("%s\n", matched ? "signature matches" : "signature does not match");
  return matched ? 0 : 1;
}

int Run(int argc, char** argv) {
  if (argc < 2) return cli::MissingArguments(kUsage);
  const std::string command = argv[1];
  int exitCode = 0;
  if (cli::AnswerInfoOption(command, "vexasign", kUsage, exitCode)) return exitCode;
  struct Command {
    const char* name;
    int minArgs, maxArgs;  // after the command's name
  };
  static const Command kCommands[] = {{"genkey", 2, 2},  {"compile", 2, 2}, {"sign", 4, 8},
                                      {"inspect", 1, 1}, {"verify", 2, 2},  {"sign-file", 3, 3}};
  const int given = argc - 2;
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    if (given < c.minArgs || given > c.maxArgs)
      return UsageError(command + " takes " + std::to_string(c.minArgs) +
                        (c.minArgs == c.maxArgs ? "" : " or more") + " arguments, not " +
                        std::to_string(given));
    if (command == "genkey") return GenKey(argv[2], argv[3]);
    if (command == "compile") return Compile(argv[2], argv[3]);
    if (command == "sign") return Sign(argc, argv);
    if (command == "inspect") return Inspect(argv[2]);
    if (command == "verify") return Verify(argv[2], argv[3]);
    return SignFile(argv[2], argv[3], argv[4]);
  }
  return UsageError((command[0] == '-' ? "unknown option " : "unknown command ") + command);
}
}  // namespace

int main(int argc, char** argv) {
  return vexa::tools::FinishOutput("vexasign", Run(argc, argv));
}
