// The updater's agent binding in this process, against in-process fakes of
// the framework COM server and of the update callback: the utilities, the
// update callback, the COM wrapper, the servants and the wrapper's adapter.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lpc/lpc_identity.h"
#include "platform/com.h"
#include "platform/sync.h"
#include "refresh/AgentWrapper.h"
#include "refresh/UpdateImpl.h"
#include "refresh/UpdaterUtils.h"
#include "refresh/ZEBUpdateCallback.h"
#include "refresh/ZebWrapImp.h"
#include "refresh_test_support.h"

namespace vexa::refreshtest {
namespace {

using namespace zebfw;
using Telemetry::ZebTaskIterator;
using Telemetry::ZebWrapImp;

// ---- agent log lines ----

std::mutex g_linesMu;
std::vector<std::pair<int, std::wstring>> g_lines;

void Capture(int level, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_linesMu);
  g_lines.emplace_back(level, text);
}

class SinkTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    g_lines.clear();
    Telemetry::SetAgentLogSink(Capture);
  }
  void TearDown() override {
    Telemetry::SetAgentLogSink(nullptr);
    RefreshTest::TearDown();
  }
  static bool Logged(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(g_linesMu);
    for (const auto& l : g_lines)
      if (l.second == text) return true;
    return false;
  }
};

TEST_F(SinkTest, PrintAgentMessageKeepsPercentAndUtf8AndNamesTheLevel) {
  struct Case {
    int level;
    const char* prefix;
  } cases[] = {{0, "HA_ERROR:\t"}, {1, "HA_WARNING:\t"}, {2, "HA_INFO:\t"},
               {3, "HA_DEBUG:\t"}, {7, "HA_DEBUG:\t"},   {-1, "HA_DEBUG:\t"}};
  for (const Case& c : cases) {
    g_lines.clear();
    Telemetry::printAgentMessage(c.level, "%s and %d%%", "Grüße 100%", 5);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, c.level);
    EXPECT_EQ(g_lines[0].second, vp::Utf8ToWide(c.prefix) + L"Grüße 100% and 5%");
  }
  // A format that gives nothing still gives the prefix; no sink drops the line.
  g_lines.clear();
  Telemetry::printAgentMessage(2, "%s", "");
  EXPECT_TRUE(Logged(L"HA_INFO:\t"));
  Telemetry::SetAgentLogSink(nullptr);
  Telemetry::printAgentMessage(0, "dropped");
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST_F(SinkTest, LpcLogCallbackMapsEveryType) {
  struct Case {
    int type;
    int level;
    const wchar_t* text;
  } cases[] = {{0, 3, L"LPC_DEBUG:\tx %s"},   {1, 2, L"LPC_INFO:\tx %s"},
               {2, 1, L"LPC_WARNING:\tx %s"}, {3, 0, L"LPC_ERROR:\tx %s"},
               {4, 2, L"LPC_INFO:\tx %s"},    {5, 3, L"LPC_DEBUG:\tx %s"},
               {6, 3, L"LPC_DEBUG:\tx %s"}};
  for (const Case& c : cases) {
    g_lines.clear();
    Telemetry::AgentZEBWrapper::lpcLogCallback(c.type, L"x %s");
    ASSERT_EQ(g_lines.size(), 1u) << c.type;
    EXPECT_EQ(g_lines[0].first, c.level) << c.type;
    EXPECT_EQ(g_lines[0].second, c.text) << c.type;
  }
}

TEST(UpdaterUtilsTest, WideTextHelpers) {
  EXPECT_EQ(Telemetry::startsWithNoCase(L"vexaupdt1000-extra", L"VEXAUPDT1000"), 0);
  EXPECT_EQ(Telemetry::startsWithNoCase(L"anything", nullptr), 0);
  EXPECT_EQ(Telemetry::startsWithNoCase(L"anything", L""), 0);
  EXPECT_NE(Telemetry::startsWithNoCase(L"VEXA", L"VEXAUPDT"), 0);
  EXPECT_NE(Telemetry::startsWithNoCase(nullptr, L"V"), 0);
  EXPECT_LT(Telemetry::startsWithNoCase(L"A", L"B"), 0);
  EXPECT_GT(Telemetry::startsWithNoCase(L"C", L"B"), 0);

  wchar_t nine[10] = L"123456789";
  Telemetry::appendBounded(nine, 10, L"abc");
  EXPECT_STREQ(nine, L"123456789");
  wchar_t room[8] = L"ab";
  Telemetry::appendBounded(room, 8, L"cdefghij");
  EXPECT_STREQ(room, L"abcdefg");
  Telemetry::appendBounded(room, 8, nullptr);
  EXPECT_STREQ(room, L"abcdefg");
  Telemetry::appendBounded(nullptr, 8, L"x");  // nothing happens
  wchar_t zero[2] = L"q";
  Telemetry::appendBounded(zero, 0, L"x");
  EXPECT_STREQ(zero, L"q");

  EXPECT_EQ(Telemetry::duplicateWide(nullptr), nullptr);
  wchar_t* copy = Telemetry::duplicateWide(L"Grüße");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, L"Grüße");
  delete[] copy;
  EXPECT_EQ(Telemetry::LpcExceptionText("boom"), "LPCException exception caught = boom");
}

// ---- update callback ----

TEST(UpdateCallbackTest, NotificationsKeepNineAndSetTheEventOnTwentySix) {
  Telemetry::ZEBUpdateCallback callback;
  EXPECT_EQ(callback.getLastUpdateState(), -1);
  std::int32_t state = 26;
  EXPECT_EQ(callback.UpdateNotify(L"t", L"e", L"m", state), 0);  // no event yet: nothing
  EXPECT_EQ(callback.getLastUpdateState(), -1);

  const vp::EventHandle event = vp::Event::Create(true, false);
  callback.setUpdateCompleteEvent(event);
  state = 9;
  EXPECT_EQ(callback.UpdateNotify(L"t", L"e", L"m", state), 0);
  EXPECT_EQ(state, 9);
  EXPECT_FALSE(event->IsSet());
  state = 26;
  EXPECT_EQ(callback.UpdateNotify(L"t", L"e", L"m", state), 0);
  EXPECT_TRUE(event->IsSet());
  EXPECT_EQ(callback.getLastUpdateState(), 9);
  state = 1;
  (void)callback.UpdateNotify(L"t", L"e", L"m", state);
  EXPECT_EQ(callback.getLastUpdateState(), 9);  // only ever -1 to 9
}

TEST_F(SinkTest, SetProductInfoChangesNothingGetProductInfoAnswers) {
  Telemetry::ZEBUpdateCallback callback;
  std::wstring before = L"unchanged", after = L"unchanged";
  EXPECT_EQ(callback.GetProductInfo(L"Content:rules.lua", L"size", before), 0);
  EXPECT_EQ(callback.SetProductInfo(L"Content:rules.lua", L"size", L"42"), 0);
  EXPECT_EQ(callback.GetProductInfo(L"Content:rules.lua", L"size", after), 0);
  EXPECT_EQ(before, after);
  std::wstring version;
  EXPECT_EQ(callback.GetProductInfo(L"Content:rules.lua", L"version", version), 0);
  EXPECT_EQ(version, L"0.0");  // no such file installed
}

// ---- the framework COM server, faked in process ----

struct Recorder {
  std::mutex mu;
  std::vector<std::pair<int, std::vector<std::wstring>>> calls;
  void Add(int slot, std::vector<std::wstring> args) {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(slot, std::move(args));
  }
};

std::wstring W(BSTR b) {
  EXPECT_EQ(vp::SysStringLen(b), b == nullptr ? 0u : std::wcslen(b));
  return b == nullptr ? L"<null>" : std::wstring(b, vp::SysStringLen(b));
}

template <typename Interface>
class Fake : public Interface {
 public:
  HRESULT QueryInterface(const ComGuid&, void** out) override {
    *out = nullptr;
    return vp::kE_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return ++count; }
  std::uint32_t Release() override {
    const std::uint32_t left = --count;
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
  std::atomic<std::uint32_t> count{1};

 protected:
  virtual ~Fake() = default;
};

struct FakeTaskRecord {
  std::wstring owner, key, a, b;
};

class FakeTask : public Fake<IZebTask> {
 public:
  explicit FakeTask(FakeTaskRecord r) : r_(std::move(r)) {}
  HRESULT reserved7() override { return vp::kE_NOTIMPL; }
  HRESULT getEnabled(bool*) override { return vp::kE_NOTIMPL; }
  HRESULT setEnabled(bool) override { return vp::kE_NOTIMPL; }
  HRESULT reserved10() override { return vp::kE_NOTIMPL; }
  HRESULT getNumber(std::int32_t*) override { return vp::kE_NOTIMPL; }
  HRESULT setNumber(std::int32_t) override { return vp::kE_NOTIMPL; }
  HRESULT getFlag(bool*) override { return vp::kE_NOTIMPL; }
  HRESULT setFlag(bool) override { return vp::kE_NOTIMPL; }
  HRESULT reserved15() override { return vp::kE_NOTIMPL; }
  HRESULT reserved16() override { return vp::kE_NOTIMPL; }
  HRESULT getCount(std::int32_t*) override { return vp::kE_NOTIMPL; }
  HRESULT setCount(std::int32_t) override { return vp::kE_NOTIMPL; }
  HRESULT reserved19() override { return vp::kE_NOTIMPL; }
  HRESULT setPattern(BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT getTextA(BSTR* t) override { return Out(r_.a, t); }
  HRESULT setTextA(BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT reserved23() override { return vp::kE_NOTIMPL; }
  HRESULT getOwner(BSTR* t) override { return Out(r_.owner, t); }
  HRESULT setOwner(BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT getPluginKey(BSTR* t) override { return Out(r_.key, t); }
  HRESULT setPluginKey(BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT getSetting(BSTR, BSTR, BSTR*) override { return vp::kE_NOTIMPL; }
  HRESULT setSetting(BSTR, BSTR, BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT reserved30() override { return vp::kE_NOTIMPL; }
  HRESULT setTexts(BSTR, BSTR, BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT save() override { return vp::kE_NOTIMPL; }
  HRESULT reserved33() override { return vp::kE_NOTIMPL; }
  HRESULT reserved34() override { return vp::kE_NOTIMPL; }
  HRESULT getTextB(BSTR* t) override { return Out(r_.b, t); }
  HRESULT setTextB(BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT reserved37() override { return vp::kE_NOTIMPL; }
  HRESULT getTrigger(IUnknown**) override { return vp::kE_NOTIMPL; }

 private:
  static HRESULT Out(const std::wstring& text, BSTR* out) {
    *out = vp::SysAllocString(text.c_str());
    return vp::kS_OK;
  }
  FakeTaskRecord r_;
};

class FakeTaskEnum : public Fake<IZebTaskEnum> {
 public:
  FakeTaskEnum(std::vector<std::wstring> ids, Recorder& r) : ids_(std::move(ids)), r_(r) {}
  HRESULT reserved7() override { return vp::kE_NOTIMPL; }
  HRESULT reserved8() override { return vp::kE_NOTIMPL; }
  HRESULT close() override {
    r_.Add(9, {});
    return vp::kS_OK;
  }
  HRESULT first(BSTR* id) override { return Next(10, id); }
  HRESULT next(BSTR* id) override { return Next(11, id); }

 private:
  HRESULT Next(int slot, BSTR* id) {
    r_.Add(slot, {});
    if (at_ >= ids_.size()) return vp::kS_FALSE;
    *id = vp::SysAllocString(ids_[at_++].c_str());
    return vp::kS_OK;
  }
  std::vector<std::wstring> ids_;
  std::size_t at_ = 0;
  Recorder& r_;
};

class FakeScheduler : public Fake<IZebScheduler> {
 public:
  static inline std::map<std::wstring, FakeTaskRecord> tasks;
  static inline Recorder* recorder = nullptr;
  static inline HRESULT deleteResult = 0;
  static inline bool enumerates = true;
  HRESULT addTask(BSTR) override { return vp::kE_NOTIMPL; }
  HRESULT createTask(BSTR*, IZebTask**) override { return vp::kE_NOTIMPL; }
  HRESULT getTask(BSTR id, IZebTask** task) override {
    *task = nullptr;
    const auto it = tasks.find(W(id));
    if (it == tasks.end()) return vp::kE_FAIL;
    *task = new FakeTask(it->second);
    return vp::kS_OK;
  }
  HRESULT reserved10() override { return vp::kE_NOTIMPL; }
  HRESULT deleteTask(BSTR id, BSTR key) override {
    if (recorder != nullptr) recorder->Add(11, {W(id), W(key)});
    return deleteResult;
  }
  HRESULT enumTasks(IZebTaskEnum** out) override {
    *out = nullptr;
    if (!enumerates) return vp::kE_FAIL;
    std::vector<std::wstring> ids;
    for (const auto& t : tasks) ids.push_back(t.first);
    *out = new FakeTaskEnum(ids, *recorder);
    return vp::kS_OK;
  }
  HRESULT reserved13() override { return vp::kE_NOTIMPL; }
  HRESULT findTask(BSTR, BSTR, IZebTask**) override { return vp::kE_NOTIMPL; }
  HRESULT reserved15() override { return vp::kE_NOTIMPL; }
  HRESULT readValueA(BSTR, std::int32_t*) override { return vp::kE_NOTIMPL; }
  HRESULT reserved17() override { return vp::kE_NOTIMPL; }
  HRESULT reserved18() override { return vp::kE_NOTIMPL; }
  HRESULT reserved19() override { return vp::kE_NOTIMPL; }
  HRESULT readValueB(BSTR, std::int32_t*) override { return vp::kE_NOTIMPL; }
  HRESULT readValueC(BSTR, std::int32_t*) override { return vp::kE_NOTIMPL; }
};
class FakeLogging : public Fake<IZebLogging> {};

class FakeUpdater : public Fake<IZebUpdater> {
 public:
  explicit FakeUpdater(Recorder& r) : r_(r) {}
  HRESULT result = 0;
  HRESULT stateResult = 0;
  bool writeState = true;
  std::int32_t state = 10;

  HRESULT passPluginText(BSTR k, BSTR t) override { return Rec(7, {W(k), W(t)}); }
  HRESULT runUpdateNow(BSTR k, std::int32_t v, bool f) override {
    return Rec(8, {W(k), std::to_wstring(v), f ? L"true" : L"false"});
  }
  HRESULT stopUpdate() override { return Rec(9, {}); }
  HRESULT reserved10() override { return vp::kE_NOTIMPL; }
  HRESULT getUpdateState(std::int32_t* s) override {
    r_.Add(11, {});
    if (writeState && s != nullptr) *s = state;
    return stateResult;
  }
  HRESULT reserved12() override { return vp::kE_NOTIMPL; }
  HRESULT reserved13() override { return vp::kE_NOTIMPL; }
  HRESULT reserved14() override { return vp::kE_NOTIMPL; }
  HRESULT reserved15() override { return vp::kE_NOTIMPL; }
  HRESULT reserved16() override { return vp::kE_NOTIMPL; }
  HRESULT reserved17() override { return vp::kE_NOTIMPL; }
  HRESULT passText(BSTR t) override { return Rec(18, {W(t)}); }
  HRESULT passPluginPair(BSTR k, BSTR a, BSTR e, BSTR b) override {
    return Rec(19, {W(k), W(a), W(e), W(b)});
  }
  HRESULT callUpdater() override { return Rec(20, {}); }
  HRESULT readValue(std::int32_t* v) override {
    r_.Add(21, {});
    if (writeState && v != nullptr) *v = state;
    return stateResult;
  }
  HRESULT passPluginContext(BSTR k, std::int32_t v) override {
    return Rec(22, {W(k), std::to_wstring(v)});
  }
  HRESULT reserved23() override { return vp::kE_NOTIMPL; }
  HRESULT reserved24() override { return vp::kE_NOTIMPL; }
  HRESULT passPluginTexts(BSTR k, BSTR a, BSTR b, BSTR c, BSTR d) override {
    return Rec(25, {W(k), W(a), W(b), W(c), W(d)});
  }
  HRESULT setPluginSetting(BSTR k, BSTR s, BSTR n, BSTR v) override {
    return Rec(26, {W(k), W(s), W(n), W(v)});
  }

 private:
  HRESULT Rec(int slot, std::vector<std::wstring> args) {
    r_.Add(slot, std::move(args));
    return result;
  }
  Recorder& r_;
};

class FakeFactory : public Fake<IZebClassFactory> {
 public:
  explicit FakeFactory(Recorder& r) : r_(r) {}
  std::wstring missing;  // the interface it does not give
  HRESULT callbackResult = 0;
  FakeUpdater* updater = nullptr;  // the one handed out
  IFrameworkCallback* callback = nullptr;

  HRESULT getInterface(BSTR name, BSTR iid, IUnknown** out) override {
    r_.Add(7, {W(name), W(iid)});
    *out = nullptr;
    if (W(name) == missing) return vp::kE_NOINTERFACE;
    if (W(name) == L"Scheduler") *out = new FakeScheduler();
    if (W(name) == L"Logging") *out = new FakeLogging();
    if (W(name) == L"Updater") *out = updater = new FakeUpdater(r_);
    return vp::kS_OK;
  }
  HRESULT getFrameworkValue(std::int32_t* v) override {
    r_.Add(8, {});
    *v = 77;
    return vp::kS_OK;
  }
  HRESULT registerCallback(IFrameworkCallback* c) override {
    r_.Add(9, {});
    if (vp::Failed(callbackResult)) return callbackResult;
    c->AddRef();
    callback = c;
    return vp::kS_OK;
  }

 protected:
  ~FakeFactory() override {
    if (callback != nullptr) callback->Release();
  }

 private:
  Recorder& r_;
};

class ComWrapperTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    ASSERT_GE(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded), 0);
  }
  void TearDown() override {
    vp::CoUninitialize();
    RefreshTest::TearDown();
  }
  // A wrapper bound to a fake factory; the text it wrote to standard output.
  ZebWrapImp* Bound(FakeFactory* factory, bool& ok, std::string& out) {
    auto* w = new ZebWrapImp(L"VEXAUPDT1000");
    testing::internal::CaptureStdout();
    ok = w->bindFactory(factory);
    out = testing::internal::GetCapturedStdout();
    return w;
  }
  void PluginKey(const std::wstring& name) {
    SetValue(L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\" + name, L"x", vp::Dword{1});
  }
  Recorder r_;
};

TEST_F(ComWrapperTest, BindingFailuresWriteTheirLines) {
  struct Case {
    std::wstring missing;
    HRESULT callbackResult;
    const char* out;
  } cases[] = {{L"", vp::kE_FAIL, "ERROR: Unable to register ZEB callback.\n"},
               {L"Scheduler", 0, "ERROR: Unable to instantiate ZEB scheduler interface.\n"},
               {L"Logging", 0, ""},
               {L"Updater", 0, ""}};
  for (const Case& c : cases) {
    auto* factory = new FakeFactory(r_);
    factory->missing = c.missing;
    factory->callbackResult = c.callbackResult;
    bool ok = true;
    std::string out;
    ZebWrapImp* w = Bound(factory, ok, out);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, c.out);
    w->release();
  }
  // No registered class at all.
  auto* w = new ZebWrapImp(L"VEXAUPDT1000");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w->initialize());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Unable to instantiate ZEB class factory.\n");
  w->release();
  auto* empty = new ZebWrapImp(L"");
  EXPECT_FALSE(empty->initialize());
  empty->release();
}

TEST_F(ComWrapperTest, InterfacesAreAskedByNameAndBracedIid) {
  auto* factory = new FakeFactory(r_);
  bool ok = false;
  std::string out;
  ZebWrapImp* w = Bound(factory, ok, out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, "");
  ASSERT_EQ(r_.calls.size(), 4u);
  EXPECT_EQ(r_.calls[0].first, 9);
  EXPECT_EQ(r_.calls[1].second,
            (std::vector<std::wstring>{L"Scheduler", L"{846BEF02-7F37-43B4-80DA-C763F782EE93}"}));
  EXPECT_EQ(r_.calls[2].second,
            (std::vector<std::wstring>{L"Logging", L"{AAECF2D2-CBCF-4022-AC8B-013B63731985}"}));
  EXPECT_EQ(r_.calls[3].second,
            (std::vector<std::wstring>{L"Updater", L"{A33F52E5-9F67-459C-95D3-8420B50E7183}"}));
  // The callback answers its own interfaces only.
  void* q = nullptr;
  EXPECT_EQ(factory->callback->QueryInterface(vp::ComGuidFromText(kIID_IZebUpdater), &q),
            vp::kE_NOINTERFACE);
  EXPECT_EQ(factory->callback->QueryInterface(vp::ComGuidFromText(kIID_IFrameworkCallback), &q),
            vp::kS_OK);
  static_cast<IFrameworkCallback*>(q)->Release();
  EXPECT_EQ(factory->callback->notify(), vp::kS_OK);
  EXPECT_EQ(factory->callback->GetTypeInfoCount(nullptr), vp::kE_NOTIMPL);
  w->release();
}

TEST_F(ComWrapperTest, PluginKeyNameTable) {
  struct Case {
    std::vector<std::wstring> keys;
    const wchar_t* expected;
  } cases[] = {{{L"VEXAUPDT1000"}, L"VEXAUPDT1000"},
               {{L"vexaupdt1000"}, L"vexaupdt1000"},
               {{L"KVRFRSH_3000", L"VEXAUPDT1000_Extra"}, L"VEXAUPDT1000_Extra"},
               {{L"KVRFRSH_3000"}, L"VEXAUPDT1000"},
               {{}, L"VEXAUPDT1000"}};
  for (const Case& c : cases) {
    for (const wchar_t* k : {L"VEXAUPDT1000", L"KVRFRSH_3000", L"VEXAUPDT1000_Extra"})
      (void)vp::DeleteRegistryKey(
          vp::RegistryRoot::LocalMachine,
          std::wstring(L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\") + k,
          vp::RegistryView::Default);
    for (const auto& k : c.keys) PluginKey(k);
    auto* w = new ZebWrapImp(L"VEXAUPDT1000");
    EXPECT_EQ(w->pluginKeyName(), c.expected);
    w->release();
  }
}

TEST_F(ComWrapperTest, UpdaterSlotsCarryBstrArgumentsAndStateOnlyOnSuccess) {
  PluginKey(L"vexaUPDT1000");
  auto* factory = new FakeFactory(r_);
  bool ok = false;
  std::string out;
  ZebWrapImp* w = Bound(factory, ok, out);
  ASSERT_TRUE(ok);
  r_.calls.clear();
  EXPECT_EQ(
      w->setPluginSetting(L"SelectiveUpdateOptions", L"SelectiveClientUpdateList", L"VEXAPROD1000"),
      0);
  EXPECT_EQ(w->runUpdateNow(true), 0);
  ASSERT_EQ(r_.calls.size(), 3u);
  EXPECT_EQ(r_.calls[0].first, 26);
  EXPECT_EQ(r_.calls[0].second,
            (std::vector<std::wstring>{L"vexaUPDT1000", L"SelectiveUpdateOptions",
                                       L"SelectiveClientUpdateList", L"VEXAPROD1000"}));
  EXPECT_EQ(r_.calls[1].first, 8);  // the framework value first
  EXPECT_EQ(r_.calls[2].second, (std::vector<std::wstring>{L"vexaUPDT1000", L"77", L"true"}));

  // A failing server that writes nothing: the caller's int is untouched.
  std::int32_t state = 123;
  factory->updater->stateResult = vp::kE_FAIL;
  factory->updater->writeState = false;
  EXPECT_EQ(w->getUpdateState(&state), vp::kE_FAIL);
  EXPECT_EQ(state, 123);
  // A failing server that did write: still not copied.
  factory->updater->writeState = true;
  factory->updater->state = 1;
  EXPECT_EQ(w->getUpdateState(&state), vp::kE_FAIL);
  EXPECT_EQ(state, 123);
  factory->updater->stateResult = vp::kS_OK;
  EXPECT_EQ(w->getUpdateState(&state), 0);
  EXPECT_EQ(state, 1);
  r_.calls.clear();
  EXPECT_EQ(w->getUpdateState(nullptr), 0);  // still asks the server
  EXPECT_EQ(r_.calls.size(), 1u);

  // The pass-throughs, with their HRESULT unchanged.
  factory->updater->result = static_cast<HRESULT>(0x80001234u);
  r_.calls.clear();
  EXPECT_EQ(w->passToUpdater(L"t"), factory->updater->result);
  EXPECT_EQ(w->passPluginTextToUpdater(L"p"), factory->updater->result);
  EXPECT_EQ(w->passPluginTextsToUpdater(L"a", L"b", L"c", L"d"), factory->updater->result);
  EXPECT_EQ(w->passPluginPairToUpdater(L"first", L"second"), factory->updater->result);
  EXPECT_EQ(w->passPluginContextToUpdater(), factory->updater->result);
  EXPECT_EQ(w->callUpdater(), factory->updater->result);
  EXPECT_EQ(w->stopUpdate(), factory->updater->result);
  std::vector<std::pair<int, std::vector<std::wstring>>> expected = {
      {18, {L"t"}},
      {7, {L"vexaUPDT1000", L"p"}},
      {25, {L"vexaUPDT1000", L"a", L"b", L"c", L"d"}},
      {19, {L"vexaUPDT1000", L"first", L"", L"second"}},
      {8, {}},
      {22, {L"vexaUPDT1000", L"77"}},
      {20, {}},
      {9, {}}};
  EXPECT_EQ(r_.calls, expected);
  w->release();
}

TEST_F(ComWrapperTest, TaskIteratorAndDeleteTask) {
  auto* factory = new FakeFactory(r_);
  bool ok = false;
  std::string out;
  ZebWrapImp* w = Bound(factory, ok, out);
  ASSERT_TRUE(ok);
  FakeScheduler::recorder = &r_;
  FakeScheduler::tasks = {
      {L"1", {L"VEXAUPDT1000", L"VEXAUPDT1000", L"a1", L"b1"}},
      {L"2", {L"OTHER", L"VEXAUPDT1000", L"a2", L"b2"}},
      {L"3", {L"vexaupdt1000", L"VEXAUPDT1000_Extra", L"a3", L"b3"}},
      {L"4", {L"VEXAUPDT1000", L"KVRFRSH_3000", L"a4", L"b4"}},
  };
  r_.calls.clear();
  ZebTaskIterator* it = w->createTaskIterator(L"VEXAUPDT1000");
  ASSERT_NE(it, nullptr);
  wchar_t id[2], b[8], a[8];
  ASSERT_TRUE(it->next(id, 2, b, 8, a, 8));
  EXPECT_STREQ(id, L"1");
  EXPECT_STREQ(b, L"b1");
  EXPECT_STREQ(a, L"a1");
  ASSERT_TRUE(it->next(id, 2, b, 8, a, 8));
  EXPECT_STREQ(id, L"3");
  EXPECT_STREQ(a, L"a3");
  EXPECT_FALSE(it->next(id, 2, b, 8, a, 8));
  it->release();  // closes the enumeration first
  std::vector<int> slots;
  for (const auto& c : r_.calls) slots.push_back(c.first);
  EXPECT_EQ(slots, (std::vector<int>{10, 11, 11, 11, 11, 9}));

  FakeScheduler::enumerates = false;
  EXPECT_EQ(w->createTaskIterator(L"VEXAUPDT1000"), nullptr);
  FakeScheduler::enumerates = true;

  r_.calls.clear();
  EXPECT_TRUE(w->deleteTask(L"{T}"));
  ASSERT_EQ(r_.calls.size(), 1u);
  EXPECT_EQ(r_.calls[0].second, (std::vector<std::wstring>{L"{T}", L"VEXAUPDT1000"}));
  FakeScheduler::deleteResult = vp::kE_FAIL;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w->deleteTask(L"{T}"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Unable to delete ZEB task.\n");
  FakeScheduler::deleteResult = 0;
  FakeScheduler::recorder = nullptr;
  w->release();
}

// ---- the adapter the wait loop sees ----

class FakeCallback : public Telemetry::IZEBUpdate {
 public:
  std::vector<std::string> calls;
  std::int32_t last = -1;
  bool showUpdateDialog(std::int32_t&, const std::wstring&, const std::wstring&,
                        const std::wstring&, std::uint32_t, std::uint32_t,
                        std::int32_t& io) override {
    calls.push_back("showUpdateDialog");
    io = 5;
    return true;
  }
  bool setUpdateProgress(std::int32_t, std::int32_t, const std::wstring& m,
                         std::uint32_t) override {
    calls.push_back("setUpdateProgress " + vp::WideToUtf8(m));
    return true;
  }
  bool setUpdateStateEvent(std::int32_t, std::int32_t, const std::wstring&, const std::wstring&,
                           const std::wstring&, std::int32_t, std::int32_t, const std::wstring& v,
                           const std::wstring&) override {
    calls.push_back("setUpdateStateEvent " + vp::WideToUtf8(v));
    return true;
  }
  bool endUpdateDialog(const std::wstring&, const std::wstring&, const std::wstring&, std::int32_t,
                       std::uint32_t) override {
    calls.push_back("endUpdateDialog");
    return true;
  }
  std::int32_t UpdateNotify(const std::wstring&, const std::wstring&, const std::wstring&,
                            std::int32_t& s) override {
    calls.push_back("UpdateNotify " + std::to_string(s));
    s = 3;
    return 4;
  }
  std::int32_t GetProductInfo(const std::wstring& t, const std::wstring&,
                              std::wstring& v) override {
    calls.push_back("GetProductInfo " + vp::WideToUtf8(t));
    v = L"1.7";
    return 0;
  }
  std::int32_t SetProductInfo(const std::wstring&, const std::wstring&,
                              const std::wstring& v) override {
    calls.push_back("SetProductInfo " + vp::WideToUtf8(v));
    return 6;
  }
  std::int32_t getLastUpdateState() override { return last; }
};

FakeCallback* g_fakeCallback = nullptr;
Telemetry::IZEBUpdate* FindFake() { return g_fakeCallback; }

TEST_F(SinkTest, ServantsForwardEveryMethodOrLogWithoutACallback) {
  Telemetry::IUpdateCallback_Servant_Impl callbackServant;
  Telemetry::IUpdateProgress_Servant_Impl progressServant;
  Telemetry::SetUpdateCallbackFinder(FindFake);
  g_fakeCallback = nullptr;
  std::int32_t state = 26;
  std::wstring value = L"before";
  EXPECT_EQ(callbackServant.UpdateNotify(L"a", L"b", L"c", state), 0);
  EXPECT_EQ(state, 26);
  EXPECT_FALSE(progressServant.setUpdateProgress(1, 2, L"m", 3));
  EXPECT_TRUE(Logged(L"HA_ERROR:\tIZEBUpdate object not registered"));

  FakeCallback fake;
  g_fakeCallback = &fake;
  EXPECT_EQ(callbackServant.UpdateNotify(L"a", L"b", L"c", state), 4);
  EXPECT_EQ(state, 3);  // copied back
  EXPECT_EQ(callbackServant.GetProductInfo(L"Content:rules.lua", L"version", value), 0);
  EXPECT_EQ(value, L"1.7");
  EXPECT_EQ(callbackServant.SetProductInfo(L"t", L"i", L"v"), 6);
  std::int32_t kind = 0, io = 0;
  EXPECT_TRUE(progressServant.showUpdateDialog(kind, L"t", L"m", L"c", 1, 2, io));
  EXPECT_EQ(io, 5);
  EXPECT_TRUE(progressServant.setUpdateProgress(1, 2, L"Grüße %s", 3));
  EXPECT_TRUE(progressServant.setUpdateStateEvent(1, 2, L"p", L"l", L"u", 1, 0, L"1.8", L"d"));
  EXPECT_TRUE(progressServant.endUpdateDialog(L"t", L"m", L"c", 4, 5));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{
                            "UpdateNotify 26", "GetProductInfo Content:rules.lua",
                            "SetProductInfo v", "showUpdateDialog", "setUpdateProgress Grüße %s",
                            "setUpdateStateEvent 1.8", "endUpdateDialog"}));
  EXPECT_TRUE(
      Logged(L"HA_DEBUG:\tIUpdateCallback_Servant_Impl::UpdateNotify - Exiting with "
             L"return value = 4"));
  EXPECT_TRUE(
      Logged(L"HA_DEBUG:\tIUpdateProgress_Servant_Impl::setUpdateProgress - Entered "
             L"with message = Grüße %s, cookie = 3"));
  EXPECT_EQ(callbackServant.isRunning(), 1);
  EXPECT_EQ(progressServant.abort(), 0);
  g_fakeCallback = nullptr;
  Telemetry::SetUpdateCallbackFinder(nullptr);
}

// The four factories in their order; without a runtime the proxy is made
// but no servant can run, so the service is not ready and is stopped again.
TEST_F(SinkTest, UpdateServiceRegistersInOrderAndFailsWithoutARepository) {
  corvane_com::KV::LPC::lpcLogCallbacks().combined = &Telemetry::AgentZEBWrapper::lpcLogCallback;
  {
    Telemetry::UpdateImpl service;
    EXPECT_FALSE(service.serviceReady());
  }
  std::vector<std::wstring> lines;
  for (const auto& l : g_lines) lines.push_back(l.second);
  const std::vector<std::wstring> expected = {
      L"HA_DEBUG:\tUpdateImpl::UpdateImpl - Entered",
      L"HA_DEBUG:\tUpdateImpl::registerService - Entered",
      L"HA_INFO:\tIKVUpdater Client registration with KV successful",
      L"HA_INFO:\tIKVUpdater Servant registration with KV successful",
      L"HA_INFO:\tIUpdateCallback Servant registration with KV successful",
      L"HA_INFO:\tIUpdateProgress Servant registration with KV successful",
      L"HA_DEBUG:\tUpdateImpl::registerService - Exiting with return value = 1",
      L"HA_DEBUG:\tUpdateImpl::startService - Entered",
      L"HA_DEBUG:\tIUpdateCallback_Servant_Impl::IUpdateCallback_Servant_Impl - Entered",
      L"LPC_DEBUG:\tUnable to access LPC repository, please check LPC runtime",
      L"HA_DEBUG:\tIUpdateCallback_Servant_Impl::~IUpdateCallback_Servant_Impl - Entered",
      L"HA_ERROR:\tUnable to run the update callback service",
      L"HA_DEBUG:\tUpdateImpl::startService - Exiting with return value = 0",
      L"HA_DEBUG:\tUpdateImpl::UpdateImpl - Exiting",
      L"HA_DEBUG:\tUpdateImpl::~UpdateImpl - Entered",
      L"HA_DEBUG:\tUpdateImpl::stopService - Entered",
      L"LPC_DEBUG:\tUnable to access LPC repository, please check LPC runtime",
      L"HA_INFO:\tUpdate Progress Service stopped successfully",
      L"LPC_DEBUG:\tUnable to access LPC repository, please check LPC runtime",
      L"HA_INFO:\tUpdate Callback Service stopped successfully",
      L"HA_DEBUG:\tUpdateImpl::stopService - Exiting",
      L"HA_DEBUG:\tUpdateImpl::~UpdateImpl - Exiting",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(SinkTest, FrontWithoutProxyAnswersZero) {
  Telemetry::ZEBUpdater front;
  std::int32_t state = 42;
  EXPECT_EQ(front.getUpdateState(state), 0);
  EXPECT_EQ(state, 42);
  EXPECT_EQ(front.stopUpdate(), 0);
  EXPECT_FALSE(front.addUpdateProductId("VEXAPROD1000"));
  EXPECT_EQ(front.runUpdateNow(1, "VEXAUPDT1000"), 0);
  EXPECT_TRUE(Logged(L"HA_ERROR:\tUpdater Instance not created"));
  EXPECT_TRUE(
      Logged(L"HA_DEBUG:\tZEBUpdater::runUpdateNow - Entered with startedBy = "
             L"VEXAUPDT1000, cookie = 1, isSilent = 1"));
}

TEST_F(SinkTest, RegisterUpdateServiceRefusesNullAndPassphraseCallbackChecksTheBuffer) {
  auto* wrapper = static_cast<Telemetry::AgentZEBWrapper*>(Telemetry::MakeAgentWrapper());
  ASSERT_EQ(Telemetry::AgentZEBWrapper::current(), wrapper);
  EXPECT_FALSE(wrapper->registerUpdateService(nullptr));
  EXPECT_TRUE(Logged(L"HA_ERROR:\tIZEBUpdate object provided is not valid"));
  FakeCallback fake;
  wrapper->setForTesting(nullptr, nullptr, &fake);
  EXPECT_TRUE(wrapper->registerUpdateService(&fake));  // one service only
  EXPECT_TRUE(Logged(L"HA_INFO:\tUpdate Service already registered"));
  wrapper->deregisterUpdateService();  // keeps the callback
  EXPECT_EQ(wrapper->updateCallback(), &fake);
  EXPECT_TRUE(Logged(L"HA_INFO:\tUpdate Service de-registered successfully"));
  wrapper->setForTesting(nullptr, nullptr, nullptr);

  unsigned char buffer[80] = {};
  std::uint32_t size = 63;
  EXPECT_FALSE(Telemetry::AgentZEBWrapper::passPhraseCallback(nullptr, nullptr, buffer, &size));
  EXPECT_TRUE(Logged(L"HA_ERROR:\tZEBWrapper::passPhraseCallback - arg2_size value should be 64"));
  EXPECT_FALSE(Telemetry::AgentZEBWrapper::passPhraseCallback(nullptr, nullptr, nullptr, &size));
  EXPECT_TRUE(
      Logged(L"HA_ERROR:\tZEBWrapper::passPhraseCallback - arg2 is NULL which is not expected"));
  for (unsigned char b : buffer) EXPECT_EQ(b, 0);
  wrapper->release();
  EXPECT_EQ(Telemetry::AgentZEBWrapper::current(), nullptr);
}

TEST_F(SinkTest, AdapterAsksTheSchedulerFirstThenTheFront) {
  ASSERT_GE(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded), 0);
  Recorder r;
  auto* factory = new FakeFactory(r);
  auto* scheduler = new ZebWrapImp(L"VEXAUPDT1000");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(scheduler->bindFactory(factory));
  (void)testing::internal::GetCapturedStdout();
  auto* wrapper = static_cast<Telemetry::AgentZEBWrapper*>(Telemetry::MakeAgentWrapper());
  FakeCallback fake;
  fake.last = 9;
  wrapper->setForTesting(scheduler, nullptr, &fake);

  // With a scheduler: its state, error 0 even when it fails; stop gives 0.
  factory->updater->state = 10;
  std::int32_t state = -1;
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(state, 10);
  factory->updater->stateResult = vp::kE_FAIL;
  factory->updater->writeState = false;
  state = -1;
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(state, -1);
  factory->updater->result = vp::kE_FAIL;
  EXPECT_EQ(wrapper->stopUpdate(), 0);
  EXPECT_EQ(wrapper->runUpdateNow("VEXAPROD1000", 7, vp::Event::Create(true, false)), vp::kE_FAIL);
  EXPECT_EQ(wrapper->getLastUpdateState(), 9);

  // Without one: the LPC front's codes (no proxy here: 0, state kept).
  Telemetry::ZEBUpdater* front = new Telemetry::ZEBUpdater();
  wrapper->setForTesting(nullptr, front, &fake);
  state = 55;
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(state, 55);
  EXPECT_EQ(wrapper->stopUpdate(), 0);
  EXPECT_EQ(wrapper->runUpdateNow("VEXAPROD1000", 7, vp::Event::Create(true, false)), 0);
  EXPECT_TRUE(
      Logged(L"HA_DEBUG:\tZEBUpdater::addUpdateProductId - Entered with productId = "
             L"VEXAPROD1000"));
  // Neither: 0.
  wrapper->setForTesting(nullptr, nullptr, nullptr);
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(wrapper->stopUpdate(), 0);
  EXPECT_EQ(wrapper->getLastUpdateState(), -1);
  delete front;
  scheduler->release();
  wrapper->release();
  vp::CoUninitialize();
}

}  // namespace
}  // namespace vexa::refreshtest
