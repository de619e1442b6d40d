// The process-wide data-access layer and its factories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TelemetryCommonUtils/DataAccess.h"

namespace TelemetryCommonUtils {
namespace store {

class DataAccessLayer final : public IDataAccessLayer {
 public:
  // The layer with its count raised by one; the first validates the
  // database's integrity stamp (and deletes a file that fails it).
  static IDataAccessLayer* Acquire();

  int getDAOFactory(const char* type, IDAOFactory** out) override;
  int getDataObjectFactory(const char* type, IDataObjectFactory** out) override;
  void release() override;

  // How many layers were made in this process (for tests).
  static std::uint64_t CreatedCount();

 private:
  DataAccessLayer() = default;
  ~DataAccessLayer() = default;
  // With the layer's lock held.
  static void validateDatabaseOnFirstUse();
  static void applyDatabaseIntegrity();
  // With the manager's creation lock held and no connection open.
  static void CheckStamp(const std::wstring& path);
  static void RecoverAfterCrash(const std::wstring& path,
                                const std::vector<std::wstring>& deadWriters);
  std::int32_t references_ = 0;  // guarded by the layer's lock
};

}  // namespace store
}  // namespace TelemetryCommonUtils
