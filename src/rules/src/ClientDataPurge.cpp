// The purge of old collected rows at the start of a run. Kept apart from the
// engine's folders and crypto set-up, which need no service objects.
#include "Engine.h"
#include "EngineCodes.h"
#include "RulesLog.h"
#include "TelemetryUtilsImpl.h"

namespace Telemetry {

// Reads the purge age in days from the configuration key "daysAfter" under "/settings/purge", with
// 30 days as the default. It then asks the same utilities object to delete older client data,
// releases that object, and returns the delete's code.
std::int32_t cleanOldClientData() {
  constexpr unsigned long kDefaultDays = 30;
  TelemetryUtilsImpl* utils = new TelemetryUtilsImpl();
  AnyMap input = {{"sectionPath", std::string("/settings/purge")},
                  {"key", std::string("daysAfter")}};
  AnyMap output;
  // The default stands whenever the read fails, gives no "result", or gives a value that is not a
  // std::string.
  unsigned long days = kDefaultDays;
  const std::int32_t code = utils->getConfigValue(input, output);
  if (code != kRulesOk) {
    VEXA_LOG(Debug, nullptr,
             L"getConfigValue failed with error code %ld. Setting purge days after to default "
             L"value %ld",
             code, static_cast<std::int32_t>(kDefaultDays));
  } else if (output.find("result") == output.end()) {
    VEXA_LOG(Debug, nullptr, L"'result' not found. Setting purge days after to default value %ld",
             static_cast<std::int32_t>(kDefaultDays));
  } else {
    try {
      // A "result" holding any type other than std::string throws bad_any_cast, which is logged,
      // and days stays 30.
      days = PurgeDaysFromText(boost::any_cast<std::string>(output["result"]));
    } catch (const boost::bad_any_cast& e) {
      VEXA_LOG(Error, nullptr, "%s", e.what());
      VEXA_LOG(Debug, nullptr, L"'Exception occured. Setting purge days after to default value %ld",
               static_cast<std::int32_t>(kDefaultDays));
    }
  }
  // The purge runs on every path, so a configuration failure still purges with 30 days.
  const std::int32_t result = utils->deleteOldClientData(days);
  VEXA_LOG(Debug, nullptr, L"Value of lresult in cleanOldClientData : %ld", result);
  utils->release();
  return result;
}

}  // namespace Telemetry
