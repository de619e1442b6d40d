/*
 * Implements the "telemetryutils" service object, whose invokeMethod picks a handler by
 * case-insensitive method name and answers every property request with kUtilsNotSupported. The
 * constructor takes the data access layer, the SQLite DAO and data object factories and the config
 * factory from the engine's common utilities, and the destructor gives them back. Each handler
 * checks the member it needs and fails with that member's code when it is null. Handlers read
 * arguments from the input map by key and return results in the output map.
 */
#include "TelemetryUtilsImpl.h"

#include <exception>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <vector>

#include "Engine.h"
#include "EngineCodes.h"
#include "FunctionInvoker.h"
#include "ModuleTrust.h"
#include "RulesLog.h"
#include "TelemetryCommonUtils/ConfigAccess.h"
#include "TelemetryCommonUtils/DataAccess.h"
#include "TelemetryCommonUtils/TelemetryCommonUtils.h"
#include "common/product_helpers.h"
#include "common/product_keys.h"
#include "common/stricmp.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

namespace {

// Capacity in wchar_t of the buffer getConfigValue reads into; it is also the starting length
// passed to the reader.
constexpr std::uint32_t kConfigValueCapacity = 260;

// The input value of `key`, or null when absent.
const boost::any* Find(const AnyMap& input, const char* key) {
  // The lookup is by exact, case-sensitive key.
  auto found = input.find(key);
  return found == input.end() ? nullptr : &found->second;
}

// The text value of `key`; throws boost::bad_any_cast for another type.
std::string TextOf(const boost::any& value) { return boost::any_cast<std::string>(value); }

// One required text argument: its key, the line logged when it is absent,
// and where its value goes.
struct RequiredText {
  const char* key;
  const wchar_t* missing;
  // Written only once its key is found and converted; when a later argument fails, earlier ones
  // keep the values already read.
  std::string& out;
};

// Reads the required text arguments in order. The first one absent logs its
// line, a value of another type logs the failed conversion; both answer
// kUtilsInvalidArgument.
std::int32_t ReadRequiredTexts(const AnyMap& input, std::initializer_list<RequiredText> arguments) {
  // With arguments key and value and input {"key": "a"}, key becomes "a", then the value line is
  // logged and kUtilsInvalidArgument returned. A key holding a number throws bad_any_cast, which
  // is caught below.
  try {
    for (const RequiredText& argument : arguments) {
      const boost::any* value = Find(input, argument.key);
      if (value == nullptr) {
        VEXA_LOG(Error, nullptr, L"%s", argument.missing);
        return kUtilsInvalidArgument;
      }
      argument.out = TextOf(*value);
    }
  } catch (const boost::bad_any_cast& e) {
    VEXA_LOG(Error, nullptr, "%s", e.what());
    return kUtilsInvalidArgument;
  }
  return kRulesOk;
}

}  // namespace

// Reads leading decimal digits only and stops at the first other character, so "7days" gives 7. No
// digits, 0, or anything over 30 gives the default 30, so "", "0" and "45" all give 30.
unsigned long PurgeDaysFromText(const std::string& text) {
  constexpr unsigned long kDefaultDays = 30;
  unsigned long long value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Saturate: a number beyond any sensible age stays beyond it.
    if (value < 1000000) value = value * 10 + static_cast<unsigned>(c - '0');
    ++digits;
  }
  if (digits == 0 || value < 1 || value > kDefaultDays) return kDefaultDays;
  return static_cast<unsigned long>(value);
}

TelemetryUtilsImpl::TelemetryUtilsImpl() {
  // A failing step logs and leaves its member null. A missing common utils or data access layer
  // returns before any factory is requested, so all four members stay null.
  tcu::ITelemetryCommonUtils* commonUtils = Engine().commonUtils;
  if (commonUtils == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to load commonutils with error %ld", kUtilsNoCommonUtils);
    return;
  }
  dataAccessLayer_ = commonUtils->getDataAccessLayer();
  if (dataAccessLayer_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get the Data Access Layer interface with error %ld",
             kUtilsNoDataAccessLayer);
    return;
  }
  // A non-zero answer forces null even if the out parameter was written, so only a successful call
  // leaves a factory to destroy later.
  if (dataAccessLayer_->getDAOFactory("SQLITE", &daoFactory_) != 0) daoFactory_ = nullptr;
  if (daoFactory_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get Sqlite DAO Factory with error %ld",
             kUtilsNoDaoFactory);
  }
  if (dataAccessLayer_->getDataObjectFactory("SQLITE_OBJECT", &dataObjectFactory_) != 0)
    dataObjectFactory_ = nullptr;
  if (dataObjectFactory_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get Sqlite DataObject Factory with error %ld",
             kUtilsNoDataObjectFactory);
  }
  // Taken from the common utilities, not from the data access layer, so it exists even when the
  // SQLite factories do not.
  configFactory_ = commonUtils->getConfigAccessFactory();
  if (configFactory_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get Config Factory with error %ld", kUtilsNoConfigFactory);
  }
}

TelemetryUtilsImpl::~TelemetryUtilsImpl() {
  // Given back in the reverse of the order obtained: the config factory first, the data access
  // layer last.
  if (configFactory_ != nullptr) configFactory_->destroy();
  if (dataObjectFactory_ != nullptr) dataObjectFactory_->destroy();
  if (daoFactory_ != nullptr) daoFactory_->destroy();
  if (dataAccessLayer_ != nullptr) dataAccessLayer_->release();
}

const char* TelemetryUtilsImpl::getClassName() { return "telemetryutils"; }

std::int32_t TelemetryUtilsImpl::getProperty(AnyMap&, AnyList&) { return kUtilsNotSupported; }

std::int32_t TelemetryUtilsImpl::setProperty(AnyMap&, AnyList&) { return kUtilsNotSupported; }

void TelemetryUtilsImpl::release() { delete this; }

std::int32_t TelemetryUtilsImpl::invokeMethod(const char* method, AnyMap& input, AnyMap& output) {
  if (method == nullptr) return kUtilsInvalidArgument;
  // _stricmp ignores case, so "collectionProlog" and "COLLECTIONPROLOG" both match. The first name
  // that matches in this order wins, and unknown names give kUtilsNotSupported.
  auto is = [method](const char* name) { return tcu::_stricmp(method, name) == 0; };
  if (is("setbookmarkdata")) return setBookmarkData(input);
  // Bookmark reads and last-run reads share one handler; the flag picks which stored text is
  // returned.
  if (is("getbookmarkdata")) return getBookmarkData(input, output, false);
  if (is("getlastsuccessfulruntime")) return getBookmarkData(input, output, true);
  if (is("setlastsuccessfulruntime")) return setLastSuccessfulRunTime(input);
  if (is("getcontentpath")) return getContentPath(output);
  if (is("getconfigvalue")) return getConfigValue(input, output);
  if (is("corvanelogssize")) return corvaneLogsSize(input, output);
  if (is("collectionProlog")) return collectionProlog();
  if (is("collectionEpilog")) return collectionEpilog();
  if (is("getCREVersion")) return getCREVersion(output);
  if (is("isservicestopping")) return isServiceStopping();
  if (is("setactivationstate")) return setActivationState(input);
  if (is("invokelibraryapi")) return invokeLibraryAPI(input);
  return kUtilsNotSupported;
}

template <typename Dao>
std::int32_t TelemetryUtilsImpl::daoOf(const char* name, tcu::Releasing<Dao>& out) {
  // out is emptied first so it holds nothing after any failure. A missing factory gives
  // kUtilsNoDaoFactory, while a failing getDAO or a null from DataAccessAs gives kUtilsNoDao.
  out.reset();
  if (daoFactory_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get Sqlite DAO Factory with error %ld",
             kUtilsNoDaoFactory);
    return kUtilsNoDaoFactory;
  }
  tcu::IDAO* dao = nullptr;
  if (daoFactory_->getDAO(name, &dao) != 0) dao = nullptr;
  out.reset(tcu::DataAccessAs<Dao>(dao));
  if (out == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get DAO with error %ld", kUtilsNoDao);
    return kUtilsNoDao;
  }
  return kRulesOk;
}

std::int32_t TelemetryUtilsImpl::setBookmarkData(AnyMap& input) {
  // Both key and value must be text, and an empty key is refused after reading.
  if (Engine().commonUtils == nullptr) return kUtilsNoCommonUtils;
  std::string key, value;
  if (const std::int32_t r =
          ReadRequiredTexts(input, {{"key", L"Invalid arguments : 'key' not found", key},
                                    {"value", L"Invalid arguments : 'value' not found", value}});
      r != kRulesOk) {
    return r;
  }
  if (key.empty()) {
    VEXA_LOG(Error, nullptr, L"ruleGUID is missing");
    return kUtilsInvalidArgument;
  }
  tcu::Releasing<tcu::IRuleDAO> dao;
  if (const std::int32_t r = daoOf("RuleDAO", dao); r != kRulesOk) return r;
  if (dataObjectFactory_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get Sqlite DataObject Factory with error %ld",
             kUtilsNoDataObjectFactory);
    return kUtilsNoDataObjectFactory;
  }
  tcu::IDataObject* object = nullptr;
  if (dataObjectFactory_->createDataObject("RuleData", &object) != 0) object = nullptr;
  // The row is created before the lookup, even when the update path leaves it unused.
  tcu::Destroying<tcu::IRuleData> row(tcu::DataAccessAs<tcu::IRuleData>(object));
  if (row == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get DataObject with error %ld", kUtilsNoDataObject);
    return kUtilsNoDataObject;
  }
  std::string lastRun;
  // A failing lookup returns its code without a log line.
  std::int32_t result = dao->getLastSuccessfulRunTime(key, lastRun);
  if (result != 0) return result;
  // An empty last-run time means no row yet, so a new row holding key and bookmark is inserted;
  // otherwise only the existing row's bookmark changes.
  if (lastRun.empty()) {
    row->setRuleId(key);
    row->setBookmarkData(value);
    result = dao->insertRuleData(row.get());
  } else {
    result = dao->updateBookmarkData(key, value);
  }
  if (result != 0) {
    VEXA_LOG(Error, nullptr, L"Failed to store bookmark with error %ld", result);
  } else {
    VEXA_LOG(Debug, nullptr, L"Successfully stored the the bookmark");
  }
  return result;
}

std::int32_t TelemetryUtilsImpl::getBookmarkData(AnyMap& input, AnyMap& output, bool runTime) {
  // Only the key is needed; with runTime false it reads the bookmark, with runTime true the last
  // successful run time.
  if (Engine().commonUtils == nullptr) return kUtilsNoCommonUtils;
  std::string key;
  if (const std::int32_t r =
          ReadRequiredTexts(input, {{"key", L"Invalid arguments : 'key' not found", key}});
      r != kRulesOk) {
    return r;
  }
  tcu::Releasing<tcu::IRuleDAO> dao;
  if (const std::int32_t r = daoOf("RuleDAO", dao); r != kRulesOk) return r;
  std::string text;
  const std::int32_t result = runTime ? dao->getLastSuccessfulRunTime(key, text)
                                      : dao->getBookmarkData(key, text);
  if (result != 0) {
    if (runTime) {
      VEXA_LOG(Error, nullptr, L"Failed to get last successful run time with error %ld", result);
    } else {
      VEXA_LOG(Error, nullptr, L"Failed to get bookmarkdata with error %ld", result);
    }
    return result;
  }
  VEXA_LOG(Debug, nullptr,
           runTime ? L"Successfully get the last successful run time"
                   : L"Successfully get the bookmark");
  // insert keeps an entry already named "result" in output, so a value the caller put there is not
  // replaced.
  output.insert({"result", text});
  return kRulesOk;
}

std::int32_t TelemetryUtilsImpl::setLastSuccessfulRunTime(AnyMap& input) {
  if (Engine().commonUtils == nullptr) return kUtilsNoCommonUtils;
  std::string key;
  if (const std::int32_t r =
          ReadRequiredTexts(input, {{"key", L"Invalid arguments : 'key' not found", key}});
      r != kRulesOk) {
    return r;
  }
  tcu::Releasing<tcu::IRuleDAO> dao;
  if (const std::int32_t r = daoOf("RuleDAO", dao); r != kRulesOk) return r;
  std::string lastRun;
  (void)dao->getLastSuccessfulRunTime(key, lastRun);  // an empty text means "no row"
  std::int32_t result = 0;
  // A row is updated when a last-run time exists; otherwise a new row is inserted holding only the
  // key, with no bookmark.
  if (!lastRun.empty()) {
    result = dao->updateLastSuccessfulRunTime(key);
  } else {
    if (dataObjectFactory_ == nullptr) {
      VEXA_LOG(Error, nullptr, L"Failed to get Sqlite DataObject Factory with error %ld",
               kUtilsNoDataObjectFactory);
      return kUtilsNoDataObjectFactory;
    }
    tcu::IDataObject* object = nullptr;
    if (dataObjectFactory_->createDataObject("ruledata", &object) != 0) object = nullptr;
    tcu::Destroying<tcu::IRuleData> row(tcu::DataAccessAs<tcu::IRuleData>(object));
    if (row == nullptr) {
      VEXA_LOG(Error, nullptr, L"Failed to store data with error %ld", kUtilsNoDaoFactory);
      return kUtilsNoDaoFactory;
    }
    row->setRuleId(key);
    result = dao->insertRuleData(row.get());
  }
  if (result != 0) {
    VEXA_LOG(Error, nullptr,
             L"Failed to set last successful run time to current time with error %ld", result);
  } else {
    VEXA_LOG(Debug, nullptr, L"Successfully set the last successful run time to current time");
  }
  return result;
}

std::int32_t TelemetryUtilsImpl::getContentPath(AnyMap& output) {
  VEXA_LOG(Debug, nullptr, L"Inside TelemetryUtilsImpl::getContentPath");
  // Returns kRulesOk on every path; the wide content folder is stored as UTF-8 under contentPath.
  const std::wstring content = ContentFolder();
  VEXA_LOG(Debug, nullptr, L"reached after strContentDir");
  output.insert({"contentPath", vp::WideToUtf8(content)});
  return kRulesOk;
}

// Unlike the DAO handlers it does not check the common utilities, only the config factory; the
// value comes from Config.xml in the product data folder.
std::int32_t TelemetryUtilsImpl::getConfigValue(AnyMap& input, AnyMap& output) {
  std::string sectionPath, key;
  if (const std::int32_t r = ReadRequiredTexts(
          input, {{"sectionPath", L"Invalid arguments : 'sectionPath' not found", sectionPath},
                  {"key", L"Invalid arguments : 'key' not found", key}});
      r != kRulesOk) {
    return r;
  }
  VEXA_LOG(Debug, nullptr, "sectionPath: %s", sectionPath.c_str());
  VEXA_LOG(Debug, nullptr, "key: %s", key.c_str());
  // Both texts must be non-empty; an empty product data folder then gives kUtilsNoDataFolder
  // before any reader is made.
  if (sectionPath.empty() || key.empty()) return kUtilsInvalidArgument;
  const std::wstring working = tcu::GetProductDataFolder();
  if (working.empty()) return kUtilsNoDataFolder;
  const std::wstring file = vp::JoinPath(working, L"Config.xml");
  if (configFactory_ == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get Config Factory with error %ld", kUtilsNoConfigFactory);
    return kUtilsNoConfigFactory;
  }
  tcu::IConfigReader* reader = nullptr;
  // A non-zero answer forces null, so kUtilsNoConfigReader covers both a failing call and a null
  // reader.
  if (configFactory_->getConfigReader("xml", &reader) != 0) reader = nullptr;
  if (reader == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get xml Config Reader with error %ld",
             kUtilsNoConfigReader);
    return kUtilsNoConfigReader;
  }
  // The reader is destroyed on every path.
  tcu::Destroying<tcu::IConfigReader> owner(reader);
  // A load failure also answers kUtilsNoConfigReader.
  if (reader->load(file.c_str()) != 0) return kUtilsNoConfigReader;
  wchar_t value[kConfigValueCapacity] = {};
  std::uint32_t length = kConfigValueCapacity;
  // Section and key are converted to wide text for the reader; a non-zero answer is returned as it
  // is and logged only at Debug.
  const std::int32_t result = reader->getString(vp::Utf8ToWide(sectionPath).c_str(),
                                                vp::Utf8ToWide(key).c_str(), value, length);
  if (result != 0) {
    VEXA_LOG(Debug, nullptr, L"Failed to get the value of specified config key ");
    return result;
  }
  // The value is returned as UTF-8 under "result", and an existing "result" entry in output is
  // kept.
  const std::string text = vp::WideToUtf8(value);
  VEXA_LOG(Debug, nullptr, "Pushing the result to outParamList %s", text.c_str());
  output.insert({"result", text});
  return kRulesOk;
}

void TelemetryUtilsImpl::getFilesInDir(std::wstring directory, std::list<std::wstring>& names) {
  VEXA_LOG(Debug, nullptr, L"Inside getFilesInDir");
  // A missing path logs and returns with names unchanged, while an existing path that is not a
  // directory throws std::runtime_error.
  if (!vp::PathExists(directory)) {
    VEXA_LOG(Error, nullptr, L"No Directory provided as input");
    return;
  }
  if (!vp::DirectoryExists(directory)) {
    throw std::runtime_error("getFilesInDir: " + vp::WideToUtf8(directory) + " is not a directory");
  }
  std::vector<vp::FoundFile> entries;
  const vp::Result listed = vp::FindFiles(vp::JoinPath(directory, L"*"), entries);
  // A listing with no match counts as an empty folder; any other error throws.
  if (listed == vp::kErrorFileNotFound) return;  // an empty folder
  if (listed != vp::kErrorSuccess) {
    throw std::runtime_error("getFilesInDir: " + vp::WideToUtf8(directory) +
                             " cannot be listed (error " + std::to_string(listed) + ")");
  }
  for (const vp::FoundFile& entry : entries) {
    // Only bare names of entries that are not directories are appended, not full paths, so callers
    // join them with the folder.
    if (!entry.isDirectory) names.push_back(entry.name);
  }
}

// The directory is relative to the temp folder. Each file in it, not counting subfolders, that is
// larger than size bytes is reported under its full UTF-8 path with its size as long. With size
// 1000 and files of 500 and 2000 bytes, only the second appears.
std::int32_t TelemetryUtilsImpl::corvaneLogsSize(AnyMap& input, AnyMap& output) {
  VEXA_LOG(Debug, nullptr, L"Inside corvaneLogsSize");
  const boost::any* directoryValue = Find(input, "directory");
  if (directoryValue == nullptr) {
    VEXA_LOG(Error, nullptr, L"No Directory provided as input");
    return kUtilsInvalidArgument;
  }
  const boost::any* sizeValue = Find(input, "size");
  if (sizeValue == nullptr) {
    VEXA_LOG(Error, nullptr, L"Invalid arguments : 'size' not found");
    return kUtilsInvalidArgument;
  }
  // Values of another type leave this method as boost::bad_any_cast.
  const std::string directory = TextOf(*directoryValue);
  // Requires an unsigned long exactly; script numbers become unsigned long through
  // ScriptNumberToULong, so a size given by a script passes.
  const unsigned long threshold = boost::any_cast<unsigned long>(*sizeValue);
  const std::wstring temp = vp::KnownFolderPath(vp::KnownFolder::Temp);
  if (temp.empty()) return kUtilsNoTempFolder;
  const std::wstring folder = vp::JoinPath(temp, vp::Utf8ToWide(directory));
  std::list<std::wstring> names;
  // A runtime_error from the listing is not caught and leaves this method.
  getFilesInDir(folder, names);
  for (const std::wstring& name : names) {
    const std::wstring path = vp::JoinPath(folder, name);
    VEXA_LOG(Debug, nullptr, L"%s", path.c_str());
    std::uint64_t size = 0;
    // A file gone since the listing has no size: it is left out.
    if (vp::GetFileSize(path, size) != vp::kErrorSuccess) continue;
    // Strictly larger: a file of exactly size bytes is left out.
    if (size > threshold) {
      VEXA_LOG(Debug, nullptr, L"%s", path.c_str());
      output.insert({vp::WideToUtf8(path), static_cast<long>(size)});
    }
  }
  return kRulesOk;
}

std::int32_t TelemetryUtilsImpl::collectionProlog() {
  VEXA_LOG(Debug, nullptr, L"Entered CollectionProlog");
  vp::RegistryKey key;
  // Writes the current time, as the text GetCurrentTimeMsString gives, to
  // szLastCollectionTaskRunTime under the product key. The platform result is returned unchanged,
  // so failures reach the caller as platform error codes rather than rules codes.
  vp::Result result =
      vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, tcu::kProductKeyPath,
                            vp::RegistryAccess::Write, vp::RegistryView::Default, key);
  if (result == vp::kErrorSuccess) {
    // Replaced atomically but not synced on its own: a crash soon after may
    // leave the previous run's time, as a lazily flushed registry would; the
    // key's next durable write takes it to the disk.
    result = key.SetValues({vp::RegistryValueChange::String(L"szLastCollectionTaskRunTime",
                                                            tcu::GetCurrentTimeMsString())},
                           vp::RegistryWrite::Atomic);
  }
  if (result != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Error, result, nullptr,
                    L"Failed to write szLastCollectionTaskRunTime with error %ld", result);
  }
  VEXA_LOG(Debug, nullptr, L"Exiting CollectionProlog");
  return result;
}

// Only logs its entry and exit, and answers kRulesOk.
std::int32_t TelemetryUtilsImpl::collectionEpilog() {
  VEXA_LOG(Debug, nullptr, L"Entered CollectionEpilog");
  VEXA_LOG(Debug, nullptr, L"Exiting CollectionEpilog");
  return kRulesOk;
}

std::int32_t TelemetryUtilsImpl::setActivationState(AnyMap& input) {
  const boost::any* value = Find(input, "value");
  if (value == nullptr) {
    VEXA_LOG(Error, nullptr, L"Invalid input params to the method setActivationState");
    return kUtilsInvalidArgument;
  }
  unsigned long state = 0;
  // Accepts only an unsigned long, which is what script numbers become; a script value of 1 writes
  // bActivated = 1.
  try {
    state = boost::any_cast<unsigned long>(*value);
  } catch (const boost::bad_any_cast& e) {
    VEXA_LOG(Error, nullptr, "%s", e.what());
    return kUtilsInvalidArgument;
  }
  vp::RegistryKey key;
  vp::Result result =
      vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, tcu::kProductKeyPath,
                            vp::RegistryAccess::Write, vp::RegistryView::Default, key);
  if (result == vp::kErrorSuccess) {
    // The value is narrowed to vp::Dword for the write.
    result = key.SetDword(L"bActivated", static_cast<vp::Dword>(state));
  }
  if (result != vp::kErrorSuccess) {
    VEXA_LOG_STATUS(Error, result, nullptr, L"Failed to write bActivated with error %ld", result);
    return result;
  }
  VEXA_LOG(Debug, nullptr, L"setActivationState method Succeeded");
  return kRulesOk;
}

std::int32_t TelemetryUtilsImpl::getCREVersion(AnyMap& output) {
  const std::string version = vp::FormatString("%d.%d.%d.%d", 1, 5, 1, 604);
  VEXA_LOG(Debug, nullptr, "ContentRuleEngine Version is: %s", version.c_str());
  output.insert({"result", version});
  return kRulesOk;
}

std::int32_t TelemetryUtilsImpl::isServiceStopping() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryUtilsImpl::isServiceStopping");
  vp::ServiceStatus status;
  // A failing status query counts as not stopping. A stopping service returns 1, which the script
  // wrapper logs as a failed call and pushes as the code.
  if (vp::QueryServiceStatus(kVexalisServiceName, status) == vp::kErrorSuccess &&
      status.currentState == vp::kServiceStopPending) {
    VEXA_LOG(Warning, nullptr, L"Exiting collection as service is going down");
    return 1;
  }
  return kRulesOk;
}

std::int32_t TelemetryUtilsImpl::invokeLibraryAPI(AnyMap& input) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryUtilsImpl::invokeLibraryAPI");
  std::string libraryPath, methodName;
  std::int32_t argCount = 0;
  // libpath and methodName must be text, and argCount is read through getIntegerArgument; a
  // bad_any_cast from either step is caught and answers kUtilsInvalidArgument.
  if (const std::int32_t r = ReadRequiredTexts(
          input, {{"libpath", L"Invalid arguments : 'libPath' not found", libraryPath},
                  {"methodName", L"Invalid arguments : 'methodName' not found", methodName}});
      r != kRulesOk) {
    return r;
  }
  try {
    const boost::any* count = Find(input, "argCount");
    if (count == nullptr) {
      VEXA_LOG(Error, nullptr, L"Invalid arguments : 'argCount' not found");
      return kUtilsInvalidArgument;
    }
    argCount = getIntegerArgument(*count);
  } catch (const boost::bad_any_cast& e) {
    VEXA_LOG(Error, nullptr, "%s", e.what());
    return kUtilsInvalidArgument;
  }
  if (libraryPath.empty() || methodName.empty()) return kUtilsInvalidArgument;

  vp::ModuleHandle module;
  // Only a library that LoadSignedLibrary accepts is used; otherwise the answer is
  // kUtilsSignatureCheckFailed, and a missing export gives kUtilsExportMissing.
  if (!LoadSignedLibrary(vp::Utf8ToWide(libraryPath), module)) return kUtilsSignatureCheckFailed;
  void* address = module->GetExport(methodName.c_str());
  if (address == nullptr) return kUtilsExportMissing;
  // With argCount 0, the export is called as a function taking nothing and returning nothing, and
  // no arg entries are read.
  if (argCount == 0) {
    reinterpret_cast<void (*)()>(address)();
    return kRulesOk;
  }
  ArgumentList args;
  // Looks up arg1, arg2, ... in order, keeping pointers into input, and stops at the first absent
  // one. With argCount 2 and only arg1 present, one value is collected and the call ends in
  // kUtilsArgumentMissing.
  for (std::int32_t position = 1; position <= argCount; ++position) {
    char name[32];
    vp::Format(name, sizeof name, "%s%d", "arg", position);
    const boost::any* value = Find(input, name);
    if (value == nullptr) break;  // the count can no longer be met
    args.push_back(value);
  }
  // A negative count collects nothing and also gives kUtilsArgumentMissing.
  if (argCount < 0 || static_cast<std::size_t>(argCount) != args.size()) {
    return kUtilsArgumentMissing;
  }
  // Only one or two arguments have invokers; a larger count whose arguments are all present still
  // answers kUtilsNotSupported.
  if (argCount == 1) return invokeFunction1(args, address);
  if (argCount == 2) return invokeFunction2(args, address);
  return kUtilsNotSupported;
}

// Deletes client data older than days through the client DAO. days is narrowed to unsigned for the
// call, and the DAO's code is returned after logging.
std::int32_t TelemetryUtilsImpl::deleteOldClientData(unsigned long days) {
  if (Engine().commonUtils == nullptr) return kUtilsNoCommonUtils;
  tcu::Releasing<tcu::IClientDAO> clientDao;
  if (const std::int32_t r = daoOf("ClientDAO", clientDao); r != kRulesOk) return r;
  const std::int32_t result =
      clientDao->deleteClientDataOlderThan(static_cast<unsigned>(days));
  if (result != 0) {
    VEXA_LOG(Error, nullptr, L"Failed to delete old records from ClientData table with error %ld",
             result);
  } else {
    VEXA_LOG(Debug, nullptr, L"Successfully checked and deleted old records from ClientData table");
  }
  return result;
}

}  // namespace Telemetry
