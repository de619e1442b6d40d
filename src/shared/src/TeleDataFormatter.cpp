// The upload envelope: a header describing the machine and the moment of the
// upload around the batch body. A formatter reads the machine's part once.
#include "TeleDataFormatter.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "EntryHandOuts.h"
#include "Logging.h"
#include "TelemetryCommonUtils/ConfigAccess.h"
#include "TelemetryCommonUtils/DataSerializer.h"
#include "common/owned.h"
#include "common/product_helpers.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

namespace {

constexpr const wchar_t kAgentKey[] = L"HKEY_LOCAL_MACHINE\\Software\\Halbrook\\Keystane\\Agent";
constexpr const wchar_t kProductKey[] = L"HKEY_LOCAL_MACHINE\\Software\\Corvane\\Telemetry";
// A GUID without its braces.
constexpr std::size_t kGuidLength = 36;

// A registry text value read as into a buffer of kRegTextCapacity characters.
[[nodiscard]] bool ReadText(IConfigReader& reader, const wchar_t* key, const wchar_t* name,
                            std::wstring& out) {
  wchar_t buffer[kRegTextCapacity] = {};
  std::uint32_t length = kRegTextCapacity;
  if (reader.getString(key, name, buffer, length) != kConfigOk) return false;
  out.assign(buffer);  // up to the terminator
  return true;
}

// The machine's identifier: the agent's GUID without braces when the agent's
// key exists, else the product's own identifier. False when the value that
// counts is missing, unreadable or empty.
[[nodiscard]] bool ReadMachineId(std::wstring& out) {
  Destroying<IConfigAccessFactory> factory(NewConfigAccessFactory());
  if (!factory) return false;
  IConfigReader* made = nullptr;
  if (factory->getConfigReader("registry", &made) != kConfigOk || made == nullptr) return false;
  Destroying<IConfigReader> reader(made);

  std::wstring value;
  if (reader->exists(kAgentKey)) {
    // An empty value has no character after the opening brace: no identifier.
    if (!ReadText(*reader, kAgentKey, L"AgentGUID", value) || value.size() < 2) return false;
    out = value.substr(1, kGuidLength);
    return true;
  }
  if (!reader->exists(kProductKey)) return false;
  if (!ReadText(*reader, kProductKey, L"szMachineID", value) || value.empty()) return false;
  out = value;
  return true;
}

// "<major>.<minor>" of a content file, or false when it cannot be read.
[[nodiscard]] bool ContentVersion(const wchar_t* fileName, std::wstring& out) {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  if (!GetContentFileVersion(fileName, major, minor)) return false;
  out = vp::FormatString(L"%u.%u", major, minor);
  return true;
}

ValueMap TimeZone() {
  std::int32_t offset = 0;
  std::int32_t daylightOffset = 0;
  std::wstring keyName;
  std::wstring display;
  if (GetTimeZoneInfo(offset, daylightOffset, keyName) == 0) {
    if (GetTimeZoneDisplayName(keyName.c_str(), display) != 0) display = keyName;
  }
  return ValueMap{{"tzdisplay", display},
                  {"timezoneoffsetmins", offset},
                  {"daylightoffsetmins", daylightOffset}};
}

ValueMap DateTimeFormats() {
  std::wstring longDate;
  std::wstring timeFormat;
  std::wstring shortDate;
  // Whatever could be read is kept; the rest stays empty.
  (void)GetDateTimeFormats(longDate, timeFormat, shortDate);
  return ValueMap{{"shortdate", shortDate}, {"longdate", longDate}, {"timeformat", timeFormat}};
}

// Prints the envelope with a new "json" serialiser: 0 or the serialiser's code.
template <typename Text, typename Print>
[[nodiscard]] int Serialize(TeleDataFormatter& formatter, boost::any body, Text& out, Print print) {
  ValueMap envelope;
  const int built = formatter.buildEnvelope(std::move(body), envelope);
  if (built != kFormatterOk) return built;
  Destroying<IDataSerializerFactory> factory(NewDataSerializerFactory());
  if (!factory) return kSerializerNothingPrinted;
  IDataSerializer* made = nullptr;
  const int created = factory->createSerializer("json", &made);
  if (created != kSerializerOk || made == nullptr) return created != 0 ? created : -1;
  Destroying<IDataSerializer> serializer(made);
  const int initialised = serializer->init();
  if (initialised != kSerializerOk) return initialised;
  Text text;
  const int printed = print(*serializer, boost::any(std::move(envelope)), text);
  if (printed != kSerializerOk) return printed;
  out.swap(text);
  return kFormatterOk;
}

}  // namespace

int TeleDataFormatter::readHeader(ValueMap& header, bool& timeCollectedRead) {
  std::wstring machineId;
  if (!ReadMachineId(machineId)) return kFormatterNoMachineId;

  std::wstring contentVersion;
  if (!ContentVersion(L"rules.lua", contentVersion)) contentVersion = L"0.0";

  std::wstring timeCollected;
  timeCollectedRead = ReadProductRegString(L"szLastCollectionTaskRunTime", timeCollected);
  if (!timeCollectedRead) {
    VEXA_LOG(Error, nullptr, L"Failed to get collection task run time from CollectionTaskMetaData");
  }

  header = ValueMap{
      {"machineguid", machineId},
      {"type", std::string("clientdata")},
      {"contentver", contentVersion},
  };
  if (timeCollectedRead) header.emplace("szLastCollectionTaskRunTime", timeCollected);
  std::wstring extraContentVersion;
  if (ContentVersion(L"extrarules.lua", extraContentVersion)) {
    header.emplace("extracontentver", extraContentVersion);
  }
  std::wstring productVersion = L"1.0.0.0";
  (void)GetProductVersion(productVersion);  // left at its default when unreadable
  header.emplace("productver", productVersion);
  header.emplace("timezone", TimeZone());
  header.emplace("datetimeformat", DateTimeFormats());
  return kFormatterOk;
}

int TeleDataFormatter::buildEnvelope(boost::any body, ValueMap& envelope) {
  ValueMap header;
  bool timeCollectedRead = false;
  {
    // The machine's values are read by the first envelope that finds its
    // identifier and kept for the formatter's life (one upload run): only the
    // upload time changes from one batch to the next.
    vexa::platform::MutexLock lock(headerLock_);
    if (!headerRead_) {
      const int read = readHeader(header_, timeCollectedRead_);
      if (read != kFormatterOk) return read;
      headerRead_ = true;
    }
    header = header_;
    timeCollectedRead = timeCollectedRead_;
  }

  const std::wstring timeUploaded = GetCurrentTimeMsString();
  // An unreadable collection time is given as the upload time.
  if (!timeCollectedRead) header.emplace("szLastCollectionTaskRunTime", timeUploaded);
  const std::wstring& timeCollected =
      *boost::any_cast<std::wstring>(&header.at("szLastCollectionTaskRunTime"));
  VEXA_LOG(Debug, nullptr, L"Time Collected: %s", timeCollected.c_str());
  VEXA_LOG(Debug, nullptr, L"Time Uploaded : %s", timeUploaded.c_str());
  header.emplace("timeuploaded", timeUploaded);

  // Emplaced, not listed: an initialiser list would copy the body twice.
  envelope.clear();
  envelope.emplace("header", std::move(header));
  envelope.emplace("body", std::move(body));
  return kFormatterOk;
}

void TeleDataFormatter::KeepJsonLibraryLoaded() {
  std::call_once(jsonLibraryOnce_, [this] {
    // A failure leaves it to the serialiser, which reports it.
    (void)vp::Module::Load(vp::JoinPath(vp::ProgramFolder(), kJsonLibraryName), jsonLibrary_);
  });
}

int TeleDataFormatter::formatToWideString(boost::any body, std::wstring& out) {
  try {
    KeepJsonLibraryLoaded();
    return Serialize(*this, std::move(body), out,
                     [](IDataSerializer& s, boost::any value, std::wstring& text) {
                       return s.serializeToWideString(std::move(value), text);
                     });
  } catch (const std::exception&) {
    VEXA_LOG(Error, nullptr, L"formatToWideString failed with an exception");
    return kSerializerNothingPrinted;
  }
}

int TeleDataFormatter::formatToString(boost::any body, std::string& out) {
  try {
    KeepJsonLibraryLoaded();
    return Serialize(*this, std::move(body), out,
                     [](IDataSerializer& s, boost::any value, std::string& text) {
                       return s.serializeToString(std::move(value), text);
                     });
  } catch (const std::exception&) {
    VEXA_LOG(Error, nullptr, L"formatToString failed with an exception");
    return kSerializerNothingPrinted;
  }
}

int TeleDataFormatterFactory::createFormatter(const char* type, ITeleDataFormatter** out) {
  if (type == nullptr || *type == '\0' || out == nullptr) return kFormatterInvalidArgument;
  if (!vp::EqualsNoCase(std::string_view(type), std::string_view(kTelemetryJsonFormatterType))) {
    return kFormatterUnknownType;
  }
  ITeleDataFormatter* made = new (std::nothrow) TeleDataFormatter();
  if (made == nullptr) return -1;
  *out = made;
  return kFormatterOk;
}

ITeleDataFormatterFactory* NewTeleDataFormatterFactory() {
  return new (std::nothrow) TeleDataFormatterFactory();
}

}  // namespace TelemetryCommonUtils
