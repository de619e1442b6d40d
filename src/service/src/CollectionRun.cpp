#include "service/CollectionRun.h"

#include <stdexcept>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "service/AgentEndpoints.h"
#include "service/Aggregator.h"
#include "service/CommonUtilsContext.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {
constexpr char kInitFailure[] = "Failed to initialize the Content Rule Engine DataCollector";
constexpr std::int32_t kNoEngine = -27;

// Holds the process's data-access layer for a collection run: the engine's
// writes and the upload that follows share one open of the store (one
// integrity check), and the store is stamped once, when the run lets go. A
// layer that cannot be had changes nothing: each part then opens the store
// itself and reports its own failure.
class StoreHold {
 public:
  StoreHold() {
    utils_ = LoadCommonUtilsLibrary(library_);
    if (utils_ != nullptr) layer_ = utils_->getDataAccessLayer();
  }
  ~StoreHold() {
    if (layer_ != nullptr) layer_->release();
    if (utils_ != nullptr) utils_->release();
  }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

 private:
  vp::ModuleHandle library_;
  TelemetryCommonUtils::ITelemetryCommonUtils* utils_ = nullptr;
  TelemetryCommonUtils::IDataAccessLayer* layer_ = nullptr;
};
}  // namespace

ContentRuleEngineDelegator::ContentRuleEngineDelegator() {
  const std::wstring path = vp::JoinPath(vp::ProgramFolder(), kRuleEngineLibraryName);
  bool bound = false;
  if (vp::Module::Load(path, m_hEngineLibrary) != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Failed to collect data with error %ld", kNoEngine);
  } else if (auto get = m_hEngineLibrary->GetExportAs<GetDataCollectorFunction>("GetDataCollector");
             get == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to collect data with error %ld", kNoEngine);
    m_hEngineLibrary.reset();
  } else {
    (void)get(&m_engine);  // the collector itself tells
    if (m_engine == nullptr) {
      VEXA_LOG(Error, nullptr, L"Failed to store data with error %ld", kNoEngine);
      m_hEngineLibrary.reset();
    } else {
      bound = true;
    }
  }
  if (!bound) {
    VEXA_LOG(Error, nullptr, L"%hs", kInitFailure);
    throw std::runtime_error(kInitFailure);
  }
}

std::int32_t ContentRuleEngineDelegator::collect(const char* script) {
  return m_engine != nullptr ? m_engine->collect(script) : kNoEngine;
}

void ContentRuleEngineDelegator::release() {
  if (m_engine != nullptr) m_engine->release();
  m_engine = nullptr;
  m_hEngineLibrary.reset();
  delete this;
}

IDataCollector* DataCollectoryFactory::create(const std::string& name) {
  if (name != "RULE_ENGINE") return nullptr;
  try {
    return new ContentRuleEngineDelegator();
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, L"%hs", e.what());
    return nullptr;
  }
}

vp::Dword CollectDataThread(TelemetryTaskEnforcementImpl* task) {
  // The rule engine and its plug-ins run on this thread and use COM.
  if (vp::Failed(vp::CoInitializeEx(nullptr, vp::kCoInitMultithreaded))) {
    // Nothing can run without it; the task ends as finished all the same,
    // so the agent does not see it running for ever.
    VEXA_LOG(Error, nullptr, L"CoInitialize failed");
    if (task != nullptr) task->m_collectStatus.store(HLXExtension::HA_TaskFinished);
    return static_cast<vp::Dword>(-1);
  }
  vp::Dword code = 0;
  {
    LogUtils::ScopeTimer timer(kServiceComponent, L"Collect Data Thread");
    VEXA_LOG(Debug, nullptr, L"Entering TelemetryTaskEnforcementImpl::CollectDataThread");
    if (task == nullptr) {
      VEXA_LOG(Debug, nullptr, L"Leaving TelemetryTaskEnforcementImpl::CollectDataThread");
      code = static_cast<vp::Dword>(-1);
    } else {
      (void)task->collectData();  // always 0
    }
  }
  vp::CoUninitialize();
  return code;
}

int TelemetryTaskEnforcementImpl::collectData() {
  {
    StoreHold store;
    DataCollectoryFactory factory;
    if (IDataCollector* collector = factory.create("RULE_ENGINE")) {
      (void)collector->collect(nullptr);  // the upload runs whatever the collection gave
      collector->release();
    }
    Aggregator aggregator;
    aggregator.m_maxSize = 102400;
    aggregator.run();
    aggregator.cleanup();
  }
  if (!vp::TrimWorkingSet()) {
    VEXA_LOG_STATUS(Error, vp::GetLastError(), nullptr,
                    L"Failed to set process's working set size");
  }
  m_collectStatus.store(HLXExtension::HA_TaskFinished);
  return 0;
}

}  // namespace Telemetry
