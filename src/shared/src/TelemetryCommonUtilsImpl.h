// The library's entry object: one process-wide instance, reference-counted,
// created on first request and deleted at its last release.
#pragma once

#include <atomic>
#include <cstdint>

#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"

namespace TelemetryCommonUtils {

class TelemetryCommonUtilsImpl final : public ITelemetryCommonUtils {
 public:
  // The instance with its count raised by one (created with a count of 1 when
  // there is none); null when it cannot be made.
  static ITelemetryCommonUtils* Acquire();

  IDataAccessLayer* getDataAccessLayer() override;
  void* reservedGetter1() override { return nullptr; }
  void* reservedGetter2() override { return nullptr; }
  void* reservedGetter3() override { return nullptr; }
  IConfigAccessFactory* getConfigAccessFactory() override;
  IDataSerializerFactory* getDataSerializerFactory() override;
  ITeleDataFormatterFactory* getTeleDataFormatterFactory() override;
  crypto::ICryptoAPI* getCryptoAPI() override;
  void release() override;

  // How many instances were made in this process so far (for tests).
  static std::uint64_t CreatedCount();

 private:
  TelemetryCommonUtilsImpl() = default;
  ~TelemetryCommonUtilsImpl() = default;

  // Changed under the entry lock of the .cpp (atomic so reads need no lock).
  std::atomic<std::int32_t> references_{1};
};

}  // namespace TelemetryCommonUtils
