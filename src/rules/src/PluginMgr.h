// The plug-in manager: which collector plug-ins exist and which classes they
// offer. This library has no plug-in list yet: Init knows no plug-in, so a
// collection goes straight on to its scripts.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace Telemetry {

// Slots in this order; no virtual destructor (Release destroys).
class IPluginMgr {
 public:
  virtual std::int32_t Init() = 0;
  virtual std::int32_t UnloadAll() = 0;
  virtual void Release() = 0;

 protected:
  ~IPluginMgr() = default;
};

class PluginMgr final : public IPluginMgr {
 public:
  // The process-wide manager, made on first use (null when it cannot be
  // allocated).
  static PluginMgr* GetInstance();
  static vexa::platform::CriticalSection& Lock();
  // The current manager without making one.
  static PluginMgr* Current();

  // Reads the list of plug-ins. With no plug-in configured it succeeds with
  // an empty list.
  std::int32_t Init() override;
  // Unloads every plug-in and forgets the list; 0.
  std::int32_t UnloadAll() override;
  void Release() override;

 private:
  PluginMgr() = default;
  ~PluginMgr() = default;
};

}  // namespace Telemetry
