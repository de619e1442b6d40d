// Where a log topic's lines land. The registry that names the files is
// written by the service's user, while programs run by root log as well: a
// file name that leads out of the log folder must never make such a program
// write there. Its lines go to the file of the same name in the log folder,
// and a line on standard error says so once.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "platform/files.h"
#include "platform/system.h"
#include "testing/commands.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

class LogFileNameTest : public JournalTest {
 protected:
  static std::string Helper() { return Narrow(vp::ProgramFolder()) + "/vexajournal_helper"; }
};

// A second process logs three lines to topics whose file names point out of
// the log folder in every way the names allow.
TEST_F(LogFileNameTest, AFileNameOutOfTheLogFolderNeverLeadsThere) {
  const std::wstring telemetry = vp::ParentFolder(LogFolder());  // ProgramData/Corvane/Telemetry
  const std::wstring outside = Root() + L"/outside";
  ASSERT_EQ(vp::CreateDirectories(outside), vp::kErrorSuccess);
  ASSERT_EQ(vp::CreateDirectories(LogFolder() + L"/sub"), vp::kErrorSuccess);
  const std::wstring workFolder = Root() + L"/work/here";  // the helper's own folder
  ASSERT_EQ(vp::CreateDirectories(workFolder), vp::kErrorSuccess);
  SetLogValue(L"szCurrentActivityType", std::wstring(L"..\\..\\act"));
  // Longer than a folder takes (the registry refuses a value of 1 MB).
  const std::wstring huge(4000, L'n');
  struct Case {
    std::wstring fileName;   // as the registry holds it
    std::wstring landsIn;    // the file in the log folder that gets the lines
    std::wstring neverMade;  // where the name pointed
    bool told;               // the refusal is said on standard error
  };
  const std::vector<Case> cases = {
      {L"%DEFLOGDIR%\\fine.txt", L"fine.txt", L"", false},
      {outside + L"\\abs.txt", L"abs.txt", outside + L"/abs.txt", true},
      {L"%DEFLOGDIR%\\..\\..\\up.txt", L"up.txt", telemetry + L"/../up.txt", true},
      {L"..\\..\\rel.txt", L"rel.txt", Root() + L"/rel.txt", true},
      {L"%DEFLOGDIR%\\sub\\deep.txt", L"deep.txt", LogFolder() + L"/sub/deep.txt", true},
      {L"%DEFLOGDIR%\\<activity>.txt", L"act.txt", telemetry + L"/../act.txt", true},
      // No name a folder can hold: the default file.
      {L"%DEFLOGDIR%\\..", L"telemetry.txt", L"", true},
      {outside + L"\\" + huge, L"telemetry.txt", L"", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    WriteTopic(L"topic" + std::to_wstring(i), {{L"filename", cases[i].fileName}});
  }

  int status = -1;
  const std::string output =
      RunCommand("cd " + Q(Narrow(workFolder)) + " && " + Q(Helper()) + " log tag 3 2>&1", status);
  EXPECT_EQ(status, 0) << output.substr(0, 2000);
  int told = 0;
  int toDefault = 3;  // the section of telemetry.txt added to the registry's
  for (const Case& c : cases) {
    const std::string name = Narrow(c.fileName.substr(0, 40));
    SCOPED_TRACE(name);
    if (c.landsIn == L"telemetry.txt") {
      toDefault += 3;
    } else {
      EXPECT_EQ(Count(ReadLog(c.landsIn), "tag-line"), 3);
    }
    if (!c.neverMade.empty()) EXPECT_FALSE(Exists(c.neverMade));
    if (c.told) {
      ++told;
      // Said once though three lines were written.
      if (c.landsIn != L"telemetry.txt") {
        EXPECT_EQ(Count(output, "; its lines go to " + Narrow(LogPath(c.landsIn)) + "\n"), 1)
            << output.substr(0, 2000);
      }
    }
  }
  EXPECT_EQ(Count(ReadLog(L"telemetry.txt"), "tag-line"), toDefault);
  EXPECT_EQ(Count(output, "is not used: a log file lies in " + Narrow(LogFolder()) + ";"), told);
  EXPECT_LT(output.size(), 3000u);
  // At most 200 characters of a name are quoted.
  EXPECT_EQ(Count(output, "... (" + std::to_string(outside.size() + 4001) + " characters)"), 1)
      << output.substr(0, 2000);
  EXPECT_EQ(ListFolder(outside), std::vector<std::wstring>{});
  EXPECT_EQ(ListFolder(LogFolder() + L"/sub"), std::vector<std::wstring>{});
}

// Something other than a regular file under a log's name (planted by whoever
// may write the log folder): the writer neither hangs on it nor writes
// through it, and says once why the lines are lost. Once the name is free
// again, lines are written and nothing more is said.
TEST_F(LogFileNameTest, NoRegularFileUnderTheNameLosesTheLinesWithAReasonSaidOnce) {
  namespace fs = std::filesystem;
  const fs::path logs = Narrow(LogFolder());
  const fs::path file = logs / "telemetry.txt";
  const fs::path victim = fs::path(Narrow(Root())) / "victim.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }},
      {"a folder", [&] { fs::create_directories(file); }},
      {"a link", [&] { fs::create_symlink(victim, file); }},
      {"a second name of another file", [&] { fs::create_hard_link(victim, file); }},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  fs::create_directories(logs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(victim) << "untouched\n"; }
    c.plant();
    int status = -1;
    std::string output = RunCommand(Q(Helper()) + " log tag 3 2>&1", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "the log file " + file.string() +
                          " is not written: not a regular file this process may write (a link, "
                          "a folder, a FIFO, a device or a file with a second name), or access is "
                          "denied (error 5); its lines are lost\n");
    EXPECT_EQ(ReadBytes(Root() + L"/victim.txt"), "untouched\n");
    EXPECT_EQ(ListFolder(LogFolder()), std::vector<std::wstring>{L"telemetry.txt"});

    fs::remove_all(file);
    output = RunCommand(Q(Helper()) + " log tag 3 2>&1", status);
    EXPECT_EQ(output, "");
    EXPECT_EQ(Count(ReadLog(L"telemetry.txt"), "tag-line"), 3);
    fs::remove_all(file);
  }
}

// Whoever writes the registry may write any number of topics: a program that
// logs uses the first 64, so each line costs at most that many files and kept
// descriptors, and says once that the rest are not used.
TEST_F(LogFileNameTest, TopicsBeyondTheFirst64AreNotUsed) {
  int status = -1;
  std::string output = RunCommand(Q(Helper()) + " topics t 300 2>&1", status);
  ASSERT_EQ(status, 0) << output;
  output = RunCommand(Q(Helper()) + " log tag 2 2>&1", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "the logging configuration has 300 topics; only the first 64 are used\n");
  const std::vector<std::wstring> files = ListFolder(LogFolder());
  EXPECT_EQ(files.size(), 65u);  // 64 topics and the added telemetry.txt
  for (const std::wstring& name : files) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_EQ(Count(ReadLog(name), "tag-line"), 2);
  }
  // A second program says it again, once.
  output = RunCommand(Q(Helper()) + " log tag 2 2>&1", status);
  EXPECT_EQ(Count(output, "only the first 64 are used"), 1);
}

}  // namespace
}  // namespace vexa::testkit
