// The integrity stamp of the database file: its modification time, encoded
// with the text encoding of the cryptography facade and kept in the registry
// value "LastUpdateTime" under the product key, so that a database file
// changed while the product was not using it is discarded.
#pragma once

#include <cstdint>
#include <string>

#include "TelemetryCommonUtils/ConfigAccess.h"
#include "platform/registry.h"

namespace TelemetryCommonUtils {
namespace store {

class IDataIntegrityChecker {
 public:
  // 0, or -19 when the product key is missing.
  virtual int ApplyIntegrity() = 0;
  // 0 when the stamp matches or there is nothing to check; -19 on a
  // mismatch; -1 when the stamp cannot be read.
  virtual int ValidateIntegrity() = 0;
  virtual void destroy() = 0;

 protected:
  ~IDataIntegrityChecker() = default;
};

// Made for one call and destroyed at once. Null when no registry reader and
// writer could be made.
IDataIntegrityChecker* NewIntegrityChecker(const std::wstring& databasePath);

// ApplyIntegrity for `databasePath` through a checker of its own; true when
// the stamp now covers the file (stored durably, or there is no file).
[[nodiscard]] bool ApplyDatabaseStamp(const std::wstring& databasePath);
// ValidateIntegrity through a checker of its own; kNoChecker when none could
// be made, kStampUnreadable when the stamp is there but cannot be read (its
// key or value failed with another error than "not found").
constexpr int kNoChecker = -100;
constexpr int kNoStamp = -1;
constexpr int kStampUnreadable = -101;
[[nodiscard]] int ValidateDatabaseStamp(const std::wstring& databasePath);
// The file's modification time and the stored stamp text together: two equal
// snapshots mean neither moved in between.
std::wstring StampSnapshot(const std::wstring& databasePath);
#if VEXA_TEST_HOOKS
// How many times a stamp was written in this process (for tests).
std::uint64_t StampWritesForTesting();
#endif

// The file's modification time as decimal seconds; empty when the file's
// status cannot be read.
std::wstring ModificationTimeText(const std::wstring& path);

// Opens the key the stamp is kept under.
[[nodiscard]] vexa::platform::Result OpenStampKey(vexa::platform::RegistryAccess access,
                                                  vexa::platform::RegistryKey& key);

// The product key as the configuration reader and writer name it, and the
// stamp's value name.
extern const wchar_t kStampKeyPath[];
extern const wchar_t kStampValueName[];

}  // namespace store
}  // namespace TelemetryCommonUtils
