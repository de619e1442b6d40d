/*
 * Collects LPC log lines into one process-wide list guarded by a mutex. A LogRecorder clears that
 * list, installs its own callbacks in the host log block, and puts the saved block back when it is
 * destroyed.
 */
#include "lpc_test_support.h"

namespace vexa::lpctest {

namespace LPC = corvane_com::KV::LPC;

namespace {
std::mutex g_mu;
std::vector<LoggedLine> g_lines;

void Info(const wchar_t* tag, const wchar_t* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back({LPC::kLpcLogInformation, tag, text});
}
void Warning(const wchar_t* tag, const wchar_t* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back({LPC::kLpcLogWarning, tag, text});
}
void Error(const wchar_t* tag, const wchar_t* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back({LPC::kLpcLogError, tag, text});
}
void Combined(int level, const wchar_t* text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back({level, L"", text});
}
}  // namespace

LogRecorder::LogRecorder(bool combined) : saved_(LPC::lpcLogCallbacks()) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.clear();
  }
  LPC::LpcLogCallbacks& block = LPC::lpcLogCallbacks();
  // The block is reset first, so callbacks installed earlier no longer receive lines while the
  // recorder is active.
  block = LPC::LpcLogCallbacks();
  if (combined) {
    block.combined = Combined;
  } else {
    block.information = Info;
    block.warning = Warning;
    block.error = Error;
  }
}

LogRecorder::~LogRecorder() { LPC::lpcLogCallbacks() = saved_; }

std::vector<LoggedLine> LogRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lines;
}

bool LogRecorder::Has(const std::wstring& text, const std::wstring& tag) const {
  for (const LoggedLine& line : Lines())
    if (line.text == text && (tag.empty() || line.tag == tag)) return true;
  return false;
}

}  // namespace vexa::lpctest
