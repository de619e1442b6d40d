// The content processor: interpreter set-up, how Eval tells file names from
// source text, what a run leaves in the log, modules, and the logger.
#include <string>
#include <vector>

#include "ContentProcessor.h"
#include "EngineCodes.h"
#include "rules_fixture.h"

namespace rules_test {
namespace {

using Telemetry::ContentProcessor;

class ContentProcessorTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    // If this assertion stops SetUp, processor_ is still null, so TearDown skips uninitialising
    // and releasing it.
    ASSERT_EQ(Telemetry::initCryptoAPI(), 0);
    processor_ = ContentProcessor::GetInstance();
    ASSERT_NE(processor_, nullptr);
    // processor_ is already set here, so if engine set-up fails TearDown still uninitialises and
    // releases the instance.
    ASSERT_EQ(processor_->InitScriptEngine(), 0);
  }
  void TearDown() override {
    // Null only when SetUp stopped before GetInstance or GetInstance gave nothing. Uninit comes
    // before Release so the instance is not released with a live engine.
    if (processor_ != nullptr) {
      processor_->UninitScriptEngine();
      processor_->Release();
    }
    RulesTest::TearDown();
  }
  // lua_isstring also accepts numbers, so a numeric global comes back as its text; any other type
  // reads as "(none)". The pop leaves the stack as it was found.
  std::string Global(const char* name) {
    lua_State* L = processor_->state();
    lua_getglobal(L, name);
    std::string v = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(none)";
    lua_pop(L, 1);
    return v;
  }

  ContentProcessor* processor_ = nullptr;
};

// Only an exact, case-sensitive ".lua" ending marks text as a file name, relative to the content
// folder with either slash, or absolute. A missing file gives -13. Everything else runs as Lua
// source, which here fails to parse and still gives 0.
TEST_F(ContentProcessorTest, EvalTellsFileNamesFromSourceText) {
  WriteContent("main.lua", SignedContent(Marker("main")));
  WriteContent("sub/x.lua", SignedContent(Marker("sub")));
  const fs::path elsewhere = root_ / "elsewhere" / "abs.lua";
  WriteAll(elsewhere, SignedContent(Marker("absolute")));
  WriteContent("rules.lua.bak", SignedContent(Marker("bak")));
  struct Case {
    std::string text;
    std::int32_t expected;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"main.lua", 0, {"main"}},
      {"sub\\x.lua", 0, {"sub"}},
      {"sub/x.lua", 0, {"sub"}},
      {elsewhere.string(), 0, {"absolute"}},
      // Source text, not file names: each fails as a script and gives 0.
      {"MAIN.LUA", 0, {}},
      {"main.Lua", 0, {}},
      {"rules.lua.bak", 0, {}},
      {Marker("source text"), 0, {"source text"}},
      {"missing.lua", -13, {}},
      {"sub\\missing.lua", -13, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Ran() accumulates over all cases, so each case compares only the markers added after this
    // count.
    const std::size_t before = Ran().size();
    EXPECT_EQ(processor_->Eval(c.text.c_str()), c.expected);
    const std::vector<std::string> ran = Ran();
    EXPECT_EQ(std::vector<std::string>(ran.begin() + before, ran.end()), c.ran);
  }
  // The message names the path joined to the content folder, so only the plain "missing.lua" case
  // matches and the count is 1.
  EXPECT_EQ(Count("Error", "ContentProcessor::Eval failed as the content " +
                               (content_ / "missing.lua").string() + " could not be located"),
            1)
      << AllLines();
}

// Null and empty text give -2 before the state is consulted. Once the engine is uninitialised, any
// text gives -71. Each refusal logs one Error line.
TEST_F(ContentProcessorTest, InvalidTextAndMissingStateAreRefused) {
  EXPECT_EQ(processor_->Eval(nullptr), -2);
  EXPECT_EQ(processor_->Eval(""), -2);
  EXPECT_EQ(Count("Error", "ContentProcessor::Eval failed due to invalid params"), 2);
  processor_->UninitScriptEngine();
  EXPECT_EQ(processor_->Eval("x = 1"), -71);
  EXPECT_EQ(Count("Error", "ContentProcessor::Eval lua state null pointer"), 1);
}

TEST_F(ContentProcessorTest, StringsLeftByTheRunAreLoggedAsErrors) {
  // Five values are returned: the three strings are logged and the number and table are not.
  EXPECT_EQ(processor_->Eval("return 'first', 5, '100% done', {}, 'last'"), 0);
  std::vector<std::string> errors;
  for (const LogLine& l : Lines()) {
    if (l.severity == "Error") errors.push_back(l.message);
  }
  // From the top of the stack down; numbers and tables are dropped.
  EXPECT_EQ(errors, (std::vector<std::string>{"last", "100% done", "first"}));
  // The run's values are popped after logging, so no leftovers reach the next Eval.
  EXPECT_EQ(lua_gettop(processor_->state()), 0);

  // A script error that is no load failure is logged and gives 0.
  EXPECT_EQ(processor_->Eval("error('cannot open the file, said the script', 0)"), 0);
  EXPECT_EQ(Count("Error", "cannot open the file, said the script"), 1);
}

// A refused module gives -45 and the loader's message. A missing module, or a directory with a
// module's name, is an ordinary script error that leaves the result at 0.
TEST_F(ContentProcessorTest, ModulesLoadOnlyWhenSigned) {
  WriteContent("goodmod.lua", SignedContent("return 'good module'"));
  std::string tampered = SignedContent("return 'tampered module'");
  // Flipping the low bit of the last byte leaves the text readable but no longer matching its
  // signature.
  tampered.back() ^= 0x01;
  WriteContent("badmod.lua", tampered);
  WriteContent("badmain.lua", tampered);
  fs::create_directories(content_ / "dirmod.lua");
  struct Case {
    std::string text;
    std::int32_t expected;
    std::string logged;  // an Error line containing this
  };
  const std::vector<Case> cases = {
      {"logger.log_info('ran', require('goodmod'))", 0, ""},
      {"require('badmod')", -45,
       "error loading module 'badmod' from file '" + (content_ / "badmod.lua").string() + "'"},
      {"badmain.lua", -45, "cannot open " + (content_ / "badmain.lua").string()},
      {"dofile('" + (content_ / "badmod.lua").string() + "')", -45, "cannot open"},
      // A refused module caught by the script still marks the run.
      {"pcall(require, 'badmod'); error('later failure')", -45, "later failure"},
      // Refused but the run went on to succeed: nothing to restore.
      {"pcall(require, 'badmod')", 0, ""},
      {"require('nomod')", 0, "module 'nomod' not found"},
      {"require('dirmod')", 0, "module 'dirmod' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A snapshot of the log, so only lines added by this case are searched.
    const std::string before = AllLines();
    EXPECT_EQ(processor_->Eval(c.text.c_str()), c.expected);
    if (!c.logged.empty()) {
      EXPECT_NE(AllLines().substr(before.size()).find(c.logged), std::string::npos) << AllLines();
    }
  }
  // Only the signed module's body ever ran; none of the tampered scripts did.
  EXPECT_EQ(Ran(), (std::vector<std::string>{"good module"}));
}

TEST_F(ContentProcessorTest, SearchPathsPointAtTheEngineFolder) {
  EXPECT_EQ(processor_->Eval("p, c = package.path, package.cpath"), 0);
  // The Lua search pattern is the engine's Content folder followed by the engine folder itself.
  // Native modules are searched as "?.so" in the engine folder.
  EXPECT_EQ(Global("p"), engine_.string() + "/Content/?.lua;" + engine_.string());
  EXPECT_EQ(Global("c"), engine_.string() + "/?.so");
}

TEST_F(ContentProcessorTest, LoggerWritesFiveSeverities) {
  struct Case {
    const char* function;
    const char* severity;
  };
  const std::vector<Case> cases = {{"log_err", "Error"},
                                   {"log_warn", "Warning"},
                                   {"log_notice", "Notice"},
                                   {"log_info", "Info"},
                                   {"log_dbg", "Debug"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The '%' signs and the "%s" and "%d" must reach the log unchanged, which shows the message is
    // never used as a format string.
    const std::string text = std::string("100% of %s and %d from ") + c.function;
    const std::string script = std::string("logger.") + c.function + "('rules', '" + text + "')";
    ASSERT_EQ(processor_->Eval(script.c_str()), 0);
    const std::vector<LogLine> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().severity, c.severity);
    EXPECT_EQ(lines.back().topic, "rules");
    EXPECT_EQ(lines.back().message, text);
  }
}

// A nil topic or message is logged as empty text, and a number is logged as its decimal text.
TEST_F(ContentProcessorTest, LoggerTakesNilAsEmptyAndReportsBadArguments) {
  ASSERT_EQ(processor_->Eval("logger.log_warn(nil, 'no topic'); logger.log_warn('t', nil); "
                             "logger.log_info('num', 42)"),
            0);
  const std::vector<LogLine> lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  // The three calls log in order, so they are the last three lines.
  const LogLine& noTopic = lines[lines.size() - 3];
  EXPECT_EQ(noTopic.topic, "");
  EXPECT_EQ(noTopic.message, "no topic");
  EXPECT_EQ(lines[lines.size() - 2].topic, "t");
  EXPECT_EQ(lines[lines.size() - 2].message, "");
  EXPECT_EQ(lines.back().message, "42");

  // An exception of a bound function reaches the script as its exact text.
  ASSERT_EQ(processor_->Eval("ok, message = pcall(logger.log_info, {}, 'x')"), 0);
  EXPECT_EQ(Global("message"), "logger: the topic must be a string");
}

}  // namespace
}  // namespace rules_test
