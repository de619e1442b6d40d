// The product and content updates: whether a product update is due, and the
// update itself, which starts the updater program (vexarefresh) and waits for
// it on a worker thread of its own. The collection and update tasks reach
// them through this one interface; tests install their own.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/types.h"
#include "service/ServiceModule.h"

namespace Telemetry {

// How long the update waits: the worker for the updater process, and
// doProductUpdate for the worker (500 ms longer).
struct UpdateTimings {
  vexa::platform::Dword workerWaitMs = 1860500;
  vexa::platform::Dword updateWaitMs = 1861000;
};
// The timings above. In a build with test hooks, a service started with
// VEXA_TEST_HOOKS=1 takes the worker's wait in milliseconds from
// VEXA_UPDATE_WAIT_MS (and waits 500 ms longer for the worker).
UpdateTimings DefaultUpdateTimings();

class IProductUpdate {
 public:
  virtual ~IProductUpdate() = default;
  // True when a product update is due.
  virtual bool isProductUpdateRequired() = 0;
  // Runs the update of `softwareId` (by value: each caller has its own) at
  // the thread priority; 1 when the service began to stop meanwhile, else 0.
  virtual int doProductUpdate(std::wstring softwareId, int threadPriority) = 0;
  // True while an updater holds its stop event (one started by hand too).
  virtual bool isUpdaterRunning();
  // Starts the updater's stop job; 0 when it started, else -1.
  virtual int stopUpdater() { return -1; }
};

// The updater launch and wait.
class ProductUpdate : public IProductUpdate {
 public:
  explicit ProductUpdate(UpdateTimings timings = DefaultUpdateTimings()) : timings_(timings) {}

  bool isProductUpdateRequired() override;
  int doProductUpdate(std::wstring softwareId, int threadPriority) override;
  int stopUpdater() override;

  // Starts the product updater, from a private copy in a new "TEL" folder
  // unless "LaunchFromTemp" is 0; `tempFolder` names the folder made (also
  // on failure). 0, or -72.
  int launchProductUpdater(std::wstring& tempFolder, vexa::platform::ProcessHandle& process);
  // Starts the content updater from the program folder. 0, or -72.
  int launchContentUpdater(vexa::platform::ProcessHandle& process);
  // The worker: launch, wait for the updater or the service's stop, stop an
  // updater that runs too long, delete the temporary folder. 0, the
  // launcher's code, or -2 without a process.
  vexa::platform::Dword UpdateWorkerThread(const std::wstring& softwareId,
                                           const ServiceStopEventHandle& stopEvent);

 private:
  const UpdateTimings timings_;
};

}  // namespace Telemetry
