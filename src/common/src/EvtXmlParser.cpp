#include "common/EvtXmlParser.h"

#include "LogUtils/LogUtils.h"
#include "platform/text.h"
#include "platform/xml.h"

// Compiled into the event-log plug-in only: its lines carry its component.
#define VEXA_LOG_COMPONENT "SystemEventsPlugin"
#include "LogUtils/Log.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

[[nodiscard]] vp::Result Load(vp::XmlDocument& doc, const std::wstring& xml) {
  return doc.LoadBytes(vp::WideToUtf8(xml), vp::XmlLoadProfile::EventRecord);
}

}  // namespace

void GetXmlNodeValue(const std::wstring& xml, std::wstring& value, const std::wstring& location) {
  std::size_t at = location.find(L"/@");
  if (at != std::wstring::npos) {
    GetAttributeValue(xml, location.substr(0, at), location.substr(at + 2), value);
    return;
  }
  at = location.find(L"[@");
  if (at != std::wstring::npos) {
    std::wstring attribute = location.substr(at + 2);
    if (!attribute.empty()) attribute.pop_back();  // the closing "]"
    GetAttributeValue(xml, location.substr(0, at), attribute, value);
    return;
  }
  GetElementText(value, xml, location);
}

void GetElementText(std::wstring& text, const std::wstring& xml, const std::wstring& location) {
  vp::XmlDocument doc;
  if (const vp::Result r = Load(doc, xml); r != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, "loadXML failed with error code %x", static_cast<unsigned>(r));
    return;
  }
  const vp::XmlNode node = doc.SelectSingleNode(location);
  if (node.Kind() == vp::XmlNodeKind::Element) text = node.Text();
}

void GetAttributeValue(const std::wstring& xml, const std::wstring& elementLocation,
                       const std::wstring& attributeName, std::wstring& value) {
  vp::XmlDocument doc;
  if (Load(doc, xml) != vp::kErrorSuccess) return;
  const vp::XmlNode node = doc.SelectSingleNode(elementLocation);
  if (node.Kind() != vp::XmlNodeKind::Element) return;
  std::wstring found;
  if (node.GetAttribute(attributeName, found)) value = std::move(found);
}

}  // namespace Telemetry
