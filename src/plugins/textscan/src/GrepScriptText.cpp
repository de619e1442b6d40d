/*
 * Maps the regex and multiline switches to one of four search scripts, giving its name or its
 * source with the shared script text put first.
 */
#include "GrepScripts.h"
#include "TextLogParser.h"

namespace Telemetry {

const char* GrepScriptName(bool regex, bool multiline) {
  return !regex ? (multiline ? "blocksearch.py" : "wordsearch.py")
                : (multiline ? "textsearch.py" : "linesearch.py");
}

std::string GrepScriptSource(bool regex, bool multiline) {
  const char* script = !regex ? (multiline ? kBlockSearchScript : kWordSearchScript)
                              : (multiline ? kTextSearchScript : kLineSearchScript);
  // The newline keeps the chosen script from joining the common text's last line.
  return std::string(kCommonScript) + "\n" + script;
}

}  // namespace Telemetry
