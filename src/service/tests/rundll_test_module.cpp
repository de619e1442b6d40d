// A library with entry points in the form "RunDLL=" calls: each records how
// it was called in <machine root>/rundll.txt (also when the calling thread
// has no COM).
#include <fstream>
#include <string>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {
void Record(const std::string& text, void* hinst, int show) {
  std::string line = text;
  if (hinst == nullptr) line += " (no module handle)";
  if (show != 5) line += " (show " + std::to_string(show) + ")";
  if (vexa::platform::CoInitializeCountForThread() == 0) line += " (no COM)";
  // A failed write shows as the missing file the test looks for.
  (void)vexa::platform::WriteFileAtomically(
      vexa::platform::JoinPath(vexa::platform::MachineRoot(), L"rundll.txt"), line);
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void EntryW(void*, void* hinst, wchar_t* args, int show) {
  Record("EntryW:" + vexa::platform::WideToUtf8(args), hinst, show);
}
// Present too, but the wide form wins.
__attribute__((visibility("default"))) void Entry(void*, void* hinst, char* args, int show) {
  Record(std::string("Entry:") + args, hinst, show);
}
__attribute__((visibility("default"))) void Narrow(void*, void* hinst, char* args, int show) {
  Record(std::string("Narrow:") + args, hinst, show);
}
// Whether the agent-extension framework is mapped into the calling process.
__attribute__((visibility("default"))) void FrameworkW(void*, void* hinst, wchar_t*, int show) {
  std::ifstream maps("/proc/self/maps");
  bool mapped = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= 15 && line.compare(line.size() - 15, 15, "/hlxmgmtextn.so") == 0)
      mapped = true;
  }
  Record(mapped ? "Framework:mapped" : "Framework:not mapped", hinst, show);
}
}
