// The updater's binding to the management agent: the passphrase and its
// digest, the agent's LPC runtime, the framework COM wrapper and the update
// service with the product's update callback. LPC callbacks and servants find
// it through current(), never through getInstance: they must not wait for
// the creation lock that release holds, nor make a new wrapper.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/owned.h"
#include "refresh/UpdateImpl.h"
#include "refresh/ZEBUpdateCallback.h"
#include "refresh/ZEBWrapper.h"
#include "refresh/ZebWrapImp.h"

namespace corvane_com::KV::LPC {
struct CvnLpcCallbacks;
class ISerializationFactory;
}  // namespace corvane_com::KV::LPC

namespace Telemetry {

class AgentZEBWrapper : public ZEBWrapper {
 public:
  AgentZEBWrapper();
  // The wrapper that exists now, or null; set when one is made, cleared first
  // in release.
  static AgentZEBWrapper* current();

  virtual void onPluginReload() { performPluginReload(); }   // 0
  virtual void onPluginUnload() { performPluginUnload(); }   // 1
  void initialize() override;                                // 2
  virtual bool registerUpdateService(IZEBUpdate* callback);  // 3
  virtual void deregisterUpdateService();                    // 4
  virtual void performPluginUnload();                        // 5
  virtual void performPluginReload();                        // 6

  bool isInitialized() const override { return initialised_; }
  std::int32_t runUpdateNow(const std::string& softwareId, std::uint32_t cookie,
                            const vexa::platform::EventHandle& updateCompleteEvent) override;
  // Scheduler first (its state, error 0); else the LPC front's code.
  std::int32_t getUpdateState(std::int32_t& state) override;
  // With a scheduler 0 whatever it reports; else the LPC front's code.
  std::int32_t stopUpdate() override;
  std::int32_t getLastUpdateState() override;

  static bool passPhraseCallback(void* arg0, void* arg1, unsigned char* buffer,
                                 std::uint32_t* size);
  static void startServicesCallback();
  static void stopServicesCallback();
  static void lpcLogCallback(int type, const wchar_t* text);

  IZEBUpdate* updateCallback() const { return updateCallback_.get(); }
  IBaseService* updateService() const { return updateService_.get(); }
  ZEBUpdater* updaterFront() const { return updater_.get(); }
  ZebWrapImp* scheduler() const { return scheduler_.get(); }
#if VEXA_TEST_HOOKS
  // Tests: fronts and schedulers of their own. What was held is given up, not
  // freed: a test hands in objects it keeps (a fake on its stack) and takes
  // them back the same way.
  void setForTesting(ZebWrapImp* scheduler, ZEBUpdater* front, IZEBUpdate* callback);
#endif

 protected:
  ~AgentZEBWrapper() override;
  void onRelease() override;

 private:
  bool initialised_ = false;
  std::string softwareId_;
  std::string processName_;
  std::string passphrase_;
  std::wstring tempFolder_;
  // Owners, declared in the reverse of the order they must go (members are
  // destroyed last-declared first), the order onRelease frees them in: the
  // LPC front before the update service, which waits for servant calls in
  // flight; both before the callback they call; the scheduler after them;
  // the serialisation factory and the callbacks handed to the LPC runtime
  // last, once the runtime has shut down. onRelease empties them all before
  // the destructor runs; the order also holds for anything left.
  std::unique_ptr<corvane_com::KV::LPC::CvnLpcCallbacks> callbacks_;
  std::unique_ptr<corvane_com::KV::LPC::ISerializationFactory> serialization_;
  TelemetryCommonUtils::Releasing<ZebWrapImp> scheduler_;
  std::unique_ptr<IZEBUpdate> updateCallback_;
  std::unique_ptr<IBaseService> updateService_;
  std::unique_ptr<ZEBUpdater> updater_;
};

// Makes the real wrapper (what getInstance makes outside tests).
ZEBWrapper* MakeAgentWrapper();

}  // namespace Telemetry
