// The agent stand-in's outbox and its journal: a hand-over acknowledged
// survives a kill at any moment (a real writer process killed with SIGKILL),
// the files of the outbox come back whole from the journal, a torn journal
// tail is cut, a frame damaged in the middle is skipped, refused hand-overs leave nothing, entries taken out stay out
// after a clean stop and the journal is compacted once they are most of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_state.h"
#include "outbox_pattern.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/machine_root.h"
#include "wire.h"

extern char** environ;

namespace vexa::agenttest {
namespace {

namespace as = vexa::agentstandin;
namespace aw = vexa::agentwire;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::string out;
  return as::ReadFile(path.string(), out) ? out : std::string("<missing>");
}

void Write(const fs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

std::uintmax_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class OutboxTest : public testkit::MachineRootTest {
 protected:
  fs::path AgentFolder() const {
    return fs::path(platform::NativePathUtf8(Root())) / "ProgramData/Halbrook/Keystane/agent";
  }
  fs::path Outbox() const { return AgentFolder() / "outbox"; }
  fs::path Journal() const { return AgentFolder() / "outbox.journal"; }

  // A state opened as an agent opens it; destroying it without Close is what
  // a kill leaves.
  std::unique_ptr<as::AgentState> OpenState() {
    auto state = std::make_unique<as::AgentState>();
    std::string error;
    EXPECT_TRUE(state->Open(error) && state->OpenOutbox(error)) << error;
    return state;
  }

  static std::uint64_t Hand(as::AgentState& state, std::uint32_t id, const std::string& bytes) {
    as::OutboxRecord record;
    record.type = "VEXAPROD1000_telemetryData";
    record.correlationId = id;
    std::uint64_t seq = 0;
    EXPECT_TRUE(state.AddOutbox(record, bytes, seq)) << id;
    return seq;
  }

  // The seqs the outbox lists.
  static std::vector<std::int64_t> Listed(const as::AgentState& state) {
    std::vector<std::int64_t> seqs;
    for (const aw::JsonPtr& r : state.ListOutbox()) seqs.push_back(aw::JsonInt(r.get(), "seq"));
    return seqs;
  }

  // Entry `seq` is listed with correlation id `id` and exactly `bytes`.
  void ExpectEntry(std::uint64_t seq, std::uint32_t id, const std::string& bytes) {
    const fs::path base = Outbox() / std::to_string(seq);
    const std::string record = Read(base.string() + ".json");
    aw::JsonPtr json(cJSON_Parse(record.c_str()));
    ASSERT_TRUE(cJSON_IsObject(json.get())) << seq << ": " << record;
    EXPECT_EQ(aw::JsonInt(json.get(), "seq"), static_cast<std::int64_t>(seq));
    EXPECT_EQ(aw::JsonInt(json.get(), "correlationId"), id) << seq;
    EXPECT_EQ(aw::JsonInt(json.get(), "size"), static_cast<std::int64_t>(bytes.size())) << seq;
    EXPECT_TRUE(Read(base.string() + ".bin") == bytes) << "bytes of " << seq << " differ";
  }

  // Every record in the outbox is whole and its bytes are those handed over
  // under its correlation id: no torn record is ever visible.
  void ExpectEveryListedEntryWhole() {
    for (const auto& e : fs::directory_iterator(Outbox())) {
      if (e.path().extension() != ".json") continue;
      const std::string record = Read(e.path());
      aw::JsonPtr json(cJSON_Parse(record.c_str()));
      ASSERT_TRUE(cJSON_IsObject(json.get())) << e.path() << ": " << record;
      fs::path bin = e.path();
      bin.replace_extension(".bin");
      const auto id = static_cast<std::uint32_t>(aw::JsonInt(json.get(), "correlationId"));
      EXPECT_TRUE(Read(bin) == OutboxPattern(id)) << bin << " is not hand-over " << id;
    }
  }
};

// ---- a real writer process killed in the middle of hand-overs ----

struct Writer {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int in = -1;   // its standard input
};

Writer StartWriter(std::uint32_t first, std::uint32_t keep) {
  Writer w;
  int fds[2], input[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return w;
  if (::pipe2(input, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return w;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  const std::string program = platform::NativePathUtf8(platform::ProgramFolder()) +
                              "/agent_outbox_writer";
  const std::string a1 = std::to_string(first), a2 = std::to_string(keep);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(a1.c_str()),
                  const_cast<char*>(a2.c_str()), nullptr};
  if (posix_spawn(&w.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) w.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(input[0]);
  w.out = fds[0];
  w.in = input[1];
  return w;
}

// One line of the writer (without its '\n'); false at the end of its output.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

// Kill loops: each round starts the writer (which restores the outbox from
// the journal), checks every hand-over acknowledged so far while the writer
// waits, lets it hand over for a random moment and kills it. `keep` 1 keeps
// every entry; 8 takes seven of eight out as a reader would, so the journal
// must be compacted to stay small however short each run is.
TEST_F(OutboxTest, EveryAcknowledgedHandOverSurvivesAKillAtAnyMoment) {
  const struct {
    std::uint32_t keep;
    int minRounds;
    std::uint64_t minBytes;  // hand over at least this much in all
  } cases[] = {{1, 10, 0}, {8, 10, 3 * as::kJournalCompactBytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep));
    std::error_code ignored;
    fs::remove_all(AgentFolder(), ignored);
    std::mt19937 random(c.keep);
    std::map<std::uint32_t, std::uint64_t> acked;  // i -> seq
    std::uint32_t next = 1;
    std::uint64_t handed = 0;
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Writer w = StartWriter(next, c.keep);
      ASSERT_GT(w.pid, 0);
      std::string line;
      const bool ready = ReadLine(w.out, line) && line == "ready";
      if (ready) {
        for (const auto& [i, seq] : acked) {
          if (i % c.keep == 0) ExpectEntry(seq, i, OutboxPattern(i));
        }
        ExpectEveryListedEntryWhole();
        EXPECT_EQ(::write(w.in, "go\n", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 80));
      }
      ::kill(w.pid, SIGKILL);
      ::close(w.in);
      while (ReadLine(w.out, line)) {
        unsigned long long seq = 0;
        unsigned i = 0;
        if (std::sscanf(line.c_str(), "acked %llu %u", &seq, &i) != 2) continue;
        acked[i] = seq;
        handed += OutboxPattern(i).size();
        next = std::max(next, i + 1);
      }
      ::close(w.out);
      int status = 0;
      ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
      ASSERT_TRUE(ready) << "the writer did not start: " << line;
      if (HasFailure()) return;
      if (round + 1 >= c.minRounds && handed >= c.minBytes) break;
    }
    ASSERT_GT(acked.size(), 0u);
    std::cout << "keep " << c.keep << ": " << acked.size() << " hand-overs acknowledged, "
              << handed << " bytes" << std::endl;

    // A last start restores, then the outbox is checked once more.
    auto state = OpenState();
    for (const auto& [i, seq] : acked) {
      if (i % c.keep == 0) ExpectEntry(seq, i, OutboxPattern(i));
    }
    ExpectEveryListedEntryWhole();
    if (c.keep > 1) {
      ASSERT_GE(handed, c.minBytes);
      // Without compaction it would hold everything handed over.
      std::uint64_t kept = 0;
      for (const auto& [i, seq] : acked) kept += i % c.keep == 0 ? OutboxPattern(i).size() : 0;
      EXPECT_LT(SizeOf(Journal()),
                std::max<std::uint64_t>(as::kJournalCompactBytes, 2 * kept + (1 << 20)) +
                    as::kJournalCompactBytes / 4 + (1 << 17))
          << "kept " << kept << " of " << handed;
    }
  }
}

// ---- restoring the files from the journal ----

TEST_F(OutboxTest, FilesAStopTookAreRestoredWholeFromTheJournal) {
  auto state = OpenState();
  for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(Hand(*state, i, OutboxPattern(i)), i);
  ASSERT_EQ(state->MarkAcked(1), 1);
  state.reset();  // a kill: no clean stop

  const fs::path base = Outbox();
  fs::remove(base / "2.json");                                        // record never renamed in
  fs::resize_file(base / "3.bin", SizeOf(base / "3.bin") / 2);       // bytes torn
  Write(base / "4.json", "{\"seq\":");                                // record torn
  fs::remove(base / "5.bin");                                         // bytes lost
  fs::remove(base / "5.json");
  Write(base / "6.json.tmp.77.0", "{}");                              // a temporary left behind

  state = OpenState();
  EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  for (std::uint32_t i = 1; i <= 5; ++i) ExpectEntry(i, i, OutboxPattern(i));
  // The record an acknowledgement rewrote is kept as it is.
  EXPECT_NE(Read(base / "1.json").find("\"acked\":\ttrue"), std::string::npos) << Read(base / "1.json");
  EXPECT_FALSE(fs::exists(base / "6.json.tmp.77.0"));
  std::uint64_t seq = 0;
  as::OutboxRecord record;
  ASSERT_TRUE(state->AddOutbox(record, "next", seq));
  EXPECT_EQ(seq, 6u);
}

// A torn last frame (a stop in the middle of its append, before its sync: the
// hand-over was never acknowledged) is cut off; the entries before it stay,
// and the journal takes new entries after them.
TEST_F(OutboxTest, ATornJournalTailIsCutOff) {
  const struct {
    const char* name;
    void (*damage)(const fs::path& journal, std::uintmax_t frameStart, std::uintmax_t end);
  } cases[] = {
      {"cut short",
       [](const fs::path& j, std::uintmax_t start, std::uintmax_t end) {
         fs::resize_file(j, start + (end - start) / 2);
       }},
      {"checksum wrong",
       [](const fs::path& j, std::uintmax_t start, std::uintmax_t end) {
         std::string bytes = Read(j);
         bytes[(start + end) / 2] ^= 0x20;
         Write(j, bytes);
       }},
      {"length past the end",
       [](const fs::path& j, std::uintmax_t start, std::uintmax_t) {
         std::string bytes = Read(j);
         bytes[start + 3] = 0x7f;
         Write(j, bytes);
       }},
      {"zeros",
       [](const fs::path& j, std::uintmax_t start, std::uintmax_t end) {
         std::string bytes = Read(j);
         std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), '\0');
         Write(j, bytes);
         (void)end;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(AgentFolder(), ignored);
    auto state = OpenState();
    Hand(*state, 1, OutboxPattern(1));
    Hand(*state, 2, OutboxPattern(2));
    const std::uintmax_t whole = SizeOf(Journal());
    Hand(*state, 3, OutboxPattern(3));
    const std::uintmax_t end = SizeOf(Journal());
    state.reset();
    // The stop came before the files of entry 3 were written.
    fs::remove(Outbox() / "3.json");
    fs::remove(Outbox() / "3.bin");
    c.damage(Journal(), whole, end);

    state = OpenState();
    EXPECT_EQ(SizeOf(Journal()), whole);
    EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(Hand(*state, 4, OutboxPattern(4)), 3u);
    state.reset();
    fs::remove(Outbox() / "3.bin");  // lost again: the journal brings it back
    state = OpenState();
    EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 2, 3}));
    ExpectEntry(1, 1, OutboxPattern(1));
    ExpectEntry(2, 2, OutboxPattern(2));
    ExpectEntry(3, 4, OutboxPattern(4));
  }
}

// A frame damaged in place in the middle of the journal (a bad sector, a
// stray write) is skipped: the hand-overs after it were acknowledged and come
// back from the journal, and later hand-overs and stops keep them.
TEST_F(OutboxTest, AFrameDamagedInTheMiddleLosesNoLaterHandOver) {
  const struct {
    const char* name;
    void (*damage)(std::string& bytes, std::size_t start, std::size_t end);
  } cases[] = {
      {"a byte of its bytes flipped",
       [](std::string& b, std::size_t start, std::size_t end) { b[end - 20] ^= 0x01; }},
      {"its length grown",
       [](std::string& b, std::size_t start, std::size_t) { b[start + 1] ^= 0x01; }},
      {"its length shrunk to nothing",
       [](std::string& b, std::size_t start, std::size_t) {
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(start),
                   b.begin() + static_cast<std::ptrdiff_t>(start) + 4, '\0');
       }},
      {"its kind unknown",
       [](std::string& b, std::size_t start, std::size_t) { b[start + 4] = 9; }},
      {"zeros over all of it",
       [](std::string& b, std::size_t start, std::size_t end) {
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(start),
                   b.begin() + static_cast<std::ptrdiff_t>(end), '\0');
       }},
      {"noise over its middle",
       [](std::string& b, std::size_t start, std::size_t end) {
         std::mt19937 random(7);
         for (std::size_t i = start + 2; i < end - 2; ++i) b[i] = static_cast<char>(random());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(AgentFolder(), ignored);
    auto state = OpenState();
    std::vector<std::uintmax_t> ends{SizeOf(Journal())};
    for (std::uint32_t i = 1; i <= 5; ++i) {
      Hand(*state, i, OutboxPattern(i));
      ends.push_back(SizeOf(Journal()));
    }
    state.reset();  // a kill
    std::string bytes = Read(Journal());
    c.damage(bytes, static_cast<std::size_t>(ends[1]), static_cast<std::size_t>(ends[2]));
    Write(Journal(), bytes);
    // The files of the entries after it were lost too: only the journal has them.
    for (std::uint32_t i = 3; i <= 5; ++i) fs::remove(Outbox() / (std::to_string(i) + ".bin"));

    state = OpenState();
    EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    for (std::uint32_t i = 1; i <= 5; ++i) ExpectEntry(i, i, OutboxPattern(i));
    EXPECT_EQ(SizeOf(Journal()), ends[5]) << "nothing after the damage is cut";
    EXPECT_GT(state->JournalDamagedBytes(), 0u);
    EXPECT_LE(state->JournalDamagedBytes(), ends[2] - ends[1] + 8) << "more than the frame skipped";
    EXPECT_EQ(Hand(*state, 6, OutboxPattern(6)), 6u);
    state.reset();
    for (std::uint32_t i = 3; i <= 6; ++i) fs::remove(Outbox() / (std::to_string(i) + ".bin"));
    state = OpenState();
    EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    for (std::uint32_t i = 3; i <= 6; ++i) ExpectEntry(i, i, OutboxPattern(i));
    state->Close();  // a clean stop marks past the damage
    state = OpenState();
    EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  }
}

// ---- taking entries out ----

// After a clean stop the outbox folder alone tells what is in the outbox:
// entries a reader took out while the agent was down stay out, and once all
// are gone the numbering starts again at 1, as it always has.
TEST_F(OutboxTest, EntriesTakenOutAfterACleanStopStayOut) {
  auto state = OpenState();
  for (std::uint32_t i = 1; i <= 3; ++i) Hand(*state, i, OutboxPattern(i));
  state->Close();
  state.reset();
  fs::remove(Outbox() / "2.json");
  fs::remove(Outbox() / "2.bin");
  const std::uintmax_t before = SizeOf(Journal());

  state = OpenState();
  EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 3}));
  EXPECT_LT(SizeOf(Journal()), before - OutboxPattern(2).size());
  EXPECT_EQ(Hand(*state, 4, OutboxPattern(4)), 4u);
  state.reset();  // a kill now: entry 4 comes back, 2 does not
  fs::remove(Outbox() / "4.json");
  state = OpenState();
  EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, 3, 4}));
  ExpectEntry(3, 3, OutboxPattern(3));
  ExpectEntry(4, 4, OutboxPattern(4));
  state->Close();
  state.reset();

  for (const auto& e : fs::directory_iterator(Outbox())) fs::remove(e.path());
  state = OpenState();
  EXPECT_TRUE(Listed(*state).empty());
  EXPECT_EQ(Hand(*state, 9, "again"), 1u);
}

TEST_F(OutboxTest, TheJournalIsCompactedOnceTakenOutEntriesAreMostOfIt) {
  const std::string big(800 << 10, 'm');  // five stay under the threshold, six pass it
  auto state = OpenState();
  for (std::uint32_t i = 1; i <= 5; ++i) Hand(*state, i, big + std::to_string(i));
  // Taken out while the agent runs, as the benchmark and the delivery tests do.
  for (const char* seq : {"1", "2", "4", "5"}) {
    fs::remove(Outbox() / (std::string(seq) + ".json"));
    fs::remove(Outbox() / (std::string(seq) + ".bin"));
  }
  const std::uintmax_t grown = SizeOf(Journal());
  ASSERT_LT(grown, as::kJournalCompactBytes);
  Hand(*state, 6, big + "6");
  EXPECT_LT(SizeOf(Journal()), grown) << "not compacted";
  EXPECT_LT(SizeOf(Journal()), 2 * big.size() + 4096);
  Hand(*state, 7, "small");
  state.reset();  // a kill: the compacted journal restores what it holds, no more
  fs::remove(Outbox() / "6.json");
  state = OpenState();
  EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{3, 6, 7}));
  ExpectEntry(3, 3, big + "3");
  ExpectEntry(6, 6, big + "6");
  ExpectEntry(7, 7, "small");
  EXPECT_FALSE(fs::exists(AgentFolder() / "outbox.journal.tmp"));
}

// ---- refused hand-overs ----

TEST_F(OutboxTest, ARefusedHandOverLeavesNothingInTheJournal) {
  auto state = OpenState();
  Hand(*state, 1, OutboxPattern(1));

  // Its files cannot be written: a folder stands where its bytes go.
  fs::create_directory(Outbox() / "2.bin");
  std::uintmax_t before = SizeOf(Journal());
  std::uint64_t seq = 0;
  as::OutboxRecord record;
  record.correlationId = 2;
  EXPECT_FALSE(state->AddOutbox(record, OutboxPattern(2), seq));
  EXPECT_EQ(SizeOf(Journal()), before);
  fs::remove(Outbox() / "2.bin");

  // The journal's file cannot grow past a limit: the append stops part-way.
  before = SizeOf(Journal());
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = before + 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  record.correlationId = 3;
  const bool taken = state->AddOutbox(record, OutboxPattern(3) + std::string(5000, 'x'), seq);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(taken);
  EXPECT_EQ(SizeOf(Journal()), before);

  // Later hand-overs go on, and nothing refused comes back after a kill.
  const std::uint64_t next = Hand(*state, 4, OutboxPattern(4));
  state.reset();
  fs::remove(Outbox() / (std::to_string(next) + ".bin"));
  state = OpenState();
  EXPECT_EQ(Listed(*state), (std::vector<std::int64_t>{1, static_cast<std::int64_t>(next)}));
  ExpectEntry(1, 1, OutboxPattern(1));
  ExpectEntry(next, 4, OutboxPattern(4));
}

TEST_F(OutboxTest, ASecondAgentOnTheSameOutboxIsRefused) {
  auto first = OpenState();
  as::AgentState second;
  std::string error;
  ASSERT_TRUE(second.Open(error)) << error;  // the folders: tools open them beside an agent
  EXPECT_FALSE(second.OpenOutbox(error));
  EXPECT_NE(error.find("in use by another agent"), std::string::npos) << error;
  first.reset();
  EXPECT_TRUE(second.OpenOutbox(error)) << error;
}

}  // namespace
}  // namespace vexa::agenttest
