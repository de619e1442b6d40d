// The agent's LPC runtime, found through the registry and loaded at run time:
// LPCDLLManager binds its seven entry points, initialises and enables it with
// this process's identity and hands out its factory objects; RuntimeMonitor
// unloads it when the agent removes it and loads it again when it returns.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cvnlpc/cvnlpc.h"
#include "lpc/lpc_identity.h"
#include "lpc/lpc_parameter.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace corvane_com::KV::LPC {

// Registry paths below HKLM.
constexpr wchar_t kFrameworkKeyPath[] = L"SOFTWARE\\Halbrook\\WKN\\Shared Components\\Framework";
constexpr wchar_t kRuntimeValueName[] = L"KV_LPC_RUNTIME";
constexpr wchar_t kApplicationPluginsKeyPath[] =
    L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins";
constexpr wchar_t kCommonUpdaterSubKey[] = L"KVRFRSH_3000";
constexpr wchar_t kRuntimeFileName[] = L"cvnlpc.so";

class LPCDLLManager {
 public:
  // The process's manager; never destroyed.
  static LPCDLLManager& instance();

  // Deposits for the next initialize; borrowed, never freed here: the
  // depositor frees them after shutdown (or after a failed initialize).
  void depositCallbacks(CvnLpcCallbacks* callbacks);
  void depositSerializationFactory(ISerializationFactory* factory);

  // 0 ready; 1 runtime not available; -1 failure.
  int initialize(const std::string& identity, const std::wstring& folder);
  int loadRuntime(bool reload);
  void unloadRuntime(bool notify);
  // Stops the monitor, unloads without notification and forgets the borrowed
  // callbacks and factory, so that their owner may free them and a later
  // initialize may run.
  void shutdown();

  ILPCRepository* getRepository();
  IObjectConnector* createConnector(const std::string& interfaceName, const std::string& identity);
  void releaseObject(ICvnLpcObject* object);

  bool initialized() const { return initialized_.load(); }
  std::string identity() const;

 private:
  LPCDLLManager() = default;
  void UnloadLocked(bool notify);
  void ForgetEntryPoints();

  // One recursive lock for initialize, load and unload (the monitor's
  // callback takes it too).
  mutable vexa::platform::CriticalSection lock_;
  std::atomic<bool> initialized_{false};
  ICvnLpcFactory* factory_ = nullptr;
  vexa::platform::ModuleHandle module_;
  InitializeLPCLibFn initializeLib_ = nullptr;
  DeinitializeLPCLibFn deinitializeLib_ = nullptr;
  GetCvnLpcFactoryFn getFactory_ = nullptr;
  CreateAsyncResultIdFn createAsyncResultId_ = nullptr;
  EnableLPCLibFn enableLib_ = nullptr;
  DisableLPCLibFn disableLib_ = nullptr;
  GetCvnLpcLoggerFn getLogger_ = nullptr;
  ISerializationFactory* serialization_ = nullptr;  // borrowed or the process's
  CvnLpcCallbacks* callbacks_ = nullptr;            // borrowed
  CvnLpcCallbacks* depositedCallbacks_ = nullptr;
  ISerializationFactory* depositedSerialization_ = nullptr;
  std::wstring runtimePath_ = L"cvnlpc.dll";
  std::string identity_;
  std::wstring folder_;
};

class RuntimeMonitor {
 public:
  enum class Action { kReload, kUnload };
  using Callback = void (*)(Action action);

  static RuntimeMonitor& instance();
  [[nodiscard]] bool start();
  void stop();
  bool running() const;

 private:
  struct Shared;
  RuntimeMonitor() = default;
  static vexa::platform::Dword Run(const std::shared_ptr<Shared>& shared);

  mutable vexa::platform::Mutex mu_;
  std::shared_ptr<Shared> shared_ VEXA_GUARDED_BY(mu_);
  vexa::platform::ThreadHandle thread_ VEXA_GUARDED_BY(mu_);
};

}  // namespace corvane_com::KV::LPC
