#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <thread>

#include "child_helper.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/commands.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

using testhelp::HelperGuard;
using testhelp::RunHelper;
using testhelp::StartHelper;
using testhelp::WaitForFile;

class NamedEventTest : public testhelp::RootTest {};

TEST_F(NamedEventTest, NameRules) {
  struct Case {
    const wchar_t* name;
    Result expected;
  } cases[] = {
      {L"", kErrorInvalidParameter},
      {L"Global\\", kErrorInvalidParameter},
      {L"Global\\a\\b", kErrorPathNotFound},
      {L"a\\b", kErrorPathNotFound},
      {L"Global\\StopTelemetryServiceEvent", kErrorSuccess},
      {L"7482C480-F77B-4cc2-9161-5E32E2E4D9E3_stop_telemetry_updater", kErrorSuccess},
      {L"with space/and.dots \u00e9", kErrorSuccess},
  };
  for (const auto& c : cases) {
    NamedEventHandle e;
    EXPECT_EQ(NamedEvent::Create(c.name, true, false, e), c.expected) << WideToUtf8(c.name);
    EXPECT_EQ(e != nullptr, c.expected == kErrorSuccess);
  }
}

TEST_F(NamedEventTest, NamespacesAreOneAndNamesKeepCase) {
  NamedEventHandle global, local, bare, lower;
  bool existed = true;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Ev", true, false, global, &existed), 0);
  EXPECT_FALSE(existed);
  ASSERT_EQ(NamedEvent::Create(L"Local\\Ev", false, true, local, &existed), 0);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(local->ManualReset()) << "an existing event keeps its kind";
  EXPECT_FALSE(local->IsSet()) << "an existing event keeps its state";
  ASSERT_EQ(NamedEvent::Open(L"Ev", bare), 0);
  global->Set();
  EXPECT_TRUE(bare->IsSet());
  EXPECT_EQ(NamedEvent::Open(L"ev", lower), kErrorFileNotFound);
}

TEST_F(NamedEventTest, ExistsExactlyWhileHeld) {
  NamedEventHandle e, opened;
  EXPECT_EQ(NamedEvent::Open(L"Global\\Held", opened), kErrorFileNotFound);
  ASSERT_EQ(NamedEvent::Create(L"Global\\Held", true, false, e), 0);
  EXPECT_EQ(RunHelper({L"event-set", L"Global\\Held"}), 0u) << "another process opens and sets it";
  EXPECT_TRUE(e->IsSet());
  e.reset();
  EXPECT_EQ(NamedEvent::Open(L"Global\\Held", opened), kErrorFileNotFound);
  EXPECT_EQ(RunHelper({L"event-set", L"Global\\Held"}), 2u);

  struct stat st;
  std::string folder = NativePathUtf8(JoinPath(Root(), L"run/events"));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another program keeping the events folder's lock fails a create after a
// bounded wait instead of holding the caller for good.
TEST_F(NamedEventTest, AFolderLockKeptByAnotherProgramFailsTheCreateAfterABoundedWait) {
  NamedEventHandle first;
  ASSERT_EQ(NamedEvent::Create(L"Global\\First", true, false, first), 0);  // makes the folder
  SetLockWaitForTesting(200);
  Result r = kErrorSuccess;
  {
    testkit::HeldFlock holder(NativePathUtf8(JoinPath(Root(), L"run/events/.lock")), LOCK_EX);
    ASSERT_TRUE(holder.held());
    NamedEventHandle e;
    EXPECT_TRUE(holder.ReturnsWhileHeld(
        [&] { r = NamedEvent::Create(L"Global\\Locked", true, false, e); }));
  }
  SetLockWaitForTesting(0);
  EXPECT_NE(r, kErrorSuccess);
  NamedEventHandle e;
  EXPECT_EQ(NamedEvent::Create(L"Global\\Locked", true, false, e), 0);
}

// Another program keeping an event's file locked (a page that looks alive)
// fails an open after a bounded wait instead of holding the caller for good.
TEST_F(NamedEventTest, AnEventFileKeptLockedByAnotherProgramFailsTheOpenAfterABoundedWait) {
  const std::filesystem::path folder = NativePathUtf8(JoinPath(Root(), L"run/events"));
  NamedEventHandle keep;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Keep", true, false, keep), 0);  // makes the folder
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = names();
  NamedEventHandle held;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Held", true, false, held), 0);
  std::vector<std::string> added;
  const std::vector<std::string> after = names();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  const std::filesystem::path file = folder / added[0];
  // The last handle retires the file as the folder's spare; put the page back
  // under its name, as a live holder would have it.
  held.reset();
  ASSERT_FALSE(std::filesystem::exists(file));
  std::filesystem::rename(folder / ".spare", file);

  SetLockWaitForTesting(200);
  Result r = kErrorSuccess;
  {
    testkit::HeldFlock holder(file, LOCK_EX);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(holder.ReturnsWhileHeld([&] { r = NamedEvent::Open(L"Global\\Held", held); }));
  }
  SetLockWaitForTesting(0);
  EXPECT_NE(r, kErrorSuccess);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(NamedEvent::Create(L"Global\\Held", true, false, held), 0);
}

TEST_F(NamedEventTest, SetInAnotherProcessWakesWaiter) {
  NamedEventHandle e;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Wake", true, false, e), 0);
  ProcessHandle setter;
  std::thread t([&] {
    SleepMs(100);
    setter = StartHelper({L"event-set", L"Global\\Wake"});
  });
  EXPECT_EQ(WaitForSingle(e, 20000), kWaitObject0);
  t.join();
  ASSERT_TRUE(setter);
  WaitForSingle(setter, 20000);
  EXPECT_EQ(setter->ExitCode(), 0u);
  // Manual reset: stays signalled until reset, also by another process.
  EXPECT_EQ(WaitForSingle(e, 0), kWaitObject0);
  EXPECT_EQ(RunHelper({L"event-reset", L"Global\\Wake"}), 0u);
  EXPECT_EQ(WaitForSingle(e, 20), kWaitTimeout);
}

// A waiter sleeps until something happens: no timer wakes it while idle, and
// a Set in another process reaches it at once (steady_clock is one clock for
// every process of the machine).
TEST_F(NamedEventTest, IdleWaiterSleepsUntilAnotherProcessSetsIt) {
  NamedEventHandle e;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Sleeper", false, false, e), 0);
  rusage before{}, after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  EXPECT_EQ(WaitForSingle(e, 1000), kWaitTimeout);
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 20) << "a waiter that polls wakes 200 times a second";

  const std::wstring stamp = JoinPath(Root(), L"set.time");
  HelperGuard setter(StartHelper({L"event-set-timed", L"Global\\Sleeper", stamp}));
  ASSERT_EQ(WaitForSingle(e, 20000), kWaitObject0);
  const auto woke = std::chrono::steady_clock::now().time_since_epoch();
  ASSERT_TRUE(WaitForFile(stamp));
  std::string setAt;
  ASSERT_EQ(ReadFileBytes(stamp, setAt), 0);
  const auto latency = std::chrono::nanoseconds(woke).count() - std::stoll(setAt);
  EXPECT_LT(latency, 100'000'000) << "ns from the Set to the wake-up";
}

TEST_F(NamedEventTest, AutoResetIsConsumedOnce) {
  NamedEventHandle e;
  ASSERT_EQ(NamedEvent::Create(L"AutoOnce", false, false, e), 0);
  e->Set();
  // One waiter in another process takes the signal; the next one finds none.
  EXPECT_EQ(RunHelper({L"event-wait", L"AutoOnce", L"2000"}), 0u);
  EXPECT_EQ(RunHelper({L"event-wait", L"AutoOnce", L"100"}), 1u);
  EXPECT_FALSE(e->IsSet());
  // Set in another process, consumed here once.
  EXPECT_EQ(RunHelper({L"event-set", L"AutoOnce"}), 0u);
  EXPECT_EQ(WaitForSingle(e, 2000), kWaitObject0);
  EXPECT_EQ(WaitForSingle(e, 30), kWaitTimeout);
}

TEST_F(NamedEventTest, CrashedHolderLeavesNothingBehind) {
  std::wstring ready = JoinPath(Root(), L"held.ready");
  HelperGuard holder(StartHelper({L"event-hold", L"Global\\Crash", L"1", ready}));
  ASSERT_TRUE(WaitForFile(ready));
  {
    NamedEventHandle seen;
    ASSERT_EQ(NamedEvent::Open(L"Global\\Crash", seen), 0);
    EXPECT_TRUE(seen->IsSet());
  }
  ASSERT_EQ(holder.get()->Terminate(9), 0);
  ASSERT_EQ(WaitForSingle(holder.get(), 20000), kWaitObject0);
  EXPECT_EQ(holder.get()->ExitCode(), 9u);

  NamedEventHandle after;
  EXPECT_EQ(NamedEvent::Open(L"Global\\Crash", after), kErrorFileNotFound);
  bool existed = true;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Crash", true, false, after, &existed), 0);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(after->IsSet()) << "a new event starts from its own initial state";
}

// A holder killed while threads wait on its event (the watcher runs, the page
// is mapped): once the holder has been reaped its event is gone at once, so a
// Set from a "stop" process cannot reach it and the next creator starts afresh.
TEST_F(NamedEventTest, AKilledWaitingHolderIsGoneOnceReaped) {
  const std::uint32_t seed = testkit::RandomSeed("VEXA_NAMED_EVENT_SEED");
  SCOPED_TRACE("VEXA_NAMED_EVENT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::wstring ready = JoinPath(Root(), L"waiting" + std::to_wstring(round) + L".ready");
    HelperGuard holder(StartHelper({L"event-hold-waiting", L"Global\\KilledWaiting", ready}));
    ASSERT_TRUE(WaitForFile(ready));
    SleepMs(std::uniform_int_distribution<Dword>(0, 20)(random));
    ASSERT_EQ(holder.get()->Terminate(9), 0);
    ASSERT_EQ(WaitForSingle(holder.get(), 20000), kWaitObject0);

    NamedEventHandle stop;
    ASSERT_EQ(NamedEvent::Open(L"Global\\KilledWaiting", stop), kErrorFileNotFound)
        << "the event of a reaped holder still exists";
    NamedEventHandle fresh;
    bool existed = true;
    ASSERT_EQ(NamedEvent::Create(L"Global\\KilledWaiting", true, false, fresh, &existed), 0);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(fresh->IsSet());
  }
}

TEST_F(NamedEventTest, MixedWaitWithLocalEvent) {
  auto local = Event::Create(true, false);
  NamedEventHandle named;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Mixed", true, false, named), 0);
  std::vector<WaitableHandle> objects{local, named};
  EXPECT_EQ(WaitForAny(objects, 20), kWaitTimeout);
  std::thread t([] { EXPECT_EQ(RunHelper({L"event-set", L"Global\\Mixed"}), 0u); });
  EXPECT_EQ(WaitForAny(objects, 20000), kWaitObject0 + 1);
  t.join();
  local->Set();
  EXPECT_EQ(WaitForAny(objects, 0), kWaitObject0) << "the lowest signalled index wins";
}

// The stop event's owner may close its handle while task threads still wait
// on it: the waiters keep the event, and a later Set from another process
// still reaches them.
TEST_F(NamedEventTest, ClosingOneHandleKeepsOtherWaiters) {
  NamedEventHandle owner;
  ASSERT_EQ(NamedEvent::Create(L"Global\\StopTelemetryServiceEvent", true, false, owner), 0);
  std::atomic<Dword> result{kWaitFailed};
  std::thread waiter([copy = NamedEventHandle(owner), &result]() mutable {
    WaitableHandle w = copy;
    copy.reset();
    result = WaitForSingle(w, 20000);
  });
  SleepMs(50);
  owner.reset();
  EXPECT_EQ(RunHelper({L"event-set", L"Global\\StopTelemetryServiceEvent"}), 0u)
      << "the event still exists while a waiter holds it";
  waiter.join();
  EXPECT_EQ(result.load(), kWaitObject0);
  NamedEventHandle gone;
  EXPECT_EQ(NamedEvent::Open(L"Global\\StopTelemetryServiceEvent", gone), kErrorFileNotFound);
}

// The last holder keeps its file as the folder's spare and the next creation
// takes it over: whatever the spare held before, a new event starts with the
// kind and state it is created with, a dropped event stays gone for every
// process, and names used once each leave no files behind.
TEST_F(NamedEventTest, ADroppedEventsFileServesTheNextEventAfresh) {
  const std::string folder = NativePathUtf8(JoinPath(Root(), L"run/events"));
  auto entries = [&folder] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  NamedEventHandle first;
  ASSERT_EQ(NamedEvent::Create(L"Global\\First", true, true, first), 0);
  first->Set();
  first.reset();
  struct stat spare;
  ASSERT_EQ(::stat((folder + "/.spare").c_str(), &spare), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{".lock", ".spare"}));
  NamedEventHandle again;
  EXPECT_EQ(NamedEvent::Open(L"Global\\First", again), kErrorFileNotFound);
  EXPECT_EQ(RunHelper({L"event-set", L"Global\\First"}), 2u);

  NamedEventHandle second;
  bool existed = true;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Second", false, false, second, &existed), 0);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(second->IsSet()) << "the spare's old state is not carried over";
  EXPECT_FALSE(second->ManualReset());
  const std::vector<std::string> held = entries();
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(held[0], ".lock");
  struct stat taken;
  ASSERT_EQ(::stat((folder + "/" + held[1]).c_str(), &taken), 0);
  EXPECT_EQ(taken.st_ino, spare.st_ino) << "the spare became the new event's file";
  EXPECT_EQ(RunHelper({L"event-set", L"Global\\Second"}), 0u);
  EXPECT_TRUE(second->TryAcquire());
  EXPECT_FALSE(second->TryAcquire()) << "auto-reset";
  second.reset();

  for (int i = 0; i < 20; ++i) {
    NamedEventHandle once;
    ASSERT_EQ(NamedEvent::Create(L"Local\\Once." + std::to_wstring(i), true, false, once), 0);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{".lock", ".spare"}));

  // A spare that is not a regular file is never handed out.
  ASSERT_EQ(::unlink((folder + "/.spare").c_str()), 0);
  const std::string target = folder + "/target";
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/.spare").c_str()), 0);
  NamedEventHandle third;
  ASSERT_EQ(NamedEvent::Create(L"Global\\Third", true, false, third), 0);
  struct stat st;
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "nothing was written through the link";
  EXPECT_EQ(RunHelper({L"event-set", L"Global\\Third"}), 0u);
  EXPECT_TRUE(third->IsSet());
  for (const std::string& name : entries()) {
    ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), name == ".spare") << name;
  }
}

// A spare of one page is zeroed in place, not cut and grown again (cutting
// frees its block); a file of any other length a dead holder left is still
// cut to one page of zeros.
TEST_F(NamedEventTest, AReusedEventFileIsZeroedInPlace) {
  const std::string folder = NativePathUtf8(JoinPath(Root(), L"run/events"));
  auto bytesOf = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto heldFile = [&folder] {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name != ".lock" && name != ".spare") return e.path().string();
    }
    return std::string();
  };
  for (const std::size_t planted : {std::size_t{4096}, std::size_t{100}, std::size_t{9000}}) {
    SCOPED_TRACE(planted);
    NamedEventHandle first;
    ASSERT_EQ(NamedEvent::Create(L"Global\\Used", true, true, first), 0);
    first.reset();
    {
      std::ofstream out(folder + "/.spare", std::ios::binary | std::ios::trunc);
      out << std::string(planted, '\xab');
    }
    ClearSysCallFaults();
    NamedEventHandle second;
    ASSERT_EQ(NamedEvent::Create(L"Global\\Fresh", true, false, second), 0);
    EXPECT_EQ(SysCallCount(SysCall::Truncate), planted == 4096 ? 0u : 1u);
    EXPECT_FALSE(second->IsSet());
    const std::string page = bytesOf(heldFile());
    ASSERT_EQ(page.size(), 4096u);
    EXPECT_EQ(page.find('\xab'), std::string::npos) << "nothing of the old bytes is left";
    EXPECT_EQ(page.find_first_not_of('\0', 16), std::string::npos);
    EXPECT_EQ(RunHelper({L"event-set", L"Global\\Fresh"}), 0u);
    EXPECT_TRUE(second->IsSet());
  }
}

// A real full disk: the events folder on a small file system of its own (a
// tmpfs in a private mount namespace; skipped where mounts are not allowed).
// Creating an event with no room for its page, without a spare and with a
// spare that is only a hole, fails with "disk full" and leaves no file behind,
// where the page's first store through the mapping used to end the process
// with SIGBUS; with room again it works.
TEST_F(NamedEventTest, CreatingAnEventOnAFullDiskFailsWithDiskFull) {
  const std::string root = NativePathUtf8(Root());
  const std::string run = root + "/run";
  std::filesystem::create_directories(run);
  const std::string log = root + "/full.log";
  const std::string helper = NativePathUtf8(testhelp::HelperPath());
  const std::string script =
      "H=" + testkit::ShellQuote(helper) + "; R=" + testkit::ShellQuote(run) +
      "; L=" + testkit::ShellQuote(log) + "\nexport VEXA_ROOT=" + testkit::ShellQuote(root) +
      "\nmount -t tmpfs -o size=64k,mode=0700 tmpfs \"$R\" || exit 77"
      "\nmkdir -p \"$R/events\""
      "\nrun() { \"$H\" \"$@\"; echo \"$2 rc=$?\" >>\"$L\"; }"
      "\nrun event-create 'Global\\First'"
      "\nrm -f \"$R/events/.spare\""
      "\ndd if=/dev/zero of=\"$R/filler\" bs=4k 2>/dev/null"
      "\nrun event-create 'Global\\NoSpare'"
      "\ntruncate -s 4096 \"$R/events/.spare\""
      "\nrun event-create 'Global\\HoleSpare'"
      "\nls -A \"$R/events\" | grep -v '^\\.lock$' >>\"$L\""
      "\nrm \"$R/filler\""
      "\nrun event-create 'Global\\Later'\n";
  const std::string command = "unshare -m --propagation private sh -c " +
                              testkit::ShellQuote(script) + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "no private mount of a small file system here (status " << status << ")";
  std::ifstream in(log);
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(out,
            "Global\\First rc=0\n"
            "Global\\NoSpare rc=112\n"
            "Global\\HoleSpare rc=112\n"
            "Global\\Later rc=0\n");
}

TEST_F(NamedEventTest, LocalSetWakesLocalWaiterAtOnce) {
  NamedEventHandle e;
  ASSERT_EQ(NamedEvent::Create(L"LocalWake", false, false, e), 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingle(e, 3000) == kWaitObject0) ++woken;
    });
  }
  SleepMs(30);
  e->Set();
  SleepMs(300);
  EXPECT_EQ(woken.load(), 1) << "an auto-reset event releases one waiter per Set";
  for (int expected = 2; expected <= 3; ++expected) {
    e->Set();
    for (int i = 0; i < 600 && woken.load() < expected; ++i) SleepMs(5);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace vexa::platform
