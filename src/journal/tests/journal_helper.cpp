// The other process of the logging library's cross-process tests. It runs on
// the machine root that $VEXA_ROOT names, as the test that starts it does.
//
//   topics <prefix> <count>        write <count> topics under the log key, each
//                                  with the file name "<prefix><i>.txt"
//   log <tag> <count>              log <count> Info lines "<tag>-line<i>"
//   roll <file> <tag> <count> <maxfilesize>
//                                  append <count> lines "<tag>-<i>" to <file> in
//                                  the default log folder, moving a fixed clock
//                                  on by a second per line so rolls happen
//
// Exit code 0 on success, 2 for a bad command line, 3 when a registry write
// fails, 4 when a line could not be written.
#include <cstdlib>
#include <string>
#include <vector>

#include "Journal.h"
#include "LogFileSink.h"
#include "LogUtils/LogUtils.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;

int WriteTopics(const std::wstring& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const std::wstring name = prefix + std::to_wstring(i);
    vp::RegistryKey key;
    if (vp::RegistryKey::Create(
            vp::RegistryRoot::LocalMachine, std::wstring(LogUtils::kLogKeyPath) + L"\\" + name,
            vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key) != vp::kErrorSuccess ||
        key.SetString(L"filename", name + L".txt") != vp::kErrorSuccess) {
      return 3;
    }
  }
  return 0;
}

int LogLines(const std::wstring& tag, int count) {
  for (int i = 0; i < count; ++i) {
    LogUtils::LogEvent(__FILE__, __LINE__, LogUtils::Info, "TelemetryService", getLogManager(),
                       LogUtils::Synchronous)(nullptr, L"%s-line%d", tag.c_str(), i);
  }
  return 0;
}

int RollLines(const std::wstring& file, const std::wstring& tag, int count,
              std::uint32_t maxFileSize) {
  vp::TestClock clock;
  clock.localTime.year = 2026;
  clock.localTime.month = 12;
  clock.localTime.day = 9;
  clock.localTime.hour = 14;
  clock.localTime.minute = 5;
  clock.localTime.second = 9;
  clock.ticks = 1000;
  vp::SetTestClock(clock);
  LogUtils::WriteRequest request;
  request.path = vp::JoinPath(LogUtils::library().defaultLogFolder, file);
  request.encoding = LogUtils::EncodingAnsi;
  request.maxFileSize = maxFileSize;
  request.maxTotalSize = 0xFFFFFFFFu;
  for (int i = 0; i < count; ++i) {
    vp::AdvanceTestClock(1000);
    request.text = vp::WideToUtf8(tag) + "-" + std::to_string(i) + "\r\n";
    if (!LogUtils::writeLogFile(request)) return 4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(vp::Utf8ToWide(argv[i]));
  const auto number = [&](std::size_t index) { return std::atoi(argv[index + 1]); };
  if (args.size() == 3 && args[0] == L"topics") return WriteTopics(args[1], number(2));
  if (args.size() == 3 && args[0] == L"log") return LogLines(args[1], number(2));
  if (args.size() == 5 && args[0] == L"roll") {
    return RollLines(args[1], args[2], number(3), static_cast<std::uint32_t>(number(4)));
  }
  return 2;
}
