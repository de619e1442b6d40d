/*
 * Drives the framework COM server for one software identifier. initialize starts COM and creates
 * the class factory. bindFactory registers the notification callback and obtains the scheduler,
 * logging and updater interfaces; the other methods need these pointers and return false or
 * E_POINTER without them. Task methods read, write, enumerate and delete scheduler tasks filed
 * under the plugin key that the registry holds for the identifier, while the updater methods pass
 * texts and values straight to the updater interface. The wrapper is reference counted: its last
 * release frees the interfaces, the callback and COM, and the callback's lock keeps a notification
 * from taking a reference once the count reaches zero.
 */
#include "refresh/ZebWrapImp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/registry.h"
#include "platform/sync.h"
#include "refresh/UpdaterUtils.h"

namespace Telemetry {

namespace vp = vexa::platform;
using namespace zebfw;

namespace {

// Longer subkey names are never chosen, and the fallback key is the identifier cut to this many
// characters.
constexpr std::size_t kMaxKeyNameChars = 99;
// Path under the local machine root whose subkeys name the plugins; FindPluginKey enumerates it.
constexpr wchar_t kApplicationPlugins[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins";

// A BSTR made just before a call and freed right after it.
class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : text_(vp::SysAllocString(text.c_str())) {}
  ~Bstr() { vp::SysFreeString(text_); }
  // Not copyable because the destructor frees the string, so a copy would free it a second time.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Converts implicitly so a Bstr can go where the server expects a BSTR. A temporary Bstr lives
  // until the end of the full expression, which covers the whole server call.
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

}  // namespace

// The callback the server notifies; the notification and the owner's final
// release share its lock.
class ZebWrapImp::Callback final : public vp::CountedObject<IFrameworkCallback> {
 public:
  explicit Callback(ZebWrapImp* owner) : owner_(owner) {}
  // Answers only IUnknown and IFrameworkCallback, adding a reference for the caller on success as
  // COM requires. out is cleared first, so a refused query leaves null.
  HRESULT QueryInterface(const ComGuid& iid, void** out) override {
    if (out == nullptr) return vp::kE_POINTER;
    *out = nullptr;
    if (iid != vp::kIID_IUnknown && iid != vp::ComGuidFromText(kIID_IFrameworkCallback))
      return vp::kE_NOINTERFACE;
    AddRef();
    *out = static_cast<IFrameworkCallback*>(this);
    return vp::kS_OK;
  }
  HRESULT notify() override {
    ZebWrapImp* owner = nullptr;
    {
      // Under mu, owner_ is non-null only while the owner's count is above zero. A reference taken
      // here therefore never lands on an owner whose final release has begun. It is dropped again
      // outside the lock.
      vp::MutexLock lock(mu);
      owner = owner_;
      if (owner != nullptr) owner->addRef();  // no listener is ever set
    }
    if (owner != nullptr) owner->release();
    return vp::kS_OK;
  }
  HRESULT reserved8() override { return vp::kS_OK; }

  vp::Mutex mu;  // shared with the owner's release
  // Cleared by the owner's final release while mu is held; read only under mu.
  ZebWrapImp* owner_ VEXA_GUARDED_BY(mu);

 private:
  // Private so the object is freed only through its reference count.
  ~Callback() override = default;
};

ZebWrapImp::ZebWrapImp(const std::wstring& softwareId) : softwareId_(softwareId) {}

ZebWrapImp::~ZebWrapImp() = default;

std::uint32_t ZebWrapImp::addRef() { return ++count_; }

// Decrements under the callback's lock when there is a callback. A concurrent notify therefore
// either sees a live owner and takes a reference first, or finds owner_ already cleared.
void ZebWrapImp::release() {
  std::uint32_t left = 0;
  if (callback_ != nullptr) {
    vp::MutexLock lock(callback_->mu);
    left = --count_;
    if (left == 0) callback_->owner_ = nullptr;
  } else {
    left = --count_;
  }
  if (left != 0) return;
  // Interfaces are released before the factory and the callback, and COM is left last, so nothing
  // obtained through COM outlives the CoUninitialize.
  if (updater_ != nullptr) updater_->Release();
  if (logging_ != nullptr) logging_->Release();
  if (scheduler_ != nullptr) scheduler_->Release();
  if (factory_ != nullptr) factory_->Release();  // its final release lets go of the callback
  if (callback_ != nullptr) callback_->Release();
  // Set only by initialize, so a wrapper bound through bindFactory alone never uninitializes COM.
  if (comInitialized_) vp::CoUninitialize();
  delete this;
}

// An empty identifier fails before COM is touched. On a false return the caller still owns the
// wrapper and must release it, which frees whatever was obtained.
bool ZebWrapImp::initialize() {
  if (softwareId_.empty() || vp::Failed(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded)))
    return false;
  // Recorded at once so that release balances this initialization even if a later step fails.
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
  // bindFactory stores the factory in factory_, so release frees it whether binding succeeds or
  // not.
  return bindFactory(static_cast<IZebClassFactory*>(factory));
}

// Can be called directly with a factory, as the tests do; the callback is then created here.
// factory_ is stored before registration so a failed bind still releases it. The interfaces are
// asked in the order Scheduler, Logging, Updater, and only the callback and scheduler failures
// print a line.
bool ZebWrapImp::bindFactory(IZebClassFactory* factory) {
  if (callback_ == nullptr) callback_ = new Callback(this);
  factory_ = factory;
  if (vp::Failed(factory_->registerCallback(callback_))) {
    std::fputs("ERROR: Unable to register ZEB callback.\n", stdout);
    return false;
  }
  // Sends the interface name and the IID as text, parsed and formatted again, so the server
  // receives the braced form that ComGuidToText produces. The lookup succeeds only for a success
  // code with a non-null result.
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
  // Each member is set as soon as its interface arrives, so release frees those already obtained
  // when a later one fails.
  scheduler_ = static_cast<IZebScheduler*>(scheduler);
  if (!get(L"Logging", kIID_IZebLogging, &logging)) return false;
  logging_ = static_cast<IZebLogging*>(logging);
  if (!get(L"Updater", kIID_IZebUpdater, &updater)) return false;
  updater_ = static_cast<IZebUpdater*>(updater);
  std::fflush(stdout);
  return true;
}

// Returns the first subkey, in the registry's enumeration order, that starts with id ignoring case
// and has at most kMaxKeyNameChars characters; otherwise it returns id cut to that length. With
// subkeys KVRFRSH_3000 and VEXAUPDT1000_Extra and id VEXAUPDT1000, the result is
// VEXAUPDT1000_Extra. With no match, it is VEXAUPDT1000 itself.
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

// Computed once under keyMu_ and cached; only an empty result is looked up again on a later call.
// The returned reference refers to the member, so it stays valid for the wrapper's life.
const std::wstring& ZebWrapImp::pluginKeyName() {
  vp::MutexLock lock(keyMu_);
  if (pluginKeyName_.empty()) pluginKeyName_ = FindPluginKey(softwareId_);
  return pluginKeyName_;
}

// True only when the scheduler deletes the task filed under this wrapper's plugin key. A missing
// scheduler and a failed delete both print the error line.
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
  // Frees any earlier text first, so one OutText can be reused across calls; the server writes
  // into the returned slot.
  BSTR* put() {
    vp::SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  // A text the server did not hand out reads as empty, never null.
  const wchar_t* get() const { return text_ != nullptr ? text_ : L""; }

 private:
  BSTR text_ = nullptr;
};

// Empties destination, then copies at most size-1 characters of text: "text B is long" into 8
// slots gives "text B ". Size 0 leaves the buffer untouched.
void CopyBounded(wchar_t* destination, std::size_t size, const wchar_t* text) {
  if (destination == nullptr || size == 0) return;
  destination[0] = L'\0';
  appendBounded(destination, size, text);
}

// Walks the scheduler's task enumeration and yields only tasks whose owner starts with the
// wrapper's software identifier and whose plugin key starts with filterKey, both ignoring case.
// Holds a reference on the owner from construction until its last release.
class TaskIterator final : public ZebTaskIterator {
 public:
  TaskIterator(ZebWrapImp* owner, std::wstring filterKey)
      : owner_(owner), filterKey_(std::move(filterKey)) {
    owner_->addRef();
  }
  std::uint32_t addRef() override { return ++count_; }
  // The last release closes the enumeration before dropping the owner reference and deleting
  // itself.
  void release() override {
    if (--count_ != 0) return;
    Close();
    owner_->release();
    delete this;
  }
  // Drops any earlier enumeration and starts a new one. If the scheduler is missing or refuses,
  // tasks_ stays null and next returns false.
  void reset() override {
    Close();
    IZebTaskEnum* tasks = nullptr;
    if (owner_->scheduler() != nullptr && vp::Succeeded(owner_->scheduler()->enumTasks(&tasks)))
      tasks_ = tasks;
  }
  bool hasEnumeration() const { return tasks_ != nullptr; }
  // Loops until a matching task is found or the enumeration ends. A task whose id cannot be
  // fetched is skipped rather than ending the walk. The owner, key and texts are read before the
  // task is released; the OutText objects keep the texts alive for the filter and the copies.
  bool next(wchar_t* taskId, std::size_t taskIdSize, wchar_t* textB, std::size_t textBSize,
            wchar_t* textA, std::size_t textASize) override {
    if (tasks_ == nullptr) return false;
    for (;;) {
      OutText id;
      // The iterator's first call uses first() and every later call uses next(); S_FALSE or a
      // failure ends the walk.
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
      // Example with owner and filter key VEXAUPDT1000: a task owned by OTHER, or one filed under
      // KVRFRSH_3000, is skipped. A task with owner vexaupdt1000 and key VEXAUPDT1000_Extra
      // matches.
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
  // A second call finds tasks_ null and does nothing.
  void Close() {
    if (tasks_ == nullptr) return;
    (void)tasks_->close();
    tasks_->Release();
    tasks_ = nullptr;
  }
  // Starts at 1 for the reference returned to the creator.
  std::atomic<std::uint32_t> count_{1};
  ZebWrapImp* owner_;
  std::wstring filterKey_;
  IZebTaskEnum* tasks_ = nullptr;
  bool first_ = true;  // the iterator's first call uses the enumeration's first slot
};

}  // namespace

// The filter is resolved through the registry to a plugin key when the iterator is made, not
// through the cached pluginKeyName. Returns null when allocation fails or the scheduler cannot
// enumerate. In the second case, release drops the owner reference again.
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

namespace {

// A value the server hands out, kept only when it reports success.
template <typename T>
void Read(IZebTrigger* t, HRESULT (IZebTrigger::*get)(T*), T& field) {
  // A failing getter's output is discarded even if the server wrote it, and the field becomes T{},
  // such as 0 or false.
  T local{};
  field = vp::Succeeded((t->*get)(&local)) ? local : T{};
}

template <typename T>
void Write(IZebTrigger* t, HRESULT (IZebTrigger::*set)(T), T value, bool& ok) {
  // Once one setter fails, ok stays false and the remaining setters are not called.
  if (ok) ok = vp::Succeeded((t->*set)(value));
}

// The trigger's values in the order the server reads and writes them.
void ReadTrigger(IZebTrigger* t, ZebTaskSettings& s) {
  // The member index does not follow the value number. value1, value20 and value21 are the three
  // flags, values 2 to 9 the shorts, values 10 to 19 numbers 0 to 9, and values 22 to 31 numbers
  // 10 to 19.
  Read(t, &IZebTrigger::getValue1, s.triggerFlags[0]);
  Read(t, &IZebTrigger::getValue2, s.triggerShorts[0]);
  Read(t, &IZebTrigger::getValue3, s.triggerShorts[1]);
  Read(t, &IZebTrigger::getValue4, s.triggerShorts[2]);
  Read(t, &IZebTrigger::getValue5, s.triggerShorts[3]);
  Read(t, &IZebTrigger::getValue6, s.triggerShorts[4]);
  Read(t, &IZebTrigger::getValue7, s.triggerShorts[5]);
  Read(t, &IZebTrigger::getValue8, s.triggerShorts[6]);
  Read(t, &IZebTrigger::getValue9, s.triggerShorts[7]);
  Read(t, &IZebTrigger::getValue10, s.triggerNumbers[0]);
  Read(t, &IZebTrigger::getValue11, s.triggerNumbers[1]);
  Read(t, &IZebTrigger::getValue12, s.triggerNumbers[2]);
  Read(t, &IZebTrigger::getValue13, s.triggerNumbers[3]);
  Read(t, &IZebTrigger::getValue14, s.triggerNumbers[4]);
  Read(t, &IZebTrigger::getValue15, s.triggerNumbers[5]);
  Read(t, &IZebTrigger::getValue16, s.triggerNumbers[6]);
  Read(t, &IZebTrigger::getValue17, s.triggerNumbers[7]);
  Read(t, &IZebTrigger::getValue18, s.triggerNumbers[8]);
  Read(t, &IZebTrigger::getValue19, s.triggerNumbers[9]);
  Read(t, &IZebTrigger::getValue20, s.triggerFlags[1]);
  Read(t, &IZebTrigger::getValue21, s.triggerFlags[2]);
  Read(t, &IZebTrigger::getValue22, s.triggerNumbers[10]);
  Read(t, &IZebTrigger::getValue23, s.triggerNumbers[11]);
  Read(t, &IZebTrigger::getValue24, s.triggerNumbers[12]);
  Read(t, &IZebTrigger::getValue25, s.triggerNumbers[13]);
  Read(t, &IZebTrigger::getValue26, s.triggerNumbers[14]);
  Read(t, &IZebTrigger::getValue27, s.triggerNumbers[15]);
  Read(t, &IZebTrigger::getValue28, s.triggerNumbers[16]);
  Read(t, &IZebTrigger::getValue29, s.triggerNumbers[17]);
  Read(t, &IZebTrigger::getValue30, s.triggerNumbers[18]);
  Read(t, &IZebTrigger::getValue31, s.triggerNumbers[19]);
}

void WriteTrigger(IZebTrigger* t, const ZebTaskSettings& s, bool& ok) {
  // Same mapping and order as ReadTrigger; writing stops at the first failing setter.
  Write(t, &IZebTrigger::setValue1, s.triggerFlags[0], ok);
  Write(t, &IZebTrigger::setValue2, s.triggerShorts[0], ok);
  Write(t, &IZebTrigger::setValue3, s.triggerShorts[1], ok);
  Write(t, &IZebTrigger::setValue4, s.triggerShorts[2], ok);
  Write(t, &IZebTrigger::setValue5, s.triggerShorts[3], ok);
  Write(t, &IZebTrigger::setValue6, s.triggerShorts[4], ok);
  Write(t, &IZebTrigger::setValue7, s.triggerShorts[5], ok);
  Write(t, &IZebTrigger::setValue8, s.triggerShorts[6], ok);
  Write(t, &IZebTrigger::setValue9, s.triggerShorts[7], ok);
  Write(t, &IZebTrigger::setValue10, s.triggerNumbers[0], ok);
  Write(t, &IZebTrigger::setValue11, s.triggerNumbers[1], ok);
  Write(t, &IZebTrigger::setValue12, s.triggerNumbers[2], ok);
  Write(t, &IZebTrigger::setValue13, s.triggerNumbers[3], ok);
  Write(t, &IZebTrigger::setValue14, s.triggerNumbers[4], ok);
  Write(t, &IZebTrigger::setValue15, s.triggerNumbers[5], ok);
  Write(t, &IZebTrigger::setValue16, s.triggerNumbers[6], ok);
  Write(t, &IZebTrigger::setValue17, s.triggerNumbers[7], ok);
  Write(t, &IZebTrigger::setValue18, s.triggerNumbers[8], ok);
  Write(t, &IZebTrigger::setValue19, s.triggerNumbers[9], ok);
  Write(t, &IZebTrigger::setValue20, s.triggerFlags[1], ok);
  Write(t, &IZebTrigger::setValue21, s.triggerFlags[2], ok);
  Write(t, &IZebTrigger::setValue22, s.triggerNumbers[10], ok);
  Write(t, &IZebTrigger::setValue23, s.triggerNumbers[11], ok);
  Write(t, &IZebTrigger::setValue24, s.triggerNumbers[12], ok);
  Write(t, &IZebTrigger::setValue25, s.triggerNumbers[13], ok);
  Write(t, &IZebTrigger::setValue26, s.triggerNumbers[14], ok);
  Write(t, &IZebTrigger::setValue27, s.triggerNumbers[15], ok);
  Write(t, &IZebTrigger::setValue28, s.triggerNumbers[16], ok);
  Write(t, &IZebTrigger::setValue29, s.triggerNumbers[17], ok);
  Write(t, &IZebTrigger::setValue30, s.triggerNumbers[18], ok);
  Write(t, &IZebTrigger::setValue31, s.triggerNumbers[19], ok);
}

}  // namespace

// entries must be non-null when count is non-zero, or the call returns false before the server is
// asked. It returns false only when there is no scheduler or the task cannot be fetched.
// Individual reads that fail give empty texts, zero numbers or defaults, and the call still
// returns true.
bool ZebWrapImp::getTask(const std::wstring& taskId, wchar_t* textB, std::size_t textBSize,
                         wchar_t* textA, std::size_t textASize, std::int32_t* valueA,
                         std::int32_t* valueB, std::int32_t* valueC, ZebTaskSettings* settings,
                         ZebTaskSetting* entries, std::size_t count) {
  if (scheduler_ == nullptr || (entries == nullptr && count != 0)) return false;
  IZebTask* task = nullptr;
  if (vp::Failed(scheduler_->getTask(Bstr(taskId), &task)) || task == nullptr) return false;

  // A text or number a failing server did not hand out reads as empty or 0.
  OutText b, a;
  const bool hasB = vp::Succeeded(task->getTextB(b.put()));
  const bool hasA = vp::Succeeded(task->getTextA(a.put()));
  CopyBounded(textB, textBSize, hasB ? b.get() : L"");
  CopyBounded(textA, textASize, hasA ? a.get() : L"");
  // Each number is asked of the scheduler by task id even when out is null. A failure gives 0, not
  // what the server may have written.
  auto number = [&](HRESULT (IZebScheduler::*read)(BSTR, std::int32_t*), std::int32_t* out) {
    std::int32_t local = 0;
    const HRESULT hr = (scheduler_->*read)(Bstr(taskId), &local);
    if (out != nullptr) *out = vp::Succeeded(hr) ? local : 0;
  };
  number(&IZebScheduler::readValueA, valueA);
  number(&IZebScheduler::readValueB, valueB);
  number(&IZebScheduler::readValueC, valueC);

  if (settings != nullptr) {
    // Starts from a fresh ZebTaskSettings, so a value that is not read back keeps that struct's
    // default rather than the caller's old value. For example, a task without a trigger leaves all
    // trigger values at the default.
    ZebTaskSettings read;
    IZebTrigger* trigger = nullptr;
    if (vp::Succeeded(task->getTrigger(&trigger)) && trigger != nullptr) {
      ReadTrigger(trigger, read);
      trigger->Release();
    }
    bool flag = false;
    read.taskFlag = vp::Succeeded(task->getFlag(&flag)) && flag;
    // Only a successful getNumber changes taskNumber; after a failure the fresh struct's value
    // stays, and the tests expect 5.
    std::int32_t value = 5;
    if (vp::Succeeded(task->getNumber(&value))) read.taskNumber = value;
    value = 0;
    if (vp::Succeeded(task->getCount(&value))) read.taskCount = value;
    // Derived, not read: a count of 0, including one from a failed read, means no count.
    read.hasTaskCount = read.taskCount != 0;
    bool enabled = false;
    read.enabled = vp::Succeeded(task->getEnabled(&enabled)) && enabled;
    // The texts are the caller's: never read back.
    std::memcpy(read.texts, settings->texts, sizeof read.texts);
    *settings = read;
  }

  // Each entry receives a newly allocated copy, which is an empty string when the task has no such
  // setting or the read fails; the caller frees the copies with freeTaskSettings. A null section
  // or key is sent as an empty string.
  for (std::size_t i = 0; i < count; ++i) {
    ZebTaskSetting& entry = entries[i];
    OutText value;
    const HRESULT hr = task->getSetting(Bstr(entry.section != nullptr ? entry.section : L""),
                                        Bstr(entry.key != nullptr ? entry.key : L""), value.put());
    entry.value = duplicateWide(vp::Succeeded(hr) ? value.get() : L"");
  }
  // Released only after every read above, since all of them go through task.
  task->Release();
  return true;
}

// delete[] matches the new[] in duplicateWide. Nulling the pointers lets a repeated call with the
// same array do nothing.
void ZebWrapImp::freeTaskSettings(ZebTaskSetting* entries, std::size_t count) {
  if (entries == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    delete[] entries[i].value;
    entries[i].value = nullptr;  // a second free finds nothing
  }
}

// Writes the task with taskId under this wrapper's plugin key, creating it when no such task
// exists under that key. A new task gets owner and plugin key set to the key, the pattern "*" and
// textB. An existing task keeps those, and only textA and the settings change. Returns true only
// when the final add or save succeeds.
bool ZebWrapImp::saveTask(const std::wstring& taskId, const std::wstring& textA,
                          const std::wstring& textB, const ZebTaskSettings& settings,
                          const ZebTaskSetting* entries, std::size_t count) {
  if (scheduler_ == nullptr || (entries == nullptr && count != 0)) return false;
  // Held as a copy, so the same key is used for every call below.
  const std::wstring key = pluginKeyName();
  IZebTask* task = nullptr;
  // findTask also fails when the id exists under another plugin key, and that task is then treated
  // as missing.
  if (vp::Failed(scheduler_->findTask(Bstr(taskId), Bstr(key), &task))) task = nullptr;

  bool ok = true;
  bool isNew = false;
  std::wstring newId = taskId;
  if (task == nullptr) {
    (void)scheduler_->deleteTask(Bstr(taskId), Bstr(key));
    // In and out: the server may hand back another id in place of ours.
    BSTR id = vp::SysAllocString(taskId.c_str());
    // The server may replace the id. newId takes whatever comes back, and addTask later receives
    // it; the tests use {NEW}.
    const HRESULT hr = scheduler_->createTask(&id, &task);
    if (id != nullptr) newId.assign(id, vp::SysStringLen(id));
    vp::SysFreeString(id);
    // This return comes before any trigger is obtained, so no error line is printed.
    if (vp::Failed(hr) || task == nullptr) return false;
    isNew = true;
    ok = vp::Succeeded(task->setOwner(Bstr(key))) && vp::Succeeded(task->setPluginKey(Bstr(key))) &&
         vp::Succeeded(task->setPattern(Bstr(L"*"))) && vp::Succeeded(task->setTextB(Bstr(textB)));
  }
  if (ok) ok = vp::Succeeded(task->setTextA(Bstr(textA)));
  IZebTrigger* trigger = nullptr;
  // Without a trigger the schedule values cannot be written, so saving stops here with its own
  // error line.
  if (ok && (vp::Failed(task->getTrigger(&trigger)) || trigger == nullptr)) {
    trigger = nullptr;
    std::fputs("ERROR: Unable to instantiate ZEB trigger interface.\n", stdout);
    ok = false;
  }
  if (ok) {
    // Order: enabled, trigger values, flag, number, count, entries, then the three texts. The
    // first failure skips everything after it.
    ok = vp::Succeeded(task->setEnabled(settings.enabled));
    WriteTrigger(trigger, settings, ok);
    if (ok) ok = vp::Succeeded(task->setFlag(settings.taskFlag));
    if (ok) ok = vp::Succeeded(task->setNumber(settings.taskNumber));
    if (ok) ok = vp::Succeeded(task->setCount(settings.taskCount));
    for (std::size_t i = 0; ok && i < count; ++i) {
      const ZebTaskSetting& entry = entries[i];
      ok = vp::Succeeded(task->setSetting(Bstr(entry.section != nullptr ? entry.section : L""),
                                          Bstr(entry.key != nullptr ? entry.key : L""),
                                          Bstr(entry.value != nullptr ? entry.value : L"")));
    }
    // Cut at the text's size: a caller's array need not hold a terminator.
    auto text = [&](int i) {
      const wchar_t* begin = settings.texts[i];
      // Stops at the first terminator or after kTextChars characters, so a full array without a
      // terminator still gives exactly kTextChars characters.
      return std::wstring(begin, std::find(begin, begin + ZebTaskSettings::kTextChars, L'\0'));
    };
    if (ok) ok = vp::Succeeded(task->setTexts(Bstr(text(0)), Bstr(text(1)), Bstr(text(2))));
  }

  bool stored = false;
  // A new task is added to the scheduler under the id it was given; an existing task saves itself.
  if (ok && isNew) {
    stored = vp::Succeeded(scheduler_->addTask(Bstr(newId)));
    if (!stored) std::fputs("ERROR: Unable to add task to ZEB scheduler.\n", stdout);
  } else if (ok) {
    stored = vp::Succeeded(task->save());
    if (!stored) std::fputs("ERROR: Unable to save existing task to ZEB.\n", stdout);
  } else if (trigger != nullptr) {
    std::fputs("ERROR: Unable to save all settings to ZEB task.\n", stdout);
  }
  // Every path after the task was obtained ends here, so the task and any trigger are released
  // whether or not saving succeeded.
  if (trigger != nullptr) trigger->Release();
  task->Release();
  std::fflush(stdout);
  return stored;
}

// Gives 0 when there is no factory; otherwise gives whatever the factory wrote into value.
std::int32_t ZebWrapImp::FrameworkValue() {
  std::int32_t value = 0;
  if (factory_ != nullptr) (void)factory_->getFrameworkValue(&value);  // only passed on
  return value;
}

// Sends the plugin key, the factory's value and the flag in one call. Without an updater it
// returns E_POINTER and nothing is asked.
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
  // The server is asked even when state is null.
  const HRESULT hr = updater_->getUpdateState(&local);
  if (state != nullptr && vp::Succeeded(hr)) *state = local;
  return hr;
}

// This method and the other pass-throughs return the updater's HRESULT unchanged.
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
  // The third argument is always an empty string, placed between the two given texts.
  Bstr f(first), e(L""), s(second);
  return updater_->passPluginPair(key, f, e, s);
}

HRESULT ZebWrapImp::passPluginContextToUpdater() {
  if (updater_ == nullptr) return vp::kE_POINTER;
  Bstr key(pluginKeyName());
  const std::int32_t value = FrameworkValue();
  return updater_->passPluginContext(key, value);
}

// Same rule as getUpdateState: the caller's value is written only on success, and the server is
// asked even for a null pointer.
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
