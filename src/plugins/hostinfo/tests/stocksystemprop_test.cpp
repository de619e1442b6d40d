// The "stocksystemprop" object: time, processor count and local users, and
// the four file and environment methods, against outside tools.
#include <sys/stat.h>

#include <set>

#include "hostinfo_fixture.h"
#include "platform/clock.h"

namespace hostinfo_test {
namespace {

using vexa::testkit::Narrow;
using vexa::testkit::Q;
using vexa::testkit::WriteAll;

// Throws boost::bad_any_cast when the value is not a std::string, which fails the test at that
// point.
std::string Text(const boost::any& v) { return boost::any_cast<std::string>(v); }

class StockTest : public HostInfoTest {
 protected:
  Invoked Method(const char* method, const AnyMap& input) {
    return Invoke("stocksystemprop", method, input);
  }
  std::string Result(const char* method, const std::string& source) {
    Invoked r = Method(method, {{"source", source}});
    EXPECT_EQ(r.code, 0) << method << " " << source;
    return r.out.count("result") ? Held(r.out.at("result")) : "<none>";
  }
  // The names of the users of `getent passwd` with uid 0 or within the
  // login.defs range, in order.
  static std::string ExpectedUsers() {
    // The same selection the script test uses, with the trailing newline trimmed by Shell.
    return Shell(
        "min=$(awk '$1==\"UID_MIN\"{print $2}' /etc/login.defs 2>/dev/null); "
        "max=$(awk '$1==\"UID_MAX\"{print $2}' /etc/login.defs 2>/dev/null); "
        "getent passwd | awk -F: -v min=${min:-1000} -v max=${max:-60000} "
        "'$3==0 || ($3>=min && $3<=max) {print $1}'");
  }
};

TEST_F(StockTest, SystemTimeIsOneTextOfDigitsWithPaddedMilliseconds) {
  // Upper case here and lower case below: both spellings must be accepted.
  Answer a = Get("stocksystemprop", {{"property", std::string("SYSPROP::SYSTEMTIME")}});
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(a.list.size(), 1u);
  const std::string now = Text(a.list.front());
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
  // The last three digits are milliseconds and the rest are Unix seconds, which may be one second
  // off the clock read just after.
  const long long seconds = std::atoll(now.substr(0, now.size() - 3).c_str());
  EXPECT_LE(std::llabs(seconds - vexa::platform::UnixTime()), 1) << now;

  // 5 milliseconds past a second: three digits, so later times sort higher.
  vexa::platform::TestClock clock;
  // First the time with 5 ms, then 999 ms one second earlier. If milliseconds were not padded, the
  // 5 ms text would be shorter and would not sort after the earlier one. Padded to "005", both
  // texts have the same length and the earlier one compares lower.
  clock.localTime = vexa::testkit::FixedLocalTime();
  clock.localTime.milliseconds = 5;
  vexa::platform::SetTestClock(clock);
  a = Get("stocksystemprop", {{"property", std::string("sysprop::systemtime")}});
  const std::string early = Text(a.list.front());
  clock.localTime.milliseconds = 999;
  clock.localTime.second -= 1;
  vexa::platform::SetTestClock(clock);
  a = Get("stocksystemprop", {{"property", std::string("sysprop::systemtime")}});
  const std::string earlier = Text(a.list.front());
  // Cleared here because TearDown does not clear the test clock.
  vexa::platform::ClearTestClock();
  EXPECT_EQ(early.substr(early.size() - 3), "005");
  EXPECT_EQ(early.size(), earlier.size());
  EXPECT_LT(earlier, early);
}

TEST_F(StockTest, ProcessorCountAndProperties) {
  const unsigned long online = std::stoul(Shell("getconf _NPROCESSORS_ONLN"));
  Answer a = Get("stocksystemprop", {{"property", std::string("ProcessorCount")},
                                     {"api", std::string("GETSYSTEMINFO")}});
  EXPECT_EQ(a.code, 0);
  // One row holding an unsigned long, with no column name when propertynames is absent.
  EXPECT_EQ(Held(a.list), "unsigned long:" + std::to_string(online) + "\n");
  // The names text is not split.
  a = Get("stocksystemprop", {{"property", std::string("processorcount")},
                              {"api", std::string("getsysteminfo")},
                              {"propertynames", std::string("a,b")}});
  // The row is a map with a single key, the whole text "a,b".
  EXPECT_EQ(Held(a.list), "map:{a,b=unsigned long:" + std::to_string(online) + ";}\n");

  // Each case must return its code, give no rows and add exactly one Error line. The messages are
  // compared byte for byte, including the doubled space before "or filter".
  struct Case {
    AnyMap input;
    std::int32_t code;
    const char* message;
  } cases[] = {
      {{{"api", std::string("getsysteminfo")}}, -51, "No property provided as input"},
      {{{"property", std::string("cpu")}}, -69, "Property cpu Not supported"},
      {{{"property", std::string("cpu")}, {"api", std::string("getsysteminfo")}},
       -59,
       "Property cpu Not supported"},
      {{{"property", std::string("cpu")}, {"api", std::string("getuserinfo")}},
       -59,
       "Property cpu Not supported"},
      {{{"property", std::string("processorcount")}, {"api", std::string("whatever")}},
       -59,
       "Wrong property or classname  or filter provided as input"},
  };
  for (const Case& c : cases) {
    const int before = PluginCount("Error", c.message);
    a = Get("stocksystemprop", c.input);
    EXPECT_EQ(a.code, c.code) << c.message;
    EXPECT_TRUE(a.list.empty());
    EXPECT_EQ(PluginCount("Error", c.message), before + 1) << c.message << PluginLog();
  }
  // A number as "property" throws out of getProperty.
  AnyMap in{{"property", 5ul}};
  AnyList out;
  EXPECT_THROW(Object("stocksystemprop")->getProperty(in, out), boost::bad_any_cast);
}

TEST_F(StockTest, LocalUsersAsTheUserDatabaseListsThem) {
  Answer a = Get("stocksystemprop",
                 {{"property", std::string("localusers")}, {"api", std::string("getuserinfo")}});
  EXPECT_EQ(a.code, 0);
  std::string names;
  for (const boost::any& v : a.list) names += Text(v) + "\n";
  // Shell trimmed the final newline that the loop above adds after each name.
  EXPECT_EQ(names, ExpectedUsers() + "\n");

  // A redirected passwd, paged by 2, failing from the third page on.
  const fs::path etc = root_ / "etc";
  fs::create_directories(etc);
  // With the range 1000..5000, root (uid 0) and ann, bob, cid and dan (uids 1000, 1500, 3000,
  // 3001) qualify. daemon (1), sys (999) and nobody (65534) do not.
  WriteAll(etc / "passwd",
           "root:x:0:0::/root:/bin/sh\ndaemon:x:1:1::/:/bin/false\nann:x:1000:1000::/h:/bin/sh\n"
           "bob:x:1500:1500::/h:/bin/sh\nsys:x:999:999::/:/bin/false\ncid:x:3000:3000::/h:/bin/sh\n"
           "dan:x:3001:3001::/h:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n");
  // Holds a comment line and a tab before 1000. The expected list shows both bounds were still
  // read.
  WriteAll(etc / "login.defs", "# range\nUID_MIN\t 1000\nUID_MAX 5000\n");
  ::setenv("VEXA_ETC_ROOT", etc.c_str(), 1);
  a = Get("stocksystemprop",
          {{"property", std::string("localusers")}, {"api", std::string("getuserinfo")}});
  EXPECT_EQ(Held(a.list), "string:root\nstring:ann\nstring:bob\nstring:cid\nstring:dan\n");
  // Pages of two give root, ann, then bob, cid. The third page fails, so dan is missing, yet the
  // code stays 0 and one Error line carries the 5.
  vexa::platform::SetNetUserEnumForTesting(2, 2, 5);
  a = Get("stocksystemprop",
          {{"property", std::string("localusers")}, {"api", std::string("getuserinfo")}});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(Held(a.list), "string:root\nstring:ann\nstring:bob\nstring:cid\n");
  EXPECT_EQ(PluginCount("Error", "A system error has occurred: 5\n"), 1) << PluginLog();
  // When the first page already fails there are no names, and the call returns -59.
  vexa::platform::SetNetUserEnumForTesting(0, 0, 5);
  a = Get("stocksystemprop",
          {{"property", std::string("localusers")}, {"api", std::string("getuserinfo")}});
  EXPECT_EQ(a.code, -59);
}

TEST_F(StockTest, FileStatAgainstStat) {
  const fs::path file = root_ / "stat me.txt";
  WriteAll(file, "twelve bytes");
  // The stat fields are access, modification, size, birth and change times in seconds. stat prints
  // 0 for the birth time when it is not known.
  const std::string expected = Shell("stat -c '%X %Y %s %W %Z' " + Q(file));
  std::istringstream fields(expected);
  std::string atime, mtime, size, birth, change;
  fields >> atime >> mtime >> size >> birth >> change;
  // LastModifiedTime's mixed case is accepted. creationtime expects the birth time, or the change
  // time when no birth time is known.
  struct Case {
    const char* statname;
    std::string held;
  } cases[] = {{"lastaccesstime", "string:" + atime},
               {"LastModifiedTime", "string:" + mtime},
               {"size", "string:" + size},
               {"creationtime", "string:" + (birth == "0" ? change : birth)}};
  for (const Case& c : cases) {
    Invoked r =
        Method("getfilestat", {{"source", file.string()}, {"statname", std::string(c.statname)}});
    EXPECT_EQ(r.code, 0) << c.statname;
    EXPECT_EQ(Held(r.out.at("result")), c.held) << c.statname;
  }
  // An unknown statname: 0 and no result; an existing result is kept.
  Invoked r =
      Method("getfilestat", {{"source", file.string()}, {"statname", std::string("color")}});
  // An unknown statname is not an error: the code is 0 and nothing is written.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.empty());
  AnyMap in{{"source", file.string()}, {"statname", std::string("size")}};
  // out already holds a result, and the size call must leave "kept" in place rather than overwrite
  // it.
  AnyMap out{{"result", std::string("kept")}};
  EXPECT_EQ(Object("stocksystemprop")->invokeMethod("getfilestat", in, out), 0);
  EXPECT_EQ(Text(out.at("result")), "kept");
}

TEST_F(StockTest, FileStatFailures) {
  const fs::path file = root_ / "f.txt";
  WriteAll(file, "x");
  // The text, spelling included, must match what the plug-in logs.
  const std::string cannot =
      "StockSystemPropertyImpl::GetFileStat could not retrive the file stats for ";
  // A missing key or a wrong type logs at Error. A present but unusable value (an empty source, a
  // missing file, an empty statname) logs at Debug with the path appended. Every case returns -2
  // and writes nothing.
  struct Case {
    const char* label;
    AnyMap input;
    std::int32_t code;
    const char* severity;
    std::string message;
  } cases[] = {
      {"no source",
       {{"statname", std::string("size")}},
       -2,
       "Error",
       "StockSystemPropertyImpl::GetFileStat returned Invalid arguments"},
      {"no statname",
       {{"source", file.string()}},
       -2,
       "Error",
       "StockSystemPropertyImpl::GetFileStat returned Invalid arguments"},
      {"empty source",
       {{"source", std::string()}, {"statname", std::string("size")}},
       -2,
       "Debug",
       cannot},
      {"missing file",
       {{"source", (root_ / "nope").string()}, {"statname", std::string("size")}},
       -2,
       "Debug",
       cannot + (root_ / "nope").string()},
      {"empty statname",
       {{"source", file.string()}, {"statname", std::string()}},
       -2,
       "Debug",
       cannot + file.string()},
      {"wrong type",
       {{"source", 5ul}, {"statname", std::string("size")}},
       -2,
       "Error",
       "Bad any-cast in StockSystemPropertyImpl::GetFileStat with exception "
       "boost::bad_any_cast: failed conversion using boost::any_cast"},
  };
  for (const Case& c : cases) {
    const int before = PluginCount(c.severity, c.message);
    Invoked r = Method("getfilestat", c.input);
    EXPECT_EQ(r.code, c.code) << c.label;
    EXPECT_TRUE(r.out.empty()) << c.label;
    EXPECT_EQ(PluginCount(c.severity, c.message), before + 1) << c.label << "\n" << PluginLog();
  }
  // With stat forced to fail for f.txt the code becomes -23, and the Debug line for f.txt appears
  // a second time, the first having come from the empty-statname case.
  vexa::platform::SetFailingStatForTesting(L"f.txt");
  Invoked r = Method("getfilestat", {{"source", file.string()}, {"statname", std::string("size")}});
  EXPECT_EQ(r.code, -23);
  EXPECT_EQ(PluginCount("Debug", cannot + file.string()), 2);
}

TEST_F(StockTest, FileAttributes) {
  const fs::path dir = root_ / "attr";
  fs::create_directories(dir / "folder");
  WriteAll(dir / "plain.txt", "p");
  WriteAll(dir / "readonly.txt", "r");
  ASSERT_EQ(::chmod((dir / "readonly.txt").c_str(), 0444), 0);
  WriteAll(dir / ".hidden", "h");
  fs::create_symlink(dir / "plain.txt", dir / "link");
  fs::create_symlink(dir / "folder", dir / "dirlink");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // The values add up: readonly.txt is plain's 32 plus 1 and .hidden is 32 plus 2. A link gives
  // its target's value plus 1024, so 32 becomes 1056 and the folder's 16 becomes 1040. A missing
  // path gives 4294967295, all 32 bits set.
  struct Case {
    const char* name;
    unsigned long attributes;
  } cases[] = {{"plain.txt", 32}, {"readonly.txt", 33}, {".hidden", 34}, {"folder", 16},
               {"link", 1056},    {"dirlink", 1040},    {"fifo", 128},   {"missing", 4294967295ul}};
  for (const Case& c : cases) {
    EXPECT_EQ(Result("getfileattr", (dir / c.name).string()),
              "unsigned long:" + std::to_string(c.attributes))
        << c.name;
  }
  // An empty source is an "Invalid param", a missing key is "Invalid arguments", and a map as
  // source is a bad any-cast. Each returns -2.
  Invoked r = Method("getfileattr", {{"source", std::string()}});
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(PluginCount("Error", "StockSystemPropertyImpl::GetFileAttr Invalid param"), 1);
  r = Method("getfileattr", {});
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(PluginCount("Error", "StockSystemPropertyImpl::GetFileAttr returned Invalid arguments"),
            1);
  r = Method("getfileattr", {{"source", AnyMap{}}});
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(PluginCount("Error",
                        "Bad any-cast in StockSystemPropertyImpl::GetFileAttr with exception "
                        "boost::bad_any_cast: failed conversion using boost::any_cast"),
            1);
}

TEST_F(StockTest, EnumFilesAgainstLs) {
  const fs::path dir = root_ / "logs";
  // sub.log is a directory, yet the pattern lists it with the files.
  fs::create_directories(dir / "sub.log");
  for (const char* name : {"b.log", "a.log", ".x.log", "c.txt", "A.LOG", "log", "d.log.old"})
    WriteAll(dir / name, "x");
  const std::string listed = Result("enumfiles", dir.string() + "/*.log");
  ASSERT_EQ(listed.rfind("string:", 0), 0u);
  const std::string names = listed.substr(7);
  ASSERT_FALSE(names.empty());
  // Every name is followed by a comma, the last one included.
  EXPECT_EQ(names.back(), ',');
  std::set<std::string> got;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t comma = names.find(',', start);
    got.insert(names.substr(start, comma - start));
    start = comma + 1;
  }
  std::set<std::string> expected;
  // ls -a also lists "." and "..", which the ".log" suffix test drops. The test ignores case, so
  // A.LOG counts, while "log" and d.log.old do not.
  std::istringstream ls(Shell("ls -a " + Q(dir)));
  for (std::string n; std::getline(ls, n);) {
    if (n.size() >= 4 && vexa::platform::CompareNoCase(std::string_view(n).substr(n.size() - 4),
                                                       std::string_view(".log")) == 0)
      expected.insert(n);
  }
  EXPECT_EQ(got, expected);
  // The order: ".", "..", then code-point order.
  EXPECT_EQ(names, ".x.log,A.LOG,a.log,b.log,sub.log,");
  // A backslash works as the separator, and "*.*" also lists "log", a name with no dot.
  EXPECT_EQ(Result("enumfiles", dir.string() + "\\*.*"),
            "string:.,..,.x.log,A.LOG,a.log,b.log,c.txt,d.log.old,log,sub.log,");
  // A plain name with no wildcard lists just that name and its comma.
  EXPECT_EQ(Result("enumfiles", dir.string() + "/c.txt"), "string:c.txt,");

  // No match gives -24 and no log line, even when the folder itself is missing. Invalid input
  // gives -2 and one Error line.
  struct Case {
    AnyMap input;
    std::int32_t code;
    const char* message;  // nullptr: nothing logged
  } cases[] = {
      {{{"source", dir.string() + "/*.none"}}, -24, nullptr},
      {{{"source", (root_ / "missing").string() + "/*.log"}}, -24, nullptr},
      {{{"source", std::string()}}, -2, "StockSystemPropertyImpl::enumFiles Invalid param"},
      {{}, -2, "StockSystemPropertyImpl::enumFiles returned Invalid arguments"},
      {{{"source", true}},
       -2,
       "Bad any-cast in StockSystemPropertyImpl::enumFiles with exception "
       "boost::bad_any_cast: failed conversion using boost::any_cast"},
  };
  for (const Case& c : cases) {
    const std::size_t lines = PluginLines().size();
    Invoked r = Method("enumfiles", c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.out.empty());
    if (c.message != nullptr) {
      EXPECT_EQ(PluginCount("Error", c.message), 1) << c.message;
    } else {
      EXPECT_EQ(PluginLines().size(), lines);
    }
  }
}

TEST_F(StockTest, ExpandEnvironmentStrings) {
  ::setenv("VEXA_T_LONG", std::string(300, 'x').c_str(), 1);
  const std::string root = Narrow(Root());
  // Both variables resolve under the test root. The separators around them are kept as written, so
  // "\\y" keeps its backslash.
  EXPECT_EQ(Result("expandenvironmentstrings", "%ProgramData%/x"),
            "string:" + root + "/ProgramData/x");
  EXPECT_EQ(Result("expandenvironmentstrings", "%TEMP%\\y"), "string:" + root + "/Temp\\y");
  EXPECT_EQ(Result("expandenvironmentstrings", "%COMPUTERNAME%"),
            "string:" + vexa::platform::ComputerName());
  // The whole expansion, however long.
  EXPECT_EQ(Result("expandenvironmentstrings", "a%VEXA_T_LONG%b"),
            "string:a" + std::string(300, 'x') + "b");
  // An unset variable is left as written, percent signs included.
  EXPECT_EQ(Result("expandenvironmentstrings", "%VEXA_T_NONE%"), "string:%VEXA_T_NONE%");
  ::unsetenv("VEXA_T_LONG");
  Invoked r = Method("expandenvironmentstrings", {});
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(
      PluginCount("Error", "StockSystemPropertyImpl::ExpandEnvStrings returned Invalid arguments"),
      1);
  r = Method("expandenvironmentstrings", {{"source", 7ul}});
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(PluginCount("Error",
                        "Bad any-cast in StockSystemPropertyImpl::ExpandEnvStrings with exception "
                        "boost::bad_any_cast: failed conversion using boost::any_cast"),
            1);
}

// A NUL ends the path the system sees: "agent.log\0x" must not answer for
// agent.log.
TEST_F(StockTest, PathsHoldingANulAreInvalidArguments) {
  const fs::path dir = root_ / "nul";
  fs::create_directories(dir);
  WriteAll(dir / "agent.log", "twelve bytes");
  const std::string agent = (dir / "agent.log").string();
  // std::string keeps the embedded NUL, so the traced size counts the bytes after it as well.
  const std::string nul(1, '\0');
  struct Case {
    const char* method;
    std::string source;
    const char* severity;
    std::string message;
  } cases[] = {
      {"getfilestat", agent + nul + "x", "Debug",
       "StockSystemPropertyImpl::GetFileStat could not retrive the file stats for " + agent},
      {"getfilestat", agent + nul, "Debug",
       "StockSystemPropertyImpl::GetFileStat could not retrive the file stats for " + agent},
      {"getfileattr", agent + nul + "x", "Error",
       "StockSystemPropertyImpl::GetFileAttr Invalid param"},
      {"enumfiles", agent + nul + "x", "Error", "StockSystemPropertyImpl::enumFiles Invalid param"},
      {"enumfiles", (dir / "*.log").string() + nul + "x", "Error",
       "StockSystemPropertyImpl::enumFiles Invalid param"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.source.size()) + " bytes");
    const int before = PluginCount(c.severity, c.message);
    Invoked r = Method(c.method, {{"source", c.source}, {"statname", std::string("size")}});
    // The logged getfilestat path stops at the NUL, the same text a bare agent.log would give.
    EXPECT_EQ(r.code, -2);
    // gtest evaluates this message only on failure, and the check fails only when out has an
    // entry, so begin() is not read on an empty map.
    EXPECT_TRUE(r.out.empty()) << Held(r.out.begin()->second);
    EXPECT_EQ(PluginCount(c.severity, c.message), before + 1) << PluginLog();
  }
}

// File names are bytes. One that is not UTF-8 is listed by enumfiles as its
// bytes, and those bytes reach the file in every method, as in the log search;
// "a\xFF" and a name holding U+FFFD are two files, never one.
TEST_F(StockTest, NamesThatAreNotUtf8AreReachable) {
  const fs::path dir = root_ / "bytes";
  fs::create_directories(dir);
  struct Case {
    std::string name;
    std::size_t size;
  } cases[] = {
      {"caf\xE9.log", 5},              // Latin-1
      {"a\xFF", 1},                    // a byte that never starts UTF-8
      {"a\xEF\xBF\xBD", 3},            // U+FFFD itself, validly encoded
      {"trunc\xE2\x82.log", 7},        // a sequence cut short
      {"plain \xC3\xA9t\xC3\xA9", 2},  // valid UTF-8
  };
  // The sizes differ from file to file, so each size shows which file was reached. Together they
  // add up to 5+1+3+7+2 = 18.
  for (const Case& c : cases) WriteAll(dir / c.name, std::string(c.size, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.string() + "/" + c.name;
    Invoked r = Method("getfilestat", {{"source", path}, {"statname", std::string("size")}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.count("result") ? Held(r.out.at("result")) : "<none>",
              "string:" + std::to_string(c.size));
    EXPECT_EQ(Result("getfileattr", path), "unsigned long:32");
    // Without a wildcard, the name comes back as its own bytes.
    EXPECT_EQ(Result("enumfiles", path), "string:" + c.name + ",");
  }
  // Wide order: U+DCFF sorts before U+FFFD; "?" is one character, even an
  // escaped byte.
  const std::string all = Result("enumfiles", dir.string() + "/*");
  EXPECT_EQ(all, std::string("string:.,..,a\xFF,a\xEF\xBF\xBD,caf\xE9.log,plain \xC3\xA9t\xC3\xA9,"
                             "trunc\xE2\x82.log,"));
  EXPECT_EQ(Result("enumfiles", dir.string() + "/a?"), "string:a\xFF,a\xEF\xBF\xBD,");
  EXPECT_EQ(Result("enumfiles", dir.string() + "/trunc??.log"), "string:trunc\xE2\x82.log,");
  // What enumfiles lists, getfilestat reaches.
  std::size_t total = 0;
  const std::string names = all.substr(7);
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t comma = names.find(',', start);
    const std::string name = names.substr(start, comma - start);
    start = comma + 1;
    // "." and ".." are skipped, and each remaining name is reached with a backslash separator.
    if (name == "." || name == "..") continue;
    Invoked r = Method("getfilestat", {{"source", dir.string() + "\\" + name},
                                       {"statname", std::string("size")}});
    EXPECT_EQ(r.code, 0) << name;
    if (r.out.count("result")) total += std::stoul(Text(r.out.at("result")));
  }
  // 18 is the sum of the five sizes, so every listed name reached its own file.
  EXPECT_EQ(total, 18u);
  // An expansion keeps the bytes of the text around it.
  EXPECT_EQ(Result("expandenvironmentstrings", "%ProgramData%/caf\xE9"),
            "string:" + Narrow(Root()) + "/ProgramData/caf\xE9");
}

}  // namespace
}  // namespace hostinfo_test
