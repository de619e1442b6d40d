// The LPC layer's pieces that need no runtime: exceptions and their texts,
// process identities, the log dispatch, LPCFactory and call parameters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/archive/basic_archive.hpp>
#include <functional>
#include <stdexcept>

#include "cvnlpc/cvnlpc.h"
#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_parameter.h"
#include "lpc/lpc_updater.h"
#include "lpc_test_support.h"

namespace LPC = corvane_com::KV::LPC;
namespace KVU = corvane_com::KV::updater;
using vexa::lpctest::LogRecorder;

namespace {

// What raiseForCode / raiseForConnector threw.
struct Raised {
  // Holds the name of the caught class as plain text, so rows can compare it against a string; it
  // stays empty when nothing was thrown.
  std::string type;
  std::string text;
  // Only a caught CommunicationError sets this; every other branch leaves -1, which is why rows
  // check the code only when their commCode is non-negative.
  std::int32_t code = -1;
};

// Catch clauses are tried in the order written, so a thrown object lands in the first clause whose
// type it matches. If raise throws nothing, the result has empty type and text and code -1. Any
// other exception type passes out of Catch and fails the calling test.
Raised Catch(const std::function<void()>& raise) {
  Raised r;
  try {
    raise();
  } catch (const LPC::CommunicationError& e) {
    r = {"CommunicationError", e.what(), e.code()};
  } catch (const LPC::LPCError& e) {
    r = {"LPCError", e.what()};
  } catch (const LPC::ApplicationError& e) {
    r = {"ApplicationError", e.what()};
  } catch (const LPC::UnknownError& e) {
    r = {"UnknownError", e.what()};
  } catch (const LPC::SerializationError& e) {
    r = {"SerializationError", e.what()};
  } catch (const LPC::LogicError& e) {
    r = {"LogicError", e.what()};
  } catch (const LPC::ServiceError& e) {
    r = {"ServiceError", e.what()};
  } catch (const std::invalid_argument& e) {
    r = {"invalid_argument", e.what()};
  }
  return r;
}

// A connector whose only working slot is its error code.
class CodeConnector : public LPC::IObjectConnector {
 public:
  // The stored code is what errorCode returns, and it is the value raiseForConnector reads in the
  // table test. Every other slot reports failure or zero.
  explicit CodeConnector(int code) : code_(code) {}
  int reserved1() override { return 0; }
  int reserved2() override { return 0; }
  bool connect() override { return false; }
  int reserved4() override { return 0; }
  // send deletes the parameter it is given when that parameter is a Parameter. For any other type,
  // dynamic_cast yields null, and deleting null does nothing.
  bool send(LPC::IParameter* p) override {
    delete dynamic_cast<LPC::Parameter*>(p);
    return false;
  }
  bool receive(LPC::ICvnLpcServicesObject*&) override { return false; }
  bool invoke(int) override { return false; }
  void endCall() override {}
  int errorCode() const override { return code_; }

 private:
  int code_;
};

const char kTimedOut[] = "Operation timed out";
const char kUnknown[] = "Unknown error occured in LPC framework";

// Each code is raised twice: directly through raiseForCode, and through raiseForConnector from a
// connector that reports the same code. Both paths must give the same class and text except at
// code 10.
TEST(LpcExceptions, CodesMapToTheirExceptionAndText) {
  struct Row {
    int code;
    const char* type;
    const char* text;
    // A value of -1 means the row's exception carries no code to check.
    int commCode;
  } rows[] = {
      {0, "LPCError", "LPC protocol error", -1},
      {1, "LPCError", "LPC protocol error", -1},
      {2, "LPCError", "LPC protocol error", -1},
      {3, "ApplicationError", "Remote application error", -1},
      {4, "CommunicationError", kTimedOut, 4},
      {5, "CommunicationError", "LPC Communication failed", 5},
      {6, "CommunicationError", "KV failed to route LPC call", 6},
      {7, "UnknownError", kUnknown, -1},
      {8, "CommunicationError",
       "Unexpected IPC error. Please ensure KV/Point Product service is running.", 8},
      {9, "UnknownError", kUnknown, -1},
      {10, "CommunicationError", "Point product process is not running", 10},
      {11, "UnknownError", kUnknown, -1},
      {12, "ServiceError", "Requested service is not available", -1},
      {13, "UnknownError", kUnknown, -1},
      {-1, "UnknownError", kUnknown, -1},
  };
  for (const Row& row : rows) {
    const Raised r = Catch([&] { LPC::raiseForCode(row.code); });
    EXPECT_EQ(r.type, row.type) << row.code;
    EXPECT_EQ(r.text, row.text) << row.code;
    if (row.commCode >= 0) {
      EXPECT_EQ(r.code, row.commCode) << row.code;
    }
    // From a connector only code 10 differs.
    CodeConnector connector(row.code);
    const Raised c = Catch([&] { LPC::raiseForConnector(&connector); });
    // Code 10 raised directly gives "Point product process is not running", but through a
    // connector it falls to the unknown case.
    if (row.code == 10) {
      EXPECT_EQ(c.type, "UnknownError");
      EXPECT_EQ(c.text, kUnknown);
    } else {
      EXPECT_EQ(c.type, row.type) << row.code;
      EXPECT_EQ(c.text, row.text) << row.code;
    }
  }
}

// Seven classes are thrown, and each one adds its what() letter. Getting "abcdefg" shows that one
// LPCException handler caught every class, in throw order.
TEST(LpcExceptions, OneCatchOfLPCExceptionCatchesEveryClass) {
  const std::vector<std::function<void()>> raises = {[] { throw LPC::LPCError("a"); },
                                                     [] { throw LPC::ApplicationError("b"); },
                                                     [] { throw LPC::UnknownError("c"); },
                                                     [] { throw LPC::SerializationError("d"); },
                                                     [] { throw LPC::LogicError("e"); },
                                                     [] { throw LPC::ServiceError("f"); },
                                                     [] { throw LPC::CommunicationError("g", 4); }};
  std::string seen;
  for (const auto& raise : raises) {
    try {
      raise();
    } catch (LPC::LPCException& e) {
      seen += e.what();
    }
  }
  EXPECT_EQ(seen, "abcdefg");
  // None of them is a standard exception.
  EXPECT_FALSE((std::is_base_of_v<std::exception, LPC::LPCException>));
}

// The id is built as prefix, name and suffix joined by colons. A named process gets suffix "0001",
// while "DEFAULT" gets the current pid.
TEST(LpcIdentity, MakeProcessId) {
  LogRecorder log;
  std::string id;
  ASSERT_TRUE(LPC::makeProcessId("VEXAUPDT1000", "vexarefresh", id));
  EXPECT_EQ(id, "VEXAUPDT1000:vexarefresh:0001");
  ASSERT_TRUE(LPC::makeProcessId("VEXAUPDT1000", "DEFAULT", id));
  EXPECT_EQ(id, "VEXAUPDT1000:DEFAULT:" + std::to_string(::getpid()));
  // Forty characters plus ":vexarefresh:0001" (17) makes 57, which is over the limit. The call
  // clears id and logs under the Helper tag.
  EXPECT_FALSE(LPC::makeProcessId(std::string(40, 'S'), "vexarefresh", id));
  EXPECT_TRUE(id.empty());
  EXPECT_TRUE(log.Has(L"LPC process ID exceeds max ID length", L"Helper"));
  // Exactly 50 characters still fits.
  ASSERT_TRUE(LPC::makeProcessId(std::string(50 - 11, 'S'), "abcde", id));
  EXPECT_EQ(id.size(), 50u);
  // An empty prefix is refused, and "Invalid argument" is logged.
  EXPECT_FALSE(LPC::makeProcessId("", "x", id));
  EXPECT_TRUE(log.Has(L"Invalid argument", L"Helper"));
}

// Each row pairs an id with the code checkProcessId returns, and -1 means rejected. A one-letter
// middle field gives 2 and a two-letter one gives 0. DEFAULT with a pid suffix gives 1, but
// DEFAULT with "0001" is rejected. An extra field, a missing suffix or any other fixed suffix is
// rejected too.
TEST(LpcIdentity, CheckProcessId) {
  const std::pair<const char*, int> rows[] = {
      {"A:b:0001", 2},
      {"A:bc:0001", 0},
      {"A:DEFAULT:1234", 1},
      {"A:DEFAULT:0001", -1},
      // The algorithm gives 4 here: 3 needs the prefix "KSTAGENT".
      {"MQRKBHEO5744", 4},
      {"KSTAGENT", 3},
      {"KSTAGENT:x:0001", 3},
      {"VEXAUPDT1000", 4},
      {"A:b:c:0001", -1},
      {"A:bc", -1},
      {"A:bc:0002", -1},
      {"", -1},
      {"VEXAUPDT1000:vexarefresh:0001", 0},
  };
  for (const auto& [id, code] : rows) EXPECT_EQ(LPC::checkProcessId(id), code) << id;
  // This is one character past the 50 that MakeProcessId shows fitting.
  EXPECT_EQ(LPC::checkProcessId(std::string(51, 'A')), -1);
}

// Records the tag given to a level callback.
std::vector<std::wstring> g_seen;
void SeenInfo(const wchar_t* tag, const wchar_t* text) {
  g_seen.push_back(std::wstring(L"I ") + tag + L" " + text);
}
void SeenError(const wchar_t* tag, const wchar_t* text) {
  g_seen.push_back(std::wstring(L"E ") + tag + L" " + text);
}
void SeenCombined(int level, const wchar_t* text) {
  g_seen.push_back(std::to_wstring(level) + L" " + text);
}

TEST(LpcIdentity, LogDispatchFollowsTheBlock) {
  LPC::LpcLogCallbacks& block = LPC::lpcLogCallbacks();
  const LPC::LpcLogCallbacks saved = block;
  g_seen.clear();
  // The block is reset to its value-initialized state so no callback or console flag from earlier
  // remains.
  block = {};
  block.information = SeenInfo;
  block.error = SeenError;
  LPC::logInformation(L"one", L"LPC");
  LPC::logError(L"two", L"Helper");
  LPC::logWarning(L"dropped", L"LPC");  // no warning callback, no console
  block.combined = SeenCombined;
  LPC::logError(L"three", L"LPC");
  LPC::logWarning(L"four", L"LPC");
  LPC::logInformation(L"five", L"LPC");
  block = saved;
  EXPECT_EQ(g_seen, (std::vector<std::wstring>{L"I LPC one", L"E Helper two", L"0 three", L"2 four",
                                               L"1 five"}));
}

// With only console set, logWarning writes the tag, a colon, the text and a newline to stdout. The
// wide text is expected in the narrow form of the same literal.
TEST(LpcIdentity, ConsoleWritesTagColonText) {
  LPC::LpcLogCallbacks& block = LPC::lpcLogCallbacks();
  const LPC::LpcLogCallbacks saved = block;
  block = {};
  block.console = true;
  testing::internal::CaptureStdout();
  LPC::logWarning(L"Grüße", L"LPC");
  // stdout is flushed before capture ends so that buffered output is included.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  block = saved;
  EXPECT_EQ(out, "LPC:Grüße\n");
}

// Each method returns a fixed value. The adaptor test relies on getUpdateState setting 7 and
// returning 1, and on isRunning returning 1, both coming through unchanged.
class FakeInterface : public KVU::IKVUpdater {
 public:
  explicit FakeInterface(std::string provider) : provider_(std::move(provider)) {}
  const char* interfaceName() const override { return "IKVUpdater"; }
  const char* providerId() const override { return provider_.c_str(); }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  int runRollbackUpdate(const std::string&, std::uint32_t) override { return 0; }
  int runDeploymentTask(const std::string&, const std::string&) override { return 0; }
  int setUserCookie(std::uint32_t) override { return 0; }
  int getSoftwareID(std::string&) override { return 0; }
  int getUpdateState(std::int32_t& s) override {
    s = 7;
    return 1;
  }
  int setUserLocale(std::uint32_t) override { return 0; }
  int stopUpdate() override { return 0; }
  bool addUpdateProductId(const std::string&) override { return true; }
  int runUpdateNow(const std::string&, std::uint32_t, bool) override { return 0; }
  int runUpdateTask(const std::string&, const std::string&) override { return 0; }

 private:
  std::string provider_;
};

class ProxyFactory : public LPC::ILPCFactory {
 public:
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor*, const char*) override { return nullptr; }
  // The caller owns the new object; the factory test wraps it in a unique_ptr.
  LPC::ILPCInterface* createProxy(const char* provider) override {
    return new FakeInterface(provider);
  }
};

// create resolves a name and provider in one of three ways. An unregistered name gives null with a
// log entry. A foreign provider goes to the registered factory's createProxy. The factory's own
// identity looks for a repository, which is absent here.
TEST(LpcFactory, CreateByItsThreePaths) {
  LogRecorder log;
  LPC::LPCFactory& factory = LPC::LPCFactory::instance();
  factory.setOwnIdentity("VEXAUPDT1000:vexarefresh:0001");
  // proxies is static because the singleton keeps the registered pointer after the test returns.
  static ProxyFactory proxies;
  ASSERT_TRUE(factory.registerFactory("IKVUpdater", &proxies, false));
  // Registration is refused when either the name or the factory is null.
  EXPECT_FALSE(factory.registerFactory(nullptr, &proxies, false));
  EXPECT_FALSE(factory.registerFactory("IKVUpdater", nullptr, true));
  // 1: a name never registered.
  EXPECT_EQ(factory.create("INeverRegistered", "MQRKBHEO5744"), nullptr);
  EXPECT_TRUE(log.Has(L"Unregistered interface", L"LPC"));
  // 2: another process's provider: the client factory's proxy.
  std::unique_ptr<LPC::ILPCInterface> proxy(factory.createUpdater("MQRKBHEO5744"));
  ASSERT_NE(proxy, nullptr);
  EXPECT_STREQ(proxy->providerId(), "MQRKBHEO5744");
  // A null provider gives null and never reaches createProxy.
  EXPECT_EQ(factory.createUpdater(nullptr), nullptr);
  // 3: our own identity: without a runtime there is no repository.
  EXPECT_EQ(factory.create("IKVUpdater", "VEXAUPDT1000:vexarefresh:0001"), nullptr);
  EXPECT_TRUE(log.Has(L"Faild to get LPC repository", L"LPC"));
}

// Each adaptor constructor throws invalid_argument "Invalid adaptor" when its handle is null or
// when the handle's servant reports a different interfaceName.
TEST(LpcAdaptors, NullOrWrongServantIsRefused) {
  class OtherServant : public FakeInterface {
   public:
    OtherServant() : FakeInterface("") {}
    const char* interfaceName() const override { return "IOther"; }
  };
  OtherServant other;
  // A handle whose servant is of another interface.
  class Handle : public LPC::IServiceAdaptor {
   public:
    explicit Handle(LPC::ILPCInterface* s) : s_(s) {}
    int reserved1(void*, void*) override { return -1; }
    int dispatch(LPC::IObjectConnector*) override { return -1; }
    LPC::ILPCInterface* takeServant() override { return s_; }
    LPC::ILPCInterface* servant() const override { return s_; }

   private:
    // The handle does not own its servant, and takeServant hands back the same pointer without
    // clearing it.
    LPC::ILPCInterface* s_;
  } handle(&other);
  // Each lambda builds an adaptor in its own scope. The constructor throws, so no adaptor is ever
  // fully made.
  for (const auto& make : std::vector<std::function<void()>>{
           [&] { KVU::Adaptor_InProc_IKVUpdater a(nullptr, "P"); },
           [&] { KVU::Adaptor_InProc_IKVUpdater a(&handle, "P"); },
           [&] { KVU::Adaptor_InProc_IUpdateCallback a(&handle, "P"); },
           [&] { KVU::Adaptor_InProc_IUpdateProgress a(nullptr, "P"); },
           [&] { KVU::Adaptor_IUpdateCallback a(nullptr); },
       }) {
    const Raised r = Catch(make);
    EXPECT_EQ(r.type, "invalid_argument");
    EXPECT_EQ(r.text, "Invalid adaptor");
  }
  // The right servant passes, and calls go straight through.
  FakeInterface servant("");
  Handle good(&servant);
  // providerId reports the name given to the adaptor, not the servant's empty provider.
  KVU::Adaptor_InProc_IKVUpdater adaptor(&good, "VEXAUPDT1000:vexalpc:0001");
  std::int32_t state = 0;
  EXPECT_EQ(adaptor.getUpdateState(state), 1);
  EXPECT_EQ(state, 7);
  EXPECT_EQ(adaptor.isRunning(), 1);
  EXPECT_STREQ(adaptor.providerId(), "VEXAUPDT1000:vexalpc:0001");
}

TEST(LpcAdaptors, ProxyWithoutProviderAndNullProxy) {
  // A proxy built with a null provider throws from its constructor.
  const Raised r = Catch([] { KVU::IKVUpdater_Client_Impl proxy(nullptr); });
  EXPECT_EQ(r.type, "LogicError");
  EXPECT_EQ(r.text, "Invalid implementation provider");
  LogRecorder log;
  LPC::CallContext context;
  // A null interface pointer stops beginCall with a LogicError, which is also logged under the
  // LPCCaller tag.
  const Raised n = Catch([&] { LPC::LPCCaller::beginCall("x", context, nullptr, "ns"); });
  EXPECT_EQ(n.type, "LogicError");
  EXPECT_EQ(n.text, "Invalid interface pointer");
  EXPECT_TRUE(log.Has(L"Invalid interface pointer", L"LPCCaller"));
  // A proxy call with no runtime: no repository is code 11.
  KVU::IKVUpdater_Client_Impl proxy("MQRKBHEO5744");
  std::int32_t state = 5;
  const Raised c = Catch([&] { (void)proxy.getUpdateState(state); });
  EXPECT_EQ(c.type, "UnknownError");
  // state keeps its value because the call fails before any result is read back.
  EXPECT_EQ(state, 5);
  // A server call context without a connector.
  LPC::CallContext server;
  std::string text;
  const Raised s = Catch([&] { server.get(text); });
  EXPECT_EQ(s.type, "LogicError");
  EXPECT_EQ(s.text, "Invalid connector");
}

// ---- parameters ----

std::wstring TextOf(const LPC::Parameter& p) { return p.text(); }

// A parameter taken in as received text.
std::unique_ptr<LPC::Parameter> Received(const std::wstring& text) {
  // The size is given as twice the character count, the same unit textSize reports.
  return std::make_unique<LPC::Parameter>(static_cast<std::uint32_t>(text.size() * 2),
                                          text.c_str());
}

// Each value is written to a Parameter, its text is taken, and it is read back through a Parameter
// built from that received text.
TEST(LpcParameter, RoundTripsEveryValueType) {
  {
    LPC::Parameter p(std::string("Grüße"), LPC::kTagValue);
    // The text starts with the archive header: a signature length of 22, the signature and version
    // 3. Tag 2 follows, matching kTagValue.
    EXPECT_EQ(TextOf(p).substr(0, 30), L"22 serialization::archive 3 2 ");
    auto r = Received(TextOf(p));
    std::string out;
    r->read(out);
    EXPECT_EQ(out, "Grüße");
    // Reading the value leaves the tag unchanged.
    EXPECT_EQ(r->tag(), 2);
  }
  {
    // This checks that a character outside the Basic Multilingual Plane survives the round trip
    // unchanged.
    const std::wstring text = L"a\U0001F600z";  // a character beyond the BMP
    LPC::Parameter p(text);
    std::wstring out;
    Received(TextOf(p))->read(out);
    EXPECT_EQ(out, text);
  }
  {
    LPC::Parameter p(std::uint32_t{0xFFFFFFFFu});
    std::uint32_t out = 0;
    Received(TextOf(p))->read(out);
    EXPECT_EQ(out, 0xFFFFFFFFu);
  }
  {
    LPC::Parameter p(std::int32_t{-2147483647 - 1});
    std::int32_t out = 0;
    Received(TextOf(p))->read(out);
    EXPECT_EQ(out, -2147483647 - 1);
  }
  for (bool value : {true, false}) {
    LPC::Parameter p(value);
    bool out = !value;
    auto r = Received(TextOf(p));
    r->read(out);
    EXPECT_EQ(out, value);
    EXPECT_EQ(r->boolValue(), value);
  }
  {
    LPC::Parameter p(std::string("IKVUpdater"), LPC::kTagInterface);
    // The full text is the header, then tag 4, length 10, the name and a trailing newline.
    EXPECT_EQ(TextOf(p), L"22 serialization::archive 3 4 10 IKVUpdater\n");
    auto r = Received(TextOf(p));
    EXPECT_EQ(r->tag(), 4);
    std::string out;
    r->read(out);
    EXPECT_EQ(out, "IKVUpdater");
    EXPECT_EQ(r->tag(), 4);
  }
  {
    // Braces are used because parentheses here would declare a function instead of an object.
    LPC::Parameter p{std::wstring()};
    // out starts non-empty, which proves that read replaces it.
    std::wstring out = L"x";
    Received(TextOf(p))->read(out);
    EXPECT_EQ(out, L"");
  }
}

// textSize is twice the character count. copyText takes a size in bytes and copies at most size /
// 2 characters, never more than the text has, and writes no terminator.
TEST(LpcParameter, CopyAndSize) {
  LPC::Parameter p(std::wstring(L"abc"));
  const std::wstring text = TextOf(p);
  EXPECT_EQ(p.textSize(), text.size() * 2);
  // A null buffer is refused.
  EXPECT_FALSE(p.copyText(nullptr, 100));
  // The buffer holds size / 2 characters; a larger size copies no more than the text.
  std::vector<wchar_t> buffer(text.size() + 8, L'#');
  ASSERT_TRUE(p.copyText(buffer.data(), p.textSize()));
  EXPECT_EQ(std::wstring(buffer.data(), text.size()), text);
  EXPECT_EQ(buffer[text.size()], L'#');
  std::vector<wchar_t> small(4, L'#');
  // A size of 6 copies three characters, so the fourth slot keeps its '#'.
  ASSERT_TRUE(p.copyText(small.data(), 6));
  EXPECT_EQ(std::wstring(small.data(), 4), text.substr(0, 3) + L"#");
  std::vector<wchar_t> big(text.size() + 4, L'#');
  // Even a size far beyond the text copies only text.size() characters.
  ASSERT_TRUE(p.copyText(big.data(), static_cast<std::uint32_t>(big.size() * 2 + 1000)));
  EXPECT_EQ(big[text.size()], L'#');
}

// A bad header or tag throws already when the Parameter is built. A bad value builds fine but
// throws on read, for both narrow and wide strings. Both cases use the same SerializationError
// text.
TEST(LpcParameter, MalformedInputIsRefused) {
  LogRecorder log;
  struct Row {
    const char* name;
    std::wstring text;
    bool refusedOnReceipt;  // the header or tag already fails
  } rows[] = {
      {"wrong signature", L"22 serialization::archivX 3 2 5 hello", true},
      {"other signature length", L"21 serialization::archiv 3 2 5 hello", true},
      {"version 19", L"22 serialization::archive 19 2 5 hello", true},
      {"garbage", L"\x01\x02 garbage", true},
      {"empty", L"", true},
      {"no tag", L"22 serialization::archive 3", true},
      {"truncated value", L"22 serialization::archive 3 2 5 hel", false},
      {"length prefix 4000000000", L"22 serialization::archive 3 2 4000000000 abc", false},
      {"length prefix 20000000", L"22 serialization::archive 3 2 20000000 abc", false},
      {"length prefix overflowing", L"22 serialization::archive 3 2 99999999999999999999 a", false},
      {"no length", L"22 serialization::archive 3 2 ", false},
  };
  for (const Row& row : rows) {
    if (row.refusedOnReceipt) {
      const Raised r = Catch([&] { Received(row.text); });
      EXPECT_EQ(r.type, "SerializationError") << row.name;
      EXPECT_EQ(r.text, "Error occured during deserialization") << row.name;
      continue;
    }
    auto p = Received(row.text);
    std::string narrow;
    const Raised r = Catch([&] { p->read(narrow); });
    EXPECT_EQ(r.type, "SerializationError") << row.name;
    EXPECT_EQ(r.text, "Error occured during deserialization") << row.name;
    std::wstring wide;
    EXPECT_EQ(Catch([&] { p->read(wide); }).type, "SerializationError") << row.name;
  }
  // Numbers out of range or not numbers at all.
  for (const wchar_t* text :
       {L"22 serialization::archive 3 2 4294967296", L"22 serialization::archive 3 2 x"}) {
    auto p = Received(text);
    std::int32_t i = 0;
    EXPECT_EQ(Catch([&] { p->read(i); }).type, "SerializationError");
  }
  {
    // 2147483648 is 2^31, one above the largest int32, so it is refused even though it would fit
    // in a uint32.
    auto p = Received(L"22 serialization::archive 3 2 2147483648");
    std::int32_t i = 0;
    EXPECT_EQ(Catch([&] { p->read(i); }).type, "SerializationError");
  }
  // Null data pointer.
  const Raised n = Catch([] { LPC::Parameter p(10, nullptr); });
  EXPECT_EQ(n.type, "LogicError");
  EXPECT_EQ(n.text, "Invalid data pointer");
  // The library accepts versions up to its own.
  EXPECT_LT(boost::archive::BOOST_ARCHIVE_VERSION(), 19);
}

// Kind 2 with a byte makes a bool parameter tagged 2, and kind 1 with a CvnLpcText makes one from
// received text. Any other kind or a null data pointer gives null.
TEST(LpcParameter, FactoryMakesAndReleasesOnlyParameters) {
  LogRecorder log;
  LPC::ServicesCrossObjectFactory& factory = LPC::ServicesCrossObjectFactory::instance();
  const unsigned char one = 1;
  LPC::ICvnLpcServicesObject* b = factory.create(2, &one);
  ASSERT_NE(b, nullptr);
  auto* bp = dynamic_cast<LPC::IParameter*>(b);
  ASSERT_NE(bp, nullptr);
  EXPECT_TRUE(bp->boolValue());
  EXPECT_EQ(bp->tag(), 2);
  factory.release(b);
  // release takes the pointer by reference and sets it to null after freeing.
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(factory.create(3, &one), nullptr);
  EXPECT_EQ(factory.create(1, nullptr), nullptr);
  EXPECT_EQ(factory.createNamed("x"), nullptr);
  // Received text that is no parameter: caught in the factory, logged, null.
  const std::wstring bad = L"garbage";
  const LPC::CvnLpcText text{static_cast<std::uint32_t>(bad.size() * 2), bad.c_str()};
  // Errors thrown while building are caught inside the factory, logged under the LPC tag, and
  // turned into null.
  EXPECT_EQ(factory.create(1, &text), nullptr);
  EXPECT_TRUE(log.Has(L"Error occured during deserialization", L"LPC"));
  const LPC::CvnLpcText nullText{8, nullptr};
  EXPECT_EQ(factory.create(1, &nullText), nullptr);
  EXPECT_TRUE(log.Has(L"Invalid data pointer", L"LPC"));
  // A size beyond the cap is refused before anything is read.
  const LPC::CvnLpcText huge{0xFFFFFFFEu, bad.c_str()};
  EXPECT_EQ(factory.create(1, &huge), nullptr);
  // Only parameters are released.
  class Other : public LPC::ICvnLpcServicesObject {
  } other;
  LPC::ICvnLpcServicesObject* o = &other;
  // A non-parameter is neither freed nor cleared, so the pointer keeps its value.
  factory.release(o);
  EXPECT_EQ(o, &other);
}

TEST(LpcParameter, SerializationFactorySlots) {
  LPC::SerializationFactory f;
  EXPECT_EQ(f.kind(), 1);
  EXPECT_EQ(f.runtimeNumber(), 139);
  // initialize accepts a null argument and reports success.
  EXPECT_TRUE(f.initialize(nullptr));
}

}  // namespace
