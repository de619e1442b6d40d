// The product-log search end to end: pplogparser over real files, the text
// log parser with the embedded interpreter, and the plug-in's life.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CREPlugin/CREPlugin.h"
#include "GrepScripts.h"
#include "PPLogParser.h"
#include "PatternBudget.h"
#include "TextLogParser.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/log_files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/commands.h"
#include "testing/machine_root.h"

// The interpreter's library keeps some allocations for the life of the
// process (it stays loaded by design): not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

namespace fs = std::filesystem;
using Telemetry::AnyList;
using Telemetry::AnyMap;

namespace {

class TextScan : public vexa::testkit::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    vexa::platform::SetProgramFolderForTesting(L"" VEXA_PROGRAM_FOLDER);
    // The plug-in's lines, written before its calls return.
    SetLogValue(L"dwIsGlobalAsync", vexa::platform::Dword{0});
    logs_ = fs::path(Root()) / "logs";
    fs::create_directories(logs_);
  }
  void TearDown() override {
    vexa::platform::SetCopyFaultForTesting(0);
    vexa::platform::SetReadOpenFaultForTesting("", 0);
    Telemetry::SetGrepScriptForTesting(nullptr);
    MachineRootTest::TearDown();
  }
  fs::path Write(const std::string& name, const std::string& bytes, long mtime = 0) {
    const fs::path path = logs_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (mtime != 0) SetTime(path, mtime);
    return path;
  }
  void Append(const std::string& name, const std::string& bytes, long mtime) {
    std::ofstream(logs_ / name, std::ios::binary | std::ios::app) << bytes;
    SetTime(logs_ / name, mtime);
  }
  static void SetTime(const fs::path& path, long seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
  AnyMap Input(const std::string& filepath, const std::string& keyword) {
    return AnyMap{{"pp", std::string("Vexa")}, {"filepath", filepath}, {"searchkeyword", keyword}};
  }
  std::int32_t Collect(AnyMap input, AnyList& result) {
    auto* object = new Telemetry::PPLogParserImpl();
    AnyMap output;
    const std::int32_t code = object->invokeMethod("collectlogs", input, output);
    object->release();
    result.clear();
    if (output.count("result")) result = boost::any_cast<AnyList>(output["result"]);
    return code;
  }
  // The hits of every entry, in order, and the final bookmark.
  static std::vector<std::string> Hits(const AnyList& result) {
    std::vector<std::string> hits;
    for (const auto& entry : result) {
      const auto& map = boost::any_cast<const AnyMap&>(entry);
      if (map.count("lines")) {
        for (const auto& line : boost::any_cast<const AnyList&>(map.at("lines"))) {
          hits.push_back(
              boost::any_cast<std::string>(boost::any_cast<const AnyMap&>(line).at("log")));
        }
      }
    }
    return hits;
  }
  static std::string Bookmark(const AnyList& result) {
    return boost::any_cast<std::string>(
        boost::any_cast<const AnyMap&>(result.back()).at("bookmark"));
  }
  // How many of the plug-in's warning and error lines hold `text`.
  int Logged(const std::string& text) const {
    // The built-in table writes warnings and errors to telemetry.txt.
    const std::string log = ReadLog(L"telemetry.txt");
    int count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++count;
    return count;
  }
  // A file of `size` bytes that starts with `head`, the rest a hole.
  fs::path Sparse(const std::string& name, const std::string& head, std::uint64_t size) {
    const fs::path path = Write(name, head, 0);
    fs::resize_file(path, size);
    SetTime(path, 1700000000);
    return path;
  }
  // The plug-in's temporary copies of the files it searches.
  static std::vector<fs::path> TempCopyPaths() {
    std::vector<fs::path> copies;
    const fs::path temp(vexa::platform::KnownFolderPath(vexa::platform::KnownFolder::Temp));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
      if (std::regex_match(entry.path().filename().string(), std::regex("PPL[0-9A-F]+\\.TMP")))
        copies.push_back(entry.path());
    }
    return copies;
  }
  static int TempCopies() { return static_cast<int>(TempCopyPaths().size()); }
  // Whether a temporary copy holding exactly `bytes` exists: the search of
  // that file has begun.
  static bool TempCopyHolds(const std::string& bytes) {
    for (const fs::path& copy : TempCopyPaths()) {
      std::ifstream in(copy, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text == bytes) return true;
    }
    return false;
  }
  // CollectLogsWithin with a budget of 300 ms on the fixture's held clock,
  // which a second thread moves past the budget once `due()` holds (and on
  // until the call returns: a move before the call set its deadline does not
  // count). The budget runs out where the test says, however slowly the
  // machine does the work before it.
  static std::int32_t CollectWithinBudgetEndingWhen(AnyMap& input, AnyMap& output,
                                                    const std::function<bool()>& due) {
    std::atomic<bool> returned{false};
    std::thread mover([&] {
      while (!returned.load() && !due()) vexa::platform::SleepMs(1);
      while (!returned.load()) {
        vexa::platform::AdvanceTestClock(301);
        vexa::platform::SleepMs(10);
      }
    });
    const std::int32_t code =
        Telemetry::CollectLogsWithin(input, output, std::chrono::milliseconds(300));
    returned.store(true);
    mover.join();
    return code;
  }
  // Runs "collectlogs" as the content does, each run with a budget that runs
  // out once a temporary copy exists (so every run stops soon after its
  // search has begun): the hits of each run that ended with 0 or -78 are
  // kept and its bookmark passed to the next, until a run finishes (0) or
  // finds nothing new (-25). Returns the number of runs; `maxRuns` when the
  // runs never finished.
  // With `afterMs` of 0 or more, each run's budget runs out that long after
  // the run began instead.
  int RunsUntilFinished(AnyMap input, std::vector<std::string>& hits, std::string& bookmark,
                        int maxRuns, int afterMs = -1) {
    hits.clear();
    for (int run = 1; run <= maxRuns; ++run) {
      AnyMap output;
      const auto began = std::chrono::steady_clock::now();
      const std::int32_t code = CollectWithinBudgetEndingWhen(input, output, [&] {
        return afterMs < 0 ? TempCopies() > 0
                           : std::chrono::steady_clock::now() - began >
                                 std::chrono::milliseconds(afterMs);
      });
      if (code == -25) return run;
      if (code != 0 && code != -78) {
        ADD_FAILURE() << "run " << run << " returned " << code;
        return maxRuns;
      }
      const auto& list = boost::any_cast<const AnyList&>(output["result"]);
      for (const std::string& hit : Hits(list)) hits.push_back(hit);
      bookmark = Bookmark(list);
      input["bookmark"] = bookmark;
      if (code == 0) return run;
    }
    return maxRuns;
  }
  fs::path logs_;
};

TEST_F(TextScan, FactoryTypes) {
  auto* factory = new Telemetry::TelemetryLogParserFactory();
  Telemetry::ITelemetryLogParser* parser = nullptr;
  const struct {
    const wchar_t* type;
    std::int32_t code;
  } cases[] = {{L"TEXT", 0}, {L"text", 0}, {L"Text", 0}, {L"xml", -16}, {L"", -2}, {nullptr, -2}};
  for (const auto& c : cases) {
    parser = nullptr;
    EXPECT_EQ(c.code, factory->CreateLogParser(c.type, &parser));
    if (parser) parser->Release();
  }
  EXPECT_EQ(-2, factory->CreateLogParser(L"TEXT", nullptr));
  factory->Release();
}

TEST_F(TextScan, OneFileTwoHitsThenAppendedLinesOnly) {
  Write("agent.log", "start\nERROR one\nok\nerror two\nlast\n", 1700000000);
  AnyList result;
  const std::string path = (logs_ / "agent.log").string();
  ASSERT_EQ(0, Collect(Input(path, "error"), result));
  EXPECT_EQ((std::vector<std::string>{"ERROR one\n", "error two\n"}), Hits(result));
  EXPECT_EQ("{pplog_lastline:last\n,pplog_lastmodified:1700000000}", Bookmark(result));
  const auto& entry = boost::any_cast<const AnyMap&>(result.front());
  EXPECT_EQ(path, boost::any_cast<std::string>(entry.at("file")));
  EXPECT_EQ("Vexa", boost::any_cast<std::string>(entry.at("pp")));

  AnyMap again = Input(path, "error");
  again["bookmark"] = Bookmark(result);
  EXPECT_EQ(-25, Collect(again, result));  // no change

  Append("agent.log", "a\nERROR three\nb\nerror four\nc\n", 1700000100);
  ASSERT_EQ(0, Collect(again, result));
  EXPECT_EQ((std::vector<std::string>{"ERROR three\n", "error four\n"}), Hits(result));
  EXPECT_EQ(0, TempCopies());
}

TEST_F(TextScan, NoHitAndTooLargeAreEntries) {
  Write("a.log", "nothing here\n", 1700000000);
  AnyList result;
  AnyMap input = Input((logs_ / "a.log").string(), "ERROR");
  ASSERT_EQ(0, Collect(input, result));
  ASSERT_EQ(2u, result.size());
  const auto& entry = boost::any_cast<const AnyMap&>(result.front());
  EXPECT_EQ(-26L, boost::any_cast<long>(entry.at("result")));
  input["maxsize"] = 0ul;
  ASSERT_EQ(0, Collect(input, result));  // no hit: no size check
  EXPECT_EQ(-26L,
            boost::any_cast<long>(boost::any_cast<const AnyMap&>(result.front()).at("result")));

  Write("b.log", "0123456789\n", 1700000000);  // one hit of 11 bytes
  AnyMap sized = Input((logs_ / "b.log").string(), "0");
  sized["maxsize"] = 48ul;
  ASSERT_EQ(0, Collect(sized, result));
  EXPECT_EQ(1u, Hits(result).size());
  sized["maxsize"] = 47ul;
  ASSERT_EQ(0, Collect(sized, result));
  EXPECT_EQ(-41L,
            boost::any_cast<long>(boost::any_cast<const AnyMap&>(result.front()).at("result")));
  EXPECT_EQ(0, TempCopies());
}

TEST_F(TextScan, InputErrors) {
  Write("a.log", "x\n", 1700000000);
  const std::string path = (logs_ / "a.log").string();
  AnyList result;
  const struct {
    const char* name;
    AnyMap input;
    std::int32_t code;
  } cases[] = {
      {"no pp", AnyMap{{"filepath", path}, {"searchkeyword", std::string("x")}}, -2},
      {"no filepath", AnyMap{{"pp", std::string("p")}, {"searchkeyword", std::string("x")}}, -2},
      {"no keyword", AnyMap{{"pp", std::string("p")}, {"filepath", path}}, -2},
      {"wrong type",
       AnyMap{{"pp", std::string("p")},
              {"filepath", path},
              {"searchkeyword", std::string("x")},
              {"linesbefore", std::string("2")}},
       -2},
      {"blank keyword", Input(path, " \t\r\n"), -2},
      {"relative", Input("logs/a.log", "x"), -2},
      {"no name", Input((logs_ / "").string(), "x"), -2},
      {"blank name", Input((logs_ / "  ").string(), "x"), -2},
      {"missing file", Input((logs_ / "none.log").string(), "x"), -36},
      {"missing folder", Input((logs_ / "none" / "a.*").string(), "x"), -36},
      {"no match", Input((logs_ / "b.*").string(), "x"), -36},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, Collect(c.input, result)) << c.name;
  }
  AnyMap bad = Input((logs_ / "a[*.log").string(), "x");
  auto* object = new Telemetry::PPLogParserImpl();
  AnyMap output;
  EXPECT_THROW(object->invokeMethod("collectlogs", bad, output), std::regex_error);
  EXPECT_EQ(-16, object->invokeMethod("other", bad, output));
  object->release();
}

TEST_F(TextScan, PatternLinksAndFifos) {
  Write("agent_1.log", "ERROR 1\n", 1700000001);
  Write("agent_2.log", "ERROR 2\n", 1700000002);
  Write("agent_1.log.bak", "ERROR bak\n", 1700000003);
  fs::create_directories(logs_ / "agent_9.log");
  ASSERT_EQ(0, mkfifo((logs_ / "agent_3.log").c_str(), 0600));
  std::ofstream(fs::path(Root()) / "outside.log") << "ERROR outside\n";
  fs::create_symlink(fs::path(Root()) / "outside.log", logs_ / "agent_4.log");
  fs::create_symlink("agent_2.log", logs_ / "agent_5.log");
  AnyList result;
  ASSERT_EQ(0, Collect(Input(logs_.string() + "/agent_.*\\.log", "ERROR"), result));
  EXPECT_EQ((std::vector<std::string>{"ERROR 1\n", "ERROR 2\n", "ERROR 2\n"}), Hits(result));
  std::vector<std::string> files;
  for (const auto& entry : result) {
    const auto& map = boost::any_cast<const AnyMap&>(entry);
    if (map.count("file")) files.push_back(boost::any_cast<std::string>(map.at("file")));
  }
  EXPECT_EQ(
      (std::vector<std::string>{(logs_ / "agent_1.log").string(), (logs_ / "agent_2.log").string(),
                                (logs_ / "agent_5.log").string()}),
      files);
}

TEST_F(TextScan, InvalidUtf8NamesAndLinesTravelWithoutLoss) {
  Write(std::string("caf\xe9.log"), "caf\xe9 1\nERROR a\ncaf\xe9 2\n", 1700000000);
  AnyList result;
  AnyMap input = Input(logs_.string() + "/caf.?\\.log", "ERROR");
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_EQ((std::vector<std::string>{"ERROR a\n"}), Hits(result));
  EXPECT_EQ("{pplog_lastline:caf\xef\xbf\xbd 2\n,pplog_lastmodified:1700000000}", Bookmark(result));
  Append(std::string("caf\xe9.log"), "ERROR b\nend\n", 1700000005);
  input["bookmark"] = Bookmark(result);
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_EQ((std::vector<std::string>{"ERROR b\n"}), Hits(result));
}

// A NUL in a log line is handed on as U+FFFD, as bytes that are not UTF-8
// are: a hit keeps the rest of its line, and a last line holding NULs still
// marks where the next run goes on, so no hit is found twice.
TEST_F(TextScan, NulCharactersNeitherCutAHitNorLoseTheBookmark) {
  const std::string nul(1, '\0');
  const std::string replaced = "\xef\xbf\xbd";
  auto utf16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string(1, c) + '\0';
    return out;
  };
  struct Case {
    const char* name;
    std::string log, appended;
    bool regex, multiline;
    std::string firstHit, lastLine;  // the bookmark's line (whole text: the last hit's)
  } cases[] = {
      {"word search", "ERROR a1 " + nul + " tail\nlast " + nul + " line\n", "ERROR a2\n", false,
       false, "ERROR a1 " + replaced + " tail\n", "last " + replaced + " line\n"},
      {"line search, a last line of NULs", "ERROR a1 " + nul + "\n" + std::string(3, '\0') + "\n",
       "ERROR a2\n", true, false, "ERROR a1 " + replaced + "\n", replaced + replaced + replaced + "\n"},
      {"whole-text search", "ERROR a1 " + nul + " tail\nlast " + nul + " line\n", "ERROR a2\n",
       true, true, "ERROR a1 " + replaced + " tail", "ERROR a1 " + replaced + " tail"},
      {"UTF-16 line search", "\xff\xfe" + utf16("ERROR a1 " + nul + "\nlast " + nul + "\n"),
       utf16("ERROR a2\n"), true, false, "ERROR a1 " + replaced + "\n", "last " + replaced + "\n"},
  };
  for (const Case& c : cases) {
    Write("n.log", c.log, 1700000000);
    AnyMap input = Input((logs_ / "n.log").string(), c.multiline ? "ERROR[^\n]*" : "ERROR");
    input["matchcase"] = true;
    input["bRegEx"] = c.regex;
    input["bMultiline"] = c.multiline;
    AnyList result;
    ASSERT_EQ(0, Collect(input, result)) << c.name;
    EXPECT_EQ(std::vector<std::string>{c.firstHit}, Hits(result)) << c.name;
    EXPECT_EQ("{pplog_lastline:" + c.lastLine + ",pplog_lastmodified:1700000000}", Bookmark(result))
        << c.name;
    Append("n.log", c.appended, 1700000100);
    input["bookmark"] = Bookmark(result);
    ASSERT_EQ(0, Collect(input, result)) << c.name;
    EXPECT_EQ(std::vector<std::string>{c.multiline ? "ERROR a2" : "ERROR a2\n"}, Hits(result))
        << c.name;
  }
}

TEST_F(TextScan, BookmarkSplitsAtTheLastMarker) {
  Write("a.log", "Updated Bookmark : {pplog_lastline:x,pplog_lastmodified:1}\nERROR new\n",
        1700000000);
  AnyList result;
  AnyMap input = Input((logs_ / "a.log").string(), "ERROR");
  input["bookmark"] = std::string(
      "{pplog_lastline:Updated Bookmark : {pplog_lastline:x,pplog_lastmodified:1}\n"
      ",pplog_lastmodified:1699999999}");
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_EQ((std::vector<std::string>{"ERROR new\n"}), Hits(result));
}

TEST_F(TextScan, EarlierFailureIsNotMaskedAndBothAreStoredAfterTheRepair) {
  Write("app_1.log", "ERROR old\n", 1700000001);
  Write("app_2.log", "ERROR new\n", 1700000002);
  vexa::platform::SetReadOpenFaultForTesting("app_1.log", 5);
  AnyList result;
  AnyMap input = Input(logs_.string() + "/app_.?\\.log", "ERROR");
  input["bookmark"] = std::string("{pplog_lastline:,pplog_lastmodified:1700000000}");
  EXPECT_EQ(-23, Collect(input, result));  // the script keeps its bookmark
  EXPECT_EQ(0, TempCopies());
  vexa::platform::SetReadOpenFaultForTesting("", 0);
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_EQ((std::vector<std::string>{"ERROR old\n", "ERROR new\n"}), Hits(result));
  // A later file that runs out of time does not hide the failure either: the
  // caller keeps its bookmark and the failed file is tried again.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "INFO the same line\n";
  Write("app_2.log", big + "ERROR new\n", 1700000002);
  vexa::platform::SetReadOpenFaultForTesting("app_1.log", 5);
  AnyMap output;
  EXPECT_EQ(-23, CollectWithinBudgetEndingWhen(input, output, [] { return TempCopies() > 0; }));
  EXPECT_EQ(1, Logged("part-way through " + (logs_ / "app_2.log").string()));
}

TEST_F(TextScan, TemporaryCopyRemovedOnEveryOutcome) {
  Write("a.log", "ERROR\n", 1700000000);
  const std::string path = (logs_ / "a.log").string();
  AnyList result;
  vexa::platform::SetCopyFaultForTesting(112);
  EXPECT_EQ(-23, Collect(Input(path, "ERROR"), result));
  EXPECT_EQ(0, TempCopies());
  vexa::platform::SetCopyFaultForTesting(0, true);  // across file systems
  EXPECT_EQ(0, Collect(Input(path, "ERROR"), result));
  EXPECT_EQ(1u, Hits(result).size());
  vexa::platform::SetCopyFaultForTesting(0);
  const struct {
    const char* script;
    std::int32_t code;
  } cases[] = {
      {"def greplines(*a):\n    raise ValueError('boom')\n", -23},
      {"x = 1\n", -23},  // no greplines
      {"greplines = 5\n", -23},
      {"def greplines(*a):\n    return ['text', b'bm']\n", -23},  // a hit that is not bytes
      {"def greplines(*a):\n    return [b'Invalid Search Word']\n", -2},
      {"syntax error here\n", -23},
  };
  for (const auto& c : cases) {
    Telemetry::SetGrepScriptForTesting(c.script);
    EXPECT_EQ(c.code, Collect(Input(path, "ERROR"), result)) << c.script;
    EXPECT_EQ(0, TempCopies());
  }
}

TEST_F(TextScan, EncodingsReachTheResultAsUtf8) {
  const std::u16string text = u"x\r\nFehler \u00e9\u4e2d\nlast\n";
  std::string le("\xff\xfe", 2), be("\xfe\xff", 2);
  for (char16_t c : text) {
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
    be.push_back(static_cast<char>(c >> 8));
    be.push_back(static_cast<char>(c & 0xFF));
  }
  const struct {
    const char* name;
    std::string bytes;
    const char* keyword;
    std::string hit;
  } cases[] = {
      {"le.log", le, "fehler", "Fehler \xc3\xa9\xe4\xb8\xad\n"},
      {"be.log", be, "fehler \xc3\x89", "Fehler \xc3\xa9\xe4\xb8\xad\n"},
      {"bom.log",
       "\xef\xbb\xbf"
       "ERROR first\n",
       "ERROR", "ERROR first\n"},
      {"crlf.log", "a\r\nERROR\r\n", "ERROR", "ERROR\n"},
      {"latin1.log", "ERROR caf\xe9\n", "ERROR",
       "ERROR caf\xef\xbf\xbd"
       "\n"},
  };
  for (const auto& c : cases) {
    Write(c.name, c.bytes, 1700000000);
    AnyList result;
    ASSERT_EQ(0, Collect(Input((logs_ / c.name).string(), c.keyword), result)) << c.name;
    EXPECT_EQ(std::vector<std::string>{c.hit}, Hits(result)) << c.name;
  }
  Write("empty.log", "", 1700000000);
  AnyList result;
  ASSERT_EQ(0, Collect(Input((logs_ / "empty.log").string(), "x"), result));
  EXPECT_EQ(-26L,
            boost::any_cast<long>(boost::any_cast<const AnyMap&>(result.front()).at("result")));
}

TEST_F(TextScan, WholeTextBookmarkFindsNothingNewOnTheSecondRun) {
  Write("a.log", "a\nstart ERROR x\nEND tail\nz\n", 1700000000);
  AnyList result;
  AnyMap input = Input((logs_ / "a.log").string(), "ERROR.*?END");
  input["bRegEx"] = true;
  input["bMultiline"] = true;
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_EQ((std::vector<std::string>{"ERROR x\nEND"}), Hits(result));
  Append("a.log", "more\n", 1700000001);
  input["bookmark"] = Bookmark(result);
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_TRUE(Hits(result).empty());
}

TEST_F(TextScan, EnvironmentAndSignalsUntouched) {
  Write("a.log", "ERROR\n", 1700000000);
  setenv("PYTHONPATH", "/nonexistent", 1);
  setenv("PYTHONHOME", "/nonexistent", 1);
  setenv("PYTHONSTARTUP", "/nonexistent", 1);
  struct sigaction before {};
  ASSERT_EQ(0, sigaction(SIGTERM, nullptr, &before));
  AnyList result;
  EXPECT_EQ(0, Collect(Input((logs_ / "a.log").string(), "ERROR"), result));
  EXPECT_EQ(1u, Hits(result).size());
  struct sigaction after {};
  ASSERT_EQ(0, sigaction(SIGTERM, nullptr, &after));
  EXPECT_EQ(before.sa_handler, after.sa_handler);
  unsetenv("PYTHONPATH");
  unsetenv("PYTHONHOME");
  unsetenv("PYTHONSTARTUP");
}

TEST_F(TextScan, BookmarkEdges) {
  const std::string path = (logs_ / "a.log").string();
  Write("a.log", "x\nERROR 1\nmark\nERROR 2\n", 1700000010);
  AnyList result;
  AnyMap input = Input(path, "ERROR");
  // Without the time marker the bookmark counts as none: the whole file.
  input["bookmark"] = std::string("{pplog_lastline:mark\n}");
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_EQ(2u, Hits(result).size());
  // Equal to the file's time: nothing changed.
  input["bookmark"] = std::string("{pplog_lastline:mark\n,pplog_lastmodified:1700000010}");
  EXPECT_EQ(-25, Collect(input, result));
  EXPECT_TRUE(result.empty());
  // Two files newer than the bookmark: the older continues after the
  // bookmark line, the newer is searched whole and gives the next line.
  Write("b.log", "mark\nERROR 3\nlast b\n", 1700000020);
  AnyMap both = Input(logs_.string() + "/[ab]\\.log*", "ERROR");
  both["bookmark"] = std::string("{pplog_lastline:mark\n,pplog_lastmodified:1700000000}");
  ASSERT_EQ(0, Collect(both, result));
  EXPECT_EQ((std::vector<std::string>{"ERROR 2\n", "ERROR 3\n"}), Hits(result));
  EXPECT_EQ("{pplog_lastline:last b\n,pplog_lastmodified:1700000020}", Bookmark(result));
}

TEST_F(TextScan, FolderTextIsNeverCode) {
  // The program folder (the archive's) went into interpreter source as text
  // once: a quote broke it, a long one was cut.
  const fs::path odd = fs::path(Root()) / (std::string("it's \"odd\" ") + std::string(200, 'f')) /
                       std::string(250, 'g') / std::string(250, 'h') / std::string(200, 'i');
  fs::create_directories(odd);
  for (fs::path p = odd; p != fs::path(Root()); p = p.parent_path()) {
    fs::permissions(p, fs::perms(0755));
  }
  fs::copy_file(VEXA_PROGRAM_FOLDER "/PyLib3.11.zip", odd / "PyLib3.11.zip");
  fs::copy_file(VEXA_PROGRAM_FOLDER "/vexatextscanpy.so", odd / "vexatextscanpy.so");
  vexa::platform::SetProgramFolderForTesting(vexa::platform::Utf8ToWide(odd.string()));
  const fs::path deep = logs_ / "it's \"deep\"";
  fs::create_directories(deep);
  std::ofstream(deep / "a.log") << "ERROR in a folder with quotes\n";
  AnyList result;
  ASSERT_EQ(0, Collect(Input((deep / "a.log").string(), "ERROR"), result));
  EXPECT_EQ((std::vector<std::string>{"ERROR in a folder with quotes\n"}), Hits(result));
  // A pattern Python 3 refuses ("\e") fails the file's search.
  AnyMap regex = Input((deep / "a.log").string(), "\\e");
  regex["bRegEx"] = true;
  EXPECT_EQ(-23, Collect(regex, result));
  EXPECT_EQ(0, TempCopies());
}

// A loss that stays: after a rotation with no appends to the old file, the
// block search starts the new file at line bookmark - 1.
TEST_F(TextScan, BlockSearchAfterARotationSkipsTheNewFilesFirstLines) {
  std::string lines;
  for (int i = 0; i < 6; ++i) lines += "line " + std::to_string(i) + "\n";
  Write("app.log", lines, 1700000000);
  AnyMap input = Input((logs_ / "app.log").string(), "(BEGIN)(ERROR)(END)");
  input["bMultiline"] = true;
  input["maxoccur"] = 5ul;
  input["linesbefore"] = 5ul;
  input["linesafter"] = 5ul;
  AnyList result;
  ASSERT_EQ(0, Collect(input, result));
  EXPECT_EQ("{pplog_lastline:6,pplog_lastmodified:1700000000}", Bookmark(result));
  fs::rename(logs_ / "app.log", logs_ / "app.log.1");
  Write("app.log", "BEGIN\nERROR\nEND\nx\ny\nz\nBEGIN\nERROR\nEND\n", 1700000100);
  input["bookmark"] = Bookmark(result);
  ASSERT_EQ(0, Collect(input, result));
  // Lines 0..4 of the new file are not searched: only the second block.
  EXPECT_EQ((std::vector<std::string>{"BEGIN\nERROR\nEND\n"}), Hits(result));
}

// Names are written by whoever writes the log folder: a pattern that
// backtracks exponentially must not hold the collection thread.
TEST_F(TextScan, FileNamePatternsAreBoundedInTime) {
  Write(std::string(24, 'a'), "ERROR\n", 1700000000);
  Write("aab", "ERROR in aab\n", 1700000000);
  AnyList result;
  const auto start = std::chrono::steady_clock::now();
  // Linear with RE2: the answer at once (std::wregex: minutes on 24 characters).
  ASSERT_EQ(0, Collect(Input(logs_.string() + "/(a*)*b", "ERROR"), result));
  EXPECT_EQ((std::vector<std::string>{"ERROR in aab\n"}), Hits(result));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // A back-reference keeps std::wregex, under the budget: the call stops
  // with -78, nothing searched, the bookmark as it came.
  AnyMap input = Input(logs_.string() + "/(a*)*\\1b", "ERROR");
  input["bookmark"] = std::string("{pplog_lastline:x\n,pplog_lastmodified:5}");
  AnyMap output;
  EXPECT_EQ(-78, CollectWithinBudgetEndingWhen(input, output, [] { return true; }));
  const auto& list = boost::any_cast<const AnyList&>(output["result"]);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("{pplog_lastline:x\n,pplog_lastmodified:5}", Bookmark(list));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
}

// A line of any length is searched up to 1 MiB, logged once per file.
TEST_F(TextScan, LongLinesAreSearchedUpToTheCap) {
  const std::size_t cap = 1 << 20;
  std::string longLine = "ERROR " + std::string(3 * cap, 'x') + "\n";
  Write("a.log", "first\n" + longLine + longLine + "ERROR short\nlast\n", 1700000000);
  AnyList result;
  AnyMap input = Input((logs_ / "a.log").string(), "ERROR");
  input["matchcase"] = true;
  input["maxsize"] = 4000000000ul;
  for (const bool regex : {false, true}) {
    input["bRegEx"] = regex;
    const int before = Logged("is searched up to its first 1048576 bytes");
    ASSERT_EQ(0, Collect(input, result)) << regex;
    const auto hits = Hits(result);
    ASSERT_EQ(3u, hits.size());
    EXPECT_EQ(longLine.substr(0, cap) + "\n", hits[0]);
    EXPECT_EQ(hits[0], hits[1]);
    EXPECT_EQ("ERROR short\n", hits[2]);
    EXPECT_EQ(before + 1, Logged("is searched up to its first 1048576 bytes")) << regex;
  }
}

// The whole-text and block searches read the whole file: above 64 MiB a file
// is reported with -77 and not searched, the copy not made; at the bound it
// is searched. A UTF-16 log is read whole in every mode.
TEST_F(TextScan, WholeFileSearchesSkipFilesAboveTheBound) {
  const std::uint64_t bound = 64ull << 20;
  Sparse("big.log", "ERROR\n", bound + 1);
  Sparse("edge.log", "ERROR\n", bound);
  Sparse("wide.log", std::string("\xff\xfe" "E\0R\0R\0O\0R\0\n\0", 14), bound + 2);
  struct Case {
    const char* name;
    const char* file;
    bool regex, multiline;
    long code;  // the file's entry: 0 for hits
  } cases[] = {
      {"whole text", "big.log", true, true, -77},  {"block", "big.log", false, true, -77},
      {"whole text at the bound", "edge.log", true, true, 0},
      {"utf-16 word", "wide.log", false, false, -77},
      {"utf-16 line", "wide.log", true, false, -77},
  };
  for (const Case& c : cases) {
    AnyMap input = Input((logs_ / c.file).string(),
                         c.multiline && !c.regex ? "(BEGIN)(ERROR)(END)" : "ERROR");
    input["matchcase"] = true;
    input["bRegEx"] = c.regex;
    input["bMultiline"] = c.multiline;
    AnyList result;
    ASSERT_EQ(0, Collect(input, result)) << c.name;
    const auto& entry = boost::any_cast<const AnyMap&>(result.front());
    if (c.code == 0) {
      EXPECT_EQ(std::vector<std::string>{"ERROR"}, Hits(result)) << c.name;
    } else {
      EXPECT_EQ(c.code, boost::any_cast<long>(entry.at("result"))) << c.name;
    }
    EXPECT_EQ(0, TempCopies()) << c.name;
  }
  EXPECT_EQ(2, Logged("holds more than 67108864 bytes: the whole-text and block searches skip it"));
}

// Keywords meet lines others write: RE2 answers where it means the same as
// Python's engine, in time linear in the line.
TEST_F(TextScan, KeywordExpressionsAreBoundedInTime) {
  Write("a.log", "ok\n" + std::string(40, 'a') + "!\n" + std::string(30, 'a') + "\nend\n",
        1700000000);
  const auto start = std::chrono::steady_clock::now();
  AnyList result;
  for (const bool multiline : {false, true}) {
    AnyMap input = Input((logs_ / "a.log").string(), "(a+)+$");
    input["bRegEx"] = true;
    input["bMultiline"] = multiline;
    ASSERT_EQ(0, Collect(input, result));
    EXPECT_EQ(std::vector<std::string>{std::string(30, 'a') + (multiline ? "" : "\n")}, Hits(result));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A back-reference keeps Python's engine, under the call's budget: the call
// stops with -78, keeps the hits of the files finished, and its bookmark
// names the line and the offset where it stopped in the unfinished file
// (the time just before that file's: the reader that takes only the time's
// digits searches that file again), so the next run goes on from there.
TEST_F(TextScan, KeywordBudgetStopsTheCallInTheUnfinishedFile) {
  Write("app_1.log", "x ERROR xx\nlast 1\n", 1700000001);
  std::string slow;
  for (int i = 0; i < 400; ++i) slow += std::string(18, 'x') + "y\n";
  Write("app_2.log", slow, 1700000002);
  Write("app_3.log", "x ERROR xx\nlast 3\n", 1700000003);
  // The interpreter's start (once per process) is not what the budget holds.
  AnyList warm;
  ASSERT_EQ(0, Collect(Input((logs_ / "app_1.log").string(), "ERROR"), warm));
  AnyMap input = Input(logs_.string() + "/app_.?\\.log", "ERROR|(x+x+)+(q)\\2");
  input["bRegEx"] = true;
  input["bookmark"] = std::string("{pplog_lastline:zz\n,pplog_lastmodified:1700000000}");
  AnyMap output;
  // The budget runs out once the slow file's search has begun.
  EXPECT_EQ(-78, CollectWithinBudgetEndingWhen(input, output,
                                               [&] { return TempCopyHolds(slow); }));
  const auto& list = boost::any_cast<const AnyList&>(output["result"]);
  EXPECT_EQ(std::vector<std::string>{"x ERROR xx\n"}, Hits(list));
  // At least the first line is searched (every run gets further); the offset
  // follows the line it names.
  std::smatch stop;
  const std::string bookmark = Bookmark(list);
  ASSERT_TRUE(std::regex_match(
      bookmark, stop, std::regex("\\{pplog_lastline:x{18}y\n,pplog_lastmodified:1700000001@([0-9]+)\\.[0-9a-f]{16}\\}")))
      << bookmark;
  const long offset = std::stol(stop[1]);
  EXPECT_TRUE(offset > 0 && offset < 8000 && offset % 20 == 0) << offset;
  EXPECT_EQ(1, Logged("the search ran out of its time budget part-way"));
  EXPECT_EQ(1, Logged("The search ran out of its time budget part-way through " +
                      (logs_ / "app_2.log").string()));
  EXPECT_EQ(0, TempCopies());
}

// A log of repeated lines and hits, `blocks` blocks of 1000 lines.
static std::string RepeatedLog(const std::string& tag, int blocks) {
  std::string text;
  for (int block = 0; block < blocks; ++block) {
    for (int i = 0; i < 999; ++i) text += "INFO the same line\n";
    text += "ERROR " + tag + " " + std::to_string(block) + "\n";
  }
  return text;
}
static std::vector<std::string> RepeatedHits(const std::string& tag, int blocks) {
  std::vector<std::string> hits;
  for (int block = 0; block < blocks; ++block)
    hits.push_back("ERROR " + tag + " " + std::to_string(block) + "\n");
  return hits;
}

// A log too large to search within one call's budget: each run keeps the
// hits it found and a bookmark that continues where it stopped, so the runs
// get through the file with every hit once, however often its lines repeat
// (the line a run stops at occurs all over the file). Several files, named
// in another order than they were written: the oldest is searched first, so
// a run that stops leaves the finished files behind its bookmark and the
// unfinished ones after it.
TEST_F(TextScan, LogsPastTheBudgetAreSearchedOnAcrossRuns) {
  struct File {
    const char* name;
    const char* tag;
    int blocks;
    long mtime;
  };
  struct Case {
    std::vector<File> files;  // in the order their hits come
    std::string pattern;
    std::string bookmark;
  } cases[] = {
      {{{"agent.log", "a", 1100, 1700000000}}, "agent.log",  // 21 MB
       "{pplog_lastline:ERROR a 1099\n,pplog_lastmodified:1700000000}"},
      {{{"app_2.log", "b", 400, 1700000001}, {"app_3.log", "c", 400, 1700000002},
        {"app_1.log", "a", 400, 1700000003}},
       "app_.?\\.log",
       "{pplog_lastline:ERROR a 399\n,pplog_lastmodified:1700000003}"},
      // Written at time 0: the run that stops leaves the time -1 before it.
      {{{"zero.log", "z", 400, 0}}, "zero.log",
       "{pplog_lastline:ERROR z 399\n,pplog_lastmodified:0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    std::vector<std::string> expected;
    for (const File& f : c.files) {
      SetTime(Write(f.name, RepeatedLog(f.tag, f.blocks)), f.mtime);
      for (const std::string& hit : RepeatedHits(f.tag, f.blocks)) expected.push_back(hit);
    }
    AnyMap input = Input(logs_.string() + "/" + c.pattern, "ERROR");
    input["matchcase"] = true;
    input["maxsize"] = 4000000000ul;
    std::vector<std::string> hits;
    std::string bookmark;
    const int runs = RunsUntilFinished(input, hits, bookmark, 200);
    EXPECT_GT(runs, 2);
    EXPECT_LT(runs, 200);
    // Every hit once. A run that gets through the end of one file and into the
    // next lists its entries in the files' listing order, so the hits of such
    // a run may come file by file in another order than they were searched.
    std::sort(expected.begin(), expected.end());
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(expected, hits);
    EXPECT_EQ(c.bookmark, bookmark);
    EXPECT_EQ(0, TempCopies());
  }
}

// The same with an expression only Python's engine runs, whose budget is
// checked before each line: slow lines between the hits, a few per run.
TEST_F(TextScan, ABacktrackingSearchPastTheBudgetIsSearchedOnAcrossRuns) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    text += std::string(16, 'x') + "y\n";
    expected.push_back("ERROR " + std::to_string(i) + "\n");
    text += expected.back();
  }
  Write("agent.log", text, 1700000000);
  AnyMap input = Input((logs_ / "agent.log").string(), "ERROR|(x+x+)+(q)\\2");
  input["bRegEx"] = true;
  input["matchcase"] = true;
  std::vector<std::string> hits;
  std::string bookmark;
  const int runs = RunsUntilFinished(input, hits, bookmark, 60);
  EXPECT_GT(runs, 2);
  EXPECT_LT(runs, 60);
  EXPECT_EQ(expected, hits);
  EXPECT_EQ("{pplog_lastline:ERROR 11\n,pplog_lastmodified:1700000000}", bookmark);
}


// A run stops part-way through a log; before the next run the log is
// rotated (renamed, a new one begun), or truncated and written again to the
// same size with the same repeated lines: the rotated log goes on where the
// run stopped, a rewritten one is searched whole. No hit is lost or doubled.
TEST_F(TextScan, AStoppedLogRotatedOrRewrittenBeforeTheNextRun) {
  for (const bool rotate : {true, false}) {
    SCOPED_TRACE(rotate ? "rotated" : "rewritten");
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    Write("agent.log", RepeatedLog("old", 1000), 1700000000);
    AnyMap input = Input(logs_.string() + "/agent.*\\.log.*", "ERROR");
    input["matchcase"] = true;
    input["maxsize"] = 4000000000ul;
    AnyMap output;
    ASSERT_EQ(-78, CollectWithinBudgetEndingWhen(input, output, [] { return TempCopies() > 0; }));
    const auto& first = boost::any_cast<const AnyList&>(output["result"]);
    std::vector<std::string> hits = Hits(first);
    ASSERT_LT(hits.size(), 1000u);
    input["bookmark"] = Bookmark(first);
    std::vector<std::string> expected;
    if (rotate) {
      fs::rename(logs_ / "agent.log", logs_ / "agent.log.1");
      Write("agent.log", RepeatedLog("new", 20), 1700000100);
      expected = RepeatedHits("old", 1000);
    } else {
      expected = hits;  // what the first run found of the old text
      Write("agent.log", RepeatedLog("new", 1000), 1700000100);
    }
    for (const std::string& hit : RepeatedHits("new", rotate ? 20 : 1000)) expected.push_back(hit);
    std::vector<std::string> rest;
    std::string bookmark;
    EXPECT_LT(RunsUntilFinished(input, rest, bookmark, 200), 200);
    hits.insert(hits.end(), rest.begin(), rest.end());
    std::sort(hits.begin(), hits.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, hits);
  }
}

// A line of 256 MiB (a hole in the file) between hits, the budget running
// out in every run: the runs get past it, searching it up to the cap once.
TEST_F(TextScan, ALongLineAcrossRunsThatRunOutOfTime) {
  std::string pad;
  for (int i = 0; i < 300000; ++i) pad += "pad\n";
  const fs::path path = Write("agent.log", "ERROR a\n" + pad);
  fs::resize_file(path, fs::file_size(path) + (256ull << 20));
  std::ofstream(path, std::ios::binary | std::ios::app) << "x\nERROR b\n" << pad << "last\n";
  SetTime(path, 1700000000);
  AnyMap input = Input(path.string(), "ERROR");
  input["matchcase"] = true;
  std::vector<std::string> hits;
  std::string bookmark;
  const int runs = RunsUntilFinished(input, hits, bookmark, 50);
  EXPECT_GT(runs, 1);
  EXPECT_LT(runs, 50);
  EXPECT_EQ((std::vector<std::string>{"ERROR a\n", "ERROR b\n"}), hits);
  EXPECT_EQ("{pplog_lastline:last\n,pplog_lastmodified:1700000000}", bookmark);
  EXPECT_EQ(1, Logged("is searched up to its first 1048576 bytes"));
}

// Two thousand logs of one modification time, the budget running out after
// a few of them in each run: the bookmark names the file a run stopped
// before, so the next run neither searches a finished one again nor skips
// one.
TEST_F(TextScan, TwoThousandLogsOfOneTimeAcrossRuns) {
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.log", i);
    expected.push_back("ERROR " + std::string(name) + "\n");
    Write(name, "x\n" + expected.back() + "y\n", 1700000000);
  }
  AnyMap input = Input(logs_.string() + "/f.*\\.log", "ERROR");
  input["matchcase"] = true;
  input["maxsize"] = 4000000000ul;
  std::vector<std::string> hits;
  std::string bookmark;
  const int runs = RunsUntilFinished(input, hits, bookmark, 1000, 100);
  EXPECT_GT(runs, 1);
  EXPECT_LT(runs, 1000);
  std::vector<std::string> sorted = hits;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(expected, sorted);
  EXPECT_EQ("{pplog_lastline:y\n,pplog_lastmodified:1700000000}", bookmark);
}

// Bookmarks planted by others: a negative or huge time, an offset past the
// end or of too many digits, a bad digest, a name that is not hexadecimal, a
// line of 1 MB. Each search answers at once: the file whole, or after the
// line where it holds it.
TEST_F(TextScan, PlantedBookmarksSearchTheFileWholeOrAfterTheirLine) {
  const std::string path = (logs_ / "a.log").string();
  Write("a.log", "x\nERROR 1\nmark\nERROR 2\n", 1700000010);
  const std::vector<std::string> whole{"ERROR 1\n", "ERROR 2\n"};
  const std::vector<std::string> afterMark{"ERROR 2\n"};
  const std::string digest = ".0123456789abcdef";
  const std::string big(1 << 20, 'z');
  struct Case {
    std::string bookmark;
    const std::vector<std::string>* hits;
  } cases[] = {
      {"{pplog_lastline:mark\n,pplog_lastmodified:-5}", &afterMark},
      {"{pplog_lastline:mark\n,pplog_lastmodified:-99999999999999999999999}", &afterMark},
      {"{pplog_lastline:mark\n,pplog_lastmodified:5@999999999" + digest + "}", &whole},
      {"{pplog_lastline:mark\n,pplog_lastmodified:5@-3" + digest + "}", &afterMark},
      {"{pplog_lastline:mark\n,pplog_lastmodified:5@15" + digest + "}", &whole},
      {"{pplog_lastline:mark\n,pplog_lastmodified:5@" + std::string(40, '1') + digest + "}", &afterMark},
      {"{pplog_lastline:mark\n,pplog_lastmodified:5@15" + digest + "#zz}", &whole},
      {"{pplog_lastline:mark\n,pplog_lastmodified:5#" + std::string(1 << 20, 'f') + "}", &afterMark},
      {"{pplog_lastline:" + big + ",pplog_lastmodified:5}", &whole},
      {"{pplog_lastline:" + big + "\n,pplog_lastmodified:5@" + big + "}", &whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bookmark.substr(0, 80));
    AnyMap input = Input(path, "ERROR");
    input["bookmark"] = c.bookmark;
    AnyList result;
    ASSERT_EQ(0, Collect(input, result));
    EXPECT_EQ(*c.hits, Hits(result));
    EXPECT_EQ("{pplog_lastline:ERROR 2\n,pplog_lastmodified:1700000010}", Bookmark(result));
  }
}

// Python's errors reach the plug-in's log with the script's name (not only
// the service's stderr).
TEST_F(TextScan, PythonErrorsAreLoggedWithTheScriptName) {
  Write("a.log", "ERROR\n", 1700000000);
  AnyList result;
  Telemetry::SetGrepScriptForTesting("def greplines(*a):\n    raise ValueError('boom 1')\n");
  EXPECT_EQ(-23, Collect(Input((logs_ / "a.log").string(), "ERROR"), result));
  EXPECT_EQ(1, Logged("Python error in wordsearch.py: ValueError: boom 1"));
  Telemetry::SetGrepScriptForTesting("syntax error here\n");
  AnyMap input = Input((logs_ / "a.log").string(), "ERROR");
  input["bRegEx"] = true;
  EXPECT_EQ(-23, Collect(input, result));
  EXPECT_EQ(1, Logged("Python error in linesearch.py: SyntaxError: invalid syntax"));
  Telemetry::SetGrepScriptForTesting(nullptr);
  input["searchkeyword"] = std::string("(unclosed");
  EXPECT_EQ(-23, Collect(input, result));
  EXPECT_EQ(1, Logged("Python error in linesearch.py: error: missing ), unterminated subpattern"));
}

// The keyword's translation to RE2, run in the plug-in's interpreter with its
// module: for every expression RE2 takes, the same matches as Python's engine
// (search from a position, whole-text matches), over random expressions and
// texts; the ones it must leave to Python's engine are left there.
TEST_F(TextScan, KeywordLinearEngineAnswersAsPythonRe) {
  Write("a.log", "x\n", 1700000000);
  static const std::string script = std::string(Telemetry::kCommonScript) + R"PY(
import re

def greplines(*args):
    seed = [2024]
    def rnd(n):
        seed[0] = (seed[0] * 1103515245 + 12345) & 0x7fffffff
        return (seed[0] >> 8) % n
    atoms = [b"a", b"B", b".", b"\\d", b"\\s", b"\\S", b"\\w", b"\\W", b"[a-c]", b"[^a\\n]", b"\\n",
             b"^", b"$", b"\\b", b"\\Z", b"\\A", b"(a|bc)", b"(?:ab)", b"\xc3\xa9", b"[\\x00-\\x7f]",
             b"x{2,}", b"\\x0b", b"[\\s]", b"[\\W\\d]", b"(?P<n>b)", b"\\.", b"{", b"}", b"]"]
    quants = [b"", b"", b"", b"*", b"+", b"?", b"*?", b"+?", b"{1,3}", b"{,2}", b"{2}"]
    alphabet = b"aAbBc1 \n\x0b.\xc3\xa9\xff_{}]"
    checked = linear = 0
    failures = []
    for round in range(2500):
        p = b"".join(atoms[rnd(len(atoms))] + quants[rnd(len(quants))] for _ in range(1 + rnd(4)))
        if rnd(6) == 0:
            p += b"|" + atoms[rnd(len(atoms))]
        icase = rnd(2) == 0
        try:
            ref = re.compile(p, re.M | re.S | (re.I if icase else 0))
        except re.error:
            continue
        for whole in (False, True):
            text = _re2_of(p, icase, whole)
            if text is None:
                continue
            compiled = _host.compile(text, icase)
            if compiled is None:
                continue
            linear += 1
            mine = _Linear(compiled)
            for _ in range(6):
                s = bytes(alphabet[rnd(len(alphabet))] for _ in range(rnd(12)))
                pos = rnd(len(s) + 1)
                end = pos + rnd(len(s) - pos + 1)
                checked += 1
                if whole:
                    want = [(m.start(), m.end()) for m in ref.finditer(s)]
                    got = [(m.start(), m.end()) for m in mine.finditer(s)]
                else:
                    m = ref.search(s, pos, end)
                    want = None if m is None else (m.start(), m.end())
                    m = mine.search(s, pos, end)
                    got = None if m is None else (m.start(), m.end())
                if want != got and len(failures) < 5:
                    failures.append(repr((p, icase, whole, s, pos, end, want, got, text)))
    left = [p for p in (b"(a)\\1", b"a(?=b)", b"(?i)a", b"\\1", b"a*+", b"\\0", b"(?<=a)b", b"x*")
            if _re2_of(p, False, True) is not None]
    report = "checked %d linear %d left %r failures %s" % (checked, linear, left, failures)
    return [report.encode(), b"bm"]
)PY";
  Telemetry::SetGrepScriptForTesting(script.c_str());
  AnyList result;
  ASSERT_EQ(0, Collect(Input((logs_ / "a.log").string(), "x"), result));
  const auto hits = Hits(result);
  ASSERT_EQ(1u, hits.size());
  EXPECT_NE(std::string::npos, hits[0].find("left [] failures []")) << hits[0];
  std::fprintf(stderr, "%s\n", hits[0].c_str());
}

// The plug-in's newline count answers as bytes.count over any range, and its
// scan for newlines and "\r" as bytes.count and `in`: texts of every length
// around the 16-byte step and the 255-step lane limit, all newlines or none,
// a "\r" first or last, ranges clipped as slices clip them.
TEST_F(TextScan, NewlineCountAndScanAnswerAsBytesMethods) {
  Write("a.log", "x\n", 1700000000);
  Telemetry::SetGrepScriptForTesting(R"PY(
import _vexatextscan as _host

def greplines(*args):
    seed = [7]
    def rnd(n):
        seed[0] = (seed[0] * 1103515245 + 12345) & 0x7fffffff
        return (seed[0] >> 8) % n
    texts = [b"", b"\n", b"\n" * 4081, b"\n" * 4096 * 3 + b"x", b"x" * 5000,
             b"x" * 4095 + b"\r", b"\r" + b"x" * 20]
    for _ in range(300):
        size = rnd(9000)
        texts.append(bytes(b"\n\r x"[rnd(4)] if rnd(3) else 10 for _ in range(size)))
    failures = []
    for text in texts:
        for start, end in [(0, len(text)), (-5, len(text) + 5), (len(text), 0)] + [
                (rnd(len(text) + 1), rnd(len(text) + 1)) for _ in range(4)]:
            want = text.count(b"\n", max(start, 0), max(end, 0))
            got = _host.count_newlines(bytearray(text), start, end)
            if want != got and len(failures) < 5:
                failures.append(repr((len(text), start, end, want, got)))
        want = (text.count(b"\n"), b"\r" in text)
        got = _host.scan_lines(bytearray(text))
        if want != got and len(failures) < 5:
            failures.append(repr((len(text), want, got)))
    return [("failures %s" % failures).encode(), b"bm"]
)PY");
  AnyList result;
  ASSERT_EQ(0, Collect(Input((logs_ / "a.log").string(), "x"), result));
  EXPECT_EQ(std::vector<std::string>{"failures []"}, Hits(result));
}

// The files of one call share an interpreter: no search sees what another
// left in its globals, its built-ins, the plug-in's module or sys.modules.
TEST_F(TextScan, ASearchCannotSeeWhatAnEarlierOneLeft) {
  Write("app_1.log", "x\n", 1700000001);
  Write("app_2.log", "x\n", 1700000002);
  Write("app_3.log", "x\n", 1700000003);
  static const char* const script = R"PY(
import sys
import _vexatextscan as _host

def greplines(*args):
    seen = [name for name, there in (
        ("global", "left_global" in globals()),
        ("builtin", "left_builtin" in dir(__builtins__) if not isinstance(__builtins__, dict)
                    else "left_builtin" in __builtins__),
        ("host", hasattr(_host, "left_attribute")),
        ("module", "left_module" in sys.modules),
        ("runs", RUNS != [])) if there]
    global left_global
    left_global = 1
    (__builtins__ if isinstance(__builtins__, dict) else __builtins__.__dict__)["left_builtin"] = 1
    _host.left_attribute = 1
    sys.modules["left_module"] = sys
    RUNS.append(1)
    return [("seen " + ",".join(seen)).encode(), b"bm"]

RUNS = []
)PY";
  Telemetry::SetGrepScriptForTesting(script);
  // The calls of the process share it too.
  for (int call = 0; call < 2; ++call) {
    AnyList result;
    ASSERT_EQ(0, Collect(Input(logs_.string() + "/app_.*\\.log", "x"), result));
    EXPECT_EQ((std::vector<std::string>{"seen ", "seen ", "seen "}), Hits(result)) << call;
  }
}

bool Mapped(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

long Rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST_F(TextScan, FiftyCyclesOfThePlugInAreUnmappedAndBounded) {
  Write("a.log", "ERROR\n", 1700000000);
  auto cycle = [this]() {
    void* lib = dlopen(VEXA_TEXTSCAN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    auto getPlugin = reinterpret_cast<Telemetry::GetPluginFunction>(dlsym(lib, "GetPlugin"));
    Telemetry::ICREPlugin* plugin = nullptr;
    ASSERT_EQ(0, getPlugin(&plugin));
    EXPECT_EQ(0, plugin->PluginInitialize());
    Telemetry::IScriptableServiceObject* object = nullptr;
    ASSERT_EQ(0, plugin->PluginQueryService("PPLOGPARSER", &object));
    AnyMap input = Input((logs_ / "a.log").string(), "ERROR"), output;
    EXPECT_EQ(0, object->invokeMethod("collectlogs", input, output));
    output.clear();  // values made by the library go before it does
    object->release();
    EXPECT_EQ(0, plugin->PluginUninitialize());
    plugin->Release();
    ASSERT_EQ(0, dlclose(lib));
    EXPECT_FALSE(Mapped("vexatextscanextn.so"));
  };
  for (int i = 0; i < 5; ++i) cycle();
  const long base = Rss();
  for (int i = 0; i < 45; ++i) cycle();
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory waits in its quarantine (256 MB), so
  // the resident size says nothing there; its leak check covers that build.
  constexpr long kBoundKb = 20 * 1024;
  EXPECT_LT(Rss() - base, kBoundKb) << "kB grown over 45 cycles";
#else
  (void)base;
#endif
  EXPECT_TRUE(Mapped("libpython3.11"));  // kept once loaded
}

// The interpreter outlives the thread that started it: later searches come
// from other threads, two at once, and each gets its answer.
TEST_F(TextScan, SearchesFromOtherThreadsShareTheInterpreter) {
  Write("a.log", "ERROR one\nok\n", 1700000000);
  Write("b.log", "ok\nERROR two\n", 1700000000);
  auto search = [this](const char* name, std::vector<std::string>* hits) {
    AnyList result;
    if (Collect(Input((logs_ / name).string(), "ERROR"), result) == 0) *hits = Hits(result);
  };
  std::vector<std::string> first, a, b;
  std::thread(search, "a.log", &first).join();  // its thread ends here
  for (int round = 0; round < 10; ++round) {
    a.clear();
    b.clear();
    std::thread one(search, "a.log", &a), two(search, "b.log", &b);
    one.join();
    two.join();
    ASSERT_EQ(std::vector<std::string>{"ERROR one\n"}, a) << round;
    ASSERT_EQ(std::vector<std::string>{"ERROR two\n"}, b) << round;
  }
  EXPECT_EQ(std::vector<std::string>{"ERROR one\n"}, first);
}

// What a search leaves in reference cycles (its functions, an exception's
// frames, a whole file's text among them) is freed when it ends, as the
// interpreter lives on.
TEST_F(TextScan, ASearchsCyclesAreFreedWhenItEnds) {
  Write("a.log", "x\n", 1700000000);
  Telemetry::SetGrepScriptForTesting(R"PY(
import _vexatextscan as _host

class Held:
    def __del__(self, log=_host.log):
        log("freed a held object")

def greplines(*args):
    cycle = [Held()]
    cycle.append(cycle)
    return [b"hit", b"bm"]
)PY");
  for (int call = 1; call <= 2; ++call) {
    AnyList result;
    ASSERT_EQ(0, Collect(Input((logs_ / "a.log").string(), "x"), result));
    EXPECT_EQ(call, Logged("freed a held object"));
  }
}

// Loading the plug-in (for its metadata, as every collection run does) maps
// no interpreter; the first search loads it, and every later call of the
// process searches in that same interpreter instead of starting one. Runs in
// a process of its own, where nothing has searched yet.
TEST_F(TextScan, InterpreterLoadsOnTheFirstSearchAndServesEveryLaterCall) {
  if (std::getenv("VEXA_TEXTSCAN_FIRST_USE_CHILD") == nullptr) {
    const std::string command =
        "VEXA_TEXTSCAN_FIRST_USE_CHILD=1 " +
        vexa::testkit::ShellQuote(fs::read_symlink("/proc/self/exe").string()) +
        " --gtest_filter=TextScan.InterpreterLoadsOnTheFirstSearchAndServesEveryLaterCall";
    EXPECT_EQ(0, std::system(command.c_str()));
    return;
  }
  EXPECT_FALSE(Mapped("libpython3.11")) << "the test program itself maps the interpreter";
  void* lib = dlopen(VEXA_TEXTSCAN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  auto getMetaData =
      reinterpret_cast<Telemetry::GetMetaDataFunction>(dlsym(lib, "GetMetaData"));
  ASSERT_NE(nullptr, getMetaData);
  Telemetry::ICREPluginMetaData* metaData = nullptr;
  getMetaData(&metaData);
  ASSERT_NE(nullptr, metaData);
  metaData->Release();
  EXPECT_FALSE(Mapped("libpython3.11"));
  EXPECT_FALSE(Mapped("vexatextscanpy.so"));
  ASSERT_EQ(0, dlclose(lib));

  Write("a.log", "x\n", 1700000000);
  Telemetry::SetGrepScriptForTesting(R"PY(
import sys

def greplines(*args):
    sys.vexa_test_searches = getattr(sys, "vexa_test_searches", 0) + 1
    return [str(sys.vexa_test_searches).encode(), b"bm"]
)PY");
  EXPECT_TRUE(Mapped("vexatextscanpy.so"));
  std::vector<std::string> counts;
  for (int call = 0; call < 3; ++call) {
    AnyList result;
    ASSERT_EQ(0, Collect(Input((logs_ / "a.log").string(), "x"), result));
    for (const auto& hit : Hits(result)) counts.push_back(hit);
  }
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), counts);
  EXPECT_TRUE(Mapped("libpython3.11"));
}

// The interpreter's files pass their checks before use, once per process
// (each case runs in a new process): the archive is the one the build made,
// and the module is a file of the program folder, links resolved; both, and
// the folder, belong to the service's user or root and no one else may
// change them. The intact copies search.
TEST_F(TextScan, InterpreterFilesMissingOrChangedRefused) {
  const char* child = std::getenv("VEXA_TEXTSCAN_ARCHIVE_CHILD");
  if (child != nullptr) {
    // The child ends as a test does, so its fixture removes its own root.
    vexa::platform::SetProgramFolderForTesting(vexa::platform::Utf8ToWide(child));
    Write("a.log", "ERROR\n", 1700000000);
    const std::string logged = std::getenv("VEXA_TEXTSCAN_ARCHIVE_LOGGED");
    AnyList result;
    EXPECT_EQ(logged.empty() ? 0 : -23, Collect(Input((logs_ / "a.log").string(), "ERROR"), result));
    if (!logged.empty()) {
      EXPECT_LE(1, Logged(logged)) << ReadLog(L"telemetry.txt");
    }
    return;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path zip = "PyLib3.11.zip", module = "vexatextscanpy.so";
  struct Case {
    const char* change;
    const char* logged;  // "" where the search succeeds
  };
  const Case cases[] = {
      {"intact", ""},
      {"missing", "The library archive"},
      {"byte", "failed its check"},
      {"writable", "may be changed by others"},
      {"foreign", "may be changed by others"},
      {"folder", "Refusing"},
      {"module_missing", "The interpreter module"},
      {"module_writable", "Refusing"},
      {"module_foreign", "Refusing"},
      {"module_link_outside", "lies outside"},
  };
  for (const Case& c : cases) {
    const std::string change = c.change;
    const fs::path folder = fs::path(Root()) / change;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    if (change != "missing") fs::copy_file(VEXA_PROGRAM_FOLDER / zip, folder / zip);
    if (change == "module_link_outside") {
      fs::create_symlink(VEXA_PROGRAM_FOLDER / module, folder / module);
    } else if (change != "module_missing") {
      fs::copy_file(VEXA_PROGRAM_FOLDER / module, folder / module);
      fs::permissions(folder / module, fs::perms(0755));
    }
    if (change == "byte") {
      std::fstream bytes(folder / zip, std::ios::in | std::ios::out | std::ios::binary);
      bytes.seekp(100);
      bytes.put('\x5a');
    } else if (change == "writable") {
      fs::permissions(folder / zip, fs::perms(0666));
    } else if (change == "module_writable") {
      fs::permissions(folder / module, fs::perms(0775));
    } else if (change == "foreign" || change == "module_foreign") {
      // Owned by neither root nor this user (when the test may hand it over).
      if (chown((folder / (change == "foreign" ? zip : module)).c_str(), 65534, 65534) != 0) {
        continue;
      }
    } else if (change == "folder") {
      fs::permissions(folder, fs::perms(0777));  // others may swap the files
    }
    const std::string command =
        "VEXA_TEXTSCAN_ARCHIVE_CHILD=" + vexa::testkit::ShellQuote(folder.string()) +
        " VEXA_TEXTSCAN_ARCHIVE_LOGGED=" + vexa::testkit::ShellQuote(c.logged) + " " +
        vexa::testkit::ShellQuote(self.string()) +
        " --gtest_filter=TextScan.InterpreterFilesMissingOrChangedRefused >/dev/null 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << change;
  }
}

}  // namespace

namespace {

// File-name patterns: RE2 stands in for std::wregex only where both give the
// same answer. Every pattern of the table and a few thousand random ones are
// matched against names by both engines.
TEST(NamePatterns, LinearEngineAnswersAsStdRegex) {
  const std::vector<std::wstring> patterns = {
      L"agent_.*\\.log", L"app_\\d+\\.log", L"a.c", L"[ab]\\.log*", L"[^a-c]+", L"[a\\-z]x",
      L"x{2,3}", L"x{2}", L"x{2,}", L"(ab|a)(c|bcd)", L"a|ab", L"(a+?)(b*)", L"\\w+\\s\\W\\S",
      L"[\\d\\w]+", L"\\D\\.", L"caf.\\.log", L"^a$", L"a\\$", L"(?:ab)+", L"\u00e9.*",
      L"[\u00e0-\u00ff]+\\.txt", L"a\\.b\\*c\\?", L"[-a]", L"[a-]", L"\\|\\(\\)",
  };
  const std::vector<std::wstring> names = {
      L"agent_1.log", L"agent_1.log.bak", L"app_12.log", L"app_.log", L"abc", L"a\nc", L"a\rc",
      L"a\u2028c", L"a\u00e9c", L"b.log", L"b.logg", L"xx", L"xxxx", L"abcd", L"ab", L"a",
      L"aab", L"ab c", L"a\u00a0b", L"x\u3000y", L"\u00e9t\u00e9.txt", L"a.b*c?", L"-", L"|()",
      L"a\x0b" L"b", L"\u0661\u0662.", L"d.", L"caf\xDCE9.log", L"\u00c0\u00ff.txt", L"a$",
      std::wstring(L"a\0b", 3)};
  for (const auto& p : patterns) {
    const Telemetry::NamePattern pattern(p);
    EXPECT_TRUE(pattern.Linear()) << vexa::platform::WideToUtf8(p);
    const std::wregex reference(p);
    for (const auto& n : names) {
      EXPECT_EQ(std::regex_match(n, reference),
                pattern.Matches(n, Telemetry::SearchClock::time_point::max()))
          << vexa::platform::WideToUtf8(p) << " on " << vexa::platform::WideToUtf8(n);
    }
  }
  // Random patterns over a small alphabet against random names.
  const wchar_t* atoms[] = {L"a", L"b", L".", L"\\d", L"\\s", L"\\W", L"[ab]", L"[^a]", L"1",
                            L"\u00e9", L"\\.", L"(a|b)", L"(?:ab)"};
  const wchar_t* quantifiers[] = {L"", L"", L"*", L"+", L"?", L"*?", L"{1,2}", L"{2}"};
  const wchar_t alphabet[] = {L'a', L'b', L'1', L' ', L'.', L'\n', L'\u00e9', L'\u2028', L'\x0b'};
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  int linear = 0;
  for (int round = 0; round < 3000; ++round) {
    std::wstring p;
    for (std::uint32_t k = 0, len = 1 + next(4); k < len; ++k) {
      p += atoms[next(sizeof atoms / sizeof *atoms)];
      p += quantifiers[next(sizeof quantifiers / sizeof *quantifiers)];
      if (next(8) == 0) p += L"|";
    }
    if (p.back() == L'|') p.pop_back();
    std::wregex reference;
    try {
      reference.assign(p);
    } catch (const std::regex_error&) {
      continue;
    }
    const Telemetry::NamePattern pattern(p);
    linear += pattern.Linear();
    for (int k = 0; k < 8; ++k) {
      std::wstring n;
      for (std::uint32_t j = 0, len = next(6); j < len; ++j) n += alphabet[next(sizeof alphabet / sizeof *alphabet)];
      ASSERT_EQ(std::regex_match(n, reference),
                pattern.Matches(n, Telemetry::SearchClock::time_point::max()))
          << vexa::platform::WideToUtf8(p) << " on " << vexa::platform::WideToUtf8(n);
    }
  }
  EXPECT_GT(linear, 2500);
  // Outside the subset: back-references, look-ahead, word boundaries, and
  // escapes whose meaning differs; std::wregex keeps them.
  for (const wchar_t* p : {L"(a)\\1", L"a(?=b)b", L"\\bx", L"[[:alpha:]]+", L"\\x41", L"[]a]"}) {
    std::unique_ptr<Telemetry::NamePattern> pattern;
    try {
      pattern = std::make_unique<Telemetry::NamePattern>(p);
    } catch (const std::regex_error&) {
      continue;
    }
    EXPECT_FALSE(pattern->Linear()) << vexa::platform::WideToUtf8(p);
  }
}

}  // namespace
