// The updater's binding to the management agent, as the wait loop sees it:
// one process-wide wrapper that is initialised, asked to run an update,
// queried for the update's state, asked to stop it, and released.
//
// The wrapper is the agent binding (AgentWrapper.h); tests may install a
// maker of their own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sync.h"

namespace Telemetry {

class ZEBWrapper {
 public:
  // The process's wrapper, made on first use; null when none can be made.
  static ZEBWrapper* getInstance();

  // Binds to the agent; isInitialized() tells whether it worked.
  virtual void initialize() = 0;
  virtual bool isInitialized() const = 0;
  // Asks the agent's updater to update `softwareId`. `cookie` names this
  // request; `updateCompleteEvent` is set when the agent reports the update
  // complete. The request's code.
  virtual std::int32_t runUpdateNow(const std::string& softwareId, std::uint32_t cookie,
                                    const vexa::platform::EventHandle& updateCompleteEvent) = 0;
  // The agent's update state into `state`; the query's error code.
  virtual std::int32_t getUpdateState(std::int32_t& state) = 0;
  // Asks the agent's updater to stop the update; its code.
  virtual std::int32_t stopUpdate() = 0;
  // The last state the update notifications reported (-1: none yet).
  virtual std::int32_t getLastUpdateState() = 0;

  // Unbinds and destroys the wrapper; getInstance makes a new one after.
  void release();

 protected:
  ZEBWrapper() = default;
  virtual ~ZEBWrapper() = default;
  // Called by release before the wrapper is destroyed.
  virtual void onRelease() {}
};

// Makes the process's wrapper. Tests install their own; null restores the
// default.
using ZEBWrapperMaker = ZEBWrapper* (*)();
void SetZEBWrapperMaker(ZEBWrapperMaker maker);

}  // namespace Telemetry
