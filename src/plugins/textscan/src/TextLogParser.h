// The text log parser: searches one log file with an embedded search script.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "platform/files.h"

namespace Telemetry {

// Result codes of the product-log search.
constexpr std::int32_t kLogInvalidParams = -2;
constexpr std::int32_t kLogNoFactory = -15;
constexpr std::int32_t kLogNotSupported = -16;
constexpr std::int32_t kLogSearchFailed = -23;
constexpr std::int32_t kLogFileMissing = -24;
constexpr std::int32_t kLogNothingNew = -25;
constexpr std::int32_t kLogNoHit = -26;
constexpr std::int32_t kLogNoFiles = -36;
constexpr std::int32_t kLogTooLarge = -41;
// The whole-text and block searches (and a UTF-16 log in any mode) read the
// whole file into memory: a file above this size is not searched, never in
// pieces, and reported with kLogFileTooLarge. The line searches stream a
// byte log and have no bound on its size.
constexpr std::uint64_t kWholeFileBound = 64ull << 20;
// The file is larger than kWholeFileBound where the search reads it whole.
constexpr std::int32_t kLogFileTooLarge = -77;
// The search patterns ran out of their time budget (kPatternBudget).
constexpr std::int32_t kLogTimeBudget = -78;

class ISearchParams {
 public:
  virtual void Destroy() = 0;
  virtual void SetFilePath(const wchar_t* path) = 0;
  virtual void SetSearchKeyword(const wchar_t* keyword) = 0;
  virtual void SetLinesAfter(unsigned long lines) = 0;
  virtual void SetLinesBefore(unsigned long lines) = 0;
  virtual void SetMatchCase(bool matchCase) = 0;
  virtual void SetMaxOccur(unsigned long maxOccur) = 0;
  virtual void SetSearchBookmark(const wchar_t* bookmark) = 0;
  virtual void SetRegEx(bool regex) = 0;
  virtual void SetMultiline(bool multiline) = 0;
  virtual void SetMaxSize(unsigned long maxSize) = 0;
  virtual std::wstring GetFilePath() = 0;
  virtual std::wstring GetSearchKeyword() = 0;
  virtual unsigned long GetLinesAfter() = 0;
  virtual unsigned long GetLinesBefore() = 0;
  virtual bool GetMatchCase() = 0;
  virtual unsigned long GetMaxOccur() = 0;
  virtual std::wstring GetSearchBookmark() = 0;
  virtual bool GetRegEx() = 0;
  virtual bool GetMultiline() = 0;
  virtual unsigned long GetMaxSize() = 0;

 protected:
  ~ISearchParams() = default;
};

class ISearchResult {
 public:
  virtual void Destroy() = 0;
  virtual void AddLine(const wchar_t* line) = 0;
  virtual void ResetCursor() = 0;
  virtual std::wstring GetNextLine() = 0;
  virtual void SetNewBookmark(const wchar_t* bookmark) = 0;
  virtual std::wstring GetNewBookmark() = 0;
  virtual int GetLineCount() = 0;

 protected:
  ~ISearchResult() = default;
};

class ITelemetryLogParser {
 public:
  virtual std::int32_t CollectLogs(ISearchParams* params, ISearchResult* result) = 0;
  virtual void Release() = 0;

 protected:
  ~ITelemetryLogParser() = default;
};

class ITelemetryLogParserFactory {
 public:
  virtual std::int32_t CreateLogParser(const wchar_t* type, ITelemetryLogParser** out) = 0;
  virtual void Release() = 0;

 protected:
  ~ITelemetryLogParserFactory() = default;
};

class TextParams final : public ISearchParams {
 public:
  void Destroy() override { delete this; }
  void SetFilePath(const wchar_t* v) override { filePath_ = v ? v : L""; }
  void SetSearchKeyword(const wchar_t* v) override { keyword_ = v ? v : L""; }
  void SetLinesAfter(unsigned long v) override { linesAfter_ = v; }
  void SetLinesBefore(unsigned long v) override { linesBefore_ = v; }
  void SetMatchCase(bool v) override { matchCase_ = v; }
  void SetMaxOccur(unsigned long v) override { maxOccur_ = v; }
  void SetSearchBookmark(const wchar_t* v) override { bookmark_ = v ? v : L""; }
  void SetRegEx(bool v) override { regex_ = v; }
  void SetMultiline(bool v) override { multiline_ = v; }
  void SetMaxSize(unsigned long v) override { maxSize_ = v; }
  std::wstring GetFilePath() override { return filePath_; }
  std::wstring GetSearchKeyword() override { return keyword_; }
  unsigned long GetLinesAfter() override { return linesAfter_; }
  unsigned long GetLinesBefore() override { return linesBefore_; }
  bool GetMatchCase() override { return matchCase_; }
  unsigned long GetMaxOccur() override { return maxOccur_; }
  std::wstring GetSearchBookmark() override { return bookmark_; }
  bool GetRegEx() override { return regex_; }
  bool GetMultiline() override { return multiline_; }
  unsigned long GetMaxSize() override { return maxSize_; }

 private:
  ~TextParams() = default;
  std::wstring filePath_;
  std::wstring keyword_;
  unsigned long linesAfter_ = 0;
  unsigned long linesBefore_ = 0;
  bool matchCase_ = false;
  unsigned long maxOccur_ = 0;
  std::wstring bookmark_;
  bool regex_ = false;
  bool multiline_ = false;
  unsigned long maxSize_ = 0;
};

class SearchResult final : public ISearchResult {
 public:
  SearchResult() : cursor_(lines_.begin()) {}
  void Destroy() override { delete this; }
  void AddLine(const wchar_t* line) override { lines_.push_back(line ? line : L""); }
  void ResetCursor() override { cursor_ = lines_.begin(); }
  std::wstring GetNextLine() override {
    if (cursor_ == lines_.end()) return {};
    return *cursor_++;
  }
  void SetNewBookmark(const wchar_t* v) override { bookmark_ = v ? v : L""; }
  std::wstring GetNewBookmark() override { return bookmark_; }
  int GetLineCount() override { return static_cast<int>(lines_.size()); }

 private:
  ~SearchResult() = default;
  std::list<std::wstring> lines_;
  std::wstring bookmark_;
  std::list<std::wstring>::iterator cursor_;
};

class TextLogParser final : public ITelemetryLogParser {
 public:
  std::int32_t CollectLogs(ISearchParams* params, ISearchResult* result) override;
  void Release() override { delete this; }

 private:
  ~TextLogParser() = default;
};

class TelemetryLogParserFactory final : public ITelemetryLogParserFactory {
 public:
  std::int32_t CreateLogParser(const wchar_t* type, ITelemetryLogParser** out) override;
  void Release() override { delete this; }

 private:
  ~TelemetryLogParserFactory() = default;
};

// Copies the file (a wide path as WidePathToBytes reads it) into a new
// "PPL<hex>.TMP" of the temporary folder; 0, -23, or -77 when the file holds
// more than maxBytes (nothing is then left in the temporary folder).
std::int32_t CopyLogsToTempFile(const std::wstring& source, vexa::platform::TempFile& out,
                                std::uint64_t maxBytes = UINT64_MAX);

// Runs the search script the two switches choose over `args` (UTF-8 texts by
// key: "logPath", "searchKeyword", "linesBefore", "linesAfter", "matchCase",
// "nMaxOccur", "bookmark", "maxsize").
std::int32_t RunGrepScript(ISearchResult* result, const std::map<std::string, std::string>& args,
                           bool regex, bool multiline);

struct InterpreterLife;

// While one lives, the searches of its thread share one interpreter (started
// by the first, finalised when the session ends) and other threads' searches
// wait for it to end; each search still runs in fresh globals, with the
// interpreter's modules and built-ins as its start left them. A session made
// while another lives on the thread adds nothing. Without one, every search
// has an interpreter of its own.
class InterpreterSession {
 public:
  InterpreterSession();
  ~InterpreterSession();
  InterpreterSession(const InterpreterSession&) = delete;
  InterpreterSession& operator=(const InterpreterSession&) = delete;

 private:
  friend std::int32_t RunGrepScript(ISearchResult*, const std::map<std::string, std::string>&,
                                    bool, bool);
  bool owner_;
  std::unique_ptr<InterpreterLife> life_;
};

// The script text (the common start and the chosen script) the switches pick.
// A test's script (SetGrepScriptForTesting) replaces it when a search runs.
std::string GrepScriptSource(bool regex, bool multiline);
#if VEXA_TEST_HOOKS
// Test hook: run `source` in place of every script (null restores them).
void SetGrepScriptForTesting(const char* source);
#endif

}  // namespace Telemetry
