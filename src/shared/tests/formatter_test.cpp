// The upload envelope: its exact text on a provisioned machine, the defaults
// of every header piece that cannot be read, and the refusal without a
// machine identifier.
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "EntryHandOuts.h"
#include "TelemetryCommonUtils/TeleDataFormatter.h"
#include "common/product_helpers.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "shared_fixture.h"
#include "testing/child_process.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace TelemetryCommonUtils;

// The agent key whose AgentGUID supplies the machineguid field of the header.
constexpr wchar_t kAgentKey[] = L"SOFTWARE\\Halbrook\\Keystane\\Agent";
// The braced form, 38 characters; the envelope shows the 36 between the braces.
constexpr wchar_t kAgentGuid[] = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
// Used both as the zone's standard and key name and as the sub-key under kTimeZonesKeyPath that
// holds its display text.
constexpr wchar_t kZoneName[] = L"Eastern Standard Time";

// A content file whose version words are `major` and `minor`.
std::string ContentFile(std::uint32_t major, std::uint32_t minor) {
  // An 8-byte fixed prefix, then the two version words as little-endian 32-bit numbers, padded to
  // 32 bytes with filler.
  std::string bytes("VXCT\x01\x00\x00\x00", 8);
  vp::AppendLe32(bytes, major);
  vp::AppendLe32(bytes, minor);
  bytes.resize(32, '\x5A');
  return bytes;
}

// The body the aggregator hands over: per-record maps whose values hold JSON.
ValueList Body() {
  // Values hold JSON text, and kBodyJson shows them placed in the envelope as JSON objects and
  // arrays, not as quoted strings.
  return ValueList{
      ValueMap{{"Key", std::string("sys.os")}, {"Value", std::string(R"({"name":"x","build":7})")}},
      ValueMap{{"Key", std::string("sys.cpu")}, {"Value", std::string("[1,2]")}}};
}
constexpr char kBodyJson[] =
    R"([{"Key":"sys.os","Value":{"name":"x","build":7}},{"Key":"sys.cpu","Value":[1,2]}])";

// Every test starts on a provisioned machine with TZ set to UTC and the program folder pointing at
// the built libraries; TearDown restores both.
class EnvelopeTest : public SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    vp::SetProgramFolderForTesting(BinFolder());  // cjson.so is loaded from there
    // The fixed clock's local time is read as UTC, so the upload time is a
    // known number: 2026-12-09 14:05:09.123 UTC.
    const char* tz = std::getenv("TZ");
    // The earlier TZ is kept so TearDown can restore it, or unset TZ if there was none.
    hadTz_ = tz != nullptr;
    if (hadTz_) previousTz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Moving the clock 123 ms makes the upload time end in 123, as in Envelope's "1796825109123".
    AdvanceClock(123);
    Provision();
  }
  void TearDown() override {
    if (hadTz_) {
      ::setenv("TZ", previousTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    vp::SetProgramFolderForTesting(L"");
    SharedLibraryTest::TearDown();
  }

  std::wstring ContentFolder() const { return vp::JoinPath(InstallFolder(), L"Content"); }

  // What a provisioned machine holds.
  void Provision() {
    // Each value below becomes one header field of Envelope.
    SetValue(kAgentKey, L"AgentGUID", std::wstring(kAgentGuid));
    SetValue(kProductKey, L"szMachineID", std::wstring(L"product-machine-id"));
    SetValue(kProductKey, L"szLastCollectionTaskRunTime", std::wstring(L"1796820000000"));
    SetValue(kAgentProductKeyPath, L"Version", std::wstring(L"1.5.1.604"));
    SetValue(kAgentProductKeyPath, L"Install Path", InstallFolder());
    // Bias 300 and ActiveTimeBias 240 give timezoneoffsetmins -300, the negated bias, and
    // daylightoffsetmins 60, i.e. 300 minus 240.
    SetValue(kTimeZoneKeyPath, L"Bias", vp::Dword{300});
    SetValue(kTimeZoneKeyPath, L"ActiveTimeBias", vp::Dword{240});
    SetValue(kTimeZoneKeyPath, L"StandardName", std::wstring(kZoneName));
    SetValue(kTimeZoneKeyPath, L"TimeZoneKeyName", std::wstring(kZoneName));
    SetValue(std::wstring(kTimeZonesKeyPath) + L"\\" + kZoneName, L"Display",
             std::wstring(L"(UTC-05:00) Eastern Time"));
    // The user's international settings supply the datetimeformat fields.
    SetUserValue(L"sShortDate", L"M/d/yyyy");
    SetUserValue(L"sLongDate", L"dddd, MMMM d, yyyy");
    SetUserValue(L"sTimeFormat", L"h:mm:ss tt");
    ASSERT_EQ(vp::CreateDirectories(ContentFolder()), vp::kErrorSuccess);
    // Version words 1 and 27 become contentver "1.27".
    WriteBytes(vp::JoinPath(ContentFolder(), L"rules.lua"), ContentFile(1, 27));
  }
  // Creates the international key under HKEY_USERS if needed, then writes one string into it.
  static void SetUserValue(const std::wstring& name, const std::wstring& value) {
    vp::RegistryKey key;
    ASSERT_EQ(
        vp::RegistryKey::Create(vp::RegistryRoot::Users, kInternationalKeyPath,
                                vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
        vp::kErrorSuccess);
    ASSERT_EQ(key.SetString(name, value), vp::kErrorSuccess);
  }
  void DeleteValue(const std::wstring& keyPath, const std::wstring& name) {
    vp::RegistryKey key;
    ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, keyPath,
                                    vp::RegistryAccess::ReadWrite, vp::RegistryView::Default, key),
              vp::kErrorSuccess);
    ASSERT_EQ(key.DeleteValue(name), vp::kErrorSuccess);
  }

  // A new "TelemetryJSON" formatter, or null (a failed expectation).
  static ITeleDataFormatter* NewFormatter() {
    // The factory is destroyed right after creating the formatter, so the formatter must stay
    // usable without it.
    ITeleDataFormatterFactory* factory = NewTeleDataFormatterFactory();
    EXPECT_NE(factory, nullptr);
    if (factory == nullptr) return nullptr;
    ITeleDataFormatter* formatter = nullptr;
    EXPECT_EQ(factory->createFormatter("TelemetryJSON", &formatter), 0);
    factory->destroy();
    EXPECT_NE(formatter, nullptr);
    return formatter;
  }
  // formatToString of a new "TelemetryJSON" formatter; `out` starts as "unchanged".
  static int Format(const boost::any& body, std::string& out) {
    ITeleDataFormatter* formatter = NewFormatter();
    // Returns 1, a non-zero code, when no formatter could be made.
    if (formatter == nullptr) return 1;
    // Presetting the text lets callers check that a failed call leaves it untouched.
    out = "unchanged";
    const int rc = formatter->formatToString(body, out);
    formatter->destroy();
    return rc;
  }

  bool hadTz_ = false;
  std::string previousTz_;
};

// The header of the provisioned machine, with `extra` placed where its key
// sorts (between "datetimeformat" and "machineguid") and `machine` as the id.
std::string Envelope(const std::string& extra = "",
                     const std::string& machine = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0") {
  // Header keys appear in sorted order; the upload time is the fixed clock and the collection time
  // the provisioned szLastCollectionTaskRunTime.
  return std::string(R"({"body":)") + kBodyJson +
         R"(,"header":{"contentver":"1.27","datetimeformat":{"longdate":"dddd, MMMM d, yyyy",)"
         R"("shortdate":"M/d/yyyy","timeformat":"h:mm:ss tt"},)" +
         extra + R"("machineguid":")" + machine +
         R"(","productver":"1.5.1.604","szLastCollectionTaskRunTime":"1796820000000",)"
         R"("timeuploaded":"1796825109123","timezone":{"daylightoffsetmins":60,)"
         R"("timezoneoffsetmins":-300,"tzdisplay":"(UTC-05:00) Eastern Time"},)"
         R"("type":"clientdata"}})";
}

// Without extrarules.lua the extracontentver key is left out; with it, even version words 0 and 0
// print "0.0".
TEST_F(EnvelopeTest, ProvisionedMachineGivesTheExactEnvelope) {
  struct Case {
    const char* name;
    const char* extraRules;  // bytes of extrarules.lua, or null for none
    std::string extra;
  };
  const std::string extraZero = ContentFile(0, 0);
  const std::string extraVersion = ContentFile(2, 3);
  const std::vector<Case> cases = {
      {"no extrarules.lua: no extracontentver", nullptr, ""},
      {"extrarules.lua 2.3", extraVersion.c_str(), R"("extracontentver":"2.3",)"},
      {"extrarules.lua with version words 0", extraZero.c_str(), R"("extracontentver":"0.0",)"},
  };
  // This library's Debug lines, in a file of their own.
  for (const wchar_t* topic : {L"a", L"b", L"envelope"}) {
    // Routes this library's debug lines to one file per topic, so envelope.txt can be read below.
    WriteTopic(topic, {{L"filter", std::wstring(L"telemetrycommonutils.*.*")},
                       {L"filename", std::wstring(topic) + L".txt"}});
  }
  SetLogValue(L"bDebugEnable", vp::Dword{1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring extraPath = vp::JoinPath(ContentFolder(), L"extrarules.lua");
    if (c.extraRules != nullptr) {
      // The length is passed because the content bytes contain zeros, which would end a plain
      // C-string copy early.
      WriteBytes(extraPath, std::string(c.extraRules, 32));
    } else {
      (void)vp::DeleteFile(extraPath);  // may not exist yet
    }
    std::string text;
    ASSERT_EQ(Format(Body(), text), 0);
    EXPECT_EQ(text, Envelope(c.extra));
  }
  // The braced 38-character GUID gives the 36 characters between the braces.
  EXPECT_NE(Envelope().find(R"("machineguid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")"),
            std::string::npos);
  const std::string debugLog = ReadLog(L"envelope.txt");
  // The debug log shows both times, each line ending in CR LF.
  EXPECT_NE(debugLog.find("Time Collected: 1796820000000\r\n"), std::string::npos) << debugLog;
  EXPECT_NE(debugLog.find("Time Uploaded : 1796825109123\r\n"), std::string::npos) << debugLog;
}

// The type name matches in any case; the wide result converted to UTF-8 equals the narrow one byte
// for byte.
TEST_F(EnvelopeTest, WideTextIsTheSameEnvelopeAndParsesAsJson) {
  SetValue(std::wstring(kTimeZonesKeyPath) + L"\\" + kZoneName, L"Display",
           std::wstring(L"(UTC-05:00) Zeit \u00D6stlich \u201Cquoted\u201D"));
  ITeleDataFormatterFactory* factory = NewTeleDataFormatterFactory();
  ASSERT_NE(factory, nullptr);
  ITeleDataFormatter* formatter = nullptr;
  EXPECT_EQ(factory->createFormatter("telemetryjson", &formatter), 0);  // any case
  factory->destroy();
  ASSERT_NE(formatter, nullptr);
  std::wstring wide;
  std::string narrow;
  EXPECT_EQ(formatter->formatToWideString(Body(), wide), 0);
  EXPECT_EQ(formatter->formatToString(Body(), narrow), 0);
  formatter->destroy();
  EXPECT_EQ(vp::WideToUtf8(wide), narrow);
  // The non-ASCII display characters appear as their UTF-8 bytes in the narrow text.
  EXPECT_NE(narrow.find("Zeit \xC3\x96stlich \xE2\x80\x9Cquoted\xE2\x80\x9D"), std::string::npos);

  // An outside reader accepts it and finds the header where it belongs.
  const std::wstring file = vp::JoinPath(Root(), L"envelope.json");
  WriteBytes(file, narrow);
  vp::ProcessHandle python;
  // python3 parses the file as JSON and asserts offsets, GUID length and an embedded body value; a
  // failed assert gives a non-zero exit code.
  ASSERT_EQ(vp::Process::Start(L"/usr/bin/python3",
                               {L"-c",
                                L"import json,sys\n"
                                L"e=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                                L"h=e['header']\n"
                                L"assert h['timezone']['timezoneoffsetmins']==-300\n"
                                L"assert h['timezone']['daylightoffsetmins']==60\n"
                                L"assert len(h['machineguid'])==36\n"
                                L"assert e['body'][0]['Value']['build']==7\n",
                                vp::NativePath(file)},
                               python),
            vp::kErrorSuccess);
  // Waits up to 20000 ms for python3 to finish.
  ASSERT_EQ(vp::WaitForSingle(python, 20000), vp::kWaitObject0);
  EXPECT_EQ(python->ExitCode(), 0u);
}

TEST_F(EnvelopeTest, UnreadablePiecesFallBackToTheirDefaults) {
  // Only the product's own identifier is left: every other piece is missing.
  DeleteKeyTree(kAgentKey);
  DeleteKeyTree(kAgentProductKeyPath);
  DeleteKeyTree(kTimeZoneKeyPath);
  DeleteValue(kProductKey, L"szLastCollectionTaskRunTime");
  vp::RegistryKey users;
  ASSERT_EQ(vp::RegistryKey::Open(vp::RegistryRoot::Users, L"", vp::RegistryAccess::ReadWrite,
                                  vp::RegistryView::Default, users),
            vp::kErrorSuccess);
  // Removing .DEFAULT drops the user date and time formats.
  ASSERT_EQ(users.DeleteTree(L".DEFAULT"), vp::kErrorSuccess);
  // Without the agent's product key the content folder is the program
  // folder's: point that at an empty folder.
  const std::wstring emptyProgramFolder = vp::JoinPath(Root(), L"bare");
  ASSERT_EQ(vp::CreateDirectories(emptyProgramFolder), vp::kErrorSuccess);
  // The JSON library is copied in so serialisation still works and only the content lookup finds
  // an empty folder.
  ASSERT_EQ(vp::CopyFile(vp::JoinPath(BinFolder(), kJsonLibraryName),
                         vp::JoinPath(emptyProgramFolder, kJsonLibraryName), false),
            vp::kErrorSuccess);
  vp::SetProgramFolderForTesting(emptyProgramFolder);

  std::string text;
  // An empty list prints as "body":[].
  ASSERT_EQ(Format(ValueList{}, text), 0);
  EXPECT_EQ(text, R"({"body":[],"header":{"contentver":"0.0","datetimeformat":{"longdate":"",)"
                  R"("shortdate":"","timeformat":""},"machineguid":"product-machine-id",)"
                  R"("productver":"1.0.0.0","szLastCollectionTaskRunTime":"1796825109123",)"
                  R"("timeuploaded":"1796825109123","timezone":{"daylightoffsetmins":0,)"
                  R"("timezoneoffsetmins":0,"tzdisplay":""},"type":"clientdata"}})");
  EXPECT_TRUE(Logged("Failed to get collection task run time from CollectionTaskMetaData"))
      << ReadLog(L"telemetry.txt");
}

// Without Display text the key name is shown; -60 and -120 give offset 60 and daylight -60 -
// (-120) = 60, and equal biases give daylight 0.
TEST_F(EnvelopeTest, TimeZoneWithoutDisplayTextShowsItsKeyName) {
  const struct {
    vp::Dword bias;
    vp::Dword activeBias;
    const char* offsets;
  } cases[] = {
      {300, 240, R"("daylightoffsetmins":60,"timezoneoffsetmins":-300)"},
      {300, 300, R"("daylightoffsetmins":0,"timezoneoffsetmins":-300)"},
      // East of UTC the biases are negative numbers stored in DWORDs.
      {static_cast<vp::Dword>(-60), static_cast<vp::Dword>(-120),
       R"("daylightoffsetmins":60,"timezoneoffsetmins":60)"},
  };
  // Removing this sub-key removes the Display value used for tzdisplay.
  DeleteKeyTree(std::wstring(kTimeZonesKeyPath) + L"\\" + kZoneName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsets);
    SetValue(kTimeZoneKeyPath, L"Bias", c.bias);
    SetValue(kTimeZoneKeyPath, L"ActiveTimeBias", c.activeBias);
    std::string text;
    ASSERT_EQ(Format(Body(), text), 0);
    EXPECT_NE(text.find(std::string(R"("timezone":{)") + c.offsets +
                        R"(,"tzdisplay":"Eastern Standard Time"})"),
              std::string::npos)
        << text;
  }
}

// While the agent key exists its AgentGUID alone decides, so szMachineID is not used; empty, a
// lone brace, or no value are all refused.
TEST_F(EnvelopeTest, NoMachineIdentifierIsRefusedAndNothingPrinted) {
  enum class Key { Absent, WithoutValue, WithValue };
  const struct {
    const char* name;
    Key agent;
    const wchar_t* agentGuid;
    Key product;
    const wchar_t* productId;
  } cases[] = {
      {"agent key without AgentGUID, szMachineID present", Key::WithoutValue, nullptr,
       Key::WithValue, L"product-machine-id"},
      {"empty AgentGUID", Key::WithValue, L"", Key::WithValue, L"product-machine-id"},
      {"AgentGUID of only an opening brace", Key::WithValue, L"{", Key::WithValue,
       L"product-machine-id"},
      {"no agent key, no product key", Key::Absent, nullptr, Key::Absent, nullptr},
      {"no agent key, product key without szMachineID", Key::Absent, nullptr, Key::WithoutValue,
       nullptr},
      {"no agent key, empty szMachineID", Key::Absent, nullptr, Key::WithValue, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with both keys gone, so no earlier case's values remain.
    DeleteKeyTree(kAgentKey);
    DeleteKeyTree(kProductKey);
    // A value of another name makes the key exist without the identifier.
    if (c.agent != Key::Absent) SetValue(kAgentKey, L"Other", std::wstring(L"x"));
    if (c.agent == Key::WithValue) SetValue(kAgentKey, L"AgentGUID", std::wstring(c.agentGuid));
    if (c.product != Key::Absent) SetValue(kProductKey, L"Other", std::wstring(L"x"));
    if (c.product == Key::WithValue) {
      SetValue(kProductKey, L"szMachineID", std::wstring(c.productId));
    }
    std::string text;
    EXPECT_EQ(Format(Body(), text), kFormatterNoMachineId);
    EXPECT_EQ(text, "unchanged");
  }
}

// Null or empty type and a null out pointer give kFormatterInvalidArgument; any other name but
// TelemetryJSON gives kFormatterUnknownType and leaves the formatter null.
TEST_F(EnvelopeTest, FactoryAcceptsOnlyTheJsonEnvelopeType) {
  ITeleDataFormatterFactory* factory = NewTeleDataFormatterFactory();
  ASSERT_NE(factory, nullptr);
  ITeleDataFormatter* formatter = nullptr;
  EXPECT_EQ(factory->createFormatter(nullptr, &formatter), kFormatterInvalidArgument);
  EXPECT_EQ(factory->createFormatter("", &formatter), kFormatterInvalidArgument);
  EXPECT_EQ(factory->createFormatter("TelemetryJSON", nullptr), kFormatterInvalidArgument);
  EXPECT_EQ(factory->createFormatter("json", &formatter), kFormatterUnknownType);
  EXPECT_EQ(factory->createFormatter("TelemetryJSON2", &formatter), kFormatterUnknownType);
  EXPECT_EQ(formatter, nullptr);
  factory->destroy();
}

// With no JSON library in the program folder, formatting fails with kSerializerLibraryNotLoaded
// and the text stays untouched.
TEST_F(EnvelopeTest, MissingJsonLibraryIsReportedAndLeavesTheTextAlone) {
  const std::wstring emptyProgramFolder = vp::JoinPath(Root(), L"nojson");
  ASSERT_EQ(vp::CreateDirectories(emptyProgramFolder), vp::kErrorSuccess);
  vp::SetProgramFolderForTesting(emptyProgramFolder);
  std::string text;
  EXPECT_EQ(Format(Body(), text), kSerializerLibraryNotLoaded);
  EXPECT_EQ(text, "unchanged");
}

// One formatter serves a run of batches, from several threads at once: each
// call prints the whole envelope, and a call that found no JSON library does
// not keep the next from finding it.
TEST_F(EnvelopeTest, AFormatterFormatsManyBatchesAndRetriesAMissingLibrary) {
  const std::wstring emptyProgramFolder = vp::JoinPath(Root(), L"later");
  ASSERT_EQ(vp::CreateDirectories(emptyProgramFolder), vp::kErrorSuccess);
  vp::SetProgramFolderForTesting(emptyProgramFolder);
  // The formatter is made while the JSON library cannot be found.
  ITeleDataFormatter* formatter = NewFormatter();
  ASSERT_NE(formatter, nullptr);

  std::string text = "unchanged";
  EXPECT_EQ(formatter->formatToString(Body(), text), kSerializerLibraryNotLoaded);
  EXPECT_EQ(text, "unchanged");

  // From here the library can be found, and the same formatter must now succeed.
  vp::SetProgramFolderForTesting(BinFolder());
  std::vector<std::string> texts(4);
  std::vector<int> codes(texts.size(), -1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      // Each thread formats up to 25 times and stops at its first failure; code 1 marks a failed
      // call or a text that differs from that thread's previous one.
      for (int i = 0; i < 25 && codes[t] != 1; ++i) {
        std::string printed;
        codes[t] = formatter->formatToString(Body(), printed);
        if (codes[t] != 0 || (!texts[t].empty() && printed != texts[t])) codes[t] = 1;
        texts[t] = printed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < texts.size(); ++t) {
    EXPECT_EQ(codes[t], 0) << t;
    EXPECT_EQ(texts[t], Envelope()) << t;
  }
  formatter->destroy();
}

// A formatter (one upload run) reads the machine's part of the header with
// its first envelope and keeps it; only the upload time is taken anew. A
// missing identifier is looked for again by the next envelope.
TEST_F(EnvelopeTest, AFormatterReadsTheMachineOnceAndTheUploadTimeEveryCall) {
  // Overwrites the digits after "timeuploaded" in place, so a time of the same length gives the
  // expected envelope.
  const auto uploadedAt = [](const std::string& envelope, const std::string& time) {
    std::string changed = envelope;
    const std::string field = R"("timeuploaded":")";
    const std::size_t at = changed.find(field);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) changed.replace(at + field.size(), time.size(), time);
    return changed;
  };
  ITeleDataFormatter* formatter = NewFormatter();
  ASSERT_NE(formatter, nullptr);

  DeleteKeyTree(kAgentKey);
  DeleteKeyTree(kProductKey);
  std::string text = "unchanged";
  // The missing identifier is not remembered: after Provision the same formatter finds it.
  EXPECT_EQ(formatter->formatToString(Body(), text), kFormatterNoMachineId);
  EXPECT_EQ(text, "unchanged");
  Provision();
  EXPECT_EQ(formatter->formatToString(Body(), text), 0);
  EXPECT_EQ(text, Envelope());

  // Everything the header reads from the machine changes; the clock moves.
  SetValue(kAgentKey, L"AgentGUID", std::wstring(L"{11111111-2222-3333-4444-555555555555}"));
  SetValue(kProductKey, L"szLastCollectionTaskRunTime", std::wstring(L"1796821111111"));
  SetValue(kAgentProductKeyPath, L"Version", std::wstring(L"9.9.9.9"));
  SetValue(kTimeZoneKeyPath, L"Bias", vp::Dword{0});
  SetUserValue(L"sShortDate", L"yyyy-MM-dd");
  WriteBytes(vp::JoinPath(ContentFolder(), L"rules.lua"), ContentFile(4, 5));
  WriteBytes(vp::JoinPath(ContentFolder(), L"extrarules.lua"), ContentFile(2, 3));
  // 1796825109123 plus 1000 ms gives the 1796825110123 expected below; every other field keeps its
  // first value.
  AdvanceClock(1000);
  EXPECT_EQ(formatter->formatToString(Body(), text), 0);
  EXPECT_EQ(text, uploadedAt(Envelope(), "1796825110123"));
  std::wstring wide;
  EXPECT_EQ(formatter->formatToWideString(Body(), wide), 0);
  EXPECT_EQ(vp::WideToUtf8(wide), uploadedAt(Envelope(), "1796825110123"));
  formatter->destroy();

  // The next run's formatter reads the machine as it is now.
  ASSERT_EQ(Format(Body(), text), 0);
  // A new formatter reads every changed value, including contentver "4.5" and extracontentver
  // "2.3".
  for (const char* now : {R"("machineguid":"11111111-2222-3333-4444-555555555555")",
                          R"("szLastCollectionTaskRunTime":"1796821111111")",
                          R"("productver":"9.9.9.9")", R"("contentver":"4.5")",
                          R"("extracontentver":"2.3")", R"("shortdate":"yyyy-MM-dd")",
                          R"("timeuploaded":"1796825110123")"}) {
    EXPECT_NE(text.find(now), std::string::npos) << now << "\n" << text;
  }
}

// Without a readable collection time each envelope gives its own upload time
// in its place.
TEST_F(EnvelopeTest, AnUnreadableCollectionTimeIsEachEnvelopesUploadTime) {
  // Without a stored collection time each call uses its own upload time, 1796825109123 and then
  // 1796825110123 after 1000 ms.
  DeleteValue(kProductKey, L"szLastCollectionTaskRunTime");
  ITeleDataFormatter* formatter = NewFormatter();
  ASSERT_NE(formatter, nullptr);
  for (const char* time : {"1796825109123", "1796825110123"}) {
    SCOPED_TRACE(time);
    std::string text;
    EXPECT_EQ(formatter->formatToString(Body(), text), 0);
    EXPECT_NE(text.find(std::string(R"("szLastCollectionTaskRunTime":")") + time + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(R"("timeuploaded":")") + time + "\""), std::string::npos)
        << text;
    AdvanceClock(1000);
  }
  formatter->destroy();
}

}  // namespace
}  // namespace vexa::testkit
