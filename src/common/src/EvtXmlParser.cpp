/*
 * Wide event text is converted to UTF-8 and loaded once, with the event-record profile, when an
 * EvtXmlDocument is built, and the load's result is kept in loaded_. Every lookup checks that
 * result first. GetNodeValue reads the location's form and hands it to the attribute or the
 * element lookup. The free functions build a temporary document for each call.
 */
#include "common/EvtXmlParser.h"

#include "LogUtils/LogUtils.h"
#include "platform/text.h"

// Compiled into the event-log plug-in only: its lines carry its component.
#define VEXA_LOG_COMPONENT "SystemEventsPlugin"
#include "LogUtils/Log.h"

namespace Telemetry {

namespace vp = vexa::platform;

EvtXmlDocument::EvtXmlDocument(const std::wstring& xml)
    : loaded_(doc_.LoadBytes(vp::WideToUtf8(xml), vp::XmlLoadProfile::EventRecord)) {}

void EvtXmlDocument::GetNodeValue(std::wstring& value, const std::wstring& location) const {
  // "/@" is tried first: "//Event/System/Provider/@Name" gives element "//Event/System/Provider"
  // and attribute "Name".
  std::size_t at = location.find(L"/@");
  if (at != std::wstring::npos) {
    GetAttributeValue(location.substr(0, at), location.substr(at + 2), value);
    return;
  }
  at = location.find(L"[@");
  if (at != std::wstring::npos) {
    std::wstring attribute = location.substr(at + 2);
    // For "TimeCreated[@SystemTime]" the substring is "SystemTime]", and dropping its last
    // character leaves "SystemTime".
    if (!attribute.empty()) attribute.pop_back();  // the closing "]"
    GetAttributeValue(location.substr(0, at), attribute, value);
    return;
  }
  GetElementText(value, location);
}

void EvtXmlDocument::GetElementText(std::wstring& text, const std::wstring& location) const {
  if (loaded_ != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, "loadXML failed with error code %x", static_cast<unsigned>(loaded_));
    return;
  }
  const vp::XmlNode node = doc_.SelectSingleNode(location);
  // A location that matches nothing, or matches a non-element, leaves `text` unchanged.
  if (node.Kind() == vp::XmlNodeKind::Element) text = node.Text();
}

void EvtXmlDocument::GetAttributeValue(const std::wstring& elementLocation,
                                       const std::wstring& attributeName,
                                       std::wstring& value) const {
  if (loaded_ != vp::kErrorSuccess) return;
  const vp::XmlNode node = doc_.SelectSingleNode(elementLocation);
  if (node.Kind() != vp::XmlNodeKind::Element) return;
  std::wstring found;
  // The result goes through `found`, so a missing attribute leaves `value` unchanged.
  if (node.GetAttribute(attributeName, found)) value = std::move(found);
}

void GetXmlNodeValue(const std::wstring& xml, std::wstring& value, const std::wstring& location) {
  // The temporary document is parsed again on every call.
  EvtXmlDocument(xml).GetNodeValue(value, location);
}

void GetElementText(std::wstring& text, const std::wstring& xml, const std::wstring& location) {
  EvtXmlDocument(xml).GetElementText(text, location);
}

void GetAttributeValue(const std::wstring& xml, const std::wstring& elementLocation,
                       const std::wstring& attributeName, std::wstring& value) {
  EvtXmlDocument(xml).GetAttributeValue(elementLocation, attributeName, value);
}

}  // namespace Telemetry
