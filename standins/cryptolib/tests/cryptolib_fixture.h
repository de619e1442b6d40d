// Test fixture for cvncryptc: loads the module from the program folder with
// dlopen and resolves its functions by name, as the product does, and gives
// each test a temporary machine root with a keystore folder.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cryptolib/cvncryptc.h"
#include "platform/bytes.h"
#include "testing/commands.h"
#include "testing/files.h"

namespace cryptolib_test {

// Every exported function the tests call, listed once. The list both declares the Api members and
// drives their lookup in Lib(), so a new export needs only a new X(...) entry here.
#define CVC_FUNCTIONS(X)                                                                           \
  X(cvc_LIB_set_logger_cb)                                                                         \
  X(cvc_get_fips140_resource_list)                                                                 \
  X(cvc_get_fips140_ssl_resource_list) X(cvc_get_default_resource_list)                            \
      X(cvc_LIB_set_keystore_path) X(cvc_LIB_set_user_sigfile_path) X(cvc_LIB_set_officer_role)    \
          X(cvc_LIB_load) X(cvc_LIB_unload) X(cvc_CIPHER_new) X(cvc_CIPHER_free)                   \
              X(cvc_CIPHER_get_info) X(cvc_CIPHER_disable_padding_for_symmetric_cipher)            \
                  X(cvc_CIPHER_encrypt_buffer) X(cvc_CIPHER_decrypt_buffer)                        \
                      X(cvc_CIPHER_encrypt_data_update) X(cvc_CIPHER_decrypt_data_update)          \
                          X(cvc_CIPHER_encrypt_data_final) X(cvc_CIPHER_decrypt_data_final)        \
                              X(cvc_SIGN_new) X(cvc_SIGN_free) X(cvc_SIGN_sign_buffer)             \
                                  X(cvc_SIGN_verify_buffer) X(cvc_DIGEST_new) X(cvc_DIGEST_free)   \
                                      X(cvc_DIGEST_get_info) X(cvc_DIGEST_buffer)                  \
                                          X(cvc_DIGEST_data_update) X(cvc_DIGEST_data_final)       \
                                              X(cvc_RKEY_from_persist) X(cvc_RKEY_to_persist)      \
                                                  X(cvc_RKEY_persist_exists) X(cvc_RKEY_destroy)   \
                                                      X(cvc_RKEY_asym_new) X(cvc_RKEY_asym_import) \
                                                          X(cvc_RKEY_sym_import)                   \
                                                              X(cvc_RKEY_get_info)                 \
                                                                  X(cvc_RKEY_free) X(cvc_ITEM_new) \
                                                                      X(cvc_ITEM_set_data)         \
                                                                          X(cvc_ITEM_get_len)      \
                                                                              X(cvc_ITEM_get_data) \
                                                                                  X(cvc_ITEM_free)

// The module's functions, resolved by name.
struct Api {
// Each member has the exact pointer type of the header's declaration of that name and stays null
// until Lib() resolves it.
#define CVC_MEMBER(name) decltype(&::name) name = nullptr;
  CVC_FUNCTIONS(CVC_MEMBER)
#undef CVC_MEMBER
};

// Empty when VEXA_BIN_DIR is unset, which makes ModulePath "/cvncryptc.so".
inline std::string BinDir() {
  const char* dir = std::getenv("VEXA_BIN_DIR");
  return dir ? dir : "";
}

inline std::string ModulePath() { return BinDir() + "/cvncryptc.so"; }

// Loaded once per test program; the module stays loaded until exit.
inline const Api& Lib() {
  // A function-local static, so the module is opened a single time however many tests run.
  // RTLD_NOW resolves all the module's symbols when it opens, so an unresolved dependency fails
  // here rather than at a later call. RTLD_LOCAL keeps its symbols out of the global namespace,
  // and the handle is never closed.
  static Api api = [] {
    Api a;
    void* module = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      ADD_FAILURE() << "dlopen " << ModulePath() << ": " << dlerror();
      // A failed open yields an Api of null pointers; SetUp then stops each test at its
      // cvc_LIB_load check.
      return a;
    }
// A missing name is reported but the lookup goes on, so one run lists every missing export at
// once.
#define CVC_RESOLVE(name)                                             \
  a.name = reinterpret_cast<decltype(&::name)>(dlsym(module, #name)); \
  if (a.name == nullptr) ADD_FAILURE() << "missing export " #name;
    CVC_FUNCTIONS(CVC_RESOLVE)
#undef CVC_RESOLVE
    return a;
  }();
  return api;
}

// Log lines the module reports through its logger callback.
struct LogLine {
  // level and format are passed on as the module gave them; text is the message after formatting,
  // which is what Logged searches.
  int level;
  std::string format;
  std::string text;
};

// Function-local statics give one mutex and one list for the whole program, although several files
// include this header. The list is read and written only while this mutex is held.
inline std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<LogLine>& LogLines() {
  static std::vector<LogLine> lines;
  return lines;
}

// C-linkage callback the module calls for each log line. The message is formatted into a 4096-byte
// stack buffer before the lock is taken. vsnprintf cuts longer messages and always ends the text
// with a NUL, so text holds at most 4095 characters.
extern "C" inline void RecordingLogger(int level, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(LogMutex());
  LogLines().push_back({level, format, buffer});
}

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Hex text of the bytes, used as the -K argument of openssl enc.
inline std::string Hex(const Bytes& bytes) {
  return vexa::platform::HexEncode(std::string(bytes.begin(), bytes.end()));
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  return ToBytes(vexa::testkit::ReadAll(path));
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  vexa::testkit::WriteAll(path, std::string(bytes.begin(), bytes.end()));
}

// std::mt19937 output is fixed by the standard for a given seed, so the same seed gives the same
// bytes in every run and failures repeat. Each byte keeps the low 8 bits of one 32-bit draw.
inline Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(gen());
  return out;
}

using vexa::testkit::RunTool;

class CryptoLibTest : public ::testing::Test {
 protected:
  // Each test gets a new temporary folder and a VEXA_ROOT pointing at its root subfolder; the
  // keystore path under it is only computed here, not created. The log list is cleared before the
  // logger is installed, so Logged sees only this test's lines.
  void SetUp() override {
    ASSERT_NE(Lib().cvc_LIB_load, nullptr);
    ASSERT_TRUE(folder_.Create("cryptolib-test"));
    dir_ = folder_.path();
    std::filesystem::create_directories(dir_ / "root");
    setenv("VEXA_ROOT", (dir_ / "root").c_str(), 1);
    keystore_ = dir_ / "root" / "ProgramData" / "keystore";
    {
      std::lock_guard<std::mutex> lock(LogMutex());
      LogLines().clear();
    }
    api().cvc_LIB_set_logger_cb(&RecordingLogger);
  }

  // Tracked keys are freed before cvc_LIB_unload, whose result must be CVC_OK. Sign, digest and
  // cipher handles are not freed here, so a test must free its own. Nothing is unloaded if the
  // test never called Ctx().
  void TearDown() override {
    if (ctx_ != nullptr) {
      for (cvc_key* key : keys_) api().cvc_RKEY_free(ctx_, key);
      EXPECT_EQ(api().cvc_LIB_unload(ctx_), CVC_OK) << "a test left handles open";
    }
    api().cvc_LIB_set_logger_cb(nullptr);
    folder_.Remove();
  }

  static const Api& api() { return Lib(); }

  // Loads a context over the given list, with the test keystore.
  cvc_lib_ctx* LoadWith(cvc_resource_list* list, bool officer = false) {
    // The keystore path is passed as wide characters, with its length counted in wchar_t units,
    // not bytes.
    std::wstring path = keystore_.wstring();
    EXPECT_EQ(
        api().cvc_LIB_set_keystore_path(list, path.c_str(), static_cast<uint32_t>(path.size())),
        CVC_OK);
    // The officer role is set on the list before loading, so it is in place when cvc_LIB_load
    // creates the context.
    if (officer) {
      EXPECT_EQ(api().cvc_LIB_set_officer_role(list), CVC_OK);
    }
    cvc_lib_ctx* ctx = nullptr;
    EXPECT_EQ(api().cvc_LIB_load(list, &ctx), CVC_OK);
    return ctx;
  }

  // The test's own context over the default list (unloaded in TearDown).
  cvc_lib_ctx* Ctx() {
    // Loaded on first use, so tests that need only the module never create a context and TearDown
    // skips the unload.
    if (ctx_ == nullptr) ctx_ = LoadWith(api().cvc_get_default_resource_list());
    return ctx_;
  }

  // Keys made through these helpers are freed in TearDown.
  cvc_key* Track(cvc_key* key) {
    if (key != nullptr) keys_.push_back(key);
    return key;
  }
  // Removes only the first occurrence. A test that frees a tracked key itself must untrack it, or
  // TearDown frees it a second time.
  void Untrack(cvc_key* key) {
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      if (*it == key) {
        keys_.erase(it);
        return;
      }
    }
  }

  cvc_item* NewItem(const Bytes& data) {
    cvc_item* item = nullptr;
    EXPECT_EQ(api().cvc_ITEM_new(&item), CVC_OK);
    EXPECT_EQ(api().cvc_ITEM_set_data(item, data.data(), static_cast<uint32_t>(data.size())),
              CVC_OK);
    return item;
  }

  // Two calls: the length first, then the bytes into a buffer of exactly that size.
  Bytes ItemBytes(cvc_item* item) {
    uint32_t length = 0;
    EXPECT_EQ(api().cvc_ITEM_get_len(item, &length), CVC_OK);
    Bytes out(length);
    EXPECT_EQ(api().cvc_ITEM_get_data(item, out.data()), CVC_OK);
    return out;
  }

  // Imports raw as a symmetric key for cipherId in Ctx() and tracks it; the item is freed right
  // after the import.
  cvc_key* SymKey(const Bytes& raw, int32_t cipherId) {
    cvc_item* item = NewItem(raw);
    cvc_key* key = nullptr;
    EXPECT_EQ(api().cvc_RKEY_sym_import(Ctx(), item, cipherId, &key), CVC_OK);
    api().cvc_ITEM_free(item);
    return Track(key);
  }

  struct Pair {
    cvc_key* pub = nullptr;
    cvc_key* priv = nullptr;
  };
  // Key pairs are cached per process: generating them is slow. They are
  // re-imported into each test's context from their exported bytes.
  Pair NewPair(int32_t format, uint32_t bits, int32_t algorithm) {
    Pair pair;
    EXPECT_EQ(api().cvc_RKEY_asym_new(Ctx(), format, bits, algorithm, &pair.pub, &pair.priv),
              CVC_OK);
    Track(pair.pub);
    Track(pair.priv);
    return pair;
  }
  Pair RsaPair(uint32_t bits = 2048) {
    return CachedPair(CVC_KEY_FORMAT_RSA, bits, CVC_KEY_ALG_RSA);
  }
  Pair DsaPair() { return CachedPair(CVC_KEY_FORMAT_DSA, 1024, CVC_KEY_ALG_DSA); }

  // ctx lets a key of another context be exported; by default the test's own context is used.
  Bytes ExportKey(cvc_key* key, cvc_lib_ctx* ctx = nullptr) {
    cvc_item* item = nullptr;
    EXPECT_EQ(api().cvc_ITEM_new(&item), CVC_OK);
    EXPECT_EQ(api().cvc_RKEY_get_info(ctx ? ctx : Ctx(), key, CVC_KEYINFO_BYTES, item), CVC_OK);
    Bytes out = ItemBytes(item);
    api().cvc_ITEM_free(item);
    return out;
  }

  // `key` written to the keystore as "name" and loaded back (tracked).
  cvc_key* LoadedBack(cvc_key* key, const char* name = "loaded.bin") {
    // Both steps use Ctx(), so key must belong to the test's own context.
    cvc_key* loaded = nullptr;
    EXPECT_EQ(api().cvc_RKEY_to_persist(Ctx(), key, name), CVC_OK);
    EXPECT_EQ(api().cvc_RKEY_from_persist(Ctx(), name, &loaded), CVC_OK);
    return Track(loaded);
  }

  // On an expected failure it also checks that no key came back. The returned key, null or not,
  // goes through Track.
  cvc_key* Import(const Bytes& der, int32_t format, int32_t kind, uint32_t bits, int32_t algorithm,
                  int32_t expected = CVC_OK) {
    cvc_item* item = NewItem(der);
    cvc_key* key = nullptr;
    EXPECT_EQ(api().cvc_RKEY_asym_import(Ctx(), item, format, kind, bits, algorithm, &key),
              expected);
    api().cvc_ITEM_free(item);
    if (expected != CVC_OK) {
      EXPECT_EQ(key, nullptr);
    }
    return Track(key);
  }

  // Substring search over the formatted text of every line logged since the list was last cleared.
  bool Logged(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(LogMutex());
    for (const LogLine& line : LogLines()) {
      if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  // Removed in TearDown, together with the root and keystore under it.
  vexa::testkit::TemporaryFolder folder_;
  std::filesystem::path dir_;
  std::filesystem::path keystore_;
  cvc_lib_ctx* ctx_ = nullptr;
  // Keys that TearDown frees before unloading ctx_.
  std::vector<cvc_key*> keys_;

 private:
  // The cache is a function-local static: it lives for the whole test program and holds one entry
  // per format and bit size, and algorithm plays no part in the match. The first request generates
  // a pair in the current context and saves both exported halves. Every later request imports
  // those bytes into the current test's context, so each test still gets handles of its own.
  Pair CachedPair(int32_t format, uint32_t bits, int32_t algorithm) {
    struct Cached {
      int32_t format;
      uint32_t bits;
      Bytes pub;
      Bytes priv;
    };
    static std::vector<Cached> cache;
    for (const Cached& c : cache) {
      if (c.format == format && c.bits == bits) {
        Pair pair;
        pair.pub = Import(c.pub, format, CVC_KEY_KIND_PUBLIC, bits, algorithm);
        pair.priv = Import(c.priv, format, CVC_KEY_KIND_PRIVATE, bits, algorithm);
        return pair;
      }
    }
    Pair pair = NewPair(format, bits, algorithm);
    cache.push_back({format, bits, ExportKey(pair.pub), ExportKey(pair.priv)});
    return pair;
  }
};

}  // namespace cryptolib_test
