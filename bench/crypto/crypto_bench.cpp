// Content verification: SHA-256 + RSA-2048 verify of a 100 KB chunk through
// the facade (as the rule engine checks every content file) against OpenSSL's
// EVP verify of the same bytes called directly, in one run.
//
// Key load: the cryptography library loading telemetrypubkey.bin from the
// keystore (as every collection run does once) against OpenSSL decoding the
// same public key, with and without its full consistency check.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "cryptolib/cvncryptc.h"
#include "platform/files.h"
#include "platform/module.h"

using namespace TelemetryCommonUtils::crypto;

namespace {

struct Fixture {
  std::filesystem::path root;
  ICryptoAPI* api = nullptr;
  ISignature* signature = nullptr;
  std::string chunk, sig, publicDer;

  // The library itself, with a context over the fixture's keystore.
  vexa::platform::ModuleHandle module;
  cvc_lib_ctx* context = nullptr;
  decltype(&cvc_RKEY_from_persist) fromPersist = nullptr;
  decltype(&cvc_RKEY_free) freeKey = nullptr;

  Fixture() {
    root = std::filesystem::temp_directory_path() /
           ("crypto-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root);
    vexa::platform::SetMachineRootForTesting(root.wstring());
    static const CryptoLogCallbacks quiet{nullptr, nullptr, nullptr, nullptr,
                                          [](int, const wchar_t*) {}};
    api = AcquireCryptoAPI();
    api->configure(kModeLegacy, kRoleOfficer, &quiet, L"");
    api->setFipsOverride(1);
    if (!api->initialize()) std::abort();
    std::string prv, pub;
    if (!api->getKeyManagement()->generateTelemetryKeys(2048, prv, pub)) std::abort();
    publicDer = pub.substr(4);
    std::mt19937 gen(1);
    chunk.resize(100 * 1024);
    for (char& c : chunk) c = static_cast<char>(gen());
    ISignature* signer = api->createSignature(7, 8, 0);
    if (signer == nullptr || !signer->sign(chunk, sig)) std::abort();
    api->releaseSignature(signer);
    signature = api->createSignature(8, 8, 0);
    LoadLibraryContext();
  }

  void LoadLibraryContext() {
    if (vexa::platform::Module::Load(L"cvncryptc.so", module) != 0) std::abort();
    auto defaultList = module->GetExportAs<decltype(&cvc_get_default_resource_list)>(
        "cvc_get_default_resource_list");
    auto setKeystore =
        module->GetExportAs<decltype(&cvc_LIB_set_keystore_path)>("cvc_LIB_set_keystore_path");
    auto load = module->GetExportAs<decltype(&cvc_LIB_load)>("cvc_LIB_load");
    fromPersist = module->GetExportAs<decltype(&cvc_RKEY_from_persist)>("cvc_RKEY_from_persist");
    freeKey = module->GetExportAs<decltype(&cvc_RKEY_free)>("cvc_RKEY_free");
    if (!defaultList || !setKeystore || !load || !fromPersist || !freeKey) std::abort();
    const std::wstring keystore =
        (root / "ProgramData" / "Corvane" / "Telemetry" / "keystore").wstring();
    cvc_resource_list* list = defaultList();
    if (list == nullptr ||
        setKeystore(list, keystore.c_str(), static_cast<std::uint32_t>(keystore.size())) != 0 ||
        load(list, &context) != 0) {
      std::abort();
    }
  }

  ~Fixture() {
    // The library's own context is left to the end of the process.
    api->releaseSignature(signature);
    api->release();
    vexa::platform::SetMachineRootForTesting(L"");
    std::filesystem::remove_all(root);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_FacadeVerify(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    bool matched = false;
    if (!f.signature->verify(f.chunk, f.sig, matched) || !matched) state.SkipWithError("no match");
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.chunk.size()));
}
BENCHMARK(BM_FacadeVerify);

void BM_OpenSslEvpVerify(benchmark::State& state) {
  Fixture& f = Shared();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(f.publicDer.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(f.publicDer.size()));
  if (key == nullptr) std::abort();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.sig.data()),
                              f.sig.size(), reinterpret_cast<const unsigned char*>(f.chunk.data()),
                              f.chunk.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) state.SkipWithError("no match");
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_free(key);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.chunk.size()));
}
BENCHMARK(BM_OpenSslEvpVerify);

void BM_KeyFileLoad(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    cvc_key* key = nullptr;
    if (f.fromPersist(f.context, "telemetrypubkey.bin", &key) != 0) state.SkipWithError("no key");
    benchmark::DoNotOptimize(key);
    if (key != nullptr) (void)f.freeKey(f.context, key);  // freeing a loaded key cannot fail
  }
}
BENCHMARK(BM_KeyFileLoad);

// The anchor: OpenSSL decoding the same public key, and decoding it with the
// full consistency check that a load used to repeat.
void DecodePublicKey(benchmark::State& state, bool check) {
  Fixture& f = Shared();
  for (auto _ : state) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(f.publicDer.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(f.publicDer.size()));
    if (key == nullptr) state.SkipWithError("no key");
    if (check && key != nullptr) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
      if (ctx == nullptr || EVP_PKEY_public_check(ctx) != 1) state.SkipWithError("check failed");
      EVP_PKEY_CTX_free(ctx);
    }
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}
void BM_OpenSslDecodePublicKey(benchmark::State& state) { DecodePublicKey(state, false); }
void BM_OpenSslDecodeAndCheckPublicKey(benchmark::State& state) { DecodePublicKey(state, true); }
BENCHMARK(BM_OpenSslDecodePublicKey);
BENCHMARK(BM_OpenSslDecodeAndCheckPublicKey);

}  // namespace

BENCHMARK_MAIN();
