// "stocksystemprop": the time, the processor count, the local users, and four
// file and environment methods, without WMI.
#include <unistd.h>

#include <boost/any.hpp>
#include <cstdio>

#include "HostInfo.h"
#include "common/stricmp.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

using TelemetryCommonUtils::_stricmp;

// A script's path text as a path: its bytes, valid UTF-8 or not, name the file
// (the mapping the log search uses too). A NUL has no place in a path; the
// system would see only the text before it.
bool PathFromScript(const std::string& source, std::wstring& path) {
  if (source.find('\0') != std::string::npos) return false;
  path = vp::BytesToWidePath(source);
  return true;
}

// Seconds since 1970 followed by the milliseconds as three digits: one text
// of digits that orders as the times do.
std::string SystemTimeText() {
  const vp::SystemTime utc = vp::UtcTime();
  // For example, with a day count of 1 and a time of 00:00:01.500, seconds is 86400 + 1 = 86401
  // and the text is "86401500".
  const std::int64_t seconds = vp::DaysFromCivil(utc.year, utc.month, utc.day) * 86400 +
                               utc.hour * 3600 + utc.minute * 60 + utc.second;
  char buffer[40];
  // %03u pads the milliseconds, so 7 ms becomes "007" and every text has exactly three trailing
  // digits; the % 1000 keeps a larger value from adding a fourth digit.
  std::snprintf(buffer, sizeof buffer, "%lld%03u", static_cast<long long>(seconds),
                static_cast<unsigned>(utc.milliseconds % 1000));
  return buffer;
}

class StockSystemPropertyImpl final : public IScriptableServiceObject {
 public:
  const char* getClassName() override { return "stocksystemprop"; }

  // "property" is required. Without "api", only sysprop::systemtime is answered. An api matching
  // neither name pushes nothing, so the answer then depends only on what output already holds when
  // CollectionResult checks it.
  std::int32_t getProperty(AnyMap& input, AnyList& output) override {
    std::string property, api;
    if (!ReadText(input, "property", property)) {
      VEXA_LOG(Error, nullptr, "No property provided as input");
      return kHostNoProperty;
    }
    if (!ReadText(input, "api", api)) {
      // Names are compared without regard to case, here and in every _stricmp below.
      if (_stricmp(property.c_str(), "sysprop::systemtime") != 0) {
        VEXA_LOG(Error, nullptr, "Property %s Not supported", property.c_str());
        return kHostPropertyNotSupported;
      }
      output.push_back(SystemTimeText());
    } else if (_stricmp(api.c_str(), "getsysteminfo") == 0) {
      VEXA_LOG(Debug, nullptr, "Entering getsysteminfo");
      ProcessorCount(input, property, output);
    } else if (_stricmp(api.c_str(), "getuserinfo") == 0) {
      VEXA_LOG(Debug, nullptr, "Entering user info");
      LocalUsers(property, output);
    }
    return CollectionResult(output);
  }

  std::int32_t setProperty(AnyMap&, AnyList&) override { return kPluginNotSupported; }

  // Method names are matched without regard to case; any other name gives kPluginNotSupported.
  std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) override {
    if (_stricmp(method, "expandenvironmentstrings") == 0) return ExpandEnvStrings(input, output);
    if (_stricmp(method, "getfilestat") == 0) return GetFileStat(input, output);
    if (_stricmp(method, "getfileattr") == 0) return GetFileAttr(input, output);
    if (_stricmp(method, "enumfiles") == 0) return enumFiles(input, output);
    return kPluginNotSupported;
  }

  void release() override { delete this; }

 private:
  // The destructor is private, so an instance cannot live on the stack and can only end through
  // release.
  ~StockSystemPropertyImpl() = default;

  // The property must be processorcount; otherwise nothing is pushed and getProperty reports
  // kHostNothingCollected.
  static void ProcessorCount(const AnyMap& input, const std::string& property, AnyList& output) {
    std::string names;
    (void)ReadText(input, "propertynames", names);  // optional
    if (_stricmp(property.c_str(), "processorcount") != 0) {
      VEXA_LOG(Error, nullptr, "Property %s Not supported", property.c_str());
      return;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure; that case, and a count of 0, are both reported as 1
    // processor.
    const unsigned long count = online > 0 ? static_cast<unsigned long>(online) : 1;
    // With propertynames "cpus" and 8 processors the output gets the map {"cpus": 8}; without
    // propertynames it gets the bare 8.
    if (!names.empty()) {
      output.push_back(AnyMap{{names, count}});
    } else {
      output.push_back(count);
    }
  }

  static void LocalUsers(const std::string& property, AnyList& output) {
    if (_stricmp(property.c_str(), "localusers") != 0) {
      VEXA_LOG(Error, nullptr, "Property %s Not supported", property.c_str());
      return;
    }
    // resume carries the enumeration position from one call to the next, starting at 0 for the
    // first page.
    vp::Dword resume = 0;
    while (true) {
      std::vector<std::string> page;
      const vp::Dword status = vp::NetUserEnumNormalAccounts(page, resume);
      // Any status other than success or kErrorMoreData ends the loop with a log entry, but names
      // from earlier pages stay in output.
      if (status != vp::kErrorSuccess && status != vp::kErrorMoreData) {
        VEXA_LOG(Error, nullptr, "A system error has occurred: %d\n", static_cast<int>(status));
        return;
      }
      for (std::string& name : page) output.push_back(std::move(name));
      // Only kErrorMoreData asks for another page; success means this was the last one.
      if (status != vp::kErrorMoreData) return;
    }
  }

  // A missing "source" gives kHostInvalidArgument. A "source" that is not text makes ReadText
  // throw, and that is caught below with the same code.
  static std::int32_t ExpandEnvStrings(const AnyMap& input, AnyMap& output) {
    try {
      std::string source;
      if (!ReadText(input, "source", source)) {
        VEXA_LOG(Error, nullptr,
                 "StockSystemPropertyImpl::ExpandEnvStrings returned Invalid arguments");
        return kHostInvalidArgument;
      }
      // The whole expansion, however long; the text is often a path, so bytes
      // that are not UTF-8 come back as they went in.
      output.emplace("result", vp::WidePathToBytes(
                                   vp::ExpandEnvironmentStrings(vp::BytesToWidePath(source))));
      return 0;
    } catch (const boost::bad_any_cast& e) {
      VEXA_LOG(Error, nullptr,
               "Bad any-cast in StockSystemPropertyImpl::ExpandEnvStrings with exception %s",
               e.what());
      return kHostInvalidArgument;
    }
  }

  // An empty statname, a source containing a NUL, or a path that does not exist all give
  // kHostInvalidArgument. A failed stat gives kHostStatFailed.
  static std::int32_t GetFileStat(const AnyMap& input, AnyMap& output) {
    try {
      std::string source, statName;
      if (!ReadText(input, "source", source) || !ReadText(input, "statname", statName)) {
        VEXA_LOG(Error, nullptr, "StockSystemPropertyImpl::GetFileStat returned Invalid arguments");
        return kHostInvalidArgument;
      }
      std::wstring path;
      if (!PathFromScript(source, path) || !vp::PathExists(path) || statName.empty()) {
        VEXA_LOG(Debug, nullptr,
                 "StockSystemPropertyImpl::GetFileStat could not retrive the file stats for %s",
                 source.c_str());
        return kHostInvalidArgument;
      }
      vp::FileStat64 stat;
      if (vp::GetFileStat64(path, stat) != vp::kErrorSuccess) {
        VEXA_LOG(Debug, nullptr,
                 "StockSystemPropertyImpl::GetFileStat could not retrive the file stats for %s",
                 source.c_str());
        return kHostStatFailed;
      }
      // Each field is returned as decimal text. An unknown statname still returns 0, but output
      // then has no "result" key.
      const char* name = statName.c_str();
      if (_stricmp(name, "lastaccesstime") == 0) {
        output.emplace("result", std::to_string(stat.lastAccessTime));
      } else if (_stricmp(name, "lastmodifiedtime") == 0) {
        output.emplace("result", std::to_string(stat.lastModifiedTime));
      } else if (_stricmp(name, "creationtime") == 0) {
        output.emplace("result", std::to_string(stat.creationTime));
      } else if (_stricmp(name, "size") == 0) {
        output.emplace("result", std::to_string(stat.size));
      }
      return 0;
    } catch (const boost::bad_any_cast& e) {
      VEXA_LOG(Error, nullptr,
               "Bad any-cast in StockSystemPropertyImpl::GetFileStat with exception %s", e.what());
      return kHostInvalidArgument;
    }
  }

  static std::int32_t GetFileAttr(const AnyMap& input, AnyMap& output) {
    try {
      std::string source;
      if (!ReadText(input, "source", source)) {
        VEXA_LOG(Error, nullptr, "StockSystemPropertyImpl::GetFileAttr returned Invalid arguments");
        return kHostInvalidArgument;
      }
      std::wstring path;
      if (source.empty() || !PathFromScript(source, path)) {
        VEXA_LOG(Error, nullptr, "StockSystemPropertyImpl::GetFileAttr Invalid param");
        return kHostInvalidArgument;
      }
      vp::Dword attributes = vp::kInvalidFileAttributes;
      // A missing file answers kInvalidFileAttributes, which is the result.
      (void)vp::GetFileAttributes(path, attributes);
      // The attribute word is returned as a number, so a caller must compare it with the
      // invalid-attributes value itself to tell that a file is missing.
      output.emplace("result", static_cast<unsigned long>(attributes));
      return 0;
    } catch (const boost::bad_any_cast& e) {
      VEXA_LOG(Error, nullptr,
               "Bad any-cast in StockSystemPropertyImpl::GetFileAttr with exception %s", e.what());
      return kHostInvalidArgument;
    }
  }

  // source is a search pattern, not a single path, and is handed to the file search as it stands.
  static std::int32_t enumFiles(const AnyMap& input, AnyMap& output) {
    try {
      std::string source;
      if (!ReadText(input, "source", source)) {
        VEXA_LOG(Error, nullptr, "StockSystemPropertyImpl::enumFiles returned Invalid arguments");
        return kHostInvalidArgument;
      }
      std::wstring pattern;
      if (source.empty() || !PathFromScript(source, pattern)) {
        VEXA_LOG(Error, nullptr, "StockSystemPropertyImpl::enumFiles Invalid param");
        return kHostInvalidArgument;
      }
      std::vector<vp::FoundFile> found;
      // Any status other than success gives kHostNoMatch, and output is left without a "result"
      // key.
      if (vp::FindFirstFileEntries(pattern, found) != vp::kErrorSuccess) {
        return kHostNoMatch;
      }
      // Each name as its bytes, so that it reaches the file again.
      std::string names;
      // Every name is followed by a comma, so two entries give "a.txt,b.txt," and a caller
      // splitting the text sees an empty last piece.
      for (const vp::FoundFile& entry : found) names += vp::WidePathToBytes(entry.name) + ",";
      output.emplace("result", names);
      return 0;
    } catch (const boost::bad_any_cast& e) {
      VEXA_LOG(Error, nullptr,
               "Bad any-cast in StockSystemPropertyImpl::enumFiles with exception %s", e.what());
      return kHostInvalidArgument;
    }
  }
};

}  // namespace

// The caller owns the new object and must end it with release, since the destructor is private.
IScriptableServiceObject* NewStockSystemProperty() { return new StockSystemPropertyImpl(); }

}  // namespace Telemetry
