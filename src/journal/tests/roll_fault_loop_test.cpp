// A log roll into a cabinet with the Nth open, write, sync, rename or map of
// the process failing, for every N until the roll passes untouched (test
// build: the platform's counting fault mode). After every N: no line that was
// in the log is lost or doubled (current file, rolled text file and cabinet
// members together), the new line is there once when the write reported it
// written, a write that lost its line says so, and the next line, without a
// fault, is written and every line is still there.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "LogFileSink.h"
#include "journal_fixture.h"
#include "platform/files.h"
#include "testing/fault_loop.h"

namespace vexa::testkit {
namespace {

class RollFaultLoopTest : public JournalTest {
 protected:
  static constexpr std::uint32_t kMaxFile = 1000;
  static constexpr std::uint32_t kMaxTotal = 100000;

  // Writes one line to app.txt; true when the line is reported written.
  bool WriteLine(const std::string& line) {
    LogUtils::WriteRequest request;
    request.path = LogPath(L"app.txt");
    request.text = line + "\r\n";
    request.encoding = LogUtils::EncodingAnsi;
    request.maxFileSize = kMaxFile;
    request.maxTotalSize = kMaxTotal;
    return LogUtils::writeLogFile(request);
  }

  // Every line of the log app: the current file, rolled text files and the
  // members of its cabinets.
  std::vector<std::string> AllLines() {
    std::vector<std::string> lines;
    for (const auto& name : ListFolder(LogFolder())) {
      if (name.rfind(L"app.", 0) != 0) continue;
      std::string text;
      if (name.size() > 4 && name.substr(name.size() - 4) == L".cab") {
        const std::string member = Narrow(name.substr(0, name.size() - 4) + L".txt");
        const auto members = ListCabinet(LogPath(name));
        EXPECT_EQ(members, std::vector<std::string>{member}) << Narrow(name);
        text = ExtractCabinetMember(LogPath(name), member);
      } else {
        text = ReadLog(name);
      }
      for (auto& line : SplitLines(text)) lines.push_back(line);
    }
    return lines;
  }

  // The log as a sorted list of its file names and their bytes (cabinets by
  // their member's bytes, which do not hold a time of writing).
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& name : ListFolder(LogFolder())) {
      if (name.size() > 4 && name.substr(name.size() - 4) == L".cab") {
        const std::string member = Narrow(name.substr(0, name.size() - 4) + L".txt");
        files[Narrow(name)] = ExtractCabinetMember(LogPath(name), member);
      } else {
        files[Narrow(name)] = ReadLog(name);
      }
    }
    return files;
  }

  static int Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  // A log file over its limit: the next write appends, then rolls it.
  std::vector<std::string> oldLines_;
  bool written_ = false;
};

TEST_F(RollFaultLoopTest, NoLogLineIsLostOrDoubledAtAnyFailingCall) {
  const std::wstring folder = LogFolder();
  ASSERT_EQ(platform::CreateDirectories(folder), platform::kErrorSuccess);
  for (int i = 0; i < 12; ++i) oldLines_.push_back("old " + std::to_string(i) + std::string(80, 'o'));

  FaultScenario roll;
  roll.prepare = [&] {
    for (const auto& name : ListFolder(folder)) {
      ASSERT_EQ(platform::DeleteFile(LogPath(name)), platform::kErrorSuccess) << Narrow(name);
    }
    std::string text;
    for (const auto& line : oldLines_) text += line + "\r\n";
    WriteBytes(LogPath(L"app.txt"), text);
  };
  roll.act = [&] { written_ = WriteLine("new line"); };

  // The log as the roll leaves it without a fault.
  roll.prepare();
  roll.act();
  ASSERT_TRUE(written_);
  const std::map<std::string, std::string> untouched = Snapshot();
  ASSERT_EQ(untouched.count("app.20261209140509.cab"), 1u);

  roll.check = [&](const FaultPass& pass, std::uint64_t, bool fired) {
    if (!fired || pass.error == EINTR) {
      // An interrupted call is retried: the roll is the untouched one.
      EXPECT_TRUE(written_);
      EXPECT_EQ(Snapshot(), untouched);
      return;
    }
    std::vector<std::string> lines = AllLines();
    for (const auto& line : oldLines_) EXPECT_EQ(Count(lines, line), 1) << line;
    EXPECT_EQ(Count(lines, "new line"), written_ ? 1 : 0);
    // The log goes on: the next line is written and nothing went missing.
    EXPECT_TRUE(WriteLine("next line"));
    lines = AllLines();
    for (const auto& line : oldLines_) EXPECT_EQ(Count(lines, line), 1) << line;
    EXPECT_EQ(Count(lines, "new line"), written_ ? 1 : 0);
    EXPECT_EQ(Count(lines, "next line"), 1);
  };
  RunFaultLoops(roll);
}

}  // namespace
}  // namespace vexa::testkit
