// The signature checks of a collection run as a process of their own, for
// collection_bench:
//
//   crypto_startup <cvncryptc.so> <program folder> <keystore folder>
//     loads the crypto library, starts it with the default resource list, loads
//     the telemetry public key from the keystore and checks the signatures a
//     run checks: vexashared.so with vexashared.so.sig, and the chunk of every
//     signed content file of the program folder's Content folder;
//   crypto_startup openssl <program folder> <keystore folder>
//     the anchor: the same checks with OpenSSL's EVP calls made the ordinary
//     way (the key decoded from the key file's SubjectPublicKeyInfo).
//
// Exits 0 when every signature matched.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cryptolib/cvncryptc.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// (data, signature) of each check: the module, then the content files (a
// 32-byte header whose word at 16 is the signature's size, the signature, the
// chunk it covers).
std::vector<std::pair<std::string, std::string>> Checks(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> checks;
  checks.emplace_back(ReadAll(folder / "vexashared.so"), ReadAll(folder / "vexashared.so.sig"));
  for (const auto& entry : fs::directory_iterator(folder / "Content")) {
    const std::string file = ReadAll(entry.path());
    if (file.size() < 32) continue;
    const std::uint64_t size = Le32(file, 16);
    if (32 + size >= file.size()) continue;
    checks.emplace_back(file.substr(32 + size), file.substr(32, size));
  }
  return checks;
}

int WithLibrary(const char* library, const fs::path& keystore,
                const std::vector<std::pair<std::string, std::string>>& checks) {
  void* module = dlopen(library, RTLD_NOW);
  if (module == nullptr) return 2;
#define RESOLVE(name)                                                    \
  auto name = reinterpret_cast<decltype(&::name)>(dlsym(module, #name)); \
  if (name == nullptr) return 2
  RESOLVE(cvc_get_default_resource_list);
  RESOLVE(cvc_LIB_set_keystore_path);
  RESOLVE(cvc_LIB_load);
  RESOLVE(cvc_RKEY_from_persist);
  RESOLVE(cvc_SIGN_new);
  RESOLVE(cvc_SIGN_verify_buffer);
  RESOLVE(cvc_SIGN_free);
#undef RESOLVE
  const std::wstring path = keystore.wstring();
  cvc_resource_list* list = cvc_get_default_resource_list();
  cvc_lib_ctx* context = nullptr;
  cvc_key* key = nullptr;
  if (list == nullptr ||
      cvc_LIB_set_keystore_path(list, path.c_str(), static_cast<std::uint32_t>(path.size())) != 0 ||
      cvc_LIB_load(list, &context) != 0 ||
      cvc_RKEY_from_persist(context, "telemetrypubkey.bin", &key) != 0) {
    return 2;
  }
  int mismatches = 0;
  for (const auto& [data, signature] : checks) {
    cvc_sign* verifier = nullptr;
    std::int32_t status = 1;
    if (cvc_SIGN_new(context, key, CVC_SIGN_FIPS, &verifier) != 0 ||
        cvc_SIGN_verify_buffer(verifier, data.data(), static_cast<std::uint32_t>(data.size()),
                               signature.data(), static_cast<std::uint32_t>(signature.size()),
                               &status) != 0) {
      return 2;
    }
    mismatches += status != 0;
    (void)cvc_SIGN_free(verifier);
  }
  return mismatches == 0 ? 0 : 1;
}

int WithOpenssl(const fs::path& keystore,
                const std::vector<std::pair<std::string, std::string>>& checks) {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                          nullptr) != 1) {
    return 2;
  }
  // The key file: a 28-byte header, the SubjectPublicKeyInfo, a 32-byte checksum.
  const std::string file = ReadAll(keystore / "telemetrypubkey.bin");
  if (file.size() < 28 + 32) return 2;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data() + 28);
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(file.size() - 28 - 32));
  if (key == nullptr) return 2;
  int mismatches = 0;
  for (const auto& [data, signature] : checks) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool matched =
        md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    EVP_MD_CTX_free(md);
    mismatches += !matched;
  }
  EVP_PKEY_free(key);
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: crypto_startup <cvncryptc.so>|openssl <program folder> <keystore>\n");
    return 2;
  }
  const auto checks = Checks(argv[2]);
  return std::strcmp(argv[1], "openssl") == 0 ? WithOpenssl(argv[3], checks)
                                              : WithLibrary(argv[1], argv[3], checks);
}
