// Calls between processes: this process as the updater (proxy and server
// adaptors), the agent's broker and its own IKVUpdater servant, and the
// command line `vexa-agent lpc call`.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/passphrase.h"
#include "lpc/lpc_parameter.h"
#include "lpc_runtime_fixture.h"
#include "lpc_wire.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "testing/child_process.h"

namespace vexa::lpctest {
namespace {

namespace vp = vexa::platform;

// Shorthand for the process-wide runtime manager used by every test.
LPC::LPCDLLManager& Manager() { return LPC::LPCDLLManager::instance(); }

// A proxy of IKVUpdater for the agent's provider id; the agent's own servant answers these calls.
KVU::IKVUpdater_Client_Impl AgentProxy() { return KVU::IKVUpdater_Client_Impl("MQRKBHEO5744"); }

// Servant strings are recorded and compared as UTF-8.
std::string W(const std::wstring& text) { return vp::WideToUtf8(text); }

// Servants that record their calls and answer with values of their own.
class RecordingCallback : public KVU::IUpdateCallback {
 public:
  const char* interfaceName() const override { return "IUpdateCallback"; }
  // Null provider: these servants are only reached through adaptors, never used as proxies.
  const char* providerId() const override { return nullptr; }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  std::int32_t UpdateNotify(const std::wstring& a, const std::wstring& b, const std::wstring& c,
                            std::int32_t& state) override {
    Record("UpdateNotify " + W(a) + " " + W(b) + " " + W(c) + " " + std::to_string(state));
    state = 99;  // not sent back
    return -7;
  }
  std::int32_t GetProductInfo(const std::wstring& a, const std::wstring& b,
                              std::wstring& value) override {
    Record("GetProductInfo " + W(a) + " " + W(b));
    // With hold set, the call signals entered and blocks until released, so a test can act while
    // dispatch holds the adaptor's lock. Record runs before the wait.
    if (hold) {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    // For b = "version" the value is "Grüße \U0001F600 version", which carries non-ASCII text and
    // a character outside the Basic Multilingual Plane through the reply.
    value = L"Grüße \U0001F600 " + b;
    return 12;
  }
  std::int32_t SetProductInfo(const std::wstring& a, const std::wstring& b,
                              const std::wstring& c) override {
    Record("SetProductInfo " + W(a) + " " + W(b) + " " + W(c));
    return 3;
  }
  // Locked because the hold path in GetProductInfo uses the same mutex.
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(line);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // entered and released are only read and written under mu and are paired with cv.
  bool hold = false, entered = false, released = false;
};

class RecordingProgress : public KVU::IUpdateProgress {
 public:
  const char* interfaceName() const override { return "IUpdateProgress"; }
  const char* providerId() const override { return nullptr; }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  bool showUpdateDialog(std::int32_t& kind, const std::wstring& t, const std::wstring& m,
                        const std::wstring& c, std::uint32_t n, std::uint32_t cookie,
                        std::int32_t& inOut) override {
    // Not locked: dispatch runs these one at a time under its adaptor lock.
    calls.push_back("showUpdateDialog " + std::to_string(kind) + " " + W(t) + " " + W(m) + " " +
                    W(c) + " " + std::to_string(n) + " " + std::to_string(cookie) + " in/out " +
                    std::to_string(inOut));
    // The adaptor starts inOut at 0, so the caller reads 41.
    inOut += 41;
    return true;
  }
  bool setUpdateProgress(std::int32_t a, std::int32_t b, const std::wstring& m,
                         std::uint32_t c) override {
    calls.push_back("setUpdateProgress " + std::to_string(a) + " " + std::to_string(b) + " " +
                    W(m) + " " + std::to_string(c));
    // Returns false so the test sees a false result carried back.
    return false;
  }
  bool setUpdateStateEvent(std::int32_t e, std::int32_t s, const std::wstring& p,
                           const std::wstring& l, const std::wstring& u, std::int32_t st,
                           std::int32_t er, const std::wstring& v, const std::wstring& d) override {
    calls.push_back("setUpdateStateEvent " + std::to_string(e) + " " + std::to_string(s) + " " +
                    W(p) + " " + W(l) + " " + W(u) + " " + std::to_string(st) + " " +
                    std::to_string(er) + " " + W(v) + " " + W(d));
    return true;
  }
  bool endUpdateDialog(const std::wstring& t, const std::wstring& m, const std::wstring& c,
                       std::int32_t v, std::uint32_t k) override {
    calls.push_back("endUpdateDialog " + W(t) + " " + W(m) + " " + W(c) + " " + std::to_string(v) +
                    " " + std::to_string(k));
    return true;
  }
  std::vector<std::string> calls;
};

class LpcCallTest : public LpcRuntimeTest {
 protected:
  // Registers both server adaptors in this process's repository.
  void Serve() {
    // Serve must run after Bind, since the repository then belongs to the bound runtime.
    LPC::ILPCRepository* repository = Manager().getRepository();
    ASSERT_NE(repository, nullptr);
    callbackAdaptor_ = new KVU::Adaptor_IUpdateCallback(&callback_);
    progressAdaptor_ = new KVU::Adaptor_IUpdateProgress(&progress_);
    ASSERT_TRUE(repository->addService("IUpdateCallback", callbackAdaptor_));
    ASSERT_TRUE(repository->addService("IUpdateProgress", progressAdaptor_));
    // Adding the same name a second time is refused.
    EXPECT_FALSE(repository->addService("IUpdateCallback", callbackAdaptor_));
    Manager().releaseObject(repository);
  }
  // Removes whatever Serve registered, takes the servant back because it is a member of the
  // fixture, and deletes the adaptor. When nothing was served, removeService gives null and
  // deleting null does nothing.
  void TearDown() override {
    if (LPC::ILPCRepository* repository = Manager().getRepository()) {
      for (const char* name : {"IUpdateCallback", "IUpdateProgress"}) {
        LPC::IServiceAdaptor* adaptor = repository->removeService(name);
        if (adaptor != nullptr) {
          // A removed adaptor must still hold its servant. A test that removed an adaptor itself
          // leaves nothing here to remove.
          EXPECT_NE(adaptor->takeServant(), nullptr);
        }
        delete adaptor;
      }
      Manager().releaseObject(repository);
    }
    LpcRuntimeTest::TearDown();
  }
  // `vexa-agent lpc call <this process> ...`: exit code and output lines.
  int CallUs(const std::vector<std::string>& args, std::string* out) {
    // kTestIdentity is this process, so the agent calls back into the servants registered by
    // Serve.
    std::vector<std::string> all = {"lpc", "call", kTestIdentity};
    all.insert(all.end(), args.begin(), args.end());
    return Agent(all, out);
  }

  RecordingCallback callback_;
  RecordingProgress progress_;
  LPC::IServiceAdaptor* callbackAdaptor_ = nullptr;
  LPC::IServiceAdaptor* progressAdaptor_ = nullptr;
};

TEST_F(LpcCallTest, EachProxyOperationSendsItsSequenceAndMapsTheReply) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  // Each answer sets the reply that the agent's servant gives for that method; the non-numeric
  // status below is refused.
  ASSERT_EQ(Agent({"lpc", "answer", "getUpdateState", "1", "-5"}), 0);
  ASSERT_EQ(Agent({"lpc", "answer", "getSoftwareID", "2", "Grüße"}), 0);
  ASSERT_EQ(Agent({"lpc", "answer", "addUpdateProductId", "false"}), 0);
  ASSERT_EQ(Agent({"lpc", "answer", "runUpdateNow", "-3"}), 0);
  EXPECT_NE(Agent({"lpc", "answer", "getUpdateState", "x"}), 0);
  auto proxy = AgentProxy();
  std::int32_t state = 0;
  EXPECT_EQ(proxy.getUpdateState(state), 1);
  EXPECT_EQ(state, -5);
  std::string id;
  EXPECT_EQ(proxy.getSoftwareID(id), 2);
  EXPECT_EQ(id, "Grüße");
  EXPECT_FALSE(proxy.addUpdateProductId("VEXAPROD1000"));
  EXPECT_EQ(proxy.runUpdateNow("vexarefresh", 4294967295u, true), -3);
  // Methods without a set answer reply with status 0.
  EXPECT_EQ(proxy.runRollbackUpdate("VEXAPROD1000", 7), 0);
  EXPECT_EQ(proxy.runDeploymentTask("task", "data"), 0);
  EXPECT_EQ(proxy.setUserCookie(9), 0);
  EXPECT_EQ(proxy.setUserLocale(1033), 0);
  EXPECT_EQ(proxy.stopUpdate(), 0);
  EXPECT_EQ(proxy.runUpdateTask("t", "d"), 0);
  const std::string journal = Journal();
  // Expected prefix of each CALL line; the method and its arguments follow as the journal renders
  // them, with unsigned values carrying a u suffix.
  const std::string to =
      "VEXAUPDT1000:lpctest:0001 -> MQRKBHEO5744:vexa-agent:0001 IKVUpdater "
      "corvane_com::KV::updater IKVUpdater ";
  for (const char* sequence : {
           "getUpdateState ()",
           "getSoftwareID ()",
           "addUpdateProductId (\"VEXAPROD1000\")",
           "runUpdateNow (\"vexarefresh\", 4294967295u, true)",
           "runRollbackUpdate (\"VEXAPROD1000\", 7u)",
           "runDeploymentTask (\"task\", \"data\")",
           "setUserCookie (9u)",
           "setUserLocale (1033u)",
           "stopUpdate ()",
           "runUpdateTask (\"t\", \"d\")",
       })
    EXPECT_NE(journal.find("CALL " + to + sequence + "\n"), std::string::npos) << sequence;
  // Reply lines show status 0 and then the values in order.
  EXPECT_NE(journal.find("getUpdateState status 0 (1, -5)"), std::string::npos);
  EXPECT_NE(journal.find("getSoftwareID status 0 (2, \"Grüße\")"), std::string::npos);
  EXPECT_NE(journal.find("addUpdateProductId status 0 (false)"), std::string::npos);
}

TEST_F(LpcCallTest, EachServedMethodAnswersTheCommandLineInOrder) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  Serve();
  // The agent lists this identity with both interfaces once Serve has registered them.
  EXPECT_NE(Clients().find(std::string(kTestIdentity) + " IUpdateCallback,IUpdateProgress"),
            std::string::npos);
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{"IUpdateCallback", "UpdateNotify", "Product", "extra", "msg", "5"}, "-7\n"},
      {{"IUpdateCallback", "GetProductInfo", "Content:rules.lua", "version"},
       "12\nL\"Grüße \U0001F600 version\"\n"},
      {{"IUpdateCallback", "SetProductInfo", "a", "b", "c"}, "3\n"},
      {{"IUpdateProgress", "showUpdateDialog", "-1", "T", "M", "C", "30", "4000000000"},
       "true\n41\n"},
      {{"IUpdateProgress", "setUpdateProgress", "1", "2", "half", "6"}, "false\n"},
      {{"IUpdateProgress", "setUpdateStateEvent", "1", "2", "P", "L", "U", "3", "4", "V", "D"},
       "true\n"},
      {{"IUpdateProgress", "endUpdateDialog", "T", "M", "C", "-9", "8"}, "true\n"},
  };
  for (const Row& row : rows) {
    std::string out;
    // The output is one line per value sent back, in the order the adaptor adds them.
    EXPECT_EQ(CallUs(row.args, &out), 0) << row.args[1];
    EXPECT_EQ(out, row.out) << row.args[1];
  }
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"UpdateNotify Product extra msg 5",
                                                       "GetProductInfo Content:rules.lua version",
                                                       "SetProductInfo a b c"}));
  // The in/out value is never received: it starts at 0.
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{
                "showUpdateDialog -1 T M C 30 4000000000 in/out 0", "setUpdateProgress 1 2 half 6",
                "setUpdateStateEvent 1 2 P L U 3 4 V D", "endUpdateDialog T M C -9 8"}));
  // Not served, not connected, no such method.
  std::string out;
  // An identity unknown to the broker prints status 6.
  EXPECT_NE(Agent({"lpc", "call", "NOSUCH0000:x:0001", "IUpdateCallback", "SetProductInfo", "a",
                   "b", "c"},
                  &out),
            0);
  EXPECT_EQ(out, "status 6\n");
  EXPECT_NE(CallUs({"IUpdateCallback", "NoSuchMethod"}, &out), 0);
}

// A proxy of an interface served by this very process, with a namespace and
// method of our choosing.
class Probe : public LPC::ILPCInterface {
 public:
  Probe(const char* name, const char* provider) : name_(name), provider_(provider) {}
  const char* interfaceName() const override { return name_; }
  const char* providerId() const override { return provider_; }
  int isRunning() override { return 1; }
  int abort() override { return 0; }

 private:
  const char* name_;
  const char* provider_;
};

// Begins a call of IUpdateCallback as provided by VEXAUPDT1000, with the given namespace and
// method, and sends three wide strings. End ends the call even when invoke throws; if beginCall
// throws, End is never built.
void CallProbe(const char* ns, const char* method) {
  Probe probe("IUpdateCallback", "VEXAUPDT1000");
  LPC::CallContext context;
  LPC::LPCCaller::beginCall(method, context, &probe, ns);
  struct End {
    LPC::CallContext& c;
    ~End() { LPC::LPCCaller::endCall(c); }
  } end{context};
  context.add(std::wstring(L"a"));
  context.add(std::wstring(L"b"));
  context.add(std::wstring(L"c"));
  // A refused invoke becomes an exception through raiseForConnector.
  if (!context.connector->invoke(0)) LPC::raiseForConnector(context.connector);
}

TEST_F(LpcCallTest, OurOwnCallOfOurServantThroughTheBrokerIsRefusedUnheard) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  Serve();
  // Only the agent's calls reach the update callbacks, not even this process's own.
  const Raised r = Catch([] { CallProbe("corvane_com::KV::updater", "SetProductInfo"); });
  EXPECT_EQ(r.type, "ApplicationError");
  EXPECT_EQ(r.text, "Remote application error");
  EXPECT_TRUE(callback_.calls.empty());
}

TEST_F(LpcCallTest, RoutingFailuresRaiseTheirExceptions) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  // No identity serves the provider.
  KVU::IKVUpdater_Client_Impl nobody("NOSUCH0000");
  std::int32_t state = 17;
  // state keeps 17 because beginCall throws before anything is read.
  Raised r = Catch([&] { (void)nobody.getUpdateState(state); });
  EXPECT_EQ(r.type, "CommunicationError");
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.text, "Point product process is not running");
  EXPECT_EQ(state, 17);
  // Code 7 twice, then the connection: the call goes through to the same identity.
  ASSERT_EQ(Agent({"fault", "lpc:connect", "7:2"}), 0);
  auto proxy = AgentProxy();
  EXPECT_EQ(Catch([&] { EXPECT_EQ(proxy.getUpdateState(state), 0); }).type, "");
  std::string faults;
  (void)Agent({"fault"}, &faults);
  // Once used up, the entry is gone from the agent's list.
  EXPECT_EQ(faults.find("lpc:connect"), std::string::npos) << faults;
  // Code 6 five times: the fifth failure raises.
  ASSERT_EQ(Agent({"fault", "lpc:connect", "6:5"}), 0);
  r = Catch([&] { (void)proxy.stopUpdate(); });
  EXPECT_EQ(r.type, "CommunicationError");
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.text, "KV failed to route LPC call");
  (void)Agent({"fault"}, &faults);
  EXPECT_EQ(faults.find("lpc:connect"), std::string::npos) << faults;
  // Code 6 four times: the fifth attempt connects.
  ASSERT_EQ(Agent({"fault", "lpc:connect", "6:4"}), 0);
  // Four failures leave the fifth attempt, the last one the loop allows, which connects.
  EXPECT_EQ(Catch([&] { (void)proxy.stopUpdate(); }).type, "");
  // An interface the identity does not serve.
  Probe probe("IUpdateProgress", "MQRKBHEO5744");
  LPC::CallContext context;
  // beginCall itself raises, so no call reaches the agent.
  r = Catch([&] { LPC::LPCCaller::beginCall("x", context, &probe, "corvane_com::KV::updater"); });
  EXPECT_EQ(r.type, "ServiceError");
  EXPECT_EQ(r.text, "Requested service is not available");
  // Exactly the calls that got through reached the agent's servant.
  const std::string journal = Journal();
  // Exactly two calls got through: the getUpdateState after the code-7 retries and the stopUpdate
  // after four code-6 failures.
  std::size_t calls = 0;
  for (std::size_t at = journal.find("CALL "); at != std::string::npos;
       at = journal.find("CALL ", at + 1))
    ++calls;
  EXPECT_EQ(calls, 2u) << journal;
}

TEST_F(LpcCallTest, ASlowReplyTimesOutAndTheLateReplyIsDropped) {
  // The agent waits 300 ms for a reply, while the injected delay holds the reply for 1200 ms.
  StartAgent({L"--lpc-call-timeout-ms", L"300"});
  ASSERT_EQ(Bind(), 0);
  ASSERT_EQ(Agent({"fault", "lpc:reply-delay", "1200"}), 0);
  auto proxy = AgentProxy();
  std::int32_t state = 3;
  const Raised r = Catch([&] { (void)proxy.getUpdateState(state); });
  EXPECT_EQ(r.type, "CommunicationError");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.text, "Operation timed out");
  // state keeps 3 because nothing was read.
  EXPECT_EQ(state, 3);
  // The reply arrives after the timeout, and the journal records it as dropped.
  EXPECT_TRUE(Eventually([&] { return Journal().find("dropped") != std::string::npos; }));
  EXPECT_NE(Journal().find("TIMEOUT"), std::string::npos);
  // The connection is fine afterwards.
  ASSERT_EQ(Agent({"fault", "lpc:reply-delay", "clear"}), 0);
  // With the delay cleared, the same proxy gets a normal answer.
  EXPECT_EQ(proxy.getUpdateState(state), 0);
}

TEST_F(LpcCallTest, TheBrokerDyingDuringOrBeforeACall) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  // A 5000 ms delay keeps the call in flight while the agent is killed.
  ASSERT_EQ(Agent({"fault", "lpc:reply-delay", "5000"}), 0);
  auto proxy = AgentProxy();
  Raised during;
  std::thread caller([&] {
    std::int32_t state = 0;
    during = Catch([&] { (void)proxy.getUpdateState(state); });
  });
  // Waiting for the CALL line makes sure the kill lands during the call and not before it.
  ASSERT_TRUE(Eventually([&] { return Journal().find("CALL ") != std::string::npos; }));
  KillAgent();
  caller.join();
  EXPECT_EQ(during.type, "CommunicationError");
  EXPECT_EQ(during.code, 5);
  EXPECT_EQ(during.text, "LPC Communication failed");
  // A call begun afterwards: the provider's process is not to be found.
  std::int32_t state = 0;
  const Raised after = Catch([&] { (void)proxy.getUpdateState(state); });
  EXPECT_EQ(after.code, 10);
  EXPECT_EQ(after.text, "Point product process is not running");
  // A connector finds no broker: code 8.
  LPC::IObjectConnector* connector =
      Manager().createConnector("IKVUpdater", "MQRKBHEO5744:vexa-agent:0001");
  ASSERT_NE(connector, nullptr);
  EXPECT_FALSE(connector->connect());
  EXPECT_EQ(connector->errorCode(), 8);
  // Released by hand, since no call was begun with this connector.
  Manager().releaseObject(connector);
}

TEST_F(LpcCallTest, TheCallersConnectionDroppedAfterItsCall) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  ASSERT_EQ(Agent({"fault", "lpc:drop-after-call", "on"}), 0);
  auto proxy = AgentProxy();
  const Raised r = Catch([&] { (void)proxy.stopUpdate(); });
  // The call was delivered but the connection dropped before the reply, so the caller sees code 5
  // and the journal names the dropped identity.
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(
      Journal().find("DROP VEXAUPDT1000:lpctest:0001: fault lpc:drop-after-call, after its CALL"),
      std::string::npos);
}

TEST_F(LpcCallTest, ARemovalDuringASlowDispatchReturnsAfterIt) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  Serve();
  callback_.hold = true;
  std::string out;
  std::thread cli([&] {
    (void)CallUs({"IUpdateCallback", "GetProductInfo", "Content:rules.lua", "version"}, &out);
  });
  {
    std::unique_lock<std::mutex> lock(callback_.mu);
    // Waits until the servant is inside GetProductInfo, that is, until dispatch holds the
    // adaptor's mutex.
    ASSERT_TRUE(
        callback_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return callback_.entered; }));
  }
  std::atomic<bool> removed{false};
  LPC::IServiceAdaptor* adaptor = nullptr;
  // removeService on another thread must not return while that dispatch runs.
  std::thread remover([&] {
    LPC::ILPCRepository* repository = Manager().getRepository();
    adaptor = repository->removeService("IUpdateCallback");
    removed = true;
    Manager().releaseObject(repository);
  });
  // For 200 ms the remover must stay blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard<std::mutex> lock(callback_.mu);
    callback_.released = true;
    callback_.cv.notify_all();
  }
  remover.join();
  cli.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(adaptor, callbackAdaptor_);
  // The removed adaptor still holds the servant; this test deletes it itself, so TearDown finds
  // nothing under this name.
  EXPECT_EQ(adaptor->takeServant(), &callback_);
  delete adaptor;
  // The held call still finished with the full answer.
  EXPECT_EQ(out, "12\nL\"Grüße \U0001F600 version\"\n");
  // Removed: the broker answers that it is not served.
  EXPECT_NE(CallUs({"IUpdateCallback", "SetProductInfo", "a", "b", "c"}, &out), 0);
  // After removal the broker answers status 12.
  EXPECT_EQ(out, "status 12\n");
}

TEST_F(LpcCallTest, OnlyThePeerACallWentToMayAnswerIt) {
  namespace lw = vexa::lpcwire;
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  Serve();
  callback_.hold = true;
  std::string out;
  std::thread cli([&] {
    (void)CallUs({"IUpdateCallback", "GetProductInfo", "Content:rules.lua", "version"}, &out);
  });
  {
    std::unique_lock<std::mutex> lock(callback_.mu);
    ASSERT_TRUE(
        callback_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return callback_.entered; }));
  }
  // Another admitted peer answers the call in flight (the broker's first).
  const std::string path = lw::LpcSocketPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // path.size() + 1 copies the terminating NUL as well.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string hello, reply;
  lw::Frame welcome;
  ASSERT_TRUE(lw::Writer(lw::Type::kHello)
                  .Text(L"VEXAUPDT1000:intruder:0001")
                  .Bytes(Telemetry::getPassphrase())
                  .Finish(hello));
  ASSERT_TRUE(lw::WriteAll(fd, hello));
  ASSERT_EQ(lw::ReadFrame(fd, welcome), lw::ReadStatus::kOk);
  ASSERT_EQ(welcome.type, lw::Type::kWelcome);
  lw::Writer forged(lw::Type::kReply);
  // A forged reply to call 1 carrying the text "forged".
  forged.U32(1).U32(0).U32(1).Text(L"forged");
  ASSERT_TRUE(forged.Finish(reply));
  ASSERT_TRUE(lw::WriteAll(fd, reply));
  // The broker journals the forged reply as not its call and keeps waiting for the peer the call
  // went to.
  EXPECT_TRUE(Eventually([&] { return Journal().find("not its call") != std::string::npos; }));
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(callback_.mu);
    callback_.released = true;
    callback_.cv.notify_all();
  }
  cli.join();
  // The real answer reached the caller.
  EXPECT_EQ(out, "12\nL\"Grüße \U0001F600 version\"\n");
}

// The in-process path of LPCFactory::create: a servant of this process
// through its repository entry, no runtime routing.
class InProcess : public LPC::ILPCFactory {
 public:
  LPC::ILPCInterface* createAdaptor(LPC::IServiceAdaptor* servant, const char* provider) override {
    return new KVU::Adaptor_InProc_IUpdateCallback(servant, provider);
  }
  // No proxies: create must find a servant in this process or return null.
  LPC::ILPCInterface* createProxy(const char*) override { return nullptr; }
};

TEST_F(LpcCallTest, OurOwnServantThroughTheInProcessAdaptor) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  static InProcess factory;
  ASSERT_TRUE(LPC::LPCFactory::instance().registerFactory("IUpdateCallback", &factory, true));
  // Before Serve no servant exists, so create gives null and logs that the service is not
  // available.
  EXPECT_EQ(LPC::LPCFactory::instance().create("IUpdateCallback", kTestIdentity), nullptr);
  EXPECT_TRUE(log_.Has(L"Service is not available", L"LPC"));
  Serve();
  std::unique_ptr<LPC::ILPCInterface> own(
      LPC::LPCFactory::instance().create("IUpdateCallback", kTestIdentity));
  auto* callback = dynamic_cast<KVU::IUpdateCallback*>(own.get());
  ASSERT_NE(callback, nullptr);
  // The in-process adaptor reports the provider that create was given.
  EXPECT_STREQ(own->providerId(), kTestIdentity);
  EXPECT_EQ(callback->SetProductInfo(L"a", L"b", L"c"), 3);
  EXPECT_EQ(callback_.calls.back(), "SetProductInfo a b c");
  EXPECT_EQ(Journal().find("CALL "), std::string::npos);  // nothing went through the broker
}

// Asks the runtime library for its count of live objects; -1 when the library or its export cannot
// be found.
int LiveObjects() {
  vp::ModuleHandle runtime;
  if (vp::Module::Load(RuntimeFolder() + L"/cvnlpc.so", runtime) != vp::kErrorSuccess) return -1;
  auto count = runtime->GetExportAs<int (*)()>("cvnlpcLiveObjects");
  return count != nullptr ? count() : -1;
}

TEST_F(LpcCallTest, EveryPathEndsTheCallAndReleasesItsObjects) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  Serve();
  // Counted after Serve, so the served adaptors do not add to the count.
  ASSERT_EQ(LiveObjects(), 0);
  auto proxy = AgentProxy();
  EXPECT_EQ(proxy.stopUpdate(), 0);
  EXPECT_EQ(LiveObjects(), 0);
  // A refused invoke (the servant answers -1), a failed connect, no provider.
  EXPECT_EQ(Catch([] { CallProbe("other::ns", "SetProductInfo"); }).code, -1);
  EXPECT_EQ(LiveObjects(), 0);
  // Code 4 on all five attempts: beginCall gives up and has released every connector it created.
  ASSERT_EQ(Agent({"fault", "lpc:connect", "4:5"}), 0);
  EXPECT_EQ(Catch([&] { (void)proxy.stopUpdate(); }).code, 4);
  EXPECT_EQ(LiveObjects(), 0);
  KVU::IKVUpdater_Client_Impl nobody("NOSUCH0000");
  EXPECT_EQ(Catch([&] { (void)nobody.stopUpdate(); }).code, 10);
  EXPECT_EQ(LiveObjects(), 0);
  // A reply the caller cannot read.
  ASSERT_EQ(Agent({"lpc", "answer", "getSoftwareID", "1"}), 0);
  std::string id;
  EXPECT_EQ(proxy.getSoftwareID(id), 1);
  EXPECT_EQ(LiveObjects(), 0);
}

// A bare connection to the broker, admitted under `identity` with the
// passphrase whose digest is stored for its software id; -1 when refused.
int ConnectAs(const std::string& identity) {
  namespace lw = vexa::lpcwire;
  const std::string path = lw::LpcSocketPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::string hello;
  lw::Frame welcome;
  // Any failure closes the socket and gives -1; a refused HELLO gets a frame other than a welcome.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !lw::Writer(lw::Type::kHello)
           .Text(vp::Utf8ToWide(identity))
           .Bytes(Telemetry::getPassphrase())
           .Finish(hello) ||
      !lw::WriteAll(fd, hello) || lw::ReadFrame(fd, welcome) != lw::ReadStatus::kOk ||
      welcome.type != lw::Type::kWelcome) {
    ::close(fd);
    return -1;
  }
  // The caller owns and closes the descriptor.
  return fd;
}

TEST_F(LpcCallTest, AProviderWithAOneCharacterNameIsRetriedOnlyForCodesThreeAndSeven) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  // A peer whose identity checkProcessId gives 2 serves VEXAPROD1000.
  SetValue(std::wstring(kPluginsKey) + L"\\VEXAPROD1000", L"Version", std::wstring(L"1"));
  ASSERT_TRUE(Telemetry::generatePassphraseAndSaveToRegistry(L"VEXAPROD1000"));
  // The identity with the one-character name x, as the test's name has it.
  const int peer = ConnectAs("VEXAPROD1000:x:0001");
  ASSERT_GE(peer, 0);
  std::string faults;
  // Code 6: raised at once, four of the five faults left.
  ASSERT_EQ(Agent({"fault", "lpc:connect", "6:5"}), 0);
  LPC::CallContext context;
  Probe probe("IUpdateCallback", "VEXAPROD1000");
  // One attempt only: with identityCode 2, any error other than 3 or 7 stops the loop.
  Raised r = Catch([&] { LPC::LPCCaller::beginCall("m", context, &probe, "ns"); });
  EXPECT_EQ(r.code, 6);
  (void)Agent({"fault"}, &faults);
  EXPECT_NE(faults.find("lpc:connect 6:4"), std::string::npos) << faults;
  // Code 7 twice is retried; then the interface is not served (12): raised at once.
  ASSERT_EQ(Agent({"fault", "lpc:connect", "7:2"}), 0);
  // Both code-7 attempts reuse the same identity, since the loop does not replace it after error
  // 7.
  r = Catch([&] { LPC::LPCCaller::beginCall("m", context, &probe, "ns"); });
  EXPECT_EQ(r.type, "ServiceError");
  (void)Agent({"fault"}, &faults);
  EXPECT_EQ(faults.find("lpc:connect"), std::string::npos) << faults;
  ::close(peer);
}

TEST_F(LpcCallTest, AnotherProductCallingTheUpdatersCallbacksIsRefused) {
  namespace lw = vexa::lpcwire;
  StartAgent();
  // The updater's side in a process of its own, serving both callback interfaces.
  platform::ProcessHandle updater = testkit::StartProgram(L"vexalpc", {L"serve"});
  ASSERT_TRUE(updater);
  const std::string target = "VEXAUPDT1000:vexalpc:0001";
  ASSERT_TRUE(Eventually([&] {
    return Clients().find(target + " IUpdateCallback,IUpdateProgress") != std::string::npos;
  }));
  // Another product, admitted with its own passphrase.
  SetValue(std::wstring(kPluginsKey) + L"\\VEXAPROD1000", L"Version", std::wstring(L"1"));
  ASSERT_TRUE(Telemetry::generatePassphraseAndSaveToRegistry(L"VEXAPROD1000"));
  const int intruder = ConnectAs("VEXAPROD1000:intruder:0001");
  ASSERT_GE(intruder, 0);
  // These helpers render names and values as Parameter text, with the header tags for the three
  // names.
  const auto name = [](const char* text, int tag) {
    return LPC::Parameter(std::string(text), tag).text();
  };
  const auto wide = [](const wchar_t* text) { return LPC::Parameter(std::wstring(text)).text(); };
  const auto number = [](std::int32_t value) { return LPC::Parameter(value).text(); };
  struct Row {
    const char* interfaceName;
    std::vector<std::wstring> texts;
  } rows[] = {
      // State 26 would set the updater's update-complete event.
      {"IUpdateCallback",
       {name("corvane_com::KV::updater", LPC::kTagNamespace),
        name("IUpdateCallback", LPC::kTagInterface), name("UpdateNotify", LPC::kTagMethod),
        wide(L"Product"), wide(L""), wide(L"done"), number(26)}},
      {"IUpdateProgress",
       {name("corvane_com::KV::updater", LPC::kTagNamespace),
        name("IUpdateProgress", LPC::kTagInterface), name("setUpdateProgress", LPC::kTagMethod),
        number(1), number(2), wide(L"half"), LPC::Parameter(std::uint32_t{6}).text()}},
  };
  // Ids start at 71, and each reply must carry the id of its own call.
  std::uint32_t callId = 70;
  for (const Row& row : rows) {
    lw::Writer call(lw::Type::kCall);
    // A call frame: id, target identity, interface, then the parameter texts, header first and
    // arguments after.
    call.U32(++callId).Text(vp::Utf8ToWide(target)).Text(vp::Utf8ToWide(row.interfaceName));
    std::string frame;
    ASSERT_TRUE(lw::AddTexts(call, row.texts) && call.Finish(frame));
    ASSERT_TRUE(lw::WriteAll(intruder, frame));
    lw::Frame reply;
    ASSERT_EQ(lw::ReadFrame(intruder, reply), lw::ReadStatus::kOk);
    ASSERT_EQ(reply.type, lw::Type::kReply);
    lw::Reader r(reply.payload);
    std::uint32_t id = 0, status = 0;
    std::vector<std::wstring> values;
    ASSERT_TRUE(r.U32(id) && r.U32(status) && r.Texts(values));
    EXPECT_EQ(id, callId);
    EXPECT_EQ(status, 3u) << row.interfaceName;  // "Remote application error"
    // Refused unheard: no values come back.
    EXPECT_TRUE(values.empty());
  }
  ::close(intruder);
  // The agent's own call of the same method goes through.
  std::string out;
  // The agent's own call with the same values reaches the servant, which answers 0.
  EXPECT_EQ(Agent({"lpc", "call", target, "IUpdateCallback", "UpdateNotify", "Product", "", "done",
                   "26"},
                  &out),
            0);
  EXPECT_EQ(out, "0\n");
  const std::string journal = Journal();
  // The journal records the other product's UpdateNotify with status 3.
  EXPECT_NE(journal.find("REPLY " + target +
                         " -> VEXAPROD1000:intruder:0001 IUpdateCallback UpdateNotify status 3"),
            std::string::npos)
      << journal;
  // Killed because the test is done with it.
  ASSERT_EQ(updater->Terminate(9), vp::kErrorSuccess);
  (void)vp::WaitForSingle(updater, 5000);  // reaped; its end is not what is tested
}

// The threads of process `pid`.
int Threads(platform::Dword pid) {
  // Counts the entries of /proc/<pid>/task, skipping dot entries; 0 when the directory cannot be
  // opened.
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// A connection to the broker that says nothing.
int Silent() {
  // Connects but never sends a HELLO; -1 when the connect fails.
  const std::string path = vexa::lpcwire::LpcSocketPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The broker closed `fd`.
bool ClosedByPeer(int fd) {
  char byte;
  // With MSG_PEEK and MSG_DONTWAIT, recv gives 0 only at end of stream; an open socket with no
  // data gives -1 and one with data gives 1.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

TEST_F(LpcCallTest, SilentPeersCostTheBrokerNoThreadAndPastTheCapAreClosed) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  auto proxy = AgentProxy();
  // One call first, so the thread count is taken with this runtime already connected.
  EXPECT_EQ(proxy.stopUpdate(), 0);
  const int before = Threads(agent_->Id());
  ASSERT_GT(before, 0);
  // Far more silent peers than the broker keeps open at once.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = Silent();
    if (fd >= 0) silent.push_back(fd);
  }
  // The test needs at least 100 open connections to mean anything.
  ASSERT_GE(silent.size(), 100u);
  // Past the cap the broker closes them; those it keeps wait without a thread.
  EXPECT_TRUE(Eventually([&] {
    std::size_t closed = 0;
    for (int fd : silent) closed += ClosedByPeer(fd) ? 1 : 0;
    // At least half must have been closed by the broker.
    return closed >= silent.size() / 2;
  }));
  // All the silent peers together cost at most two more threads.
  EXPECT_LE(Threads(agent_->Id()), before + 2);
  for (int fd : silent) ::close(fd);
  // It keeps serving: the admitted runtime's calls and a newcomer.
  EXPECT_EQ(proxy.stopUpdate(), 0);
  EXPECT_TRUE(Eventually([&] {
    // Retried until a newcomer is admitted with the stored passphrase.
    const int fd = ConnectAs("VEXAUPDT1000:newcomer:0001");
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }));
}

TEST_F(LpcCallTest, ConcurrentCallsOfOneProcessEachGetTheirOwnAnswer) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  ASSERT_EQ(Agent({"lpc", "answer", "getUpdateState", "1", "-5"}), 0);
  ASSERT_EQ(Agent({"lpc", "answer", "getSoftwareID", "2", "MQRKBHEO5744"}), 0);
  // Threads of one process share one connection: whoever reads hands each
  // answer to its own caller.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads make 50 calls each, alternating methods on t + i, so both kinds are in flight
    // at once over the shared connection.
    threads.emplace_back([&, t] {
      auto proxy = AgentProxy();
      for (int i = 0; i < 50; ++i) {
        const Raised r = Catch([&] {
          if ((t + i) % 2 == 0) {
            std::int32_t state = 0;
            if (proxy.getUpdateState(state) != 1 || state != -5) ++wrong;
          } else {
            std::string id;
            if (proxy.getSoftwareID(id) != 2 || id != "MQRKBHEO5744") ++wrong;
          }
        });
        // An exception also counts as a wrong answer.
        if (!r.type.empty()) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(LpcCallTest, JournalValuesCannotForgeLinesAndTheWholeJournalIsShown) {
  namespace lw = vexa::lpcwire;
  StartAgent();
  // A HELLO whose identity holds a line end and a NUL, refused for its passphrase.
  const int fd = Silent();
  ASSERT_GE(fd, 0);
  // The identity holds a line end and an embedded NUL; size - 1 drops only the array's own
  // terminator and keeps the inner NUL.
  static const wchar_t kForged[] = L"VEXAUPDT1000:x\nFORGED accepted\0y:0001";
  std::string hello;
  ASSERT_TRUE(lw::Writer(lw::Type::kHello)
                  .Text(std::wstring(kForged, std::size(kForged) - 1))
                  .Bytes(std::string(64, 'k'))
                  .Finish(hello));
  ASSERT_TRUE(lw::WriteAll(fd, hello));
  lw::Frame refused;
  ASSERT_EQ(lw::ReadFrame(fd, refused), lw::ReadStatus::kOk);
  EXPECT_EQ(refused.type, lw::Type::kRefuse);
  ::close(fd);
  // Lines journaled after it, one with a value that holds a line end.
  ASSERT_EQ(Bind(), 0);
  auto proxy = AgentProxy();
  (void)proxy.addUpdateProductId("VEXAPROD1000\nFORGED too");
  const std::string journal = Journal();
  // The line end and the NUL are journaled escaped as \n and \0.
  EXPECT_NE(journal.find("HELLO VEXAUPDT1000:x\\nFORGED accepted\\0y:0001 refused: "),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("HELLO VEXAUPDT1000:lpctest:0001 accepted\n"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find("addUpdateProductId (\"VEXAPROD1000\\nFORGED too\")\n"),
            std::string::npos)
      << journal;
  // No journal line starts with FORGED.
  EXPECT_EQ(journal.find("\nFORGED"), std::string::npos) << journal;
}

TEST_F(LpcCallTest, TheJournalIsCappedAndRotated) {
  StartAgent();
  ASSERT_EQ(Bind(), 0);
  auto proxy = AgentProxy();
  // Long values: each call journals a few kilobytes, and the calls go on.
  const std::string padding(3000, 'p');
  constexpr int kCalls = 700;
  // About 700 calls of some 3000 bytes each give more than two megabytes of journal, enough to
  // rotate.
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(proxy.addUpdateProductId("#" + std::to_string(i) + "#" + padding));
  const std::wstring folder = vp::JoinPath(
      vp::KnownFolderPath(vp::KnownFolder::CommonAppData), L"Halbrook/Keystane/agent/lpc");
  std::uint64_t current = 0, old = 0;
  ASSERT_EQ(vp::GetFileSize(vp::JoinPath(folder, L"journal.txt"), current), vp::kErrorSuccess);
  ASSERT_EQ(vp::GetFileSize(vp::JoinPath(folder, L"journal.txt.1"), old), vp::kErrorSuccess);
  // Each file stays at or below 1 MiB, and the rotated one holds more than half of that, so a
  // rotation happened.
  EXPECT_LE(current, 1024u * 1024);
  EXPECT_LE(old, 1024u * 1024);
  EXPECT_GT(old, 512u * 1024);
  // Shown: the old journal, then the current one, the last call in it.
  const std::string journal = Journal();
  // The shown journal never exceeds both files together and may be cut, marked by a "more bytes]"
  // note, while still ending with the last call.
  EXPECT_LE(journal.size(), current + old);
  EXPECT_NE(journal.find("#" + std::to_string(kCalls - 1) + "#"), std::string::npos);
  EXPECT_NE(journal.find("more bytes]"), std::string::npos);
}

}  // namespace
}  // namespace vexa::lpctest
