// A stand-in for vexashared.so in a test's program folder, for the failures
// of the engine's start-up and of the plug-in manager's Init. The variable
// VEXA_TEST_COMMONUTILS chooses what its export does: "null" hands out no
// entry object; anything else an entry object that hands out nothing.
#include <cstdlib>
#include <cstring>

#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"

namespace {

namespace tcu = TelemetryCommonUtils;

class EmptyCommonUtils final : public tcu::ITelemetryCommonUtils {
 public:
  tcu::IDataAccessLayer* getDataAccessLayer() override { return nullptr; }
  void* reservedGetter1() override { return nullptr; }
  void* reservedGetter2() override { return nullptr; }
  void* reservedGetter3() override { return nullptr; }
  tcu::IConfigAccessFactory* getConfigAccessFactory() override { return nullptr; }
  tcu::IDataSerializerFactory* getDataSerializerFactory() override { return nullptr; }
  tcu::ITeleDataFormatterFactory* getTeleDataFormatterFactory() override { return nullptr; }
  tcu::crypto::ICryptoAPI* getCryptoAPI() override { return nullptr; }
  void release() override { delete this; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetTelemetryCommonUtils(
    tcu::ITelemetryCommonUtils** out) {
  const char* mode = std::getenv("VEXA_TEST_COMMONUTILS");
  if (out == nullptr || (mode != nullptr && std::strcmp(mode, "null") == 0)) return -1;
  *out = new EmptyCommonUtils();
  return 0;
}
