// Test fixture of the cryptography facade: a temporary machine root, the
// process-wide facade configured and initialised, log lines recorded through
// the combined callback, and helpers around the openssl tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "platform/bytes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/commands.h"
#include "testing/files.h"
#include "testing/machine_root.h"

namespace crypto_test {

using namespace TelemetryCommonUtils::crypto;
namespace fs = std::filesystem;

// One recorded log line: its level and its message converted to UTF-8.
struct Line {
  int level;
  std::string text;
};

// Function-local statics in inline functions give one lock and one line list for the whole test
// binary, created on first use.
inline std::mutex& LinesLock() {
  static std::mutex m;
  return m;
}
inline std::vector<Line>& Lines() {
  static std::vector<Line> lines;
  return lines;
}
// Combined log callback: each line arrives with its level and is appended under the lock.
inline void Record(int level, const wchar_t* message) {
  std::lock_guard<std::mutex> lock(LinesLock());
  Lines().push_back({level, vexa::platform::WideToUtf8(message)});
}
// Only the fifth, combined slot is set. The four per-level slots stay null.
inline const CryptoLogCallbacks kRecording{nullptr, nullptr, nullptr, nullptr, &Record};

using vexa::testkit::Q;
using vexa::testkit::ReadAll;
using vexa::testkit::RunTool;
using vexa::testkit::WriteAll;

// Deterministic bytes: each char keeps the low eight bits of one mt19937 output, so the same seed
// and length always give the same string.
inline std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}
inline std::string Hex(const std::string& bytes) { return vexa::platform::HexEncode(bytes); }

class CryptoTest : public vexa::testkit::MachineRootTest {
 protected:
  // Creates a fresh work folder under the machine root and empties the shared line list before the
  // facade is acquired. A null facade stops the test here.
  void SetUp() override {
    MachineRootTest::SetUp();
    dir_ = fs::path(vexa::testkit::Narrow(Root())) / "work";
    fs::create_directories(dir_);
    ClearLines();
    // The tests run from the test folder; the product's modules are in the
    // program folder.
    if (const char* bin = std::getenv("VEXA_BIN_DIR")) {
      vexa::platform::SetProgramFolderForTesting(vexa::platform::Utf8ToWide(bin));
    }
    api_ = AcquireCryptoAPI();
    ASSERT_NE(api_, nullptr);
  }
  // Pending releases run before the facade is released, because each one calls back into api_. The
  // program folder override is reset so the next test starts from the default.
  void TearDown() override {
    for (auto& release : pending_) release();
    pending_.clear();
    if (api_ != nullptr) api_->release();
    api_ = nullptr;
    vexa::platform::SetProgramFolderForTesting(L"");
    MachineRootTest::TearDown();
  }

  // configure + override + initialize.
  bool Start(int mode, int role, int fipsOverride = 0) {
    // The empty signature file name keeps these starts clear of the signature-path lookup.
    api_->configure(mode, role, &kRecording, L"");
    api_->setFipsOverride(fipsOverride);
    return api_->initialize();
  }
  // The result of uninitialize is ignored, so Restart works whether or not the facade was
  // initialised.
  void Restart(int mode, int role, int fipsOverride = 0) {
    api_->uninitialize();
    ASSERT_TRUE(Start(mode, role, fipsOverride));
  }

  static void ClearLines() {
    std::lock_guard<std::mutex> lock(LinesLock());
    Lines().clear();
  }
  // A line counts only if both the level and the whole text match exactly.
  static bool Logged(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(LinesLock());
    for (const Line& l : Lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  // Used in failure messages: one "level text" line per recorded entry.
  static std::string AllLines() {
    std::lock_guard<std::mutex> lock(LinesLock());
    std::string out;
    for (const Line& l : Lines()) out += std::to_string(l.level) + " " + l.text + "\n";
    return out;
  }

  // Keys made by the openssl tool: "RSA1" + DER, as the product stores them.
  std::string ToolRsaKey(const std::string& name, bool publicKey, int bits = 2048) {
    // Keys are generated once per name in the work folder, and the public key file is written at
    // the same time. A later call with the same name reuses the files and ignores bits.
    const fs::path prv = dir_ / (name + ".prv.der");
    if (!fs::exists(prv)) {
      EXPECT_EQ(RunTool("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                        std::to_string(bits) + " -outform DER -out " + Q(prv)),
                0);
      EXPECT_EQ(RunTool("openssl pkey -inform DER -in " + Q(prv) + " -pubout -outform DER -out " +
                        Q(dir_ / (name + ".pub.der"))),
                0);
    }
    // The "RSA1" prefix is prepended to the DER bytes of the private or public file.
    return "RSA1" + ReadAll(publicKey ? dir_ / (name + ".pub.der") : prv);
  }
  // A DSA-1024 key pair made by the openssl tool in the work folder: dsa.der
  // (private) and dsa.pub, both DER. The tool's exit code.
  int MakeToolDsaKey() {
    // The three tool steps are chained with &&, so a failing step stops the chain and its exit
    // code is returned.
    return RunTool(
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
        "-pkeyopt dsa_paramgen_q_bits:160 -out " +
        Q(dir_ / "dsa.param") + " && openssl genpkey -paramfile " + Q(dir_ / "dsa.param") +
        " -outform DER -out " + Q(dir_ / "dsa.der") + " && openssl pkey -inform DER -in " +
        Q(dir_ / "dsa.der") + " -pubout -outform DER -out " + Q(dir_ / "dsa.pub"));
  }
  // Calls getKeyManagement() directly, so it needs a successful initialize first; before that the
  // facade returns null.
  bool Import(int type, const std::string& bytes) {
    return api_->getKeyManagement()->importKey(type, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::wstring Keystore() const { return Root() + L"/ProgramData/Corvane/Telemetry/keystore"; }

  // Each object made is queued for release, so TearDown frees it even if the test stops early.
  IEncryption* Encryption(int type) {
    IEncryption* e = api_->createEncryption(type);
    if (e != nullptr) pending_.push_back([this, e] { api_->releaseEncryption(e); });
    return e;
  }

  // Facade reference held from SetUp until TearDown releases it.
  ICryptoAPI* api_ = nullptr;
  fs::path dir_;
  // Release actions run in the order they were added.
  std::vector<std::function<void()>> pending_;
};

}  // namespace crypto_test
