#include "refresh/ZebWrapImp.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/registry.h"
#include "refresh/UpdaterUtils.h"

namespace Telemetry {

namespace vp = vexa::platform;
using namespace zebfw;

namespace {

constexpr std::size_t kMaxKeyNameChars = 99;
constexpr wchar_t kApplicationPlugins[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins";

// A BSTR made just before a call and freed right after it.
class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : text_(vp::SysAllocString(text.c_str())) {}
  ~Bstr() { vp::SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

}  // namespace

// The callback the server notifies; the notification and the owner's final
// release share its lock.
class ZebWrapImp::Callback final : public IFrameworkCallback {
 public:
  explicit Callback(ZebWrapImp* owner) : owner_(owner) {}
  HRESULT QueryInterface(const ComGuid& iid, void** out) override {
    if (out == nullptr) return vp::kE_POINTER;
    *out = nullptr;
    if (iid != vp::kIID_IUnknown && iid != vp::ComGuidFromText(kIID_IFrameworkCallback))
      return vp::kE_NOINTERFACE;
    AddRef();
    *out = static_cast<IFrameworkCallback*>(this);
    return vp::kS_OK;
  }
  std::uint32_t AddRef() override { return ++count_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(std::uint32_t*) override { return vp::kE_NOTIMPL; }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) override { return vp::kE_NOTIMPL; }
  HRESULT GetIDsOfNames(const ComGuid&, wchar_t**, std::uint32_t, std::uint32_t,
                        std::int32_t*) override {
    return vp::kE_NOTIMPL;
  }
  HRESULT Invoke(std::int32_t, const ComGuid&, std::uint32_t, std::uint16_t, void*, void*, void*,
                 std::uint32_t*) override {
    return vp::kE_NOTIMPL;
  }
  HRESULT notify() override {
    ZebWrapImp* owner = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      owner = owner_;
      if (owner != nullptr) owner->addRef();  // no listener is ever set
    }
    if (owner != nullptr) owner->release();
    return vp::kS_OK;
  }
  HRESULT reserved8() override { return vp::kS_OK; }

  std::mutex mu;  // guards owner_; shared with the owner's release
  ZebWrapImp* owner_;

 private:
  ~Callback() = default;
  std::atomic<std::uint32_t> count_{1};
};

ZebWrapImp::ZebWrapImp(const std::wstring& softwareId) : softwareId_(softwareId) {}

ZebWrapImp::~ZebWrapImp() = default;

std::uint32_t ZebWrapImp::addRef() { return ++count_; }

void ZebWrapImp::release() {
  std::uint32_t left = 0;
  if (callback_ != nullptr) {
    std::lock_guard<std::mutex> lock(callback_->mu);
    left = --count_;
    if (left == 0) callback_->owner_ = nullptr;
  } else {
    left = --count_;
  }
  if (left != 0) return;
  if (updater_ != nullptr) updater_->Release();
  if (logging_ != nullptr) logging_->Release();
  if (scheduler_ != nullptr) scheduler_->Release();
  if (factory_ != nullptr) factory_->Release();  // its final release lets go of the callback
  if (callback_ != nullptr) callback_->Release();
  if (comInitialized_) vp::CoUninitialize();
  delete this;
}

bool ZebWrapImp::initialize() {
  if (softwareId_.empty() || vp::Failed(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded)))
    return false;
  comInitialized_ = true;
  callback_ = new Callback(this);
  void* factory = nullptr;
  if (vp::Failed(vp::CoCreateInstance(vp::ComGuidFromText(kCLSID_ZebFramework), nullptr,
                                      vp::kClsctxAll, vp::ComGuidFromText(kIID_IZebClassFactory),
                                      &factory)) ||
      factory == nullptr) {
    std::fputs("ERROR: Unable to instantiate ZEB class factory.\n", stdout);
    return false;
  }
  return bindFactory(static_cast<IZebClassFactory*>(factory));
}

bool ZebWrapImp::bindFactory(IZebClassFactory* factory) {
  if (callback_ == nullptr) callback_ = new Callback(this);
  factory_ = factory;
  if (vp::Failed(factory_->registerCallback(callback_))) {
    std::fputs("ERROR: Unable to register ZEB callback.\n", stdout);
    return false;
  }
  auto get = [&](const wchar_t* name, const wchar_t* iid, IUnknown** out) {
    Bstr bname(name);
    Bstr biid(vp::ComGuidToText(vp::ComGuidFromText(iid)));
    return vp::Succeeded(factory_->getInterface(bname, biid, out)) && *out != nullptr;
  };
  IUnknown* scheduler = nullptr;
  IUnknown* logging = nullptr;
  IUnknown* updater = nullptr;
  if (!get(L"Scheduler", kIID_IZebScheduler, &scheduler)) {
    std::fputs("ERROR: Unable to instantiate ZEB scheduler interface.\n", stdout);
    return false;
  }
  scheduler_ = static_cast<IZebScheduler*>(scheduler);
  if (!get(L"Logging", kIID_IZebLogging, &logging)) return false;
  logging_ = static_cast<IZebLogging*>(logging);
  if (!get(L"Updater", kIID_IZebUpdater, &updater)) return false;
  updater_ = static_cast<IZebUpdater*>(updater);
  std::fflush(stdout);
  return true;
}

std::wstring ZebWrapImp::FindPluginKey(const std::wstring& id) {
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kApplicationPlugins,
                            vp::RegistryAccess::Read, vp::RegistryView::Default,
                            key) == vp::kErrorSuccess) {
    std::wstring name;
    for (vp::Dword i = 0; key.EnumSubKey(i, name) == vp::kErrorSuccess; ++i) {
      if (name.size() <= kMaxKeyNameChars && startsWithNoCase(name.c_str(), id.c_str()) == 0)
        return name;
    }
  }
  return id.substr(0, kMaxKeyNameChars);
}

const std::wstring& ZebWrapImp::pluginKeyName() {
  std::lock_guard<std::mutex> lock(keyMu_);
  if (pluginKeyName_.empty()) pluginKeyName_ = FindPluginKey(softwareId_);
  return pluginKeyName_;
}

bool ZebWrapImp::deleteTask(const std::wstring& taskId) {
  if (scheduler_ != nullptr) {
    Bstr id(taskId);
    Bstr key(pluginKeyName());
    if (vp::Succeeded(scheduler_->deleteTask(id, key))) return true;
  }
  std::fputs("ERROR: Unable to delete ZEB task.\n", stdout);
  std::fflush(stdout);
  return false;
}

namespace {

// A text the server hands out, freed when it goes.
class OutText {
 public:
  OutText() = default;
  ~OutText() { vp::SysFreeString(text_); }
  OutText(const OutText&) = delete;
  OutText& operator=(const OutText&) = delete;
  BSTR* put() {
    vp::SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  const wchar_t* get() const { return text_ != nullptr ? text_ : L""; }

 private:
  BSTR text_ = nullptr;
};

void CopyBounded(wchar_t* destination, std::size_t size, const wchar_t* text) {
  if (destination == nullptr || size == 0) return;
  destination[0] = L'\0';
  appendBounded(destination, size, text);
}

class TaskIterator final : public ZebTaskIterator {
 public:
  TaskIterator(ZebWrapImp* owner, std::wstring filterKey)
      : owner_(owner), filterKey_(std::move(filterKey)) {
    owner_->addRef();
  }
  std::uint32_t addRef() override { return ++count_; }
  void release() override {
    if (--count_ != 0) return;
    Close();
    owner_->release();
    delete this;
  }
  void reset() override {
    Close();
    IZebTaskEnum* tasks = nullptr;
    if (owner_->scheduler() != nullptr && vp::Succeeded(owner_->scheduler()->enumTasks(&tasks)))
      tasks_ = tasks;
  }
  bool hasEnumeration() const { return tasks_ != nullptr; }
  bool next(wchar_t* taskId, std::size_t taskIdSize, wchar_t* textB, std::size_t textBSize,
            wchar_t* textA, std::size_t textASize) override {
    if (tasks_ == nullptr) return false;
    for (;;) {
      OutText id;
      const HRESULT hr = first_ ? tasks_->first(id.put()) : tasks_->next(id.put());
      first_ = false;
      if (vp::Failed(hr) || hr == vp::kS_FALSE) return false;
      IZebTask* task = nullptr;
      Bstr bid(id.get());
      if (vp::Failed(owner_->scheduler()->getTask(bid, &task)) || task == nullptr) continue;
      OutText owner, key, b, a;
      (void)task->getOwner(owner.put());
      (void)task->getPluginKey(key.put());
      (void)task->getTextB(b.put());
      (void)task->getTextA(a.put());
      task->Release();
      if (startsWithNoCase(owner.get(), owner_->softwareId().c_str()) != 0 ||
          startsWithNoCase(key.get(), filterKey_.c_str()) != 0)
        continue;
      CopyBounded(taskId, taskIdSize, id.get());
      CopyBounded(textB, textBSize, b.get());
      CopyBounded(textA, textASize, a.get());
      return true;
    }
  }

 private:
  ~TaskIterator() override = default;
  void Close() {
    if (tasks_ == nullptr) return;
    (void)tasks_->close();
    tasks_->Release();
    tasks_ = nullptr;
  }
  std::atomic<std::uint32_t> count_{1};
  ZebWrapImp* owner_;
  std::wstring filterKey_;
  IZebTaskEnum* tasks_ = nullptr;
  bool first_ = true;  // the iterator's first call uses the enumeration's first slot
};

}  // namespace

ZebTaskIterator* ZebWrapImp::createTaskIterator(const std::wstring& filter) {
  auto* iterator = new (std::nothrow) TaskIterator(this, FindPluginKey(filter));
  if (iterator == nullptr) return nullptr;
  iterator->reset();
  if (!iterator->hasEnumeration()) {
    iterator->release();
    return nullptr;
  }
  return iterator;
}

std::int32_t ZebWrapImp::FrameworkValue() {
  std::int32_t value = 0;
  if (factory_ != nullptr) (void)factory_->getFrameworkValue(&value);  // only passed on
  return value;
}

HRESULT ZebWrapImp::runUpdateNow(bool flag) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr key(pluginKeyName());
  const std::int32_t value = FrameworkValue();
  return updater_->runUpdateNow(key, value, flag);
}

HRESULT ZebWrapImp::stopUpdate() {
  return updater_ != nullptr ? updater_->stopUpdate() : vp::kE_POINTER;
}

// The local starts at -1 and is copied only when the server reports success:
// a failing server never wrote it.
HRESULT ZebWrapImp::getUpdateState(std::int32_t* state) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  std::int32_t local = -1;
  const HRESULT hr = updater_->getUpdateState(&local);
  if (state != nullptr && vp::Succeeded(hr)) *state = local;
  return hr;
}

HRESULT ZebWrapImp::passToUpdater(const std::wstring& text) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr t(text);
  return updater_->passText(t);
}

HRESULT ZebWrapImp::passPluginTextToUpdater(const std::wstring& text) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr key(pluginKeyName());
  Bstr t(text);
  return updater_->passPluginText(key, t);
}

HRESULT ZebWrapImp::setPluginSetting(const std::wstring& section, const std::wstring& name,
                                     const std::wstring& value) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr key(pluginKeyName());
  Bstr s(section), n(name), v(value);
  return updater_->setPluginSetting(key, s, n, v);
}

HRESULT ZebWrapImp::passPluginTextsToUpdater(const std::wstring& a, const std::wstring& b,
                                             const std::wstring& c, const std::wstring& d) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr key(pluginKeyName());
  Bstr ba(a), bb(b), bc(c), bd(d);
  return updater_->passPluginTexts(key, ba, bb, bc, bd);
}

HRESULT ZebWrapImp::passPluginPairToUpdater(const std::wstring& first, const std::wstring& second) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr key(pluginKeyName());
  Bstr f(first), e(L""), s(second);
  return updater_->passPluginPair(key, f, e, s);
}

HRESULT ZebWrapImp::passPluginContextToUpdater() {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr key(pluginKeyName());
  const std::int32_t value = FrameworkValue();
  return updater_->passPluginContext(key, value);
}

HRESULT ZebWrapImp::readUpdaterValue(std::int32_t* value) {
  if (updater_ == nullptr) return vp::kE_POINTER;
  std::int32_t local = -1;
  const HRESULT hr = updater_->readValue(&local);
  if (value != nullptr && vp::Succeeded(hr)) *value = local;
  return hr;
}

HRESULT ZebWrapImp::callUpdater() {
  return updater_ != nullptr ? updater_->callUpdater() : vp::kE_POINTER;
}

}  // namespace Telemetry
