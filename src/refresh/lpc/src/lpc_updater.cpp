/*
 * Carries typed values between processes over a connector. CallContext sends or receives one
 * Parameter per add or get. LPCCaller::beginCall finds the provider's identity in the repository,
 * connects with retries and sends the namespace, interface and method names as a header. The
 * updater proxies then add arguments, invoke, and get results in the order the server adds them;
 * ClientCall's destructor runs endCall. On the server side, dispatch reads the same header back,
 * checks it and hands the context to the subclass's Invoke. dispatch, takeServant and servant all
 * lock the adaptor's mutex.
 */
#include "lpc/lpc_updater.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_loader.h"
#include "platform/sync.h"

namespace corvane_com::KV::LPC {

namespace {
// Tag passed with every log line LPCCaller writes.
const std::wstring kTagCaller = L"LPCCaller";
}  // namespace

// ---- CallContext ----

void CallContext::Send(std::unique_ptr<Parameter> parameter) {
  // The throw comes before release, so on a null connector the unique_ptr still owns the parameter
  // and deletes it during unwinding.
  if (connector == nullptr) throw LogicError("Invalid connector");
  // The connector owns the parameter from here on, whatever it answers.
  if (!connector->send(parameter.release())) raiseForConnector(connector);
}

std::unique_ptr<Parameter> CallContext::Receive() {
  if (connector == nullptr) throw LogicError("Invalid connector");
  ICvnLpcServicesObject* object = nullptr;
  // On failure raiseForConnector throws, so object is only read after a successful receive.
  if (!connector->receive(object)) raiseForConnector(connector);
  auto* parameter = dynamic_cast<Parameter*>(object);
  // Any received object that is not a Parameter raises LPCError.
  if (parameter == nullptr) throw LPCError("Invalid data received from LPC runtime");
  // The get overloads below read this parameter and drop it at the end of their statement.
  return std::unique_ptr<Parameter>(parameter);
}

// Each add wraps one value and sends it at once, so the order of add calls is exactly the order
// the peer receives them in.
void CallContext::add(std::int32_t value) { Send(std::make_unique<Parameter>(value)); }
void CallContext::add(std::uint32_t value) { Send(std::make_unique<Parameter>(value)); }
void CallContext::add(bool value) { Send(std::make_unique<Parameter>(value)); }
void CallContext::add(const std::wstring& value) { Send(std::make_unique<Parameter>(value)); }
// The tag travels with the narrow string; beginCall uses the same constructor with kTagNamespace,
// kTagInterface and kTagMethod for the call header.
void CallContext::add(const std::string& value, int tag) {
  Send(std::make_unique<Parameter>(value, tag));
}
// Each get receives exactly one parameter, so a side's gets must match the peer's adds one for one
// and in the same order.
void CallContext::get(std::int32_t& value) { Receive()->read(value); }
void CallContext::get(std::uint32_t& value) { Receive()->read(value); }
void CallContext::get(bool& value) { Receive()->read(value); }
void CallContext::get(std::wstring& value) { Receive()->read(value); }
void CallContext::get(std::string& value) { Receive()->read(value); }

// ---- LPCCaller ----

void LPCCaller::beginCall(const std::string& method, CallContext& context, ILPCInterface* proxy,
                          const std::string& nameSpace) {
  // The context is reset before any check, so a reused context carries no stale connector or names
  // even when this call throws; endCall then sees a null connector and does nothing.
  context.client = true;
  context.connector = nullptr;
  context.nameSpace = nameSpace;
  context.interfaceName.clear();
  context.methodName = method;
  if (proxy == nullptr) {
    logError(L"Invalid interface pointer", kTagCaller);
    throw LogicError("Invalid interface pointer");
  }
  LPCDLLManager& manager = LPCDLLManager::instance();
  ILPCRepository* repository = nullptr;
  IObjectConnector* connector = nullptr;
  try {
    // A null interface name becomes an empty string.
    context.interfaceName = proxy->interfaceName() != nullptr ? proxy->interfaceName() : "";
    const char* provider = proxy->providerId();
    repository = manager.getRepository();
    // Without a repository no provider can be looked up; this raises code 11.
    if (repository == nullptr) raiseForCode(11);
    char found[kProcessIdBufferSize] = {};
    // A null provider and an unknown provider both raise code 10, which the tests show as "Point
    // product process is not running".
    if (provider == nullptr || !repository->lookupProvider(provider, found, sizeof found)) {
      manager.releaseObject(repository);
      repository = nullptr;
      raiseForCode(10);
    }
    // strnlen is bounded by the buffer, so identity never exceeds kProcessIdBufferSize characters
    // even if lookupProvider leaves no terminator.
    std::string identity(found, strnlen(found, sizeof found));
    // Computed once, from the first identity, and used for every retry even after identity is
    // replaced below.
    const int identityCode = checkProcessId(identity);
    // Each attempt creates a fresh connector and a failed one is released before the next, so at
    // most one is alive at a time. The tests show five attempts in all: five failures raise the
    // fifth error, four failures and then a success go through.
    for (int attempt = 1;; ++attempt) {
      connector = manager.createConnector(context.interfaceName, identity);
      if (connector == nullptr) {
        logError(L"Invalid connector", kTagCaller);
        manager.releaseObject(repository);
        repository = nullptr;
        throw LPCError("Invalid connector");
      }
      // The header goes first, in this fixed order, because dispatch reads namespace, interface
      // and method back in that order.
      if (connector->connect()) {
        const std::pair<const std::string*, int> names[] = {{&context.nameSpace, kTagNamespace},
                                                            {&context.interfaceName, kTagInterface},
                                                            {&context.methodName, kTagMethod}};
        for (const auto& [name, tag] : names) {
          // As in CallContext::Send, the connector takes the new Parameter whether or not send
          // succeeds.
          if (!connector->send(new Parameter(*name, tag))) {
            // The code is read before the release, since it is held by the connector.
            const int code = connector->errorCode();
            manager.releaseObject(connector);
            connector = nullptr;
            manager.releaseObject(repository);
            repository = nullptr;
            raiseForCode(code);
          }
        }
        // Once connected, the repository is no longer needed; the connector now belongs to the
        // context until endCall releases it.
        manager.releaseObject(repository);
        context.connector = connector;
        return;
      }
      const int error = connector->errorCode();
      manager.releaseObject(connector);
      connector = nullptr;
      char again[kProcessIdBufferSize] = {};
      int changed = 0;
      // Asks the repository for the provider's identity again; changed is filled but not read
      // here.
      const bool looked = repository->lookupAgain(identity.c_str(), again, sizeof again, &changed);
      // Gives up when the new lookup fails, when the last attempt is used, or for an identity
      // whose checkProcessId code is 2 on any error other than 3 or 7. For example, identityCode 2
      // with error 6 raises after the first attempt, and identityCode 2 with error 7 loops again.
      if (!looked || (identityCode == 2 && error != 3 && error != 7) ||
          attempt >= kMaxConnectAttempts) {
        manager.releaseObject(repository);
        repository = nullptr;
        raiseForCode(error);
      }
      // After error 7 the same identity is tried again; after any other error the freshly
      // looked-up identity is used.
      if (error != 7) identity.assign(again, strnlen(again, sizeof again));
    }
  } catch (const std::bad_alloc&) {
    if (connector != nullptr) manager.releaseObject(connector);
    if (repository != nullptr) manager.releaseObject(repository);
    logError(L"Memory allocation failure", kTagCaller);
    throw;
  }
}

// Only a client context that still holds a connector is ended, so a second call, or a call after a
// failed beginCall, does nothing.
void LPCCaller::endCall(CallContext& context) {
  if (!context.client || context.connector == nullptr) return;
  context.connector->endCall();
  LPCDLLManager::instance().releaseObject(context.connector);
  // Cleared so that a later endCall on this context returns at once.
  context.connector = nullptr;
}

}  // namespace corvane_com::KV::LPC

namespace corvane_com::KV::updater {

using LPC::CallContext;
using LPC::LPCCaller;

namespace {

// Ends the call and releases its connector on every path.
class ClientCall {
 public:
  // If beginCall throws, the object is never built and its destructor does not run; beginCall has
  // already released its own objects by then.
  ClientCall(const char* method, ILPCInterface* proxy) {
    LPCCaller::beginCall(method, context_, proxy, kUpdaterNamespace);
  }
  ~ClientCall() { LPCCaller::endCall(context_); }
  CallContext& operator*() { return context_; }
  CallContext* operator->() { return &context_; }
  // Runs the call once every argument is added; results are read with get only after this.
  void invoke() {
    if (!context_.connector->invoke(0)) LPC::raiseForConnector(context_.connector);
  }

 private:
  CallContext context_;
};

// Reads the status, which the server adds first; methods with further outputs read them after this
// returns.
int ResultOnly(ClientCall& call) {
  call.invoke();
  std::int32_t result = -1;
  call->get(result);
  return result;
}

// Gives the adaptor's servant as Interface only when the cast succeeds and its interfaceName
// equals name. A null handle, a wrong type or a different name all throw std::invalid_argument.
// servant is non-null whenever typed is.
template <typename Interface>
Interface* CheckedServant(LPC::IServiceAdaptor* handle, const char* name) {
  ILPCInterface* servant = handle != nullptr ? handle->servant() : nullptr;
  auto* typed = dynamic_cast<Interface*>(servant);
  if (typed == nullptr || servant->interfaceName() == nullptr ||
      std::strcmp(servant->interfaceName(), name) != 0)
    throw std::invalid_argument("Invalid adaptor");
  return typed;
}

}  // namespace

IKVUpdater_Client_Impl::IKVUpdater_Client_Impl(const char* provider) {
  // A null provider is refused at construction, not at the first call.
  if (provider == nullptr) throw LPC::LogicError("Invalid implementation provider");
  provider_ = provider;
}

// Every proxy method follows one pattern: open the call, add the arguments in the server's order,
// invoke, then read the results. ClientCall ends the call on every path, including throws.
int IKVUpdater_Client_Impl::runRollbackUpdate(const std::string& productId, std::uint32_t cookie) {
  ClientCall call("runRollbackUpdate", this);
  call->add(productId);
  call->add(cookie);
  return ResultOnly(call);
}

int IKVUpdater_Client_Impl::runDeploymentTask(const std::string& taskId, const std::string& data) {
  ClientCall call("runDeploymentTask", this);
  call->add(taskId);
  call->add(data);
  return ResultOnly(call);
}

int IKVUpdater_Client_Impl::setUserCookie(std::uint32_t cookie) {
  ClientCall call("setUserCookie", this);
  call->add(cookie);
  return ResultOnly(call);
}

int IKVUpdater_Client_Impl::getSoftwareID(std::string& softwareId) {
  ClientCall call("getSoftwareID", this);
  // The reply carries the status before the software id, so the id is read second.
  const int result = ResultOnly(call);
  call->get(softwareId);
  return result;
}

int IKVUpdater_Client_Impl::getUpdateState(std::int32_t& state) {
  ClientCall call("getUpdateState", this);
  // The status comes first on the reply, then the state.
  const int result = ResultOnly(call);
  call->get(state);
  return result;
}

int IKVUpdater_Client_Impl::setUserLocale(std::uint32_t locale) {
  ClientCall call("setUserLocale", this);
  call->add(locale);
  return ResultOnly(call);
}

int IKVUpdater_Client_Impl::stopUpdate() {
  ClientCall call("stopUpdate", this);
  return ResultOnly(call);
}

// The only result here is a bool, so ResultOnly, which reads an int32, is not used.
bool IKVUpdater_Client_Impl::addUpdateProductId(const std::string& productId) {
  ClientCall call("addUpdateProductId", this);
  call->add(productId);
  call.invoke();
  bool result = false;
  call->get(result);
  return result;
}

int IKVUpdater_Client_Impl::runUpdateNow(const std::string& startedBy, std::uint32_t cookie,
                                         bool silent) {
  ClientCall call("runUpdateNow", this);
  call->add(startedBy);
  call->add(cookie);
  call->add(silent);
  return ResultOnly(call);
}

int IKVUpdater_Client_Impl::runUpdateTask(const std::string& taskId, const std::string& data) {
  ClientCall call("runUpdateTask", this);
  call->add(taskId);
  call->add(data);
  return ResultOnly(call);
}

// ---- server adaptors ----

ServerAdaptorBase::ServerAdaptorBase(ILPCInterface* servant, const char* interfaceName,
                                     const wchar_t* tag)
    : servant_(servant), interfaceName_(interfaceName), tag_(tag) {
  // Builds an adaptor only for a servant reporting exactly interfaceName, the name dispatch later
  // compares with the header's interface.
  if (servant == nullptr || servant->interfaceName() == nullptr ||
      std::strcmp(servant->interfaceName(), interfaceName) != 0)
    throw std::invalid_argument("Invalid adaptor");
}

ServerAdaptorBase::~ServerAdaptorBase() = default;

// Detaches the servant under the mutex. Because dispatch holds the same mutex for a whole call,
// this waits for a running dispatch, and later dispatches find no servant and return -1.
ILPCInterface* ServerAdaptorBase::takeServant() {
  vexa::platform::MutexLock lock(mu_);
  ILPCInterface* servant = servant_;
  servant_ = nullptr;
  return servant;
}

// The pointer returned can be taken by takeServant as soon as the lock is released.
ILPCInterface* ServerAdaptorBase::servant() const {
  vexa::platform::MutexLock lock(mu_);
  return servant_;
}

// Runs one incoming call and never throws: it returns 0 when the servant handled it and -1 for a
// null connector, a bad header, an unknown method, a taken servant or any exception.
int ServerAdaptorBase::dispatch(LPC::IObjectConnector* connector) {
  if (connector == nullptr) {
    LPC::logError(L"Invalid object connector", tag_);
    return -1;
  }
  // The lock spans reading the header, running the servant and sending results, so calls into one
  // adaptor run one at a time.
  vexa::platform::MutexLock lock(mu_);
  try {
    call_ = std::make_unique<CallContext>();
    // client false keeps LPCCaller::endCall from ending or releasing this connector.
    call_->client = false;
    call_->connector = connector;
    // Read in the order beginCall sends them: namespace, interface, method.
    call_->get(call_->nameSpace);
    call_->get(call_->interfaceName);
    call_->get(call_->methodName);
    if (call_->interfaceName != interfaceName_ || call_->nameSpace != kUpdaterNamespace) {
      LPC::logError(L"Invalid call info [1]", tag_);
      throw LPC::ApplicationError("Invalid interface info");
    }
    // Invoke returns false for an unknown method; a servant already taken is treated the same way.
    if (servant_ == nullptr || !Invoke(call_->methodName, *call_)) {
      LPC::logError(L"Invalid call info [2]", tag_);
      throw LPC::ApplicationError("Invalid method name");
    }
    call_.reset();
    return 0;
  } catch (const std::bad_alloc&) {
    LPC::logError(L"Memory allocation failure", tag_);
  } catch (...) {
  }
  call_.reset();
  return -1;
}

Adaptor_IUpdateCallback::Adaptor_IUpdateCallback(IUpdateCallback* servant)
    : ServerAdaptorBase(servant, "IUpdateCallback", L"UpdateCallbackGC") {}

bool Adaptor_IUpdateCallback::Invoke(const std::string& method, CallContext& call) {
  // servant_ is non-null here because dispatch checked it while holding the lock.
  auto* servant = static_cast<IUpdateCallback*>(servant_);
  std::wstring a, b, c;
  if (method == "UpdateNotify") {
    std::int32_t state = 0;
    call.get(a);
    call.get(b);
    call.get(c);
    // state is received, but only the return value is added, so any change the servant makes to it
    // stays on this side.
    call.get(state);
    call.add(servant->UpdateNotify(a, b, c, state));
  } else if (method == "GetProductInfo") {
    call.get(a);
    call.get(b);
    const std::int32_t result = servant->GetProductInfo(a, b, c);
    // The status goes before c, so the peer reads the status first and then the value.
    call.add(result);
    call.add(c);
  } else if (method == "SetProductInfo") {
    call.get(a);
    call.get(b);
    call.get(c);
    call.add(servant->SetProductInfo(a, b, c));
  } else {
    return false;
  }
  return true;
}

Adaptor_IUpdateProgress::Adaptor_IUpdateProgress(IUpdateProgress* servant)
    : ServerAdaptorBase(servant, "IUpdateProgress", L"UpdateProgressGC") {}

bool Adaptor_IUpdateProgress::Invoke(const std::string& method, CallContext& call) {
  auto* servant = static_cast<IUpdateProgress*>(servant_);
  std::wstring t1, t2, t3, t4, t5;
  std::int32_t i1 = 0, i2 = 0, i3 = 0, i4 = 0;
  std::uint32_t u1 = 0, u2 = 0;
  if (method == "showUpdateDialog") {
    call.get(i1);
    call.get(t1);
    call.get(t2);
    call.get(t3);
    call.get(u1);
    call.get(u2);
    // Never received but sent back: it starts defined.
    std::int32_t inOut = 0;
    // For example, a servant that adds 41 to the 0 it gets makes the caller read true and then 41.
    const bool result = servant->showUpdateDialog(i1, t1, t2, t3, u1, u2, inOut);
    call.add(result);
    call.add(inOut);
  } else if (method == "setUpdateProgress") {
    call.get(i1);
    call.get(i2);
    call.get(t1);
    call.get(u1);
    call.add(servant->setUpdateProgress(i1, i2, t1, u1));
  } else if (method == "setUpdateStateEvent") {
    call.get(i1);
    call.get(i2);
    call.get(t1);
    call.get(t2);
    call.get(t3);
    call.get(i3);
    call.get(i4);
    call.get(t4);
    call.get(t5);
    call.add(servant->setUpdateStateEvent(i1, i2, t1, t2, t3, i3, i4, t4, t5));
  } else if (method == "endUpdateDialog") {
    call.get(t1);
    call.get(t2);
    call.get(t3);
    call.get(i1);
    call.get(u1);
    call.add(servant->endUpdateDialog(t1, t2, t3, i1, u1));
  } else {
    return false;
  }
  return true;
}

// ---- in-process adaptors ----

Adaptor_InProc_IKVUpdater::Adaptor_InProc_IKVUpdater(LPC::IServiceAdaptor* servant,
                                                     const char* provider)
    : provider_(provider != nullptr ? provider : ""),
      target_(CheckedServant<IKVUpdater>(servant, "IKVUpdater")) {}

// As in the other two in-process adaptors, the servant is resolved and checked once at
// construction, and a null provider becomes an empty string.
Adaptor_InProc_IUpdateCallback::Adaptor_InProc_IUpdateCallback(LPC::IServiceAdaptor* servant,
                                                               const char* provider)
    : provider_(provider != nullptr ? provider : ""),
      target_(CheckedServant<IUpdateCallback>(servant, "IUpdateCallback")) {}

Adaptor_InProc_IUpdateProgress::Adaptor_InProc_IUpdateProgress(LPC::IServiceAdaptor* servant,
                                                               const char* provider)
    : provider_(provider != nullptr ? provider : ""),
      target_(CheckedServant<IUpdateProgress>(servant, "IUpdateProgress")) {}

}  // namespace corvane_com::KV::updater
