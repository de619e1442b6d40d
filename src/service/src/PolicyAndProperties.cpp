// The policy and property endpoints: the server's opt-in switches go to the
// product key, where the task gates read them; the product's version,
// language, content version, activation and opt-in state go back.
#include "common/product_helpers.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "service/AgentEndpoints.h"
#include "service/ServiceHelpers.h"
#include "service/ServiceLog.h"

namespace Telemetry {

namespace vp = vexa::platform;

// isSoftwareExists compares against this id exactly, character for character.
const wchar_t kProductSoftwareId[] = L"VEXAPROD1000";

std::wstring ProductVersionText() {
  wchar_t text[64];
  vp::Format(text, 64, L"%d.%d.%d.%d", VEXA_VERSION_MAJOR, VEXA_VERSION_MINOR, VEXA_VERSION_BUILD,
             VEXA_VERSION_REVISION);
  return text;
}

namespace {

constexpr wchar_t kPolicySection[] = L"TelemetryOptions";
constexpr wchar_t kPropertySection[] = L"General";

// Writes one opt-in value under the existing product key.
bool WriteOptIn(const wchar_t* name, vp::Dword value) {
  // Opens the product key without creating it, so a missing key returns false like a failed write.
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, kProductKey, vp::RegistryAccess::Write,
                            vp::RegistryView::Default, key) != vp::kErrorSuccess) {
    return false;
  }
  VEXA_LOG(Debug, nullptr, L"Opened the registry key successfully for edition");
  if (key.SetDword(name, value) != vp::kErrorSuccess) return false;
  VEXA_LOG(Debug, nullptr, L"Edited the OptIn registry key successfully");
  return true;
}

// key names the policy property read from the server; value names the registry value written; the
// other fields are the log texts for each outcome.
struct OptInPolicy {
  const wchar_t* key;
  const wchar_t* value;
  const wchar_t* enabled;
  const wchar_t* disabled;
  const wchar_t* writeFailed;
  const wchar_t* absent;
};

constexpr OptInPolicy kClientOptIn = {
    L"optIn",
    L"OptIn",
    L"Client Opt-in for Telemetry enabled by KST Admin. Setting the registry value to true",
    L"Client Opt-in for Telemetry disabled by KST Admin. Setting the registry value to false",
    L"Unable to edit the Client OptIn registry key",
    L"Failed to get the optIn property value from kst"};
constexpr OptInPolicy kServerOptIn = {
    L"ServerOptIn",
    L"ServerOptIn",
    L"ServerOpt-in for Telemetry enabled by KST Admin. Setting the registry value to true",
    L"ServerOpt-in for Telemetry disabled by KST Admin. Setting the registry value to false",
    L"Unable to edit the server OptIn registry key",
    L"Failed to get the property value from kst"};

// Applies one opt-in entry of the policy; false when it is absent or could
// not be written.
bool EnforceOptIn(HLXExtension::SectionsHandle& sections, const OptInPolicy& policy) {
  std::wstring text;
  // An absent property logs and leaves the registry value as it was.
  if (!sections.getPropValue(kPolicySection, policy.key, text)) {
    VEXA_LOG(Debug, nullptr, L"%s", policy.absent);
    return false;
  }
  // Only the exact text "true" enables; "True", "1" or an empty value all write 0.
  const bool enabled = text == L"true";
  VEXA_LOG(Debug, nullptr, L"%s", enabled ? policy.enabled : policy.disabled);
  if (!WriteOptIn(policy.value, enabled ? 1 : 0)) {
    VEXA_LOG(Debug, nullptr, L"%s", policy.writeFailed);
    return false;
  }
  return true;
}

// A key that is not open, a missing value or a failed read all give 0, so an absent switch counts
// as off.
vp::Dword ReadProductDword(const vp::RegistryKey& key, const wchar_t* name) {
  vp::Dword value = 0;
  if (!key.IsOpen() || key.QueryDword(name, value) != vp::kErrorSuccess) return 0;
  return value;
}

}  // namespace

bool TelemetryPolicyEnforcementImpl::validatePolicy(const std::wstring&, const std::wstring&,
                                                    const std::wstring&, int, void*,
                                                    HLXExtension::SectionsHandle*) {
  // Every policy is accepted without looking at its arguments.
  return true;
}

bool TelemetryPolicyEnforcementImpl::enforcePolicy(int, HLXExtension::SectionsHandle* sections) {
  // With no sections nothing is written. Both switches are applied in turn, e.g. a failed client
  // write with a successful server write still returns true.
  if (sections == nullptr) return false;
  (void)EnforceOptIn(*sections, kClientOptIn);  // only the server switch decides the result
  return EnforceOptIn(*sections, kServerOptIn);
}

TelemetryPropertyCollectionImpl::TelemetryPropertyCollectionImpl() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryPropertyCollectionImpl Constructor");
}

TelemetryPropertyCollectionImpl::~TelemetryPropertyCollectionImpl() {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryPropertyCollectionImpl Destructor");
}

bool TelemetryPropertyCollectionImpl::collectProperties(int,
                                                        HLXExtension::SectionsHandle* sections) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryPropertyCollectionImpl::collectProperties");
  const std::wstring version = ProductVersionText();
  std::uint32_t major = 0, minor = 0;
  // Stays "0.0" when the content file's version cannot be read; major 2, minor 15 gives "2.15".
  wchar_t content[32] = L"0.0";
  if (TelemetryCommonUtils::GetContentFileVersion(L"rules.lua", major, minor)) {
    vp::Format(content, 32, L"%lu.%lu", static_cast<unsigned long>(major),
               static_cast<unsigned long>(minor));
  }
  vp::RegistryKey key;
  (void)TelemetryCommonUtils::OpenKeyForQuery(vp::RegistryRoot::LocalMachine, kProductKey,
                                              key);  // a missing key reads as zeros
  const vp::Dword activated = ReadProductDword(key, L"bActivated");
  const vp::Dword serverOptIn = ReadProductDword(key, L"ServerOptIn");
  const vp::Dword optIn = ReadProductDword(key, L"optIn");
  // Activation is Yes only for a value of exactly 1. Optin is Yes only when both switches are
  // exactly 1, e.g. ServerOptIn 1 with optIn 0 reports No.
  if (sections != nullptr) {
    (void)sections->insert(kPropertySection, L"szProductVer", version);
    (void)sections->insert(kPropertySection, L"szLanguage", L"0409");
    (void)sections->insert(kPropertySection, L"ContentVersion", content);
    (void)sections->insert(kPropertySection, L"Activation", activated == 1 ? L"Yes" : L"No");
    (void)sections->insert(kPropertySection, L"Optin",
                           serverOptIn == 1 && optIn == 1 ? L"Yes" : L"No");
  }
  VEXA_LOG(Debug, nullptr,
           L"Leaving TelemetryPropertyCollectionImpl::collectProperties reporting product version "
           L"as %s",
           version.c_str());
  // Returns true even when no sections were given and nothing was inserted.
  return true;
}

bool TelemetryPropertyCollectionImpl::isSoftwareExists(const std::wstring& softwareId) {
  VEXA_LOG(Debug, nullptr, L"Entering TelemetryPropertyCollectionImpl::isSoftwareExists");
  return softwareId == kProductSoftwareId;
}

}  // namespace Telemetry
