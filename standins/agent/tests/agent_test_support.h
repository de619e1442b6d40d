// Helpers for the agent stand-in's tests: a registered passphrase, a log
// callback that records, an in-process agent core, and endpoints whose calls
// can be held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent_core.h"
#include "hlxmgmtextn/hlx_agent.h"
#include "testing/machine_root.h"

namespace vexa::agenttest {

constexpr const char kProduct[] = "VEXAPROD1000";
constexpr const char kAgentId[] = "MQRKBHEO5744";

// Stores the digest of `passphrase` for `product` as a product does: REG_SZ of
// 258 characters, 40 lower-case hex digits then zeros.
void StoreDigest(const std::string& product, const std::string& passphrase);
std::string TestPassphrase();  // 64 bytes

// Lines the framework library logged through the callback.
struct LoggedLine {
  HLXExtension::AgentLogCategory category;
  std::string text;
};
void RecordLog(HLXExtension::AgentLogCategory category, const std::wstring& text);
std::vector<LoggedLine> TakeLog();
bool LoggedError(const std::string& fragment);  // a category-0 line containing it

// A gate a held endpoint call waits at.
class Gate {
 public:
  void Open();
  // Waits until opened (true) or the time-out passes (false).
  bool Wait(int timeoutMs = 10000);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `condition` every 10 ms for up to `timeoutMs`.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 10000);

// All five endpoints in one object; calls are counted and can be held.
class TestEndpoints : public HLXExtension::IHlxAgentPropertyCollection,
                      public HLXExtension::IHlxAgentPolicyEnforcement,
                      public HLXExtension::IHlxAgentDataChannelEndpoint,
                      public HLXExtension::IHlxAgentTaskEnforcement,
                      public HLXExtension::IHlxAgentUpdate {
 public:
  // Calls of runTask, or of every method, wait at `hold` when set.
  std::atomic<bool> holdRunTask{false};
  std::atomic<bool> holdAll{false};
  Gate release;
  std::atomic<int> entered{0};
  std::atomic<int> inside{0};
  // Calls waiting at `release` now. Tests wait on this, not on `inside`:
  // other calls (the policy push after registration) pass through briefly.
  std::atomic<int> held{0};
  std::atomic<int> runTasks{0};
  std::mutex mu;  // guards the fields below
  std::vector<std::string> calls;
  std::wstring lastPolicyOptIn;
  std::wstring lastTaskId;
  std::vector<std::uint32_t> acks;

  bool collectProperties(int, HLXExtension::SectionsHandle* sections) override;
  bool isSoftwareExists(const std::wstring& id) override;
  bool validatePolicy(const std::wstring&, const std::wstring&, const std::wstring&, int, void*,
                      HLXExtension::SectionsHandle*) override {
    return true;
  }
  bool enforcePolicy(int, HLXExtension::SectionsHandle* sections) override;
  int onDataRequest(const std::wstring&, const std::string&, std::uint32_t, int, int,
                    void*) override {
    return 1;
  }
  void DeliveryConfirmed(std::uint32_t id, const std::wstring& subscriber) override;
  void PurgedNotDelivered(std::uint32_t id) override;
  void NameValueNotification(const std::wstring& name, const std::string& value) override;
  int runTask(const std::wstring& id, HLXExtension::HlxCookie* cookie) override;
  HLXExtension::HA_TaskStatus getTaskStatus(HLXExtension::HlxCookie cookie) override;
  HLXExtension::HA_TaskStatus stopTask(HLXExtension::HlxCookie cookie) override;
  int freeCookie(HLXExtension::HlxCookie) override { return 0; }
  int removeTask(HLXExtension::HlxCookie) override { return 0; }
  bool showUpdateDialog(const std::wstring&, const std::wstring&, const std::wstring&,
                        const std::wstring&, const std::wstring&, std::int32_t, int) override {
    return true;
  }
  bool setUpdateProgress(std::uint32_t, std::uint32_t, const std::wstring&, int) override {
    return true;
  }
  bool setUpdateStateEvent(std::int32_t, int, const std::wstring&, const std::wstring&,
                           const std::wstring&, int, int, const std::wstring&,
                           const std::wstring&) override {
    return true;
  }
  bool endUpdateDialog(const std::wstring&, const std::wstring&, const std::wstring&, std::int32_t,
                       int) override {
    return true;
  }
  std::int32_t UpdateNotify(const std::wstring&, const std::wstring&, const std::wstring&,
                            int* state) override;
  std::int32_t GetProductInfo(const std::wstring& type, const std::wstring& info,
                              std::wstring& value) override;
  std::int32_t SetProductInfo(const std::wstring&, const std::wstring&,
                              const std::wstring&) override {
    return 0;
  }
  std::vector<std::string> Calls();

 private:
  void Enter(const std::string& name, bool hold);
  void Leave() { --inside; }
};

// A fresh machine root with the product's digest stored.
class AgentTest : public testkit::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts an agent core in this process.
  void StartCore();
  void StopCore();
  // A subcommand run in the in-process core.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr);
  HLXExtension::HlxAgent* Create();
  // Creates the instance and registers all five endpoints and the subscription.
  HLXExtension::HlxAgent* Bind();

  std::unique_ptr<agentstandin::AgentCore> core_;
  TestEndpoints endpoints_;
};

}  // namespace vexa::agenttest
