// The fixture of the tests against the stand-in runtime: a provisioned machine
// root, `vexa-agent serve` in a process of its own (the broker), and this
// process bound as the updater binds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lpc/lpc_exceptions.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_loader.h"
#include "lpc/lpc_updater.h"
#include "lpc_test_support.h"
#include "platform/process.h"
#include "testing/machine_root.h"

namespace vexa::lpctest {

namespace LPC = corvane_com::KV::LPC;
namespace KVU = corvane_com::KV::updater;

constexpr const char kTestIdentity[] = "VEXAUPDT1000:lpctest:0001";
constexpr const wchar_t kFrameworkKey[] = L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework";
constexpr const wchar_t kPluginsKey[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins";

std::wstring RuntimeFolder(const char* variant = "");

// What a call raised.
struct Raised {
  std::string type;  // "" when nothing was raised
  std::string text;
  int code = -1;
};
Raised Catch(const std::function<void()>& body);

class LpcRuntimeTest : public testkit::MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes KV_LPC_RUNTIME and the plug-in keys.
  void Provision(const std::wstring& runtimeFolder);
  void StartAgent(const std::vector<std::wstring>& extra = {});
  void KillAgent();
  // vexa-agent <args>: exit code and output.
  int Agent(const std::vector<std::string>& args, std::string* out = nullptr);
  std::string Journal();
  std::string Clients();

  // Stores a fresh passphrase digest, registers the factories and initialises
  // the loader with `identity`: its result.
  int Bind(const std::string& identity = kTestIdentity);

  LogRecorder log_;
  platform::ProcessHandle agent_;

 public:
  // Calls of the start-services and stop-services callbacks.
  static std::atomic<int> starts_;
  static std::atomic<int> stops_;
};

bool Eventually(const std::function<bool()>& condition, int timeoutMs = 10000);

}  // namespace vexa::lpctest
