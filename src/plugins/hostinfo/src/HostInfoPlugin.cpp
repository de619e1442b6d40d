// vexahostinfoextn: the plug-in "systemprop" with the classes "systemprop"
// (WMI) and "stocksystemprop" (a few facts without WMI).
#include "CREPlugin/PluginKit.h"
#include "HostInfo.h"

namespace Telemetry {

std::int32_t InitializeComSecurity() {
  namespace wmi = vexa::wmi;
  constexpr std::uint32_t kAuthnLevelDefault = 0;
  constexpr std::uint32_t kImpLevelImpersonate = 3;
  constexpr std::uint32_t kEoacNone = 0;
  const wmi::HRESULT hr =
      wmi::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, kAuthnLevelDefault,
                                kImpLevelImpersonate, nullptr, kEoacNone, nullptr);
  if (hr == wmi::kS_OK || hr == wmi::kRPC_E_TOO_LATE) return 0;
  VEXA_LOG(Error, nullptr, "Failed to initialize security. Error code = %x",
           static_cast<unsigned>(hr));
  (void)wmi::CoInitializeEx(nullptr, wmi::kCOINIT_MULTITHREADED);  // always succeeds here
  return kHostComSecurity;
}

namespace {

const PluginKit::PluginTable kTable = {
    L"systemprop",
    VEXA_LOG_COMPONENT,
    {{"systemprop", &NewSystemProperty}, {"stocksystemprop", &NewStockSystemProperty}},
    &InitializeComSecurity};

}  // namespace
}  // namespace Telemetry

VEXA_DEFINE_PLUGIN(Telemetry::kTable)
