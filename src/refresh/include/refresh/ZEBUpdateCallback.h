// The updater's answer to the agent's updater while an update runs: it keeps
// the last failure state (9) reported and sets the update-complete event when
// the agent reports the update complete (26); it answers product questions as
// the service's update callback does.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sync.h"

namespace Telemetry {

class IZEBUpdate {
 public:
  virtual ~IZEBUpdate() = default;  // 0
  virtual bool showUpdateDialog(std::int32_t& kind, const std::wstring& title,
                                const std::wstring& message, const std::wstring& countdownMessage,
                                std::uint32_t countdown, std::uint32_t cookie,
                                std::int32_t& inOut) = 0;  // 1
  virtual bool setUpdateProgress(std::int32_t done, std::int32_t total, const std::wstring& message,
                                 std::uint32_t cookie) = 0;  // 2
  virtual bool setUpdateStateEvent(std::int32_t eventId, std::int32_t severity,
                                   const std::wstring& productId, const std::wstring& locale,
                                   const std::wstring& updateType, std::int32_t updateState,
                                   std::int32_t updateError, const std::wstring& newVersion,
                                   const std::wstring& dateTime) = 0;  // 3
  virtual bool endUpdateDialog(const std::wstring& title, const std::wstring& message,
                               const std::wstring& countdownMessage, std::int32_t countdownValue,
                               std::uint32_t cookie) = 0;  // 4
  virtual std::int32_t UpdateNotify(const std::wstring& updateType, const std::wstring& extraInfo,
                                    const std::wstring& message, std::int32_t& state) = 0;  // 5
  virtual std::int32_t GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                                      std::wstring& value) = 0;  // 6
  virtual std::int32_t SetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                                      const std::wstring& value) = 0;  // 7
  virtual std::int32_t getLastUpdateState() = 0;                       // 8
};

class ZEBUpdateCallback : public IZEBUpdate {
 public:
  ZEBUpdateCallback() = default;
  bool showUpdateDialog(std::int32_t&, const std::wstring&, const std::wstring&,
                        const std::wstring&, std::uint32_t, std::uint32_t, std::int32_t&) override {
    return true;
  }
  bool setUpdateProgress(std::int32_t, std::int32_t, const std::wstring&, std::uint32_t) override {
    return true;
  }
  bool setUpdateStateEvent(std::int32_t eventId, std::int32_t severity,
                           const std::wstring& productId, const std::wstring& locale,
                           const std::wstring& updateType, std::int32_t updateState,
                           std::int32_t updateError, const std::wstring& newVersion,
                           const std::wstring& dateTime) override;
  bool endUpdateDialog(const std::wstring&, const std::wstring&, const std::wstring&, std::int32_t,
                       std::uint32_t) override {
    return true;
  }
  std::int32_t UpdateNotify(const std::wstring& updateType, const std::wstring& extraInfo,
                            const std::wstring& message, std::int32_t& state) override;
  std::int32_t GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                              std::wstring& value) override;
  std::int32_t SetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                              const std::wstring& value) override;
  std::int32_t getLastUpdateState() override { return lastState_.load(); }

  // The event of the running update. None sets nothing.
  void setUpdateCompleteEvent(vexa::platform::EventHandle event);
  // The software identifier of the running update. A notice whose update type
  // names the other software identifier of the product (the completion or
  // failure of a job the agent still finishes for an updater that was killed)
  // is not this update's outcome and changes nothing; a notice of any other
  // update type counts, as before an identifier is known.
  void setRunningSoftwareId(const std::string& softwareId);

 private:
  // Whether `updateType` names a software identifier of the product other
  // than the running update's.
  bool NamesAnotherUpdate(const std::wstring& updateType);

  vexa::platform::Mutex eventMu_;
  vexa::platform::EventHandle event_ VEXA_GUARDED_BY(eventMu_);
  std::wstring runningSoftwareId_ VEXA_GUARDED_BY(eventMu_);
  std::atomic<std::int32_t> lastState_{-1};
};

}  // namespace Telemetry
