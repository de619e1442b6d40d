// zebserver.so: the agent framework's COM server as a thin proxy. Every call
// is one request {object, interface, slot, arguments} answered with
// {HRESULT, outputs} by the agent on <root>/run/agent/zeb.sock; only the agent
// knows what the calls mean. The callback stays here: the factory keeps it
// until its final release.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/text.h"
#include "wire.h"
#include "zeb/zeb_interfaces.h"

namespace {

namespace aw = vexa::agentwire;
namespace vp = vexa::platform;
using namespace zebfw;

// Every request is short on the agent's side: one that has no answer in this
// time fails instead of hanging the caller.
constexpr int kRequestTimeoutMs = 30000;

// Replaces the last path component of the agent socket path, so "<root>/run/agent/agent.sock"
// becomes "<root>/run/agent/zeb.sock"; a path with no slash gives npos + 1 == 0 and so just
// "zeb.sock".
std::string ZebSocketPath() {
  std::string path = aw::AgentSocketPath();
  const std::size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + "zeb.sock";
}

// A null BSTR gives an empty string; otherwise the length comes from SysStringLen, so the text is
// not cut at an embedded null.
std::string Narrow(BSTR text) {
  return text == nullptr ? std::string()
                         : vp::WideToUtf8(std::wstring(text, vp::SysStringLen(text)));
}

// One request; E_FAIL when the agent cannot be reached or answers nonsense.
HRESULT Request(std::int64_t session, const char* object, const char* interfaceName, int slot,
                cJSON* args, aw::JsonPtr* outputs = nullptr) {
  aw::JsonPtr header(cJSON_CreateObject());
  cJSON_AddStringToObject(header.get(), "call", "zeb");
  cJSON_AddNumberToObject(header.get(), "session", static_cast<double>(session));
  cJSON_AddStringToObject(header.get(), "object", object);
  cJSON_AddStringToObject(header.get(), "interface", interfaceName);
  cJSON_AddNumberToObject(header.get(), "slot", slot);
  // The caller's argument array becomes part of the header tree, so callers hand it over and do
  // not free it; with no arguments an empty array is sent.
  cJSON_AddItemToObject(header.get(), "args", args != nullptr ? args : cJSON_CreateArray());
  // Taken before connecting, so time spent on connect, the credential check and the write all
  // count against the wait for the reply.
  const vexa::serving::SteadyTime deadline = vexa::serving::DeadlineIn(kRequestTimeoutMs);
  std::string error;
  aw::UniqueFd fd = aw::ConnectUnix(ZebSocketPath(), error);
  // Each request opens its own connection; the descriptor closes when `fd` goes out of scope on
  // every return path.
  if (!fd.Valid()) return vp::kE_FAIL;
  // Only the agent (our user, or root) answers for the framework.
  uid_t peer = 0;
  // Nothing is written until the peer's uid is known to be our effective uid or root; a peer whose
  // credentials cannot be read is refused too.
  if (!aw::PeerUid(fd.Get(), peer) || !aw::PeerUidAllowed(peer, ::geteuid())) return vp::kE_FAIL;
  vexa::serving::SetSocketTimeouts(fd.Get(), kRequestTimeoutMs);
  std::string frame;
  // Everything travels in the header; the payload is always empty.
  if (!aw::EncodeFrame(aw::JsonPrint(header.get()), "", frame) || !aw::WriteAll(fd.Get(), frame))
    return vp::kE_FAIL;
  aw::Frame reply;
  if (aw::ReadFrame(fd.Get(), reply, deadline) != aw::FrameStatus::kOk) return vp::kE_FAIL;
  const cJSON* hr = cJSON_GetObjectItemCaseSensitive(reply.header.get(), "hr");
  // A reply without a numeric "hr" fails as E_FAIL, even if it carries outputs.
  if (!cJSON_IsNumber(hr)) return vp::kE_FAIL;
  if (outputs != nullptr) {
    cJSON* out = cJSON_DetachItemFromObjectCaseSensitive(reply.header.get(), "out");
    // Detached so it outlives `reply`; a missing "out" becomes an empty array, on which OutInt
    // reads 0.
    outputs->reset(out != nullptr ? out : cJSON_CreateArray());
  }
  std::int64_t value = 0;
  // Both signed and unsigned forms of a 32-bit HRESULT are accepted: -2147467259 and 2147500037
  // both map through uint32 to 0x80004005. Values outside that span, or with a fraction, give
  // E_FAIL.
  if (!aw::JsonIntIn(reply.header.get(), "hr", INT32_MIN, UINT32_MAX, 0, value)) return vp::kE_FAIL;
  return static_cast<HRESULT>(static_cast<std::uint32_t>(value));
}

// Takes ownership of each item into the new array; the caller passes the array on to Request.
cJSON* Args(std::initializer_list<cJSON*> items) {
  cJSON* array = cJSON_CreateArray();
  for (cJSON* item : items) cJSON_AddItemToArray(array, item);
  return array;
}
cJSON* Text(BSTR text) { return cJSON_CreateString(Narrow(text).c_str()); }
cJSON* Number(std::int64_t value) { return cJSON_CreateNumber(static_cast<double>(value)); }

// Reads output `index` as an int32: a missing item, a non-number or a value outside int32 gives 0,
// and a fraction is truncated, so 42.7 reads as 42.
std::int32_t OutInt(const aw::JsonPtr& out, int index) {
  const cJSON* item = cJSON_GetArrayItem(out.get(), index);
  return cJSON_IsNumber(item) && item->valuedouble >= INT32_MIN && item->valuedouble <= INT32_MAX
             ? static_cast<std::int32_t>(item->valuedouble)
             : 0;
}

// The interfaces every object here answers to.
template <typename Interface>
class ComObject : public vp::CountedObject<Interface> {
 public:
  ComObject(const wchar_t* iid) : iid_(vp::ComGuidFromText(iid)) {}
  HRESULT QueryInterface(const ComGuid& iid, void** out) override {
    if (out == nullptr) return vp::kE_POINTER;
    *out = nullptr;
    // Only IUnknown, IDispatch and the one IID given at construction are answered, all with the
    // same pointer.
    if (iid != vp::kIID_IUnknown && iid != vp::kIID_IDispatch && iid != iid_)
      return vp::kE_NOINTERFACE;
    // The reference handed out is counted before it leaves, as the caller will Release it.
    this->AddRef();
    *out = static_cast<Interface*>(this);
    return vp::kS_OK;
  }

 private:
  const ComGuid iid_;
};

// No task store: every task call is answered here.
class Scheduler : public ComObject<IZebScheduler> {
 public:
  // No method here contacts the agent; each answers E_NOTIMPL at once.
  Scheduler() : ComObject(kIID_IZebScheduler) {}
  HRESULT addTask(BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT createTask(BSTR*, IZebTask** task) override { return None(task); }
  HRESULT getTask(BSTR, IZebTask** task) override { return None(task); }
  HRESULT reserved10() override { return vp::kE_NOTIMPL; }
  HRESULT deleteTask(BSTR, BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT enumTasks(IZebTaskEnum** tasks) override { return None(tasks); }
  HRESULT reserved13() override { return vp::kE_NOTIMPL; }
  HRESULT findTask(BSTR, BSTR, IZebTask** task) override { return None(task); }
  HRESULT reserved15() override { return vp::kE_NOTIMPL; }
  HRESULT readValueA(BSTR, std::int32_t*) override { return vp::kE_NOTIMPL; }
  HRESULT reserved17() override { return vp::kE_NOTIMPL; }
  HRESULT reserved18() override { return vp::kE_NOTIMPL; }
  HRESULT reserved19() override { return vp::kE_NOTIMPL; }
  HRESULT readValueB(BSTR, std::int32_t*) override { return vp::kE_NOTIMPL; }
  HRESULT readValueC(BSTR, std::int32_t*) override { return vp::kE_NOTIMPL; }

 private:
  // Clears the caller's out-pointer (when given) so a failed call leaves no stale interface
  // behind.
  template <typename T>
  static HRESULT None(T** out) {
    if (out != nullptr) *out = nullptr;
    return vp::kE_NOTIMPL;
  }
};

// Has no methods of its own here: it answers only QueryInterface and reference counting.
class Logging : public ComObject<IZebLogging> {
 public:
  Logging() : ComObject(kIID_IZebLogging) {}
};

class Updater : public ComObject<IZebUpdater> {
 public:
  // Every request from this object carries the session the factory was opened with.
  explicit Updater(std::int64_t session) : ComObject(kIID_IZebUpdater), session_(session) {}
  HRESULT passPluginText(BSTR key, BSTR text) override {
    return Call(7, Args({Text(key), Text(text)}));
  }
  HRESULT runUpdateNow(BSTR key, std::int32_t value, bool flag) override {
    // The bool travels as a JSON true or false, the int as a JSON number.
    return Call(8, Args({Text(key), Number(value), cJSON_CreateBool(flag)}));
  }
  HRESULT stopUpdate() override { return Call(9, nullptr); }
  HRESULT reserved10() override { return vp::kE_NOTIMPL; }
  HRESULT getUpdateState(std::int32_t* state) override { return CallInt(11, state); }
  HRESULT reserved12() override { return vp::kE_NOTIMPL; }
  HRESULT reserved13() override { return vp::kE_NOTIMPL; }
  HRESULT reserved14() override { return vp::kE_NOTIMPL; }
  HRESULT reserved15() override { return vp::kE_NOTIMPL; }
  HRESULT reserved16() override { return vp::kE_NOTIMPL; }
  HRESULT reserved17() override { return vp::kE_NOTIMPL; }
  HRESULT passText(BSTR text) override { return Call(18, Args({Text(text)})); }
  HRESULT passPluginPair(BSTR key, BSTR first, BSTR empty, BSTR second) override {
    return Call(19, Args({Text(key), Text(first), Text(empty), Text(second)}));
  }
  HRESULT callUpdater() override { return Call(20, nullptr); }
  HRESULT readValue(std::int32_t* value) override { return CallInt(21, value); }
  HRESULT passPluginContext(BSTR key, std::int32_t value) override {
    return Call(22, Args({Text(key), Number(value)}));
  }
  HRESULT reserved23() override { return vp::kE_NOTIMPL; }
  HRESULT reserved24() override { return vp::kE_NOTIMPL; }
  HRESULT passPluginTexts(BSTR key, BSTR a, BSTR b, BSTR c, BSTR d) override {
    return Call(25, Args({Text(key), Text(a), Text(b), Text(c), Text(d)}));
  }
  HRESULT setPluginSetting(BSTR key, BSTR section, BSTR name, BSTR value) override {
    return Call(26, Args({Text(key), Text(section), Text(name), Text(value)}));
  }

 private:
  // Fire-and-report: the agent's HRESULT is returned and no outputs are read.
  HRESULT Call(int slot, cJSON* args) {
    return Request(session_, "updater", "IZebUpdater", slot, args);
  }
  // An output is written only when the agent answers success.
  HRESULT CallInt(int slot, std::int32_t* value) {
    aw::JsonPtr out;
    const HRESULT hr = Request(session_, "updater", "IZebUpdater", slot, nullptr, &out);
    // Needs success, a non-null pointer and at least one output; otherwise `*value` keeps what the
    // caller put there.
    if (vp::Succeeded(hr) && value != nullptr && cJSON_GetArraySize(out.get()) > 0)
      *value = OutInt(out, 0);
    return hr;
  }
  const std::int64_t session_;
};

class ClassFactory : public ComObject<IZebClassFactory> {
 public:
  explicit ClassFactory(std::int64_t session)
      : ComObject(kIID_IZebClassFactory), session_(session) {}

  HRESULT getInterface(BSTR name, BSTR iidText, IUnknown** out) override {
    if (out == nullptr) return vp::kE_POINTER;
    *out = nullptr;
    // The agent decides first; its failure is passed back unchanged and no object is made.
    const HRESULT hr =
        Request(session_, "factory", "IZebClassFactory", 7, Args({Text(name), Text(iidText)}));
    if (vp::Failed(hr)) return hr;
    const std::string which = Narrow(name);
    // After the agent accepts, the object is built here by name; a name outside these three gives
    // E_NOINTERFACE even though the agent answered success.
    if (which == "Scheduler")
      *out = new Scheduler();
    else if (which == "Logging")
      *out = new Logging();
    else if (which == "Updater")
      *out = new Updater(session_);
    else
      return vp::kE_NOINTERFACE;
    return hr;
  }
  HRESULT getFrameworkValue(std::int32_t* value) override {
    aw::JsonPtr out;
    const HRESULT hr = Request(session_, "factory", "IZebClassFactory", 8, nullptr, &out);
    // Unlike CallInt there is no output-count check: a reply without outputs writes 0 into
    // `*value`.
    if (vp::Succeeded(hr) && value != nullptr) *value = OutInt(out, 0);
    return hr;
  }
  HRESULT registerCallback(IFrameworkCallback* callback) override {
    // The agent must accept before the callback is swapped; on failure the earlier callback stays
    // in place.
    const HRESULT hr = Request(session_, "factory", "IZebClassFactory", 9, nullptr);
    if (vp::Failed(hr)) return hr;
    // AddRef before releasing the old one, so registering the same callback twice never drops its
    // count to zero in between.
    if (callback != nullptr) callback->AddRef();
    if (callback_ != nullptr) callback_->Release();
    callback_ = callback;
    return hr;
  }

 protected:
  // Drops the held callback, then tells the agent (slot 2) the factory is gone; that request's
  // result is ignored.
  ~ClassFactory() override {
    if (callback_ != nullptr) callback_->Release();
    (void)Request(session_, "factory", "IZebClassFactory", 2, nullptr);
  }

 private:
  const std::int64_t session_;
  IFrameworkCallback* callback_ = nullptr;
};

}  // namespace

// Exported creation entry: checks pointers, class and interface, then has the agent open a session
// (slot 0 on session 0) before any factory exists.
extern "C" __attribute__((visibility("default"))) HRESULT VexaComCreateInstance(
    const ComGuid* clsid, const ComGuid* iid, void** out) {
  if (out == nullptr || clsid == nullptr || iid == nullptr) return vp::kE_POINTER;
  *out = nullptr;
  // Only the ZebFramework class is served; any other CLSID is reported as not registered.
  if (*clsid != vp::ComGuidFromText(kCLSID_ZebFramework)) return vp::kREGDB_E_CLASSNOTREG;
  if (*iid != vp::ComGuidFromText(kIID_IZebClassFactory) && *iid != vp::kIID_IUnknown)
    return vp::kE_NOINTERFACE;
  // The agent opens a session for the factory; unreachable, no factory.
  aw::JsonPtr session;
  // The new session's id is the first output; a missing or out-of-range id reads as 0 through
  // OutInt.
  const HRESULT hr = Request(0, "factory", "IZebClassFactory", 0, nullptr, &session);
  if (vp::Failed(hr)) return hr;
  *out = static_cast<IZebClassFactory*>(new ClassFactory(OutInt(session, 0)));
  return vp::kS_OK;
}
