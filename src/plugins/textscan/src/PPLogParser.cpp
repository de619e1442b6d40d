// "pplogparser": searches the log files of an installed product and returns
// the hits with a bookmark the next run continues from.
#include "PPLogParser.h"

#include <algorithm>
#include <exception>
#include <regex>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "CREPlugin/PluginKit.h"
#include "PatternBudget.h"
#include "TextLogParser.h"
#include "TextScanLog.h"
#include "WidePath.h"
#include "common/owned.h"
#include "common/stricmp.h"
#include "platform/log_files.h"
#include "platform/text.h"

namespace Telemetry {

namespace {

constexpr char kLastLineMarker[] = "{pplog_lastline:";
constexpr char kModifiedMarker[] = ",pplog_lastmodified:";

struct LogFile {
  std::string searched;  // the path the search opens (a link's target)
  std::string reported;  // the path the entry names
  std::int64_t modified = 0;
};

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// A regular file, or a link whose target is a regular file in `folder`.
bool Resolve(const std::string& path, const vexa::platform::FolderEntry& entry,
             const std::string& folder, LogFile& out) {
  out.reported = path;
  if (entry.kind == vexa::platform::EntryKind::kRegular) {
    out.searched = path;
    out.modified = entry.lastWriteSeconds;
    return true;
  }
  if (entry.kind != vexa::platform::EntryKind::kLink) return false;
  std::string target;
  std::string canonicalFolder;
  if (vexa::platform::ResolvePathBytes(path, target) != 0 ||
      vexa::platform::ResolvePathBytes(folder, canonicalFolder) != 0) {
    return false;
  }
  const std::size_t slash = target.rfind('/');
  const std::string targetFolder = slash == 0 ? "/" : target.substr(0, slash);
  if (targetFolder != canonicalFolder) return false;
  vexa::platform::FolderEntry targetEntry;
  if (vexa::platform::StatPathBytes(target, targetEntry) != 0 ||
      targetEntry.kind != vexa::platform::EntryKind::kRegular) {
    return false;
  }
  out.searched = target;
  out.modified = targetEntry.lastWriteSeconds;
  return true;
}

std::int64_t ParseTime(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

template <typename T>
bool ReadKey(AnyMap& input, const char* key, T& out) {
  const auto it = input.find(key);
  if (it == input.end()) return false;
  out = boost::any_cast<T>(it->second);  // another type throws
  return true;
}

std::int32_t CollectLogsInner(AnyMap& input, AnyMap& output, SearchClock::time_point deadline) {
  VEXA_LOG(Debug, nullptr, L"Inside PPLogParserImpl::CollectLogs method");
  std::string pp, filepath, keyword, bookmark;
  unsigned long linesBefore = 0, linesAfter = 0, maxOccur = 0, maxSize = 2048;
  bool matchCase = false, regex = false, multiline = false;
  try {
    if (!ReadKey(input, "pp", pp)) {
      VEXA_LOG(Error, nullptr, L"Invalid arguments : 'pp' not found");
      return kLogInvalidParams;
    }
    if (!ReadKey(input, "filepath", filepath)) {
      VEXA_LOG(Error, nullptr, L"Invalid arguments : 'filepath' not found");
      return kLogInvalidParams;
    }
    if (!ReadKey(input, "searchkeyword", keyword)) {
      VEXA_LOG(Error, nullptr, L"Invalid arguments : 'searchkeyword' not found");
      return kLogInvalidParams;
    }
    ReadKey(input, "linesbefore", linesBefore);
    ReadKey(input, "linesafter", linesAfter);
    ReadKey(input, "maxoccur", maxOccur);
    ReadKey(input, "maxsize", maxSize);
    ReadKey(input, "matchcase", matchCase);
    ReadKey(input, "bRegEx", regex);
    ReadKey(input, "bMultiline", multiline);
    ReadKey(input, "bookmark", bookmark);
  } catch (const boost::bad_any_cast& e) {
    VEXA_LOG(Error, nullptr, "%s", e.what());
    return kLogInvalidParams;
  }
  VEXA_LOG(Debug, nullptr, "filepath : %s ", filepath.c_str());
  VEXA_LOG(Debug, nullptr, "searchkeyword : %s ", keyword.c_str());
  VEXA_LOG(Debug, nullptr, "linesbefore : %lu", linesBefore);
  VEXA_LOG(Debug, nullptr, "linesafter : %lu", linesAfter);
  VEXA_LOG(Debug, nullptr, "maxoccur : %lu", maxOccur);
  VEXA_LOG(Debug, nullptr, "Bookmark : %s", bookmark.c_str());
  VEXA_LOG(Debug, nullptr, regex ? "bRegex : true" : "bRegex : false");
  VEXA_LOG(Debug, nullptr, multiline ? "bMultiline : true" : "bMultiline : false");

  if (pp.empty() || keyword.empty() || filepath.empty() || IsBlank(keyword)) {
    VEXA_LOG(Error, nullptr, L"one or more parameters are empty");
    return kLogInvalidParams;
  }
  // A complete path starts at the root. "filepath" is script text: "\" in
  // its name part is a regular-expression escape, not a separator.
  if (filepath[0] != '/') {
    VEXA_LOG(Error, nullptr, L"Invalid PPLog filepath expression");
    return kLogInvalidParams;
  }
  const std::size_t slash = filepath.rfind('/');
  const std::string folder = slash == 0 ? "/" : filepath.substr(0, slash);
  const std::string fileName = filepath.substr(slash + 1);
  VEXA_LOG(Debug, nullptr, "Log Dir: %s", folder.c_str());
  VEXA_LOG(Debug, nullptr, "Log FileName: %s", fileName.c_str());
  if (folder.empty() || fileName.empty() || IsBlank(fileName)) {
    VEXA_LOG(Error, nullptr, L"Invalid PPLog filepath expression");
    return kLogInvalidParams;
  }

  std::vector<LogFile> files;
  const std::string folderPrefix = folder == "/" ? "/" : folder + "/";
  if (fileName.find_first_of("*?") == std::string::npos) {
    vexa::platform::FolderEntry entry;
    LogFile file;
    if (vexa::platform::StatPathBytes(filepath, entry) == 0 &&
        Resolve(filepath, entry, folder, file)) {
      files.push_back(file);
    }
  } else {
    // An invalid pattern raises std::regex_error out of the method, as callers expect.
    const NamePattern pattern(BytesToWidePath(fileName));
    std::vector<vexa::platform::FolderEntry> entries;
    if (vexa::platform::ListFolderBytes(folder, entries) != 0) {
      VEXA_LOG(Error, nullptr, L"Log file path(s) not found or not matched");
      return kLogNoFiles;
    }
    try {
      for (const auto& entry : entries) {
        if (entry.kind == vexa::platform::EntryKind::kDirectory) continue;
        if (!pattern.Matches(BytesToWidePath(entry.name), deadline)) continue;
        LogFile file;
        if (Resolve(folderPrefix + entry.name, entry, folder, file)) files.push_back(file);
      }
    } catch (const BudgetExceeded&) {
      // Nothing was searched yet: the bookmark stays as it came.
      VEXA_LOG(Error, nullptr, "The file-name pattern %s ran out of its time budget; no file searched",
               fileName.c_str());
      output["result"] = AnyList{AnyMap{{"bookmark", bookmark}}};
      return kLogTimeBudget;
    }
  }
  if (files.empty()) {
    VEXA_LOG(Error, nullptr, L"Log file path(s) not found or not matched");
    return kLogNoFiles;
  }
  std::int64_t newest = files.front().modified;
  for (const LogFile& file : files) newest = std::max(newest, file.modified);

  std::string lastLine;
  std::string timeText;
  bool haveLastLine = false;
  bool haveTime = false;
  const std::size_t lineAt = bookmark.find(kLastLineMarker);
  // The last line may itself hold the marker text: the time follows the last one.
  const std::size_t timeAt = bookmark.rfind(kModifiedMarker);
  if (lineAt != std::string::npos && timeAt != std::string::npos &&
      timeAt >= lineAt + sizeof(kLastLineMarker) - 1) {
    lastLine = bookmark.substr(lineAt + sizeof(kLastLineMarker) - 1,
                               timeAt - lineAt - (sizeof(kLastLineMarker) - 1));
    haveLastLine = true;
    const std::size_t from = timeAt + sizeof(kModifiedMarker) - 1;
    timeText = from < bookmark.size() ? bookmark.substr(from, bookmark.size() - from - 1) : "";
    haveTime = true;
  }
  std::int64_t continued = 0;
  if (haveTime) {
    const std::int64_t bookmarkTime = ParseTime(timeText);
    files.erase(
        std::remove_if(files.begin(), files.end(),
                       [bookmarkTime](const LogFile& f) { return f.modified <= bookmarkTime; }),
        files.end());
    if (files.empty()) {
      VEXA_LOG(Debug, nullptr, L"No Files got modified after the bookmark");
      return kLogNothingNew;
    }
    continued = files.front().modified;
    for (const LogFile& file : files) continued = std::min(continued, file.modified);
  }

  using TelemetryCommonUtils::Owned;
  const Owned<ITelemetryLogParserFactory, &ITelemetryLogParserFactory::Release> factory(
      new TelemetryLogParserFactory());
  ITelemetryLogParser* made = nullptr;
  const bool created = factory->CreateLogParser(L"TEXT", &made) == 0;
  const Owned<ITelemetryLogParser, &ITelemetryLogParser::Release> parser(made);
  if (!created || parser == nullptr) {
    VEXA_LOG(Debug, nullptr, L"Failed to get TextLogParser");
    return kLogNotSupported;
  }

  AnyList list;
  std::int32_t running = 0;
  std::wstring newLastLine;
  const std::wstring wideKeyword = vexa::platform::Utf8ToWide(keyword);
  std::int64_t bookmarkTime = newest;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const LogFile& file = files[index];
    // Declared in this order, the parameters go back before the result.
    const Owned<ISearchResult, &ISearchResult::Destroy> result(new SearchResult());
    const Owned<ISearchParams, &ISearchParams::Destroy> params(new TextParams());
    params->SetFilePath(BytesToWidePath(file.searched).c_str());
    params->SetSearchKeyword(wideKeyword.c_str());
    params->SetLinesBefore(linesBefore);
    params->SetLinesAfter(linesAfter);
    params->SetMaxOccur(maxOccur);
    params->SetMatchCase(matchCase);
    params->SetRegEx(regex);
    params->SetMultiline(multiline);
    params->SetMaxSize(maxSize);
    const bool continues = haveLastLine && haveTime && file.modified == continued;
    params->SetSearchBookmark(continues ? vexa::platform::Utf8ToWide(lastLine).c_str() : L"");
    const std::int32_t code = parser->CollectLogs(params.get(), result.get());
    if (code == kLogTimeBudget) {
      // Stop here, keeping what was found. The bookmark goes back to just
      // before the oldest file not finished, so the next run searches it
      // again from where this run began it.
      std::int64_t oldest = file.modified;
      for (std::size_t k = index; k < files.size(); ++k) oldest = std::min(oldest, files[k].modified);
      bookmarkTime = oldest - 1;
      newLastLine = haveLastLine && haveTime && oldest == continued
                        ? vexa::platform::Utf8ToWide(lastLine)
                        : std::wstring();
      VEXA_LOG(Error, nullptr, "The search ran out of its time budget in %s; %u file(s) not searched",
               file.reported.c_str(), static_cast<unsigned>(files.size() - index));
      running = code;
      break;
    }
    if (code == 0 || code == kLogNoHit || code == kLogTooLarge || code == kLogFileTooLarge) {
      if (file.modified == newest) newLastLine = result->GetNewBookmark();
    }
    if (code == 0) {
      const int count = result->GetLineCount();
      if (count > 0) {
        VEXA_LOG(Debug, nullptr, L"Pushing the pSearchResult into the outParamList");
        AnyList lines;
        result->ResetCursor();
        for (int i = 0; i < count; ++i) {
          lines.push_back(AnyMap{{"log", vexa::platform::WideToUtf8(result->GetNextLine())}});
        }
        list.push_back(AnyMap{{"lines", lines}, {"pp", pp}, {"file", file.reported}});
      }
    } else if (code == kLogNoHit || code == kLogTooLarge || code == kLogFileTooLarge) {
      // Reported in the list; an earlier file's failure still stands.
      list.push_back(
          AnyMap{{"result", static_cast<long>(code)}, {"pp", pp}, {"file", file.reported}});
    } else {
      VEXA_LOG(Error, nullptr, L"CollectLogs Failed with %ld", static_cast<long>(code));
      running = code;
    }
  }
  const std::string newBookmark = kLastLineMarker + vexa::platform::WideToUtf8(newLastLine) +
                                  kModifiedMarker +
                                  std::to_string(static_cast<std::uint32_t>(bookmarkTime)) + "}";
  VEXA_LOG(Debug, nullptr, "Updated Bookmark : %s", newBookmark.c_str());
  list.push_back(AnyMap{{"bookmark", newBookmark}});
  output["result"] = list;
  return running;
}

}  // namespace

const char* PPLogParserImpl::getClassName() { return "pplogparser"; }

std::int32_t PPLogParserImpl::getProperty(AnyMap&, AnyList&) { return kPluginNotSupported; }

std::int32_t PPLogParserImpl::setProperty(AnyMap&, AnyList&) { return kPluginNotSupported; }

std::int32_t PPLogParserImpl::invokeMethod(const char* method, AnyMap& input, AnyMap& output) {
  if (TelemetryCommonUtils::_stricmp(method, "collectlogs") != 0) return kPluginNotSupported;
  return CollectLogs(input, output);
}

std::int32_t PPLogParserImpl::CollectLogs(AnyMap& input, AnyMap& output) {
  return CollectLogsWithin(input, output, kPatternBudget);
}

std::int32_t CollectLogsWithin(AnyMap& input, AnyMap& output, std::chrono::milliseconds budget) {
  const SearchClock::time_point deadline = SearchClock::now() + budget;
  const ScopedSearchDeadline scope(deadline);
  return CollectLogsInner(input, output, deadline);
}

void PPLogParserImpl::release() { delete this; }

}  // namespace Telemetry
