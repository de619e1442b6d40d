#include "IntegrityChecker.h"

#include <new>

#include "LibraryParts.h"
#include "Logging.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "common/product_helpers.h"
#include "platform/files.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

const wchar_t kStampKeyPath[] = L"HKEY_LOCAL_MACHINE\\Software\\Corvane\\Telemetry";
const wchar_t kStampValueName[] = L"LastUpdateTime";

namespace {

class CTSIntegrityChecker final : public IDataIntegrityChecker {
 public:
  explicit CTSIntegrityChecker(std::wstring path) : path_(std::move(path)) {}

  bool Init() {
    factory_ = NewConfigAccessFactory();
    if (factory_ == nullptr) return false;
    return factory_->getConfigReader("registry", &reader_) == 0 && reader_ != nullptr &&
           factory_->getConfigWriter("registry", &writer_) == 0 && writer_ != nullptr;
  }

  int ApplyIntegrity() override {
    VEXA_LOG(Debug, nullptr, L"Entering CTSIntegrityChecker::ApplyIntegrity");
    vp::Dword attributes = 0;
    if (vp::GetFileAttributes(path_, attributes) != vp::kErrorSuccess) {
      VEXA_LOG(Warning, nullptr, L"DB does not exist");
      return 0;
    }
    if (!reader_->exists(kStampKeyPath)) {
      VEXA_LOG(Debug, nullptr, L"Apply Integrity :: Failed");
      return kDataIntegrityMismatch;
    }
    const std::wstring time = ModificationTimeText(path_);
    if (time.empty()) return 0;
    std::string encoded;
    if (!crypto::EncodeText(vp::WideToUtf8(time), encoded)) return 0;
    writer_->setString(kStampKeyPath, kStampValueName, vp::Utf8ToWide(encoded).c_str());
    VEXA_LOG(Debug, nullptr, L"Apply Integrity :: Successful.. Time :: %s", time.c_str());
    return 0;
  }

  int ValidateIntegrity() override {
    VEXA_LOG(Debug, nullptr, L"Entering CTSIntegrityChecker::ValidateIntegrity()");
    int result = -1;
    const std::wstring time = ModificationTimeText(path_);
    if (time.empty()) {
      result = 0;
    } else if (reader_->exists(kStampKeyPath)) {
      wchar_t buffer[kRegTextCapacity] = {};
      std::uint32_t length = kRegTextCapacity;
      if (reader_->getString(kStampKeyPath, kStampValueName, buffer, length) == 0) {
        std::string decoded;
        crypto::DecodeText(vp::WideToUtf8(buffer), decoded);
        if (decoded.empty()) {
          VEXA_LOG(Debug, nullptr, L"Entering CTSIntegrityChecker::decode empty");
          return 0;
        }
        result = decoded == vp::WideToUtf8(time) ? 0 : kDataIntegrityMismatch;
      }
    }
    VEXA_LOG(Debug, nullptr, L"retVal of ValidateIntegrity :: %lu",
             static_cast<unsigned long>(static_cast<std::uint32_t>(result)));
    return result;
  }

  void destroy() override {
    if (reader_ != nullptr) reader_->destroy();
    if (writer_ != nullptr) writer_->destroy();
    if (factory_ != nullptr) factory_->destroy();
    delete this;
  }

 private:
  static constexpr int kDataIntegrityMismatch = -19;
  std::wstring path_;
  IConfigAccessFactory* factory_ = nullptr;
  IConfigReader* reader_ = nullptr;
  IConfigWriter* writer_ = nullptr;
};

}  // namespace

std::wstring ModificationTimeText(const std::wstring& path) {
  vp::FileTime written;
  if (path.empty() || vp::GetLastWriteTime(path, written) != vp::kErrorSuccess) {
    return std::wstring();
  }
  return vp::FormatString(L"%lld", static_cast<long long>(written.seconds));
}

IDataIntegrityChecker* NewIntegrityChecker(const std::wstring& databasePath) {
  auto* checker = new (std::nothrow) CTSIntegrityChecker(databasePath);
  if (checker == nullptr) return nullptr;
  if (!checker->Init()) {
    checker->destroy();
    return nullptr;
  }
  return checker;
}

void ApplyDatabaseStamp(const std::wstring& databasePath) {
  IDataIntegrityChecker* checker = NewIntegrityChecker(databasePath);
  if (checker == nullptr) return;
  checker->ApplyIntegrity();
  checker->destroy();
}

}  // namespace store
}  // namespace TelemetryCommonUtils
