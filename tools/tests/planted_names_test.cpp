// Names another user can plant where the programs listen, log or read their
// configuration: a file where a listener's socket goes stays as it is, and a
// FIFO where a file is read or appended is refused without holding the
// program (it used to wait for a peer of the FIFO for ever).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"

namespace {

namespace fs = std::filesystem;
using vexa::testkit::kProgramTimedOut;
using vexa::testkit::Narrow;
using vexa::testkit::RunProgram;

class PlantedNamesTest : public vexa::testkit::MachineRootTest {
 protected:
  // Plants a FIFO at `path`, making its folder.
  static void PlantFifo(const std::wstring& path) {
    fs::create_directories(fs::path(Narrow(path)).parent_path());
    ASSERT_EQ(::mkfifo(Narrow(path).c_str(), 0666), 0);
  }
  static bool IsFifo(const std::wstring& path) { return fs::is_fifo(Narrow(path)); }
};

TEST_F(PlantedNamesTest, VexatraceLeavesWhatIsNotASocketAlone) {
  const std::wstring file = Root() + L"/listen.txt";
  WriteBytes(file, "keep\n");
  const std::wstring fifo = Root() + L"/listen.fifo";
  PlantFifo(fifo);
  for (const std::wstring& where : {file, fifo}) {
    SCOPED_TRACE(Narrow(where));
    EXPECT_EQ(RunProgram(L"vexatrace", {L"--timeout", L"100", L"debug", where}, 10000), 1u);
  }
  EXPECT_EQ(ReadBytes(file), "keep\n");
  EXPECT_TRUE(IsFifo(fifo));

  // Where nothing is, it listens, and removes its socket when it ends.
  const std::wstring socket = Root() + L"/listen.sock";
  EXPECT_EQ(RunProgram(L"vexatrace", {L"--timeout", L"100", L"debug", socket}, 10000), 0u);
  EXPECT_FALSE(Exists(socket));
}

TEST_F(PlantedNamesTest, FifoUnderTheLogFileDoesNotHoldALoggingProgram) {
  PlantFifo(LogPath(L"telemetry.txt"));
  EXPECT_EQ(RunProgram(L"vexalogctl", {L"log", L"Info", L"Demo", L"x"}, 15000), 0u);
  EXPECT_TRUE(IsFifo(LogPath(L"telemetry.txt")));
}

TEST_F(PlantedNamesTest, FifoUnderTheLoggingIniFileDoesNotHoldALoggingProgram) {
  // The ini file beside the programs is read when debug logging is switched on.
  SetValue(vexa::testkit::kProductKey, L"szInstallDir", InstallFolder());
  SetLogValue(L"bDebugEnable", vexa::platform::Dword{1});
  PlantFifo(InstallFolder() + L"/logCfg.Ini");
  EXPECT_EQ(RunProgram(L"vexalogctl", {L"log", L"Info", L"Demo", L"x"}, 15000), 0u);
}

TEST_F(PlantedNamesTest, FifoUnderTheWorkingConfigurationDoesNotHoldACollection) {
  const std::wstring working = Root() + L"/ProgramData/Corvane/Telemetry/Config.xml";
  PlantFifo(working);
  const vexa::platform::Dword code =
      RunProgram(L"vexaservice", {L"/RunDLL=vexarules.so,CollectTelemetryData"}, 30000);
  EXPECT_NE(code, kProgramTimedOut);
  EXPECT_TRUE(IsFifo(working));
}

}  // namespace
