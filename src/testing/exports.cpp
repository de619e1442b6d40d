/*
 * Lists the dynamic symbols a shared library defines. It runs nm -D --defined-only, takes the
 * third field of each output line, and can pass all names to a single c++filt call to demangle
 * them. The result is a set of names together with how the nm run went.
 */
#include "testing/exports.h"

#include <sstream>
#include <vector>

#include "testing/commands.h"

namespace vexa::testkit {

ExportList ListExports(const std::string& modulePath, SymbolNames form) {
  ExportList list;
  const std::string output =
      RunCommand("nm -D --defined-only " + ShellQuote(modulePath), list.status);
  // Only a failed popen clears started. A failing nm still counts as started, holding its wait
  // status and an empty name list.
  list.started = list.status != -1;
  // Lines are "address type name"; mangled names hold no blanks.
  std::vector<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // Lines with fewer than three fields leave name empty and are skipped.
    if (!name.empty()) names.push_back(name);
  }
  if (form == SymbolNames::Demangled && !names.empty()) {
    std::string command = "c++filt";
    for (const std::string& name : names) command += " " + ShellQuote(name);
    names.clear();
    // c++filt prints one line per argument, in order, so each name is replaced by its demangled
    // form. Its own status is not checked.
    std::istringstream demangled(RunCommand(command));
    for (std::string line; std::getline(demangled, line);) names.push_back(line);
  }
  for (const std::string& name : names) {
    // The set drops duplicate names and any empty lines.
    if (!name.empty()) list.names.insert(name);
  }
  return list;
}

}  // namespace vexa::testkit
