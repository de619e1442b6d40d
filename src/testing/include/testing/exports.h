// The names a shared object exports, as `nm -D --defined-only` lists them.
#pragma once

#include <set>
#include <string>

namespace vexa::testkit {

struct ExportList {
  bool started = false;  // nm could be started
  int status = -1;       // its wait status
  std::set<std::string> names;
};

enum class SymbolNames { Mangled, Demangled };

// Every defined dynamic symbol of the module at `modulePath`; demangled
// through c++filt on request.
ExportList ListExports(const std::string& modulePath, SymbolNames form = SymbolNames::Mangled);

}  // namespace vexa::testkit
