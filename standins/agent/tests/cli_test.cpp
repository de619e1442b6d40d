// vexa-agent's subcommands against `vexa-agent serve` in a process of its own,
// with this process bound through the framework library.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent_test_support.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/commands.h"
#include "wire.h"

namespace vexa::agenttest {
namespace {

using namespace HLXExtension;
namespace as = vexa::agentstandin;
namespace vp = vexa::platform;

// Drives the vexa-agent program from outside. CliTest starts one `vexa-agent serve` child per
// test, Cli runs the other subcommands through a shell, and this process binds to the agent
// through HlxAgent via the fixture's Bind. The tests check exit codes and printed text before and
// after binding, and faults set on the command line that change library calls. They also check a
// stopped serve process against the library's call bound, file and folder modes, raw socket peers
// on the agent and zeb sockets, and the updater and scenario files that need no running agent.
// TearDown opens the endpoints' gate and releases the library instance before it sends shutdown,
// then waits up to 10 s for the serve child and terminates it only if it has not exited.
std::string AgentProgram() {
  return vp::NativePathUtf8(vp::JoinPath(testkit::BinFolder(), L"vexa-agent"));
}

// Runs vexa-agent with `args` (prefixed by `prefix`, e.g. a uid switch):
// its exit code, and its output in `out`.
int Cli(const std::vector<std::string>& args, std::string* out = nullptr,
        const std::string& prefix = "") {
  // The prefix goes in raw and unquoted, so it can carry a whole command such as setpriv with its
  // own options; the program path and every argument are shell-quoted, so each one reaches
  // vexa-agent as a single argument even with spaces in it.
  std::string command = prefix + testkit::ShellQuote(AgentProgram());
  for (const std::string& a : args) command += " " + testkit::ShellQuote(a);
  int status = -1;
  // 2>&1 folds stderr into the captured text, so the error messages that tests search for show up
  // in `out`.
  const std::string text = testkit::RunCommand(command + " 2>&1", status);
  if (out != nullptr) *out = text;
  // -1 covers both a command that could not run (status left negative) and a program ended by a
  // signal; otherwise the result is the program's own exit code.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace aw = vexa::agentwire;

// A "Name:" figure of /proc/<pid>/status (kB for sizes); -1 when missing.
long ProcStatus(vp::Dword pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading newline anchors the match to the start of a line, so a key that merely ends with
  // `name` is not taken; the file's first line can never match this way.
  const std::size_t at = text.find("\n" + name);
  // atol skips the whitespace after the colon and stops at the unit, so a line "VmRSS:\t  1234 kB"
  // gives 1234.
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 1 + name.size());
}

std::string ZebSocketPath() {
  // Keeps the agent socket's folder up to and including its last slash: /r/run/agent/agent.sock
  // gives /r/run/agent/zeb.sock. With no slash, rfind gives npos, npos + 1 wraps to 0, and the
  // result is just zeb.sock.
  const std::string agent = aw::AgentSocketPath();
  return agent.substr(0, agent.rfind('/') + 1) + "zeb.sock";
}

// A failed connect is recorded as a test failure with the error text, but the invalid fd is still
// returned, so callers check Valid themselves.
aw::UniqueFd Peer(const std::string& path) {
  std::string error;
  aw::UniqueFd fd = aw::ConnectUnix(path, error);
  EXPECT_TRUE(fd.Valid()) << error;
  if (fd.Valid()) vexa::serving::SetSocketTimeouts(fd.Get(), 20000);  // a hang fails the test
  return fd;
}

// slotJson is spliced in verbatim and unquoted, so the caller chooses the JSON number form (whole,
// negative, fraction, exponent) that the agent has to parse; the frame's body is empty.
std::string ZebRequest(const std::string& slotJson) {
  const std::string header = "{\"call\":\"zeb\",\"session\":1,\"object\":\"factory\","
                             "\"interface\":\"IZebClassFactory\",\"slot\":" + slotJson +
                             ",\"args\":[]}";
  std::string bytes;
  // A failed encode only marks the test failed; the bytes are returned either way.
  EXPECT_TRUE(aw::EncodeFrame(header, "", bytes));
  return bytes;
}

// Each test gets its own serve child. SetUp returns only once `status` answers with no service,
// which shows that the agent is listening while nothing is bound yet.
class CliTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    agent_ = testkit::StartProgram(L"vexa-agent", {L"serve"});
    ASSERT_TRUE(agent_);
    // Retried because the socket does not exist until the child has started; kExitNoService, not
    // kExitFailed ("not running"), is the sign that the agent is up.
    ASSERT_TRUE(Eventually([] { return Cli({"status"}) == as::kExitNoService; }));
  }
  void TearDown() override {
    // Opening the gate first lets any runTask held by holdRunTask finish, so the release below
    // does not wait on it.
    endpoints_.release.Open();
    // Done while the agent still runs and before AgentTest::TearDown, so no library instance
    // outlives this test's serve process.
    HlxAgent::releaseInstance();
    if (agent_) {
      (void)Cli({"shutdown"});  // checked by the test that needs it
      // Up to 10 s for the serve child to exit after shutdown.
      if (vp::WaitForSingle(agent_, 10000) != vp::kWaitObject0) {
        ADD_FAILURE() << "vexa-agent serve did not stop";
        (void)agent_->Terminate(1);             // the failure is already reported
        (void)vp::WaitForSingle(agent_, 5000);  // reaps it
      }
    }
    AgentTest::TearDown();
  }
  // The serve child. A test that has already stopped and reaped it empties the handle, and
  // TearDown then skips shutdown and the wait.
  vp::ProcessHandle agent_;
};

TEST_F(CliTest, ExitCodesOfTheSubcommands) {
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // With nothing bound, malformed arguments are usage errors, calls that need an endpoint give no
  // service, and commands on the agent's own state succeed. 4294967296 is one past the largest
  // 32-bit unsigned value, so ack refuses it instead of wrapping; fire on an unknown task fails
  // rather than lacking service.
  const Case unbound[] = {
      {{}, as::kExitUsage},
      {{"bogus"}, as::kExitUsage},
      {{"run-task"}, as::kExitUsage},
      {{"run-task", "{X}", "--later"}, as::kExitUsage},
      {{"ack", "five"}, as::kExitUsage},
      {{"ack", "4294967296"}, as::kExitUsage},
      {{"auto-ack", "maybe"}, as::kExitUsage},
      {{"policy", "=x"}, as::kExitUsage},
      {{"task-status", "1x"}, as::kExitUsage},
      {{"status"}, as::kExitNoService},
      {{"properties"}, as::kExitNoService},
      {{"run-task", "{X}"}, as::kExitNoService},
      {{"ack", "5"}, as::kExitNoService},
      {{"policy", "optIn=true"}, as::kExitNoService},
      {{"product-info", "Content:rules.lua", "version"}, as::kExitNoService},
      {{"fire", "{none}"}, as::kExitFailed},
      {{"schedule"}, as::kExitDone},
      {{"outbox"}, as::kExitDone},
      {{"agent-info"}, as::kExitDone},
  };
  for (const Case& c : unbound) {
    std::string out;
    // The first case has no arguments, so the label falls back to an empty string instead of
    // indexing args[0].
    EXPECT_EQ(Cli(c.args, &out), c.exit) << (c.args.empty() ? "" : c.args[0]) << ": " << out;
  }
  // After Bind, each call that gave no service above must succeed.
  ASSERT_NE(Bind(), nullptr);
  const Case bound[] = {
      {{"status"}, as::kExitDone},
      {{"properties"}, as::kExitDone},
      {{"run-task", "{X}"}, as::kExitDone},
      {{"ack", "5"}, as::kExitDone},
      {{"policy", "optIn=true", "ServerOptIn=true"}, as::kExitDone},
      {{"update-status"}, as::kExitDone},
      {{"set-product-info", "a", "b", "c"}, as::kExitDone},
      {{"free-cookie"}, as::kExitDone},
      {{"remove-task", "2"}, as::kExitDone},
  };
  for (const Case& c : bound) {
    std::string out;
    EXPECT_EQ(Cli(c.args, &out), c.exit) << c.args[0] << ": " << out;
  }
  // Deregistered endpoints are "no service" again.
  ASSERT_TRUE(HlxAgent::getInstance()->deregisterPropertyCollectionService());
  EXPECT_EQ(Cli({"properties"}), as::kExitNoService);
}

TEST_F(CliTest, OutputsOfCallsIntoTheService) {
  ASSERT_NE(Bind(), nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"properties"}, "[General]\nszLanguage=0409\nszProductVer=1.5.1.604\nresult=true\n"},
      {{"is-software", "VEXAPROD1000"}, "true\n"},
      {{"is-software", "vexaprod1000"}, "false\n"},
      {{"product-info", "Content:rules.lua", "version"}, "0\nContent:rules.lua=1.7\n"},
      {{"product-info", "Content:rules.lua", "size", "kept"}, "0\nkept\n"},
      {{"update-notify", "Product", "extra", "message", "26"}, "0\nstate=26\n"},
      {{"run-task", "{X}"}, "7\n"},
      {{"task-status", "7"}, "1\n"},
      {{"namevalue", "name", "value"}, "delivered\n"},
      {{"agent-info", "0", "0"}, "0=0\n"},
  };
  // Each output is compared whole, so a missing trailing newline or an extra line fails the case.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Cli(c.args, &out), as::kExitDone) << c.args[0];
    EXPECT_EQ(out, c.out) << c.args[0];
  }
  // The calls recorded by this process's endpoints show that the arguments crossed the wire
  // intact, not just that the subcommand printed something.
  const auto calls = endpoints_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "NameValue name=value"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "UpdateNotify 26"), calls.end());
}

TEST_F(CliTest, FaultsSetFromTheCommandLineReachTheLibrary) {
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  // The fault is set only for sendfile: iSendFile returns -4, while iSend is untouched and returns
  // 0.
  ASSERT_EQ(Cli({"fault", "sendfile", "-4"}), as::kExitDone);
  const std::wstring path = vp::JoinPath(Root(), L"Temp/upload.bin");
  WriteBytes(path, "data");
  EXPECT_EQ(agent->getDataChannel()->iSendFile(L"t", path, 1, 31, 0), -4);
  EXPECT_EQ(agent->getDataChannel()->iSend(L"t", "data", 1, 31, 0), 0);
  ASSERT_EQ(Cli({"fault", "sendfile", "clear"}), as::kExitDone);
  // After clear, the send with correlation id 2 is stored; the listing is searched only for id 2
  // with the file's 4 bytes.
  EXPECT_EQ(agent->getDataChannel()->iSendFile(L"t", path, 2, 31, 0), 0);
  std::string out;
  ASSERT_EQ(Cli({"outbox", "--decode"}, &out), as::kExitDone);
  EXPECT_NE(out.find("correlationId=2 file size=4 acked=no"), std::string::npos) << out;
}

// An agent that is stopped (or hung) holds no hand-over for good: a payload
// larger than the socket takes (the write stalls) and a small one (the reply
// never comes) both fail within the bound; once the agent runs again the
// library has reconnected and the next hand-over is taken whole. A release
// while the agent is stopped ends as well.
TEST_F(CliTest, AStoppedAgentFailsAHandOverWithinItsBoundAndTheNextOneGoesThrough) {
  // A 1000 ms bound on library calls for this test, set back to 0 on the last line.
  HlxAgent::setCallTimeoutForTesting(1000);
  HlxAgent* agent = Bind();
  ASSERT_NE(agent, nullptr);
  // The serve child's pid, the target of SIGSTOP and SIGCONT.
  const auto pid = static_cast<pid_t>(agent_->Id());
  const std::wstring path = vp::JoinPath(Root(), L"Temp/upload.bin");
  // 8u << 20 is 8,388,608 bytes, the size whose write stalls; the 4-byte file is written whole, so
  // its wait falls on the reply.
  const std::size_t sizes[] = {8u << 20, 4};
  std::uint32_t id = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    WriteBytes(path, std::string(size, 'x'));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // 999 marks "not yet returned"; any result the call gives, HLX_E_NOT_CONNECTED included, ends
    // the wait.
    std::atomic<int> result{999};
    std::thread sender(
        [&] { result = agent->getDataChannel()->iSendFile(L"t", path, ++id, 31, 0); });
    // Checked while the agent is still stopped, so an end here can only come from the library's
    // own bound.
    const bool ended = Eventually([&] { return result.load() != 999; });
    // Resumed before join, so a sender that has not ended can still finish, and the join cannot
    // hang the test.
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    sender.join();
    EXPECT_TRUE(ended) << "the hand-over waited for the stopped agent";
    EXPECT_EQ(result.load(), HLX_E_NOT_CONNECTED);
    // The failed id is skipped: over the two sizes, ids run 1 (failed), 2 (stored), 3 (failed), 4
    // (stored).
    ++id;
    // Retried, because the first attempts after SIGCONT may still find the library disconnected.
    EXPECT_TRUE(Eventually([&] {
      return agent->getDataChannel()->iSendFile(L"t", path, id, 31, 0) == HLX_OK;
    }));
    std::string out;
    ASSERT_EQ(Cli({"outbox", "--decode"}, &out), as::kExitDone);
    // The listing must show the full size, 8388608 for the large file, so the hand-over after
    // resumption carried every byte.
    EXPECT_NE(out.find("correlationId=" + std::to_string(id) + " file size=" +
                       std::to_string(size) + " acked=no"),
              std::string::npos)
        << out;
  }
  // Released while the agent is stopped: the release ends too.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::atomic<bool> released{false};
  // The same pattern as the senders: release on its own thread, so a release that never returns
  // shows up as a failed wait rather than a hung test.
  std::thread releaser([&] {
    HlxAgent::releaseInstance();
    released = true;
  });
  const bool ended = Eventually([&] { return released.load(); });
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  releaser.join();
  EXPECT_TRUE(ended) << "the release waited for the stopped agent";
  HlxAgent::setCallTimeoutForTesting(0);
}

TEST_F(CliTest, StateFilesArePrivate) {
  // These two subcommands write the agent's state files ack.json and faults.json, whose modes are
  // checked below.
  ASSERT_EQ(Cli({"auto-ack", "on", "10"}), as::kExitDone);
  ASSERT_EQ(Cli({"fault", "subscribe", "1"}), as::kExitDone);
  const std::string folder = vp::NativePathUtf8(Root()) + "/ProgramData/Halbrook/Keystane/agent";
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"/ack.json", "/faults.json"}) {
    ASSERT_EQ(::stat((folder + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // The socket folder under run must be private too.
  ASSERT_EQ(::stat((vp::NativePathUtf8(Root()) + "/run/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CliTest, ShutdownStopsTheAgentAndASecondServeIsRefusedMeanwhile) {
  // While the fixture's agent runs, a second serve must exit with kExitFailed rather than take
  // over.
  EXPECT_EQ(testkit::RunProgram(L"vexa-agent", {L"serve"}),
            static_cast<vp::Dword>(as::kExitFailed));
  ASSERT_EQ(Cli({"shutdown"}), as::kExitDone);
  ASSERT_EQ(vp::WaitForSingle(agent_, 10000), vp::kWaitObject0);
  EXPECT_EQ(agent_->ExitCode(), static_cast<vp::Dword>(as::kExitDone));
  // Emptied so that TearDown neither sends shutdown nor waits on a process already reaped.
  agent_ = vp::ProcessHandle();
  std::string out;
  // With no agent at all, status fails outright and says "not running", unlike the no-service exit
  // seen while an agent runs.
  EXPECT_EQ(Cli({"status"}, &out), as::kExitFailed);
  EXPECT_NE(out.find("not running"), std::string::npos) << out;
}

// Thread count and resident size come from /proc before and during 1000 idle connections. The
// bounds are 8 more threads and 32 * 1024 kB (32 MiB) more RSS; a thread per peer would be 1000
// threads, and buffers sized from the 50 announced headers would be 50 × 16 MiB = 800 MiB.
TEST_F(CliTest, IdlePeersAndAnnouncedFramesCostTheAgentNeitherThreadsNorMemory) {
  const vp::Dword pid = agent_->Id();
  const long threadsBefore = ProcStatus(pid, "Threads:");
  const long rssBefore = ProcStatus(pid, "VmRSS:");
  // 1,000 peers that never finish a frame; 50 announce a 16 MiB header and
  // send 4 KiB of it.
  const std::string announce = std::string("\xff\xff\xff\x00", 4) + std::string(4096, 'x');
  std::vector<aw::UniqueFd> peers;
  for (int i = 0; i < 1000; ++i) {
    peers.push_back(Peer(aw::AgentSocketPath()));
    ASSERT_TRUE(peers.back().Valid());
    if (i < 50) {
      ASSERT_TRUE(aw::WriteAll(peers.back().Get(), announce));
    }
  }
  EXPECT_EQ(Cli({"status"}), as::kExitNoService);  // a real client is still served
  const long threadsIdle = ProcStatus(pid, "Threads:");
  const long rssIdle = ProcStatus(pid, "VmRSS:");
  EXPECT_LE(threadsIdle, threadsBefore + 8);
  EXPECT_LE(rssIdle, rssBefore + 32 * 1024);
  // Closing every peer at once; the agent must still answer afterwards.
  peers.clear();
  EXPECT_EQ(Cli({"status"}), as::kExitNoService);
  // Printed, not checked: the figures include RSS after the peers have closed.
  std::printf("agent under 1000 idle peers: threads %ld -> %ld, VmRSS %ld kB -> %ld kB; after: %ld kB\n",
              threadsBefore, threadsIdle, rssBefore, rssIdle, ProcStatus(pid, "VmRSS:"));
}

TEST_F(CliTest, ZebServesPastASlowPeerAndRefusesNumbersOutOfRange) {
  // A peer that keeps a request open by sending a byte now and then.
  aw::UniqueFd slow = Peer(ZebSocketPath());
  // For up to 10 rounds, each wait of up to 1 s that brings no reply for the client sends one more
  // byte on the slow peer, so its request stays in progress; the client must be answered within
  // those rounds.
  ASSERT_TRUE(aw::WriteAll(slow.Get(), std::string("\x40\0\0\0{", 5)));
  aw::UniqueFd client = Peer(ZebSocketPath());
  ASSERT_TRUE(aw::WriteAll(client.Get(), ZebRequest("8")));
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    answered = vexa::serving::WaitReadable(client.Get(), vexa::serving::DeadlineIn(1000));
    if (!answered) {
      ASSERT_TRUE(aw::WriteAll(slow.Get(), " "));
    }
  }
  ASSERT_TRUE(answered) << "the slow peer held zeb.sock";
  aw::Frame reply;
  ASSERT_EQ(aw::ReadFrame(client.Get(), reply), aw::FrameStatus::kOk);
  // Default -1 makes a missing hr fail; 0 is the expected result of slot 8.
  EXPECT_EQ(aw::JsonInt(reply.header.get(), "hr", -1), 0);
  EXPECT_EQ(aw::JsonPrint(cJSON_GetObjectItemCaseSensitive(reply.header.get(), "out")), "[23109]");

  // A slot is a whole number within int range; anything else is refused,
  // never read as another slot (4294967304 was once slot 8).
  for (const char* slot : {"4294967304", "-1", "8.5", "1e300", "-9.3e18"}) {
    aw::UniqueFd fd = Peer(ZebSocketPath());
    ASSERT_TRUE(aw::WriteAll(fd.Get(), ZebRequest(slot)));
    aw::Frame refused;
    // Each refusal must arrive as a whole reply frame, not a dropped connection; the JsonInt
    // default of 0 makes a missing hr fail.
    ASSERT_EQ(aw::ReadFrame(fd.Get(), refused), aw::FrameStatus::kOk) << slot;
    EXPECT_EQ(aw::JsonInt(refused.header.get(), "hr", 0), static_cast<std::int32_t>(0x80070057))
        << slot;
  }
}

TEST_F(CliTest, PeerOfAnotherUserIsRefusedEvenWithOpenPermissions) {
  // setpriv runs the CLI below as uid and gid 65534 with no supplementary groups.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  // Open every folder on the way so that only the peer check can refuse.
  const std::string root = vp::NativePathUtf8(Root());
  // 0711 lets others search each folder, and 0666 on the socket lets them connect.
  for (const std::string& path : {root, root + "/run", root + "/run/agent"})
    ASSERT_EQ(::chmod(path.c_str(), 0711), 0) << path;
  ASSERT_EQ(::chmod((root + "/run/agent/agent.sock").c_str(), 0666), 0);
  std::string out;
  EXPECT_EQ(Cli({"status"}, &out, "setpriv --reuid=65534 --regid=65534 --clear-groups "),
            as::kExitFailed)
      << out;
  // The other user must not get the no-service reply that a permitted caller would get.
  EXPECT_EQ(out.find("no service connected"), std::string::npos) << out;
  // The agent still serves its own user after refusing the other one.
  EXPECT_EQ(Cli({"status"}), as::kExitNoService);
}

// No serve child is started; these tests need only AgentTest's root folder.
class LongRootTest : public AgentTest {};

TEST_F(LongRootTest, SocketPathLongerThanTheAddressIsRefusedCleanly) {
  // 110 more characters under the root push the socket path past sun_path, the fixed path field of
  // a Unix socket address (108 bytes on Linux).
  const std::wstring longRoot = vp::JoinPath(Root(), std::wstring(110, L'r'));
  ASSERT_EQ(vp::CreateDirectories(longRoot), 0);
  const std::string previous = vp::NativePathUtf8(Root());
  // The environment read by the serve child and the machine root used by Create in this process
  // are both switched, and both are restored right after the two attempts, before any expectation
  // is checked.
  setenv("VEXA_ROOT", vp::NativePathUtf8(longRoot).c_str(), 1);
  vp::SetMachineRootForTesting(longRoot);
  std::string out;
  const int serve = Cli({"serve"}, &out);
  // Create in this process must fail on the same path length; LoggedError below checks the logged
  // reason.
  EXPECT_EQ(Create(), nullptr);
  setenv("VEXA_ROOT", previous.c_str(), 1);
  vp::SetMachineRootForTesting(Root());
  EXPECT_EQ(serve, as::kExitFailed);
  EXPECT_NE(out.find("socket path is longer than"), std::string::npos) << out;
  EXPECT_TRUE(LoggedError("socket path is longer than"));
}

// The updater's script and journal are files of the state folder: installed
// and printed without a running agent, the script private and only when it
// holds a JSON object.
TEST_F(AgentTest, UpdaterScriptAndJournalWithoutAnAgent) {
  // No serve runs here: the plain AgentTest fixture.
  const std::string folder = vp::NativePathUtf8(Root()) + "/ProgramData/Halbrook/Keystane/agent";
  const std::string source = vp::NativePathUtf8(Root()) + "/script.json";
  std::string out;
  EXPECT_EQ(Cli({"updater-journal"}, &out), as::kExitDone);
  // A missing journal prints nothing and still succeeds.
  EXPECT_EQ(out, "");
  // An array, an unfinished object and an empty file are each refused with the same message.
  for (const char* bad : {"[1, 2]", "{\"states\": [", ""}) {
    testkit::WriteAll(source, bad);
    EXPECT_EQ(Cli({"updater-script", source}, &out), as::kExitFailed) << bad;
    EXPECT_NE(out.find("does not hold a JSON object"), std::string::npos) << out;
  }
  EXPECT_EQ(Cli({"updater-script", source + ".missing"}, &out), as::kExitFailed);
  struct stat st;
  // Neither the refused sources nor the missing one may leave an installed script behind.
  EXPECT_NE(::stat((folder + "/updater-script.json").c_str(), &st), 0);

  testkit::WriteAll(source, "{\"states\": [10, 1]}\n");
  // The source is made 0644 so that the installed copy's 0600 cannot come from copying the
  // source's mode.
  ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
  EXPECT_EQ(Cli({"updater-script", source}, &out), as::kExitDone) << out;
  ASSERT_EQ(::stat((folder + "/updater-script.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Installed byte for byte, trailing newline included.
  EXPECT_EQ(testkit::ReadAll(folder + "/updater-script.json"), "{\"states\": [10, 1]}\n");
  testkit::WriteAll(folder + "/updater-journal.jsonl", "{\"call\":\"initialize\"}\n");
  EXPECT_EQ(Cli({"updater-journal"}, &out), as::kExitDone);
  EXPECT_EQ(out, "{\"call\":\"initialize\"}\n");
  // updater-script with no file argument is a usage error.
  EXPECT_EQ(Cli({"updater-script"}, &out), as::kExitUsage);
}

// A script file far above its 1 MiB bound is refused without being read
// (the program's peak memory stays small), and a device is no script file.
TEST_F(AgentTest, UpdaterScriptAboveItsBoundOrNotAFileIsRefusedUnread) {
  const std::string source = vp::NativePathUtf8(Root()) + "/huge.json";
  {
    std::ofstream file(source);
  }
  // 1L << 30 bytes is 1 GiB.
  ASSERT_EQ(::truncate(source.c_str(), 1L << 30), 0);  // sparse: no disk used
  std::string out;
  EXPECT_EQ(Cli({"updater-script", source}, &out), as::kExitFailed);
  EXPECT_NE(out.find("is larger than 1 MiB"), std::string::npos) << out;
  // Every waited-for child of this process, the shell and the program
  // included: reading the file would have taken a GiB.
  rusage usage{};
  // ru_maxrss is in kilobytes on Linux, so the bound is 256 MiB, a quarter of the file. It is the
  // peak over every child this test binary has waited for, earlier tests' children included.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "kB at the peak of a child";

  // /dev/null is a character device, refused by its type before any size or content check.
  EXPECT_EQ(Cli({"updater-script", "/dev/null"}, &out), as::kExitFailed);
  EXPECT_NE(out.find("is not a regular file"), std::string::npos) << out;
}

// Scenarios are stored per software id without a running agent; anything
// the agent could not play is refused.
TEST_F(AgentTest, UpdateScenarioTable) {
  // Every row runs without an agent; the table file is read directly afterwards.
  const std::string folder = testkit::Narrow(Root()) + "/ProgramData/Halbrook/Keystane/agent";
  std::string out;
  struct Case {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{"update-scenario", "VEXAPROD1000", "success"}, as::kExitDone},
      {{"update-scenario", "VEXAPROD1000", "fail:4"}, as::kExitDone},
      {{"update-scenario", "VEXAPROD1000", "fail:9", "--delay", "0"}, as::kExitDone},
      {{"update-scenario", "VEXACONT1000", "content-newer", "--package", "/tmp"}, as::kExitDone},
      {{"update-scenario", "VEXAPROD1000", "fail:3"}, as::kExitUsage},
      {{"update-scenario", "VEXAPROD1000", "fail:10"}, as::kExitUsage},
      {{"update-scenario", "VEXAPROD1000", "fail:"}, as::kExitUsage},
      {{"update-scenario", "VEXAPROD1000", "sometimes"}, as::kExitUsage},
      {{"update-scenario", "VEXAPROD1000", "success", "--delay", "-1"}, as::kExitUsage},
      {{"update-scenario", "VEXAPROD1000", "success", "--delay"}, as::kExitUsage},
      {{"update-scenario", "VEXAPROD1000", "success", "--speed", "1"}, as::kExitUsage},
      {{"update-scenario", "VEXACONT1000", "content-newer", "--package", "/no/such/folder"},
       as::kExitFailed},
      {{"update-scenario", "VEXAPROD1000"}, as::kExitUsage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cli(c.args, &out), c.exit) << c.args[2] << " " << out;
  }
  // The last accepted VEXAPROD1000 row, fail:9 with delay 0, is the one kept, so refused rows
  // leave the stored entry untouched.
  const std::string table = testkit::ReadAll(folder + "/updater/scenarios.json");
  EXPECT_NE(table.find("\"VEXAPROD1000\":{\"scenario\":\"fail:9\",\"delay\":0}"), std::string::npos)
      << table;
  // The refused /no/such/folder row must not replace the stored /tmp package; the match leaves the
  // entry open for further fields.
  EXPECT_NE(table.find("\"VEXACONT1000\":{\"scenario\":\"content-newer\",\"package\":\"/tmp\""),
            std::string::npos)
      << table;
  struct stat st;
  ASSERT_EQ(::stat((folder + "/updater/scenarios.json").c_str(), &st), 0);
  // The table file is private like the other state files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vexa::agenttest
