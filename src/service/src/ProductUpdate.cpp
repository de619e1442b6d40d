#include "service/ProductUpdate.h"

#include "service/ServiceLog.h"

namespace Telemetry {

namespace {

class PendingProductUpdate : public IProductUpdate {
 public:
  bool isProductUpdateRequired() override { return false; }
  int doProductUpdate(std::wstring softwareId, int threadPriority) override {
    VEXA_LOG(Debug, nullptr, L"Inside doProductUpdate with ProductID: %s and ThereadPriority:%d",
             softwareId.c_str(), threadPriority);
    return 0;
  }
};

}  // namespace

std::unique_ptr<IProductUpdate> MakePendingProductUpdate() {
  return std::make_unique<PendingProductUpdate>();
}

}  // namespace Telemetry
