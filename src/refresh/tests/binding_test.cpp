// The updater's agent binding in this process, against in-process fakes of
// the framework COM server and of the update callback: the utilities, the
// update callback, the COM wrapper, the servants and the wrapper's adapter.
#include <algorithm>
#include <atomic>
#include <cwchar>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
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
using Telemetry::ZebTaskSetting;
using Telemetry::ZebTaskSettings;
using Telemetry::ZebWrapImp;

// ---- agent log lines ----

std::mutex g_linesMu;
// Captured (level, text) pairs, guarded by g_linesMu; tests clear the vector directly between
// cases.
std::vector<std::pair<int, std::wstring>> g_lines;

// Matches the AgentLogSink signature so SinkTest can install it with SetAgentLogSink.
void Capture(int level, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_linesMu);
  g_lines.emplace_back(level, text);
}

// Installs Capture for each test and removes it afterwards, so no test's lines reach a sink left
// by another.
class SinkTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    // An updater proxy that an earlier test of the process registered would
    // answer for the fronts this test builds.
    Telemetry::ReleaseUpdaterProxies();
    // Cleared before the sink is installed, so each test starts with no captured lines.
    g_lines.clear();
    Telemetry::SetAgentLogSink(Capture);
  }
  void TearDown() override {
    Telemetry::SetAgentLogSink(nullptr);
    RefreshTest::TearDown();
  }
  // Matches a whole line, prefix included; a line that only contains text does not count.
  static bool Logged(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(g_linesMu);
    for (const auto& l : g_lines)
      if (l.second == text) return true;
    return false;
  }
};

// Checks each level's prefix, including out-of-range levels 7 and -1, which fall to DEBUG. It also
// checks that the text passes through formatting only once.
TEST_F(SinkTest, PrintAgentMessageKeepsPercentAndUtf8AndNamesTheLevel) {
  struct Case {
    int level;
    const char* prefix;
  } cases[] = {{0, "HA_ERROR:\t"}, {1, "HA_WARNING:\t"}, {2, "HA_INFO:\t"},
               {3, "HA_DEBUG:\t"}, {7, "HA_DEBUG:\t"},   {-1, "HA_DEBUG:\t"}};
  for (const Case& c : cases) {
    g_lines.clear();
    // "%s and %d%%" with ("Grüße 100%", 5) gives "Grüße 100% and 5%": the argument's "%" is not
    // reinterpreted, "%%" gives one "%", and the UTF-8 text comes out as the same wide characters.
    Telemetry::printAgentMessage(c.level, "%s and %d%%", "Grüße 100%", 5);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, c.level);
    EXPECT_EQ(g_lines[0].second, vp::Utf8ToWide(c.prefix) + L"Grüße 100% and 5%");
  }
  // A format that gives nothing still gives the prefix; no sink drops the line.
  g_lines.clear();
  // An empty message still yields the bare prefix line.
  Telemetry::printAgentMessage(2, "%s", "");
  EXPECT_TRUE(Logged(L"HA_INFO:\t"));
  // With the sink removed, the next line is dropped, so the count stays at the one line from
  // before.
  Telemetry::SetAgentLogSink(nullptr);
  Telemetry::printAgentMessage(0, "dropped");
  EXPECT_EQ(g_lines.size(), 1u);
}

// Types 0 to 3 map to levels 3 down to 0 with matching LPC prefixes, type 4 maps to INFO, and
// types 5 and 6 map to DEBUG. The "%s" in the text comes out literally.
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
    // Called as a static function, so no wrapper instance is needed.
    Telemetry::AgentZEBWrapper::lpcLogCallback(c.type, L"x %s");
    ASSERT_EQ(g_lines.size(), 1u) << c.type;
    EXPECT_EQ(g_lines[0].first, c.level) << c.type;
    EXPECT_EQ(g_lines[0].second, c.text) << c.type;
  }
}

TEST(UpdaterUtilsTest, WideTextHelpers) {
  // Case-insensitive: the lower-case text starts with the upper-case prefix, so the result is 0.
  EXPECT_EQ(Telemetry::startsWithNoCase(L"vexaupdt1000-extra", L"VEXAUPDT1000"), 0);
  EXPECT_EQ(Telemetry::startsWithNoCase(L"anything", nullptr), 0);
  EXPECT_EQ(Telemetry::startsWithNoCase(L"anything", L""), 0);
  EXPECT_NE(Telemetry::startsWithNoCase(L"VEXA", L"VEXAUPDT"), 0);
  // A null text counts as empty, so any non-empty prefix fails.
  EXPECT_NE(Telemetry::startsWithNoCase(nullptr, L"V"), 0);
  EXPECT_LT(Telemetry::startsWithNoCase(L"A", L"B"), 0);
  EXPECT_GT(Telemetry::startsWithNoCase(L"C", L"B"), 0);

  // Nine characters in ten slots: already full, so nothing is appended.
  wchar_t nine[10] = L"123456789";
  Telemetry::appendBounded(nine, 10, L"abc");
  EXPECT_STREQ(nine, L"123456789");
  // "ab" leaves room for 5 of the 8 source characters, giving "abcdefg".
  wchar_t room[8] = L"ab";
  Telemetry::appendBounded(room, 8, L"cdefghij");
  EXPECT_STREQ(room, L"abcdefg");
  // A null source only re-terminates the destination.
  Telemetry::appendBounded(room, 8, nullptr);
  EXPECT_STREQ(room, L"abcdefg");
  Telemetry::appendBounded(nullptr, 8, L"x");  // nothing happens
  // Capacity 0 writes nothing, not even a terminator.
  wchar_t zero[2] = L"q";
  Telemetry::appendBounded(zero, 0, L"x");
  EXPECT_STREQ(zero, L"q");

  // The copy is freed with delete[], matching duplicateWide's new[].
  EXPECT_EQ(Telemetry::duplicateWide(nullptr), nullptr);
  wchar_t* copy = Telemetry::duplicateWide(L"Grüße");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, L"Grüße");
  delete[] copy;
  EXPECT_EQ(Telemetry::LpcExceptionText("boom"), "LPCException exception caught = boom");
}

// ---- update callback ----

TEST(UpdateCallbackTest, NotificationsKeepNineAndSetTheEventOnTwentySix) {
  // A fresh callback reports -1 until a state-9 notice arrives.
  Telemetry::ZEBUpdateCallback callback;
  EXPECT_EQ(callback.getLastUpdateState(), -1);
  std::int32_t state = 26;
  // State 26 with no event installed changes neither the result nor the last state.
  EXPECT_EQ(callback.UpdateNotify(L"t", L"e", L"m", state), 0);  // no event yet: nothing
  EXPECT_EQ(callback.getLastUpdateState(), -1);

  const vp::EventHandle event = vp::Event::Create(true, false);
  callback.setUpdateCompleteEvent(event);
  state = 9;
  // State 9 is recorded but leaves the caller's state untouched and does not set the event.
  EXPECT_EQ(callback.UpdateNotify(L"t", L"e", L"m", state), 0);
  EXPECT_EQ(state, 9);
  EXPECT_FALSE(event->IsSet());
  state = 26;
  EXPECT_EQ(callback.UpdateNotify(L"t", L"e", L"m", state), 0);
  EXPECT_TRUE(event->IsSet());
  EXPECT_EQ(callback.getLastUpdateState(), 9);
  // Any other state leaves the recorded 9 in place.
  state = 1;
  (void)callback.UpdateNotify(L"t", L"e", L"m", state);
  EXPECT_EQ(callback.getLastUpdateState(), 9);  // only ever -1 to 9
}

// Once the running update's software identifier is known, the failure and
// completion notices of the product's other identifier change nothing; those
// of its own, and of update types that name no identifier, count.
TEST(UpdateCallbackTest, NoticesOfTheOtherSoftwareIdChangeNothing) {
  // After the running identifier is set, notices for VEXACONT1000 are ignored, while notices for
  // VEXAPROD1000 and for the unlisted type "t" still take effect.
  Telemetry::ZEBUpdateCallback callback;
  const vp::EventHandle event = vp::Event::Create(true, false);
  callback.setUpdateCompleteEvent(event);
  callback.setRunningSoftwareId("VEXAPROD1000");
  std::int32_t state = 9;
  EXPECT_EQ(callback.UpdateNotify(L"VEXACONT1000", L"e", L"m", state), 0);
  state = 26;
  EXPECT_EQ(callback.UpdateNotify(L"VEXACONT1000", L"e", L"m", state), 0);
  EXPECT_EQ(callback.getLastUpdateState(), -1);
  EXPECT_FALSE(event->IsSet());
  for (const wchar_t* own : {L"VEXAPROD1000", L"t"}) {
    // Reset so each pass checks only its own notice.
    event->Reset();
    state = 26;
    EXPECT_EQ(callback.UpdateNotify(own, L"e", L"m", state), 0);
    EXPECT_TRUE(event->IsSet());
  }
  // A state-9 notice for the running identifier is recorded.
  state = 9;
  EXPECT_EQ(callback.UpdateNotify(L"VEXAPROD1000", L"e", L"m", state), 0);
  EXPECT_EQ(callback.getLastUpdateState(), 9);
}

// Uses SinkTest so the callback's log lines go to Capture rather than to another sink.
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
  // Guards calls.
  std::mutex mu;
  std::vector<std::pair<int, std::vector<std::wstring>>> calls;
  // Stores the slot number with the text arguments, in call order.
  void Add(int slot, std::vector<std::wstring> args) {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(slot, std::move(args));
  }
};

// Checks that the length prefix agrees with wcslen, which a plain wide pointer without a BSTR
// header would not reliably do. A null BSTR reads as "<null>".
std::wstring W(BSTR b) {
  EXPECT_EQ(vp::SysStringLen(b), b == nullptr ? 0u : std::wcslen(b));
  return b == nullptr ? L"<null>" : std::wstring(b, vp::SysStringLen(b));
}

// Base for the server fakes. QueryInterface refuses everything; reference counting comes from
// CountedObject.
template <typename Interface>
class Fake : public vp::CountedObject<Interface> {
 public:
  HRESULT QueryInterface(const ComGuid&, void** out) override {
    *out = nullptr;
    return vp::kE_NOINTERFACE;
  }
};

// One stored task: owner, plugin key, texts a and b, and settings keyed by "section/key".
struct FakeTaskRecord {
  std::wstring owner, key, a, b;
  std::map<std::wstring, std::wstring> settings;  // "section/key" to value
  // When false, getTrigger succeeds but hands out null.
  bool hasTrigger = true;
};

// The task calls of the scheduler, its tasks and triggers, as "object slot
// arguments"; a call named in `failing` answers E_FAIL after being recorded.
struct TaskServer {
  // Static so tasks and triggers made deep inside the fake scheduler report to the same log. A
  // call is recorded only while recording is true.
  static inline std::vector<std::wstring> calls;
  static inline std::set<std::wstring> failing;
  static inline bool recording = false;
  static inline int live = 0;  // tasks and triggers not yet released
  // Records "object slot" plus any arguments. A failure is chosen by "object slot" alone, so one
  // entry fails that slot for all arguments.
  static HRESULT Call(const std::wstring& object, int slot, const std::wstring& args = L"") {
    const std::wstring name = object + L" " + std::to_wstring(slot);
    if (recording) calls.push_back(args.empty() ? name : name + L" " + args);
    return failing.count(name) != 0 ? vp::kE_FAIL : vp::kS_OK;
  }
  // Also turns recording on, so calls made during fixture setup are not listed.
  static void Reset() {
    calls.clear();
    failing.clear();
    recording = true;
  }
};

// Booleans print as 1 or 0, which gives expected strings such as "task 9 1".
std::wstring Text(bool v) { return v ? L"1" : L"0"; }
std::wstring Text(std::int32_t v) { return std::to_wstring(v); }
std::wstring Text(std::uint16_t v) { return std::to_wstring(v); }

// Each getter writes a distinct value before returning the recorded result, so a test can tell a
// value that was taken from one that was discarded. Each setter's slot is one past its getter.
class FakeTrigger : public Fake<IZebTrigger> {
 public:
  FakeTrigger() { ++TaskServer::live; }
  HRESULT getValue1(bool* v) override { return Get(7, v, true); }
  HRESULT setValue1(bool v) override { return Set(8, v); }
  HRESULT reserved9() override { return vp::kE_NOTIMPL; }
  HRESULT getValue2(std::uint16_t* v) override { return Get(10, v, std::uint16_t{102}); }
  HRESULT setValue2(std::uint16_t v) override { return Set(11, v); }
  HRESULT getValue3(std::uint16_t* v) override { return Get(12, v, std::uint16_t{103}); }
  HRESULT setValue3(std::uint16_t v) override { return Set(13, v); }
  HRESULT getValue4(std::uint16_t* v) override { return Get(14, v, std::uint16_t{104}); }
  HRESULT setValue4(std::uint16_t v) override { return Set(15, v); }
  HRESULT getValue5(std::uint16_t* v) override { return Get(16, v, std::uint16_t{105}); }
  HRESULT setValue5(std::uint16_t v) override { return Set(17, v); }
  HRESULT getValue6(std::uint16_t* v) override { return Get(18, v, std::uint16_t{106}); }
  HRESULT setValue6(std::uint16_t v) override { return Set(19, v); }
  HRESULT getValue7(std::uint16_t* v) override { return Get(20, v, std::uint16_t{107}); }
  HRESULT setValue7(std::uint16_t v) override { return Set(21, v); }
  HRESULT getValue8(std::uint16_t* v) override { return Get(22, v, std::uint16_t{108}); }
  HRESULT setValue8(std::uint16_t v) override { return Set(23, v); }
  HRESULT getValue9(std::uint16_t* v) override { return Get(24, v, std::uint16_t{109}); }
  HRESULT setValue9(std::uint16_t v) override { return Set(25, v); }
  HRESULT getValue10(std::int32_t* v) override { return Get(26, v, 1010); }
  HRESULT setValue10(std::int32_t v) override { return Set(27, v); }
  HRESULT getValue11(std::int32_t* v) override { return Get(28, v, 1011); }
  HRESULT setValue11(std::int32_t v) override { return Set(29, v); }
  HRESULT getValue12(std::int32_t* v) override { return Get(30, v, 1012); }
  HRESULT setValue12(std::int32_t v) override { return Set(31, v); }
  HRESULT getValue13(std::int32_t* v) override { return Get(32, v, 1013); }
  HRESULT setValue13(std::int32_t v) override { return Set(33, v); }
  HRESULT getValue14(std::int32_t* v) override { return Get(34, v, 1014); }
  HRESULT setValue14(std::int32_t v) override { return Set(35, v); }
  HRESULT getValue15(std::int32_t* v) override { return Get(36, v, 1015); }
  HRESULT setValue15(std::int32_t v) override { return Set(37, v); }
  HRESULT getValue16(std::int32_t* v) override { return Get(38, v, 1016); }
  HRESULT setValue16(std::int32_t v) override { return Set(39, v); }
  HRESULT getValue17(std::int32_t* v) override { return Get(40, v, 1017); }
  HRESULT setValue17(std::int32_t v) override { return Set(41, v); }
  HRESULT getValue18(std::int32_t* v) override { return Get(42, v, 1018); }
  HRESULT setValue18(std::int32_t v) override { return Set(43, v); }
  HRESULT getValue19(std::int32_t* v) override { return Get(44, v, 1019); }
  HRESULT setValue19(std::int32_t v) override { return Set(45, v); }
  HRESULT getValue20(bool* v) override { return Get(46, v, false); }
  HRESULT setValue20(bool v) override { return Set(47, v); }
  HRESULT getValue22(std::int32_t* v) override { return Get(48, v, 1022); }
  HRESULT setValue22(std::int32_t v) override { return Set(49, v); }
  HRESULT getValue23(std::int32_t* v) override { return Get(50, v, 1023); }
  HRESULT setValue23(std::int32_t v) override { return Set(51, v); }
  HRESULT getValue24(std::int32_t* v) override { return Get(52, v, 1024); }
  HRESULT setValue24(std::int32_t v) override { return Set(53, v); }
  HRESULT getValue25(std::int32_t* v) override { return Get(54, v, 1025); }
  HRESULT setValue25(std::int32_t v) override { return Set(55, v); }
  HRESULT getValue26(std::int32_t* v) override { return Get(56, v, 1026); }
  HRESULT setValue26(std::int32_t v) override { return Set(57, v); }
  HRESULT getValue27(std::int32_t* v) override { return Get(58, v, 1027); }
  HRESULT setValue27(std::int32_t v) override { return Set(59, v); }
  HRESULT getValue28(std::int32_t* v) override { return Get(60, v, 1028); }
  HRESULT setValue28(std::int32_t v) override { return Set(61, v); }
  HRESULT getValue29(std::int32_t* v) override { return Get(62, v, 1029); }
  HRESULT setValue29(std::int32_t v) override { return Set(63, v); }
  HRESULT getValue30(std::int32_t* v) override { return Get(64, v, 1030); }
  HRESULT setValue30(std::int32_t v) override { return Set(65, v); }
  HRESULT getValue31(std::int32_t* v) override { return Get(66, v, 1031); }
  HRESULT setValue31(std::int32_t v) override { return Set(67, v); }
  // Value 21 sits at slots 68 and 69, after value 31, so TriggerGetterSlots places 68 between 46
  // and 48 to follow the wrapper's read order.
  HRESULT getValue21(bool* v) override { return Get(68, v, true); }
  HRESULT setValue21(bool v) override { return Set(69, v); }

 private:
  // Private so the fake is freed only through Release; the count of live objects drops here.
  ~FakeTrigger() override { --TaskServer::live; }
  // Writes out before the recorded result, as a failing server might.
  template <typename T>
  static HRESULT Get(int slot, T* out, T value) {
    *out = value;
    return TaskServer::Call(L"trigger", slot);
  }
  template <typename T>
  static HRESULT Set(int slot, T value) {
    return TaskServer::Call(L"trigger", slot, Text(value));
  }
};

class FakeTask : public Fake<IZebTask> {
 public:
  // Works on a copy of the stored record, so writes through the task never change
  // FakeScheduler::tasks.
  explicit FakeTask(FakeTaskRecord r) : r_(std::move(r)) { ++TaskServer::live; }
  HRESULT reserved7() override { return vp::kE_NOTIMPL; }
  HRESULT getEnabled(bool* v) override { return Get(8, v, true); }
  HRESULT setEnabled(bool v) override { return Set(9, Text(v)); }
  HRESULT reserved10() override { return vp::kE_NOTIMPL; }
  HRESULT getNumber(std::int32_t* v) override { return Get(11, v, 7); }
  HRESULT setNumber(std::int32_t v) override { return Set(12, Text(v)); }
  HRESULT getFlag(bool* v) override { return Get(13, v, true); }
  HRESULT setFlag(bool v) override { return Set(14, Text(v)); }
  HRESULT reserved15() override { return vp::kE_NOTIMPL; }
  HRESULT reserved16() override { return vp::kE_NOTIMPL; }
  HRESULT getCount(std::int32_t* v) override { return Get(17, v, 3); }
  HRESULT setCount(std::int32_t v) override { return Set(18, Text(v)); }
  HRESULT reserved19() override { return vp::kE_NOTIMPL; }
  HRESULT setPattern(BSTR t) override { return Set(20, W(t)); }
  HRESULT getTextA(BSTR* t) override { return Out(21, r_.a, t); }
  HRESULT setTextA(BSTR t) override { return Set(22, W(t)); }
  HRESULT reserved23() override { return vp::kE_NOTIMPL; }
  HRESULT getOwner(BSTR* t) override { return Out(24, r_.owner, t); }
  HRESULT setOwner(BSTR t) override { return Set(25, W(t)); }
  HRESULT getPluginKey(BSTR* t) override { return Out(26, r_.key, t); }
  HRESULT setPluginKey(BSTR t) override { return Set(27, W(t)); }
  // A missing setting yields a null BSTR with the recorded result, normally success; the wrapper
  // must turn that into an empty string.
  HRESULT getSetting(BSTR s, BSTR k, BSTR* v) override {
    const HRESULT hr = TaskServer::Call(L"task", 28, W(s) + L" " + W(k));
    const auto it = r_.settings.find(W(s) + L"/" + W(k));
    *v = it != r_.settings.end() ? vp::SysAllocString(it->second.c_str()) : nullptr;
    return hr;
  }
  HRESULT setSetting(BSTR s, BSTR k, BSTR v) override {
    return Set(29, W(s) + L" " + W(k) + L" " + W(v));
  }
  HRESULT reserved30() override { return vp::kE_NOTIMPL; }
  HRESULT setTexts(BSTR a, BSTR b, BSTR c) override {
    return Set(31, W(a) + L" " + W(b) + L" " + W(c));
  }
  HRESULT save() override { return TaskServer::Call(L"task", 32); }
  HRESULT reserved33() override { return vp::kE_NOTIMPL; }
  HRESULT reserved34() override { return vp::kE_NOTIMPL; }
  HRESULT getTextB(BSTR* t) override { return Out(35, r_.b, t); }
  HRESULT setTextB(BSTR t) override { return Set(36, W(t)); }
  HRESULT reserved37() override { return vp::kE_NOTIMPL; }
  // With hasTrigger false, the call succeeds but gives null, which the wrapper has to handle.
  HRESULT getTrigger(IZebTrigger** t) override {
    *t = nullptr;
    const HRESULT hr = TaskServer::Call(L"task", 38);
    if (vp::Succeeded(hr) && r_.hasTrigger) *t = new FakeTrigger();
    return hr;
  }

 private:
  ~FakeTask() override { --TaskServer::live; }
  // Getters write their value even when they fail: the wrapper must not
  // take it then.
  template <typename T>
  static HRESULT Get(int slot, T* out, T value) {
    *out = value;
    return TaskServer::Call(L"task", slot);
  }
  static HRESULT Set(int slot, const std::wstring& args) {
    return TaskServer::Call(L"task", slot, args);
  }
  // Allocates the text even when the call fails; the wrapper's OutText frees it either way.
  static HRESULT Out(int slot, const std::wstring& text, BSTR* out) {
    *out = vp::SysAllocString(text.c_str());
    return TaskServer::Call(L"task", slot);
  }
  FakeTaskRecord r_;
};

// Records close as slot 9, first as slot 10 and next as slot 11, and answers S_FALSE after the
// last id.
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
  // Both first and next advance the same cursor, so the wrapper must call first exactly once.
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

// Its tasks are shared static state. enumTasks lists the ids in std::map order, so "1" to "4" come
// out sorted.
class FakeScheduler : public Fake<IZebScheduler> {
 public:
  static inline std::map<std::wstring, FakeTaskRecord> tasks;
  static inline Recorder* recorder = nullptr;
  static inline HRESULT deleteResult = 0;
  static inline bool enumerates = true;
  HRESULT addTask(BSTR id) override { return TaskServer::Call(L"scheduler", 7, W(id)); }
  // Replaces the in/out id with {NEW}, as a server naming its own task would.
  HRESULT createTask(BSTR* id, IZebTask** task) override {
    *task = nullptr;
    const HRESULT hr = TaskServer::Call(L"scheduler", 8, W(*id));
    if (vp::Failed(hr)) return hr;
    vp::SysFreeString(*id);  // the server names the new task
    *id = vp::SysAllocString(L"{NEW}");
    *task = new FakeTask({});
    return hr;
  }
  // Fails for unknown ids, which exercises the iterator's skip and getTask's false return.
  HRESULT getTask(BSTR id, IZebTask** task) override {
    *task = nullptr;
    (void)TaskServer::Call(L"scheduler", 9, W(id));
    const auto it = tasks.find(W(id));
    if (it == tasks.end()) return vp::kE_FAIL;
    *task = new FakeTask(it->second);
    return vp::kS_OK;
  }
  HRESULT reserved10() override { return vp::kE_NOTIMPL; }
  // Writes to both logs when a recorder is set, and answers with deleteResult.
  HRESULT deleteTask(BSTR id, BSTR key) override {
    if (recorder != nullptr) recorder->Add(11, {W(id), W(key)});
    (void)TaskServer::Call(L"scheduler", 11, W(id) + L" " + W(key));
    return deleteResult;
  }
  // Fails when enumerates is false, so createTaskIterator returns null.
  HRESULT enumTasks(IZebTaskEnum** out) override {
    *out = nullptr;
    if (!enumerates) return vp::kE_FAIL;
    std::vector<std::wstring> ids;
    for (const auto& t : tasks) ids.push_back(t.first);
    *out = new FakeTaskEnum(ids, *recorder);
    return vp::kS_OK;
  }
  HRESULT reserved13() override { return vp::kE_NOTIMPL; }
  // Fails when the stored key differs from the one asked, so saveTask treats another plugin's task
  // as missing.
  HRESULT findTask(BSTR id, BSTR key, IZebTask** task) override {
    *task = nullptr;
    const HRESULT hr = TaskServer::Call(L"scheduler", 14, W(id) + L" " + W(key));
    const auto it = tasks.find(W(id));
    if (vp::Failed(hr) || it == tasks.end() || it->second.key != W(key)) return vp::kE_FAIL;
    *task = new FakeTask(it->second);
    return vp::kS_OK;
  }
  HRESULT reserved15() override { return vp::kE_NOTIMPL; }
  HRESULT readValueA(BSTR id, std::int32_t* v) override { return Read(16, id, v, 11); }
  HRESULT reserved17() override { return vp::kE_NOTIMPL; }
  HRESULT reserved18() override { return vp::kE_NOTIMPL; }
  HRESULT reserved19() override { return vp::kE_NOTIMPL; }
  HRESULT readValueB(BSTR id, std::int32_t* v) override { return Read(20, id, v, 12); }
  HRESULT readValueC(BSTR id, std::int32_t* v) override { return Read(21, id, v, 13); }

 private:
  // Writes value even when the call fails; the wrapper must then report 0.
  static HRESULT Read(int slot, BSTR id, std::int32_t* out, std::int32_t value) {
    *out = value;  // written even on failure
    return TaskServer::Call(L"scheduler", slot, W(id));
  }
};
// Has no methods of its own; the wrapper only holds and releases it.
class FakeLogging : public Fake<IZebLogging> {};

// result answers the pass-throughs. stateResult, writeState and state control getUpdateState and
// readValue.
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

// A missing name answers E_NOINTERFACE. The callback registered here keeps a reference until the
// factory's destructor releases it.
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
    // Kept so tests can steer the updater the wrapper received.
    if (W(name) == L"Updater") *out = updater = new FakeUpdater(r_);
    return vp::kS_OK;
  }
  // Always 77; the tests look for that number in runUpdateNow and passPluginContext.
  HRESULT getFrameworkValue(std::int32_t* v) override {
    r_.Add(8, {});
    *v = 77;
    return vp::kS_OK;
  }
  // A failing callbackResult refuses registration and takes no reference.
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
    // Each test gets its own COM initialization, undone in TearDown.
    ASSERT_GE(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded), 0);
  }
  void TearDown() override {
    vp::CoUninitialize();
    RefreshTest::TearDown();
  }
  // A wrapper bound to a fake factory; the text it wrote to standard output.
  ZebWrapImp* Bound(FakeFactory* factory, bool& ok, std::string& out) {
    // The wrapper takes ownership of the factory; the test releases the wrapper.
    auto* w = new ZebWrapImp(L"VEXAUPDT1000");
    testing::internal::CaptureStdout();
    ok = w->bindFactory(factory);
    out = testing::internal::GetCapturedStdout();
    return w;
  }
  // Creates a subkey under the plugins path by writing a value into it.
  void PluginKey(const std::wstring& name) {
    SetValue(L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\" + name, L"x", vp::Dword{1});
  }
  Recorder r_;
};

// Only the callback and scheduler failures print; failures of the logging and updater lookups
// print nothing. Each wrapper is still released after a failed bind.
TEST_F(ComWrapperTest, BindingFailuresWriteTheirLines) {
  struct Case {
    std::wstring missing;
    HRESULT callbackResult;
    const char* out;
  } cases[] = {{L"", vp::kE_FAIL, "ERROR: Unable to register ZEB callback.\n"},
               {L"Scheduler", 0, "ERROR: Unable to instantiate ZEB scheduler interface.\n"},
               {L"Logging", 0, ""},
               {L"Updater", 0, ""}};
  // Each case gets a new factory because the wrapper owns and frees the one it was given.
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
  // An empty identifier fails before COM or the factory is touched, so nothing is printed.
  auto* empty = new ZebWrapImp(L"");
  EXPECT_FALSE(empty->initialize());
  empty->release();
}

// Expects slot 9, callback registration, first, then the three lookups in order, each with its
// name and braced IID text.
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
  // A query for another interface is refused; the callback's own IID returns a reference, which
  // the test releases.
  EXPECT_EQ(factory->callback->QueryInterface(vp::ComGuidFromText(kIID_IZebUpdater), &q),
            vp::kE_NOINTERFACE);
  EXPECT_EQ(factory->callback->QueryInterface(vp::ComGuidFromText(kIID_IFrameworkCallback), &q),
            vp::kS_OK);
  static_cast<IFrameworkCallback*>(q)->Release();
  // The wrapper is still alive here, so notify takes and drops a reference and returns S_OK.
  EXPECT_EQ(factory->callback->notify(), vp::kS_OK);
  EXPECT_EQ(factory->callback->GetTypeInfoCount(nullptr), vp::kE_NOTIMPL);
  w->release();
}

// Each case starts from a plugins path without the three keys, so only its own subkeys exist. The
// expected name is the matching subkey as stored, or the identifier itself.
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
    // Removes the keys left by the previous case.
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

// Checks the plugin key, the framework value and the flag on the updater calls, and that a state
// is copied only on success.
TEST_F(ComWrapperTest, UpdaterSlotsCarryBstrArgumentsAndStateOnlyOnSuccess) {
  // The mixed case shows the key is sent as stored in the registry, not as the identifier is
  // spelled.
  PluginKey(L"vexaUPDT1000");
  auto* factory = new FakeFactory(r_);
  bool ok = false;
  std::string out;
  ZebWrapImp* w = Bound(factory, ok, out);
  ASSERT_TRUE(ok);
  // Drops the binding calls so only the calls below are counted.
  r_.calls.clear();
  EXPECT_EQ(
      w->setPluginSetting(L"SelectiveUpdateOptions", L"SelectiveClientUpdateList", L"VEXAPROD1000"),
      0);
  // Makes two calls: slot 8 fetches the framework value, then slot 8 of the updater carries key,
  // 77 and "true".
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
  // Failing without writing: the caller's 123 stays.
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

  // readUpdaterValue (slot 21) copies out the same way.
  std::int32_t value = 123;
  factory->updater->stateResult = vp::kE_FAIL;
  factory->updater->state = 4;
  EXPECT_EQ(w->readUpdaterValue(&value), vp::kE_FAIL);
  EXPECT_EQ(value, 123);
  factory->updater->stateResult = vp::kS_OK;
  EXPECT_EQ(w->readUpdaterValue(&value), 0);
  EXPECT_EQ(value, 4);
  r_.calls.clear();
  EXPECT_EQ(w->readUpdaterValue(nullptr), 0);
  ASSERT_EQ(r_.calls.size(), 1u);
  EXPECT_EQ(r_.calls[0].first, 21);

  // The pass-throughs, with their HRESULT unchanged.
  factory->updater->result = static_cast<HRESULT>(0x80001234u);
  r_.calls.clear();
  // Each pass-through returns the updater's HRESULT as given, an arbitrary failure code here.
  EXPECT_EQ(w->passToUpdater(L"t"), factory->updater->result);
  EXPECT_EQ(w->passPluginTextToUpdater(L"p"), factory->updater->result);
  EXPECT_EQ(w->passPluginTextsToUpdater(L"a", L"b", L"c", L"d"), factory->updater->result);
  EXPECT_EQ(w->passPluginPairToUpdater(L"first", L"second"), factory->updater->result);
  EXPECT_EQ(w->passPluginContextToUpdater(), factory->updater->result);
  EXPECT_EQ(w->callUpdater(), factory->updater->result);
  EXPECT_EQ(w->stopUpdate(), factory->updater->result);
  // passPluginContextToUpdater appears as slot 8 for the framework value followed by slot 22;
  // runUpdateNow is not called in this part.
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

// Covers owner and key filtering, short output buffers, closing on release, a failed enumeration
// and deleteTask's two outcomes.
TEST_F(ComWrapperTest, TaskIteratorAndDeleteTask) {
  auto* factory = new FakeFactory(r_);
  bool ok = false;
  std::string out;
  ZebWrapImp* w = Bound(factory, ok, out);
  ASSERT_TRUE(ok);
  FakeScheduler::recorder = &r_;
  // Task 2 has another owner and task 4 another plugin key, so the iterator yields only tasks 1
  // and 3.
  FakeScheduler::tasks = {
      {L"1", {L"VEXAUPDT1000", L"VEXAUPDT1000", L"a1", L"b1", {}}},
      {L"2", {L"OTHER", L"VEXAUPDT1000", L"a2", L"b2", {}}},
      {L"3", {L"vexaupdt1000", L"VEXAUPDT1000_Extra", L"a3", L"b3", {}}},
      {L"4", {L"VEXAUPDT1000", L"KVRFRSH_3000", L"a4", L"b4", {}}},
  };
  r_.calls.clear();
  ZebTaskIterator* it = w->createTaskIterator(L"VEXAUPDT1000");
  ASSERT_NE(it, nullptr);
  // id has room for one character, enough for these single-digit ids.
  wchar_t id[2], b[8], a[8];
  ASSERT_TRUE(it->next(id, 2, b, 8, a, 8));
  EXPECT_STREQ(id, L"1");
  EXPECT_STREQ(b, L"b1");
  EXPECT_STREQ(a, L"a1");
  ASSERT_TRUE(it->next(id, 2, b, 8, a, 8));
  EXPECT_STREQ(id, L"3");
  EXPECT_STREQ(a, L"a3");
  // Task 4 is skipped, then the enumeration ends, so next returns false.
  EXPECT_FALSE(it->next(id, 2, b, 8, a, 8));
  it->release();  // closes the enumeration first
  std::vector<int> slots;
  for (const auto& c : r_.calls) slots.push_back(c.first);
  // first finds task 1. The second next call reads 2, which is skipped, then 3. The third reads 4,
  // which is skipped, then hits the end. Closing follows, giving slots 10, 11, 11, 11, 11, 9.
  EXPECT_EQ(slots, (std::vector<int>{10, 11, 11, 11, 11, 9}));

  FakeScheduler::enumerates = false;
  // A scheduler that cannot enumerate gives no iterator.
  EXPECT_EQ(w->createTaskIterator(L"VEXAUPDT1000"), nullptr);
  FakeScheduler::enumerates = true;

  r_.calls.clear();
  EXPECT_TRUE(w->deleteTask(L"{T}"));
  ASSERT_EQ(r_.calls.size(), 1u);
  // The key sent is the identifier itself, as pluginKeyName found no other subkey.
  EXPECT_EQ(r_.calls[0].second, (std::vector<std::wstring>{L"{T}", L"VEXAUPDT1000"}));
  // A failing delete returns false and prints its line.
  FakeScheduler::deleteResult = vp::kE_FAIL;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w->deleteTask(L"{T}"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Unable to delete ZEB task.\n");
  FakeScheduler::deleteResult = 0;
  FakeScheduler::recorder = nullptr;
  w->release();
}

// The trigger's getter slots in the order its values are read; each setter
// is the slot after.
std::vector<int> TriggerGetterSlots() {
  // Value 1 at slot 7, values 2 to 20 at slots 10 to 46, value 21 at slot 68, and values 22 to 31
  // at slots 48 to 66: 31 slots in the wrapper's order.
  std::vector<int> slots = {7};
  for (int s = 10; s <= 46; s += 2) slots.push_back(s);
  slots.push_back(68);
  for (int s = 48; s <= 66; s += 2) slots.push_back(s);
  return slots;
}

// Each test starts with one task {T} owned and filed under VEXAUPDT1000, with text A, a
// 14-character text B and one setting S/k1.
class TaskOperationsTest : public ComWrapperTest {
 protected:
  void SetUp() override {
    ComWrapperTest::SetUp();
    bool ok = false;
    std::string out;
    factory_ = new FakeFactory(r_);
    w_ = Bound(factory_, ok, out);
    ASSERT_TRUE(ok);
    // Assigned before TaskServer::Reset, so the tests see only their own calls.
    FakeScheduler::tasks = {{L"{T}",
                             {L"VEXAUPDT1000",
                              L"VEXAUPDT1000",
                              L"text A",
                              L"text B is long",
                              {{L"S/k1", L"Grüße 100%"}}}}};
    TaskServer::Reset();
  }
  void TearDown() override {
    w_->release();
    TaskServer::recording = false;
    FakeScheduler::tasks.clear();
    EXPECT_EQ(TaskServer::live, 0);  // every task and trigger released
    ComWrapperTest::TearDown();
  }
  // Runs saveTask; its standard output in `out`.
  bool Save(const ZebTaskSettings& settings, std::string& out, const ZebTaskSetting* entries,
            std::size_t count) {
    // Always uses id {T} and new texts "new A" and "new B".
    testing::internal::CaptureStdout();
    const bool stored = w_->saveTask(L"{T}", L"new A", L"new B", settings, entries, count);
    out = testing::internal::GetCapturedStdout();
    return stored;
  }
  // Prefix test, so "trigger" matches any trigger call.
  static bool Called(const std::wstring& prefix) {
    for (const auto& c : TaskServer::calls)
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
  FakeFactory* factory_ = nullptr;
  ZebWrapImp* w_ = nullptr;
};

// "scheduler 20" (readValueB) fails after writing 12, so vb must be 0 while va and vc keep 11 and
// 13.
TEST_F(TaskOperationsTest, GetTaskReadsEverythingInOrderAndFreeTaskSettingsFreesOnce) {
  wchar_t b[8], a[32];
  std::int32_t va = -7, vb = -7, vc = -7;
  ZebTaskSettings settings;
  std::wcscpy(settings.texts[0], L"mine");
  ZebTaskSetting entries[2] = {{L"S", L"k1", nullptr}, {L"S", L"missing", nullptr}};
  // Keyed without arguments, so this fails slot 20 whatever the id.
  TaskServer::failing = {L"scheduler 20"};
  ASSERT_TRUE(w_->getTask(L"{T}", b, 8, a, 32, &va, &vb, &vc, &settings, entries, 2));
  EXPECT_STREQ(b, L"text B ");  // bounded
  EXPECT_STREQ(a, L"text A");
  EXPECT_EQ(va, 11);
  EXPECT_EQ(vb, 0);  // the server failed (though it wrote 12)
  EXPECT_EQ(vc, 13);
  EXPECT_EQ(settings.triggerFlags[0], true);
  EXPECT_EQ(settings.triggerFlags[1], false);
  EXPECT_EQ(settings.triggerFlags[2], true);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(settings.triggerShorts[i], 102 + i);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(settings.triggerNumbers[i], 1010 + i);
  // Index 10 holds value 22, whose getter writes 1022, which is 1012+10.
  for (int i = 10; i < 20; ++i) EXPECT_EQ(settings.triggerNumbers[i], 1012 + i);
  EXPECT_TRUE(settings.taskFlag);
  EXPECT_EQ(settings.taskNumber, 7);
  EXPECT_EQ(settings.taskCount, 3);
  EXPECT_TRUE(settings.hasTaskCount);
  EXPECT_TRUE(settings.enabled);
  EXPECT_STREQ(settings.texts[0], L"mine");  // written only, never read back
  ASSERT_NE(entries[0].value, nullptr);
  EXPECT_STREQ(entries[0].value, L"Grüße 100%");
  ASSERT_NE(entries[1].value, nullptr);
  EXPECT_STREQ(entries[1].value, L"");  // the task gives none

  // Calls in order: getTask, text B, text A, three numbers, the trigger and its 31 getters, flag,
  // number, count, enabled, then one setting read per entry.
  std::vector<std::wstring> expected = {
      L"scheduler 9 {T}",  L"task 35",          L"task 21", L"scheduler 16 {T}",
      L"scheduler 20 {T}", L"scheduler 21 {T}", L"task 38"};
  for (int slot : TriggerGetterSlots()) expected.push_back(L"trigger " + std::to_wstring(slot));
  for (const wchar_t* c :
       {L"task 13", L"task 11", L"task 17", L"task 8", L"task 28 S k1", L"task 28 S missing"})
    expected.push_back(c);
  EXPECT_EQ(TaskServer::calls, expected);

  // Both copies are freed and nulled, so the second call frees nothing and a null array is
  // ignored.
  w_->freeTaskSettings(entries, 2);
  EXPECT_EQ(entries[0].value, nullptr);
  EXPECT_EQ(entries[1].value, nullptr);
  w_->freeTaskSettings(entries, 2);  // nothing left to free
  w_->freeTaskSettings(nullptr, 3);
}

TEST_F(TaskOperationsTest, GetTaskFailingReadsGiveDefaultsAndNullOutputsAreSkipped) {
  // Every getter fails after writing its value; nothing of it is taken.
  TaskServer::failing = {L"task 35", L"task 21", L"task 8",  L"task 11",
                         L"task 13", L"task 17", L"task 28", L"scheduler 16"};
  for (int slot : TriggerGetterSlots())
    TaskServer::failing.insert(L"trigger " + std::to_wstring(slot));
  // The buffers start as "old" to show that failed text reads overwrite them with empty strings.
  wchar_t b[8] = L"old", a[8] = L"old";
  std::int32_t va = -7;
  ZebTaskSettings settings;
  // Preset so a failed trigger read visibly resets it to 0.
  settings.triggerNumbers[4] = 99;
  settings.enabled = true;
  ZebTaskSetting entry = {L"S", L"k1", nullptr};
  ASSERT_TRUE(w_->getTask(L"{T}", b, 8, a, 8, &va, nullptr, nullptr, &settings, &entry, 1));
  EXPECT_STREQ(b, L"");
  EXPECT_STREQ(a, L"");
  EXPECT_EQ(va, 0);
  EXPECT_EQ(settings.triggerNumbers[4], 0);
  EXPECT_FALSE(settings.triggerFlags[0]);
  EXPECT_EQ(settings.taskNumber, 5);  // the preset
  EXPECT_EQ(settings.taskCount, 0);
  EXPECT_FALSE(settings.hasTaskCount);
  EXPECT_FALSE(settings.taskFlag);
  EXPECT_FALSE(settings.enabled);
  ASSERT_NE(entry.value, nullptr);
  EXPECT_STREQ(entry.value, L"");
  w_->freeTaskSettings(&entry, 1);

  // No trigger: its values read as 0.
  FakeScheduler::tasks[L"{T}"].hasTrigger = false;
  // Restarts recording so Called below sees only this call.
  TaskServer::Reset();
  settings.triggerShorts[0] = 9;
  ASSERT_TRUE(w_->getTask(L"{T}", nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, &settings,
                          nullptr, 0));
  // With no trigger, the value reads as the fresh struct's 0, and no trigger getter is called.
  EXPECT_EQ(settings.triggerShorts[0], 0);
  EXPECT_FALSE(Called(L"trigger"));

  // Every output null: only the texts and numbers are asked.
  ASSERT_TRUE(
      w_->getTask(L"{T}", nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  // A buffer of size 0 is never written.
  wchar_t untouched[2] = L"u";
  // Size 0 leaves even the first character untouched.
  ASSERT_TRUE(w_->getTask(L"{T}", untouched, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr, 0));
  EXPECT_STREQ(untouched, L"u");

  // No such task; settings without their array: false.
  EXPECT_FALSE(w_->getTask(L"{X}", b, 8, a, 8, &va, nullptr, nullptr, &settings, nullptr, 0));
  TaskServer::Reset();
  // Entries missing with a non-zero count: refused before any server call.
  EXPECT_FALSE(w_->getTask(L"{T}", b, 8, a, 8, &va, nullptr, nullptr, &settings, nullptr, 2));
  EXPECT_TRUE(TaskServer::calls.empty());
}

// Distinct values for every trigger field. text 1 is empty and text 2 is full without a
// terminator, to test the text cut-off.
ZebTaskSettings SampleSettings() {
  ZebTaskSettings s;
  s.triggerFlags[0] = true;
  s.triggerFlags[2] = true;
  for (int i = 0; i < 8; ++i) s.triggerShorts[i] = static_cast<std::uint16_t>(200 + i);
  for (int i = 0; i < 20; ++i) s.triggerNumbers[i] = 3000 + i;
  s.taskFlag = true;
  s.taskNumber = 4;
  s.taskCount = 6;
  s.enabled = true;
  std::wcscpy(s.texts[0], L"one");
  std::wcscpy(s.texts[1], L"");
  std::fill(std::begin(s.texts[2]), std::end(s.texts[2]), L'x');  // full, no terminator
  return s;
}

// The setter calls saveTask makes after text A, in order.
std::vector<std::wstring> SettingCalls(const ZebTaskSettings& s) {
  // Starts with getTrigger and setEnabled(1).
  std::vector<std::wstring> calls = {L"task 38", L"task 9 1"};
  const std::vector<int> getters = TriggerGetterSlots();
  std::vector<std::wstring> values = {L"1"};
  for (int i = 0; i < 8; ++i) values.push_back(std::to_wstring(s.triggerShorts[i]));
  for (int i = 0; i < 10; ++i) values.push_back(std::to_wstring(s.triggerNumbers[i]));
  // Value 20 is flag 1 (false) and value 21 is flag 2 (true), placed between numbers 9 and 10.
  values.push_back(L"0");
  values.push_back(L"1");
  for (int i = 10; i < 20; ++i) values.push_back(std::to_wstring(s.triggerNumbers[i]));
  // Each setter is its getter's slot plus one, carrying the value in the same order.
  for (std::size_t i = 0; i < getters.size(); ++i)
    calls.push_back(L"trigger " + std::to_wstring(getters[i] + 1) + L" " + values[i]);
  for (const wchar_t* c :
       {L"task 14 1", L"task 12 4", L"task 18 6", L"task 29 S k1 v1", L"task 29 S k2 Grüße"})
    calls.push_back(c);
  // Texts "one", an empty one and 100 x characters, joined by single spaces, so the empty text
  // shows up as two spaces.
  calls.push_back(L"task 31 one  " + std::wstring(100, L'x'));
  return calls;
}

// Tests both branches: a task filed under another key is replaced by a new one, while the
// product's own task is updated in place.
TEST_F(TaskOperationsTest, SaveTaskCreatesANewTaskOrSavesTheProductsOwn) {
  const ZebTaskSettings settings = SampleSettings();
  const ZebTaskSetting entries[2] = {{L"S", L"k1", const_cast<wchar_t*>(L"v1")},
                                     {L"S", L"k2", const_cast<wchar_t*>(L"Grüße")}};
  std::string out;
  // Another product's task of that id: deleted, a new one made and added
  // under the id the server gave.
  FakeScheduler::tasks[L"{T}"].key = L"KVRFRSH_3000";
  // findTask fails on the key mismatch, so saving deletes and creates, then sets owner, key,
  // pattern and text B before text A.
  ASSERT_TRUE(Save(settings, out, entries, 2));
  EXPECT_EQ(out, "");
  std::vector<std::wstring> expected = {L"scheduler 14 {T} VEXAUPDT1000",
                                        L"scheduler 11 {T} VEXAUPDT1000",
                                        L"scheduler 8 {T}",
                                        L"task 25 VEXAUPDT1000",
                                        L"task 27 VEXAUPDT1000",
                                        L"task 20 *",
                                        L"task 36 new B",
                                        L"task 22 new A"};
  for (const auto& c : SettingCalls(settings)) expected.push_back(c);
  // Added under the id the server gave back, not under {T}.
  expected.push_back(L"scheduler 7 {NEW}");
  EXPECT_EQ(TaskServer::calls, expected);

  // The product's task: updated and saved; owner, key and text B stay.
  FakeScheduler::tasks[L"{T}"].key = L"VEXAUPDT1000";
  TaskServer::Reset();
  ASSERT_TRUE(Save(settings, out, entries, 2));
  EXPECT_EQ(out, "");
  // The existing task gets only text A and the settings, then saves (slot 32).
  expected = {L"scheduler 14 {T} VEXAUPDT1000", L"task 22 new A"};
  for (const auto& c : SettingCalls(settings)) expected.push_back(c);
  expected.push_back(L"task 32");
  EXPECT_EQ(TaskServer::calls, expected);

  // Entries without their array: refused before the server is asked.
  TaskServer::Reset();
  // Refused before even findTask is called.
  EXPECT_FALSE(Save(settings, out, nullptr, 1));
  EXPECT_TRUE(TaskServer::calls.empty());
}

// Fails each step in turn and checks that nothing follows it, which line is printed, and that
// everything is released.
TEST_F(TaskOperationsTest, SaveTaskFailuresStopTheStepsAndWriteTheirLines) {
  struct Case {
    bool existing;
    const wchar_t* failing;
    const char* out;
    const wchar_t* lastCall;  // nothing is asked after it
  } cases[] = {
      {false, L"scheduler 8", "", L"scheduler 8 {T}"},
      {false, L"task 25", "", L"task 25 VEXAUPDT1000"},
      {false, L"task 36", "", L"task 36 new B"},
      {true, L"task 22", "", L"task 22 new A"},
      {true, L"task 38", "ERROR: Unable to instantiate ZEB trigger interface.\n", L"task 38"},
      {true, L"task 9", "ERROR: Unable to save all settings to ZEB task.\n", L"task 9 1"},
      {true, L"trigger 49", "ERROR: Unable to save all settings to ZEB task.\n",
       L"trigger 49 3010"},
      {false, L"task 18", "ERROR: Unable to save all settings to ZEB task.\n", L"task 18 6"},
      {true, L"task 29", "ERROR: Unable to save all settings to ZEB task.\n", L"task 29 S k1 v1"},
      {true, L"task 31", "ERROR: Unable to save all settings to ZEB task.\n",
       L"task 31 one  " /* the full third text follows */},
      {false, L"scheduler 7", "ERROR: Unable to add task to ZEB scheduler.\n",
       L"scheduler 7 {NEW}"},
      {true, L"task 32", "ERROR: Unable to save existing task to ZEB.\n", L"task 32"},
  };
  const ZebTaskSettings settings = SampleSettings();
  const ZebTaskSetting entries[2] = {{L"S", L"k1", const_cast<wchar_t*>(L"v1")},
                                     {L"S", L"k2", const_cast<wchar_t*>(L"Grüße")}};
  // existing picks the update path or, through the key OTHER, the create path.
  for (const Case& c : cases) {
    FakeScheduler::tasks[L"{T}"].key = c.existing ? L"VEXAUPDT1000" : L"OTHER";
    TaskServer::Reset();
    TaskServer::failing = {c.failing};
    std::string out;
    EXPECT_FALSE(Save(settings, out, entries, 2)) << c.failing;
    EXPECT_EQ(out, c.out) << c.failing;
    ASSERT_FALSE(TaskServer::calls.empty());
    // Compared as a prefix because some last calls carry long arguments.
    EXPECT_EQ(TaskServer::calls.back().rfind(c.lastCall, 0), 0u)
        << c.failing << ": " << vp::WideToUtf8(TaskServer::calls.back());
    EXPECT_EQ(TaskServer::live, 0) << c.failing;  // task and trigger released on every path
  }
}

// ---- the adapter the wait loop sees ----

class FakeCallback : public Telemetry::IZEBUpdate {
 public:
  // Records each forwarded call and writes distinctive values (5, 3, 4, "1.7", 6), so the
  // servants' copying back can be checked.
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

// Returned by FindFake, which SetUpdateCallbackFinder installs; null makes the servants act as if
// no callback were registered.
FakeCallback* g_fakeCallback = nullptr;
Telemetry::IZEBUpdate* FindFake() { return g_fakeCallback; }

// Without a callback, UpdateNotify answers 0 and leaves state alone, setUpdateProgress fails and
// an error is logged. With one, every method forwards and its results come back.
TEST_F(SinkTest, ServantsForwardEveryMethodOrLogWithoutACallback) {
  Telemetry::IUpdateCallback_Servant_Impl callbackServant;
  Telemetry::IUpdateProgress_Servant_Impl progressServant;
  Telemetry::SetUpdateCallbackFinder(FindFake);
  g_fakeCallback = nullptr;
  std::int32_t state = 26;
  std::wstring value = L"before";
  // state stays 26 because nothing was forwarded.
  EXPECT_EQ(callbackServant.UpdateNotify(L"a", L"b", L"c", state), 0);
  EXPECT_EQ(state, 26);
  EXPECT_FALSE(progressServant.setUpdateProgress(1, 2, L"m", 3));
  EXPECT_TRUE(Logged(L"HA_ERROR:\tIZEBUpdate object not registered"));

  // Declared in the test, so g_fakeCallback is reset before the test ends.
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
  // "%s" arrives as literal text in both the forwarded message and the log line.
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
  // isRunning answers 1 and abort answers 0 here.
  EXPECT_EQ(callbackServant.isRunning(), 1);
  EXPECT_EQ(progressServant.abort(), 0);
  g_fakeCallback = nullptr;
  Telemetry::SetUpdateCallbackFinder(nullptr);
}

// The four factories in their order; without a runtime the proxy is made
// but no servant can run, so the service is not ready and is stopped again.
TEST_F(SinkTest, UpdateServiceRegistersInOrderAndFailsWithoutARepository) {
  // Routes LPC library messages into the agent sink, so they appear among the lines with an LPC_
  // prefix.
  corvane_com::KV::LPC::lpcLogCallbacks().combined = &Telemetry::AgentZEBWrapper::lpcLogCallback;
  {
    // Scoped so the destructor's stop lines are logged before the check.
    Telemetry::UpdateImpl service;
    EXPECT_FALSE(service.serviceReady());
  }
  // Compares only the texts; the levels are already part of the prefixes.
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

// With no proxy, each call answers 0 or false, leaves state at 42, and logs that no updater
// instance exists.
TEST_F(SinkTest, FrontWithoutProxyAnswersZero) {
  Telemetry::ZEBUpdater front;
  std::int32_t state = 42;
  EXPECT_EQ(front.getUpdateState(state), 0);
  EXPECT_EQ(state, 42);
  EXPECT_EQ(front.stopUpdate(), 0);
  // Adding a product id fails without a proxy.
  EXPECT_FALSE(front.addUpdateProductId("VEXAPROD1000"));
  EXPECT_EQ(front.runUpdateNow(1, "VEXAUPDT1000"), 0);
  EXPECT_TRUE(Logged(L"HA_ERROR:\tUpdater Instance not created"));
  EXPECT_TRUE(
      Logged(L"HA_DEBUG:\tZEBUpdater::runUpdateNow - Entered with startedBy = "
             L"VEXAUPDT1000, cookie = 1, isSilent = 1"));
}

// Also checks that a second register keeps the single existing service and that deregistering
// keeps the callback.
TEST_F(SinkTest, RegisterUpdateServiceRefusesNullAndPassphraseCallbackChecksTheBuffer) {
  auto* wrapper = static_cast<Telemetry::AgentZEBWrapper*>(Telemetry::MakeAgentWrapper());
  ASSERT_EQ(Telemetry::AgentZEBWrapper::current(), wrapper);
  EXPECT_FALSE(wrapper->registerUpdateService(nullptr));
  EXPECT_TRUE(Logged(L"HA_ERROR:\tIZEBUpdate object provided is not valid"));
  FakeCallback fake;
  // Puts a callback in place as if a service were registered, so the next register finds one.
  wrapper->setForTesting(nullptr, nullptr, &fake);
  EXPECT_TRUE(wrapper->registerUpdateService(&fake));  // one service only
  EXPECT_TRUE(Logged(L"HA_INFO:\tUpdate Service already registered"));
  wrapper->deregisterUpdateService();  // keeps the callback
  EXPECT_EQ(wrapper->updateCallback(), &fake);
  EXPECT_TRUE(Logged(L"HA_INFO:\tUpdate Service de-registered successfully"));
  wrapper->setForTesting(nullptr, nullptr, nullptr);

  // Zeroed so the test can show the failed calls write nothing.
  unsigned char buffer[80] = {};
  std::uint32_t size = 63;
  // The size must be 64; 63 is refused, and the log names the expected value.
  EXPECT_FALSE(Telemetry::AgentZEBWrapper::passPhraseCallback(nullptr, nullptr, buffer, &size));
  EXPECT_TRUE(Logged(L"HA_ERROR:\tZEBWrapper::passPhraseCallback - arg2_size value should be 64"));
  // A null buffer is refused even with a size given.
  EXPECT_FALSE(Telemetry::AgentZEBWrapper::passPhraseCallback(nullptr, nullptr, nullptr, &size));
  EXPECT_TRUE(
      Logged(L"HA_ERROR:\tZEBWrapper::passPhraseCallback - arg2 is NULL which is not expected"));
  for (unsigned char b : buffer) EXPECT_EQ(b, 0);
  wrapper->release();
  // Releasing the wrapper clears current().
  EXPECT_EQ(Telemetry::AgentZEBWrapper::current(), nullptr);
}

// With a scheduler wrapper the adapter uses it, with only the LPC front it uses that, and with
// neither it answers 0.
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
  // The adapter gets the scheduler wrapper and the fake callback, with no LPC front.
  wrapper->setForTesting(scheduler, nullptr, &fake);

  // With a scheduler: its state, error 0 even when it fails; stop gives 0.
  factory->updater->state = 10;
  std::int32_t state = -1;
  // The updater's state 10 comes through with result 0.
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(state, 10);
  factory->updater->stateResult = vp::kE_FAIL;
  factory->updater->writeState = false;
  state = -1;
  // A failing server still gives 0, and the caller's -1 is kept.
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(state, -1);
  factory->updater->result = vp::kE_FAIL;
  // stopUpdate answers 0 even though the updater returned E_FAIL.
  EXPECT_EQ(wrapper->stopUpdate(), 0);
  // runUpdateNow, by contrast, passes the updater's E_FAIL through.
  EXPECT_EQ(wrapper->runUpdateNow("VEXAPROD1000", 7, vp::Event::Create(true, false)), vp::kE_FAIL);
  // The last state comes from the callback, set to 9 above.
  EXPECT_EQ(wrapper->getLastUpdateState(), 9);

  // Without one: the LPC front's codes (no proxy here: 0, state kept).
  Telemetry::ZEBUpdater* front = new Telemetry::ZEBUpdater();
  // The front alone, without a proxy, handles the calls.
  wrapper->setForTesting(nullptr, front, &fake);
  state = 55;
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(state, 55);
  EXPECT_EQ(wrapper->stopUpdate(), 0);
  // Goes through the front, which logs the product id it was asked to add.
  EXPECT_EQ(wrapper->runUpdateNow("VEXAPROD1000", 7, vp::Event::Create(true, false)), 0);
  EXPECT_TRUE(
      Logged(L"HA_DEBUG:\tZEBUpdater::addUpdateProductId - Entered with productId = "
             L"VEXAPROD1000"));
  // Neither: 0.
  wrapper->setForTesting(nullptr, nullptr, nullptr);
  // With neither scheduler nor front, every call answers 0.
  EXPECT_EQ(wrapper->getUpdateState(state), 0);
  EXPECT_EQ(wrapper->stopUpdate(), 0);
  // Without a callback, the last state is -1.
  EXPECT_EQ(wrapper->getLastUpdateState(), -1);
  // Deleted by the test because setForTesting does not take ownership of the front here.
  delete front;
  scheduler->release();
  wrapper->release();
  vp::CoUninitialize();
}

}  // namespace
}  // namespace vexa::refreshtest
