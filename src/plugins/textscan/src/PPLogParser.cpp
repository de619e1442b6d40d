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
#include "platform/bytes.h"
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

// What follows the time in the bookmark of a call that stopped early:
// "@", the offset in the file it stopped in (the last line ends there) and
// the digest that tells that file ("." and 16 digits), then "#" and the hexadecimal name of that file when files of the same time
// were searched before it. A reader that takes only the time's digits sees
// the bookmark it always did.
struct StopCursor {
  bool haveOffset = false;
  std::string offset;  // decimal digits
  bool haveName = false;
  std::string name;  // the file name's bytes
};

// Whether text[at] is "." followed by 16 lower-case hexadecimal digits.
template <typename Text>
bool IsDigest(const Text& text, std::size_t at) {
  if (at + 17 > text.size() || text[at] != '.') return false;
  for (std::size_t i = at + 1; i < at + 17; ++i) {
    const auto c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

StopCursor ParseStopCursor(const std::string& text) {
  StopCursor cursor;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i < text.size() && text[i] == '@') {
    const std::size_t from = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // At most 18 digits (any offset a file can have), "." and the 16 digits
    // of the digest that tells that file.
    if (i > from && i - from <= 18 && IsDigest(text, i)) {
      cursor.haveOffset = true;
      cursor.offset = text.substr(from, i + 17 - from);
      i += 17;
    }
  }
  if (i < text.size() && text[i] == '#') {
    cursor.haveName = vexa::platform::HexDecode(text.substr(i + 1), cursor.name) && !cursor.name.empty();
  }
  return cursor;
}

// The name part of a path.
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A search that stopped part-way returns its last line with "@", the offset
// after it and the file's digest; false for any other bookmark.
bool SplitResumeBookmark(const std::wstring& bookmark, std::wstring& line, std::wstring& offset) {
  const std::size_t at = bookmark.rfind(L"\n@");
  if (at == std::wstring::npos) return false;
  std::size_t i = at + 2;
  while (i < bookmark.size() && bookmark[i] >= L'0' && bookmark[i] <= L'9') ++i;
  if (i == at + 2 || i - (at + 2) > 18 || !IsDigest(bookmark, i) || i + 17 != bookmark.size()) {
    return false;
  }
  line = bookmark.substr(0, at + 1);
  offset = bookmark.substr(at + 2);
  return true;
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
  const StopCursor cursor = haveTime ? ParseStopCursor(timeText) : StopCursor();
  std::int64_t continued = 0;
  if (haveTime) {
    const std::int64_t bookmarkTime = ParseTime(timeText);
    // Files of the stop's time named before the file it stopped at were
    // searched to their end by the run that stopped.
    const auto finished = [&](const LogFile& f) {
      return f.modified <= bookmarkTime ||
             (cursor.haveName && f.modified == bookmarkTime + 1 && FileName(f.reported) < cursor.name);
    };
    files.erase(std::remove_if(files.begin(), files.end(), finished), files.end());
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

  // Oldest first (the listing's order among equal times), so a call that
  // runs out of time leaves every file it finished before the bookmark it
  // returns and every file it did not behind it. The entries keep the
  // listing's order.
  std::vector<std::size_t> order(files.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&files](std::size_t a, std::size_t b) {
    return files[a].modified < files[b].modified;
  });
  std::vector<boost::any> entries(files.size());
  std::vector<std::int32_t> codes(files.size(), 0);
  const std::wstring wideKeyword = vexa::platform::Utf8ToWide(keyword);
  // Where a run that stopped part-way goes on: every file is offered it, and
  // only the file holding that line at that offset takes it up.
  const bool resumable = haveLastLine && cursor.haveOffset && !lastLine.empty() &&
                         lastLine.back() == '\n';
  std::wstring newLastLine;
  std::string stopText;  // what follows the time when the call stopped
  std::int64_t bookmarkTime = newest;
  bool stopped = false;
  for (std::size_t k = 0; k < order.size() && !stopped; ++k) {
    const LogFile& file = files[order[k]];
    const auto stopBefore = [&](const std::wstring& line, const std::string& offset) {
      // Files of this time searched already must not be searched again.
      bool tie = false;
      for (std::size_t d = 0; d < k; ++d) tie = tie || files[order[d]].modified == file.modified;
      bookmarkTime = file.modified - 1;
      newLastLine = line;
      stopText = (offset.empty() ? "" : "@" + offset) +
                 (tie ? "#" + vexa::platform::HexEncode(FileName(file.reported)) : "");
      stopped = true;
    };
    // This file not begun (or not got anywhere in): the next run begins it
    // where this one did.
    const auto stopUnbegun = [&] {
      const bool sameStart = haveLastLine && haveTime && file.modified == continued;
      stopBefore(sameStart ? vexa::platform::Utf8ToWide(lastLine) : std::wstring(),
                 sameStart && resumable ? cursor.offset : std::string());
    };
    if (k > 0 && SearchClock::now() > deadline) {
      stopUnbegun();
      VEXA_LOG(Warning, nullptr,
               "The search ran out of its time budget before %s; %u file(s) left for the next run",
               file.reported.c_str(), static_cast<unsigned>(order.size() - k));
      break;
    }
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
    std::string fileBookmark;
    if (resumable) {
      fileBookmark = lastLine + "@" + cursor.offset;
    } else if (haveLastLine && haveTime && file.modified == continued) {
      fileBookmark = lastLine;
    }
    params->SetSearchBookmark(vexa::platform::Utf8ToWide(fileBookmark).c_str());
    std::int32_t code = parser->CollectLogs(params.get(), result.get());
    if (code == kLogTimeBudget) {
      std::wstring line, offset;
      if (!SplitResumeBookmark(result->GetNewBookmark(), line, offset)) {
        stopUnbegun();
        VEXA_LOG(Error, nullptr,
                 "The search ran out of its time budget in %s; %u file(s) not searched",
                 file.reported.c_str(), static_cast<unsigned>(order.size() - k));
        break;
      }
      // Stopped part-way: what it found is kept, the next run goes on from there.
      stopBefore(line, vexa::platform::WideToUtf8(offset));
      VEXA_LOG(Warning, nullptr,
               "The search ran out of its time budget part-way through %s; the next run goes on from there",
               file.reported.c_str());
      result->ResetCursor();
      const bool exceeded =
          result->GetLineCount() == 1 && result->GetNextLine() == L"Grep size exceeded";
      code = exceeded ? kLogTooLarge : result->GetLineCount() == 0 ? kLogNoHit : 0;
    } else if (code == 0 || code == kLogNoHit || code == kLogTooLarge || code == kLogFileTooLarge) {
      if (file.modified == newest) newLastLine = result->GetNewBookmark();
    }
    codes[order[k]] = code;
    if (code == 0) {
      const int count = result->GetLineCount();
      if (count > 0) {
        VEXA_LOG(Debug, nullptr, L"Pushing the pSearchResult into the outParamList");
        AnyList lines;
        result->ResetCursor();
        for (int i = 0; i < count; ++i) {
          lines.push_back(AnyMap{{"log", vexa::platform::WideToUtf8(result->GetNextLine())}});
        }
        entries[order[k]] = AnyMap{{"lines", lines}, {"pp", pp}, {"file", file.reported}};
      }
    } else if (code == kLogNoHit || code == kLogTooLarge || code == kLogFileTooLarge) {
      entries[order[k]] =
          AnyMap{{"result", static_cast<long>(code)}, {"pp", pp}, {"file", file.reported}};
    } else {
      VEXA_LOG(Error, nullptr, L"CollectLogs Failed with %ld", static_cast<long>(code));
    }
  }
  AnyList list;
  std::int32_t running = 0;
  for (std::size_t index = 0; index < files.size(); ++index) {
    if (!entries[index].empty()) list.push_back(entries[index]);
    // Reported in the list; an earlier file's failure still stands.
    const std::int32_t code = codes[index];
    if (code != 0 && code != kLogNoHit && code != kLogTooLarge && code != kLogFileTooLarge) {
      running = code;
    }
  }
  // A file that failed keeps its code: the caller keeps its bookmark and the
  // next run tries that file again.
  if (stopped && running == 0) running = kLogTimeBudget;
  // The low 32 bits, unsigned; the time just before a file of time 0 that a
  // call stopped at is -1 (as an unsigned 4294967295 it would pass over
  // every file from then on).
  const std::string timeDigits = bookmarkTime < 0
                                     ? std::to_string(bookmarkTime)
                                     : std::to_string(static_cast<std::uint32_t>(bookmarkTime));
  const std::string newBookmark = kLastLineMarker + vexa::platform::WideToUtf8(newLastLine) +
                                  kModifiedMarker + timeDigits + stopText + "}";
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
