// The product and content updates that a collection task runs first. The
// collection path reaches them through this one interface; the updater's
// launch and wait are not part of this build, so the installed
// implementation finds no update due and launches nothing.
#pragma once

#include <memory>
#include <string>

namespace Telemetry {

class IProductUpdate {
 public:
  virtual ~IProductUpdate() = default;
  // True when a product update is due.
  virtual bool isProductUpdateRequired() = 0;
  // Runs the update of `softwareId` (by value: each caller has its own) at
  // the thread priority; 1 when the service began to stop meanwhile, else 0.
  virtual int doProductUpdate(std::wstring softwareId, int threadPriority) = 0;
};

// No update is due; an update asked for logs its first line and returns 0.
std::unique_ptr<IProductUpdate> MakePendingProductUpdate();

}  // namespace Telemetry
