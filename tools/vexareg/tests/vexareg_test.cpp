// Runs the vexareg program against a temporary machine root and checks what
// it prints and what it leaves in the registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/commands.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

// Result of one tool run: code is the exit status, or -1 when the process did not exit normally
// (for example, it was ended by a signal); out and err hold what it wrote to standard output and
// standard error.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

using testkit::ReadAll;

// Each test gets a fresh temporary folder whose "root" subfolder is the machine root for both
// sides: this process reaches it through SetMachineRootForTesting, and the child tool through
// VEXA_ROOT on its command line. Registry calls made here and runs of the tool therefore read and
// write the same records.
class VexaregTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before root_ can be made inside it; a failed assertion here ends SetUp
    // and the test does not run.
    ASSERT_TRUE(folder_.Create("vexareg-test"));
    dir_ = folder_.path();
    root_ = dir_ + "/root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    // Every RegistryKey call in this process from here on resolves against root_.
    SetMachineRootForTesting(Utf8ToWide(root_));
  }
  void TearDown() override {
    // The machine root is cleared before the folder is removed, so no later code in this process
    // points at a deleted path.
    SetMachineRootForTesting(L"");
    ASSERT_TRUE(folder_.Remove());
  }

  // Runs the tool through the shell, its output kept in files. A run that
  // hangs is ended after a minute (exit code 124) instead of holding the test.
  // `stdoutTo` names where its standard output goes instead (e.g. /dev/full).
  ToolRun Vexareg(const std::vector<std::string>& args, const std::string& stdoutTo = "") {
    // Without stdoutTo, standard output is captured in dir_/out and read back. With it, output
    // goes to the given path and is not read, since a device such as /dev/full holds nothing to
    // read.
    const std::string out = stdoutTo.empty() ? dir_ + "/out" : stdoutTo;
    const std::string err = dir_ + "/err";
    // The VEXA_ROOT assignment applies only to this one command. The -k 5 makes timeout send a
    // kill 5 seconds after its first signal if the tool has not stopped by then.
    std::string command = "VEXA_ROOT=" + testkit::ShellQuote(root_) + " timeout -k 5 60 " +
                          testkit::ShellQuote(VEXAREG_PATH);
    // Every argument goes through ShellQuote, so backslashed key paths and empty value names reach
    // the tool as single words.
    for (const std::string& a : args) command += " " + testkit::ShellQuote(a);
    command += " >" + testkit::ShellQuote(out) + " 2>" + testkit::ShellQuote(err);
    // std::system returns a wait status, not an exit code; the WIF macros below decode it.
    const int status = std::system(command.c_str());
    ToolRun run;
    // A run ended by a signal has no exit status and is recorded as -1.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (stdoutTo.empty()) run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
  }

  testkit::TemporaryFolder folder_;
  std::string dir_;
  std::string root_;
};

// Sets one value of every type with the tool, checks the exact type and bytes with the in-process
// API, then queries it back with the tool.
TEST_F(VexaregTest, SetThenQueryEveryType) {
  struct Case {
    std::string type;
    std::string data;
    Dword regType;
    // Strings are stored as UTF-16LE with a terminating zero. "C:\Program Files" has 16
    // characters, so 17 units of 2 bytes make 34 bytes, and "%TEMP%" takes 7 × 2 = 14 bytes. The
    // explicit lengths are needed because the literals hold zero bytes.
    std::string bytes;  // what the registry holds
    std::string shown;  // how query prints it
  };
  // Worked encodings: "0x10" is read as hexadecimal and 4294967295 as decimal, both into 4
  // little-endian bytes. Binary input is comma-separated hex and is printed back in uppercase
  // without commas. The multi_sz text "a\0b" holds the two characters backslash and 0 as a
  // separator, giving a, 0, b, 0 plus a final 0 unit: 5 units, 10 bytes. An empty multi_sz is one
  // zero unit.
  const std::vector<Case> cases = {
      {"sz", "C:\\Program Files", kRegSz,
       std::string("C\0:\0\\\0P\0r\0o\0g\0r\0a\0m\0 \0F\0i\0l\0e\0s\0\0\0", 34),
       "REG_SZ    C:\\Program Files"},
      {"expand_sz", "%TEMP%", kRegExpandSz, std::string("%\0T\0E\0M\0P\0%\0\0\0", 14),
       "REG_EXPAND_SZ    %TEMP%"},
      {"dword", "0x10", kRegDword, std::string("\x10\0\0\0", 4), "REG_DWORD    0x10"},
      {"dword", "4294967295", kRegDword, std::string("\xff\xff\xff\xff", 4),
       "REG_DWORD    0xffffffff"},
      {"qword", "0x1122334455667788", kRegQword, "\x88\x77\x66\x55\x44\x33\x22\x11",
       "REG_QWORD    0x1122334455667788"},
      {"binary", "00,ff,1a", kRegBinary, std::string("\0\xff\x1a", 3), "REG_BINARY    00FF1A"},
      {"multi_sz", "a\\0b", kRegMultiSz, std::string("a\0\0\0b\0\0\0\0\0", 10),
       "REG_MULTI_SZ    a\\0b"},
      {"multi_sz", "", kRegMultiSz, std::string(2, '\0'), "REG_MULTI_SZ    "},
  };
  // All cases write the same value "Value", so each case replaces the type and data of the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data);
    ToolRun run = Vexareg({"set", "HKLM\\SOFTWARE\\Corvane\\Telemetry", "Value", c.type, c.data});
    ASSERT_EQ(run.code, 0) << run.err;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Telemetry",
                                RegistryAccess::Read, RegistryView::Default, key),
              kErrorSuccess);
    RegistryValue v;
    // The lookup uses "value" in lowercase although "Value" was set, so it depends on value names
    // matching without regard to case.
    ASSERT_EQ(key.QueryValue(L"value", v), kErrorSuccess);
    EXPECT_EQ(v.type, c.regType);
    EXPECT_EQ(v.data, c.bytes);
    // The key path is given in lowercase and the value name in uppercase. The expected output
    // shows the spelling they were stored with and the root written out in full.
    run = Vexareg({"query", "hklm\\software\\corvane\\telemetry", "VALUE"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The layout is the full key path on its own line, then four spaces, the name, four spaces,
    // the type and four spaces before the data.
    EXPECT_EQ(run.out,
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\n    Value    " + c.shown + "\n");
  }
}

// Usage errors exit with 2 and failures at run time (a missing key, an unreadable file) exit with
// 1. Only a fragment of standard error is checked, so the rest of a message may change freely.
TEST_F(VexaregTest, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stderrFragment;
  };
  // 0x100000000 is 2^32, one past the largest dword; "12abc" has trailing characters after the
  // digits. A multi_sz is refused whether its empty member is in the middle ("a\0\0b") or at the
  // end ("a\0").
  const std::vector<Case> cases = {
      {{}, 2, "usage: vexareg"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"--bogus", "query", "HKLM"}, 2, "unknown option --bogus"},
      {{"query"}, 2, "query needs"},
      {{"query", "HKXX\\SOFTWARE"}, 2, "unknown root key"},
      {{"set", "HKLM\\SOFTWARE\\X", "v", "float", "1"}, 2, "unknown type float"},
      {{"set", "HKLM\\SOFTWARE\\X", "v", "dword", "0x100000000"}, 2, "not a dword number"},
      {{"set", "HKLM\\SOFTWARE\\X", "v", "dword", "12abc"}, 2, "not a dword number"},
      {{"set", "HKLM\\SOFTWARE\\X", "v", "binary", "abc"}, 2, "not hexadecimal bytes"},
      {{"set", "HKLM\\SOFTWARE\\X", "v", "sz"}, 2, "set needs"},
      {{"set", "HKLM\\SOFTWARE\\X", "v", "multi_sz", "a\\0\\0b"}, 2, "cannot hold an empty string"},
      {{"set", "HKLM\\SOFTWARE\\X", "v", "multi_sz", "a\\0"}, 2, "cannot hold an empty string"},
      {{"delete", "HKLM"}, 2, "root key cannot be deleted"},
      {{"query", "HKLM\\SOFTWARE\\Missing"},
       1,
       "cannot open HKLM\\SOFTWARE\\Missing: not found (error 2)"},
      {{"delete", "HKLM\\SOFTWARE\\Missing"}, 1, "not found (error 2)"},
      {{"import", "/nonexistent/file.reg"}, 1, "cannot read /nonexistent/file.reg"},
      {{"export", "HKLM\\SOFTWARE\\Missing"}, 1, "cannot export"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The trailing space after the last argument only affects the trace label.
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolRun run = Vexareg(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.err.find(c.stderrFragment), std::string::npos) << run.err;
  }
  // Refused values leave nothing behind.
  EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\X"}).code, 1);
  // --help answers on standard output with exit 0, unlike the usage error on standard error.
  const ToolRun help = Vexareg({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: vexareg"), std::string::npos);
  EXPECT_NE(help.out.find("--view32"), std::string::npos);
  const ToolRun version = Vexareg({"--version"});
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 is a prefix test: the version text must begin with "vexareg 1.".
  EXPECT_EQ(version.out.rfind("vexareg 1.", 0), 0u) << version.out;
}

// Builds a small tree (Corvane holds a multi_sz, Telemetry a default value, Log a dword and
// Log\default a string), lists it, exports it, deletes it and imports it back.
TEST_F(VexaregTest, ExportImportDeleteAndQueryListing) {
  ASSERT_EQ(
      Vexareg({"set", "HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log", "bDebugEnable", "dword", "1"})
          .code,
      0);
  ASSERT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log\\default", "filter", "sz",
                     "*.*.Info"})
                .code,
            0);
  // The empty value name "" sets the key's default value.
  ASSERT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Corvane\\Telemetry", "", "sz", "default"}).code, 0);
  ASSERT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Corvane", "list", "multi_sz", "x\\0y"}).code, 0);

  // A query without a value name prints the key's own values, then a blank line, then the paths of
  // its direct subkeys. The values of Log\default ("filter") do not appear.
  ToolRun run = Vexareg({"query", "HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\\Log\n"
            "    bDebugEnable    REG_DWORD    0x1\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\\Log\\default\n");

  const ToolRun exported = Vexareg({"export", "HKLM\\SOFTWARE\\Corvane"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  // Only the block of Log\default is checked: a bracketed key path, then "name"="data" lines.
  EXPECT_NE(exported.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\\Log\\default]\n"
                              "\"filter\"=\"*.*.Info\"\n"),
            std::string::npos)
      << exported.out;
  const std::string file = dir_ + "/corvane.reg";
  // Export with a file argument must produce the same bytes as export to standard output.
  ASSERT_EQ(Vexareg({"export", "HKLM\\SOFTWARE\\Corvane", file}).code, 0);
  EXPECT_EQ(ReadAll(file), exported.out);

  // Deleting a single value keeps its key; querying that value afterwards exits with 1.
  ASSERT_EQ(Vexareg({"delete", "HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log", "bDebugEnable"}).code, 0);
  EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log", "bDebugEnable"}).code, 1);
  // Delete without a value name removes the key together with all its subkeys.
  ASSERT_EQ(Vexareg({"delete", "HKLM\\SOFTWARE\\Corvane"}).code, 0);  // a whole tree
  EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\Corvane"}).code, 1);

  run = Vexareg({"import", file});
  ASSERT_EQ(run.code, 0) << run.err;
  // Exporting again after the import gives the earlier output exactly, so export followed by
  // import keeps every type used above.
  EXPECT_EQ(Vexareg({"export", "HKLM\\SOFTWARE\\Corvane"}).out, exported.out);

  // A malformed file names its line and leaves the registry alone.
  const std::string bad = dir_ + "/bad.reg";
  std::ofstream(bad, std::ios::binary) << "\xEF\xBB\xBF[HKLM\\SOFTWARE\\New]\n\"x\"=dword:zz\n";
  run = Vexareg({"import", bad});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("line 2: dword: needs 1 to 8 hexadecimal digits"), std::string::npos)
      << run.err;
  EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\New"}).code, 1);
}

// Something other than a file planted as a key's record (a FIFO would block
// every open and read of it) is refused at once; other keys stay usable.
TEST_F(VexaregTest, ARecordThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // The test relies on this layout: a key is a lowercase folder under root/registry, and the file
  // "=key" in it is the key's record.
  const std::string record = root_ + "/registry/hklm/software/corvane/=key";
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer.
    int (*plant)(const char* path);
  } cases[] = {
      {"a FIFO", [](const char* path) { return ::mkfifo(path, 0600); }},
      {"a folder", [](const char* path) { return ::mkdir(path, 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round first writes the key with the tool, so its folder and a regular record exist.
    ASSERT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Corvane", "v", "dword", "1"}).code, 0);
    // Removes the regular record before planting the other kind of file in its place.
    std::filesystem::remove_all(record);
    ASSERT_EQ(c.plant(record.c_str()), 0);
    // A FIFO would block an open that has no writer. The harness timeout would then report 124, so
    // exit code 1 shows the refusal came without waiting.
    ToolRun run = Vexareg({"query", "HKLM\\SOFTWARE\\Corvane"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("cannot open HKLM\\SOFTWARE\\Corvane"), std::string::npos) << run.err;
    run = Vexareg({"set", "HKLM\\SOFTWARE\\Corvane", "v", "dword", "2"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("cannot create HKLM\\SOFTWARE\\Corvane"), std::string::npos) << run.err;
    // A sibling key is created and read normally while Corvane's record is unusable.
    EXPECT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Other", "v", "dword", "3"}).code, 0);
    EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\Other", "v"}).code, 0);
    // Removes the whole key folder so the next round's set starts from nothing.
    std::filesystem::remove_all(root_ + "/registry/hklm/software/corvane");
  }
}

// Exporting to a device, pipe, link or folder fails and leaves it as it was:
// the file is replaced, never written through, so /dev/stdout or /dev/full
// would have become a regular file.
TEST_F(VexaregTest, ExportRefusesATargetThatIsNoRegularFile) {
  ASSERT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Corvane", "v", "dword", "1"}).code, 0);
  const std::string real = dir_ + "/real";
  // The link's target holds "kept", which shows whether an export wrote through the link.
  std::ofstream(real) << "kept";
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_ + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string target;
    mode_t type;
  } cases[] = {{link, S_IFLNK}, {fifo, S_IFIFO}, {folder, S_IFDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ToolRun run = Vexareg({"export", "HKLM\\SOFTWARE\\Corvane", c.target});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    struct stat st {};
    // lstat does not follow links, so the link itself is checked, not its target.
    ASSERT_EQ(::lstat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
  EXPECT_EQ(ReadAll(real), "kept");
  // A regular file is replaced, a new one made.
  EXPECT_EQ(Vexareg({"export", "HKLM\\SOFTWARE\\Corvane", real}).code, 0);
  // A dword is exported as exactly eight hexadecimal digits: 1 becomes 00000001.
  EXPECT_NE(ReadAll(real).find("\"v\"=dword:00000001"), std::string::npos);
  // A path that does not exist yet is accepted and the file is created.
  EXPECT_EQ(Vexareg({"export", "HKLM\\SOFTWARE\\Corvane", dir_ + "/new"}).code, 0);
}

// A record far over the bound (a sparse file of 2 GiB) fails a query and a
// set with a clear message instead of being read whole.
TEST_F(VexaregTest, AHugeRecordFailsWithAClearMessage) {
  ASSERT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Corvane", "v", "dword", "1"}).code, 0);
  const std::string record = root_ + "/registry/hklm/software/corvane/=key";
  // off_t{2} << 30 is 2147483648 bytes; truncate extends the record sparsely, so no disk space is
  // used.
  ASSERT_EQ(::truncate(record.c_str(), off_t{2} << 30), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Corvane"},
        std::vector<std::string>{"set", "HKLM\\SOFTWARE\\Corvane", "v", "dword", "2"}}) {
    SCOPED_TRACE(args[0]);
    const ToolRun run = Vexareg(args);
    EXPECT_EQ(run.code, 1);
    // Both the read of a query and the rewrite of a set must reject the size with error 223.
    EXPECT_NE(run.err.find("too large (error 223)"), std::string::npos) << run.err;
  }
}

// Output that cannot be written (a full disk) fails the command: nothing
// shown is no success.
TEST_F(VexaregTest, AFailedWriteOfTheOutputFailsTheCommand) {
  ASSERT_EQ(Vexareg({"set", "HKLM\\SOFTWARE\\Corvane", "v", "dword", "1"}).code, 0);
  const std::vector<std::string> commands[] = {
      {"query", "HKLM\\SOFTWARE\\Corvane"},
      {"query", "HKLM\\SOFTWARE\\Corvane", "v"},
      {"export", "HKLM\\SOFTWARE\\Corvane"},
  };
  for (const std::vector<std::string>& args : commands) {
    // The argument count in the trace tells apart the two query forms (2 and 3 arguments).
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    // Writes to /dev/full always fail for lack of space, so every command here must detect its
    // failed output.
    const ToolRun run = Vexareg(args, "/dev/full");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
  }
}

// An import that a key refuses part-way (its values would pass the bound of
// a key) writes none of that key's values, keeps the keys above it imported
// and says so; nothing below it is imported.
TEST_F(VexaregTest, AnImportRefusedAtAKeyWritesNoneOfItsValuesAndSaysWhatStands) {
  // The key is filled through the in-process API before the tool runs.
  RegistryKey full;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::LocalMachine, L"SOFTWARE\\Full",
                                RegistryAccess::ReadWrite, RegistryView::Default, full),
            kErrorSuccess);
  // 62 values of 1 MiB: one more fits below the 64 MiB of a key, two do not.
  std::vector<RegistryValueChange> filler;
  // The values are named fill0 through fill61, 1 MiB each, 62 MiB in all.
  for (int i = 0; i < 62; ++i)
    filler.push_back(RegistryValueChange{L"fill" + std::to_wstring(i), false, kRegBinary,
                                         std::string(1u << 20, 'x')});
  ASSERT_EQ(full.SetValues(filler), kErrorSuccess);
  std::string megabyte;
  // Builds 1 MiB of zero bytes in .reg hex form: "00" followed by 1048575 times ",00".
  for (int i = 0; i < (1 << 20); ++i) megabyte += i == 0 ? "00" : ",00";
  const std::string file = dir_ + "/refused.reg";
  std::ofstream(file, std::ios::binary)
      << "[HKLM\\SOFTWARE\\First]\n\"x\"=dword:2\n"
      << "[HKLM\\SOFTWARE\\Full]\n\"big1\"=hex:" << megabyte << "\n\"big2\"=hex:" << megabyte
      << "\n[HKLM\\SOFTWARE\\Last]\n\"z\"=dword:1\n";
  const ToolRun run = Vexareg({"import", file});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("refused.reg: line 3: the registry refused the values of this key (error "
                         "223): the key keeps its values; the lines above line 3 were imported, "
                         "none below it\n"),
            std::string::npos)
      << run.err;
  // First, above the refused key, stays imported.
  EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\First", "x"}).code, 0);
  RegistryValue v;
  // Neither big1 nor big2 was written: one fits on its own, but the key's values are refused as a
  // whole.
  EXPECT_EQ(full.QueryValue(L"big1", v), kErrorFileNotFound);
  EXPECT_EQ(full.QueryValue(L"big2", v), kErrorFileNotFound);
  // Last follows the refused key and is never imported.
  EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\Last"}).code, 1);
}

// An import of 10,000 values killed (SIGKILL) at a random moment leaves the
// key readable with all its values as before or all as after, never a mix.
// VEXAREG_KILL_SEED replays a series of moments.
TEST_F(VexaregTest, AnImportKilledAtAnyMomentLeavesTheKeyAsBeforeOrAsAfter) {
  constexpr int kValues = 10000;
  // The seed is printed in the trace so a failing series of kill moments can be replayed.
  const std::uint32_t seed = testkit::RandomSeed("VEXAREG_KILL_SEED");
  SCOPED_TRACE("VEXAREG_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<RegistryValueChange> before;
  // The import file is one key header followed by 10,000 lines, each setting a value to "after".
  std::string text = "[HKLM\\SOFTWARE\\Corvane\\Many]\n";
  for (int i = 0; i < kValues; ++i) {
    const std::wstring name = L"value" + std::to_wstring(i);
    before.push_back(RegistryValueChange::String(name, L"before"));
    text += "\"" + WideToUtf8(name) + "\"=\"after\"\n";
  }
  const std::string file = dir_ + "/many.reg";
  std::ofstream(file, std::ios::binary) << text;
  ::setenv("VEXA_ROOT", root_.c_str(), 1);
  // The kills fall within the time an import takes here (at most 150 ms).
  Dword window = 150;
  {
    // A first run measures the kill window. If the import ends within 150 ms, the window shrinks
    // to its measured duration so later kills fall inside a run; otherwise it stays at 150. The
    // Terminate call then ends the run if it is still going.
    ProcessHandle import;
    const auto start = std::chrono::steady_clock::now();
    // Process::Start does not pass through the shell, so the child finds the machine root through
    // the VEXA_ROOT set just above.
    ASSERT_EQ(Process::Start(Utf8ToWide(VEXAREG_PATH), {L"import", Utf8ToWide(file)}, import),
              kErrorSuccess);
    if (WaitForSingle(import, window) == kWaitObject0) {
      window = static_cast<Dword>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    }
    ASSERT_EQ(import->Terminate(9), kErrorSuccess);
    ASSERT_EQ(WaitForSingle(import, 60000), kWaitObject0);
  }
  int killedMidway = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RegistryKey key;
    // Create opens the key if it already exists. SetValues then resets all 10,000 values to
    // "before" at the start of every round.
    ASSERT_EQ(RegistryKey::Create(RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Many",
                                  RegistryAccess::ReadWrite, RegistryView::Default, key),
              kErrorSuccess);
    ASSERT_EQ(key.SetValues(before), kErrorSuccess);
    ProcessHandle import;
    ASSERT_EQ(Process::Start(Utf8ToWide(VEXAREG_PATH), {L"import", Utf8ToWide(file)}, import),
              kErrorSuccess);
    // The delay is drawn uniformly from 0 to window milliseconds, both ends included.
    SleepMs(std::uniform_int_distribution<Dword>(0, window)(random));
    ASSERT_EQ(import->Terminate(9), kErrorSuccess);
    ASSERT_EQ(WaitForSingle(import, 60000), kWaitObject0);
    // Exit code 9 marks a process ended by the kill rather than one that finished on its own.
    if (import->ExitCode() == 9) ++killedMidway;

    std::vector<RegistryValue> values;
    // The key must still open and list after a kill at any moment.
    ASSERT_EQ(key.Values(values), kErrorSuccess) << "the key cannot be read";
    // Exactly 10,000 values must remain: none lost and none added.
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kValues));
    std::size_t after = 0;
    // The comparison is a bool, so each value equal to the encoded "after" adds 1.
    for (const RegistryValue& v : values) after += v.data == EncodeRegistryString(L"after");
    EXPECT_TRUE(after == 0 || after == values.size()) << after << " of " << values.size();
  }
  ::unsetenv("VEXA_ROOT");
  // Without at least one kill landing inside an import, the all-or-nothing check above would prove
  // nothing.
  EXPECT_GT(killedMidway, 0) << "no run was killed before its end";
  // Uninterrupted, the import ends with every value after.
  EXPECT_EQ(Vexareg({"import", file}).code, 0);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Many",
                              RegistryAccess::Read, RegistryView::Default, key),
            kErrorSuccess);
  RegistryValue last;
  // value9999 is the last line of the file, so its new data shows the import reached the end.
  ASSERT_EQ(key.QueryValue(L"value9999", last), kErrorSuccess);
  EXPECT_EQ(last.data, EncodeRegistryString(L"after"));
}

// A real full disk: the registry folder on a small file system of its own (a
// tmpfs in a private mount namespace; skipped where mounts are not allowed).
// A rewrite that needs more room fails with "disk full" and keeps the key (one
// that fits the room of the record it replaces may still succeed); an import
// fails at the key that does not fit, keeps it whole, keeps the keys above it
// imported and says so; with room again the same import succeeds.
TEST_F(VexaregTest, AFullDiskFailsARewriteOrAnImportAndKeepsEveryKeyWhole) {
  std::string file = dir_ + "/full.reg";
  {
    std::ofstream out(file, std::ios::binary);
    out << "[HKLM\\SOFTWARE\\Corvane\\Small]\n\"b\"=dword:1\n[HKLM\\SOFTWARE\\Corvane\\Big]\n";
    for (int i = 0; i < 2000; ++i) out << "\"v" << i << "\"=\"a value of some length\"\n";
    out << "[HKLM\\SOFTWARE\\Corvane\\Last]\n\"z\"=dword:1\n";
  }
  const std::string log = dir_ + "/log";
  // The registry folder is made here so the tmpfs can be mounted over it.
  const std::string reg = root_ + "/registry";
  ASSERT_EQ(::mkdir(reg.c_str(), 0700), 0);
  // The script logs each step as "> arguments", then the tool's output, then "rc=" and its exit
  // code. dd writes until the 512 KiB tmpfs is full. The 20,000-byte set must then fail. truncate
  // frees 32 KiB, which lets Small through but not Big. Removing the filler makes room for the
  // second import.
  const std::string script =
      "V=" + testkit::ShellQuote(VEXAREG_PATH) + "; R=" + testkit::ShellQuote(reg) +
      "; L=" + testkit::ShellQuote(log) + "; F=" + testkit::ShellQuote(file) +
      "\nexport VEXA_ROOT=" + testkit::ShellQuote(root_) +
      "\nmount -t tmpfs -o size=512k,mode=0700 tmpfs \"$R\" || exit 77"
      "\nrun() { echo \"> $*\" >>\"$L\"; \"$V\" \"$@\" >>\"$L\" 2>&1; echo \"rc=$?\" >>\"$L\"; }"
      "\nrun set 'HKLM\\SOFTWARE\\Corvane\\Small' a sz before"
      "\nrun set 'HKLM\\SOFTWARE\\Corvane\\Big' a sz before"
      "\ndd if=/dev/zero of=\"$R/filler\" bs=4k 2>/dev/null"
      "\nrun set 'HKLM\\SOFTWARE\\Corvane\\Big' a sz \"$(head -c 20000 /dev/zero | tr '\\0' x)\""
      "\ntruncate -s -32K \"$R/filler\""
      "\nrun import \"$F\""
      "\nrun query 'HKLM\\SOFTWARE\\Corvane\\Small' b"
      "\nrun query 'HKLM\\SOFTWARE\\Corvane\\Big'"
      "\nrun query 'HKLM\\SOFTWARE\\Corvane\\Last'"
      "\nrm \"$R/filler\""
      "\nrun import \"$F\""
      "\nrun query 'HKLM\\SOFTWARE\\Corvane\\Big' v1999"
      "\nrun query 'HKLM\\SOFTWARE\\Corvane\\Last' z\n";
  // With a private mount namespace, the tmpfs exists only for this shell and its children and
  // disappears when it exits. The script's own output is discarded; the log holds every step.
  const std::string command = "unshare -m --propagation private sh -c " +
                              testkit::ShellQuote(script) + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // Any non-zero status, including 77 from a refused mount, turns the test into a skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "no private mount of a small file system here (status " << status << ")";
  const std::string out = ReadAll(log);
  // The steps in order: each command with what it printed and its exit code.
  const std::vector<std::string> expected = {
      "> set HKLM\\SOFTWARE\\Corvane\\Small a sz before\nrc=0\n",
      "> set HKLM\\SOFTWARE\\Corvane\\Big a sz before\nrc=0\n",
      "xxx\nvexareg: cannot write value \"a\" of HKLM\\SOFTWARE\\Corvane\\Big: disk full "
      "(error 112)\nrc=1\n",
      "vexareg: " + file + ": line 3: the registry refused the values of this key (error 112): "
      "the key keeps its values; the lines above line 3 were imported, none below it\nrc=1\n",
      "    b    REG_DWORD    0x1\nrc=0\n",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Big\n    a    REG_SZ    before\nrc=0\n",
      "> query HKLM\\SOFTWARE\\Corvane\\Last\nvexareg: cannot open HKLM\\SOFTWARE\\Corvane\\Last: "
      "not found (error 2)\nrc=1\n",
      "> import " + file + "\nrc=0\n",
      "    v1999    REG_SZ    a value of some length\nrc=0\n",
      "    z    REG_DWORD    0x1\nrc=0\n",
  };
  // Each step is searched for only after the end of the previous match, so the steps must appear
  // in this order.
  std::size_t at = 0;
  for (const std::string& step : expected) {
    const std::size_t found = out.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing in order:\n" << step << "\nin:\n" << out;
    at = found + step.size();
  }
}

// With --view32, HKLM\SOFTWARE\Corvane is written under SOFTWARE\WOW6432Node in the default view.
// The option is accepted after the command too, and the query prints the mapped path.
TEST_F(VexaregTest, View32WritesBelowWow6432Node) {
  ASSERT_EQ(Vexareg({"--view32", "set", "HKLM\\SOFTWARE\\Corvane", "bits", "dword", "32"}).code, 0);
  RegistryKey key;
  EXPECT_EQ(RegistryKey::Open(RegistryRoot::LocalMachine, L"SOFTWARE\\WOW6432Node\\Corvane",
                              RegistryAccess::Read, RegistryView::Default, key),
            kErrorSuccess);
  // In the default view the key written through --view32 is not found.
  EXPECT_EQ(Vexareg({"query", "HKLM\\SOFTWARE\\Corvane"}).code, 1);
  const ToolRun run = Vexareg({"query", "--view32", "HKLM\\SOFTWARE\\Corvane", "bits"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Corvane"), std::string::npos);
}

TEST_F(VexaregTest, ASetByTheToolWakesANotificationInThisProcess) {
  RegistryKey log;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::LocalMachine, L"SOFTWARE\\Corvane\\Telemetry\\Log",
                                RegistryAccess::ReadWrite, RegistryView::Default, log),
            kErrorSuccess);
  const EventHandle event = Event::Create(false, false);
  // The tool sets a value in Log\default, a subkey of the watched Log key, so a change below the
  // key must wake the event. The notification is registered before the tool runs.
  ASSERT_EQ(log.NotifyChange(true, kRegNotifyLastSet, event), kErrorSuccess);
  ASSERT_EQ(
      Vexareg({"set", "HKLM\\SOFTWARE\\Corvane\\Telemetry\\Log\\default", "encoding", "dword", "2"})
          .code,
      0);
  // The wait allows 10 seconds for the write in another process to reach this process's event.
  EXPECT_EQ(WaitForSingle(event, 10000), kWaitObject0);
}

}  // namespace
}  // namespace vexa::platform
