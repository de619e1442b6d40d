// The call layer: the client proxy of the agent's updater interface, the
// server adaptors of this process's two update servants, the in-process
// adaptors, and LPCCaller, which opens a call over the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cvnlpc/cvnlpc.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_parameter.h"
#include "platform/sync.h"

namespace corvane_com::KV::LPC {

// One call in progress.
struct CallContext {
  // Set on the calling side of a call; the same context type also carries a call an adaptor
  // dispatches, where it receives the arguments and sends the results.
  bool client = false;
  // beginCall stores the connected connector here and endCall releases it. Every add and get goes
  // through it, so it must be set before the first of them.
  IObjectConnector* connector = nullptr;
  // beginCall fills these three names from its nameSpace argument, the proxy's interface and
  // `method`, and sends them before any argument.
  std::string nameSpace;
  std::string interfaceName;
  std::string methodName;

  // Typed sends (tag 2) and receives; raise the exception of the connector's
  // error code, or LPCError "Invalid data received from LPC runtime".
  void add(std::int32_t value);
  void add(std::uint32_t value);
  void add(bool value);
  void add(const std::wstring& value);
  // The only send with a chosen tag, so a narrow text can also go as one of the call-name tags
  // (kTagNamespace, kTagInterface, kTagMethod). The other overloads always send kTagValue.
  void add(const std::string& value, int tag = kTagValue);
  // The receives mirror the sends one for one. A method's gets must match, in order and type, what
  // the other side added.
  void get(std::int32_t& value);
  void get(std::uint32_t& value);
  void get(bool& value);
  void get(std::wstring& value);
  void get(std::string& value);

 private:
  // Takes ownership of the Parameter, so the context never keeps a sent value.
  void Send(std::unique_ptr<Parameter> parameter);
  // Hands the caller ownership of the next Parameter the connector delivers.
  std::unique_ptr<Parameter> Receive();
};

// Holds no state of its own: a call is beginCall, then the adds and gets of the method, then
// endCall, all through one CallContext.
class LPCCaller {
 public:
  // The most connection attempts of one call.
  static constexpr int kMaxConnectAttempts = 5;
  // Opens a call of `method` on `proxy`'s interface and provider; the context
  // holds the connected connector with the three call names sent.
  static void beginCall(const std::string& method, CallContext& context, ILPCInterface* proxy,
                        const std::string& nameSpace);
  // Ends the call and releases its connector (client side).
  static void endCall(CallContext& context);
};

}  // namespace corvane_com::KV::LPC

namespace corvane_com::KV::updater {

using LPC::ILPCInterface;

// The namespace name that proxies of this block pass to beginCall; it spells the C++ namespace it
// sits in.
constexpr char kUpdaterNamespace[] = "corvane_com::KV::updater";

// Numbers its methods from 5, after ILPCInterface's slots 0 to 4.
class IKVUpdater : public ILPCInterface {
 public:
  virtual int runRollbackUpdate(const std::string& productId, std::uint32_t cookie) = 0;  // 5
  virtual int runDeploymentTask(const std::string& taskId, const std::string& data) = 0;  // 6
  virtual int setUserCookie(std::uint32_t cookie) = 0;                                    // 7
  virtual int getSoftwareID(std::string& softwareId) = 0;                                 // 8
  // The state comes back in `state`; the return value is the call's code.
  virtual int getUpdateState(std::int32_t& state) = 0;                                    // 9
  virtual int setUserLocale(std::uint32_t locale) = 0;                                    // 10
  virtual int stopUpdate() = 0;                                                           // 11
  // Unlike its siblings, this method answers with a bool rather than a code.
  virtual bool addUpdateProductId(const std::string& productId) = 0;                      // 12
  virtual int runUpdateNow(const std::string& startedBy, std::uint32_t cookie,
                           bool silent) = 0;                                          // 13
  virtual int runUpdateTask(const std::string& taskId, const std::string& data) = 0;  // 14
};

// Its three methods have the same signatures as slots 5 to 7 of IZEBUpdate.
class IUpdateCallback : public ILPCInterface {
 public:
  virtual std::int32_t UpdateNotify(const std::wstring& updateType, const std::wstring& extraInfo,
                                    const std::wstring& message, std::int32_t& state) = 0;  // 5
  virtual std::int32_t GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                                      std::wstring& value) = 0;  // 6
  virtual std::int32_t SetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                                      const std::wstring& value) = 0;  // 7
};

// Its four methods have the same signatures as slots 1 to 4 of IZEBUpdate.
class IUpdateProgress : public ILPCInterface {
 public:
  virtual bool showUpdateDialog(std::int32_t& kind, const std::wstring& title,
                                const std::wstring& message, const std::wstring& countdownMessage,
                                std::uint32_t countdown, std::uint32_t cookie,
                                std::int32_t& inOut) = 0;  // 5
  virtual bool setUpdateProgress(std::int32_t done, std::int32_t total, const std::wstring& message,
                                 std::uint32_t cookie) = 0;  // 6
  virtual bool setUpdateStateEvent(std::int32_t eventId, std::int32_t severity,
                                   const std::wstring& productId, const std::wstring& locale,
                                   const std::wstring& updateType, std::int32_t updateState,
                                   std::int32_t updateError, const std::wstring& newVersion,
                                   const std::wstring& dateTime) = 0;  // 7
  virtual bool endUpdateDialog(const std::wstring& title, const std::wstring& message,
                               const std::wstring& countdownMessage, std::int32_t countdownValue,
                               std::uint32_t cookie) = 0;  // 8
};

// The proxy of the agent's updater.
class IKVUpdater_Client_Impl : public IKVUpdater {
 public:
  // A null provider raises LogicError "Invalid implementation provider".
  explicit IKVUpdater_Client_Impl(const char* provider);
  // Fixed answers. The proxy always reports itself running, and abort does nothing but return 0.
  const char* interfaceName() const override { return "IKVUpdater"; }
  const char* providerId() const override { return provider_.c_str(); }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  int runRollbackUpdate(const std::string& productId, std::uint32_t cookie) override;
  int runDeploymentTask(const std::string& taskId, const std::string& data) override;
  int setUserCookie(std::uint32_t cookie) override;
  int getSoftwareID(std::string& softwareId) override;
  int getUpdateState(std::int32_t& state) override;
  int setUserLocale(std::uint32_t locale) override;
  int stopUpdate() override;
  bool addUpdateProductId(const std::string& productId) override;
  int runUpdateNow(const std::string& startedBy, std::uint32_t cookie, bool silent) override;
  int runUpdateTask(const std::string& taskId, const std::string& data) override;

 private:
  // A copy of the provider text, so providerId stays valid after the caller's buffer is gone.
  std::string provider_;
};

// Server adaptors: the runtime dispatches incoming calls to them.
class ServerAdaptorBase : public LPC::IServiceAdaptor {
 public:
  ~ServerAdaptorBase() override;
  // Always fails with -1.
  int reserved1(void*, void*) override { return -1; }
  // Takes mu_ for the whole call, so a second incoming call waits until the first has sent its
  // results.
  int dispatch(LPC::IObjectConnector* connector) override;
  // Unlike servant(), this passes the servant on to the caller, who then owns it.
  ILPCInterface* takeServant() override;
  ILPCInterface* servant() const override;

 protected:
  // A null or wrong servant raises std::invalid_argument "Invalid adaptor".
  ServerAdaptorBase(ILPCInterface* servant, const char* interfaceName, const wchar_t* tag);
  // Runs the named method: receives its arguments and sends its results;
  // false for an unknown method.
  virtual bool Invoke(const std::string& method, LPC::CallContext& call) = 0;
  // Protected, so each derived adaptor's Invoke can reach the servant through its own interface.
  ILPCInterface* servant_;

 private:
  // Kept as raw pointers, not copies. The texts handed to the constructor must outlive the
  // adaptor, as string literals do.
  const char* interfaceName_;
  const wchar_t* tag_;
  mutable vexa::platform::Mutex mu_;  // one call at a time
  // The context of the call now being dispatched; mu_ guards it.
  std::unique_ptr<LPC::CallContext> call_ VEXA_GUARDED_BY(mu_);
};

// Serves incoming IUpdateCallback calls by running the named method on its servant.
class Adaptor_IUpdateCallback : public ServerAdaptorBase {
 public:
  explicit Adaptor_IUpdateCallback(IUpdateCallback* servant);

 protected:
  bool Invoke(const std::string& method, LPC::CallContext& call) override;
};

// Serves incoming IUpdateProgress calls by running the named method on its servant.
class Adaptor_IUpdateProgress : public ServerAdaptorBase {
 public:
  explicit Adaptor_IUpdateProgress(IUpdateProgress* servant);

 protected:
  bool Invoke(const std::string& method, LPC::CallContext& call) override;
};

// In-process adaptors: a servant of this process used through its interface.
// A null handle, or a servant of another interface, raises
// std::invalid_argument "Invalid adaptor".
class Adaptor_InProc_IKVUpdater : public IKVUpdater {
 public:
  // Takes the servant behind the server adaptor handle. A null handle or a servant of another
  // interface raises before target_ is set.
  Adaptor_InProc_IKVUpdater(LPC::IServiceAdaptor* servant, const char* provider);
  const char* interfaceName() const override { return "IKVUpdater"; }
  const char* providerId() const override { return provider_.c_str(); }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  // Each method passes its arguments straight to the servant and returns its answer unchanged,
  // with nothing going through the runtime.
  int runRollbackUpdate(const std::string& p, std::uint32_t c) override {
    return target_->runRollbackUpdate(p, c);
  }
  int runDeploymentTask(const std::string& t, const std::string& d) override {
    return target_->runDeploymentTask(t, d);
  }
  int setUserCookie(std::uint32_t c) override { return target_->setUserCookie(c); }
  int getSoftwareID(std::string& s) override { return target_->getSoftwareID(s); }
  int getUpdateState(std::int32_t& s) override { return target_->getUpdateState(s); }
  int setUserLocale(std::uint32_t l) override { return target_->setUserLocale(l); }
  int stopUpdate() override { return target_->stopUpdate(); }
  bool addUpdateProductId(const std::string& p) override { return target_->addUpdateProductId(p); }
  int runUpdateNow(const std::string& s, std::uint32_t c, bool q) override {
    return target_->runUpdateNow(s, c, q);
  }
  int runUpdateTask(const std::string& t, const std::string& d) override {
    return target_->runUpdateTask(t, d);
  }

 private:
  // Copied for the same reason as the proxy's, so providerId outlives the constructor's argument.
  std::string provider_;
  // Never null once constructed, because the constructor raises instead. The forwarders call it
  // unchecked.
  IKVUpdater* target_;
};

class Adaptor_InProc_IUpdateCallback : public IUpdateCallback {
 public:
  Adaptor_InProc_IUpdateCallback(LPC::IServiceAdaptor* servant, const char* provider);
  const char* interfaceName() const override { return "IUpdateCallback"; }
  const char* providerId() const override { return provider_.c_str(); }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  std::int32_t UpdateNotify(const std::wstring& a, const std::wstring& b, const std::wstring& c,
                            std::int32_t& s) override {
    // Out parameters such as `s` are the servant's own writes, since the reference is passed
    // through.
    return target_->UpdateNotify(a, b, c, s);
  }
  std::int32_t GetProductInfo(const std::wstring& a, const std::wstring& b,
                              std::wstring& v) override {
    return target_->GetProductInfo(a, b, v);
  }
  std::int32_t SetProductInfo(const std::wstring& a, const std::wstring& b,
                              const std::wstring& v) override {
    return target_->SetProductInfo(a, b, v);
  }

 private:
  std::string provider_;
  // Never null once constructed, so the forwarders call it unchecked.
  IUpdateCallback* target_;
};

class Adaptor_InProc_IUpdateProgress : public IUpdateProgress {
 public:
  Adaptor_InProc_IUpdateProgress(LPC::IServiceAdaptor* servant, const char* provider);
  const char* interfaceName() const override { return "IUpdateProgress"; }
  const char* providerId() const override { return provider_.c_str(); }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  bool showUpdateDialog(std::int32_t& k, const std::wstring& t, const std::wstring& m,
                        const std::wstring& c, std::uint32_t n, std::uint32_t k2,
                        std::int32_t& io) override {
    // `k2` is the cookie slot of showUpdateDialog; `k` and `io` are references the servant may
    // write.
    return target_->showUpdateDialog(k, t, m, c, n, k2, io);
  }
  bool setUpdateProgress(std::int32_t d, std::int32_t t, const std::wstring& m,
                         std::uint32_t c) override {
    return target_->setUpdateProgress(d, t, m, c);
  }
  bool setUpdateStateEvent(std::int32_t e, std::int32_t s, const std::wstring& p,
                           const std::wstring& l, const std::wstring& u, std::int32_t st,
                           std::int32_t er, const std::wstring& v, const std::wstring& d) override {
    // The nine arguments go in declaration order, eventId first and dateTime last, as the
    // interface lists them.
    return target_->setUpdateStateEvent(e, s, p, l, u, st, er, v, d);
  }
  bool endUpdateDialog(const std::wstring& t, const std::wstring& m, const std::wstring& c,
                       std::int32_t v, std::uint32_t k) override {
    return target_->endUpdateDialog(t, m, c, v, k);
  }

 private:
  std::string provider_;
  // Never null once constructed, since the constructor raises for a null handle or a servant of
  // another interface.
  IUpdateProgress* target_;
};

}  // namespace corvane_com::KV::updater
