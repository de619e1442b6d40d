// The LPC broker under a peer that opens connections as fast as it can: the
// connections past its cap are refused, and its log tells them in a line a
// second with a count, not a line each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "platform/files.h"
#include "platform/system.h"
#include "wire.h"

namespace vexa::agenttest {
namespace {

namespace aw = vexa::agentwire;
namespace vp = vexa::platform;

class LpcBrokerTest : public AgentTest {
 protected:
  void TearDown() override {
    if (core_) core_->Stop();
    core_.reset();
    AgentTest::TearDown();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mu_);
    return lines_;
  }
  // How many refusals the lines tell: one for a line of its own, the count
  // for a line that sums up several.
  static long Told(const std::vector<std::string>& lines, int& refusalLines) {
    long told = 0;
    refusalLines = 0;
    for (const std::string& line : lines) {
      if (line.find("refused") == std::string::npos) continue;
      ++refusalLines;
      const std::string more = " more connections refused since the last such line";
      const std::size_t at = line.find(more);
      if (at == std::string::npos) {
        ++told;
      } else {
        told += std::atol(line.c_str() + line.rfind(' ', at - 1) + 1);
      }
    }
    return told;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LpcBrokerTest, AThousandConnectionsInASecondCostAFewLogLines) {
  agentstandin::AgentOptions options;
  options.log = [this](const std::string& line) {
    std::lock_guard<std::mutex> guard(mu_);
    lines_.push_back(line);
  };
  core_ = std::make_unique<agentstandin::AgentCore>(options);
  std::string error;
  ASSERT_TRUE(core_->Start(error)) << error;
  const std::string socket =
      vp::NativePathUtf8(vp::JoinPath(vp::MachineRoot(), L"run/agent/lpc.sock"));

  const auto start = std::chrono::steady_clock::now();
  std::vector<aw::UniqueFd> peers;  // none says HELLO: the first 48 stay open
  for (int i = 0; i < 1000; ++i) {
    peers.push_back(aw::ConnectUnix(socket, error));
    ASSERT_TRUE(peers.back().Valid()) << i << ": " << error;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The broker has seen them all once it has refused the last: every refusal
  // is told, the last ones in the line that follows their second.
  int refusalLines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Told(Lines(), refusalLines) < 952 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(Told(lines, refusalLines), 952);
  // One line at once, then at most one a second.
  EXPECT_LE(refusalLines, 3 + static_cast<int>(seconds)) << lines.size() << " lines";
  std::printf("1000 connections in %.2f s: %d refusal lines\n", seconds, refusalLines);
  for (const std::string& line : lines) {
    if (line.find("refused") != std::string::npos) std::printf("  %s\n", line.c_str());
  }
  peers.clear();
}

}  // namespace
}  // namespace vexa::agenttest
