#include "common/CmdLine.h"

#include <new>
#include <stdexcept>

#include "LogUtils/LogUtils.h"
#include "platform/text.h"

namespace {
constexpr const char kUpdaterComponent[] = "TelemetryUpdater";
}  // namespace
#define VEXA_LOG_COMPONENT kUpdaterComponent
#include "LogUtils/Log.h"

namespace Telemetry {

namespace {

// Reads characters from `text` at `i` while `more` holds, keeping at most
// `limit` of them in `out`; the rest of the run is skipped.
template <typename More>
void Collect(const std::wstring& text, std::size_t& i, std::size_t limit, std::wstring& out,
             More more) {
  while (i < text.size() && more(text[i])) {
    if (out.size() < limit) out.push_back(text[i]);
    ++i;
  }
}

void SkipBlanks(const std::wstring& text, std::size_t& i) {
  while (i < text.size() && text[i] == L' ') ++i;
}

// A value after '=': quoted up to the next quote (which is dropped), else up
// to the next blank.
void CollectValue(const std::wstring& text, std::size_t& i, std::wstring& out) {
  if (i < text.size() && text[i] == L'"') {
    ++i;
    Collect(text, i, CCmdLine::kMaxValueLength, out, [](wchar_t c) { return c != L'"'; });
    if (i < text.size()) ++i;  // the closing quote
  } else {
    Collect(text, i, CCmdLine::kMaxValueLength, out, [](wchar_t c) { return c != L' '; });
  }
}

}  // namespace

void CCmdLine::parse(const std::wstring& text) {
  commandLine_ = text;
  const std::wstring work = text;
  std::size_t i = 0;
  try {
    for (;;) {
      SkipBlanks(work, i);
      if (i >= work.size()) break;  // trailing blanks make no token
      std::wstring name;
      std::wstring value;
      const wchar_t first = work[i];
      if (first == L'/' || first == L'-') {
        ++i;
        Collect(work, i, kMaxNameLength, name, [](wchar_t c) { return c != L' ' && c != L'='; });
        std::size_t next = i;
        SkipBlanks(work, next);
        if (next < work.size() && work[next] == L'=') {
          ++next;
          SkipBlanks(work, next);
          CollectValue(work, next, value);
        }
        i = next;
      } else if (first == L'"') {
        CollectValue(work, i, value);
      } else {
        Collect(work, i, kMaxValueLength, value, [](wchar_t c) { return c != L' '; });
      }
      std::unique_ptr<CSwitch> entry(new (std::nothrow) CSwitch);
      if (!entry) throw std::runtime_error("Failed to create the CSwitch instance");
      entry->switchName = std::move(name);
      entry->switchValue = std::move(value);
      switches_.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    VEXA_LOG(Error, nullptr, L"%hs", e.what());
  }
}

const CSwitch* CCmdLine::findSwitch(const std::wstring& name) const {
  for (const auto& entry : switches_) {
    if (vexa::platform::EqualsNoCase(entry->switchName, name)) return entry.get();
  }
  return nullptr;
}

}  // namespace Telemetry
