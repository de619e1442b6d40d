/*
 * Creates text log parsers and runs one search per CollectLogs call. The file is first checked to
 * exist, then copied into a temporary file, and the copy is closed. The copy's path and the search
 * parameters go as UTF-8 texts to RunGrepScript, so the search never reads the live log. Multiline
 * searches bound the copy at kWholeFileBound, while other searches copy the whole file. Result
 * codes come back unchanged, except that a successful search that added no line becomes kLogNoHit.
 * An exception from the inner work becomes kLogSearchFailed.
 */
#include "TextLogParser.h"

#include <exception>

#include "TextScanLog.h"
#include "WidePath.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/text.h"

namespace Telemetry {

std::int32_t TelemetryLogParserFactory::CreateLogParser(const wchar_t* type,
                                                        ITelemetryLogParser** out) {
  // An empty or null type, or a null out pointer, is refused before anything is allocated.
  if (type == nullptr || *type == L'\0' || out == nullptr) return kLogInvalidParams;
  const std::wstring name(type);
  const std::wstring text = L"text";
  // Only ASCII capitals are folded, one letter at a time: "Text" turns 'T' into 't' and matches,
  // while "texts" fails on length and "xml" fails on a letter, both giving kLogNotSupported.
  bool same = name.size() == text.size();
  for (std::size_t i = 0; same && i < name.size(); ++i) {
    wchar_t c = name[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    same = c == text[i];
  }
  if (!same) return kLogNotSupported;
  *out = new TextLogParser();
  return 0;
}

std::int32_t CopyLogsToTempFile(const std::wstring& source, vexa::platform::TempFile& out,
                                std::uint64_t maxBytes) {
  vexa::platform::ReadOnlyFile from;
  if (const auto rc = vexa::platform::ReadOnlyFile::Open(WidePathToBytes(source), from)) {
    VEXA_LOG(Error, nullptr, L"Opening %ws for the copy failed with %d", source.c_str(), rc);
    return kLogSearchFailed;
  }
  const std::wstring folder = vexa::platform::KnownFolderPath(vexa::platform::KnownFolder::Temp);
  // A folder longer than 260 characters is refused before any temporary file is created.
  if (folder.empty() || folder.size() > 260) return kLogSearchFailed;
  if (const auto rc = vexa::platform::TempFile::Create(folder, L"PPLogs", out)) {
    VEXA_LOG(Error, nullptr, L"Creating a temporary file in %ws failed with %d", folder.c_str(),
             rc);
    return kLogSearchFailed;
  }
  // The copy stops at maxBytes, and the multiline path passes kWholeFileBound here.
  if (const auto rc = vexa::platform::CopyToTempFile(from, out, maxBytes)) {
    (void)out.Delete();  // the failure is what gets reported
    // Too large is a warning with its own code, so the caller can report the file as skipped
    // instead of failed.
    if (rc == vexa::platform::kErrorFileTooLarge) {
      VEXA_LOG(Warning, nullptr,
               L"%ws holds more than %llu bytes: the whole-text and block searches skip it",
               source.c_str(), static_cast<unsigned long long>(maxBytes));
      return kLogFileTooLarge;
    }
    VEXA_LOG(Error, nullptr, L"Copying %ws failed with %d", source.c_str(), rc);
    return kLogSearchFailed;
  }
  return 0;
}

namespace {

std::string Decimal(unsigned long value) { return std::to_string(value); }

std::int32_t CollectLogsInner(ISearchParams* params, ISearchResult* result) {
  VEXA_LOG(Debug, nullptr, L"Inside collect Logs");
  const std::wstring path = params->GetFilePath();
  const std::wstring keyword = params->GetSearchKeyword();
  const unsigned long after = params->GetLinesAfter();
  const unsigned long before = params->GetLinesBefore();
  const bool matchCase = params->GetMatchCase();
  const unsigned long maxOccur = params->GetMaxOccur();
  const std::wstring bookmark = params->GetSearchBookmark();
  const bool regex = params->GetRegEx();
  const bool multiline = params->GetMultiline();
  const unsigned long maxSize = params->GetMaxSize();
  VEXA_LOG(Debug, nullptr, L"Input file is %ws", path.c_str());

  vexa::platform::FolderEntry entry;
  if (vexa::platform::StatPathBytes(WidePathToBytes(path), entry) != 0) {
    VEXA_LOG(Error, nullptr, L"Can't find log file named %ws", path.c_str());
    return kLogFileMissing;
  }
  std::int32_t code = 0;
  {
    // The copy is removed when this scope ends, on every path.
    vexa::platform::TempFile copy;
    // The whole-text and block searches read the whole copy: it is bounded.
    code = CopyLogsToTempFile(path, copy, multiline ? kWholeFileBound : UINT64_MAX);
    if (code != 0) {
      VEXA_LOG(Error, nullptr, L"CopyLogsToTempFile function failed. Retured error code is %ld",
               static_cast<long>(code));
    } else {
      VEXA_LOG(Debug, nullptr, L"Copy file succeeded");
      // The copy must close cleanly before the script opens it by its path, and a failed close
      // fails the search.
      if (copy.Close() != 0) {
        code = kLogSearchFailed;
      } else {
        std::map<std::string, std::string> args;
        args["logPath"] = WidePathToBytes(copy.path());
        args["searchKeyword"] = vexa::platform::WideToUtf8(keyword);
        args["linesBefore"] = Decimal(before);
        args["linesAfter"] = Decimal(after);
        args["matchCase"] = matchCase ? "True" : "False";
        args["nMaxOccur"] = Decimal(maxOccur);
        // No bookmark reaches the script as the text "None".
        args["bookmark"] = bookmark.empty() ? "None" : vexa::platform::WideToUtf8(bookmark);
        args["maxsize"] = Decimal(maxSize);
        code = RunGrepScript(result, args, regex, multiline);
      }
    }
  }
  VEXA_LOG(Debug, nullptr, L"Exiting CollectLogs function. return code = %ld",
           static_cast<long>(code));
  // Nothing was searched, so the result carries the caller's bookmark (or "None") and the next run
  // starts from the same place.
  if (code == kLogFileTooLarge) {
    // Not searched: the position stays where it was.
    result->SetNewBookmark(bookmark.empty() ? L"None" : bookmark.c_str());
  }
  if (code != 0) return code;
  VEXA_LOG(Debug, nullptr, L"No. of logs collected = %d", result->GetLineCount());
  // Only a successful run gets here, and zero lines added to the result becomes kLogNoHit.
  return result->GetLineCount() == 0 ? kLogNoHit : 0;
}

}  // namespace

std::int32_t TextLogParser::CollectLogs(ISearchParams* params, ISearchResult* result) {
  if (params == nullptr || result == nullptr) return kLogInvalidParams;
  // Failures thrown while converting texts or running the script surface as std::exception and
  // become kLogSearchFailed after logging.
  try {
    return CollectLogsInner(params, result);
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, "%s", e.what());
    return kLogSearchFailed;
  }
}

}  // namespace Telemetry
