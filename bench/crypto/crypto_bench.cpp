// Content verification: SHA-256 + RSA-2048 verify of a 100 KB chunk through
// the facade (as the rule engine checks every content file) against OpenSSL's
// EVP verify of the same bytes called directly, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "platform/files.h"

using namespace TelemetryCommonUtils::crypto;

namespace {

struct Fixture {
  std::filesystem::path root;
  ICryptoAPI* api = nullptr;
  ISignature* signature = nullptr;
  std::string chunk, sig, publicDer;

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
  }
  ~Fixture() {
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

}  // namespace

BENCHMARK_MAIN();
