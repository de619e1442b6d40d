// The runtime against a broker played by this test: malformed frames, text
// that is no parameter, and the end of a connection.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "lpc/lpc_parameter.h"
#include "lpc_runtime_fixture.h"
#include "lpc_wire.h"
#include "platform/files.h"
#include "platform/text.h"

namespace vexa::lpctest {
namespace {

namespace lw = vexa::lpcwire;
namespace vp = vexa::platform;

// Runs the real runtime against FakeBroker, a Unix-socket server on the runtime's socket path. On
// its own thread it accepts one connection, welcomes the HELLO, then records each later frame's
// type and hands the frame to a per-test script. Scripts answer requests, push incoming calls and
// record reply statuses. This lets each test check how the runtime treats malformed frames, text
// that is no parameter, callers other than the agent, a flood of concurrent calls, and the BYE
// handshake. The last two tests drive the wire Reader, Writer and ReadFrame directly to check
// frame and text bounds.
LPC::LPCDLLManager& Manager() { return LPC::LPCDLLManager::instance(); }

// Accepts one runtime, welcomes it and answers with `script`.
class FakeBroker {
 public:
  using Script = std::function<bool(int fd, const lw::Frame& frame)>;
  // Creates the socket's parent folder and unlinks any leftover socket file first, because bind
  // fails on an existing path; the copy includes the terminator, and the accept thread starts only
  // after listen.
  explicit FakeBroker(Script script) : script_(std::move(script)) {
    const std::string path = lw::LpcSocketPath();
    (void)vp::CreateDirectories(vp::Utf8ToWide(path.substr(0, path.rfind('/'))));
    std::string error;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    (void)::unlink(path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down the listener wakes accept4 and shutting down the connection wakes ReadFrame, so
  // the join returns; the descriptors are closed only after the thread has ended.
  ~FakeBroker() {
    (void)::shutdown(listener_, SHUT_RDWR);
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Finish builds the complete frame and fails when a bound is exceeded (see FramesAreBounded);
  // nothing is written in that case.
  static bool Send(int fd, lw::Writer& writer) {
    std::string frame;
    return writer.Finish(frame) && lw::WriteAll(fd, frame);
  }
  // Returns a copy, so the caller reads a snapshot while the broker thread keeps appending.
  std::vector<lw::Type> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // The HELLO is not recorded in seen_ and is welcomed unconditionally; a read error or a script
  // returning false ends the thread, and the connection is then left for the destructor.
  void Run() {
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return;
    lw::Frame hello;
    if (lw::ReadFrame(fd_, hello) != lw::ReadStatus::kOk) return;
    lw::Writer welcome(lw::Type::kWelcome);
    if (!Send(fd_, welcome)) return;
    for (;;) {
      lw::Frame frame;
      if (lw::ReadFrame(fd_, frame) != lw::ReadStatus::kOk) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(frame.type);
      }
      if (!script_(fd_, frame)) return;
    }
  }
  Script script_;
  std::mutex mu_;  // guards seen_
  std::vector<lw::Type> seen_;
  // Both descriptors stay -1 until set; the destructor checks fd_ before shutting it down and
  // closing it.
  int listener_ = -1;
  int fd_ = -1;
  std::thread thread_;
};

// Answers every request with code 0 (and our identity for a look-up).
bool AnswerOk(int fd, const lw::Frame& frame) {
  // The first U32 of a request is its call id, which is echoed back so the runtime can match the
  // answer; a payload too short to hold it stops the broker.
  lw::Reader r(frame.payload);
  std::uint32_t id = 0;
  if (!r.U32(id)) return false;
  lw::Writer answer(lw::Type::kAnswer);
  // The answer holds the id, code 0 and one text, which a provider look-up takes as the identity.
  answer.U32(id).U32(0).Text(L"MQRKBHEO5744:vexa-agent:0001");
  return FakeBroker::Send(fd, answer);
}

// Reads the leading call id; a payload too short fails the test rather than the broker, and 0 is
// returned.
std::uint32_t CallId(const lw::Frame& frame) {
  lw::Reader r(frame.payload);
  std::uint32_t id = 0;
  EXPECT_TRUE(r.U32(id));
  return id;
}

class LpcProtocolTest : public LpcRuntimeTest {};

TEST_F(LpcProtocolTest, AMalformedFrameEndsTheConnectionAndItsCallFailsWithCodeOne) {
  FakeBroker broker([](int fd, const lw::Frame& frame) {
    if (frame.type != lw::Type::kCall) return AnswerOk(fd, frame);
    // Four zero bytes are a header announcing length 0, which the runtime treats as malformed,
    // ending the connection and the pending call.
    const std::string zeroLength(4, '\0');  // a frame of no length at all
    return lw::WriteAll(fd, zeroLength);
  });
  ASSERT_EQ(Bind(), 0);
  KVU::IKVUpdater_Client_Impl proxy("MQRKBHEO5744");
  std::int32_t state = 0;
  // Catch turns the thrown exception into its type name and text, so both can be compared.
  const Raised r = Catch([&] { (void)proxy.getUpdateState(state); });
  EXPECT_EQ(r.type, "LPCError");
  EXPECT_EQ(r.text, "LPC protocol error");
}

TEST_F(LpcProtocolTest, AReplyTextThatIsNoParameterFailsTheReceiveWithCodeOne) {
  std::atomic<int> calls{0};
  FakeBroker broker([&](int fd, const lw::Frame& frame) {
    if (frame.type != lw::Type::kCall) return AnswerOk(fd, frame);
    // First text that is no parameter at all; then a parameter whose value
    // claims four billion characters.
    const wchar_t* text = calls++ == 0 ? L"garbage" : L"22 serialization::archive 3 2 4000000000 x";
    lw::Writer reply(lw::Type::kReply);
    // The reply holds the id, status 0, a count of 2, then the same text twice.
    reply.U32(CallId(frame)).U32(0).U32(2).Text(text).Text(text);
    return FakeBroker::Send(fd, reply);
  });
  ASSERT_EQ(Bind(), 0);
  KVU::IKVUpdater_Client_Impl proxy("MQRKBHEO5744");
  // The first call receives "garbage", from which no parameter can be read, so it fails as a
  // protocol error.
  Raised r = Catch([&] { (void)proxy.stopUpdate(); });
  EXPECT_EQ(r.type, "LPCError");
  EXPECT_EQ(r.text, "LPC protocol error");
  // The factory caught the refusal and logged it.
  EXPECT_TRUE(log_.Has(L"Error occured during deserialization", L"LPC"));
  std::string id;
  // The second call receives the parameter with the oversized length; its refusal comes out as the
  // deserialization exception instead.
  r = Catch([&] { (void)proxy.getSoftwareID(id); });
  EXPECT_EQ(r.type, "LPCException");  // SerializationError, caught by its base here
  EXPECT_EQ(r.text, "Error occured during deserialization");
}

// Each servant method increments calls and returns the new count, so a test can show that nothing
// was dispatched (calls stays 0) or that exactly one call was.
class Refusing : public KVU::IUpdateCallback {
 public:
  const char* interfaceName() const override { return "IUpdateCallback"; }
  const char* providerId() const override { return nullptr; }
  int isRunning() override { return 1; }
  int abort() override { return 0; }
  std::int32_t UpdateNotify(const std::wstring&, const std::wstring&, const std::wstring&,
                            std::int32_t&) override {
    return ++calls;
  }
  std::int32_t GetProductInfo(const std::wstring&, const std::wstring&, std::wstring&) override {
    return ++calls;
  }
  std::int32_t SetProductInfo(const std::wstring&, const std::wstring&,
                              const std::wstring&) override {
    return ++calls;
  }
  std::atomic<int> calls{0};
};

TEST_F(LpcProtocolTest, AnIncomingCallWithTextThatIsNoParameterIsNotDispatched) {
  // 99 means no reply has arrived yet; neither expected status is 99.
  std::atomic<std::uint32_t> status{99};
  std::atomic<std::uint32_t> unknown{99};
  // On REGISTER the broker answers and then pushes two calls: 41 to IUpdateCallback, whose only
  // text is no parameter, and 42 to an interface this process does not serve; each reply's status
  // goes into the matching atomic.
  FakeBroker broker([&](int fd, const lw::Frame& frame) {
    if (frame.type == lw::Type::kRegister) {
      if (!AnswerOk(fd, frame)) return false;
      lw::Writer bad(lw::Type::kCall);
      bad.U32(41)
          .Text(L"MQRKBHEO5744:vexa-agent:0001")
          .Text(L"IUpdateCallback")
          .U32(1)
          .Text(L"garbage");
      lw::Writer other(lw::Type::kCall);
      other.U32(42).Text(L"MQRKBHEO5744:vexa-agent:0001").Text(L"INotServed").U32(0);
      return FakeBroker::Send(fd, bad) && FakeBroker::Send(fd, other);
    }
    if (frame.type == lw::Type::kReply) {
      lw::Reader r(frame.payload);
      std::uint32_t id = 0, code = 0;
      EXPECT_TRUE(r.U32(id) && r.U32(code));
      (id == 41 ? status : unknown) = code;
      return true;
    }
    return AnswerOk(fd, frame);
  });
  ASSERT_EQ(Bind(), 0);
  Refusing servant;
  KVU::Adaptor_IUpdateCallback adaptor(&servant);
  LPC::ILPCRepository* repository = Manager().getRepository();
  ASSERT_NE(repository, nullptr);
  // Adding the service makes the runtime register it, which sets off the two pushed calls.
  ASSERT_TRUE(repository->addService("IUpdateCallback", &adaptor));
  EXPECT_TRUE(Eventually([&] { return status != 99 && unknown != 99; }));
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(unknown, 12u);
  EXPECT_EQ(servant.calls, 0);
  // removeService hands back the adaptor it held, which must be the one added.
  EXPECT_EQ(repository->removeService("IUpdateCallback"), &adaptor);
  Manager().releaseObject(repository);
  (void)adaptor.takeServant();
}

// The statuses of the REPLY frames the fake broker received, by call.
class Statuses {
 public:
  // Keyed by call id, so a later reply with the same id overwrites the earlier one; returning true
  // keeps the broker reading.
  bool Record(const lw::Frame& frame) {
    lw::Reader r(frame.payload);
    std::uint32_t id = 0, code = 0;
    EXPECT_TRUE(r.U32(id) && r.U32(code));
    std::lock_guard<std::mutex> lock(mu_);
    statuses_[id] = code;
    return true;
  }
  std::map<std::uint32_t, std::uint32_t> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }

 private:
  std::mutex mu_;  // guards statuses_
  std::map<std::uint32_t, std::uint32_t> statuses_;
};

// `adaptor` served as IUpdateCallback by this process: the repository (to
// release), or null.
LPC::ILPCRepository* ServeCallback(LPC::IServiceAdaptor& adaptor) {
  // If addService fails, the repository is released here, so the caller releases only a non-null
  // result.
  LPC::ILPCRepository* repository = Manager().getRepository();
  if (repository != nullptr && !repository->addService("IUpdateCallback", &adaptor)) {
    Manager().releaseObject(repository);
    return nullptr;
  }
  return repository;
}

// The texts of a call: its three names, then its values.
std::vector<std::wstring> CallTexts(const char* ns, const char* method,
                                    const std::vector<std::wstring>& values, std::int32_t last) {
  // Texts in call order: the tagged namespace, interface and method, then each value, then the
  // trailing integer.
  std::vector<std::wstring> texts = {
      LPC::Parameter(std::string(ns), LPC::kTagNamespace).text(),
      LPC::Parameter(std::string("IUpdateCallback"), LPC::kTagInterface).text(),
      LPC::Parameter(std::string(method), LPC::kTagMethod).text()};
  for (const std::wstring& v : values) texts.push_back(LPC::Parameter(v).text());
  texts.push_back(LPC::Parameter(last).text());
  return texts;
}

TEST_F(LpcProtocolTest, ServantsTakeOnlyTheAgentsCallsAndItsAdaptorChecksTheNames) {
  const std::wstring agent = vp::Utf8ToWide(lw::kAgentIdentity);
  struct Row {
    std::uint32_t id;
    std::wstring caller;
    const char* ns;
    const char* method;
    // status is the reply code expected for the call with this id.
    std::uint32_t status;
  } rows[] = {
      // Another admitted product calling the updater's callback: refused unheard.
      {51, L"VEXAPROD1000:intruder:0001", "corvane_com::KV::updater", "UpdateNotify", 3},
      {52, L"VEXAUPDT1000:lpctest:0001", "corvane_com::KV::updater", "UpdateNotify", 3},
      {53, L"", "corvane_com::KV::updater", "UpdateNotify", 3},
      // The agent's calls reach the adaptor, which checks the names.
      {54, agent, "other::ns", "UpdateNotify", 3},
      {55, agent, "corvane_com::KV::updater", "Nonsense", 3},
      {56, agent, "corvane_com::KV::updater", "UpdateNotify", 0},
  };
  Statuses statuses;
  FakeBroker broker([&](int fd, const lw::Frame& frame) {
    if (frame.type == lw::Type::kRegister) {
      if (!AnswerOk(fd, frame)) return false;
      // All six calls are pushed right after the registration answer, without waiting for any
      // reply.
      for (const Row& row : rows) {
        lw::Writer call(lw::Type::kCall);
        call.U32(row.id).Text(row.caller).Text(L"IUpdateCallback");
        // Each call carries three values and 26 as the trailing integer; a failed AddTexts or Send
        // stops the broker.
        if (!lw::AddTexts(call, CallTexts(row.ns, row.method, {L"Product", L"", L"done"}, 26)) ||
            !FakeBroker::Send(fd, call))
          return false;
      }
      return true;
    }
    if (frame.type == lw::Type::kReply) return statuses.Record(frame);
    return AnswerOk(fd, frame);
  });
  ASSERT_EQ(Bind(), 0);
  Refusing servant;
  KVU::Adaptor_IUpdateCallback adaptor(&servant);
  LPC::ILPCRepository* repository = ServeCallback(adaptor);
  ASSERT_NE(repository, nullptr);
  // Each row gets one reply, so all six are in once the map holds six ids.
  EXPECT_TRUE(Eventually([&] { return statuses.Get().size() == std::size(rows); }));
  std::map<std::uint32_t, std::uint32_t> got = statuses.Get();
  for (const Row& row : rows) EXPECT_EQ(got[row.id], row.status) << row.id;
  // Only the agent's well-named call ran the servant.
  EXPECT_EQ(servant.calls, 1);
  // The adaptor logs each misnamed agent call before refusing it with status 3.
  EXPECT_TRUE(log_.Has(L"Invalid call info [1]", L"UpdateCallbackGC"));
  EXPECT_TRUE(log_.Has(L"Invalid call info [2]", L"UpdateCallbackGC"));
  EXPECT_EQ(repository->removeService("IUpdateCallback"), &adaptor);
  Manager().releaseObject(repository);
  (void)adaptor.takeServant();
}

// A servant whose calls wait until it is released.
class Holding : public Refusing {
 public:
  // Each call blocks on the condition variable until Release, so calls pile up on whatever threads
  // the runtime gives them; entered counts the calls that got in.
  std::int32_t UpdateNotify(const std::wstring&, const std::wstring&, const std::wstring&,
                            std::int32_t&) override {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return 0;
  }
  // released is set under the lock before the notify, so a waiter cannot miss the wake-up.
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
};

// Each entry of /proc/self/task other than . and .. is one thread of this process; the count is 0
// if the directory cannot be opened.
int OwnThreads() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

TEST_F(LpcProtocolTest, ManyConcurrentCallsRunOnBoundedThreadsAndTheRestAreRefused) {
  constexpr std::uint32_t kCalls = 300;
  const std::wstring agent = vp::Utf8ToWide(lw::kAgentIdentity);
  Statuses statuses;
  // The connection's descriptor is captured from the frames handed to the script, so this thread
  // can push calls on it directly.
  std::atomic<int> brokerFd{-1};
  FakeBroker broker([&](int fd, const lw::Frame& frame) {
    brokerFd = fd;
    if (frame.type == lw::Type::kReply) return statuses.Record(frame);
    return AnswerOk(fd, frame);
  });
  ASSERT_EQ(Bind(), 0);
  Holding servant;
  KVU::Adaptor_IUpdateCallback adaptor(&servant);
  LPC::ILPCRepository* repository = ServeCallback(adaptor);
  ASSERT_NE(repository, nullptr);
  const int before = OwnThreads();
  // Every call is a well-formed agent call to UpdateNotify, so only capacity decides whether it
  // runs or is refused.
  const auto send = [&](std::uint32_t id) {
    lw::Writer call(lw::Type::kCall);
    call.U32(id).Text(agent).Text(L"IUpdateCallback");
    return lw::AddTexts(call,
                        CallTexts("corvane_com::KV::updater", "UpdateNotify", {L"a", L"b", L"c"}, 1)) &&
           FakeBroker::Send(brokerFd, call);
  };
  for (std::uint32_t id = 1; id <= kCalls; ++id) ASSERT_TRUE(send(id));
  const auto answered = [&] { return statuses.Get().size(); };
  // While the servant holds its call, what no thread or queue place takes is
  // refused at once (12), not given a thread of its own.
  EXPECT_TRUE(Eventually([&] { return answered() >= kCalls - 100; }));
  // The flood may add at most eight threads to this process.
  EXPECT_LE(OwnThreads(), before + 8);
  servant.Release();
  EXPECT_TRUE(Eventually([&] { return answered() == kCalls; }));
  std::size_t done = 0, refused = 0;
  // A code other than 0 or 12 would make done + refused fall short of 300.
  for (const auto& [id, code] : statuses.Get()) {
    done += code == 0 ? 1 : 0;
    refused += code == 12 ? 1 : 0;
  }
  EXPECT_EQ(done + refused, kCalls);
  EXPECT_GE(done, 1u);
  // It keeps serving.
  ASSERT_TRUE(send(kCalls + 1));
  // Call 301 must come back with status 0 once the flood has drained.
  EXPECT_TRUE(Eventually([&] {
    const auto got = statuses.Get();
    const auto it = got.find(kCalls + 1);
    return it != got.end() && it->second == 0;
  }));
  EXPECT_EQ(repository->removeService("IUpdateCallback"), &adaptor);
  Manager().releaseObject(repository);
  (void)adaptor.takeServant();
}

TEST_F(LpcProtocolTest, DisableSaysByeAndWaitsForTheAcknowledgement) {
  std::atomic<bool> acked{false};
  FakeBroker broker([&](int fd, const lw::Frame& frame) {
    // Every frame except BYE gets an ordinary answer; BYE is acknowledged after a 200 ms delay.
    if (frame.type != lw::Type::kBye) return AnswerOk(fd, frame);
    // A slow broker: the runtime must still be there to hear the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lw::Writer ack(lw::Type::kByeAck);
    acked = FakeBroker::Send(fd, ack);
    return true;
  });
  ASSERT_EQ(Bind(), 0);
  // shutdown sends BYE and is expected to wait for ByeAck before it closes the connection.
  Manager().shutdown();
  const std::vector<lw::Type> seen = broker.Seen();
  std::string types;
  for (lw::Type t : seen) types += std::string(lw::TypeName(t)) + " ";
  // The runtime heard the answer before it closed: the broker's write went through.
  EXPECT_TRUE(Eventually([&] { return acked.load(); })) << types;
  ASSERT_FALSE(seen.empty());
  // BYE must be the last frame the runtime sent.
  EXPECT_EQ(seen.back(), lw::Type::kBye);
}

TEST_F(LpcProtocolTest, FramesAreBounded) {
  // Writers refuse what readers would refuse.
  std::vector<std::wstring> many(lw::kMaxCallTexts + 1, L"x");
  lw::Writer writer(lw::Type::kCall);
  EXPECT_FALSE(lw::AddTexts(writer, many));
  lw::Writer big(lw::Type::kCall);
  EXPECT_FALSE(lw::AddTexts(big, {std::wstring(lw::kMaxTextUnits + 1, L'a')}));
  lw::Writer huge(lw::Type::kReply);
  // Nine texts, each at the per-text limit, are accepted one by one, but together they exceed the
  // frame bound, so Finish fails.
  for (int i = 0; i < 9; ++i) huge.Text(std::wstring(lw::kMaxTextUnits, L'a'));
  std::string frame;
  EXPECT_FALSE(huge.Finish(frame));
  // A reader refuses a count or a length beyond what is there.
  std::string payload("\x05\x00\x00\x00", 4);
  lw::Reader r(payload);
  std::vector<std::wstring> texts;
  EXPECT_FALSE(r.Texts(texts));
  // A text length far beyond the two bytes that follow must be refused.
  std::string text(
      "\xff\xff\x00\x00"
      "ab",
      6);
  lw::Reader t(text);
  std::wstring w;
  EXPECT_FALSE(t.Text(w));
}

TEST_F(LpcProtocolTest, AnAnnouncedLengthIsNotTakenBeforeItsBytesArrive) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The largest frame announced, ten bytes of it sent, then the peer leaves.
  std::string header;
  // The header is the 4-byte little-endian length kMaxLpcFrameBytes followed by the type byte, and
  // only ten payload bytes come after it.
  for (int i = 0; i < 4; ++i)
    header.push_back(static_cast<char>((lw::kMaxLpcFrameBytes >> (8 * i)) & 0xFF));
  header.push_back(static_cast<char>(lw::Type::kEcho));
  ASSERT_TRUE(lw::WriteAll(pair[1], header + std::string(10, 'x')));
  ::close(pair[1]);
  lw::Frame frame;
  EXPECT_EQ(lw::ReadFrame(pair[0], frame), lw::ReadStatus::kMalformed);
  // The small capacity shows the reader grows its buffer as bytes arrive, rather than reserving
  // the announced size at once.
  EXPECT_LT(frame.payload.capacity(), lw::kMaxLpcFrameBytes / 4);
  ::close(pair[0]);
  // A large frame that arrives in pieces reads whole.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  lw::Writer big(lw::Type::kEcho);
  std::string filler;
  // 300000 bytes of a to z repeating, after the leading U32 value 8.
  for (int i = 0; i < 300000; ++i) filler.push_back(static_cast<char>('a' + i % 26));
  big.U32(8).Raw(filler);
  std::string bytes;
  ASSERT_TRUE(big.Finish(bytes));
  std::thread writer([&] {
    // Sending 7777-byte pieces makes ReadFrame assemble the frame over many reads.
    for (std::size_t at = 0; at < bytes.size(); at += 7777)
      ASSERT_TRUE(lw::WriteAll(pair[1], bytes.substr(at, 7777)));
  });
  EXPECT_EQ(lw::ReadFrame(pair[0], frame), lw::ReadStatus::kOk);
  writer.join();
  EXPECT_EQ(frame.type, lw::Type::kEcho);
  // The payload is the frame minus its 5-byte header: 4 length bytes and 1 type byte.
  EXPECT_EQ(frame.payload, bytes.substr(5));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace vexa::lpctest
