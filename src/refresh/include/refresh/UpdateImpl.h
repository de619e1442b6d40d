// The updater over the agent's LPC runtime: the four factories, the proxy of
// the agent's updater (used by the ZEBUpdater front), and the two servants
// through which the agent's updater reaches the product's update callback.
#pragma once

#include <cstdint>
#include <string>

#include "lpc/lpc_updater.h"
#include "refresh/ZEBUpdateCallback.h"

namespace Telemetry {

class IBaseService {
 public:
  virtual ~IBaseService() = default;   // 0
  virtual bool registerService() = 0;  // 1
  virtual bool startService() = 0;     // 2
  virtual void stopService() = 0;      // 3
};

class UpdateImpl : public IBaseService {
 public:
  UpdateImpl();
  ~UpdateImpl() override;
  bool registerService() override;
  bool startService() override;
  void stopService() override;
  bool serviceReady() const { return serviceReady_; }

 private:
  bool serviceReady_ = false;
  std::string providerId_ = "MQRKBHEO5744";
};

// The LPC updater front: acts on the process-wide IKVUpdater proxy.
class ZEBUpdater {
 public:
  ZEBUpdater();
  ~ZEBUpdater();
  int getUpdateState(std::int32_t& state);
  int stopUpdate();
  bool addUpdateProductId(std::string productId);
  int runUpdateNow(int cookie, std::string startedBy);
};

// Where the servants find the update callback: null when none is registered.
// Set by the agent wrapper; tests install their own.
using UpdateCallbackFinder = IZEBUpdate* (*)();
void SetUpdateCallbackFinder(UpdateCallbackFinder finder);

class IUpdateCallback_Servant_Impl : public corvane_com::KV::updater::IUpdateCallback {
 public:
  IUpdateCallback_Servant_Impl();
  ~IUpdateCallback_Servant_Impl() override;
  const char* interfaceName() const override { return "IUpdateCallback"; }
  const char* providerId() const override { return nullptr; }
  int isRunning() override;
  int abort() override;
  std::int32_t UpdateNotify(const std::wstring& updateType, const std::wstring& extraInfo,
                            const std::wstring& message, std::int32_t& state) override;
  std::int32_t GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                              std::wstring& value) override;
  std::int32_t SetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                              const std::wstring& value) override;
};

class IUpdateProgress_Servant_Impl : public corvane_com::KV::updater::IUpdateProgress {
 public:
  IUpdateProgress_Servant_Impl();
  ~IUpdateProgress_Servant_Impl() override;
  const char* interfaceName() const override { return "IUpdateProgress"; }
  const char* providerId() const override { return nullptr; }
  int isRunning() override;
  int abort() override;
  bool showUpdateDialog(std::int32_t& kind, const std::wstring& title, const std::wstring& message,
                        const std::wstring& countdownMessage, std::uint32_t countdown,
                        std::uint32_t cookie, std::int32_t& inOut) override;
  bool setUpdateProgress(std::int32_t done, std::int32_t total, const std::wstring& message,
                         std::uint32_t cookie) override;
  bool setUpdateStateEvent(std::int32_t eventId, std::int32_t severity,
                           const std::wstring& productId, const std::wstring& locale,
                           const std::wstring& updateType, std::int32_t updateState,
                           std::int32_t updateError, const std::wstring& newVersion,
                           const std::wstring& dateTime) override;
  bool endUpdateDialog(const std::wstring& title, const std::wstring& message,
                       const std::wstring& countdownMessage, std::int32_t countdownValue,
                       std::uint32_t cookie) override;
};

// Frees every proxy the services made; the binding calls it once no front
// and no service is left.
void ReleaseUpdaterProxies();

#if VEXA_TEST_HOOKS
// Test view of the process-wide proxy.
corvane_com::KV::updater::IKVUpdater* UpdaterProxyForTesting();
#endif

}  // namespace Telemetry
