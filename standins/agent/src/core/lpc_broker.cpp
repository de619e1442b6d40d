/*
 * Brokers local procedure calls between product processes and the agent over a Unix socket. Each
 * peer connects and says HELLO with an identity and a passphrase, then registers interfaces and
 * sends ROUTE, LOOKUP, CALL and REPLY frames; Serve reads these frames and Handle dispatches them.
 * A CALL becomes a Route under a fresh broker call id. Forward sends it to the target peer, or
 * answers it from the answer table through ServeOwn when the agent is the target. Complete then
 * relays the reply to the calling peer or marks it done for a command-line caller waiting in
 * CallSoftware or Control. A timer thread times out routes, releases replies held back by the
 * reply-delay fault and flushes the rate-limited refusal log; Stop does nothing unless Start
 * succeeded.
 */
#include "lpc_broker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>

#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_parameter.h"
#include "lpc_wire.h"
#include "passphrase.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "wire.h"

namespace vexa::agentstandin {

namespace aw = vexa::agentwire;
namespace lw = vexa::lpcwire;
namespace vp = vexa::platform;
namespace LPC = corvane_com::KV::LPC;

namespace {

// The agent's own LPC identity: its servant's and its updater's.
constexpr const char* kAgentLpcIdentity = lw::kAgentIdentity;
// File names under the broker's private "lpc" folder: the answer table ServeOwn reads, and the
// call journal with its one rotated predecessor.
constexpr const char kAnswersFile[] = "answers.json";
constexpr const char kJournalFile[] = "journal.txt";
constexpr const char kOldJournalFile[] = "journal.txt.1";
// journal.txt is rotated to journal.txt.1 before it grows past this.
constexpr std::uint64_t kJournalMaxBytes = 1024 * 1024;
// A line's text beyond this is cut (before escaping).
constexpr std::size_t kJournalLineMaxBytes = 2048;
// Serving: peers open at once, threads for admitted peers, the time a peer
// has for its HELLO, and the time a send to a peer that does not read may take.
constexpr int kMaxPeers = 48;
constexpr int kPeerThreads = 32;
constexpr int kHelloTimeoutMs = 10000;
constexpr int kHelloMaxBytes = 4096;
constexpr int kSendTimeoutMs = 10000;
// The namespace that ServeOwn requires as a call's first name, and that CallSoftware and Control
// put first in the calls they build.
constexpr const char kNamespace[] = "corvane_com::KV::updater";

// The value types of each method's arguments and of its reply, in order:
// s narrow text, w wide text, i 32-bit int, u 32-bit unsigned, b bool.
struct Signature {
  // Each of arguments and reply is a string of type letters, one per value; an empty string means
  // no values.
  const char* interfaceName;
  const char* method;
  const char* arguments;
  const char* reply;
};
// Only methods listed here can be called from the command line or CallSoftware, or answered by
// ServeOwn. The journal decodes the values of an unlisted method as '?', which shows each one as
// its raw text in angle brackets.
const Signature kSignatures[] = {
    {"IKVUpdater", "runRollbackUpdate", "su", "i"},
    {"IKVUpdater", "runDeploymentTask", "ss", "i"},
    {"IKVUpdater", "setUserCookie", "u", "i"},
    {"IKVUpdater", "getSoftwareID", "", "is"},
    {"IKVUpdater", "getUpdateState", "", "ii"},
    {"IKVUpdater", "setUserLocale", "u", "i"},
    {"IKVUpdater", "stopUpdate", "", "i"},
    {"IKVUpdater", "addUpdateProductId", "s", "b"},
    {"IKVUpdater", "runUpdateNow", "sub", "i"},
    {"IKVUpdater", "runUpdateTask", "ss", "i"},
    {"IUpdateCallback", "UpdateNotify", "wwwi", "i"},
    {"IUpdateCallback", "GetProductInfo", "ww", "iw"},
    {"IUpdateCallback", "SetProductInfo", "www", "i"},
    {"IUpdateProgress", "showUpdateDialog", "iwwwuu", "bi"},
    {"IUpdateProgress", "setUpdateProgress", "iiwu", "b"},
    {"IUpdateProgress", "setUpdateStateEvent", "iiwwwiiww", "b"},
    {"IUpdateProgress", "endUpdateDialog", "wwwiu", "b"},
};

// A linear search by exact interface and method name; nullptr when the pair is not listed.
const Signature* FindSignature(const std::string& interfaceName, const std::string& method) {
  for (const Signature& s : kSignatures)
    if (interfaceName == s.interfaceName && method == s.method) return &s;
  return nullptr;
}

// Wraps an encoded value for reading. The length passed is the text's size in bytes at two per
// wide character, so a 10-character text gives 20.
std::unique_ptr<LPC::Parameter> Take(const std::wstring& text) {
  return std::make_unique<LPC::Parameter>(static_cast<std::uint32_t>(text.size() * 2),
                                          text.c_str());
}

// Reading or writing a value takes a Boost archive; the same few texts (the
// call names, the answers) come with every call, so recent results are kept.
// Short texts only, and a bounded number of them.
constexpr std::size_t kMemoTextMax = 256;
constexpr std::size_t kMemoEntries = 512;
vp::Mutex g_memoMu;
std::map<std::pair<char, std::wstring>, std::string> g_decoded VEXA_GUARDED_BY(g_memoMu);
std::map<std::pair<char, std::string>, std::wstring> g_encoded VEXA_GUARDED_BY(g_memoMu);

template <typename Key, typename Value, typename Make>
Value Memoized(std::map<Key, Value>& table, Key key, std::size_t size, Make make) {
  // Long texts are neither looked up nor stored, so each table holds at most kMemoEntries short
  // keys.
  if (size > kMemoTextMax) return make();
  {
    // The lock is dropped while make() runs, so two threads can compute the same value at once;
    // emplace then keeps whichever result was stored first.
    vp::MutexLock lock(g_memoMu);
    const auto it = table.find(key);
    if (it != table.end()) return it->second;
  }
  Value value = make();
  vp::MutexLock lock(g_memoMu);
  // When the table is full it is emptied rather than trimmed, so the next 512 distinct short texts
  // fill it again from nothing.
  if (table.size() >= kMemoEntries) table.clear();
  table.emplace(std::move(key), value);
  return value;
}

// Renders one value with a visible type mark: narrow text in quotes, wide text as L"...", unsigned
// values with a trailing u. A read failure or an unknown type gives text in angle brackets, and
// DecodesAs and CallNames treat a leading '<' as "did not decode".
std::string DecodeValueOnce(const std::wstring& text, char type) {
  try {
    auto p = Take(text);
    switch (type) {
      case 's': {
        std::string v;
        p->read(v);
        return "\"" + v + "\"";
      }
      case 'w': {
        std::wstring v;
        p->read(v);
        return "L\"" + vp::WideToUtf8(v) + "\"";
      }
      case 'i': {
        std::int32_t v = 0;
        p->read(v);
        return std::to_string(v);
      }
      case 'u': {
        std::uint32_t v = 0;
        p->read(v);
        return std::to_string(v) + "u";
      }
      case 'b': {
        bool v = false;
        p->read(v);
        return v ? "true" : "false";
      }
      default:
        break;
    }
  } catch (const LPC::LPCException& e) {
    // The exception's message replaces the value, so a malformed argument still gives a journal
    // line instead of ending the call.
    return std::string("<") + e.what() + ">";
  } catch (const std::exception& e) {
    return std::string("<") + e.what() + ">";
  }
  // Reached only for a type letter not handled above, such as the '?' DecodeValues uses past the
  // signature's end.
  return "<" + vp::WideToUtf8(text) + ">";
}

// One value as text for the journal and the command line. Memoized reads and
// changes the table under g_memoMu; naming the table needs no lock, which the
// lock analysis cannot tell from a read.
std::string DecodeValue(const std::wstring& text, char type) VEXA_NO_THREAD_SAFETY_ANALYSIS {
  return Memoized(g_decoded, std::make_pair(type, text), text.size(),
                  [&] { return DecodeValueOnce(text, type); });
}

// Decodes texts[from..] and pairs the k-th of them with types[k]. With types "su" and three values
// after `from`, the third is decoded as '?' and shown raw in angle brackets; a null types gives
// '?' for all.
std::string DecodeValues(const std::vector<std::wstring>& texts, std::size_t from,
                         const char* types) {
  std::string out = "(";
  for (std::size_t i = from; i < texts.size(); ++i) {
    const std::size_t k = i - from;
    const char type = types != nullptr && k < std::strlen(types) ? types[k] : '?';
    out += (i > from ? ", " : "") + DecodeValue(texts[i], type);
  }
  return out + ")";
}

// Every value from `from` on reads as its type.
bool DecodesAs(const std::vector<std::wstring>& texts, std::size_t from, const char* types) {
  // types must have at least texts.size() - from letters; ServeOwn checks the count against the
  // signature before calling this.
  for (std::size_t i = from; i < texts.size(); ++i)
    if (DecodeValue(texts[i], types[i - from]).compare(0, 1, "<") == 0) return false;
  return true;
}

// The three names a call begins with.
bool CallNames(const std::vector<std::wstring>& texts, std::string& ns, std::string& iface,
               std::string& method) {
  // The first three values must each decode as narrow text. The surrounding quotes that
  // DecodeValue adds are stripped to give the bare names.
  if (texts.size() < 3) return false;
  std::string* names[] = {&ns, &iface, &method};
  for (int i = 0; i < 3; ++i) {
    const std::string quoted = DecodeValue(texts[i], 's');
    if (quoted.size() < 2 || quoted.front() != '"') return false;
    *names[i] = quoted.substr(1, quoted.size() - 2);
  }
  return true;
}

// Builds a value from its command-line text. Numbers are parsed with strtol or strtoul and cast to
// 32 bits, so callers check them with ValidArgument first where they can. An unknown type letter
// gives an empty text.
std::wstring EncodeOnce(char type, const std::string& value) {
  std::unique_ptr<LPC::Parameter> p;
  char* end = nullptr;
  switch (type) {
    case 's':
      p = std::make_unique<LPC::Parameter>(value, LPC::kTagValue);
      break;
    case 'w':
      p = std::make_unique<LPC::Parameter>(vp::Utf8ToWide(value));
      break;
    case 'i':
      p = std::make_unique<LPC::Parameter>(
          static_cast<std::int32_t>(std::strtol(value.c_str(), &end, 10)));
      break;
    case 'u':
      p = std::make_unique<LPC::Parameter>(
          static_cast<std::uint32_t>(std::strtoul(value.c_str(), &end, 10)));
      break;
    case 'b':
      // Only "true" and "1" give true; any other text encodes false.
      p = std::make_unique<LPC::Parameter>(value == "true" || value == "1");
      break;
    default:
      return L"";
  }
  return p->text();
}

// As DecodeValue: Memoized takes g_memoMu.
std::wstring Encode(char type, const std::string& value) VEXA_NO_THREAD_SAFETY_ANALYSIS {
  return Memoized(g_encoded, std::make_pair(type, value), value.size(),
                  [&] { return EncodeOnce(type, value); });
}

// True only when the whole text is one base-10 number inside [low, high]. errno catches overflow
// of long long, and *end rejects trailing text: "12x" fails, and "4294967296" fails the 'u' range,
// whose top is 4294967295. strtoll also skips leading spaces and accepts a '+' sign.
bool IsWhole(const std::string& text, long long low, long long high) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && v >= low && v <= high;
}

// Text types ('s', 'w') take any value; the check covers only the numeric and bool letters.
bool ValidArgument(char type, const std::string& value) {
  switch (type) {
    case 'i':
      return IsWhole(value, INT32_MIN, INT32_MAX);
    case 'u':
      return IsWhole(value, 0, UINT32_MAX);
    case 'b':
      return value == "true" || value == "false" || value == "1" || value == "0";
    default:
      return true;
  }
}

// A journal line as text that cannot break the journal's lines: a backslash,
// line ends, NUL and other control bytes become escapes; UTF-8 stays.
std::string EscapeJournalText(const std::string& text) {
  // Output is at least as long as the input, so reserve avoids regrowth for plain text.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Other control bytes and DEL become two hex digits: byte 0x1B is written as \x1b (0x1B >>
        // 4 is 1, 0x1B & 0xF is 11 or 'b'). Bytes 0x80 and above pass through, which keeps UTF-8
        // intact.
        if (u < 0x20 || u == 0x7F) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// At most `limit` bytes of `text`, not ending inside a UTF-8 sequence, and
// what was left out.
std::string CutLine(const std::string& text, std::size_t limit) {
  // Steps back from the limit while text[end] is a UTF-8 continuation byte, so the cut falls
  // before the start of a multibyte sequence. For 3000 bytes with limit 2048 and text[2048]
  // starting a character, the result is 2048 bytes plus " [952 more bytes]", so the line can
  // exceed the limit by that marker.
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + " [" + std::to_string(text.size() - end) + " more bytes]";
}

// Local wall-clock stamp for journal lines. localtime_r is the reentrant form, used because
// Journal runs on every peer's thread.
std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return stamp;
}

}  // namespace

// One connected peer. It is shared between its Serve thread, routes that name it as caller, and
// senders on other threads.
struct LpcBroker::Client {
  // Set to -1 once Dropped has closed the socket, under writeMu so no Send writes to a closed or
  // reused descriptor.
  int fd = -1;
  std::shared_ptr<void> slot;  // its place under the server's cap
  std::string identity;  // empty until welcomed
  bool leaving = false;  // said goodbye: no longer connected under its identity
  // Interface names registered with REGISTER. ROUTE checks them, CallSoftware prefers a peer that
  // has the interface, and BYE clears them.
  std::set<std::string> services;
  vp::Mutex writeMu;  // one frame at a time
};

// One call in flight, owned by routes_ under its broker call id. For a peer caller, Complete
// removes it and relays the reply. For a command-line caller, it stays until the waiting thread
// has read done, status and texts and erased it.
struct LpcBroker::Route {
  ClientPtr caller;  // null for a call the command line makes
  // The caller's own request number, echoed in the REPLY so the caller can match it; the callee
  // sees only the broker id.
  std::uint32_t callerCall = 0;
  std::string callerIdentity;
  std::string target;
  std::string interfaceName;
  std::string method;
  // Set to now plus callTimeoutMs_ when forwarded; the timer completes the route with kTimedOut
  // once this passes.
  std::chrono::steady_clock::time_point deadline;
  // For the command line: where the reply goes.
  bool done = false;
  std::uint32_t status = 0;
  std::vector<std::wstring> texts;
};

namespace {
// The least time between two refusal lines in the log.
constexpr auto kRefusalLinePeriod = std::chrono::seconds(1);
}  // namespace

// Emits the count of refusals held back since the last line, unless none were held or, when not at
// the end, a second has not yet passed since the last line. Emitting resets the count and restarts
// the period. The caller holds mu_.
std::string RefusalLog::Summary(std::chrono::steady_clock::time_point now, bool atEnd) {
  if (untold_ == 0 || (!atEnd && now - lastTold_ < kRefusalLinePeriod)) return "";
  std::string line = "LPC broker: " + std::to_string(untold_) +
                     " more connections refused since the last such line; the last: " + lastUntold_;
  untold_ = 0;
  lastUntold_.clear();
  lastTold_ = now;
  return line;
}

void RefusalLog::Refused(const std::string& line) {
  std::string tell;
  {
    vp::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (untold_ == 0 && (!toldAny_ || now - lastTold_ >= kRefusalLinePeriod)) {
      toldAny_ = true;
      lastTold_ = now;
      tell = line;
    } else {
      ++untold_;
      lastUntold_ = line;
      tell = Summary(now, false);
    }
  }
  // Logging happens after the lock is released, so a slow logger does not hold up other refusals.
  if (!tell.empty()) log_(tell);
}

void RefusalLog::Flush(bool atEnd) {
  std::string tell;
  {
    vp::MutexLock lock(mu_);
    tell = Summary(std::chrono::steady_clock::now(), atEnd);
  }
  if (!tell.empty()) log_(tell);
}

LpcBroker::LpcBroker(AgentState& state, Faults& faults, Logger log, int callTimeoutMs)
    : state_(state),
      faults_(faults),
      log_(std::move(log)),
      refusals_(log_),
      callTimeoutMs_(callTimeoutMs) {}

LpcBroker::~LpcBroker() { Stop(); }

// Prepares the folder, socket path, journal and answer table, starts the timer thread, and only
// then hands the listener to the server. On any failure it returns false with `error` set.
bool LpcBroker::Start(std::string& error) {
  folder_ = state_.folder() + "/lpc";
  if (!aw::MakePrivateFolder(folder_, error)) return false;
  socketPath_ = lw::LpcSocketPath();
  struct stat st;
  // An existing path that accepts a connection means a live agent, which is left alone. A stale
  // socket file is removed; anything else at the path, or a failed unlink, ends the start.
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    std::string ignored;
    if (aw::ConnectUnix(socketPath_, ignored).Valid()) {
      error = "an agent already serves " + socketPath_;
      return false;
    }
    if (!S_ISSOCK(st.st_mode) || ::unlink(socketPath_.c_str()) != 0) {
      error = "cannot replace " + socketPath_;
      return false;
    }
  }
  {
    vp::MutexLock lock(journalMu_);
    OpenJournal();
  }
  {
    std::string bytes;
    vp::MutexLock lock(answersMu_);
    if (ReadFile(folder_ + "/" + kAnswersFile, bytes))
      answers_.reset(cJSON_ParseWithLength(bytes.data(), bytes.size()));
    // A missing or unparsable answers.json, or one whose top level is not an object, gives an
    // empty table, so ServeOwn falls back to its defaults.
    if (!cJSON_IsObject(answers_.get())) answers_.reset(cJSON_CreateObject());
  }
  aw::UniqueFd listener = aw::ListenUnix(socketPath_, error);
  if (!listener.Valid()) return false;
  try {
    timer_ = std::thread([this] { TimerLoop(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the LPC broker's timer: ") + e.what();
    return false;
  }
  vexa::serving::ServerOptions options;
  options.maxConnections = kMaxPeers;
  options.workers = kPeerThreads;
  // At most one admitted connection waits for a free thread; others beyond the cap are refused by
  // the server.
  options.maxQueued = 1;
  options.requestTimeoutMs = kHelloTimeoutMs;
  options.ioTimeoutMs = 0;  // admitted peers stay as long as they like
  // The first frame must be a HELLO of a few bytes.
  options.requestSize = [](const std::string& bytes) -> std::int64_t {
    // Byte 4 of a frame holds its type. Any first frame that is not a HELLO is rejected as soon as
    // five bytes are in, before its length is known.
    if (bytes.size() >= 5 && static_cast<lw::Type>(bytes[4]) != lw::Type::kHello) return -1;
    return lw::FrameSize(bytes, kHelloMaxBytes);
  };
  options.admit = [this](int fd) {
    uid_t peer = 0;
    // Only peers whose uid passes PeerUidAllowed against the agent's effective uid are served. A
    // uid that cannot be read is reported as 0 in the refusal line.
    if (aw::PeerUid(fd, peer) && aw::PeerUidAllowed(peer, ::geteuid())) return true;
    refusals_.Refused("LPC broker refused a connection from uid " + std::to_string(peer));
    return false;
  };
  options.log = [this](const std::string& line) {
    // One line per refused or dropped peer would let a peer fill the log.
    if (line.rfind("refused ", 0) == 0 || line.rfind("dropped ", 0) == 0) {
      refusals_.Refused("LPC broker: " + line);
    } else {
      log_("LPC broker: " + line);
    }
  };
  // serving_ is still false if the server does not start, so Stop would return early. The timer
  // thread is therefore stopped and joined here; otherwise the joinable std::thread would
  // terminate the process when destroyed.
  if (!server_.Start(listener.Release(), std::move(options),
                     [this](vexa::serving::Connection c) { Serve(std::move(c)); }, error)) {
    {
      vp::MutexLock lock(mu_);
      stopping_ = true;
      timerCv_.NotifyAll();
    }
    timer_.join();
    return false;
  }
  serving_ = true;
  log_("LPC broker serving " + socketPath_);
  return true;
}

void LpcBroker::Stop() {
  {
    vp::MutexLock lock(mu_);
    // Runs once: a second call, or one after a failed Start, returns at once.
    if (stopping_ || !serving_) return;
    stopping_ = true;
    cv_.NotifyAll();
    timerCv_.NotifyAll();
    // Shutting down each peer's socket wakes its Serve thread out of ReadFrame, so server_.Stop
    // can wait for those threads to end.
    for (const ClientPtr& c : clients_) (void)::shutdown(c->fd, SHUT_RDWR);
  }
  // Waiting peers are closed; served ones end on their shut-down sockets.
  server_.Stop();
  timer_.join();
  // atEnd reports every refusal still counted, however recently the last line was written.
  refusals_.Flush(true);
  (void)::unlink(socketPath_.c_str());
  vp::MutexLock lock(journalMu_);
  if (journalFd_ >= 0) ::close(journalFd_);
  journalFd_ = -1;
}

// writeMu keeps whole frames from interleaving when answers, forwarded calls and relayed replies
// reach one peer from different threads.
bool LpcBroker::Send(const ClientPtr& client, const std::string& frame) {
  vp::MutexLock lock(client->writeMu);
  return lw::WriteAll(client->fd, frame);
}

// The journal is opened append-only, private to the owner, and never through a symbolic link.
// journalBytes_ starts from the file's current size so rotation counts what is already there.
void LpcBroker::OpenJournal() {
  journalMu_.AssertHeld();
  const std::string path = folder_ + "/" + kJournalFile;
  journalFd_ =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  journalBytes_ = journalFd_ >= 0 && ::fstat(journalFd_, &st) == 0 ? st.st_size : 0;
}

void LpcBroker::Journal(const std::string& line) {
  // The line is cut before escaping, so escapes can make the written text longer than
  // kJournalLineMaxBytes.
  const std::string text =
      Now() + " " + EscapeJournalText(CutLine(line, kJournalLineMaxBytes)) + "\n";
  vp::MutexLock lock(journalMu_);
  // A journal is rotated only when it has content, so a single line longer than the limit still
  // goes into a fresh journal instead of rotating an empty file on every write.
  if (journalFd_ >= 0 && journalBytes_ > 0 && journalBytes_ + text.size() > kJournalMaxBytes) {
    // The full journal becomes the old one; the one before goes.
    ::close(journalFd_);
    (void)::rename((folder_ + "/" + kJournalFile).c_str(),
                   (folder_ + "/" + kOldJournalFile).c_str());  // else the journal starts over
    OpenJournal();
  }
  if (journalFd_ < 0) return;  // the journal is best effort
  std::size_t done = 0;
  // Loops over partial writes and retries on EINTR. Any other failure gives up on the rest of the
  // line, and only the bytes written are counted.
  while (done < text.size()) {
    const ssize_t n = ::write(journalFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  journalBytes_ += done;
}

// The old journal, then the current one, whole: a NUL that got into either
// is shown as "\0" so that nothing after it is lost on the way.
std::string LpcBroker::ShowJournal() {
  std::string out, part;
  for (const char* name : {kOldJournalFile, kJournalFile})
    if (ReadFile(folder_ + "/" + name, part)) out += part;
  std::string shown;
  shown.reserve(out.size());
  for (const char c : out) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return shown;
}

// Runs on a server worker for one admitted connection, from its HELLO until the peer leaves, fails
// or is shut down. Dropped always runs at the end unless the broker was already stopping.
void LpcBroker::Serve(vexa::serving::Connection connection) {
  lw::Frame hello;
  if (!lw::ParseFrame(connection.request(), hello)) return;
  auto client = std::make_shared<Client>();
  {
    vp::MutexLock lock(mu_);
    // A client registered after Stop's shutdown loop would never be shut down, so none is added
    // once stopping_ is set.
    if (stopping_) return;  // the connection closes with it
    client->fd = connection.ReleaseFd(client->slot);
    clients_.push_back(client);
  }
  // A peer that stops reading cannot hold a sender for long.
  timeval limit{kSendTimeoutMs / 1000, 0};
  (void)::setsockopt(client->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The HELLO already read by the server is handled like any later frame. A refusal returns false,
  // and the loop never runs.
  bool going = Handle(client, static_cast<int>(hello.type), hello.payload);
  while (going) {
    lw::Frame frame;
    const lw::ReadStatus status = lw::ReadFrame(client->fd, frame);
    if (status != lw::ReadStatus::kOk) {
      if (status == lw::ReadStatus::kMalformed)
        Journal("DROP " + (client->identity.empty() ? "?" : client->identity) +
                ": malformed frame");
      break;
    }
    going = Handle(client, static_cast<int>(frame.type), frame.payload);
  }
  Dropped(client);
}

// Takes the client out of clients_, fails calls addressed to it, and closes its socket. Shutting
// the socket down first ends any blocked Send to it from another thread.
void LpcBroker::Dropped(const ClientPtr& client) {
  std::vector<std::pair<std::uint32_t, Route*>> orphaned;
  {
    vp::MutexLock lock(mu_);
    (void)::shutdown(client->fd, SHUT_RDWR);
    clients_.remove(client);
    // Calls to its identity are its own unless the identity is back already.
    if (!client->identity.empty() && !FindIdentity(client->identity)) {
      for (auto& [id, route] : routes_)
        if (route->target == client->identity) orphaned.emplace_back(id, route.get());
    }
  }
  if (!client->identity.empty()) Journal("GONE " + client->identity);
  // Calls the peer was serving fail: it went away mid-call.
  for (const auto& [id, route] : orphaned) Complete(id, lw::kPeerGone, {});
  vp::MutexLock lock(client->writeMu);
  ::close(client->fd);
  client->fd = -1;
  client->slot.reset();  // its place under the cap is free again
}

// Skips clients that said BYE; mu_ must be held by the caller.
LpcBroker::ClientPtr LpcBroker::FindIdentity(const std::string& identity) const {
  for (const ClientPtr& c : clients_)
    if (c->identity == identity && !c->leaving) return c;
  return nullptr;
}

// The ANSWER frame carries the request number, a status code and an optional text, which LOOKUP
// uses for the found identity.
void LpcBroker::Answer(const ClientPtr& client, std::uint32_t request, std::uint32_t code,
                       const std::string& value) {
  std::string frame;
  if (lw::Writer(lw::Type::kAnswer)
          .U32(request)
          .U32(code)
          .Text(vp::Utf8ToWide(value))
          .Finish(frame))
    (void)Send(client, frame);  // a peer that left gets nothing
}

void LpcBroker::Reply(const ClientPtr& client, std::uint32_t call, std::uint32_t status,
                      const std::vector<std::wstring>& texts) {
  lw::Writer writer(lw::Type::kReply);
  writer.U32(call).U32(status);
  std::string frame;
  if (lw::AddTexts(writer, texts) && writer.Finish(frame)) (void)Send(client, frame);
}

// The "lpc:connect" fault is either "code", applied to every ROUTE, or "code:count", applied to
// that many ROUTEs. With "5:2" the first ROUTE gets 5 and the fault becomes "5:1"; the next gets 5
// and the fault is cleared.
std::uint32_t LpcBroker::RouteFault() {
  const std::string fault = faults_.Get("lpc:connect");
  if (fault.empty()) return lw::kOk;
  const std::size_t colon = fault.find(':');
  const auto code = static_cast<std::uint32_t>(std::strtoul(fault.c_str(), nullptr, 10));
  if (colon != std::string::npos) {
    const long left = std::strtol(fault.c_str() + colon + 1, nullptr, 10);
    if (left <= 1)
      (void)faults_.Clear("lpc:connect");  // used up
    else
      (void)faults_.Set("lpc:connect", fault.substr(0, colon) + ":" + std::to_string(left - 1));
  }
  return code;
}

// Handles one frame and returns whether the connection should go on; false ends Serve's loop and
// drops the peer.
bool LpcBroker::Handle(const ClientPtr& client, int type, const std::string& payload) {
  lw::Reader r(payload);
  const auto t = static_cast<lw::Type>(type);
  if (client->identity.empty()) {
    // The first frame must be HELLO.
    std::wstring identity;
    std::string passphrase;
    // A HELLO carries exactly an identity and a passphrase of at most 64 bytes. Anything else
    // before the welcome ends the connection without a REFUSE.
    if (t != lw::Type::kHello || !r.Text(identity) || !r.Bytes(passphrase, 64) || !r.AtEnd())
      return false;
    const std::string id = vp::WideToUtf8(identity);
    std::string why;
    if (faults_.Get("lpc:hello") == "refuse") {
      why = "refused by fault lpc:hello";
    } else if (LPC::checkProcessId(id) < 0 || LPC::checkProcessId(id) > 2) {
      why = "invalid identity";
    } else if (passphrase.size() != 64) {
      why = "a passphrase of " + std::to_string(passphrase.size()) + " bytes";
    } else if (id == kAgentLpcIdentity) {
      why = "identity already connected";
    } else {
      vp::MutexLock lock(mu_);
      if (FindIdentity(id)) why = "identity already connected";
    }
    // The check explains a refusal in `why`; an admission leaves it empty.
    if (why.empty() && !CheckPassphrase(LPC::softwareIdOf(id), passphrase, why) && why.empty())
      why = "passphrase refused";
    if (!why.empty()) {
      Journal("HELLO " + id + " refused: " + why);
      std::string frame;
      if (lw::Writer(lw::Type::kRefuse).Text(vp::Utf8ToWide(why)).Finish(frame))
        (void)Send(client, frame);
      return false;
    }
    {
      // Checked again because the passphrase check ran without the lock. Two peers with the same
      // identity could both pass the first check, and only the first to get here is welcomed.
      vp::MutexLock lock(mu_);
      if (FindIdentity(id)) {
        why = "identity already connected";
      } else {
        client->identity = id;
      }
    }
    std::string frame;
    if (!why.empty() || !lw::Writer(lw::Type::kWelcome).Finish(frame)) return false;
    Journal("HELLO " + id + " accepted");
    return Send(client, frame);
  }

  std::uint32_t request = 0;
  switch (t) {
    // The peer is marked leaving under mu_ before the BYE_ACK is sent, so by the time the peer
    // sees it, lookups, routes and new HELLOs already treat the identity as free.
    case lw::Type::kBye: {
      // Gone before the answer: the same identity may say HELLO right after.
      std::string frame;
      {
        vp::MutexLock lock(mu_);
        client->services.clear();
        client->leaving = true;
      }
      Journal("BYE " + client->identity);
      if (lw::Writer(lw::Type::kByeAck).Finish(frame)) (void)Send(client, frame);
      return false;
    }
    case lw::Type::kRegister:
    case lw::Type::kUnregister: {
      std::wstring name;
      // Registering a name twice or unregistering an unknown one still gets kOk, because the
      // service set ignores both.
      if (!r.U32(request) || !r.Text(name) || !r.AtEnd()) return false;
      const std::string n = vp::WideToUtf8(name);
      {
        vp::MutexLock lock(mu_);
        if (t == lw::Type::kRegister)
          client->services.insert(n);
        else
          client->services.erase(n);
      }
      Journal(std::string(t == lw::Type::kRegister ? "REGISTER " : "UNREGISTER ") +
              client->identity + " " + n);
      Answer(client, request, lw::kOk);
      return true;
    }
    case lw::Type::kLookup: {
      std::wstring provider;
      if (!r.U32(request) || !r.Text(provider) || !r.AtEnd()) return false;
      const std::string p = vp::WideToUtf8(provider);
      std::string found;
      // The agent answers for its own software id. For other ids the last matching peer in
      // clients_ wins when several share the software id.
      if (p == LPC::softwareIdOf(kAgentLpcIdentity)) {
        found = kAgentLpcIdentity;
      } else {
        vp::MutexLock lock(mu_);
        for (const ClientPtr& c : clients_)
          if (!c->identity.empty() && !c->leaving && LPC::softwareIdOf(c->identity) == p)
            found = c->identity;
      }
      Answer(client, request, found.empty() ? lw::kNotConnected : lw::kOk, found);
      return true;
    }
    case lw::Type::kRoute: {
      std::wstring identity, name;
      if (!r.U32(request) || !r.Text(identity) || !r.Text(name) || !r.AtEnd()) return false;
      const std::string id = vp::WideToUtf8(identity), n = vp::WideToUtf8(name);
      // The fault code, when set, is the answer, and the real check is skipped.
      std::uint32_t code = RouteFault();
      if (code == lw::kOk) {
        if (id == kAgentLpcIdentity) {
          // The agent serves only IKVUpdater.
          code = n == "IKVUpdater" ? lw::kOk : lw::kNotServed;
        } else {
          vp::MutexLock lock(mu_);
          const ClientPtr target = FindIdentity(id);
          code = !target                          ? lw::kNotConnected
                 : target->services.count(n) != 0 ? lw::kOk
                                                  : lw::kNotServed;
        }
      }
      Answer(client, request, code);
      return true;
    }
    case lw::Type::kCall: {
      std::wstring target, name;
      std::vector<std::wstring> texts;
      if (!r.U32(request) || !r.Text(target) || !r.Text(name) || !r.Texts(texts) || !r.AtEnd())
        return false;
      // The caller's connection is ended without forwarding, so the target never sees the call and
      // the caller gets no reply.
      if (!faults_.Get("lpc:drop-after-call").empty()) {
        // The call goes nowhere: its caller's connection ends first.
        Journal("DROP " + client->identity + ": fault lpc:drop-after-call, after its CALL to " +
                vp::WideToUtf8(target));
        return false;
      }
      Forward(client, request, vp::WideToUtf8(target), vp::WideToUtf8(name), texts);
      return true;
    }
    case lw::Type::kReply: {
      std::uint32_t status = 0;
      std::vector<std::wstring> texts;
      if (!r.U32(request) || !r.U32(status) || !r.Texts(texts) || !r.AtEnd()) return false;
      // `request` here is the broker call id that Forward sent. Passing the replier's identity
      // lets Complete drop replies from any peer but the call's target.
      CompleteOrDelay(request, status, std::move(texts), &client->identity);
      return true;
    }
    case lw::Type::kEcho: {
      // A bare request and reply, the anchor of the call benchmark.
      std::uint32_t size = 0;
      // The echo's payload is the size field plus size - 4 filler bytes, so it is `size` bytes in
      // all; a size of 4 gives no filler.
      if (!r.U32(size) || size < 4 || size > lw::kMaxLpcFrameBytes - 1) return false;
      lw::Writer echo(lw::Type::kEcho);
      echo.U32(size).Raw(std::string(size - 4, 'e'));
      std::string frame;
      return echo.Finish(frame) && Send(client, frame);
    }
    default:
      return false;  // a frame only the broker sends
  }
}

// Journals the call, stores its Route, and delivers it, returning the broker call id. A failed
// delivery is completed at once, so the route is never left waiting for its deadline.
std::uint32_t LpcBroker::Forward(const ClientPtr& caller, std::uint32_t callerCall,
                                 const std::string& target, const std::string& interfaceName,
                                 const std::vector<std::wstring>& texts) {
  std::string ns, iface, method;
  const bool named = CallNames(texts, ns, iface, method);
  const Signature* signature = FindSignature(interfaceName, method);
  const std::string from = caller ? caller->identity : std::string(kAgentLpcIdentity);
  Journal("CALL " + from + " -> " + target + " " + interfaceName + " " +
          (named ? ns + " " + iface + " " + method : std::string("<no call names>")) + " " +
          DecodeValues(texts, 3, signature != nullptr ? signature->arguments : nullptr));
  auto route = std::make_unique<Route>();
  route->caller = caller;
  route->callerCall = callerCall;
  route->callerIdentity = from;
  route->target = target;
  route->interfaceName = interfaceName;
  route->method = method;
  route->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(callTimeoutMs_);
  const auto deadline = route->deadline;
  std::uint32_t id;
  ClientPtr server;
  {
    vp::MutexLock lock(mu_);
    // The route is stored before the call is sent, so a reply that comes back at once still finds
    // it.
    id = nextCall_++;
    routes_[id] = std::move(route);
    if (target != kAgentLpcIdentity) server = FindIdentity(target);
    // The timer hears of it only when it would wake up too late.
    if (deadline < timerWake_) timerCv_.NotifyAll();
  }
  if (target == kAgentLpcIdentity) {
    // Answered on the caller's thread: the servant only looks up its table.
    ServeOwn(id, texts);
    return id;
  }
  lw::Writer writer(lw::Type::kCall);
  // The callee gets the broker's id in place of the caller's request number, along with the
  // caller's identity and the interface, so its REPLY can be routed back.
  writer.U32(id).Text(vp::Utf8ToWide(from)).Text(vp::Utf8ToWide(interfaceName));
  std::string frame;
  if (!server || !lw::AddTexts(writer, texts) || !writer.Finish(frame) || !Send(server, frame))
    Complete(id, server ? lw::kPeerGone : lw::kNotConnected, {});
  return id;
}

// Ends a route with a status and reply values. A null replier is used for timeouts, the agent's
// own answers and broker-made failures, and it skips the target check.
void LpcBroker::Complete(std::uint32_t brokerCall, std::uint32_t status,
                         const std::vector<std::wstring>& texts, const std::string* replier) {
  std::unique_ptr<Route> route;
  Route* waiting = nullptr;
  {
    vp::MutexLock lock(mu_);
    const auto it = routes_.find(brokerCall);
    // A mismatched reply leaves the route in place, so the real target can still answer or the
    // timer can time it out.
    if (it != routes_.end() && replier != nullptr && *replier != it->second->target) {
      // Only the peer a call went to may answer it.
      Journal("REPLY from " + *replier + " for call " + std::to_string(brokerCall) +
              " dropped: not its call");
      return;
    }
    if (it != routes_.end()) {
      // A peer's route is removed and owned here, and the reply goes to that caller. A
      // command-line route stays in routes_ and is only marked done, since the waiting thread
      // reads and erases it.
      if (it->second->caller) {
        route = std::move(it->second);
        routes_.erase(it);
      } else if (!it->second->done) {
        waiting = it->second.get();
      }
    }
  }
  Route* r = route ? route.get() : waiting;
  // A route that is missing or already done means it timed out, failed or was answered before. A
  // late reply is then only journaled.
  if (r == nullptr) {
    Journal("REPLY for call " + std::to_string(brokerCall) + " dropped: it ended already");
    return;
  }
  const Signature* signature = FindSignature(r->interfaceName, r->method);
  Journal("REPLY " + r->target + " -> " + r->callerIdentity + " " + r->interfaceName + " " +
          r->method + " status " + std::to_string(status) + " " +
          DecodeValues(texts, 0, signature != nullptr ? signature->reply : nullptr));
  if (route) {
    Reply(route->caller, route->callerCall, status, texts);
    return;
  }
  // done is set under mu_ and then every waiter is woken; each waiter checks its own route's done
  // flag.
  vp::MutexLock lock(mu_);
  waiting->status = status;
  waiting->texts = texts;
  waiting->done = true;
  cv_.NotifyAll();
}

void LpcBroker::CompleteOrDelay(std::uint32_t brokerCall, std::uint32_t status,
                                std::vector<std::wstring> texts, const std::string* replier) {
  // The delay comes from the "lpc:reply-delay" fault in milliseconds. An unset or non-numeric
  // fault gives 0, which completes at once.
  const long delay = std::strtol(faults_.Get("lpc:reply-delay").c_str(), nullptr, 10);
  if (delay <= 0) {
    Complete(brokerCall, status, texts, replier);
    return;
  }
  // The timer completes it when its time comes.
  vp::MutexLock lock(mu_);
  // The replier's identity is copied as text because the replying client may be gone when the
  // timer completes the call.
  delayed_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
                   Delayed{brokerCall, status, std::move(texts), replier ? *replier : ""});
  timerCv_.NotifyAll();
}

// Holds mu_ except while flushing refusals and completing calls, since Complete and Journal take
// locks of their own. It wakes at least once a second, and earlier for the nearest deadline or
// delayed reply.
void LpcBroker::TimerLoop() {
  vp::MutexLock lock(mu_);
  while (!stopping_) {
    // Refusals counted in the second gone by are told even when no other
    // peer comes (the timer wakes at least once a second).
    lock.Unlock();
    refusals_.Flush();
    lock.Lock();
    if (stopping_) break;
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(1);
    std::vector<std::uint32_t> due;
    // Done routes are waiting only to be read by their command-line caller, so they never time
    // out.
    for (const auto& [id, route] : routes_) {
      if (route->done) continue;
      if (route->deadline <= now)
        due.push_back(id);
      else if (route->deadline < next)
        next = route->deadline;
    }
    std::vector<Delayed> ripe;
    // delayed_ is ordered by due time, so the ripe replies are a prefix taken from its start.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ripe.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (!delayed_.empty() && delayed_.begin()->first < next) next = delayed_.begin()->first;
    if (!due.empty() || !ripe.empty()) {
      lock.Unlock();
      for (std::uint32_t id : due) {
        Journal("TIMEOUT call " + std::to_string(id));
        Complete(id, lw::kTimedOut, {});
      }
      for (const Delayed& d : ripe)
        Complete(d.brokerCall, d.status, d.texts, d.replier.empty() ? nullptr : &d.replier);
      lock.Lock();
      // After completing, the loop recomputes from the current time instead of sleeping, because
      // completions can take a while.
      continue;
    }
    timerWake_ = next;
    timerCv_.WaitUntil(lock, next);
  }
  // Whoever still waits is told the broker stops.
  delayed_.clear();
  for (auto& [id, route] : routes_) {
    if (route->caller || route->done) continue;
    route->status = lw::kPeerGone;
    route->done = true;
  }
  cv_.NotifyAll();
}

// Answers a call addressed to the agent from the answer table, using fixed defaults for methods
// with no row.
void LpcBroker::ServeOwn(std::uint32_t call, const std::vector<std::wstring>& texts) {
  std::string ns, iface, method;
  std::vector<std::wstring> reply;
  std::uint32_t status = lw::kOk;
  const Signature* signature = nullptr;
  // Refused unless the names decode, the namespace and interface match, the method is listed, the
  // argument count matches its signature exactly and every argument decodes as its type.
  if (!CallNames(texts, ns, iface, method) || ns != kNamespace || iface != "IKVUpdater") {
    status = lw::kDispatchRefused;
  } else if ((signature = FindSignature(iface, method)) == nullptr ||
             texts.size() != 3 + std::strlen(signature->arguments) ||
             !DecodesAs(texts, 3, signature->arguments)) {
    status = lw::kDispatchRefused;
  } else {
    // The answer table: {"<method>": {"result": n, "out": "<text>"}}.
    const char* types = signature->reply;
    // Defaults: true for a bool result, else "0"; the second value is "0" except for
    // getSoftwareID, which has its own fixed text.
    std::string result = types[0] == 'b' ? "true" : "0";
    std::string out = method == "getSoftwareID" ? "MQRKBHEO5744" : "0";
    {
      vp::MutexLock lock(answersMu_);
      const cJSON* row = cJSON_GetObjectItemCaseSensitive(answers_.get(), method.c_str());
      if (cJSON_IsObject(row)) {
        // Only non-empty "result" and "out" values in the row replace the defaults.
        if (aw::JsonString(row, "result").size() > 0) result = aw::JsonString(row, "result");
        if (aw::JsonString(row, "out").size() > 0) out = aw::JsonString(row, "out");
      }
    }
    try {
      reply.push_back(Encode(types[0], result));
      // A second value is sent only when the reply signature has a second type letter.
      if (types[1] != '\0') reply.push_back(Encode(types[1], out));
    } catch (...) {
      status = lw::kDispatchRefused;
      reply.clear();
    }
  }
  CompleteOrDelay(call, status, std::move(reply), nullptr);
}

// Calls a method on a connected product process and waits for its reply, with the reply values
// returned as plain text. The return value is the call status; replies stay empty unless it is
// kOk.
std::uint32_t LpcBroker::CallSoftware(const std::string& softwareId,
                                      const std::string& interfaceName, const std::string& method,
                                      const std::vector<std::string>& args,
                                      std::vector<std::string>& replies) {
  replies.clear();
  const Signature* s = FindSignature(interfaceName, method);
  // Only listed methods given exactly their signature's number of arguments are sent.
  if (s == nullptr || args.size() != std::strlen(s->arguments)) return lw::kDispatchRefused;
  std::string identity;
  {
    vp::MutexLock lock(mu_);
    for (const ClientPtr& c : clients_) {
      // The caller may name a plug-in key that only begins with the software id.
      const std::string sid = c->identity.substr(0, c->identity.find(':'));
      if (c->leaving || sid.empty() || softwareId.compare(0, sid.size(), sid) != 0) continue;
      identity = c->identity;
      if (c->services.count(interfaceName) != 0) break;
    }
  }
  if (identity.empty()) return lw::kNotConnected;
  std::vector<std::wstring> texts;
  try {
    texts.push_back(LPC::Parameter(std::string(kNamespace), LPC::kTagNamespace).text());
    texts.push_back(LPC::Parameter(interfaceName, LPC::kTagInterface).text());
    texts.push_back(LPC::Parameter(method, LPC::kTagMethod).text());
    // Argument texts are not checked here: a number that does not parse is encoded from whatever
    // strtol or strtoul returns.
    for (std::size_t i = 0; i < args.size(); ++i) texts.push_back(Encode(s->arguments[i], args[i]));
  } catch (...) {
    return lw::kDispatchRefused;
  }
  const std::uint32_t id = Forward(nullptr, 0, identity, interfaceName, texts);
  vp::MutexLock lock(mu_);
  // The route is still present because Complete never erases a route without a caller; the waiting
  // thread erases it below.
  Route* route = routes_.at(id).get();
  cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return route->done; });
  const std::uint32_t status = route->status;
  const std::vector<std::wstring> values = route->texts;
  routes_.erase(id);
  lock.Unlock();
  if (status != lw::kOk) return status;
  for (std::size_t i = 0; i < values.size() && i < std::strlen(s->reply); ++i) {
    std::string text = DecodeValue(values[i], s->reply[i]);
    // DecodeValue's marks are removed: L"..." loses its first two and last character, and "..."
    // loses its quotes. Reply values beyond the signature are left out.
    if (s->reply[i] == 'w' && text.size() >= 3) text = text.substr(2, text.size() - 3);
    if (s->reply[i] == 's' && text.size() >= 2) text = text.substr(1, text.size() - 2);
    replies.push_back(text);
  }
  return status;
}

// Serves the "lpc" command-line verbs. It returns 0 on success, 1 on a usage error, or 3 when
// storing or the call failed, with the text to show in `out`.
int LpcBroker::Control(const std::vector<std::string>& args, std::string& out) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  const std::size_t n = args.size();
  if (sub == "clients" && n == 2) {
    // The agent's own line comes first; then each welcomed peer still connected, with its services
    // comma-separated in sorted order.
    out = std::string(kAgentLpcIdentity) + " IKVUpdater\n";
    vp::MutexLock lock(mu_);
    for (const ClientPtr& c : clients_) {
      if (c->identity.empty() || c->leaving) continue;
      std::string services;
      for (const std::string& s : c->services) services += (services.empty() ? "" : ",") + s;
      out += c->identity + (services.empty() ? "" : " " + services) + "\n";
    }
    return 0;
  }
  if (sub == "journal" && n == 2) {
    out = ShowJournal();
    return 0;
  }
  // Two arguments list the table. Four set a method's result, and five set its second value too,
  // only for a method whose reply has a second value.
  if (sub == "answer" && (n == 2 || n == 4 || n == 5)) {
    vp::MutexLock lock(answersMu_);
    // Changed on a copy: the table in use changes only once it is stored.
    aw::JsonPtr copy(cJSON_Duplicate(answers_.get(), true));
    cJSON* table = copy.get();
    if (n >= 4) {
      const Signature* s = FindSignature("IKVUpdater", args[2]);
      // Each value must fit its reply type; for example, "2" is refused as the result of a
      // bool-returning method.
      if (s == nullptr || !ValidArgument(s->reply[0], args[3]) ||
          (n == 5 && (s->reply[1] == '\0' || !ValidArgument(s->reply[1], args[4])))) {
        out = "usage: vexa-agent lpc answer <IKVUpdater method> <result> [<out value>]\n";
        return 1;
      }
      cJSON_DeleteItemFromObjectCaseSensitive(table, args[2].c_str());
      cJSON* row = cJSON_AddObjectToObject(table, args[2].c_str());
      cJSON_AddStringToObject(row, "result", args[3].c_str());
      if (n == 5) cJSON_AddStringToObject(row, "out", args[4].c_str());
      // The copy replaces the table in use only after it is stored. A failed write leaves both the
      // file and ServeOwn's answers unchanged.
      if (!WriteFileAtomic(folder_ + "/" + kAnswersFile, aw::JsonPrint(table))) {
        out = "cannot store the answer table\n";
        return 3;
      }
      answers_ = std::move(copy);
      table = answers_.get();
    }
    const cJSON* item = nullptr;
    // Rows are listed in the table's stored order, each with its result and, where present, its
    // second value.
    cJSON_ArrayForEach(item, table) {
      out += std::string(item->string) + " " + aw::JsonString(item, "result");
      if (cJSON_HasObjectItem(item, "out")) out += " " + aw::JsonString(item, "out");
      out += "\n";
    }
    return 0;
  }
  // The identity is used as given, with no prefix matching, so the call goes only to a peer
  // connected under exactly that identity.
  if (sub == "call" && n >= 5) {
    const std::string& identity = args[2];
    const Signature* s = FindSignature(args[3], args[4]);
    if (s == nullptr || n - 5 != std::strlen(s->arguments)) {
      out = "usage: vexa-agent lpc call <identity> <interface> <method> <value>... (" +
            std::string(s == nullptr ? "unknown method" : "wrong number of values") + ")\n";
      return 1;
    }
    std::vector<std::wstring> texts;
    try {
      texts.push_back(LPC::Parameter(std::string(kNamespace), LPC::kTagNamespace).text());
      texts.push_back(LPC::Parameter(args[3], LPC::kTagInterface).text());
      texts.push_back(LPC::Parameter(args[4], LPC::kTagMethod).text());
      for (std::size_t i = 5; i < n; ++i) {
        // Each value is checked against its type before it is encoded, so a bad number is reported
        // instead of being sent as whatever it parses to.
        if (!ValidArgument(s->arguments[i - 5], args[i])) {
          out = "not a value of its type: " + args[i] + "\n";
          return 1;
        }
        texts.push_back(Encode(s->arguments[i - 5], args[i]));
      }
    } catch (const LPC::LPCException& e) {
      out = std::string(e.what()) + "\n";
      return 3;
    }
    const std::uint32_t id = Forward(nullptr, 0, identity, args[3], texts);
    vp::MutexLock lock(mu_);
    // A route of the command line stays until it is read here.
    Route* route = routes_.at(id).get();
    // Blocks until Complete or the stopping timer marks the route done; the call timeout bounds
    // the wait while the broker runs.
    cv_.Wait(lock, [&]() VEXA_REQUIRES(mu_) { return route->done; });
    const std::uint32_t status = route->status;
    const std::vector<std::wstring> replies = route->texts;
    routes_.erase(id);
    lock.Unlock();
    if (status != lw::kOk) {
      out = "status " + std::to_string(status) + "\n";
      return 3;
    }
    for (std::size_t i = 0; i < replies.size(); ++i)
      out += DecodeValue(replies[i], i < std::strlen(s->reply) ? s->reply[i] : '?') + "\n";
    return 0;
  }
  out =
      "usage: vexa-agent lpc clients|journal|answer [<method> <result> [<out>]]|call <identity> "
      "<interface> <method> [<value>...]\n";
  return 1;
}

}  // namespace vexa::agentstandin
