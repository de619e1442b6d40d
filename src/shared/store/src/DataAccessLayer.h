// The process-wide data-access layer and its factories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TelemetryCommonUtils/DataAccess.h"
#include "WriterMark.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace TelemetryCommonUtils {
namespace store {

// Guards the layer's creation, its count and its release.
extern vexa::platform::CriticalSection g_layerLock;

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
  static void validateDatabaseOnFirstUse() VEXA_REQUIRES(g_layerLock);
  static void applyDatabaseIntegrity() VEXA_REQUIRES(g_layerLock);
  // With the manager's creation lock held and no connection open.
  static void CheckStamp(const std::wstring& path);
  static void RecoverAfterCrash(const std::wstring& path, const WriterMarks& deadWriters);
  std::int32_t references_ VEXA_GUARDED_BY(g_layerLock) = 0;
};

}  // namespace store
}  // namespace TelemetryCommonUtils
