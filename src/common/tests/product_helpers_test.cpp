// The shared helpers: text conversions, folders, content versions, registry
// facts and the time as text.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/product_helpers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "testing/machine_root.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace TelemetryCommonUtils;

// Agent key whose Install Path and Version values the content-path, content-version and
// product-version helpers read; the tests delete it or fill it case by case.
const wchar_t kAgentKey[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000";
// Key from which GetTimeZoneInfo takes Bias, ActiveTimeBias and the zone name that the tests
// check.
const wchar_t kZoneKey[] = L"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

// The tests use the two helpers below alongside Root(), SetValue and WriteBytes for the registry
// writes and files the shared helpers read.
class ProductHelpersTest : public MachineRootTest {
 protected:
  // Writes a string value under the Users root, where the date and time formats are read from; an
  // ASSERT failure here returns from this helper only, so the test body carries on after it.
  static void SetUsersValue(const std::wstring& path, const std::wstring& name,
                            const std::wstring& value) {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::Users, path, vp::RegistryAccess::Write,
                                      vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    ASSERT_EQ(key.SetString(name, value), vp::kErrorSuccess);
  }
  // Writes raw bytes with any registry type under LocalMachine, for values whose type and bytes
  // must be chosen exactly, such as a four-byte binary value.
  static void SetRaw(const std::wstring& path, const std::wstring& name, vp::Dword type,
                     const std::string& bytes) {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Create(vp::RegistryRoot::LocalMachine, path,
                                      vp::RegistryAccess::Write, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    ASSERT_EQ(key.SetValue(name, type, bytes.data(), static_cast<vp::Dword>(bytes.size())),
              vp::kErrorSuccess);
  }
  // Builds a 32-byte content header: the eight-byte magic, then six 32-bit words in little-endian
  // order; with major 3, byte 8 is 0x03 and bytes 9 to 11 are zero, and the minor word fills bytes
  // 12 to 15.
  static std::string Header(std::uint32_t major, std::uint32_t minor) {
    std::string bytes = "CVNTCONT";
    for (std::uint32_t word : {major, minor, 0x100u, 0u, 0u, 0u}) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
    }
    return bytes;
  }
};

// Each case is checked in both directions, so a conversion that drops or adds characters fails on
// one side or the other.
TEST_F(ProductHelpersTest, TextConversionsAreLocaleIndependent) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x93",
       L"Grüße ✓"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // embedded NUL kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  }
  // An invalid byte becomes U+FFFD and decoding resumes at the next byte; the literal is split
  // because \xFF followed directly by b would be read as a single hex escape.
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            L"a\uFFFDb");
}

// The folder must not exist before the first call, which creates it; the second call returns the
// same path even though the folder now exists.
TEST_F(ProductHelpersTest, ProductDataFolderIsMadeUnderCommonAppData) {
  const std::wstring expected = Root() + L"/ProgramData/Corvane/Telemetry";
  EXPECT_FALSE(vp::DirectoryExists(expected));
  EXPECT_EQ(GetProductDataFolder(), expected);
  EXPECT_TRUE(vp::DirectoryExists(expected));
  EXPECT_EQ(GetProductDataFolder(), expected);  // and again when it exists
}

TEST_F(ProductHelpersTest, ContentPathBases) {
  const std::wstring program = vp::ProgramFolder();
  const std::wstring install = Root() + L"/Program Files/Corvane/Telemetry";
  struct Case {
    const char* label;
    bool createKey;
    const wchar_t* installPath;  // null: no value
    const wchar_t* file;
    std::wstring expected;
  } cases[] = {
      {"no key", false, nullptr, L"main.lua", program + L"/Content"},
      {"install path", true, install.c_str(), L"main.lua", install + L"/Content"},
      {"backslashes", true, L"C:\\Vexa\\Install", L"rules.lua", L"C:/Vexa/Install/Content"},
      {"winutils", true, install.c_str(), L"WinUtils.LUA", install + L"/Content/package/windows"},
      {"key without value", true, nullptr, L"main.lua", program + L"/Content"},
      {"empty value", true, L"", L"main.lua", program + L"/Content"},
      {"no key, winutils", false, nullptr, L"winutils.lua", program + L"/Content/package/windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case rebuilds the agent key from nothing, so no value from an earlier case leaks into
    // the next; writing Version alone creates the key without an Install Path.
    DeleteKeyTree(kAgentKey);
    if (c.createKey) SetValue(kAgentKey, L"Version", std::wstring(L"1.0"));
    if (c.installPath) SetValue(kAgentKey, L"Install Path", std::wstring(c.installPath));
    std::wstring out = L"untouched";
    // Every case succeeds, because an unusable install path falls back to the program folder
    // instead of failing; backslashes in the stored path become slashes, and winutils.lua in any
    // letter case goes under package/windows.
    EXPECT_TRUE(getContentPath(out, c.file));
    EXPECT_EQ(out, c.expected);
  }
  // An unreadable value (too long for its 260-character buffer, or not text)
  // falls back to the program folder too.
  SetValue(kAgentKey, L"Install Path", std::wstring(260, L'x'));
  std::wstring out;
  EXPECT_TRUE(getContentPath(out, L"main.lua"));
  EXPECT_EQ(out, program + L"/Content");
  // A DWORD value is not text, so it is refused and falls back just as the over-long string does.
  SetValue(kAgentKey, L"Install Path", vp::Dword{1});
  EXPECT_TRUE(getContentPath(out, L"main.lua"));
  EXPECT_EQ(out, program + L"/Content");

  // Reset so the two failing calls below can be seen to leave the output as it was.
  out = L"untouched";
  // A null or empty file name returns false before anything is written to out.
  EXPECT_FALSE(getContentPath(out, nullptr));
  EXPECT_FALSE(getContentPath(out, L""));
  EXPECT_EQ(out, L"untouched");
}

// Bare names resolve under the Content folder of the install path; each file below probes one way
// the header read can end.
TEST_F(ProductHelpersTest, ContentFileVersionWords) {
  const std::wstring install = Root() + L"/Program Files/Corvane/Telemetry";
  SetValue(kAgentKey, L"Install Path", install);
  const std::wstring content = install + L"/Content";
  ASSERT_EQ(vp::CreateDirectories(content), vp::kErrorSuccess);
  // A full header followed by trailing bytes, which the version read ignores.
  WriteBytes(content + L"/rules.lua", Header(3, 0x01020304) + "chunk");
  // 31 bytes still hold both words, which end at byte 16, so cutting into the last word changes
  // nothing.
  WriteBytes(content + L"/short.lua", Header(7, 0x0A0B0C0D).substr(0, 31));
  // 14 bytes hold the magic, the major word and the two low bytes of the minor word; with minor 9
  // those bytes are 0x09 and 0x00, so the result is still 9.
  WriteBytes(content + L"/tiny.lua", Header(7, 9).substr(0, 14));  // half the minor word
  WriteBytes(content + L"/empty.lua", "");
  const std::wstring elsewhere = Root() + L"/elsewhere.lua";
  WriteBytes(elsewhere, Header(5, 6));
  // Sparse files around the largest content file the engine loads: only the
  // header is read, so their size changes nothing (a 2 GB file costs 32 bytes).
  const std::uint64_t bound = 64ull << 20;
  // bound is 64 MiB; bound.lua sits exactly at it, huge.lua one byte over it and planted.lua at 2
  // GiB, and all three still report their versions.
  WriteBytes(content + L"/bound.lua", Header(8, 1));
  // resize_file extends the file past its header without writing the rest, and Narrow gives the
  // byte path that std::filesystem and mkfifo take here.
  std::filesystem::resize_file(Narrow(content + L"/bound.lua"), bound);
  WriteBytes(content + L"/huge.lua", Header(8, 2));
  std::filesystem::resize_file(Narrow(content + L"/huge.lua"), bound + 1);
  WriteBytes(content + L"/planted.lua", Header(8, 3));
  std::filesystem::resize_file(Narrow(content + L"/planted.lua"), 2ull << 30);
  // A named pipe and a directory, both with a .lua name, which the version read must reject.
  ASSERT_EQ(::mkfifo(Narrow(content + L"/fifo.lua").c_str(), 0600), 0);
  ASSERT_EQ(vp::CreateDirectories(content + L"/folder.lua"), vp::kErrorSuccess);

  struct Case {
    std::wstring name;
    bool ok;
    std::uint32_t major;
    std::uint32_t minor;
  } cases[] = {
      {L"rules.lua", true, 3, 0x01020304},
      {L"short.lua", true, 7, 0x0A0B0C0D},  // 31 bytes: the words it holds
      {L"tiny.lua", true, 7, 9},            // zeros for the missing bytes
      {L"empty.lua", false, 0, 0},
      {L"bound.lua", true, 8, 1},
      {L"huge.lua", true, 8, 2},
      {L"planted.lua", true, 8, 3},
      {L"fifo.lua", false, 0, 0},    // refused without waiting for a writer
      {L"folder.lua", false, 0, 0},
      {L"missing.lua", false, 0, 0},
      {elsewhere, true, 5, 6},                 // a path is used as it stands
      {L"\\no\\such\\file.lua", false, 0, 0},  // backslash: a path, not a bare name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    // Sentinel values show that a failed read leaves both outputs untouched, while a successful
    // read writes both.
    std::uint32_t major = 0xDEAD, minor = 0xBEEF;
    EXPECT_EQ(GetContentFileVersion(c.name.c_str(), major, minor), c.ok);
    if (c.ok) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
    } else {
      EXPECT_EQ(major, 0xDEADu);
      EXPECT_EQ(minor, 0xBEEFu);
    }
  }
  std::uint32_t major = 0, minor = 0;
  // A null or empty name fails as well; the outputs are not checked here.
  EXPECT_FALSE(GetContentFileVersion(nullptr, major, minor));
  EXPECT_FALSE(GetContentFileVersion(L"", major, minor));
}

// Before any value is written, both reads fail and leave the output as it was.
TEST_F(ProductHelpersTest, ProductVersionAndProductKeyTexts) {
  std::wstring out = L"untouched";
  EXPECT_FALSE(GetProductVersion(out));
  EXPECT_FALSE(ReadProductRegString(L"szMachineID", out));
  EXPECT_EQ(out, L"untouched");

  SetValue(kAgentKey, L"Version", std::wstring(L"2.4.1.17"));
  EXPECT_TRUE(GetProductVersion(out));
  EXPECT_EQ(out, L"2.4.1.17");

  SetValue(kProductKey, L"szMachineID", std::wstring(L"Ünïcode-id"));
  // 259 characters plus the terminator fit a 260-character buffer but 260 do not, so Longest reads
  // and TooLong fails.
  SetValue(kProductKey, L"Longest", std::wstring(259, L'a'));
  SetValue(kProductKey, L"TooLong", std::wstring(260, L'a'));
  SetValue(kProductKey, L"Number", vp::Dword{3});
  struct Case {
    const wchar_t* name;
    bool ok;
    std::wstring text;
  } cases[] = {
      {L"szMachineID", true, L"Ünïcode-id"},
      {L"SZMACHINEID", true, L"Ünïcode-id"},
      {L"Longest", true, std::wstring(259, L'a')},
      {L"TooLong", false, L""},
      {L"Number", false, L""},
      {L"Missing", false, L""},
      {L"", false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    std::wstring text = L"untouched";
    // Value names match regardless of letter case, as SZMACHINEID shows; on failure the output
    // keeps its earlier text.
    EXPECT_EQ(ReadProductRegString(c.name, text), c.ok);
    EXPECT_EQ(text, c.ok ? c.text : L"untouched");
  }
}

// The expected text is the Unix seconds of the set local time followed by the milliseconds padded
// to three digits: 5 gives 005, while 999 and 0 give 999 and 000.
TEST_F(ProductHelpersTest, CurrentTimeAsMillisecondText) {
  vp::SystemTime local = FixedLocalTime();
  local.milliseconds = 5;
  SetLocalTime(local);
  // One seconds value serves all three checks, since only the milliseconds change between them.
  const std::int64_t seconds = vp::UnixFromLocalTime(local);
  EXPECT_EQ(GetCurrentTimeMsString(),
            vp::FormatString(L"%lld005", static_cast<long long>(seconds)));
  local.milliseconds = 999;
  SetLocalTime(local);
  EXPECT_EQ(GetCurrentTimeMsString(),
            vp::FormatString(L"%lld999", static_cast<long long>(seconds)));
  local.milliseconds = 0;
  SetLocalTime(local);
  EXPECT_EQ(GetCurrentTimeMsString(),
            vp::FormatString(L"%lld000", static_cast<long long>(seconds)));
}

// offset is the negated Bias and daylight is Bias minus ActiveTimeBias: Bias 300 with
// ActiveTimeBias 240 gives -300 and 60, and Bias -60 with -120 gives 60 and 60; negative biases
// are stored as their DWORD bit patterns.
TEST_F(ProductHelpersTest, TimeZoneOffsets) {
  struct Case {
    vp::Dword bias;
    vp::Dword activeBias;
    std::int32_t offset;
    std::int32_t daylight;
  } cases[] = {
      {300, 240, -300, 60},  // US Eastern in summer
      {300, 300, -300, 0},
      {static_cast<vp::Dword>(-60), static_cast<vp::Dword>(-120), 60, 60},  // Central Europe
      {static_cast<vp::Dword>(-330), static_cast<vp::Dword>(-330), 330, 0},
  };
  for (const Case& c : cases) {
    SetValue(kZoneKey, L"Bias", c.bias);
    SetValue(kZoneKey, L"ActiveTimeBias", c.activeBias);
    // StandardName holds a different, resource-style text, so the name check shows the returned
    // name is not taken from it.
    SetValue(kZoneKey, L"TimeZoneKeyName", std::wstring(L"Eastern Standard Time"));
    SetValue(kZoneKey, L"StandardName", std::wstring(L"@tzres.dll,-112"));
    // The outputs start at 1 so that any value left unwritten would show.
    std::int32_t offset = 1, daylight = 1;
    std::wstring name;
    EXPECT_EQ(GetTimeZoneInfo(offset, daylight, name), 0u);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(daylight, c.daylight);
    EXPECT_EQ(name, L"Eastern Standard Time");
  }
}

// Until both biases read as DWORDs, the call fails without writing offset or daylight; here 2
// marks a missing key or value and 13 a value of the wrong type.
TEST_F(ProductHelpersTest, TimeZoneFailures) {
  std::int32_t offset = 1, daylight = 1;
  std::wstring name = L"untouched";
  EXPECT_EQ(GetTimeZoneInfo(offset, daylight, name), 2u);  // no key

  SetValue(kZoneKey, L"Bias", vp::Dword{300});
  EXPECT_EQ(GetTimeZoneInfo(offset, daylight, name), 2u);  // no active bias
  // ActiveTimeBias is refused with 13 both as a string and as a binary value, even though the
  // binary one holds four bytes.
  SetValue(kZoneKey, L"ActiveTimeBias", std::wstring(L"240"));
  EXPECT_EQ(GetTimeZoneInfo(offset, daylight, name), 13u);
  SetRaw(kZoneKey, L"ActiveTimeBias", vp::kRegBinary, std::string("\xF0\0\0\0", 4));
  EXPECT_EQ(GetTimeZoneInfo(offset, daylight, name), 13u);
  EXPECT_EQ(offset, 1);
  EXPECT_EQ(daylight, 1);

  // Only the name is missing: the offsets are stored, its error returned.
  SetValue(kZoneKey, L"ActiveTimeBias", vp::Dword{240});
  // Both biases are now valid, so offset and daylight are written; only then does the missing zone
  // name return 2, and name keeps its earlier text.
  EXPECT_EQ(GetTimeZoneInfo(offset, daylight, name), 2u);
  EXPECT_EQ(offset, -300);
  EXPECT_EQ(daylight, 60);
  EXPECT_EQ(name, L"untouched");
}

// The display name comes from the Display value of the zone's subkey under the Time Zones key.
TEST_F(ProductHelpersTest, TimeZoneDisplayName) {
  const std::wstring zones = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
  SetValue(zones + L"\\W. Europe Standard Time", L"Display",
           std::wstring(L"(UTC+01:00) Amsterdam, Berlin, Bern, Rom"));
  // A subkey that exists without a Display value fails with the same code as a subkey that is
  // missing.
  SetValue(zones + L"\\Empty Zone", L"Other", vp::Dword{1});
  std::wstring out = L"untouched";
  EXPECT_EQ(GetTimeZoneDisplayName(L"W. Europe Standard Time", out), 0u);
  EXPECT_EQ(out, L"(UTC+01:00) Amsterdam, Berlin, Bern, Rom");
  out = L"untouched";
  EXPECT_EQ(GetTimeZoneDisplayName(L"Nowhere Standard Time", out), 2u);
  EXPECT_EQ(GetTimeZoneDisplayName(L"Empty Zone", out), 2u);
  EXPECT_EQ(out, L"untouched");
}

// The formats are read in the order short date, long date, time format, under the .DEFAULT key of
// the Users root; the first missing one stops the reads and its error is returned.
TEST_F(ProductHelpersTest, DateTimeFormatsStopAtTheFirstFailure) {
  const std::wstring intl = L".DEFAULT\\Control Panel\\International";
  std::wstring longDate = L"L", timeFormat = L"T", shortDate = L"S";
  EXPECT_EQ(GetDateTimeFormats(longDate, timeFormat, shortDate), 2u);  // no key
  EXPECT_EQ(shortDate, L"S");

  SetUsersValue(intl, L"sShortDate", L"M/d/yyyy");
  SetUsersValue(intl, L"sTimeFormat", L"h:mm:ss tt");
  EXPECT_EQ(GetDateTimeFormats(longDate, timeFormat, shortDate), 2u);
  EXPECT_EQ(shortDate, L"M/d/yyyy");  // read before the failure: kept
  EXPECT_EQ(longDate, L"L");
  EXPECT_EQ(timeFormat, L"T");  // not reached

  SetUsersValue(intl, L"sLongDate", L"dddd, MMMM d, yyyy");
  // With all three present the call returns 0 and fills every output.
  EXPECT_EQ(GetDateTimeFormats(longDate, timeFormat, shortDate), 0u);
  EXPECT_EQ(longDate, L"dddd, MMMM d, yyyy");
  EXPECT_EQ(timeFormat, L"h:mm:ss tt");
}

}  // namespace
}  // namespace vexa::testkit
