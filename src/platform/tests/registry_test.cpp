#include "platform/registry.h"
#include "platform/fault_injection.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_helper.h"
#include "platform/bytes.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/child_process.h"
#include "testing/files.h"

namespace vexa::platform {
namespace {

using Access = RegistryAccess;
using View = RegistryView;
constexpr RegistryRoot kLm = RegistryRoot::LocalMachine;

std::wstring Repeat(std::wstring_view piece, std::size_t times) {
  std::wstring out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// UTF-16LE bytes of `text` with its terminator, as a string value is stored.
std::string StringData(std::wstring_view text) {
  std::string out = WideToUtf16LeBytes(text);
  out.append(2, '\0');
  return out;
}

// The other process runs a registry mode of the helper program (see
// registry_helper.cpp).
using testhelp::RunHelper;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.Create("vexa-registry-test"));
    root_ = folder_.path();
    SetMachineRootForTesting(Utf8ToWide(root_));
    ::setenv("VEXA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    SetRegistryReadOnlyForTesting(false);
    SetLockWaitForTesting(0);
    SetMachineRootForTesting(L"");
    ::unsetenv("VEXA_ROOT");
    ASSERT_TRUE(folder_.Remove());
  }

  static RegistryKey MakeKey(const std::wstring& path, View view = View::Default) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Create(kLm, path, Access::ReadWrite, view, key), kErrorSuccess) << path;
    return key;
  }
  static Result OpenKey(const std::wstring& path, RegistryKey& key, View view = View::Default,
                        Access access = Access::Read) {
    return RegistryKey::Open(kLm, path, access, view, key);
  }
  // A manual event set at the next change of `key` that the filter selects.
  static EventHandle Watch(const RegistryKey& key, bool subtree, Dword filter) {
    const EventHandle event = Event::Create(true, false);
    EXPECT_EQ(key.NotifyChange(subtree, filter, event), kErrorSuccess);
    return event;
  }
  static bool Exists(const std::wstring& path, View view = View::Default) {
    RegistryKey key;
    return OpenKey(path, key, view) == kErrorSuccess;
  }

  testkit::TemporaryFolder folder_;
  std::string root_;
};

// --- values -----------------------------------------------------------------

TEST_F(RegistryTest, RawValuesOfEveryTypeComeBackByteForByte) {
  struct Case {
    const wchar_t* name;
    Dword type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {L"sz", kRegSz, StringData(L"C:\\Program Files\\Corvane")},
      {L"expand", kRegExpandSz, StringData(L"%DEFLOGDIR%\\telemetry.txt")},
      {L"multi", kRegMultiSz, StringData(std::wstring(L"one\0two", 7)) + std::string(2, '\0')},
      {L"dword", kRegDword, Bytes({0x0a, 0, 0, 0x80})},
      {L"qword", kRegQword, Bytes({1, 2, 3, 4, 5, 6, 7, 0xff})},
      {L"binary", kRegBinary, Bytes({0, 0xff, 0x0a, 0x0d, 0})},
      {L"emptyBinary", kRegBinary, ""},
      {L"none", kRegNone, Bytes({1})},
      {L"oddString", kRegSz, Bytes({'a', 0, 'b'})},  // stored as given, not repaired
      {L"", kRegSz, StringData(L"default value")},
      {L"large", kRegBinary, std::string(1u << 20, '\x5a')},
  };
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  for (const Case& c : cases) {
    ASSERT_EQ(key.SetValue(c.name, c.type, c.data.data(), static_cast<Dword>(c.data.size())),
              kErrorSuccess)
        << c.name;
  }
  RegistryKey reopened;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Telemetry", reopened), kErrorSuccess);
  for (const Case& c : cases) {
    RegistryValue v;
    ASSERT_EQ(reopened.QueryValue(c.name, v), kErrorSuccess) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
    EXPECT_EQ(v.name, c.name);
  }
}

TEST_F(RegistryTest, TypedHelpersStoreLittleEndianAndUtf16Layouts) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  ASSERT_EQ(key.SetString(L"szCurrentActivityType", L"A\u00e9\U0001F600"), kErrorSuccess);
  ASSERT_EQ(key.SetDword(L"bDebugEnable", 0x01020304u), kErrorSuccess);
  ASSERT_EQ(key.SetQword(L"big", 0x1122334455667788ull), kErrorSuccess);
  ASSERT_EQ(key.SetString(L"path", L"%TEMP%\\x", kRegExpandSz), kErrorSuccess);

  RegistryValue v;
  ASSERT_EQ(key.QueryValue(L"szCurrentActivityType", v), kErrorSuccess);
  EXPECT_EQ(v.type, static_cast<Dword>(kRegSz));
  // UTF-16LE with a surrogate pair and the terminator.
  EXPECT_EQ(v.data, Bytes({'A', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0}));
  ASSERT_EQ(key.QueryValue(L"bDebugEnable", v), kErrorSuccess);
  EXPECT_EQ(v.data, Bytes({4, 3, 2, 1}));
  ASSERT_EQ(key.QueryValue(L"big", v), kErrorSuccess);
  EXPECT_EQ(v.data, Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

  std::wstring text;
  EXPECT_EQ(key.QueryString(L"szCurrentActivityType", text), kErrorSuccess);
  EXPECT_EQ(text, L"A\u00e9\U0001F600");
  EXPECT_EQ(key.QueryString(L"path", text), kErrorSuccess);
  EXPECT_EQ(text, L"%TEMP%\\x");
  Dword d = 0;
  EXPECT_EQ(key.QueryDword(L"bDebugEnable", d), kErrorSuccess);
  EXPECT_EQ(d, 0x01020304u);
  Qword q = 0;
  EXPECT_EQ(key.QueryQword(L"big", q), kErrorSuccess);
  EXPECT_EQ(q, 0x1122334455667788ull);

  // Overwriting changes type and data in place.
  ASSERT_EQ(key.SetDword(L"path", 7), kErrorSuccess);
  EXPECT_EQ(key.QueryDword(L"path", d), kErrorSuccess);
  EXPECT_EQ(d, 7u);
}

TEST_F(RegistryTest, MultiStringsHaveOneEncodingThatRefusesEmptyStrings) {
  const std::string terminator(2, '\0');
  struct Case {
    std::wstring joined;  // the strings separated by NULs, as SetString takes them
    std::wstring text;    // the same strings in the text form
    Result result;
    std::string data;
  };
  const std::vector<Case> cases = {
      {std::wstring(L"a\0b", 3), L"multi:\"a\",\"b\"", kErrorSuccess,
       StringData(L"a") + StringData(L"b") + terminator},
      {L"one", L"multi:\"one\"", kErrorSuccess, StringData(L"one") + terminator},
      {L"", L"multi:", kErrorSuccess, terminator},  // the empty list
      {std::wstring(L"a\0\0b", 4), L"multi:\"a\",\"\",\"b\"", kErrorInvalidParameter, ""},
      {std::wstring(L"\0a", 2), L"multi:\"\",\"a\"", kErrorInvalidParameter, ""},
      {std::wstring(L"a\0", 2), L"multi:\"a\",\"\"", kErrorInvalidParameter, ""},
  };
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Multi");
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    ASSERT_EQ(key.SetString(L"set", c.joined, kRegMultiSz), c.result);
    const std::wstring import = L"[HKLM\\SOFTWARE\\Corvane\\Multi]\n\"imported\"=" + c.text + L"\n";
    std::wstring error;
    ASSERT_EQ(ImportRegistryText(import, &error),
              c.result == kErrorSuccess ? kErrorSuccess : kErrorInvalidData);
    RegistryValue set;
    RegistryValue imported;
    if (c.result != kErrorSuccess) {
      EXPECT_NE(WideToUtf8(error).find("empty string"), std::string::npos) << WideToUtf8(error);
      EXPECT_EQ(key.QueryValue(L"set", set), kErrorFileNotFound);
      EXPECT_EQ(key.QueryValue(L"imported", imported), kErrorFileNotFound);
      continue;
    }
    ASSERT_EQ(key.QueryValue(L"set", set), kErrorSuccess);
    ASSERT_EQ(key.QueryValue(L"imported", imported), kErrorSuccess);
    EXPECT_EQ(set.data, c.data);
    EXPECT_EQ(imported.data, c.data);
    ASSERT_EQ(key.DeleteValue(L"set"), kErrorSuccess);
    ASSERT_EQ(key.DeleteValue(L"imported"), kErrorSuccess);
  }
}

TEST_F(RegistryTest, QueryValueReportsNeededSizeWhenBufferTooSmall) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log\\default");
  ASSERT_EQ(key.SetString(L"filter", L"*.*.Info"), kErrorSuccess);  // 18 bytes

  Dword type = 0;
  Dword size = 0;
  EXPECT_EQ(key.QueryValue(L"filter", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, 18u);
  EXPECT_EQ(type, static_cast<Dword>(kRegSz));

  char small[8] = {};
  size = sizeof small;
  EXPECT_EQ(key.QueryValue(L"filter", &type, small, &size), kErrorMoreData);
  EXPECT_EQ(size, 18u);

  char exact[18] = {};
  size = sizeof exact;
  EXPECT_EQ(key.QueryValue(L"filter", nullptr, exact, &size), kErrorSuccess);
  EXPECT_EQ(std::string(exact, 18), StringData(L"*.*.Info"));

  // Existence check with neither buffer nor size.
  EXPECT_EQ(key.QueryValue(L"filter", nullptr, nullptr, nullptr), kErrorSuccess);
  EXPECT_EQ(key.QueryValue(L"missing", nullptr, nullptr, nullptr), kErrorFileNotFound);
}

TEST_F(RegistryTest, ErrorCodes) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  ASSERT_EQ(key.SetString(L"text", L"x"), kErrorSuccess);
  ASSERT_EQ(key.SetDword(L"number", 1), kErrorSuccess);
  ASSERT_EQ(key.SetValue(L"short", kRegDword, "\1\2", 2), kErrorSuccess);
  RegistryKey readOnly;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Telemetry", readOnly), kErrorSuccess);
  RegistryKey closed;
  const std::string big((1u << 20) + 1, 'x');
  const EventHandle event = Event::Create(true, false);
  Dword d = 0;
  Qword q = 0;
  std::wstring s;
  RegistryKey out;

  struct Case {
    const char* what;
    std::function<Result()> call;
    Result expected;
  };
  const std::vector<Case> cases = {
      {"open missing key", [&] { return OpenKey(L"SOFTWARE\\Nobody", out); }, kErrorFileNotFound},
      {"open below missing key", [&] { return OpenKey(L"SOFTWARE\\Nobody\\Sub", out); },
       kErrorFileNotFound},
      {"query missing value", [&] { return key.QueryDword(L"nothing", d); }, kErrorFileNotFound},
      {"delete missing value", [&] { return key.DeleteValue(L"nothing"); }, kErrorFileNotFound},
      {"delete missing subkey", [&] { return key.DeleteSubKey(L"nothing"); }, kErrorFileNotFound},
      {"set through read handle", [&] { return readOnly.SetDword(L"n", 1); }, kErrorAccessDenied},
      {"delete value through read handle", [&] { return readOnly.DeleteValue(L"text"); },
       kErrorAccessDenied},
      {"dword from string", [&] { return key.QueryDword(L"text", d); }, kErrorInvalidData},
      {"dword of two bytes", [&] { return key.QueryDword(L"short", d); }, kErrorInvalidData},
      {"qword from dword", [&] { return key.QueryQword(L"number", q); }, kErrorInvalidData},
      {"string from dword", [&] { return key.QueryString(L"number", s); }, kErrorInvalidData},
      {"empty path component", [&] { return OpenKey(L"SOFTWARE\\\\Corvane", out); },
       kErrorInvalidParameter},
      {"key name of 256 characters",
       [&] { return key.CreateSubKey(std::wstring(256, L'k'), Access::ReadWrite, out); },
       kErrorInvalidParameter},
      {"value name of 16384 characters", [&] { return key.SetDword(std::wstring(16384, L'v'), 1); },
       kErrorInvalidParameter},
      {"value data over 1 MiB",
       [&] { return key.SetValue(L"big", kRegBinary, big.data(), static_cast<Dword>(big.size())); },
       kErrorInvalidParameter},
      {"data pointer missing", [&] { return key.SetValue(L"v", kRegBinary, nullptr, 4); },
       kErrorInvalidParameter},
      {"notify without filter", [&] { return key.NotifyChange(true, 0, event); },
       kErrorInvalidParameter},
      {"notify without event", [&] { return key.NotifyChange(true, kRegNotifyLastSet, nullptr); },
       kErrorInvalidParameter},
      {"enumerate past the end", [&] { return key.EnumSubKey(0, s); }, kErrorNoMoreItems},
      {"closed handle", [&] { return closed.SetDword(L"n", 1); }, kErrorInvalidHandle},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  // Limits themselves are accepted.
  EXPECT_EQ(key.CreateSubKey(std::wstring(255, L'k'), Access::ReadWrite, out), kErrorSuccess);
  EXPECT_EQ(key.SetDword(std::wstring(16383, L'v'), 1), kErrorSuccess);
  EXPECT_EQ(key.SetValue(L"big", kRegBinary, big.data(), 1u << 20), kErrorSuccess);
  // The failed writes left nothing behind.
  EXPECT_EQ(key.QueryValue(L"n", nullptr, nullptr, nullptr), kErrorFileNotFound);
}

// --- names and enumeration ---------------------------------------------------

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
  bool created = false;
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(kLm, L"SOFTWARE\\Corvane\\Telemetry", Access::ReadWrite,
                                View::Default, key, &created),
            kErrorSuccess);
  EXPECT_TRUE(created);
  ASSERT_EQ(key.SetString(L"szInstallDir", L"/opt"), kErrorSuccess);

  RegistryKey other;
  ASSERT_EQ(RegistryKey::Create(kLm, L"software\\CORVANE\\telemetry", Access::ReadWrite,
                                View::Default, other, &created),
            kErrorSuccess);
  EXPECT_FALSE(created);
  EXPECT_EQ(other.Path(), L"SOFTWARE\\Corvane\\Telemetry");
  std::wstring text;
  EXPECT_EQ(other.QueryString(L"SZINSTALLDIR", text), kErrorSuccess);
  EXPECT_EQ(text, L"/opt");

  // Writing with another case keeps the name as first given.
  ASSERT_EQ(other.SetString(L"SZinstallDIR", L"/usr"), kErrorSuccess);
  std::vector<RegistryValue> values;
  ASSERT_EQ(key.Values(values), kErrorSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, L"szInstallDir");
  EXPECT_EQ(values[0].data, StringData(L"/usr"));

  // Non-ASCII letters fold too.
  RegistryKey accent = MakeKey(L"SOFTWARE\\\u00c9t\u00e9");
  EXPECT_TRUE(Exists(L"software\\\u00e9T\u00c9"));
}

TEST_F(RegistryTest, SetValuesWritesEveryChangeInOneRewriteOrNothing) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  ASSERT_EQ(key.SetString(L"LastUpdateTime", L"old"), kErrorSuccess);
  ASSERT_EQ(key.SetString(L"Writer.1", L"pid 1"), kErrorSuccess);
  ASSERT_EQ(key.SetDword(L"kept", 7), kErrorSuccess);
  const std::string changes = root_ + "/registry/=changes";
  struct stat before {};
  ASSERT_EQ(::stat(changes.c_str(), &before), 0);
  ASSERT_EQ(key.DeleteValue(L"kept"), kErrorSuccess);
  struct stat oneWrite {};
  ASSERT_EQ(::stat(changes.c_str(), &oneWrite), 0);
  const off_t oneRecord = oneWrite.st_size - before.st_size;
  ASSERT_GT(oneRecord, 0);
  ASSERT_EQ(key.SetDword(L"kept", 7), kErrorSuccess);
  ASSERT_EQ(::stat(changes.c_str(), &before), 0);

  const EventHandle changed = Watch(key, false, kRegNotifyLastSet);
  ASSERT_EQ(key.SetValues({RegistryValueChange::String(L"lastupdatetime", L"new"),
                           RegistryValueChange::Remove(L"WRITER.1"),
                           RegistryValueChange::Remove(L"never.there"),
                           RegistryValueChange::String(L"added", L"a"),
                           RegistryValueChange::String(L"added", L"b")}),
            kErrorSuccess);
  EXPECT_TRUE(changed->IsSet());
  // One write: the change log grew by exactly one record for the key.
  struct stat after {};
  ASSERT_EQ(::stat(changes.c_str(), &after), 0);
  EXPECT_EQ(after.st_size - before.st_size, oneRecord);

  RegistryKey reopened;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Telemetry", reopened), kErrorSuccess);
  std::vector<RegistryValue> values;
  ASSERT_EQ(reopened.Values(values), kErrorSuccess);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, L"added");
  EXPECT_EQ(values[0].data, StringData(L"b"));
  EXPECT_EQ(values[1].name, L"kept");
  EXPECT_EQ(values[2].name, L"LastUpdateTime");  // the case first given stays
  EXPECT_EQ(values[2].data, StringData(L"new"));

  // A bad change refuses the whole set; so does a read-only registry.
  RegistryValueChange tooLarge{L"big", false, kRegBinary, std::string((1u << 20) + 1, 'x')};
  EXPECT_EQ(key.SetValues({RegistryValueChange::Remove(L"kept"), tooLarge}),
            kErrorInvalidParameter);
  SetRegistryReadOnlyForTesting(true);
  EXPECT_EQ(key.SetValues({RegistryValueChange::Remove(L"kept")}), kErrorAccessDenied);
  SetRegistryReadOnlyForTesting(false);
  Dword kept = 0;
  EXPECT_EQ(reopened.QueryDword(L"kept", kept), kErrorSuccess);
  EXPECT_EQ(kept, 7u);
  // Nothing to change writes nothing, even on a handle opened for reading.
  EXPECT_EQ(reopened.SetValues({}), kErrorSuccess);
  EXPECT_EQ(reopened.SetValues({RegistryValueChange::Remove(L"kept")}), kErrorAccessDenied);
}

// SetValues gives what the same changes made one at a time give: the same
// names (in the case each kept), types, data and order, for random series
// of sets and removals of names that differ only in case.
TEST_F(RegistryTest, SetValuesEndsAsTheSameChangesOneAtATime) {
  const std::uint32_t seed = testkit::RandomSeed("VEXA_SET_VALUES_SEED");
  SCOPED_TRACE("VEXA_SET_VALUES_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::wstring names[] = {L"a", L"A", L"b", L"B", L"c", L"\u00e9", L"\u00c9", L"d"};
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RegistryKey together = MakeKey(L"SOFTWARE\\Together" + std::to_wstring(round));
    RegistryKey single = MakeKey(L"SOFTWARE\\Single" + std::to_wstring(round));
    for (int i = 0; i < 4; ++i) {
      const std::wstring& name = names[pick(8)];
      ASSERT_EQ(together.SetDword(name, 100), kErrorSuccess);
      ASSERT_EQ(single.SetDword(name, 100), kErrorSuccess);
    }
    std::vector<RegistryValueChange> changes;
    for (int i = 0, n = pick(12); i < n; ++i) {
      const std::wstring& name = names[pick(8)];
      if (pick(3) == 0) {
        changes.push_back(RegistryValueChange::Remove(name));
        const Result r = single.DeleteValue(name);
        ASSERT_TRUE(r == kErrorSuccess || r == kErrorFileNotFound) << r;
      } else {
        const std::string data(1, static_cast<char>(i));
        changes.push_back(RegistryValueChange{name, false, kRegBinary, data});
        ASSERT_EQ(single.SetValue(name, kRegBinary, data.data(), 1), kErrorSuccess);
      }
    }
    ASSERT_EQ(together.SetValues(changes), kErrorSuccess);
    std::vector<RegistryValue> got, want;
    ASSERT_EQ(together.Values(got), kErrorSuccess);
    ASSERT_EQ(single.Values(want), kErrorSuccess);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << i;
      EXPECT_EQ(got[i].type, want[i].type) << i;
      EXPECT_EQ(got[i].data, want[i].data) << i;
    }
  }
}

TEST_F(RegistryTest, EnumerationIsSortedWithoutRegardToCase) {
  RegistryKey log = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  for (const wchar_t* name : {L"gamma", L"Beta", L"alpha", L"ALPHA2", L"Delta.Sub"}) {
    RegistryKey sub;
    ASSERT_EQ(log.CreateSubKey(name, Access::ReadWrite, sub), kErrorSuccess);
  }
  for (const wchar_t* name : {L"zeta", L"Eta", L"a", L"B"})
    ASSERT_EQ(log.SetDword(name, 1), kErrorSuccess);

  const std::vector<std::wstring> expectedKeys = {L"alpha", L"ALPHA2", L"Beta", L"Delta.Sub",
                                                  L"gamma"};
  std::vector<std::wstring> keys;
  for (Dword i = 0;; ++i) {
    std::wstring name;
    const Result r = log.EnumSubKey(i, name);
    if (r == kErrorNoMoreItems) break;
    ASSERT_EQ(r, kErrorSuccess);
    keys.push_back(name);
  }
  EXPECT_EQ(keys, expectedKeys);

  std::vector<std::wstring> values;
  for (Dword i = 0;; ++i) {
    RegistryValue v;
    const Result r = log.EnumValue(i, v);
    if (r == kErrorNoMoreItems) break;
    ASSERT_EQ(r, kErrorSuccess);
    values.push_back(v.name);
  }
  EXPECT_EQ(values, (std::vector<std::wstring>{L"a", L"B", L"Eta", L"zeta"}));

  // Names the file system could misread are kept apart and intact.
  RegistryKey odd = MakeKey(L"SOFTWARE\\odd");
  const std::vector<std::wstring> strange = {
      L".", L"..", L"=key", L"a/b", L"%41", L"A", std::wstring(255, L'\u00e9')};
  for (const std::wstring& name : strange) {
    RegistryKey sub;
    ASSERT_EQ(odd.CreateSubKey(name, Access::ReadWrite, sub), kErrorSuccess);
    ASSERT_EQ(sub.SetString(L"me", name), kErrorSuccess);
  }
  std::vector<std::wstring> names;
  ASSERT_EQ(odd.SubKeyNames(names), kErrorSuccess);
  EXPECT_EQ(names.size(), strange.size());
  for (const std::wstring& name : strange) {
    RegistryKey sub;
    ASSERT_EQ(odd.OpenSubKey(name, Access::Read, sub), kErrorSuccess);
    std::wstring me;
    EXPECT_EQ(sub.QueryString(L"me", me), kErrorSuccess);
    EXPECT_EQ(me, name);
  }
}

TEST_F(RegistryTest, RegistryViewsRedirectSoftware) {
  RegistryKey key32 = MakeKey(L"SOFTWARE\\Corvane\\Telemetry", View::View32);
  ASSERT_EQ(key32.SetDword(L"bits", 32), kErrorSuccess);
  EXPECT_EQ(key32.Path(), L"SOFTWARE\\WOW6432Node\\Corvane\\Telemetry");

  EXPECT_TRUE(Exists(L"SOFTWARE\\WOW6432Node\\Corvane\\Telemetry"));
  EXPECT_FALSE(Exists(L"SOFTWARE\\Corvane\\Telemetry"));
  EXPECT_FALSE(Exists(L"SOFTWARE\\Corvane\\Telemetry", View::View64));

  // A path already naming the redirected key is not redirected twice.
  EXPECT_TRUE(Exists(L"SOFTWARE\\WOW6432Node\\Corvane\\Telemetry", View::View32));
  // Outside SOFTWARE both views are one.
  MakeKey(L"SYSTEM\\Shared", View::View32);
  EXPECT_TRUE(Exists(L"SYSTEM\\Shared"));
  // A root handle of the 32-bit view redirects its subkey paths as well.
  RegistryKey lm32;
  ASSERT_EQ(OpenKey(L"", lm32, View::View32), kErrorSuccess);
  RegistryKey viaRoot;
  ASSERT_EQ(lm32.OpenSubKey(L"Software\\Corvane\\Telemetry", Access::Read, viaRoot), kErrorSuccess);
  Dword bits = 0;
  EXPECT_EQ(viaRoot.QueryDword(L"bits", bits), kErrorSuccess);
  EXPECT_EQ(bits, 32u);
  // Other roots are separate trees.
  RegistryKey user;
  EXPECT_EQ(
      RegistryKey::Open(RegistryRoot::CurrentUser, L"SOFTWARE", Access::Read, View::Default, user),
      kErrorFileNotFound);
}

// --- deletion ------------------------------------------------------------------

TEST_F(RegistryTest, DeletingKeysWithSubkeysNeedsATreeDelete) {
  RegistryKey product = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log\\default");

  EXPECT_EQ(product.DeleteSubKey(L"Log"), kErrorAccessDenied);
  EXPECT_EQ(DeleteRegistryKey(kLm, L"SOFTWARE\\Corvane\\Telemetry", View::Default),
            kErrorAccessDenied);
  EXPECT_TRUE(Exists(L"SOFTWARE\\Corvane\\Telemetry\\Log\\default"));

  EXPECT_EQ(product.DeleteSubKey(L"log\\DEFAULT"), kErrorSuccess);  // a deeper leaf
  EXPECT_FALSE(Exists(L"SOFTWARE\\Corvane\\Telemetry\\Log\\default"));
  EXPECT_TRUE(Exists(L"SOFTWARE\\Corvane\\Telemetry\\Log"));
  EXPECT_EQ(DeleteRegistryKey(kLm, L"SOFTWARE\\Corvane\\Telemetry\\Log", View::Default),
            kErrorSuccess);
  EXPECT_EQ(DeleteRegistryKey(kLm, L"SOFTWARE\\Corvane\\Telemetry\\Log", View::Default),
            kErrorFileNotFound);

  MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\A\\B\\C");
  RegistryKey corvane;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane", corvane, View::Default, Access::ReadWrite),
            kErrorSuccess);
  EXPECT_EQ(corvane.DeleteTree(L"Telemetry"), kErrorSuccess);
  EXPECT_FALSE(Exists(L"SOFTWARE\\Corvane\\Telemetry"));
  std::vector<std::wstring> names;
  ASSERT_EQ(corvane.SubKeyNames(names), kErrorSuccess);
  EXPECT_TRUE(names.empty());
  // Nothing is left on disk below the deleted key.
  const std::string corvaneDir = root_ + "/registry/hklm/software/corvane";
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + corvaneDir + "' | grep -v '^=key$')\"").c_str()),
            0);
}

TEST_F(RegistryTest, HandlesOfDeletedKeysReportKeyDeleted) {
  RegistryKey log = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  ASSERT_EQ(log.SetDword(L"bDebugEnable", 1), kErrorSuccess);
  RegistryKey topic = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log\\default");
  ASSERT_EQ(DeleteRegistryKey(kLm, L"SOFTWARE\\Corvane\\Telemetry\\Log\\default", View::Default),
            kErrorSuccess);
  RegistryKey product;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane", product, View::Default, Access::ReadWrite),
            kErrorSuccess);
  ASSERT_EQ(product.DeleteTree(L"Telemetry"), kErrorSuccess);

  Dword d = 0;
  std::wstring name;
  RegistryValue v;
  RegistryKey sub;
  const EventHandle event = Event::Create(true, false);
  for (RegistryKey* key : {&log, &topic}) {
    EXPECT_EQ(key->QueryDword(L"bDebugEnable", d), kErrorKeyDeleted);
    EXPECT_EQ(key->SetDword(L"x", 1), kErrorKeyDeleted);
    EXPECT_EQ(key->EnumSubKey(0, name), kErrorKeyDeleted);
    EXPECT_EQ(key->EnumValue(0, v), kErrorKeyDeleted);
    EXPECT_EQ(key->CreateSubKey(L"new", Access::ReadWrite, sub), kErrorKeyDeleted);
    EXPECT_EQ(key->NotifyChange(true, kRegNotifyLastSet, event), kErrorKeyDeleted);
  }
  // A new key of the same name is a different key for the old handle.
  RegistryKey again = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  EXPECT_EQ(log.SetDword(L"x", 1), kErrorKeyDeleted);
  EXPECT_EQ(again.SetDword(L"x", 1), kErrorSuccess);
  EXPECT_EQ(again.QueryDword(L"bDebugEnable", d), kErrorFileNotFound);
}

TEST_F(RegistryTest, KeyRecreatedByAForkedChildIsANewKey) {
  // The fork happens in the helper, which holds no threads.
  EXPECT_EQ(RunHelper({L"reg-recreated-after-fork", L"SOFTWARE\\Corvane"}), 0u);
  EXPECT_TRUE(Exists(L"SOFTWARE\\Corvane"));
}

TEST_F(RegistryTest, LeftoversOfInterruptedWritesAreIgnored) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane");
  ASSERT_EQ(key.SetDword(L"kept", 5), kErrorSuccess);
  const std::string dir = root_ + "/registry/hklm/software/corvane";
  // Temporary files of writes that never reached their rename (as older and
  // current versions name them), a key folder made before its record was
  // written, and a tree whose removal stopped.
  ASSERT_EQ(std::system(("printf garbage > '" + dir + "/=tmp.1.1' && printf garbage > '" + dir +
                         "/.=key.Ab12Cd' && mkdir '" + dir + "/half' '" + dir +
                         "/=del.1.1' && printf x > '" + dir + "/=del.1.1/=key'")
                            .c_str()),
            0);
  std::vector<std::wstring> names;
  ASSERT_EQ(key.SubKeyNames(names), kErrorSuccess);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(Exists(L"SOFTWARE\\Corvane\\half"));
  EXPECT_EQ(key.DeleteSubKey(L"half"), kErrorFileNotFound);
  Dword d = 0;
  EXPECT_EQ(key.QueryDword(L"kept", d), kErrorSuccess);
  bool created = false;
  RegistryKey half;
  ASSERT_EQ(key.CreateSubKey(L"Half", Access::ReadWrite, half, &created), kErrorSuccess);
  EXPECT_TRUE(created);
  ASSERT_EQ(key.SubKeyNames(names), kErrorSuccess);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Half"});
}

// The new record files of writers killed before their rename are removed by
// the key's next write; one a live writer holds, the second spare, and those
// of other keys stay.
TEST_F(RegistryTest, AKeysNextWriteRemovesTheNewFilesKilledWritersLeft) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane");
  RegistryKey other = MakeKey(L"SOFTWARE\\Corvane\\Other");
  ASSERT_EQ(key.SetDword(L"n", 1), kErrorSuccess);
  const std::string dir = root_ + "/registry/hklm/software/corvane";
  const std::string otherDir = dir + "/other";
  for (const char* name : {"/.=key.Qw9Er7", "/.=key.Ab12Cd", "/.=key.Zz0Zz0", "/.=key.spare2"})
    testkit::WriteAll(dir + name, "left");
  testkit::WriteAll(otherDir + "/.=key.Qw9Er7", "left");
  testkit::HeldFlock live(dir + "/.=key.Zz0Zz0", LOCK_EX);
  ASSERT_TRUE(live.held());

  ASSERT_EQ(key.SetDword(L"n", 2), kErrorSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir + "/.=key.Qw9Er7"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/.=key.Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.=key.Zz0Zz0"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.=key.spare2"));
  EXPECT_TRUE(std::filesystem::exists(otherDir + "/.=key.Qw9Er7"));
  Dword value = 0;
  ASSERT_EQ(key.QueryDword(L"n", value), kErrorSuccess);
  EXPECT_EQ(value, 2u);
  // Atomic writes sweep as well.
  ASSERT_EQ(other.SetValues({RegistryValueChange::String(L"s", L"x")}, RegistryWrite::Atomic),
            kErrorSuccess);
  EXPECT_FALSE(std::filesystem::exists(otherDir + "/.=key.Qw9Er7"));
}

// Whatever is found under the spare's name (a write cut short, or something
// planted) is never read as the record and never written through: the next
// write still replaces the record whole.
TEST_F(RegistryTest, AnyFileUnderTheSparesNameLeavesWritesWhole) {
  const std::string dir = root_ + "/registry/hklm/software/corvane";
  const std::string spare = dir + "/.=key.spare";
  const std::string outside = root_ + "/outside";
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a half-written record", [&] { testkit::WriteAll(spare, std::string("VXRK\x01\0", 6)); }},
      {"a link to a file outside",
       [&] {
         testkit::WriteAll(outside, "untouched");
         ASSERT_EQ(::symlink(outside.c_str(), spare.c_str()), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(::mkdir(spare.c_str(), 0700), 0); }},
      {"a large file", [&] { testkit::WriteAll(spare, std::string(1 << 20, 'x')); }},
  };
  Dword round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryKey key = MakeKey(L"SOFTWARE\\Corvane");
    ASSERT_EQ(key.SetDword(L"n", ++round), kErrorSuccess);
    std::filesystem::remove_all(spare);
    c.plant();
    Dword value = 0;
    EXPECT_EQ(key.QueryDword(L"n", value), kErrorSuccess);
    EXPECT_EQ(value, round);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(key.SetDword(L"n", ++round), kErrorSuccess);
    RegistryKey again;
    ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane", again), kErrorSuccess);
    EXPECT_EQ(again.QueryDword(L"n", value), kErrorSuccess);
    EXPECT_EQ(value, round);
  }
  EXPECT_EQ(testkit::ReadAll(outside), "untouched");
}

TEST_F(RegistryTest, StorageIsPrivateAndSurvivesReopening) {
  {
    RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
    ASSERT_EQ(key.SetString(L"szLastVersion", L"1.2.3"), kErrorSuccess);
  }
  // Another process sees what this one wrote.
  EXPECT_EQ(RunHelper({L"reg-expect-string", L"SOFTWARE\\Corvane\\Telemetry", L"szLastVersion",
                       L"1.2.3"}),
            0u);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/registry/hklm/software/corvane/telemetry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ + "/registry/hklm/software/corvane/telemetry/=key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reads need no registry folder and make none; the first write makes it
// private, and a write after it was removed under the running process makes
// it again instead of failing.
TEST_F(RegistryTest, TheFirstWriteMakesTheRegistryFolderAgainAfterItWasRemoved) {
  const std::string regDir = root_ + "/registry";
  struct stat st {};
  RegistryKey key;
  EXPECT_EQ(OpenKey(L"SOFTWARE\\Corvane", key), kErrorFileNotFound);
  RegistryKey rootKey;
  ASSERT_EQ(OpenKey(L"", rootKey), kErrorSuccess);
  std::vector<std::wstring> names{L"left over"};
  EXPECT_EQ(rootKey.SubKeyNames(names), kErrorSuccess);
  EXPECT_TRUE(names.empty());
  EXPECT_NE(::stat(regDir.c_str(), &st), 0) << "a read made the registry folder";

  for (int round = 0; round < 2; ++round) {
    RegistryKey made = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
    ASSERT_EQ(made.SetDword(L"round", static_cast<Dword>(round)), kErrorSuccess) << round;
    ASSERT_EQ(::stat(regDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Dword value = 99;
    ASSERT_EQ(OpenKey(L"software\\corvane\\telemetry", key), kErrorSuccess);
    EXPECT_EQ(key.QueryDword(L"round", value), kErrorSuccess);
    EXPECT_EQ(value, static_cast<Dword>(round));
    ASSERT_GT(std::filesystem::remove_all(regDir), 0u);
    EXPECT_EQ(key.QueryDword(L"round", value), kErrorKeyDeleted);
  }
}

// A key is opened through its own record, not its parents'; a folder with a
// hashed name (a long key name) may hold another key of the same hash, so a
// path through it is checked against the name stored there.
TEST_F(RegistryTest, AHashedFolderHoldingAnotherKeyIsNotOnThePath) {
  const std::wstring longA = Repeat(L"a", 240);
  const std::wstring longB = Repeat(L"b", 240);
  ASSERT_EQ(MakeKey(L"SOFTWARE\\" + longA + L"\\Child").SetDword(L"v", 1), kErrorSuccess);
  ASSERT_EQ(MakeKey(L"SOFTWARE\\" + longB).SetDword(L"v", 2), kErrorSuccess);
  const std::string software = root_ + "/registry/hklm/software";
  // Make B's folder hold A's key (and its child), as a clash of hashes would.
  std::string folderOfA, folderOfB;
  for (const auto& entry : std::filesystem::directory_iterator(software)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '~') continue;
    (std::filesystem::exists(entry.path() / "child") ? folderOfA : folderOfB) = name;
  }
  ASSERT_FALSE(folderOfA.empty());
  ASSERT_FALSE(folderOfB.empty());
  ASSERT_GT(std::filesystem::remove_all(software + "/" + folderOfB), 0u);
  ASSERT_EQ(::rename((software + "/" + folderOfA).c_str(), (software + "/" + folderOfB).c_str()),
            0);

  RegistryKey key;
  EXPECT_EQ(OpenKey(L"SOFTWARE\\" + longB + L"\\Child", key), kErrorFileNotFound);
  EXPECT_EQ(OpenKey(L"SOFTWARE\\" + longB, key), kErrorFileNotFound);
  ASSERT_EQ(OpenKey(L"SOFTWARE", key), kErrorSuccess);
  EXPECT_EQ(key.OpenSubKey(longB + L"\\Child", Access::Read, key), kErrorFileNotFound);
}

// A rewrite of a key swaps its record with the record file the previous
// write replaced: after the first rewrite no write makes a new file. Readers
// of other threads (each with its own open file, as another process has)
// see one whole record or the next, never a spare being refilled.
TEST_F(RegistryTest, RewritesReuseTheReplacedRecordAndReadersSeeWholeRecords) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  const std::string keyFile = root_ + "/registry/hklm/software/corvane/telemetry/=key";
  auto text = [](int i) { return L"value " + std::to_wstring(i) + std::wstring(i % 97, L'x'); };
  const std::string spareFile = keyFile.substr(0, keyFile.size() - 4) + ".=key.spare";
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ASSERT_EQ(key.SetString(L"s", text(0)), kErrorSuccess);
  const std::set<ino_t> files{inode(keyFile), inode(spareFile)};
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files.count(0), 0u) << "the first rewrite keeps the replaced record";
  for (int i = 1; i <= 6; ++i) {
    const ino_t before = inode(keyFile);
    ASSERT_EQ(key.SetString(L"s", text(i)), kErrorSuccess);
    EXPECT_EQ(inode(spareFile), before) << "write " << i;
    EXPECT_EQ((std::set<ino_t>{inode(keyFile), inode(spareFile)}), files) << "write " << i;
  }

  constexpr int kWrites = 400;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      RegistryKey mine;
      if (OpenKey(L"SOFTWARE\\Corvane\\Telemetry", mine) != kErrorSuccess) ++bad;
      while (!done.load()) {
        std::wstring value;
        if (mine.QueryString(L"s", value) != kErrorSuccess || value.rfind(L"value ", 0) != 0 ||
            value != text(std::stoi(value.substr(6))))
          ++bad;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) ASSERT_EQ(key.SetString(L"s", text(i)), kErrorSuccess);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  std::wstring last;
  ASSERT_EQ(key.QueryString(L"s", last), kErrorSuccess);
  EXPECT_EQ(last, text(kWrites));
}

// An atomic write syncs its new record and not the folder. The record it
// replaced may still be "=key" on the disk until the folder is synced, so it
// is never refilled before that: it waits as unsynced, and the next durable
// write (which syncs the folder) makes it a spare again. Once two spares
// exist, an atomic write followed by a durable one makes no new file.
TEST_F(RegistryTest, AtomicWritesNeverRefillARecordTheDiskMayStillName) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  const std::string dir = root_ + "/registry/hklm/software/corvane/telemetry";
  auto inode = [&](const char* name) {
    struct stat st {};
    return ::stat((dir + "/" + name).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto files = [&] {
    std::set<ino_t> inodes;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("=key", 0) == 0 || name.rfind(".=key", 0) == 0)
        inodes.insert(inode(name.c_str()));
    }
    return inodes;
  };
  int n = 0;
  auto write = [&](RegistryWrite how, std::uint64_t syncs) {
    ClearSysCallFaults();
    ASSERT_EQ(key.SetValues({RegistryValueChange::String(L"LastUpdateTime", std::to_wstring(++n)),
                             RegistryValueChange::Remove(L"Writer")},
                            how),
              kErrorSuccess);
    // The record, and for a durable write its folder.
    EXPECT_EQ(SysCallCount(SysCall::Sync), syncs) << "write " << n;
    std::wstring value;
    ASSERT_EQ(key.QueryString(L"LastUpdateTime", value), kErrorSuccess);
    EXPECT_EQ(value, std::to_wstring(n));
  };
  write(RegistryWrite::Durable, 2);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Two atomic writes in a row: neither refills a record an atomic write
    // replaced.
    const ino_t first = inode("=key");
    write(RegistryWrite::Atomic, 1);
    EXPECT_EQ(inode(".=key.unsynced"), first);
    const ino_t second = inode("=key");
    write(RegistryWrite::Atomic, 1);
    EXPECT_EQ(inode(".=key.unsynced"), second);
    EXPECT_NE(inode("=key"), first);
    EXPECT_NE(inode("=key"), second);
    // A durable write syncs the folder: what waited is a spare again.
    write(RegistryWrite::Durable, 2);
    EXPECT_EQ(inode(".=key.unsynced"), ino_t{0});
    EXPECT_NE(inode(".=key.spare"), ino_t{0});
    EXPECT_NE(inode(".=key.spare2"), ino_t{0});
  }
  // A run's pattern, an atomic write then a durable one, makes no new file.
  const std::set<ino_t> steady = files();
  EXPECT_EQ(steady.size(), 3u);
  for (int i = 0; i < 4; ++i) {
    const ino_t record = inode("=key");
    const ino_t spare = inode(".=key.spare");
    write(RegistryWrite::Atomic, 1);
    EXPECT_EQ(inode("=key"), spare);
    EXPECT_EQ(inode(".=key.unsynced"), record);
    write(RegistryWrite::Durable, 2);
    EXPECT_EQ(files(), steady) << "write " << n;
  }
  // Another process reads what an atomic write left.
  ASSERT_EQ(key.SetValues({RegistryValueChange::String(L"s", L"atomic")}, RegistryWrite::Atomic),
            kErrorSuccess);
  EXPECT_EQ(RunHelper({L"reg-expect-string", L"SOFTWARE\\Corvane\\Telemetry", L"s", L"atomic"}),
            0u);
}

// An atomic write that fails at any of its steps leaves the record as it was
// and no file of its own behind; the next write goes through.
TEST_F(RegistryTest, AnAtomicWriteFailingAtAnyStepLeavesTheOldRecord) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  const std::string dir = root_ + "/registry/hklm/software/corvane/telemetry";
  ASSERT_EQ(key.SetDword(L"n", 1), kErrorSuccess);
  ASSERT_EQ(key.SetDword(L"n", 2), kErrorSuccess);
  std::set<std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    before.insert(entry.path().filename().string());
  // The new file's creation and the rename over the record by their paths;
  // the write and the sync are the first of their kind.
  for (const SysCall call : {SysCall::Open, SysCall::Write, SysCall::Sync, SysCall::Rename}) {
    SCOPED_TRACE(SysCallName(call));
    ClearSysCallFaults();
    if (call == SysCall::Open) {
      FailSysCallOnPath(call, "/.=key.", EIO);
    } else if (call == SysCall::Rename) {
      FailSysCallOnPath(call, "/=key", EIO);
    } else {
      FailEverySysCall(call, EIO);
    }
    std::string bytes;
    AppendLe32(bytes, 3);
    EXPECT_NE(
        key.SetValues({RegistryValueChange{L"n", false, kRegDword, bytes}}, RegistryWrite::Atomic),
        kErrorSuccess);
    EXPECT_TRUE(InjectedFaultFired());
    ClearSysCallFaults();
    Dword n = 0;
    EXPECT_EQ(key.QueryDword(L"n", n), kErrorSuccess);
    EXPECT_EQ(n, 2u);
    std::set<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      after.insert(entry.path().filename().string());
    EXPECT_EQ(after, before);
  }
  ASSERT_EQ(key.SetDword(L"n", 4), kErrorSuccess);
}

// A spare is refilled over its old bytes: a record of the same length cuts
// nothing, a shorter one cuts the spare to its length before it is synced,
// and a cut that fails refuses the change and keeps the old record.
TEST_F(RegistryTest, RefilledSparesAreOverwrittenAndCutToTheNewRecord) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  const std::wstring longText(300, L'l');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(key.SetString(L"s", longText), kErrorSuccess);
  ClearSysCallFaults();
  ASSERT_EQ(key.SetString(L"s", std::wstring(300, L'm')), kErrorSuccess);
  EXPECT_EQ(SysCallCount(SysCall::Truncate), 0u) << "a record of the same length cuts nothing";

  FailEverySysCall(SysCall::Truncate, EIO);
  EXPECT_NE(key.SetString(L"s", L"short"), kErrorSuccess);
  EXPECT_TRUE(InjectedFaultFired());
  ClearSysCallFaults();
  EXPECT_EQ(RunHelper({L"reg-expect-string", L"SOFTWARE\\Corvane\\Telemetry", L"s",
                       std::wstring(300, L'm')}),
            0u);

  for (const std::wstring& text : {std::wstring(L"short"), std::wstring(200, L'g'),
                                   std::wstring(L"x"), std::wstring()}) {
    ASSERT_EQ(key.SetString(L"s", text), kErrorSuccess);
    EXPECT_EQ(RunHelper({L"reg-expect-string", L"SOFTWARE\\Corvane\\Telemetry", L"s", text}), 0u)
        << text.size();
  }
}

// A key's file reaches the disk before it replaces the old one: a change
// whose file cannot be synced is refused and the old value stays.
TEST_F(RegistryTest, ChangeWhoseFileCannotBeSyncedIsRefused) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  ASSERT_EQ(key.SetDword(L"optIn", 1), kErrorSuccess);
  for (const int err : {EIO, ENOSPC}) {
    SCOPED_TRACE(std::string(ErrnoName(err)));
    FailEverySysCall(SysCall::Sync, err);
    EXPECT_NE(key.SetDword(L"optIn", 0), kErrorSuccess);
    EXPECT_TRUE(InjectedFaultFired());
    ClearSysCallFaults();
    Dword d = 0;
    EXPECT_EQ(key.QueryDword(L"optIn", d), kErrorSuccess);
    EXPECT_EQ(d, 1u);
  }
  EXPECT_EQ(key.SetDword(L"optIn", 0), kErrorSuccess);
}

TEST_F(RegistryTest, ReadOnlyHookRefusesEveryWrite) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  ASSERT_EQ(key.SetDword(L"bDebugEnable", 1), kErrorSuccess);
  SetRegistryReadOnlyForTesting(true);
  RegistryKey out;
  EXPECT_EQ(key.SetDword(L"bDebugEnable", 0), kErrorAccessDenied);
  EXPECT_EQ(key.SetString(L"s", L"x"), kErrorAccessDenied);
  EXPECT_EQ(key.DeleteValue(L"bDebugEnable"), kErrorAccessDenied);
  EXPECT_EQ(key.CreateSubKey(L"new", Access::ReadWrite, out), kErrorAccessDenied);
  EXPECT_EQ(DeleteRegistryKey(kLm, L"SOFTWARE\\Corvane\\Telemetry\\Log", View::Default),
            kErrorAccessDenied);
  EXPECT_EQ(ImportRegistryText(L"[HKLM\\SOFTWARE\\X]\n"), kErrorAccessDenied);
  // Reads and opening existing keys still work.
  EXPECT_EQ(RegistryKey::Create(kLm, L"SOFTWARE\\Corvane\\Telemetry\\Log", Access::ReadWrite,
                                View::Default, out),
            kErrorSuccess);
  Dword d = 0;
  EXPECT_EQ(key.QueryDword(L"bDebugEnable", d), kErrorSuccess);
  EXPECT_EQ(d, 1u);
  SetRegistryReadOnlyForTesting(false);
  EXPECT_EQ(key.SetDword(L"bDebugEnable", 0), kErrorSuccess);
}

// --- size of a key's record ---------------------------------------------------

// A key holds many values of the largest size, up to its record's bound: a
// write that would pass it is refused whole and the key keeps what it had.
TEST_F(RegistryTest, AWriteThatWouldMakeTheRecordTooLargeIsRefusedWhole) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Big");
  const std::string mib(std::size_t{1} << 20, 'v');
  auto values = [&](int first, int count) {
    std::vector<RegistryValueChange> changes;
    for (int i = first; i < first + count; ++i)
      changes.push_back({L"v" + std::to_wstring(i), false, kRegBinary, mib});
    return changes;
  };
  ASSERT_EQ(key.SetValues(values(0, 60)), kErrorSuccess);
  const std::string record = root_ + "/registry/hklm/software/corvane/big/=key";
  struct stat before {};
  ASSERT_EQ(::stat(record.c_str(), &before), 0);

  auto set = [&](const wchar_t* name, const std::string& data) {
    return key.SetValue(name, kRegBinary, data.data(), static_cast<Dword>(data.size()));
  };
  EXPECT_EQ(key.SetValues(values(60, 4)), kErrorFileTooLarge);
  struct stat after {};
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the record was not rewritten";
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(key.SetValues(values(60, 3)), kErrorSuccess) << "three more still fit";
  EXPECT_EQ(set(L"v63", mib), kErrorFileTooLarge);

  std::vector<RegistryValue> read;
  ASSERT_EQ(key.Values(read), kErrorSuccess);
  EXPECT_EQ(read.size(), 63u);
  RegistryValue v;
  EXPECT_EQ(key.QueryValue(L"v63", v), kErrorFileNotFound);
  // Removing a value makes room again.
  EXPECT_EQ(key.DeleteValue(L"v1"), kErrorSuccess);
  EXPECT_EQ(set(L"v63", mib), kErrorSuccess);
}

// A record over the bound (damage, or planted: a sparse file of 2 GiB) is
// refused by every reader and writer of the key without being read; the
// other keys work on.
TEST_F(RegistryTest, ARecordOverTheBoundFailsWithoutBeingRead) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\Huge");
  ASSERT_EQ(key.SetDword(L"n", 1), kErrorSuccess);
  RegistryKey other = MakeKey(L"SOFTWARE\\Corvane\\Other");
  ASSERT_EQ(other.SetDword(L"n", 1), kErrorSuccess);
  const std::string record = root_ + "/registry/hklm/software/corvane/huge/=key";
  ASSERT_EQ(::truncate(record.c_str(), off_t{2} << 30), 0);

  struct Case {
    const char* what;
    std::function<Result()> call;
  } cases[] = {
      {"a query", [&] {
         Dword d = 0;
         return key.QueryDword(L"n", d);
       }},
      {"a listing of values", [&] {
         std::vector<RegistryValue> values;
         return key.Values(values);
       }},
      {"a write", [&] { return key.SetDword(L"n", 2); }},
      {"a removal", [&] { return key.DeleteValue(L"n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearSysCallFaults();
    EXPECT_EQ(c.call(), kErrorFileTooLarge);
    EXPECT_LT(SysCallCount(SysCall::Read), 16u) << "the record was read";
  }
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{2} << 30) << "left as it was";
  Dword d = 0;
  EXPECT_EQ(other.QueryDword(L"n", d), kErrorSuccess);
  EXPECT_EQ(other.SetDword(L"n", 2), kErrorSuccess);
  // Opened afresh, it fails the same way; removing the tree above it clears it.
  RegistryKey again;
  EXPECT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Huge", again), kErrorFileTooLarge);
  RegistryKey software = MakeKey(L"SOFTWARE");
  EXPECT_EQ(software.DeleteTree(L"Corvane"), kErrorSuccess);
  key = MakeKey(L"SOFTWARE\\Corvane\\Huge");
  EXPECT_EQ(key.SetDword(L"n", 3), kErrorSuccess);
}

// --- concurrency -------------------------------------------------------------

// A lock that another program keeps (the registry's write lock, or a key's
// record held exclusively) fails the write or read after a bounded wait
// instead of holding the caller for good; once it is let go, all works.
TEST_F(RegistryTest, ALockKeptByAnotherProgramFailsTheCallAfterABoundedWait) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane");
  ASSERT_EQ(key.SetDword(L"n", 1), kErrorSuccess);
  SetLockWaitForTesting(200);
  struct Case {
    const char* what;
    std::string file;
    std::function<Result()> call;
  } cases[] = {
      {"a write under the write lock", root_ + "/registry/=lock",
       [&] { return key.SetDword(L"n", 2); }},
      {"a read of a record held exclusively", root_ + "/registry/hklm/software/corvane/=key",
       [&] {
         Dword value = 0;
         return key.QueryDword(L"n", value);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = kErrorSuccess;
    {
      testkit::HeldFlock holder(c.file, LOCK_EX);
      ASSERT_TRUE(holder.held());
      EXPECT_TRUE(holder.ReturnsWhileHeld([&] { r = c.call(); }));
    }
    EXPECT_NE(r, kErrorSuccess);
    EXPECT_EQ(c.call(), kErrorSuccess);
  }
  SetLockWaitForTesting(0);
  Dword value = 0;
  ASSERT_EQ(key.QueryDword(L"n", value), kErrorSuccess);
  EXPECT_EQ(value, 2u);
}

// A deleting process killed while it removed the deleted tree leaves the rest
// in a trash folder; the next deletion in the same key removes it, and leaves
// the other keys alone.
TEST_F(RegistryTest, WhatAKilledDeletionLeftIsRemovedByTheNextOne) {
  RegistryKey keep = MakeKey(L"SOFTWARE\\Corvane\\Keep");
  ASSERT_EQ(keep.SetDword(L"n", 1), kErrorSuccess);
  MakeKey(L"SOFTWARE\\Corvane\\Gone");
  const std::string parent = root_ + "/registry/hklm/software/corvane";
  const std::string left = parent + "/=del.0123456789abcdef";
  std::filesystem::create_directories(left + "/sub/deeper");
  std::ofstream(left + "/sub/=key") << "a record of the deleted tree";
  std::ofstream(left + "/=key") << "a record of the deleted key";

  RegistryKey corvane = MakeKey(L"SOFTWARE\\Corvane");
  ASSERT_EQ(corvane.DeleteTree(L"Gone"), kErrorSuccess);
  EXPECT_FALSE(std::filesystem::exists(left));
  for (const auto& e : std::filesystem::directory_iterator(parent))
    EXPECT_EQ(e.path().filename().string().rfind("=del.", 0), std::string::npos) << e.path();
  EXPECT_FALSE(std::filesystem::exists(parent + "/gone"));
  Dword d = 0;
  EXPECT_EQ(keep.QueryDword(L"n", d), kErrorSuccess);
}

TEST_F(RegistryTest, ConcurrentWritersOfSeveralProcessesLoseNothing) {
  MakeKey(L"SOFTWARE\\Corvane\\Shared");
  constexpr int kProcesses = 3;
  constexpr int kValues = 60;
  // Each writer sets kValues values and creates a subkey every tenth one.
  std::vector<ProcessHandle> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.push_back(testhelp::StartHelper(
        {L"reg-writer", L"p" + std::to_wstring(p), std::to_wstring(kValues)}));
    ASSERT_TRUE(writers.back());
  }
  // Meanwhile this process reads: it never sees a torn record.
  RegistryKey reader;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Shared", reader), kErrorSuccess);
  for (int i = 0; i < 200; ++i) {
    std::vector<RegistryValue> values;
    ASSERT_EQ(reader.Values(values), kErrorSuccess);
  }
  for (const ProcessHandle& writer : writers) {
    ASSERT_EQ(WaitForSingle(writer, 60000), kWaitObject0);
    EXPECT_EQ(writer->ExitCode(), 0u);
  }
  std::vector<RegistryValue> values;
  ASSERT_EQ(reader.Values(values), kErrorSuccess);
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kProcesses * kValues));
  std::vector<std::wstring> keys;
  ASSERT_EQ(reader.SubKeyNames(keys), kErrorSuccess);
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kProcesses * kValues / 10));
}

// A writer killed at any moment (refilling the spare, between the exchange
// and keeping the replaced record, holding the spare's lock, or between an
// atomic write's new file and its rename) leaves the values it finished and
// no torn record; the next writers go on.
TEST_F(RegistryTest, AWriterKilledAtAnyMomentLeavesWholeRecords) {
  MakeKey(L"SOFTWARE\\Corvane\\Shared");
  RegistryKey reader;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Shared", reader), kErrorSuccess);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const std::wstring tag = L"r" + std::to_wstring(round);
    // Every other writer alternates durable and atomic writes.
    ProcessHandle writer =
        testhelp::StartHelper({L"reg-writer", tag, L"100000", round % 2 ? L"atomic" : L"durable"});
    ASSERT_TRUE(writer);
    // Killed a few milliseconds into its work, each round at another moment.
    Dword first = 0;
    for (int wait = 0; wait < 4000 && reader.QueryDword(tag + L"v0", first) != kErrorSuccess;
         ++wait)
      SleepMs(5);
    SleepMs(static_cast<Dword>(1 + round * 7 % 30));
    ASSERT_EQ(writer->Terminate(9), kErrorSuccess);
    ASSERT_EQ(WaitForSingle(writer, 20000), kWaitObject0);
    std::vector<RegistryValue> values;
    ASSERT_EQ(reader.Values(values), kErrorSuccess);
    std::set<int> done;
    for (const RegistryValue& v : values) {
      if (v.name.rfind(tag + L"v", 0) == 0) done.insert(std::stoi(v.name.substr(tag.size() + 1)));
    }
    ASSERT_FALSE(done.empty()) << "the writer never started";
    EXPECT_EQ(*done.rbegin() + 1, static_cast<int>(done.size())) << "values are a prefix";
    Dword value = 0;
    for (int i : done) {
      ASSERT_EQ(reader.QueryDword(tag + L"v" + std::to_wstring(i), value), kErrorSuccess);
      EXPECT_EQ(value, static_cast<Dword>(i));
    }
    ASSERT_EQ(MakeKey(L"SOFTWARE\\Corvane\\Shared").SetDword(L"after", round), kErrorSuccess);
    ASSERT_EQ(reader.QueryDword(L"after", value), kErrorSuccess);
    EXPECT_EQ(value, static_cast<Dword>(round));
    // Nothing the killed writer made is left behind by the next write.
    for (const auto& entry : std::filesystem::directory_iterator(
             root_ + "/registry/hklm/software/corvane/shared")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind(".=key.", 0) != 0 || name.size() != 12 || name == ".=key.spare2")
          << name;
    }
  }
}

// --- change notification -------------------------------------------------------

TEST_F(RegistryTest, NotificationFiresBeforeTheWriteReturnsAndOnlyOnce) {
  RegistryKey log = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  const EventHandle event = Event::Create(true, false);
  ASSERT_EQ(log.NotifyChange(true, kRegNotifyLastSet, event), kErrorSuccess);
  EXPECT_FALSE(event->IsSet());
  ASSERT_EQ(log.SetDword(L"bDebugEnable", 1), kErrorSuccess);
  EXPECT_TRUE(event->IsSet());

  // One-shot: without re-arming, later writes leave the event alone.
  event->Reset();
  ASSERT_EQ(log.SetDword(L"bDebugEnable", 0), kErrorSuccess);
  EXPECT_FALSE(event->IsSet());
  ASSERT_EQ(log.NotifyChange(true, kRegNotifyLastSet, event), kErrorSuccess);
  ASSERT_EQ(log.DeleteValue(L"bDebugEnable"), kErrorSuccess);
  EXPECT_TRUE(event->IsSet());
}

TEST_F(RegistryTest, NotificationMatchesSubtreeAndFilter) {
  RegistryKey log = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  RegistryKey topic = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log\\default");
  RegistryKey sibling = MakeKey(L"SOFTWARE\\Corvane\\Other");

  struct Case {
    const char* what;
    bool subtree;
    Dword filter;
    std::function<Result()> write;
    bool fires;
  };
  RegistryKey out;
  const std::vector<Case> cases = {
      {"value of the key", false, kRegNotifyLastSet, [&] { return log.SetDword(L"a", 1); }, true},
      {"value below, subtree", true, kRegNotifyLastSet, [&] { return topic.SetDword(L"a", 1); },
       true},
      {"value below, key only", false, kRegNotifyLastSet, [&] { return topic.SetDword(L"b", 1); },
       false},
      {"value of a sibling", true, kRegNotifyLastSet, [&] { return sibling.SetDword(L"a", 1); },
       false},
      {"value, name filter", true, kRegNotifyName, [&] { return log.SetDword(L"c", 1); }, false},
      {"new subkey, name filter", false, kRegNotifyName,
       [&] { return log.CreateSubKey(L"t2", Access::ReadWrite, out); }, true},
      {"new subkey, value filter", true, kRegNotifyLastSet,
       [&] { return log.CreateSubKey(L"t3", Access::ReadWrite, out); }, false},
      {"deeper new subkey, subtree", true, kRegNotifyName,
       [&] { return topic.CreateSubKey(L"deep", Access::ReadWrite, out); }, true},
      {"subkey deleted", false, kRegNotifyName, [&] { return log.DeleteSubKey(L"t2"); }, true},
      {"existing subkey opened by create", true, kRegNotifyName | kRegNotifyLastSet,
       [&] { return log.CreateSubKey(L"default", Access::ReadWrite, out); }, false},
  };
  for (const Case& c : cases) {
    const EventHandle event = Event::Create(true, false);
    ASSERT_EQ(log.NotifyChange(c.subtree, c.filter, event), kErrorSuccess) << c.what;
    ASSERT_EQ(c.write(), kErrorSuccess) << c.what;
    EXPECT_EQ(event->IsSet(), c.fires) << c.what;
    // Leave nothing armed for the next case.
    ASSERT_EQ(log.SetDword(L"flush", 1), kErrorSuccess);
    ASSERT_EQ(log.CreateSubKey(L"flush", Access::ReadWrite, out), kErrorSuccess);
    ASSERT_EQ(log.DeleteSubKey(L"flush"), kErrorSuccess);
  }
}

TEST_F(RegistryTest, DeletingAWatchedKeySignalsIt) {
  RegistryKey topic = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log\\default");
  const EventHandle event = Event::Create(true, false);
  ASSERT_EQ(topic.NotifyChange(false, kRegNotifyLastSet, event), kErrorSuccess);
  ASSERT_EQ(DeleteRegistryKey(kLm, L"SOFTWARE\\Corvane\\Telemetry\\Log\\default", View::Default),
            kErrorSuccess);
  EXPECT_TRUE(event->IsSet());
}

TEST_F(RegistryTest, NotificationFiresForWritesOfAnotherProcess) {
  RegistryKey log = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
  RegistryKey other = MakeKey(L"SOFTWARE\\Corvane\\Other");
  const EventHandle logChanged = Event::Create(true, false);
  const EventHandle otherChanged = Event::Create(true, false);
  ASSERT_EQ(log.NotifyChange(true, kRegNotifyLastSet, logChanged), kErrorSuccess);
  ASSERT_EQ(other.NotifyChange(true, kRegNotifyLastSet, otherChanged), kErrorSuccess);

  // The helper writes below the log key only.
  ASSERT_EQ(RunHelper({L"reg-set-dword", L"SOFTWARE\\Corvane\\Telemetry\\Log\\default", L"encoding",
                       L"2"}),
            0u);
  EXPECT_EQ(WaitForSingle(logChanged, 10000), kWaitObject0);
  EXPECT_FALSE(otherChanged->IsSet());

  // Once fired, it stays quiet until re-armed.
  logChanged->Reset();
  ASSERT_EQ(
      RunHelper({L"reg-set-dword", L"SOFTWARE\\Corvane\\Telemetry\\Log", L"bDebugEnable", L"1"}),
      0u);
  ASSERT_EQ(other.SetDword(L"marker", 1), kErrorSuccess);  // local: fires at once
  ASSERT_TRUE(otherChanged->IsSet());
  EXPECT_EQ(WaitForSingle(logChanged, 700), kWaitTimeout);

  ASSERT_EQ(log.NotifyChange(true, kRegNotifyLastSet, logChanged), kErrorSuccess);
  ASSERT_EQ(RunHelper({L"reg-delete-key", L"SOFTWARE\\Corvane\\Telemetry\\Log\\default"}), 0u);
  // A subkey deleted is a name change, not a value change.
  EXPECT_EQ(WaitForSingle(logChanged, 700), kWaitTimeout);
  ASSERT_EQ(RunHelper({L"reg-delete-value", L"SOFTWARE\\Corvane\\Telemetry\\Log", L"bDebugEnable"}),
            0u);
  EXPECT_EQ(WaitForSingle(logChanged, 10000), kWaitObject0);
}

TEST_F(RegistryTest, NotificationOnAnEmptyRegistrySeesTheFirstWriteOfAnotherProcess) {
  RegistryKey machine;
  ASSERT_EQ(RegistryKey::Open(kLm, L"", Access::Read, View::Default, machine), kErrorSuccess);
  const EventHandle event = Event::Create(false, false);
  ASSERT_EQ(machine.NotifyChange(true, kRegNotifyName, event), kErrorSuccess);
  ASSERT_EQ(RunHelper({L"reg-create-key", L"SOFTWARE\\Corvane"}), 0u);
  EXPECT_EQ(WaitForSingle(event, 10000), kWaitObject0);
}

// What the diagnostic handler was told.
struct Diagnostics {
  static void Record(Result error, const char* message) {
    errors.push_back(error);
    messages.emplace_back(message);
  }
  static inline std::vector<Result> errors;
  static inline std::vector<std::string> messages;
};

TEST_F(RegistryTest, AChangeRecordThatCannotBeAppendedSignalsEveryNotification) {
  RegistryKey written = MakeKey(L"SOFTWARE\\Corvane\\Written");
  RegistryKey unrelated = MakeKey(L"SOFTWARE\\Unrelated");
  // Neither would fire for a value of another key were the record known.
  const EventHandle valueWatch = Watch(unrelated, true, kRegNotifyLastSet);
  const EventHandle nameWatch = Watch(written, false, kRegNotifyName);
  Diagnostics::errors.clear();
  Diagnostics::messages.clear();
  SetRegistryDiagnosticHandler(&Diagnostics::Record);
  // Opening the log to append fails; replacing it (a new file renamed over
  // it) still works.
  FailSysCallOnPath(SysCall::Open, "/=changes", EACCES);

  const Result r = written.SetDword(L"bDebugEnable", 1);
  ClearSysCallFaults();
  SetRegistryDiagnosticHandler(nullptr);
  ASSERT_EQ(r, kErrorSuccess);  // the value itself is stored
  Dword d = 0;
  EXPECT_EQ(written.QueryDword(L"bDebugEnable", d), kErrorSuccess);
  // The watcher thread may hold a notification on its way to being signalled.
  EXPECT_EQ(WaitForSingle(valueWatch, 10000), kWaitObject0);
  EXPECT_EQ(WaitForSingle(nameWatch, 10000), kWaitObject0);
  ASSERT_EQ(Diagnostics::errors, std::vector<Result>{kErrorAccessDenied});
  EXPECT_NE(Diagnostics::messages[0].find("every change notification was signalled"),
            std::string::npos)
      << Diagnostics::messages[0];

  // Later records are written and read as before.
  valueWatch->Reset();
  ASSERT_EQ(unrelated.NotifyChange(true, kRegNotifyLastSet, valueWatch), kErrorSuccess);
  ASSERT_EQ(written.SetDword(L"bDebugEnable", 2), kErrorSuccess);
  EXPECT_FALSE(valueWatch->IsSet());
  EXPECT_EQ(Diagnostics::errors.size(), 1u);
}

TEST_F(RegistryTest, AChangeRecordCutShortByAnotherProcessSignalsEveryNotificationHere) {
  RegistryKey filler = MakeKey(L"SOFTWARE\\Corvane\\Filler");
  RegistryKey written = MakeKey(L"SOFTWARE\\Corvane\\Written");
  RegistryKey unrelated = MakeKey(L"SOFTWARE\\Unrelated");
  // The change log grows larger than a key file, so the helper's size limit
  // stops the record but not the value.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(filler.SetDword(L"n", static_cast<Dword>(i)), kErrorSuccess);
  const EventHandle matching = Watch(written, false, kRegNotifyLastSet);
  const EventHandle other = Watch(unrelated, false, kRegNotifyLastSet);

  EXPECT_EQ(
      RunHelper({L"reg-set-dword-unrecorded", L"SOFTWARE\\Corvane\\Written", L"encoding", L"2"}),
      0u);
  EXPECT_EQ(WaitForSingle(matching, 10000), kWaitObject0);
  EXPECT_EQ(WaitForSingle(other, 10000), kWaitObject0);
  Dword d = 0;
  EXPECT_EQ(written.QueryDword(L"encoding", d), kErrorSuccess);
  EXPECT_EQ(d, 2u);
  // No torn record was left for later ones to run into.
  const std::string log = testkit::ReadAll(root_ + "/registry/=changes");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  const EventHandle next = Watch(written, false, kRegNotifyLastSet);
  ASSERT_EQ(RunHelper({L"reg-set-dword", L"SOFTWARE\\Corvane\\Written", L"encoding", L"3"}), 0u);
  EXPECT_EQ(WaitForSingle(next, 10000), kWaitObject0);
}

// A change log far larger than writers leave it (a sparse file of 2 GiB put
// in its place) is not read into a watching process's memory: its armed
// notifications fire, as records may be lost, and the next write of another
// process is seen again.
TEST_F(RegistryTest, AHugeChangeLogIsNotReadByAWatchingProcess) {
  RegistryKey key = MakeKey(L"SOFTWARE\\Corvane");
  const EventHandle watch = Watch(key, true, kRegNotifyLastSet);
  struct rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  ASSERT_EQ(::truncate((root_ + "/registry/=changes").c_str(), off_t{2} << 30), 0);
  EXPECT_EQ(WaitForSingle(watch, 10000), kWaitObject0);
  struct rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB more at the peak";

  const EventHandle next = Watch(key, true, kRegNotifyLastSet);
  ASSERT_EQ(RunHelper({L"reg-set-dword", L"SOFTWARE\\Corvane", L"n", L"1"}), 0u);
  EXPECT_EQ(WaitForSingle(next, 10000), kWaitObject0);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/registry/=changes").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20) << "the writer started a new log";
}

TEST_F(RegistryTest, ClosingAWatchedKeySignalsItsEvent) {
  const EventHandle event = Event::Create(true, false);
  {
    RegistryKey log = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");
    ASSERT_EQ(log.NotifyChange(true, kRegNotifyLastSet, event), kErrorSuccess);
    EXPECT_FALSE(event->IsSet());
  }
  EXPECT_TRUE(event->IsSet());
}

// --- text import and export --------------------------------------------------------

TEST_F(RegistryTest, ExportWritesTheDocumentedForm) {
  RegistryKey product = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  ASSERT_EQ(product.SetString(L"", L"default"), kErrorSuccess);
  ASSERT_EQ(product.SetString(L"szInstallDir", L"C:\\Program \"Files\""), kErrorSuccess);
  ASSERT_EQ(product.SetString(L"path", L"%TEMP%", kRegExpandSz), kErrorSuccess);
  ASSERT_EQ(product.SetDword(L"count", 10), kErrorSuccess);
  ASSERT_EQ(product.SetQword(L"big", 10), kErrorSuccess);
  const std::string bin = Bytes({1, 0xab});
  ASSERT_EQ(product.SetValue(L"bin", kRegBinary, bin.data(), 2), kErrorSuccess);
  const std::string multi = StringData(L"a") + StringData(L"b") + std::string(2, '\0');
  ASSERT_EQ(product.SetValue(L"list", kRegMultiSz, multi.data(), static_cast<Dword>(multi.size())),
            kErrorSuccess);
  const std::string none = Bytes({7});
  ASSERT_EQ(product.SetValue(L"odd", kRegNone, none.data(), 1), kErrorSuccess);
  MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log");

  std::wstring text;
  ASSERT_EQ(ExportRegistryText(kLm, L"software\\corvane\\telemetry", text), kErrorSuccess);
  EXPECT_EQ(text,
            L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry]\n"
            L"@=\"default\"\n"
            L"\"big\"=qword:000000000000000a\n"
            L"\"bin\"=hex:01,ab\n"
            L"\"count\"=dword:0000000a\n"
            L"\"list\"=multi:\"a\",\"b\"\n"
            L"\"odd\"=hex(0):07\n"
            L"\"path\"=expand:\"%TEMP%\"\n"
            L"\"szInstallDir\"=\"C:\\\\Program \\\"Files\\\"\"\n"
            L"\n"
            L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Telemetry\\Log]\n"
            L"\n");
  EXPECT_EQ(ExportRegistryText(kLm, L"SOFTWARE\\Nobody", text), kErrorFileNotFound);
}

TEST_F(RegistryTest, ExportThenImportRestoresTheSameBytes) {
  RegistryKey product = MakeKey(L"SOFTWARE\\Corvane\\Telemetry");
  const std::vector<RegistryValue> values = {
      {L"", kRegSz, StringData(L"default")},
      {L"quote\"and\\slash", kRegSz, StringData(L"line \"one\"\\two\ttab \u00e9 \U0001F600")},
      {L"noTerminator", kRegSz, Bytes({'a', 0, 'b', 0})},
      {L"embeddedNul", kRegSz, StringData(std::wstring(L"a\0b", 3))},
      {L"newline", kRegSz, StringData(L"a\nb")},
      {L"expand", kRegExpandSz, StringData(L"%DEFLOGDIR%\\x")},
      {L"multi", kRegMultiSz, StringData(L"x") + StringData(L"y") + std::string(2, '\0')},
      {L"emptyMulti", kRegMultiSz, std::string(2, '\0')},
      {L"dword", kRegDword, Bytes({1, 2, 3, 4})},
      {L"shortDword", kRegDword, Bytes({1, 2, 3})},
      {L"qword", kRegQword, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {L"binary", kRegBinary, Bytes({0, 255})},
      {L"emptyBinary", kRegBinary, ""},
      {L"customType", 0x12345, Bytes({9})},
  };
  for (const RegistryValue& v : values)
    ASSERT_EQ(product.SetValue(v.name, v.type, v.data.data(), static_cast<Dword>(v.data.size())),
              kErrorSuccess)
        << WideToUtf8(v.name);
  RegistryKey deep = MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Log\\Topic [1]");
  ASSERT_EQ(deep.SetDword(L"maxsize", 20971520), kErrorSuccess);
  MakeKey(L"SOFTWARE\\Corvane\\Telemetry\\Empty");

  std::wstring text;
  ASSERT_EQ(ExportRegistryText(kLm, L"SOFTWARE\\Corvane\\Telemetry", text), kErrorSuccess);
  ASSERT_EQ(DeleteRegistryKey(kLm, L"SOFTWARE\\Corvane\\Telemetry\\Log\\Topic [1]", View::Default),
            kErrorSuccess);
  RegistryKey corvane;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane", corvane, View::Default, Access::ReadWrite),
            kErrorSuccess);
  ASSERT_EQ(corvane.DeleteTree(L"Telemetry"), kErrorSuccess);

  std::wstring error;
  ASSERT_EQ(ImportRegistryText(text, &error), kErrorSuccess) << WideToUtf8(error);
  RegistryKey restored;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Telemetry", restored), kErrorSuccess);
  std::vector<RegistryValue> got;
  ASSERT_EQ(restored.Values(got), kErrorSuccess);
  ASSERT_EQ(got.size(), values.size());
  for (const RegistryValue& v : values) {
    RegistryValue g;
    ASSERT_EQ(restored.QueryValue(v.name, g), kErrorSuccess) << WideToUtf8(v.name);
    EXPECT_EQ(g.name, v.name);
    EXPECT_EQ(g.type, v.type) << WideToUtf8(v.name);
    EXPECT_EQ(g.data, v.data) << WideToUtf8(v.name);
  }
  EXPECT_TRUE(Exists(L"SOFTWARE\\Corvane\\Telemetry\\Empty"));
  std::wstring again;
  ASSERT_EQ(ExportRegistryText(kLm, L"SOFTWARE\\Corvane\\Telemetry", again), kErrorSuccess);
  EXPECT_EQ(again, text);
}

// A key or value name the text form cannot carry (a line break, another
// control character) fails the export instead of writing lines that an import
// reads as other keys and values; names with the form's own signs go through.
TEST_F(RegistryTest, ExportRefusesNamesThatWouldBreakItsLines) {
  const std::wstring injected = L"a]\n\"x\"=dword:00000001\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil";
  struct Case {
    std::wstring key;    // below SOFTWARE\Corvane
    std::wstring value;  // a DWORD value set in it
  } refused[] = {
      {injected, L"v"},
      {L"Plain", L"n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]"},
      {L"Plain", std::wstring(L"bell\x07")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(WideToUtf8(c.key) + " / " + WideToUtf8(c.value));
    RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\" + c.key);
    ASSERT_EQ(key.SetDword(c.value, 1), kErrorSuccess);
    std::wstring text;
    EXPECT_EQ(ExportRegistryText(kLm, L"SOFTWARE\\Corvane", text), kErrorInvalidData);
    RegistryKey software = MakeKey(L"SOFTWARE");
    ASSERT_EQ(software.DeleteTree(L"Corvane"), kErrorSuccess);
  }
  EXPECT_FALSE(Exists(L"SOFTWARE\\Evil"));

  const std::wstring carried[] = {L"a]b", L"ends]", L"[starts", L"; not a comment", L"q\"uote",
                                  L"tab\there", L"=-"};
  for (const std::wstring& name : carried) {
    RegistryKey key = MakeKey(L"SOFTWARE\\Corvane\\" + name);
    ASSERT_EQ(key.SetDword(name, 7), kErrorSuccess) << WideToUtf8(name);
  }
  std::wstring text;
  ASSERT_EQ(ExportRegistryText(kLm, L"SOFTWARE\\Corvane", text), kErrorSuccess);
  RegistryKey software = MakeKey(L"SOFTWARE");
  ASSERT_EQ(software.DeleteTree(L"Corvane"), kErrorSuccess);
  std::wstring error;
  ASSERT_EQ(ImportRegistryText(text, &error), kErrorSuccess) << WideToUtf8(error);
  for (const std::wstring& name : carried) {
    RegistryKey key;
    ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\" + name, key), kErrorSuccess) << WideToUtf8(name);
    Dword d = 0;
    EXPECT_EQ(key.QueryDword(name, d), kErrorSuccess) << WideToUtf8(name);
    EXPECT_EQ(d, 7u);
  }
  std::wstring again;
  ASSERT_EQ(ExportRegistryText(kLm, L"SOFTWARE\\Corvane", again), kErrorSuccess);
  EXPECT_EQ(again, text);
}

TEST_F(RegistryTest, ImportAppliesDeletionsAndComments) {
  RegistryKey old = MakeKey(L"SOFTWARE\\Corvane\\Old\\Sub");
  RegistryKey keep = MakeKey(L"SOFTWARE\\Corvane\\Keep");
  ASSERT_EQ(keep.SetDword(L"gone", 1), kErrorSuccess);
  ASSERT_EQ(keep.SetDword(L"stays", 1), kErrorSuccess);
  const std::wstring text =
      L"\uFEFF; a comment\r\n"
      L"[-HKLM\\SOFTWARE\\Corvane\\Old]\r\n"
      L"[-HKLM\\SOFTWARE\\Corvane\\NeverExisted]\r\n"
      L"\r\n"
      L"  [hkey_local_machine\\SOFTWARE\\Corvane\\Keep]  \r\n"
      L"\"gone\"=-\r\n"
      L"\"notThere\"=-\r\n"
      L"\"new\" = dword:ff\r\n";
  std::wstring error;
  ASSERT_EQ(ImportRegistryText(text, &error), kErrorSuccess) << WideToUtf8(error);
  EXPECT_FALSE(Exists(L"SOFTWARE\\Corvane\\Old"));
  Dword d = 0;
  EXPECT_EQ(keep.QueryDword(L"gone", d), kErrorFileNotFound);
  EXPECT_EQ(keep.QueryDword(L"stays", d), kErrorSuccess);
  EXPECT_EQ(keep.QueryDword(L"new", d), kErrorSuccess);
  EXPECT_EQ(d, 0xffu);
}

// The values under a key line go to the key in one rewrite, whatever their
// number: an import of many values neither rewrites the key once per value
// nor leaves it part-written when a write fails. Changes to one name apply in
// order, and a value set again keeps the case it was stored with.
TEST_F(RegistryTest, ImportWritesTheValuesOfEachKeyLineInOneRewrite) {
  RegistryKey many = MakeKey(L"SOFTWARE\\Corvane\\Many");
  ASSERT_EQ(many.SetDword(L"Mixed", 1), kErrorSuccess);
  ASSERT_EQ(many.SetDword(L"gone", 1), kErrorSuccess);
  constexpr int kValues = 300;
  std::wstring text = L"[HKLM\\SOFTWARE\\Corvane\\Many]\n";
  for (int i = 0; i < kValues; ++i)
    text += L"\"v" + std::to_wstring(i) + L"\"=dword:" + std::to_wstring(i) + L"\n";
  text += L"\"mixed\"=dword:2\n\"gone\"=-\n\"GONE\"=\"back\"\n\"v0\"=-\n";
  text += L"[HKLM\\SOFTWARE\\Corvane\\Other]\n\"x\"=dword:1\n";

  ClearSysCallFaults();
  std::wstring error;
  ASSERT_EQ(ImportRegistryText(text, &error), kErrorSuccess) << WideToUtf8(error);
  // Each key's record is synced once for its values (and once when created),
  // never once per value.
  EXPECT_LT(SysCallCount(SysCall::Sync), 20u);
  std::vector<RegistryValue> values;
  ASSERT_EQ(many.Values(values), kErrorSuccess);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kValues + 1));
  Dword d = 0;
  EXPECT_EQ(many.QueryDword(L"v0", d), kErrorFileNotFound);
  EXPECT_EQ(many.QueryDword(L"V299", d), kErrorSuccess);
  EXPECT_EQ(d, 0x299u);
  RegistryValue v;
  ASSERT_EQ(many.QueryValue(L"mixed", v), kErrorSuccess);
  EXPECT_EQ(v.name, L"Mixed");
  ASSERT_EQ(many.QueryValue(L"gone", v), kErrorSuccess);
  EXPECT_EQ(v.name, L"GONE");
  EXPECT_EQ(v.data, StringData(L"back"));

  // A failing write of the values leaves that key as it was and the key lines
  // above it imported; the message says so.
  std::wstring again = L"[HKLM\\SOFTWARE\\Corvane\\Other]\n\"x\"=dword:2\n";
  again += L"[HKLM\\SOFTWARE\\Corvane\\Many]\n";
  for (int i = 0; i < kValues; ++i) again += L"\"v" + std::to_wstring(i) + L"\"=dword:7\n";
  FailSysCallOnPath(SysCall::Open, "/many/", ENOSPC);
  EXPECT_EQ(ImportRegistryText(again, &error), kErrorDiskFull);
  ClearSysCallFaults();
  const std::string message = WideToUtf8(error);
  EXPECT_EQ(message,
            "line 3: the registry refused the values of this key (error 112): the key keeps its "
            "values; the lines above line 3 were imported, none below it");
  ASSERT_EQ(many.Values(values), kErrorSuccess);
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kValues + 1));
  EXPECT_EQ(many.QueryDword(L"v1", d), kErrorSuccess);
  EXPECT_EQ(d, 1u);
  RegistryKey other;
  ASSERT_EQ(OpenKey(L"SOFTWARE\\Corvane\\Other", other), kErrorSuccess);
  EXPECT_EQ(other.QueryDword(L"x", d), kErrorSuccess);
  EXPECT_EQ(d, 2u);
}

// A failed import names the line refused and says what stands: the lines
// above it, and for refused values whether the key is new or keeps its values.
TEST_F(RegistryTest, AFailedImportSaysWhatStands) {
  MakeKey(L"SOFTWARE\\Old");
  // The opens that creating a key below SOFTWARE makes: the next open, the
  // write lock of the values that follow, fails.
  ClearSysCallFaults();
  MakeKey(L"SOFTWARE\\Probe");
  const std::uint64_t createOpens = SysCallCount(SysCall::Open);
  struct Case {
    std::wstring text;
    std::function<void()> fail;  // arms the write that fails with ENOSPC
    std::string message;
    const wchar_t* created;  // a key that the failed import leaves, or null
  } cases[] = {
      {L"[HKLM\\SOFTWARE\\New]\n\"v\"=dword:1\n",
       [] { FailSysCallOnPath(SysCall::Open, "/new/", ENOSPC); },
       "line 1: the registry refused the change (error 112): nothing was imported", nullptr},
      {L"[HKLM\\SOFTWARE\\New]\n\"v\"=dword:1\n",
       [&] { FailNthSysCall(SysCall::Open, createOpens + 1, ENOSPC); },
       "line 1: the registry refused the values of this key (error 112): the key was created "
       "without them; nothing else was imported",
       L"SOFTWARE\\New"},
      {L"[HKLM\\SOFTWARE\\First]\n\"v\"=dword:1\n; a comment\n[-HKLM\\SOFTWARE\\Old]\n",
       [] { FailSysCallOnPath(SysCall::Rename, "/=del.", ENOSPC); },
       "line 4: the registry refused the change (error 112): the lines above line 4 were "
       "imported, none from it on",
       L"SOFTWARE\\First"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ClearSysCallFaults();
    c.fail();
    std::wstring error;
    EXPECT_EQ(ImportRegistryText(c.text, &error), kErrorDiskFull);
    ClearSysCallFaults();
    EXPECT_EQ(WideToUtf8(error), c.message);
    const bool madeNew = Exists(L"SOFTWARE\\New");
    EXPECT_EQ(madeNew, c.created != nullptr && c.created == std::wstring(L"SOFTWARE\\New"));
    if (c.created != nullptr) {
      RegistryKey key;
      ASSERT_EQ(OpenKey(c.created, key), kErrorSuccess);
      std::vector<RegistryValue> values;
      ASSERT_EQ(key.Values(values), kErrorSuccess);
      EXPECT_EQ(values.size(), madeNew ? 0u : 1u);
    }
    EXPECT_TRUE(Exists(L"SOFTWARE\\Old"));
    RegistryKey software = MakeKey(L"SOFTWARE");
    for (const wchar_t* made : {L"New", L"First"}) {
      const Result r = software.DeleteTree(made);
      ASSERT_TRUE(r == kErrorSuccess || r == kErrorFileNotFound) << r;
    }
  }
}

TEST_F(RegistryTest, ImportRejectsMalformedTextWithTheLineAndChangesNothing) {
  struct Case {
    std::wstring line;
    const char* message;  // a fragment of the expected error text
  };
  const std::vector<Case> cases = {
      {L"[HKLM\\SOFTWARE\\Broken", "does not end with ']'"},
      {L"[HKEY_NOWHERE\\X]", "unknown root key"},
      {L"[-HKLM]", "root key cannot be deleted"},
      {L"\"v\"=dword:123456789", "dword"},
      {L"\"v\"=qword:", "qword"},
      {L"\"v\"=hex:0g", "two hexadecimal digits"},
      {L"\"v\"=hex(zz):00", "hex(T)"},
      {L"\"v\"=\"unterminated", "not closed"},
      {L"\"v\"=\"bad \\n escape\"", "unknown escape"},
      {L"\"v\"=text", "unknown value data"},
      {L"\"v\"=\"x\" trailing", "unexpected text"},
      {L"\"v\"=multi:\"a\",\"\"", "empty string"},
      {L"\"v\"", "expected '='"},
      {L"junk", "expected [key]"},
      // Names the export could not write again.
      {L"[HKLM\\SOFTWARE\\Form\x0c" L"feed]", "control character"},
      {L"[-HKLM\\SOFTWARE\\Bell\x07]", "control character"},
      {L"\"v\x1b\"=dword:1", "control character"},
      {L"\"v\"=hex:" + Repeat(L"00,", (1u << 20) + 1) + L"00", "1 MiB"},
      {L"\"v\"=\"" + std::wstring((4u << 20) + 1, L'x') + L"\"", "longer than"},
  };
  for (const Case& c : cases) {
    const std::wstring text =
        L"; header\n[HKLM\\SOFTWARE\\Imported]\n\"ok\"=dword:1\n" + c.line + L"\n";
    std::wstring error;
    EXPECT_EQ(ImportRegistryText(text, &error), kErrorInvalidData) << c.message;
    const std::string message = WideToUtf8(error);
    EXPECT_EQ(message.rfind("line 4: ", 0), 0u) << message.substr(0, 200);
    EXPECT_NE(message.find(c.message), std::string::npos) << message.substr(0, 200);
    EXPECT_FALSE(Exists(L"SOFTWARE\\Imported")) << c.message;
  }
  std::wstring error;
  EXPECT_EQ(ImportRegistryText(L"\"early\"=dword:1\n", &error), kErrorInvalidData);
  EXPECT_NE(WideToUtf8(error).find("line 1: value line without a [key] line above it"),
            std::string::npos);
}

TEST(RegistryRootNames, ParseAndName) {
  struct Case {
    const wchar_t* text;
    RegistryRoot root;
  };
  for (const Case& c :
       {Case{L"HKLM", RegistryRoot::LocalMachine},
        Case{L"hkey_local_machine", RegistryRoot::LocalMachine},
        Case{L"HKCU", RegistryRoot::CurrentUser}, Case{L"HKEY_USERS", RegistryRoot::Users},
        Case{L"hkcr", RegistryRoot::ClassesRoot}}) {
    RegistryRoot root = RegistryRoot::Users;
    ASSERT_TRUE(ParseRegistryRoot(c.text, root)) << WideToUtf8(c.text);
    EXPECT_EQ(root, c.root);
  }
  RegistryRoot root;
  EXPECT_FALSE(ParseRegistryRoot(L"HKLMX", root));
  EXPECT_FALSE(ParseRegistryRoot(L"", root));
  EXPECT_EQ(RegistryRootName(RegistryRoot::CurrentUser), L"HKEY_CURRENT_USER");
  EXPECT_EQ(RegistryRootName(RegistryRoot::LocalMachine), L"HKEY_LOCAL_MACHINE");
}

}  // namespace
}  // namespace vexa::platform
