#include "agent_test_support.h"

#include <chrono>
#include <thread>

#include "passphrase.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace vexa::agenttest {

namespace vp = vexa::platform;
using namespace HLXExtension;

void StoreDigest(const std::string& product, const std::string& passphrase) {
  vp::RegistryKey key;
  ASSERT_EQ(vp::RegistryKey::Create(
                vp::RegistryRoot::LocalMachine,
                L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\" + vp::Utf8ToWide(product),
                vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
            vp::kErrorSuccess);
  // The hex digest is padded with NULs to 258 wide characters; as UTF-16LE that is 2 bytes each,
  // hence the 516 checked next.
  std::wstring text = vp::Utf8ToWide(agentstandin::Sha1Hex(passphrase));
  text.resize(258, L'\0');
  const std::string bytes = vp::WideToUtf16LeBytes(text);
  ASSERT_EQ(bytes.size(), 516u);
  ASSERT_EQ(key.SetValue(L"AuthorizationHash", vp::kRegSz, bytes.data(),
                         static_cast<vp::Dword>(bytes.size())),
            vp::kErrorSuccess);
}

std::string TestPassphrase() {
  std::string bytes(64, '\0');
  // Deterministic but non-text bytes; values past 255 wrap in the char cast, so i = 7 gives 270,
  // stored as 14.
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  return bytes;
}

namespace {
std::mutex g_logMu;
// Shared by every test in the process and guarded by g_logMu, since the callback may run on the
// library's threads.
std::vector<LoggedLine> g_log;
}  // namespace

void RecordLog(AgentLogCategory category, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(g_logMu);
  g_log.push_back({category, vp::WideToUtf8(text)});
}

std::vector<LoggedLine> TakeLog() {
  std::lock_guard<std::mutex> lock(g_logMu);
  std::vector<LoggedLine> lines;
  // Swapping hands back every line so far and leaves the log empty for the next check.
  lines.swap(g_log);
  return lines;
}

// Searches without clearing, so several checks can look at the same lines.
bool LoggedError(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(g_logMu);
  for (const LoggedLine& line : g_log)
    if (line.category == AgentLogError && line.text.find(fragment) != std::string::npos)
      return true;
  return false;
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the lock so a waiter cannot miss it; the gate is never closed again, so later waits
  // return at once.
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers both an Open that happened before the wait and spurious wake-ups.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return open_; });
}

bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is checked before the deadline, so it runs at least once even with a timeout of
  // 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void TestEndpoints::Enter(const std::string& name, bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(name);
  }
  ++entered;
  ++inside;
  // Holding applies when the caller asks for it or when holdAll is set; `held` counts only the
  // time spent at the gate.
  if (hold || holdAll) {
    ++held;
    (void)release.Wait();  // a test that forgets to open fails on its own checks
    --held;
  }
}

std::vector<std::string> TestEndpoints::Calls() {
  std::lock_guard<std::mutex> lock(mu);
  return calls;
}

bool TestEndpoints::collectProperties(int, SectionsHandle* sections) {
  Enter("collectProperties", false);
  (void)sections->insert(L"General", L"szProductVer", L"1.5.1.604");
  (void)sections->insert(L"General", L"szLanguage", L"0409");
  Leave();
  return true;
}

bool TestEndpoints::isSoftwareExists(const std::wstring& id) {
  Enter("isSoftwareExists", false);
  Leave();
  // Only the test product's id is reported as installed.
  return id == L"VEXAPROD1000";
}

bool TestEndpoints::enforcePolicy(int, SectionsHandle* sections) {
  Enter("enforcePolicy", false);
  std::wstring value = L"<absent>";
  // The return value says whether the lookup found the key; `value` is stored in lastPolicyOptIn
  // either way.
  const bool present = sections->getPropValue(L"TelemetryOptions", L"optIn", value);
  {
    std::lock_guard<std::mutex> lock(mu);
    lastPolicyOptIn = value;
  }
  Leave();
  return present;
}

void TestEndpoints::DeliveryConfirmed(std::uint32_t id, const std::wstring& subscriber) {
  Enter("DeliveryConfirmed " + std::to_string(id) + " " + vp::WideToUtf8(subscriber), false);
  {
    std::lock_guard<std::mutex> lock(mu);
    acks.push_back(id);
  }
  Leave();
}

void TestEndpoints::PurgedNotDelivered(std::uint32_t id) {
  Enter("PurgedNotDelivered " + std::to_string(id), false);
  Leave();
}

void TestEndpoints::NameValueNotification(const std::wstring& name, const std::string& value) {
  Enter("NameValue " + vp::WideToUtf8(name) + "=" + value, false);
  Leave();
}

int TestEndpoints::runTask(const std::wstring& id, HlxCookie* cookie) {
  Enter("runTask " + vp::WideToUtf8(id), holdRunTask);
  {
    std::lock_guard<std::mutex> lock(mu);
    lastTaskId = id;
  }
  ++runTasks;
  *cookie = 7;
  Leave();
  return 0;
}

HA_TaskStatus TestEndpoints::getTaskStatus(HlxCookie cookie) {
  Enter("getTaskStatus " + std::to_string(cookie), false);
  Leave();
  return cookie == 7 ? HA_TaskFinished : HA_TaskNotRunning;
}

HA_TaskStatus TestEndpoints::stopTask(HlxCookie cookie) {
  // Endpoint code reaches the instance from inside a call.
  Enter("stopTask", false);
  const bool haveInstance = HlxAgent::getInstance() != nullptr;
  Leave();
  return haveInstance ? HA_TaskStopped : HA_TaskNotRunning;
}

std::int32_t TestEndpoints::UpdateNotify(const std::wstring&, const std::wstring&,
                                         const std::wstring&, int* state) {
  Enter("UpdateNotify " + std::to_string(*state), false);
  Leave();
  return 0;
}

std::int32_t TestEndpoints::GetProductInfo(const std::wstring& type, const std::wstring& info,
                                           std::wstring& value) {
  Enter("GetProductInfo", false);
  // `value` is set only for info "version": type "x" gives "x=1.7"; other requests leave it
  // unchanged.
  if (info == L"version") value = type + L"=1.7";
  Leave();
  return 0;
}

void AgentTest::SetUp() {
  MachineRootTest::SetUp();
  // Runs after the base set-up, so the digest lands under the fresh machine root; TakeLog then
  // drops lines left by earlier tests.
  StoreDigest(kProduct, TestPassphrase());
  (void)TakeLog();
}

void AgentTest::TearDown() {
  // Opened first so any endpoint call still held can return before the instance and core are torn
  // down.
  endpoints_.release.Open();
  HlxAgent::releaseInstance();
  StopCore();
  MachineRootTest::TearDown();
}

void AgentTest::StartCore() {
  core_ = std::make_unique<agentstandin::AgentCore>();
  std::string error;
  ASSERT_TRUE(core_->Start(error)) << error;
}

void AgentTest::StopCore() {
  if (core_) core_->Stop();
  core_.reset();
}

int AgentTest::Run(const std::vector<std::string>& args, std::string* out) {
  std::string text;
  const int exit = core_->Control(args, text);
  if (out != nullptr) *out = text;
  return exit;
}

HlxAgent* AgentTest::Create() {
  return HlxAgent::createInstance(kProduct, kAgentId, "vexaservice", TestPassphrase(), L"/tmp",
                                  RecordLog);
}

HlxAgent* AgentTest::Bind() {
  HlxAgent* agent = Create();
  // EXPECT rather than ASSERT, so a failed registration is reported while the test goes on with
  // the agent that was created.
  EXPECT_NE(agent, nullptr);
  if (agent == nullptr) return nullptr;
  EXPECT_TRUE(agent->registerPropertyCollectionService(&endpoints_));
  EXPECT_TRUE(agent->registerDataChannelService(&endpoints_));
  EXPECT_EQ(agent->getDataChannel()->iSubscribe(L"VEXAPROD1000_ack"), 0);
  EXPECT_TRUE(agent->registerPolicyEnforcementService(&endpoints_));
  EXPECT_TRUE(agent->registerTaskEnforcementService(&endpoints_));
  EXPECT_TRUE(agent->registerUpdateService(&endpoints_));
  return agent;
}

}  // namespace vexa::agenttest
