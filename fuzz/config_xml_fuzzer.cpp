// Config.xml values through the configuration access reader: the input is the
// file. The reader loads what the DOM loads; every element a pattern can name
// is found by its path with "[n]" positions, its children are counted and
// named as the DOM has them, and the settings the product reads come back as
// the DOM holds them, in buffers of the size the reader asks for. The integer
// settings read as the runtime's wide-text-to-integer conversion reads them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <optional>
#include <string>

#include "ConfigAccess.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "service/CollectionSchedule.h"

namespace {

namespace vp = vexa::platform;
namespace tcu = TelemetryCommonUtils;

// Value names the product reads from Config.xml, and one it never writes.
constexpr const wchar_t* kValueNames[] = {
    L"interval",     L"name",       L"threadPriority",   L"enabled",     L"initialDelayMins",
    L"repeatDays",   L"attrib",     L"path",             L"checktimeout", L"completetimeout",
    L"LaunchFromTemp", L"repeatOption", L"repeatInterval", L"x"};

// The sections whose values the product reads as integers.
constexpr const wchar_t* kIntegerSections[] = {L"/settings/collectiontask", L"/settings/Upload",
                                               L"/settings/updatetask", L"/settings/contentupdate"};

// Walks at most this many elements of a document.
constexpr int kMaxElements = 256;

std::wstring& ConfigPath() {
  static std::wstring path;
  return path;
}

// A value through getString: the size asked for first, then the value in a
// buffer of exactly that size.
std::optional<std::wstring> ReadValue(tcu::IConfigReader& reader, const std::wstring& path,
                                      const wchar_t* name) {
  std::uint32_t length = 0;
  const int sizing = reader.getString(path.c_str(), name, nullptr, length);
  if (sizing != tcu::kConfigBufferTooSmall) {
    VEXA_FUZZ_CHECK(sizing != tcu::kConfigOk);
    return std::nullopt;
  }
  VEXA_FUZZ_CHECK(length >= 1);
  std::wstring buffer(length + 1, L'#');
  std::uint32_t exact = length;
  VEXA_FUZZ_CHECK(reader.getString(path.c_str(), name, buffer.data(), exact) == tcu::kConfigOk);
  VEXA_FUZZ_CHECK(exact == length && buffer[length - 1] == L'\0' && buffer[length] == L'#');
  if (length > 1) {
    std::uint32_t small = length - 1;
    VEXA_FUZZ_CHECK(reader.getString(path.c_str(), name, buffer.data(), small) ==
                    tcu::kConfigBufferTooSmall);
    VEXA_FUZZ_CHECK(small == length);
  }
  buffer.resize(length - 1);
  return buffer;
}

std::wstring ChildName(tcu::IConfigReader& reader, const std::wstring& path, int index) {
  std::uint32_t length = 0;
  VEXA_FUZZ_CHECK(reader.enumSubKey(path.c_str(), index, nullptr, length) ==
                  tcu::kConfigBufferTooSmall);
  std::wstring buffer(length, L'#');
  VEXA_FUZZ_CHECK(reader.enumSubKey(path.c_str(), index, buffer.data(), length) == tcu::kConfigOk);
  buffer.resize(length - 1);
  return buffer;
}

// The reader against the DOM at `element`, found by `path`; then its children.
void Walk(tcu::IConfigReader& reader, const vp::XmlNode& element, const std::wstring& path,
          int& budget) {
  if (--budget < 0) return;
  if (!reader.exists(path.c_str())) {
    // A pattern has no namespace bindings for a prefix, and its names are
    // XPath's, which lack some of the letters XML names may hold.
    const std::wstring name = element.Name();
    VEXA_FUZZ_CHECK(name.find(L':') != std::wstring::npos ||
                    std::any_of(name.begin(), name.end(), [](wchar_t c) { return c > 0x7F; }));
    return;
  }
  for (const wchar_t* name : kValueNames) {
    std::wstring expected;
    if (!element.GetAttribute(name, expected)) expected.clear();
    VEXA_FUZZ_CHECK(ReadValue(reader, path, name) == expected);
  }
  const std::size_t count = element.ChildCount();
  VEXA_FUZZ_CHECK(reader.subKeyCount(path.c_str()) == static_cast<int>(count));
  VEXA_FUZZ_CHECK(ChildName(reader, path, static_cast<int>(count)).empty());
  VEXA_FUZZ_CHECK(ChildName(reader, path, -1).empty());
  for (std::size_t i = 0; i < count && budget > 0; ++i) {
    const vp::XmlNode child = element.Child(i);
    VEXA_FUZZ_CHECK(ChildName(reader, path, static_cast<int>(i)) == child.Name());
    if (child.Kind() != vp::XmlNodeKind::Element) continue;
    std::size_t position = 0;  // among the element children of the same name
    for (std::size_t j = 0; j < i; ++j) {
      const vp::XmlNode before = element.Child(j);
      if (before.Kind() == vp::XmlNodeKind::Element && before.Name() == child.Name()) ++position;
    }
    Walk(reader, child, path + L"/" + child.Name() + L"[" + std::to_wstring(position) + L"]",
         budget);
  }
}

// The runtime's conversion: blanks, a sign, digits, saturated to 32 bits.
std::int32_t RuntimeInteger(const std::wstring& text) {
  const long long value = std::wcstoll(text.c_str(), nullptr, 10);
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

void CheckIntegers(tcu::IConfigReader& reader) {
  for (const wchar_t* section : kIntegerSections) {
    for (const wchar_t* name : kValueNames) {
      const std::optional<std::int32_t> read = Telemetry::ReadConfigInteger(reader, section, name);
      const std::optional<std::wstring> text = ReadValue(reader, section, name);
      // Read into 260 characters: a longer text is no setting.
      if (!text || text->empty() || text->size() >= 260) {
        VEXA_FUZZ_CHECK(!read);
      } else {
        VEXA_FUZZ_CHECK(read == RuntimeInteger(*text));
      }
    }
  }
  Telemetry::CollectionSchedule schedule;
  schedule.firstRunAfterInstall = true;
  Telemetry::ReadCollectionSchedule(reader, schedule);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = vexa::fuzz::UseScratchMachineRoot("config_xml");
  vexa::fuzz::SilenceLogging();
  ConfigPath() = vp::Utf8ToWide(root + "/Config.xml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::WriteScratchFile(vp::WideToUtf8(ConfigPath()), vexa::fuzz::Bytes(data, size));
  tcu::ConfigAccessFactory factory;
  tcu::IConfigReader* made = nullptr;
  VEXA_FUZZ_CHECK(factory.getConfigReader("xml", &made) == tcu::kConfigOk);
  tcu::IConfigReader& reader = *made;
  const int loaded = reader.load(ConfigPath().c_str());
  vp::XmlDocument dom;
  const bool parsed = dom.LoadFile(ConfigPath()) == vp::kErrorSuccess;
  VEXA_FUZZ_CHECK(loaded == (parsed ? tcu::kConfigOk : tcu::kConfigParserNotCreated));
  if (parsed) {
    const vp::XmlNode root = dom.DocumentElement();
    VEXA_FUZZ_CHECK(!root.IsNull());
    int budget = kMaxElements;
    Walk(reader, root, L"/" + root.Name() + L"[0]", budget);
    CheckIntegers(reader);
  } else {
    std::uint32_t length = 8;
    wchar_t buffer[8];
    VEXA_FUZZ_CHECK(reader.getString(L"/settings", L"x", buffer, length) == tcu::kConfigNoDocument);
  }
  reader.destroy();
  return 0;
}
