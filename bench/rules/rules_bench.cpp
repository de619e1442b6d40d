// Cost of running signed content: the load hook's check of a 100 KB content
// file (read, header, SHA-256 + RSA-2048 verify through the facade), the check
// plus the interpreter's load of the chunk, and an empty main script, both
// evaluated in a ready interpreter and as a whole collection run. The anchor,
// in the same run, is OpenSSL's EVP verify of the same chunk and signature
// called directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ContentProcessor.h"
#include "Engine.h"
#include "RuleEngine.h"
#include "luahook/luahook.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
namespace vp = vexa::platform;

constexpr std::size_t kHeaderSize = 32;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t Word(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "rules_bench: failed: %s\n", command.c_str());
    std::abort();
  }
}

// Compiles and signs Lua source into a content file, as the build does.
void MakeContent(const fs::path& folder, const std::string& name, const std::string& source) {
  const fs::path lua = folder / (name + ".src"), chunk = folder / (name + ".luac");
  std::ofstream(lua, std::ios::binary) << source;
  const std::string tool = std::string("'") + VEXASIGN_PATH + "'";
  Run(tool + " compile '" + lua.string() + "' '" + chunk.string() + "'");
  Run(tool + " sign '" VEXA_TELEMETRY_PRIVATE_KEY "' '" VEXA_TELEMETRY_PUBLIC_KEY "' '" +
      chunk.string() + "' '" + (folder / "Content" / name).string() + "'");
  fs::remove(lua);
  fs::remove(chunk);
}

// A script whose compiled chunk is about 100 KB: a table of distinct strings.
std::string HundredKilobyteSource() {
  std::string source = "local t = {}\n";
  std::mt19937 gen(7);
  for (int line = 0; line < 1077; ++line) {
    std::string text;
    for (int i = 0; i < 48; ++i) text += static_cast<char>('a' + gen() % 26);
    source += "t[#t + 1] = \"" + text + "\"\n";
  }
  return source + "return #t\n";
}

struct Fixture {
  fs::path root, engine, bigFile;
  std::string bigBytes, chunk, signature, publicDer;

  Fixture() {
    root = fs::temp_directory_path() / ("rules-bench-" + std::to_string(std::random_device{}()));
    engine = root / "engine";
    fs::create_directories(engine / "Content");
    vp::SetMachineRootForTesting(root.wstring());
    // Log lines are written at once; Debug lines are filtered out.
    vp::RegistryKey log;
    if (vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine,
                                L"SOFTWARE\\Corvane\\Telemetry\\Log", vp::RegistryAccess::ReadWrite,
                                vp::RegistryView::Default, log) == 0) {
      if (log.SetDword(L"dwIsGlobalAsync", 0) != 0) std::abort();  // timings would mislead
    }
    // The engine takes vexashared.so and the public key from the program
    // folder, and its content from the engine folder.
    vp::SetProgramFolderForTesting(vp::Utf8ToWide(VEXA_PROGRAM_FOLDER));
    Telemetry::SetEngineFolderForTesting(engine.wstring());

    MakeContent(engine, "big.lua", HundredKilobyteSource());
    MakeContent(engine, "main.lua", "");
    bigFile = engine / "Content" / "big.lua";
    bigBytes = ReadFile(bigFile);
    const std::uint32_t n = Word(bigBytes, 16);
    signature = bigBytes.substr(kHeaderSize, n);
    chunk = bigBytes.substr(kHeaderSize + n);
    publicDer = ReadFile(VEXA_TELEMETRY_PUBLIC_KEY).substr(4);  // after "RSA1"
  }
  ~Fixture() {
    Telemetry::SetEngineFolderForTesting(L"");
    vp::SetProgramFolderForTesting(L"");
    vp::SetMachineRootForTesting(L"");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// The engine-wide cryptography handles for one benchmark, as a collection
// run's start-up makes them.
struct EngineStarted {
  EngineStarted() {
    if (Telemetry::initCryptoAPI() != 0 || Telemetry::Engine().cryptoApi == nullptr) std::abort();
  }
  ~EngineStarted() { Telemetry::uninitCryptoAPI(); }
};

void SetFileCounters(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.bigBytes.size()));
  state.counters["file_bytes"] = static_cast<double>(f.bigBytes.size());
}

void BM_VerifyIntegrity100K(benchmark::State& state) {
  Fixture& f = Shared();
  EngineStarted started;
  const std::string path = f.bigFile.string();
  for (auto _ : state) {
    LuaHookFile file;
    std::int32_t offset = 0;
    if (Telemetry::ContentProcessor::VerifyIntegrity(path.c_str(), &file, &offset) != 0) {
      state.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(file.bytes.data());
  }
  SetFileCounters(state, f);
}
BENCHMARK(BM_VerifyIntegrity100K)->Unit(benchmark::kMicrosecond);

void BM_VerifyAndLoad100K(benchmark::State& state) {
  Fixture& f = Shared();
  EngineStarted started;
  luaL_setCallback(&Telemetry::ContentProcessor::VerifyIntegrity);
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  vexa::luahook::InstallLoaders(L);
  const std::string path = f.bigFile.string();
  for (auto _ : state) {
    if (vexa::luahook::LoadFile(L, path.c_str()) != 0) {
      state.SkipWithError("not loaded");
      break;
    }
    lua_pop(L, 1);
  }
  lua_close(L);
  luaL_setCallback(nullptr);
  SetFileCounters(state, f);
}
BENCHMARK(BM_VerifyAndLoad100K)->Unit(benchmark::kMicrosecond);

// The interpreter's share alone: the same chunk loaded from memory.
void BM_LuaLoadChunkOnly100K(benchmark::State& state) {
  Fixture& f = Shared();
  lua_State* L = luaL_newstate();
  for (auto _ : state) {
    if (luaL_loadbuffer(L, f.chunk.data(), f.chunk.size(), "=big") != 0) {
      state.SkipWithError("not loaded");
      break;
    }
    lua_pop(L, 1);
  }
  lua_close(L);
  SetFileCounters(state, f);
}
BENCHMARK(BM_LuaLoadChunkOnly100K)->Unit(benchmark::kMicrosecond);

// The anchor: OpenSSL's verify of the same chunk and signature.
void BM_OpenSslEvpVerify100K(benchmark::State& state) {
  Fixture& f = Shared();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(f.publicDer.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(f.publicDer.size()));
  if (key == nullptr) std::abort();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()),
                         f.signature.size(), reinterpret_cast<const unsigned char*>(f.chunk.data()),
                         f.chunk.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("no match");
      break;
    }
  }
  EVP_PKEY_free(key);
  SetFileCounters(state, f);
}
BENCHMARK(BM_OpenSslEvpVerify100K)->Unit(benchmark::kMicrosecond);

// An empty main.lua evaluated in a ready interpreter (check, load, call).
void BM_EvalEmptyMain(benchmark::State& state) {
  Shared();
  EngineStarted started;
  Telemetry::ContentProcessor* processor = Telemetry::ContentProcessor::GetInstance();
  if (processor == nullptr || processor->InitScriptEngine() != 0) std::abort();
  for (auto _ : state) {
    if (processor->Eval("main.lua") != 0) {
      state.SkipWithError("eval failed");
      break;
    }
  }
  processor->UninitScriptEngine();
  processor->Release();
}
BENCHMARK(BM_EvalEmptyMain)->Unit(benchmark::kMicrosecond);

// A whole collection run of an empty main.lua: start-up of the libraries and
// the facade, interpreter set-up, the script, tear-down.
void BM_CollectEmptyMain(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    if (Telemetry::RunCollection(nullptr) != 0) {
      state.SkipWithError("collection failed");
      break;
    }
  }
}
BENCHMARK(BM_CollectEmptyMain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
