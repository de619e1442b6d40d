// The updater's command-line parser: a wide command line becomes an ordered
// list of switches ("/name", "-name", "/name=value", "/name = \"a value\"")
// and positional tokens (a program path, a quoted text).
//
//   CCmdLine cmd;
//   cmd.parse(L"\"/opt/x/vexarefresh\" /Start /SoftwareId=VEXACONT1000");
//   if (const CSwitch* s = cmd.findSwitch(L"softwareid")) use(s->switchValue);
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

namespace Telemetry {

struct CSwitch {
  std::wstring switchName;   // empty for a positional token
  std::wstring switchValue;  // empty when none was given
};

class CCmdLine {
 public:
  // The longest name and value a token keeps; longer ones are cut.
  static constexpr std::size_t kMaxNameLength = 259;
  static constexpr std::size_t kMaxValueLength = 1039;

  CCmdLine() = default;
  CCmdLine(const CCmdLine&) = delete;
  CCmdLine& operator=(const CCmdLine&) = delete;

  // Appends one entry per token. Only the blank separates tokens. A failure
  // to make an entry is logged and ends the parse; earlier entries remain.
  void parse(const std::wstring& text);
  // The first entry whose name equals `name` without regard to case, or null.
  // The entry stays owned by this object.
  const CSwitch* findSwitch(const std::wstring& name) const;

  const std::wstring& commandLine() const { return commandLine_; }
  const std::list<std::unique_ptr<CSwitch>>& switches() const { return switches_; }

 private:
  std::wstring commandLine_;
  std::list<std::unique_ptr<CSwitch>> switches_;
};

}  // namespace Telemetry
