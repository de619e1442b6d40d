// "telemetryutils": the rule engine's own service object. Scripts keep
// per-rule bookmarks and run times in RuleData, read the working Config.xml,
// size product log files, mark the collection's start, set the activation
// state, ask whether the service is stopping and call exports of other
// libraries. The collection run uses it directly for its purge.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "CREPlugin/CREPlugin.h"
#include "common/owned.h"

namespace TelemetryCommonUtils {
class IDataAccessLayer;
class IDAOFactory;
class IDataObjectFactory;
class IConfigAccessFactory;
class IRuleDAO;
}  // namespace TelemetryCommonUtils

namespace Telemetry {

// Result codes of the object.
constexpr std::int32_t kUtilsInvalidArgument = -2;
constexpr std::int32_t kUtilsNoCommonUtils = -7;
constexpr std::int32_t kUtilsNotSupported = -16;
constexpr std::int32_t kUtilsNoDataAccessLayer = -17;
constexpr std::int32_t kUtilsNoDaoFactory = -18;
constexpr std::int32_t kUtilsNoDataObjectFactory = -19;
constexpr std::int32_t kUtilsNoDao = -20;
constexpr std::int32_t kUtilsNoDataObject = -22;
constexpr std::int32_t kUtilsNoTempFolder = -23;
constexpr std::int32_t kUtilsNoConfigReader = -28;
constexpr std::int32_t kUtilsNoConfigFactory = -30;
constexpr std::int32_t kUtilsNoDataFolder = -40;
constexpr std::int32_t kUtilsSignatureCheckFailed = -74;
constexpr std::int32_t kUtilsExportMissing = -75;
constexpr std::int32_t kUtilsArgumentMissing = -76;

// The service whose state "isservicestopping" reads.
inline constexpr wchar_t kVexalisServiceName[] = L"Corvane Vexalis Service";

class TelemetryUtilsImpl final : public IScriptableServiceObject {
 public:
  TelemetryUtilsImpl();

  const char* getClassName() override;
  std::int32_t getProperty(AnyMap& input, AnyList& output) override;
  std::int32_t setProperty(AnyMap& input, AnyList& values) override;
  std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) override;
  void release() override;

  // Used by the collection run.
  std::int32_t getConfigValue(AnyMap& input, AnyMap& output);
  std::int32_t deleteOldClientData(unsigned long days);

  // The names (not paths) of the entries of `directory` that are not folders.
  // A missing path logs and adds nothing; a path that cannot be listed as a
  // folder throws std::runtime_error.
  static void getFilesInDir(std::wstring directory, std::list<std::wstring>& names);

 private:
  ~TelemetryUtilsImpl();

  std::int32_t setBookmarkData(AnyMap& input);
  std::int32_t getBookmarkData(AnyMap& input, AnyMap& output, bool runTime);
  std::int32_t setLastSuccessfulRunTime(AnyMap& input);
  std::int32_t getContentPath(AnyMap& output);
  std::int32_t corvaneLogsSize(AnyMap& input, AnyMap& output);
  std::int32_t collectionProlog();
  std::int32_t collectionEpilog();
  std::int32_t setActivationState(AnyMap& input);
  std::int32_t getCREVersion(AnyMap& output);
  std::int32_t isServiceStopping();
  std::int32_t invokeLibraryAPI(AnyMap& input);
  // The "RuleDAO" access object, or a code (logged).
  template <typename Dao>
  std::int32_t daoOf(const char* name, TelemetryCommonUtils::Releasing<Dao>& out);

  TelemetryCommonUtils::IDataAccessLayer* dataAccessLayer_ = nullptr;
  TelemetryCommonUtils::IDAOFactory* daoFactory_ = nullptr;
  TelemetryCommonUtils::IDataObjectFactory* dataObjectFactory_ = nullptr;
  TelemetryCommonUtils::IConfigAccessFactory* configFactory_ = nullptr;
};

// The purge age from the text of "/settings/purge" "daysAfter": its leading
// decimal digits, taken when 1 to 30, else 30.
unsigned long PurgeDaysFromText(const std::string& text);

}  // namespace Telemetry
