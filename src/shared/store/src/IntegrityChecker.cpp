/*
 * Keeps a stamp of the database file's modification time in the registry and checks the file
 * against it. A CTSIntegrityChecker gets a registry reader and writer from a configuration-access
 * factory in Init, and NewChecker discards any checker whose Init fails. ApplyDatabaseStamp and
 * ValidateDatabaseStamp each make their own checker, run one call and destroy it.
 * ValidateDatabaseStamp also reads the key through OpenStampKey, to tell an absent stamp from one
 * that could not be read.
 */
#include "IntegrityChecker.h"

#include <atomic>
#include <new>

#include "EntryHandOuts.h"
#include "Logging.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "common/owned.h"
#include "common/product_helpers.h"
#include "common/product_keys.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

// The macro's text is joined to the root name at compile time, and OpenStampKey splits the result
// again at its first backslash.
const wchar_t kStampKeyPath[] = L"HKEY_LOCAL_MACHINE\\" VEXA_PRODUCT_KEY_PATH;
const wchar_t kStampValueName[] = L"LastUpdateTime";

namespace {

#if VEXA_TEST_HOOKS
// It is raised before setString runs, so a write that fails is counted too.
std::atomic<std::uint64_t> g_stampWrites{0};
#endif

class CTSIntegrityChecker final : public IDataIntegrityChecker {
 public:
  explicit CTSIntegrityChecker(std::wstring path) : path_(std::move(path)) {}

  // Each object goes into its owner before its pointer is checked, so a partial setup is freed
  // when the checker is destroyed. The result is true only when the factory, reader and writer all
  // exist.
  bool Init() {
    factory_.reset(NewConfigAccessFactory());
    if (factory_ == nullptr) return false;
    IConfigReader* reader = nullptr;
    const bool readerMade = factory_->getConfigReader("registry", &reader) == 0;
    reader_.reset(reader);
    if (!readerMade || reader_ == nullptr) return false;
    IConfigWriter* writer = nullptr;
    const bool writerMade = factory_->getConfigWriter("registry", &writer) == 0;
    writer_.reset(writer);
    return writerMade && writer_ != nullptr;
  }

  int ApplyIntegrity() override {
    VEXA_LOG(Debug, nullptr, L"Entering CTSIntegrityChecker::ApplyIntegrity");
    vp::Dword attributes = 0;
    // Any failure to read the attributes, not only a missing file, returns 0 with nothing written.
    if (vp::GetFileAttributes(path_, attributes) != vp::kErrorSuccess) {
      VEXA_LOG(Warning, nullptr, L"DB does not exist");
      return 0;
    }
    if (!reader_->exists(kStampKeyPath)) {
      VEXA_LOG(Debug, nullptr, L"Apply Integrity :: Failed");
      return kDataIntegrityMismatch;
    }
    const std::wstring time = ModificationTimeText(path_);
    // A missing time or a failed encoding also gives 0 with written_ still false, so only
    // written() tells whether a stamp was stored.
    if (time.empty()) return 0;
    std::string encoded;
    if (!crypto::EncodeText(vp::WideToUtf8(time), encoded)) return 0;
#if VEXA_TEST_HOOKS
    g_stampWrites.fetch_add(1);
#endif
    if (writer_->setString(kStampKeyPath, kStampValueName, vp::Utf8ToWide(encoded).c_str()) != 0) {
      VEXA_LOG(Error, nullptr, L"Apply Integrity :: the stamp could not be written");
      return 0;
    }
    written_ = true;
    VEXA_LOG(Debug, nullptr, L"Apply Integrity :: Successful.. Time :: %s", time.c_str());
    return 0;
  }

  int ValidateIntegrity() override {
    VEXA_LOG(Debug, nullptr, L"Entering CTSIntegrityChecker::ValidateIntegrity()");
    // The result stays -1 (kNoStamp) when the key is absent or the value cannot be read.
    int result = -1;
    const std::wstring time = ModificationTimeText(path_);
    if (time.empty()) {
      result = 0;
    } else if (reader_->exists(kStampKeyPath)) {
      wchar_t buffer[kRegTextCapacity] = {};
      std::uint32_t length = kRegTextCapacity;
      if (reader_->getString(kStampKeyPath, kStampValueName, buffer, length) == 0) {
        std::string decoded;
        // The result of DecodeText is not checked, and a value that decodes to nothing is answered
        // like a match.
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

  // The last ApplyIntegrity stored a stamp.
  bool written() const { return written_; }

  void destroy() override { delete this; }

 private:
  static constexpr int kDataIntegrityMismatch = -19;
  std::wstring path_;
  // Members go in reverse order: the reader, then the writer, then the
  // factory that made them.
  Destroying<IConfigAccessFactory> factory_;
  Destroying<IConfigWriter> writer_;
  Destroying<IConfigReader> reader_;
  bool written_ = false;
};

}  // namespace

std::wstring ModificationTimeText(const std::wstring& path) {
  vp::FileTime written;
  if (path.empty() || vp::GetLastWriteTime(path, written) != vp::kErrorSuccess) {
    return std::wstring();
  }
  // Only written.seconds goes into the text: a last write at second 42 gives L"42".
  return vp::FormatString(L"%lld", static_cast<long long>(written.seconds));
}

namespace {

CTSIntegrityChecker* NewChecker(const std::wstring& databasePath) {
  // A failed allocation gives null, the same as a failed Init, so callers see one failure value
  // for both.
  auto* checker = new (std::nothrow) CTSIntegrityChecker(databasePath);
  if (checker == nullptr) return nullptr;
  if (!checker->Init()) {
    checker->destroy();
    return nullptr;
  }
  return checker;
}

}  // namespace

IDataIntegrityChecker* NewIntegrityChecker(const std::wstring& databasePath) {
  return NewChecker(databasePath);
}

bool ApplyDatabaseStamp(const std::wstring& databasePath) {
  CTSIntegrityChecker* checker = NewChecker(databasePath);
  if (checker == nullptr) return false;
  // 0 also when there is no file to stamp; the key's absence is -19.
  const bool stamped =
      checker->ApplyIntegrity() == 0 && (checker->written() || !vp::FileExists(databasePath));
  checker->destroy();
  return stamped;
}

int ValidateDatabaseStamp(const std::wstring& databasePath) {
  IDataIntegrityChecker* checker = NewIntegrityChecker(databasePath);
  if (checker == nullptr) return kNoChecker;
  int result = checker->ValidateIntegrity();
  if (result == kNoStamp) {
    // -1 also comes from a read that failed: only a stamp proven absent (or
    // not text) condemns the file. One there now was missed by a failed
    // read and is checked again; one that cannot be read leaves the file
    // unchecked.
    vp::RegistryKey key;
    std::wstring stamp;
    vp::Result why = OpenStampKey(vp::RegistryAccess::Read, key);
    // The value is read only if the key opened, and why keeps the first failure.
    if (why == vp::kErrorSuccess) why = key.QueryString(kStampValueName, stamp);
    if (why == vp::kErrorSuccess) {
      // The value now reads, so the check runs again and its answer replaces -1.
      result = checker->ValidateIntegrity();
    } else if (why != vp::kErrorFileNotFound && why != vp::kErrorPathNotFound &&
               why != vp::kErrorInvalidData) {
      result = kStampUnreadable;
    }
  }
  checker->destroy();
  return result;
}

// The text before the first backslash must name a registry root, and the rest is opened as the
// subkey. A path with no backslash, or an unknown root, gives kErrorInvalidParameter.
vp::Result OpenStampKey(vp::RegistryAccess access, vp::RegistryKey& key) {
  const std::wstring_view path(kStampKeyPath);
  const std::size_t split = path.find(L'\\');
  vp::RegistryRoot root;
  if (split == std::wstring_view::npos || !vp::ParseRegistryRoot(path.substr(0, split), root)) {
    return vp::kErrorInvalidParameter;
  }
  return vp::RegistryKey::Open(root, path.substr(split + 1), access, vp::RegistryView::Default,
                               key);
}

std::wstring StampSnapshot(const std::wstring& databasePath) {
  vp::RegistryKey key;
  std::wstring stamp;
  // If opening or reading fails, the stamp part is empty but the file time is still kept, giving
  // for example L"42|".
  if (OpenStampKey(vp::RegistryAccess::Read, key) != vp::kErrorSuccess ||
      key.QueryString(kStampValueName, stamp) != vp::kErrorSuccess) {
    stamp.clear();
  }
  return ModificationTimeText(databasePath) + L"|" + stamp;
}

#if VEXA_TEST_HOOKS
std::uint64_t StampWritesForTesting() { return g_stampWrites.load(); }
#endif

}  // namespace store
}  // namespace TelemetryCommonUtils
