// A "Start" after the previous instance was killed or is still stopping: the
// new instance begins with its stop event unsignalled, so a "Stop" meant for
// the old instance never ends the new one.
//
// VEXA_STOP_RESTART_SEED replays one series of kill moments.
#include <signal.h>

#include <cstdio>
#include <random>

#include "service_test_support.h"
#include "testing/child_process.h"

namespace vexa::servicetest {
namespace {

class StopEventRestartTest : public ServiceTest {
 protected:
  // Waits until the worker of the Start process started after `before`
  // messages has tried its binding, then a little more: a Start that took a
  // set stop event has ended by then.
  bool RunsOnAfterItsStart(const ChildGuard& start, std::size_t before) {
    const bool started = WaitUntil([&] {
      return Find(ServiceMessages(), "Entering TelemetryCoreService::LoadCommonServices",
                  static_cast<int>(before)) >= 0 ||
             start.get()->Finished();
    });
    if (!started) return false;
    vp::SleepMs(200);
    return !start.get()->Finished();
  }

  // Starts an instance into `old`, pauses it (SIGSTOP) once idle, so that it
  // holds no lock a new Start needs, and gives it a Stop: it is then still
  // stopping until resumed. Its process id, or 0.
  pid_t StartAStoppingInstance(ChildGuard& old) {
    const std::size_t before = ServiceMessages().size();
    old.Reset(StartService({L"/Start"}));
    const bool idle = WaitUntil([&] {
      return Find(ServiceMessages(), "Entering TelemetryCoreService::LoadCommonServices",
                  static_cast<int>(before)) >= 0;
    });
    vp::SleepMs(100);
    if (!idle || !StopEventExists()) return 0;
    const auto pid = static_cast<pid_t>(old.get()->Id());
    if (::kill(pid, SIGSTOP) != 0) return 0;
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    return pid;
  }

  // Waits until the Start begun after `before` messages waits for the
  // stopping instance; false when it did not (or ended instead).
  bool WaitsForTheStoppingInstance(const ChildGuard& start, std::size_t before) {
    return WaitUntil([&] {
             return Find(ServiceMessages(),
                         "The stop event is set by an instance that is still stopping",
                         static_cast<int>(before)) >= 0 ||
                    start.get()->Finished();
           }) &&
           !start.get()->Finished();
  }
};

// Start, kill -9 at a random moment, Stop (which finds no running instance),
// Start again: the new instance keeps running until the next Stop.
TEST_F(StopEventRestartTest, AStartAfterAKilledStartAndAStopRunsUntilStopped) {
  const std::uint32_t seed = testkit::RandomSeed("VEXA_STOP_RESTART_SEED");
  SCOPED_TRACE("VEXA_STOP_RESTART_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      ChildGuard killed(StartService({L"/Start"}));
      // Mostly once the event exists (the worker waits on it), sometimes earlier.
      if (random() % 4 != 0) {
        ASSERT_TRUE(WaitUntil([] { return StopEventExists(); }));
      }
      vp::SleepMs(std::uniform_int_distribution<vp::Dword>(0, 60)(random));
      ASSERT_EQ(killed.get()->Terminate(137), vp::kErrorSuccess);
      ASSERT_EQ(vp::WaitForSingle(killed.get(), 20000), vp::kWaitObject0);
    }
    EXPECT_EQ(RunService({L"/Stop"}), 0u);

    const std::size_t before = ServiceMessages().size();
    ChildGuard start(StartService({L"/Start"}));
    const bool runs = RunsOnAfterItsStart(start, before);
    const auto all = ServiceMessages();
    const std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
    ASSERT_TRUE(runs) << "the new Start ended by itself:\n" << Joined(mine);
    EXPECT_EQ(RunService({L"/Stop"}), 0u);
    EXPECT_EQ(WaitExit(start.get()), 0u);
  }
}

// A Stop, then at once a Start while the old instance is still stopping (held
// here by SIGSTOP): the new Start waits for the old one to end instead of
// taking its set event, then runs until a Stop of its own.
TEST_F(StopEventRestartTest, AStartWhileTheOldInstanceIsStillStoppingRunsAfterIt) {
  ChildGuard old;
  const pid_t oldPid = StartAStoppingInstance(old);
  ASSERT_NE(oldPid, 0);

  const std::size_t before = ServiceMessages().size();
  ChildGuard start(StartService({L"/Start"}));
  EXPECT_TRUE(WaitsForTheStoppingInstance(start, before));
  vp::SleepMs(200);
  EXPECT_FALSE(start.get()->Finished()) << "the new Start took the old instance's stop";

  ASSERT_EQ(::kill(oldPid, SIGCONT), 0);
  EXPECT_EQ(WaitExit(old.get()), 0u);
  const auto all = ServiceMessages();
  const std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
  ASSERT_TRUE(RunsOnAfterItsStart(start, before)) << Joined(mine);
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(start.get()), 0u);
  EXPECT_FALSE(StopEventExists());
}

// A Stop given while a new Start waits for a stopping instance (held here by
// SIGSTOP) stops that Start too: whether it comes during the wait or right
// around the moment the old instance ends and the new Start takes the stop
// event, the new Start ends by itself and the next Start runs.
//
// VEXA_STOP_WAITING_START_SEED replays one series of moments.
TEST_F(StopEventRestartTest, AStopWhileAStartWaitsForTheStoppingInstanceStopsThatStart) {
  const std::uint32_t seed = testkit::RandomSeed("VEXA_STOP_WAITING_START_SEED");
  std::printf("VEXA_STOP_WAITING_START_SEED=%u\n", seed);
  SCOPED_TRACE("VEXA_STOP_WAITING_START_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildGuard old;
    const pid_t oldPid = StartAStoppingInstance(old);
    ASSERT_NE(oldPid, 0);

    const std::size_t before = ServiceMessages().size();
    ChildGuard start(StartService({L"/Start"}));
    ASSERT_TRUE(WaitsForTheStoppingInstance(start, before));
    // The operator's Stop: during the wait (every other round), or at random
    // around the moment the old instance ends.
    const bool resumeFirst = round % 2 == 1 && random() % 2 == 0;
    const vp::Dword pause = std::uniform_int_distribution<vp::Dword>(0, 40)(random);
    if (resumeFirst) {
      ASSERT_EQ(::kill(oldPid, SIGCONT), 0);
      vp::SleepMs(pause);
    }
    ChildGuard stop(StartService({L"/Stop"}));
    if (!resumeFirst) {
      vp::SleepMs(pause);
      ASSERT_EQ(::kill(oldPid, SIGCONT), 0);
    }
    EXPECT_EQ(WaitExit(stop.get()), 0u);
    EXPECT_EQ(WaitExit(old.get()), 0u);
    const vp::Dword startCode = WaitExit(start.get(), 10000);
    const auto all = ServiceMessages();
    const std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(startCode, 0u) << "the waiting Start ran on after the Stop ("
                             << (resumeFirst ? "resumed first" : "stopped first") << ", " << pause
                             << " ms):\n"
                             << Joined(mine);
    EXPECT_TRUE(WaitUntil([] { return !StopEventExists(); }));
  }
  // The Stop of the waiting Start is spent: the next Start runs.
  const std::size_t before = ServiceMessages().size();
  ChildGuard next(StartService({L"/Start"}));
  ASSERT_TRUE(RunsOnAfterItsStart(next, before));
  EXPECT_EQ(RunService({L"/Stop"}), 0u);
  EXPECT_EQ(WaitExit(next.get()), 0u);
}

}  // namespace
}  // namespace vexa::servicetest
