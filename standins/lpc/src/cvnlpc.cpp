// The stand-in LPC runtime: one connection per process to the agent's broker,
// a repository of this process's services, connectors that carry calls, and
// dispatch threads that run incoming calls on the registered adaptors.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cvnlpc/cvnlpc.h"
#include "lpc_wire.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "serving/serving.h"

namespace LPC = corvane_com::KV::LPC;
namespace lw = vexa::lpcwire;

namespace {

// The HELLO frame always carries all 64 buffer bytes, zero-filled beyond whatever the callback
// wrote, whatever size the callback reports back.
constexpr std::uint32_t kPassphraseBytes = 64;
// Applied as SO_RCVTIMEO only while waiting for WELCOME, then cleared again.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long Disable waits for BYE_ACK before closing the socket anyway.
constexpr auto kByeTimeout = std::chrono::seconds(5);
// Incoming calls run on a few threads; calls beyond what they and the queue
// hold are refused at once rather than given a thread each.
constexpr int kDispatchThreads = 4;
constexpr int kDispatchQueue = 64;

// ---- logger ----

class Logger final : public LPC::ICvnLpcLogger {
 public:
  // Set writes the field under mu_; naming it needs no lock, which the lock
  // analysis cannot tell from a read.
  void setInfoCallback(LPC::CvnLpcTextCallback cb) override VEXA_NO_THREAD_SAFETY_ANALYSIS {
    Set(0, info_, cb);
  }
  void setFurtherCallback(LPC::CvnLpcTextCallback cb) override VEXA_NO_THREAD_SAFETY_ANALYSIS {
    Set(1, further_, cb);
  }
  void setWarningCallback(LPC::CvnLpcTextCallback cb) override VEXA_NO_THREAD_SAFETY_ANALYSIS {
    Set(2, warning_, cb);
  }
  void setErrorCallback(LPC::CvnLpcTextCallback cb) override VEXA_NO_THREAD_SAFETY_ANALYSIS {
    Set(3, error_, cb);
  }
  void reserved4() override {}
  // Slot 5. A null callback clears both the callback and its slot.
  void setCombinedCallback(LPC::CvnLpcLevelCallback cb) override {
    vexa::platform::MutexLock lock(mu_);
    combined_ = cb;
    slots_[5] = cb != nullptr;
  }
  // Once set, console output takes precedence over every callback until Reset.
  void useConsole() override {
    vexa::platform::MutexLock lock(mu_);
    console_ = true;
    slots_[6] = true;
  }
  // Lists the set slots as numbers separated by spaces; with info and error set the result is "0
  // 3". The returned pointer stays valid until the next selection call rebuilds the string.
  const char* selection() override {
    vexa::platform::MutexLock lock(mu_);
    selection_.clear();
    for (int i = 0; i < 7; ++i)
      if (slots_[i]) selection_ += (selection_.empty() ? "" : " ") + std::to_string(i);
    return selection_.c_str();
  }
  void writeSampleLines() override {
    for (int type = 1; type <= 5; ++type)
      Write(type, L"cvnlpc sample line of type " + std::to_wstring(type));
  }
  // Types: 1 error, 2 warning, 3 information, 4 detail, 5 trace.
  void Write(int type, const std::wstring& text) {
    // Callbacks run with mu_ held. The order of precedence is console, then the combined callback,
    // then the per-type callbacks. The combined level is 0 for type 1, 2 for type 2 and 1 for
    // types 3 to 5. A warning with no warning callback falls back to info, and types 4 and 5 go to
    // further.
    vexa::platform::MutexLock lock(mu_);
    static const wchar_t kTag[] = L"cvnlpc";
    if (console_) {
      std::fputs(vexa::platform::WideToUtf8(std::wstring(kTag) + L":" + text + L"\n").c_str(),
                 stdout);
      std::fflush(stdout);
    } else if (combined_ != nullptr) {
      combined_(type == 1 ? 0 : type == 2 ? 2 : 1, text.c_str());
    } else if (type == 1 && error_ != nullptr) {
      error_(kTag, text.c_str());
    } else if (type == 2 && warning_ != nullptr) {
      warning_(kTag, text.c_str());
    } else if ((type == 2 || type == 3) && info_ != nullptr) {
      info_(kTag, text.c_str());
    } else if (type >= 4 && further_ != nullptr) {
      further_(kTag, text.c_str());
    }
  }
  // Called by deinitializeLPCLib, so a later initialisation starts with no callbacks and no
  // console.
  void Reset() {
    vexa::platform::MutexLock lock(mu_);
    info_ = further_ = warning_ = error_ = nullptr;
    combined_ = nullptr;
    console_ = false;
    for (bool& s : slots_) s = false;
  }

 private:
  void Set(int slot, LPC::CvnLpcTextCallback& field, LPC::CvnLpcTextCallback cb) {
    vexa::platform::MutexLock lock(mu_);
    field = cb;
    slots_[slot] = cb != nullptr;
  }
  vexa::platform::Mutex mu_;
  LPC::CvnLpcTextCallback info_ VEXA_GUARDED_BY(mu_) = nullptr;
  LPC::CvnLpcTextCallback further_ VEXA_GUARDED_BY(mu_) = nullptr;
  LPC::CvnLpcTextCallback warning_ VEXA_GUARDED_BY(mu_) = nullptr;
  LPC::CvnLpcTextCallback error_ VEXA_GUARDED_BY(mu_) = nullptr;
  LPC::CvnLpcLevelCallback combined_ VEXA_GUARDED_BY(mu_) = nullptr;
  bool console_ VEXA_GUARDED_BY(mu_) = false;
  // Indexed by each setter's slot number, 0 to 6. Slot 4 is never set.
  bool slots_[7] VEXA_GUARDED_BY(mu_) = {};
  std::string selection_ VEXA_GUARDED_BY(mu_);
};

// One logger for the whole process; it outlives every runtime and only Reset clears it.
Logger g_logger;

// ---- the runtime ----

struct Pending {
  // Lives on the stack of Ask or Call, and pending_ points at it from registration until erase.
  // Resolve or EndConnection sets done under mu_.
  bool done = false;
  std::uint32_t code = 0;
  std::wstring value;
  std::vector<std::wstring> texts;
};

// Held by shared_ptr so that a dispatch keeps its Service even after the map entry is erased.
struct Service {
  LPC::IServiceAdaptor* adaptor = nullptr;
  int active = 0;         // dispatches under way
  bool removing = false;  // no new dispatch starts
  // The pool runs several threads, but one adaptor never sees two dispatches at once.
  vexa::platform::Mutex dispatchMu;  // one call at a time per adaptor
};

class Runtime {
 public:
  // Only stores its arguments; nothing connects until Enable.
  Runtime(std::string identity, std::wstring folder, LPC::CvnLpcPassphraseCallback passphrase,
          LPC::ICvnLpcServicesObjectFactory* host)
      : identity_(std::move(identity)),
        folder_(std::move(folder)),
        passphrase_(passphrase),
        host_(host),
        pool_(kDispatchThreads, kDispatchQueue) {}
  ~Runtime();

  int Enable();
  void Disable();

  bool connected() {
    vexa::platform::MutexLock lock(mu_);
    return connected_;
  }
  LPC::ICvnLpcServicesObjectFactory* host() const { return host_; }

  // A request answered by ANSWER: its code (kBrokerUnreachable without a
  // connection, the connection's end code when it ends meanwhile).
  std::uint32_t Ask(lw::Type type, const std::vector<std::wstring>& texts, std::wstring* value);
  std::uint32_t Call(const std::string& identity, const std::string& interfaceName,
                     const std::vector<std::wstring>& texts, std::vector<std::wstring>& replies);

  bool AddService(const std::string& name, LPC::IServiceAdaptor* adaptor);
  LPC::IServiceAdaptor* RemoveService(const std::string& name);
  LPC::IServiceAdaptor* FindService(const std::string& name);
  bool Lookup(const std::string& provider, bool useCache, std::string& identity);

  // Records factory objects so that release deletes only objects handed out by this runtime, and
  // the destructor deletes the ones never released.
  void Track(LPC::ICvnLpcObject* object) {
    vexa::platform::MutexLock lock(mu_);
    objects_.insert(object);
  }
  int LiveObjects() {
    vexa::platform::MutexLock lock(mu_);
    return static_cast<int>(objects_.size());
  }
  bool Untrack(LPC::ICvnLpcObject* object) {
    vexa::platform::MutexLock lock(mu_);
    return objects_.erase(object) != 0;
  }

 private:
  bool Send(const std::string& frame);
  void ReadLoop();
  // Waits for `pending`, reading the socket while no one else does.
  void AwaitDone(Pending& pending);
  bool Done(const Pending& pending);
  // Reads and handles one frame (the reading token held); false when the
  // connection ended.
  bool ReadOne();
  void EndConnection(std::uint32_t endCode);
  // Hands an answer or a reply (`fill` sets its values) to the call waiting for it.
  template <typename Fill>
  void Resolve(std::uint32_t id, std::uint32_t code, Fill fill);
  void OnCall(const std::string& payload);
  void Dispatch(std::uint32_t callId, const std::string& caller, const std::string& interfaceName,
                std::vector<std::wstring> texts);
  void SendReply(std::uint32_t callId, std::uint32_t status, const std::vector<std::wstring>& texts);

  const std::string identity_;
  const std::wstring folder_;
  const LPC::CvnLpcPassphraseCallback passphrase_;
  LPC::ICvnLpcServicesObjectFactory* const host_;

  // Written by Enable and Disable under mu_. The reader, Send and ReadOne use it between those
  // calls.
  int fd_ = -1;
  std::thread reader_;
  vexa::platform::Mutex readMu_;   // the reading token: its holder alone reads the socket
  vexa::platform::Mutex writeMu_;  // one frame at a time on the socket

  vexa::platform::Mutex mu_;
  vexa::platform::ConditionVariable cv_;
  bool connected_ VEXA_GUARDED_BY(mu_) = false;
  bool byeAcked_ VEXA_GUARDED_BY(mu_) = false;
  // The code every waiting call gets when the connection ends.
  std::uint32_t endCode_ VEXA_GUARDED_BY(mu_) = lw::kPeerGone;
  // Ask and Call share this counter, so an answer or a reply is matched by id alone. Ids start at
  // 1.
  std::uint32_t nextId_ VEXA_GUARDED_BY(mu_) = 1;
  std::map<std::uint32_t, Pending*> pending_ VEXA_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Service>> services_ VEXA_GUARDED_BY(mu_);
  std::map<std::string, std::string> providers_ VEXA_GUARDED_BY(mu_);  // software id -> identity
  std::set<LPC::ICvnLpcObject*> objects_ VEXA_GUARDED_BY(mu_);  // handed out, not yet released

  vexa::serving::WorkerPool pool_;  // runs the incoming calls
};

// Every entry point and factory call takes it, so initialise, enable and the factory never
// interleave.
vexa::platform::Mutex g_mu;  // also keeps the entry points apart
Runtime* g_runtime VEXA_GUARDED_BY(g_mu) = nullptr;
bool g_enabled = false;
// Atomic and independent of the runtime, so ids can be handed out before initialisation. They
// start at 1.
std::atomic<std::uint32_t> g_asyncIds{1};

// The one caller whose calls a servant of `interfaceName` takes: the servants
// a product runs are the agent's updater's callbacks, and nobody else's calls
// reach them. Null for an interface no caller is registered for.
const char* RegisteredCaller(const std::string& interfaceName) {
  // Dispatch refuses any interface not named here, even one that is registered.
  if (interfaceName == "IUpdateCallback" || interfaceName == "IUpdateProgress")
    return lw::kAgentIdentity;
  return nullptr;
}

std::wstring Wide(const std::string& text) { return vexa::platform::Utf8ToWide(text); }
std::string Narrow(const std::wstring& text) { return vexa::platform::WideToUtf8(text); }

// ---- the connectors ----

// The client side of one call.
class ClientConnector final : public LPC::IObjectConnector {
 public:
  ClientConnector(Runtime* runtime, std::string identity, std::string interfaceName)
      : runtime_(runtime), identity_(std::move(identity)), interface_(std::move(interfaceName)) {}
  int reserved1() override { return 0; }
  int reserved2() override { return 0; }
  int reserved4() override { return 0; }
  // Asks the broker to ROUTE to identity and interface and ignores the answer's value. It succeeds
  // only on kOk; otherwise errorCode holds the code.
  bool connect() override {
    std::wstring ignored;
    const std::uint32_t code =
        runtime_->Ask(lw::Type::kRoute, {Wide(identity_), Wide(interface_)}, &ignored);
    return Fail(code);
  }
  // textSize is in bytes, two per character, so 10 bytes become a 5-character text. Texts beyond
  // the per-text or per-call limit, or a failed copy, give kBadFrame.
  bool send(LPC::IParameter* parameter) override {
    if (parameter == nullptr) return Fail(lw::kBadFrame);
    const std::uint32_t size = parameter->textSize();
    bool ok = size / 2 <= lw::kMaxTextUnits && out_.size() < lw::kMaxCallTexts;
    if (ok) {
      std::wstring text(size / 2, L'\0');
      ok = parameter->copyText(text.data(), size);
      if (ok) out_.push_back(std::move(text));
    }
    // The parameter is ours whatever happened.
    LPC::ICvnLpcServicesObject* object = dynamic_cast<LPC::ICvnLpcServicesObject*>(parameter);
    if (object != nullptr) runtime_->host()->release(object);
    return ok ? true : Fail(lw::kBadFrame);
  }
  // Each call hands out the next reply text as a new host object of kind 1, which the caller then
  // owns. Past the last reply it fails with kBadFrame.
  bool receive(LPC::ICvnLpcServicesObject*& out) override {
    out = nullptr;
    if (next_ >= in_.size()) return Fail(lw::kBadFrame);
    const std::wstring& text = in_[next_++];
    const LPC::CvnLpcText data{static_cast<std::uint32_t>(text.size() * 2), text.c_str()};
    out = runtime_->host()->create(1, &data);
    return out != nullptr ? true : Fail(lw::kBadFrame);
  }
  // Earlier replies are dropped, but out_ keeps its texts until endCall.
  bool invoke(int) override {
    in_.clear();
    next_ = 0;
    return Fail(runtime_->Call(identity_, interface_, out_, in_));
  }
  // Clears both directions so the connector can carry another call.
  void endCall() override {
    out_.clear();
    in_.clear();
    next_ = 0;
  }
  int errorCode() const override { return error_; }

 private:
  // Keeps the last nonzero code; a later success does not reset error_.
  bool Fail(std::uint32_t code) {
    if (code == lw::kOk) return true;
    error_ = static_cast<int>(code);
    return false;
  }
  Runtime* runtime_;
  std::string identity_;
  std::string interface_;
  std::vector<std::wstring> out_;
  std::vector<std::wstring> in_;
  std::size_t next_ = 0;
  int error_ = 0;
};

// The server side of one incoming call: the received parameters, made before
// the dispatch, and the texts the dispatch sends back.
class ServerConnector final : public LPC::IObjectConnector {
 public:
  ServerConnector(LPC::ICvnLpcServicesObjectFactory* host,
                  std::vector<LPC::ICvnLpcServicesObject*> received)
      : host_(host), received_(std::move(received)) {}
  // Releases only the parameters receive never handed out. Those it did hand out belong to the
  // receiver.
  ~ServerConnector() override {
    for (std::size_t i = next_; i < received_.size(); ++i) host_->release(received_[i]);
  }
  int reserved1() override { return 0; }
  int reserved2() override { return 0; }
  int reserved4() override { return 0; }
  bool connect() override { return true; }
  bool send(LPC::IParameter* parameter) override {
    if (parameter == nullptr) {
      error_ = lw::kBadFrame;
      return false;
    }
    const std::uint32_t size = parameter->textSize();
    bool ok = size / 2 <= lw::kMaxTextUnits && sent_.size() < lw::kMaxCallTexts;
    if (ok) {
      std::wstring text(size / 2, L'\0');
      ok = parameter->copyText(text.data(), size);
      if (ok) sent_.push_back(std::move(text));
    }
    LPC::ICvnLpcServicesObject* object = dynamic_cast<LPC::ICvnLpcServicesObject*>(parameter);
    if (object != nullptr) host_->release(object);
    if (!ok) error_ = lw::kBadFrame;
    return ok;
  }
  bool receive(LPC::ICvnLpcServicesObject*& out) override {
    out = nullptr;
    if (next_ >= received_.size()) {
      error_ = lw::kBadFrame;
      return false;
    }
    out = received_[next_++];  // the receiver owns it now
    return true;
  }
  // The server side cannot start a call of its own.
  bool invoke(int) override { return false; }
  void endCall() override {}
  int errorCode() const override { return error_; }
  std::vector<std::wstring>& sent() { return sent_; }

 private:
  LPC::ICvnLpcServicesObjectFactory* host_;
  std::vector<LPC::ICvnLpcServicesObject*> received_;
  std::size_t next_ = 0;
  std::vector<std::wstring> sent_;
  int error_ = 0;
};

class Repository final : public LPC::ILPCRepository {
 public:
  explicit Repository(Runtime* runtime) : runtime_(runtime) {}
  int reserved1() override { return 0; }
  int reserved2() override { return 0; }
  bool addService(const char* name, LPC::IServiceAdaptor* adaptor) override {
    return name != nullptr && adaptor != nullptr && runtime_->AddService(name, adaptor);
  }
  LPC::IServiceAdaptor* removeService(const char* name) override {
    return name != nullptr ? runtime_->RemoveService(name) : nullptr;
  }
  LPC::IServiceAdaptor* findService(const char* name) override {
    return name != nullptr ? runtime_->FindService(name) : nullptr;
  }
  int reserved6() override { return 0; }
  int reserved7() override { return 0; }
  int reserved8() override { return 0; }
  // Answers from the cache when it can; otherwise asks the broker.
  bool lookupProvider(const char* provider, char* buffer, std::uint32_t size) override {
    std::string identity;
    return provider != nullptr && runtime_->Lookup(provider, true, identity) &&
           Copy(identity, buffer, size);
  }
  // The software id is the text before the first ':', or the whole string when there is none.
  // "prod:abc" looks up "prod" past the cache, and `changed` is 1 when the broker's answer is not
  // "prod:abc".
  bool lookupAgain(const char* identity, char* buffer, std::uint32_t size, int* changed) override {
    if (identity == nullptr) return false;
    const std::string current = identity;
    std::string found;
    if (!runtime_->Lookup(current.substr(0, current.find(':')), false, found) ||
        !Copy(found, buffer, size))
      return false;
    if (changed != nullptr) *changed = found != current ? 1 : 0;
    return true;
  }

 private:
  // At most size - 1 characters and a NUL.
  static bool Copy(const std::string& text, char* buffer, std::uint32_t size) {
    // Holds at most size - 1 characters: size 5 takes "abcd" but refuses "abcde".
    if (buffer == nullptr || size == 0 || text.size() > size - 1) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
  }
  Runtime* runtime_;
};

class Factory final : public LPC::ICvnLpcFactory {
 public:
  // Each name is cut at 99 characters, even when the block holds no NUL.
  LPC::ICvnLpcObject* createWith(int kind, const void* block) override {
    vexa::platform::MutexLock lock(g_mu);
    if (g_runtime == nullptr || kind != LPC::kCvnLpcConnector || block == nullptr) return nullptr;
    const auto* b = static_cast<const LPC::CvnLpcConnectorBlock*>(block);
    std::string identity(b->identity, strnlen(b->identity, sizeof b->identity - 1));
    std::string name(b->interfaceName, strnlen(b->interfaceName, sizeof b->interfaceName - 1));
    auto* connector = new ClientConnector(g_runtime, std::move(identity), std::move(name));
    g_runtime->Track(connector);
    return connector;
  }
  LPC::ICvnLpcObject* create(int kind) override {
    vexa::platform::MutexLock lock(g_mu);
    if (g_runtime == nullptr || kind != LPC::kCvnLpcRepository) return nullptr;
    auto* repository = new Repository(g_runtime);
    g_runtime->Track(repository);
    return repository;
  }
  // Deletes only objects tracked by the current runtime. A pointer that is unknown, already
  // released, or from before deinitialisation is ignored, because the destructor has already
  // deleted those.
  void release(LPC::ICvnLpcObject* object) override {
    vexa::platform::MutexLock lock(g_mu);
    if (object != nullptr && g_runtime != nullptr && g_runtime->Untrack(object)) delete object;
  }
  void shutdown() override {}
};

Factory g_factory;

// ---- Runtime ----

Runtime::~Runtime() {
  // Disable first, so the reader is joined and no new call arrives. Then the pool stops, and only
  // then are leftover objects deleted.
  Disable();
  pool_.Stop();  // the calls under way end; what they answer reaches nobody
  for (LPC::ICvnLpcObject* object : objects_) delete object;
}

// Connects to the broker's socket, accepts only a peer run as this user or root, and sends HELLO
// with the identity and passphrase. It then waits for WELCOME and only after that starts the
// reader. Every failure closes the socket and returns -1.
int Runtime::Enable() {
  const std::string path = lw::LpcSocketPath();
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    g_logger.Write(1, L"LPC socket path is too long: " + Wide(path));
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ucred cred {};
  socklen_t credSize = sizeof cred;
  // SO_PEERCRED gives the uid of the process that holds the broker's end of the socket.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credSize) != 0 ||
      (cred.uid != ::geteuid() && cred.uid != 0)) {
    g_logger.Write(1, L"Cannot reach the LPC broker at " + Wide(path));
    ::close(fd);
    return -1;
  }
  unsigned char bytes[kPassphraseBytes] = {};
  std::uint32_t size = kPassphraseBytes;
  std::string hello;
  if (!passphrase_(nullptr, nullptr, bytes, &size) ||
      !lw::Writer(lw::Type::kHello)
           .Text(Wide(identity_))
           .Bytes(std::string(reinterpret_cast<char*>(bytes), kPassphraseBytes))
           .Finish(hello) ||
      !lw::WriteAll(fd, hello)) {
    ::close(fd);
    return -1;
  }
  // With the timeout cleared afterwards, the reader later blocks on the socket without a limit.
  timeval timeout{static_cast<time_t>(kHandshakeTimeout.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  lw::Frame answer;
  const lw::ReadStatus status = lw::ReadFrame(fd, answer);
  timeout = {0, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (status != lw::ReadStatus::kOk || answer.type != lw::Type::kWelcome) {
    std::wstring reason;
    lw::Reader r(answer.payload);
    // Only a well-formed REFUSE with a reason is logged. Any other failed answer closes silently.
    if (status == lw::ReadStatus::kOk && answer.type == lw::Type::kRefuse && r.Text(reason))
      g_logger.Write(1, L"The LPC broker refused this process: " + reason);
    ::close(fd);
    return -1;
  }
  {
    // Set before the reader starts, because ReadLoop stops as soon as it sees connected() false.
    vexa::platform::MutexLock lock(mu_);
    fd_ = fd;
    connected_ = true;
    byeAcked_ = false;
    endCode_ = lw::kPeerGone;
  }
  // std::thread throws std::system_error when it cannot start a thread. The connection is then
  // undone.
  try {
    reader_ = std::thread([this] { ReadLoop(); });
  } catch (const std::system_error&) {
    g_logger.Write(1, L"Cannot start the LPC runtime's reader thread");
    vexa::platform::MutexLock lock(mu_);
    connected_ = false;
    fd_ = -1;
    ::close(fd);
    return -1;
  }
  return 0;
}

// Without a joinable reader the runtime was never enabled or is already disabled. The socket is
// shut down to wake the reader, which is joined. Then the read and write locks are taken so that
// no caller is still using fd_ when it is closed.
void Runtime::Disable() {
  if (!reader_.joinable()) return;
  std::string bye;
  if (connected() && lw::Writer(lw::Type::kBye).Finish(bye) && Send(bye)) {
    // The broker drops our registrations before it acknowledges.
    vexa::platform::MutexLock lock(mu_);
    cv_.WaitFor(lock, kByeTimeout, [&]() VEXA_REQUIRES(mu_) { return byeAcked_ || !connected_; });
  }
  (void)::shutdown(fd_, SHUT_RDWR);
  reader_.join();
  vexa::platform::MutexLock reading(readMu_);  // no caller reads any more
  vexa::platform::MutexLock writing(writeMu_);
  vexa::platform::MutexLock lock(mu_);
  ::close(fd_);
  fd_ = -1;
  connected_ = false;
  providers_.clear();
}

// writeMu_ keeps each frame whole on the socket. After Disable, fd_ is -1 and this returns false.
bool Runtime::Send(const std::string& frame) {
  vexa::platform::MutexLock lock(writeMu_);
  return fd_ >= 0 && lw::WriteAll(fd_, frame);
}

// The id is registered before the frame is sent, so an answer that arrives at once finds its
// Pending. The frame is the type, the id, then each text.
std::uint32_t Runtime::Ask(lw::Type type, const std::vector<std::wstring>& texts,
                           std::wstring* value) {
  Pending pending;
  std::uint32_t id;
  {
    vexa::platform::MutexLock lock(mu_);
    if (!connected_) return lw::kBrokerUnreachable;
    id = nextId_++;
    pending_[id] = &pending;
  }
  lw::Writer writer(type);
  writer.U32(id);
  for (const std::wstring& text : texts) writer.Text(text);
  std::string frame;
  const bool sent = writer.Finish(frame) && Send(frame);
  if (sent) AwaitDone(pending);
  vexa::platform::MutexLock lock(mu_);
  // The entry is erased before `pending` leaves scope, so a late answer finds nothing and is
  // dropped.
  pending_.erase(id);
  if (!sent) return lw::kPeerGone;
  if (value != nullptr) *value = pending.value;
  return pending.code;
}

// Unlike Ask, this returns kPeerGone when not connected, and kBadFrame when the texts do not fit
// in a frame.
std::uint32_t Runtime::Call(const std::string& identity, const std::string& interfaceName,
                            const std::vector<std::wstring>& texts,
                            std::vector<std::wstring>& replies) {
  Pending pending;
  std::uint32_t id;
  {
    vexa::platform::MutexLock lock(mu_);
    if (!connected_) return lw::kPeerGone;
    id = nextId_++;
    pending_[id] = &pending;
  }
  lw::Writer writer(lw::Type::kCall);
  writer.U32(id).Text(Wide(identity)).Text(Wide(interfaceName));
  std::string frame;
  bool sent = lw::AddTexts(writer, texts) && writer.Finish(frame);
  const std::uint32_t refused = sent ? lw::kPeerGone : lw::kBadFrame;
  sent = sent && Send(frame);
  if (sent) AwaitDone(pending);
  vexa::platform::MutexLock lock(mu_);
  pending_.erase(id);
  if (!sent) return refused;
  replies = std::move(pending.texts);
  return pending.code;
}

// The reader thread reads whatever arrives while no caller holds the token;
// a caller that waits for its answer takes the token when it is free and
// reads itself, so an answer reaches its caller without a hand-over.
void Runtime::ReadLoop() {
  // The reader polls without the token and then takes it. A zero-timeout poll checks again,
  // because a caller holding the token may already have read the frame that woke it.
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    vexa::platform::MutexLock token(readMu_);
    if (!connected()) return;  // a caller saw the end
    pollfd again{fd_, POLLIN, 0};
    if (::poll(&again, 1, 0) == 0) continue;  // a caller took what woke us
    if (!ReadOne()) return;
  }
}

// A waiter either takes the free token and reads frames until its own is done or the connection
// ends, or sleeps on cv_. Resolve, EndConnection or a freed token wakes it.
void Runtime::AwaitDone(Pending& pending) {
  vexa::platform::MutexLock lock(mu_);
  while (!pending.done) {
    lock.Unlock();
    if (readMu_.TryLock()) {
      vexa::platform::MutexLock token(readMu_, std::adopt_lock);
      // Frames read here for other calls are resolved for their own waiters, or queued as incoming
      // calls.
      while (connected() && !Done(pending) && ReadOne()) {
      }
      token.Unlock();
      lock.Lock();
      cv_.NotifyAll();  // the token is free: another waiter may take it
      continue;
    }
    lock.Lock();
    // Whoever holds the token reads our answer too, or frees the token.
    if (!pending.done) cv_.Wait(lock);
  }
}

bool Runtime::Done(const Pending& pending) {
  vexa::platform::MutexLock lock(mu_);
  return pending.done;
}

// A read error ends the connection: a malformed frame gives kBadFrame and anything else kPeerGone.
bool Runtime::ReadOne() {
  lw::Frame frame;
  const lw::ReadStatus status = lw::ReadFrame(fd_, frame);
  if (status != lw::ReadStatus::kOk) {
    EndConnection(status == lw::ReadStatus::kMalformed ? lw::kBadFrame : lw::kPeerGone);
    return false;
  }
  lw::Reader r(frame.payload);
  std::uint32_t id = 0, code = 0;
  bool ok = true;
  if (frame.type == lw::Type::kByeAck) {
    vexa::platform::MutexLock lock(mu_);
    byeAcked_ = true;
    cv_.NotifyAll();
  } else if (frame.type == lw::Type::kAnswer) {
    std::wstring value;
    ok = r.U32(id) && r.U32(code) && r.Text(value) && r.AtEnd();
    if (ok) Resolve(id, code, [&](Pending& p) { p.value = std::move(value); });
  } else if (frame.type == lw::Type::kReply) {
    std::vector<std::wstring> texts;
    ok = r.U32(id) && r.U32(code) && r.Texts(texts) && r.AtEnd();
    if (ok) Resolve(id, code, [&](Pending& p) { p.texts = std::move(texts); });
  } else if (frame.type == lw::Type::kCall) {
    std::wstring caller, name;
    std::vector<std::wstring> texts;
    // A CALL frame carries an id, caller, interface and texts. When the pool and its queue are
    // full, the call gets kNotServed at once from the thread that read it.
    ok = r.U32(id) && r.Text(caller) && r.Text(name) && r.Texts(texts) && r.AtEnd();
    if (ok && !pool_.Submit([this, id, c = Narrow(caller), n = Narrow(name),
                             t = std::move(texts)]() mutable { Dispatch(id, c, n, std::move(t)); })) {
      g_logger.Write(2, L"Call of " + name + L" from " + caller +
                            L" refused: every dispatch thread is busy");
      SendReply(id, lw::kNotServed, {});
    }
  } else {
    ok = false;
  }
  if (!ok) EndConnection(lw::kBadFrame);  // a malformed frame ends the connection
  return ok;
}

template <typename Fill>
void Runtime::Resolve(std::uint32_t id, std::uint32_t code, Fill fill) {
  vexa::platform::MutexLock lock(mu_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;  // its caller gave up
  it->second->code = code;
  fill(*it->second);
  it->second->done = true;
  cv_.NotifyAll();
}

// The socket is shut down before mu_ is taken so a blocked read wakes. A second call only shuts
// down again. Every waiting call fails with `endCode`.
void Runtime::EndConnection(std::uint32_t endCode) {
  (void)::shutdown(fd_, SHUT_RDWR);
  vexa::platform::MutexLock lock(mu_);
  if (!connected_) return;
  connected_ = false;
  endCode_ = endCode;
  // Identities learnt from a broker that is gone are not trusted any more.
  providers_.clear();
  // Its pending calls fail.
  for (auto& [id, pending] : pending_) {
    if (pending->done) continue;
    pending->code = endCode;
    pending->done = true;
  }
  cv_.NotifyAll();
}

// When the texts do not fit, the reply carries kBadFrame and a zero in place of the texts.
void Runtime::SendReply(std::uint32_t callId, std::uint32_t status,
                        const std::vector<std::wstring>& texts) {
  lw::Writer writer(lw::Type::kReply);
  writer.U32(callId).U32(status);
  std::string frame;
  if (!lw::AddTexts(writer, texts) || !writer.Finish(frame)) {
    lw::Writer refused(lw::Type::kReply);
    refused.U32(callId).U32(lw::kBadFrame).U32(0);
    if (!refused.Finish(frame)) return;
  }
  (void)Send(frame);  // a broker that left gets nothing
}

// Runs on a pool thread. An interface with no service gets kNotServed and a wrong caller gets
// kDispatchRefused. Parameters the host cannot make give kBadFrame. Adaptor result 0 gives kOk
// with the texts it sent; any other result gives kDispatchRefused.
void Runtime::Dispatch(std::uint32_t callId, const std::string& caller,
                       const std::string& interfaceName, std::vector<std::wstring> texts) {
  // The caller is the identity the broker admitted: a servant takes the calls
  // of the one it is served for; any other is refused unheard.
  const char* registered = RegisteredCaller(interfaceName);
  const bool allowed = registered != nullptr && caller == registered;
  std::shared_ptr<Service> service;
  bool served = false;
  {
    vexa::platform::MutexLock lock(mu_);
    const auto it = services_.find(interfaceName);
    served = it != services_.end() && !it->second->removing;
    if (served && allowed) {
      service = it->second;
      // While `active` is nonzero, RemoveService and a failed AddService wait.
      ++service->active;
    }
  }
  std::uint32_t status = lw::kNotServed;
  std::vector<std::wstring> sent;
  if (served && !allowed) {
    g_logger.Write(2, L"Call of " + Wide(interfaceName) + L" from " + Wide(caller) +
                          L" refused: not the caller it is served for");
    status = lw::kDispatchRefused;
  }
  if (service) {
    std::vector<LPC::ICvnLpcServicesObject*> received;
    bool made = true;
    // Each text becomes a host object of kind 1 sized at two bytes per character, so L"abc" gives
    // 6.
    for (const std::wstring& text : texts) {
      const LPC::CvnLpcText data{static_cast<std::uint32_t>(text.size() * 2), text.c_str()};
      LPC::ICvnLpcServicesObject* object = host_->create(1, &data);
      if (object == nullptr) made = false;
      received.push_back(object);
    }
    if (!made) {
      // The dispatch gets no call.
      for (LPC::ICvnLpcServicesObject* object : received)
        if (object != nullptr) host_->release(object);
      status = lw::kBadFrame;
    } else {
      // The connector's destructor releases whatever the adaptor did not receive.
      ServerConnector connector(host_, std::move(received));
      int result;
      {
        vexa::platform::MutexLock one(service->dispatchMu);
        result = service->adaptor->dispatch(&connector);
      }
      status = result == 0 ? lw::kOk : lw::kDispatchRefused;
      if (result == 0) sent = std::move(connector.sent());
    }
    vexa::platform::MutexLock lock(mu_);
    --service->active;
    cv_.NotifyAll();
  }
  SendReply(callId, status, sent);
}

// A name already present fails without asking the broker. When the broker refuses, the entry is
// marked as removing, its dispatches are awaited, and it is erased only if it is still the same
// entry.
bool Runtime::AddService(const std::string& name, LPC::IServiceAdaptor* adaptor) {
  {
    // In place before the broker knows it: a call may follow its answer at once.
    vexa::platform::MutexLock lock(mu_);
    auto service = std::make_shared<Service>();
    service->adaptor = adaptor;
    if (!services_.emplace(name, std::move(service)).second) return false;
  }
  if (Ask(lw::Type::kRegister, {Wide(name)}, nullptr) == lw::kOk) return true;
  vexa::platform::MutexLock lock(mu_);
  const auto it = services_.find(name);
  if (it != services_.end() && it->second->adaptor == adaptor) {
    std::shared_ptr<Service> service = it->second;
    service->removing = true;
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return service->active == 0; });
    const auto again = services_.find(name);
    if (again != services_.end() && again->second == service) services_.erase(again);
  }
  return false;
}

// Waits until no dispatch runs, erases the entry, then tells the broker. The caller gets the
// adaptor back and owns it.
LPC::IServiceAdaptor* Runtime::RemoveService(const std::string& name) {
  LPC::IServiceAdaptor* adaptor = nullptr;
  {
    vexa::platform::MutexLock lock(mu_);
    const auto it = services_.find(name);
    if (it == services_.end()) return nullptr;
    std::shared_ptr<Service> service = it->second;
    service->removing = true;
    // Returned only when no dispatch on it runs.
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return service->active == 0; });
    adaptor = service->adaptor;
    services_.erase(name);
  }
  (void)Ask(lw::Type::kUnregister, {Wide(name)}, nullptr);  // the broker may be gone
  return adaptor;
}

LPC::IServiceAdaptor* Runtime::FindService(const std::string& name) {
  vexa::platform::MutexLock lock(mu_);
  const auto it = services_.find(name);
  return it != services_.end() && !it->second->removing ? it->second->adaptor : nullptr;
}

// A cache hit skips the broker. An empty answer counts as a failure and is not cached.
// EndConnection and Disable clear the cache.
bool Runtime::Lookup(const std::string& provider, bool useCache, std::string& identity) {
  if (useCache) {
    vexa::platform::MutexLock lock(mu_);
    const auto it = providers_.find(provider);
    if (it != providers_.end()) {
      identity = it->second;
      return true;
    }
  }
  std::wstring value;
  if (Ask(lw::Type::kLookup, {Wide(provider)}, &value) != lw::kOk || value.empty()) return false;
  identity = Narrow(value);
  vexa::platform::MutexLock lock(mu_);
  providers_[provider] = identity;
  return true;
}

}  // namespace

extern "C" {

// Returns 2 for bad arguments (empty identity, one over 50 bytes, or a null pointer), 3 when
// already initialised, and 0 otherwise. Nothing connects until enableLPCLib.
CVNLPC_API int initializeLPCLib(const char* identity, const wchar_t* folder,
                                std::uint16_t serialisation,
                                LPC::CvnLpcPassphraseCallback passphrase,
                                LPC::ICvnLpcServicesObjectFactory* factory) {
#ifdef CVNLPC_TEST_INITIALIZE_FAILS
  (void)identity, (void)folder, (void)serialisation, (void)passphrase, (void)factory;
  g_logger.Write(1, L"initializeLPCLib fails in this test build");
  return 1;
#else
  (void)serialisation;  // the host's serialisation number is carried, not read
  if (identity == nullptr || *identity == '\0' || std::strlen(identity) > 50 || folder == nullptr ||
      passphrase == nullptr || factory == nullptr)
    return 2;
  vexa::platform::MutexLock lock(g_mu);
  if (g_runtime != nullptr) return 3;
  g_runtime = new Runtime(identity, folder, passphrase, factory);
  return 0;
#endif
}

// Returns 1 when not initialised, already enabled, or when the handshake fails. g_mu is held
// throughout, so factory calls wait for the handshake.
CVNLPC_API int enableLPCLib() {
  vexa::platform::MutexLock lock(g_mu);
  if (g_runtime == nullptr || g_enabled) return 1;
  if (g_runtime->Enable() != 0) return 1;
  g_enabled = true;
  return 0;
}

// Disable runs outside g_mu, so the wait for BYE_ACK does not block factory calls. The runtime
// stays initialised and enableLPCLib can connect it again.
CVNLPC_API int disableLPCLib() {
  Runtime* runtime;
  {
    vexa::platform::MutexLock lock(g_mu);
    runtime = g_runtime;
    g_enabled = false;
  }
  if (runtime != nullptr) runtime->Disable();
  return 0;
}

// g_runtime is cleared first, so concurrent factory calls see no runtime while the old one is
// deleted.
CVNLPC_API int deinitializeLPCLib() {
  Runtime* runtime;
  {
    vexa::platform::MutexLock lock(g_mu);
    runtime = g_runtime;
    g_runtime = nullptr;
    g_enabled = false;
  }
  delete runtime;  // joins every thread of the runtime
  g_logger.Reset();
  return 0;
}

CVNLPC_API LPC::ICvnLpcFactory* getCvnLpcFactory() { return &g_factory; }

#ifndef CVNLPC_TEST_NO_ASYNC_RESULT_ID
CVNLPC_API int createAsyncResultId(std::uint32_t* out) {
  if (out == nullptr) return 1;
  *out = g_asyncIds.fetch_add(1);
  return 0;
}
#endif

CVNLPC_API LPC::ICvnLpcLogger* getCvnLpcLogger() { return &g_logger; }

// The stand-in's own, for tests: factory objects handed out and not released.
CVNLPC_API int cvnlpcLiveObjects() {
  // Returns 0 when no runtime is initialised.
  vexa::platform::MutexLock lock(g_mu);
  return g_runtime != nullptr ? g_runtime->LiveObjects() : 0;
}

}  // extern "C"
