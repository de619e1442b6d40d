// The process-wide data-access layer and its factories.
#pragma once

#include <cstdint>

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
  static void validateDatabaseOnFirstUse();
  static void applyDatabaseIntegrity();
  std::int32_t references_ = 0;  // changed under the layer's lock
};

}  // namespace store
}  // namespace TelemetryCommonUtils
