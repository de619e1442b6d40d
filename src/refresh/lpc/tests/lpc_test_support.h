// Helpers of the LPC layer's tests: a log recorder on the host log block.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lpc/lpc_identity.h"

namespace vexa::lpctest {

struct LoggedLine {
  int level;
  std::wstring tag;  // empty for the combined callback
  std::wstring text;
};

// Records every line of the LPC layer (through the per-level callbacks, so
// tags are kept) until destroyed.
class LogRecorder {
 public:
  explicit LogRecorder(bool combined = false);
  ~LogRecorder();
  std::vector<LoggedLine> Lines() const;
  bool Has(const std::wstring& text, const std::wstring& tag = L"") const;

 private:
  corvane_com::KV::LPC::LpcLogCallbacks saved_;
};

}  // namespace vexa::lpctest
