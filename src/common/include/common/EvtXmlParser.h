// Picks values out of the XML text of a rendered event: an element's text
// ("//Event/System/EventID") or an attribute's value
// ("//Event/System/Provider/@Name", "//Event/System/TimeCreated[@SystemTime]").
// Unprefixed locations match elements of the default namespace and prefixed
// ones alike. Nothing found, or text that does not load, leaves the output as
// it was; nothing throws.
#pragma once

#include <string>

#include "platform/types.h"
#include "platform/xml.h"

namespace Telemetry {

// One event text, parsed once, for picking any number of values out of it.
class EvtXmlDocument {
 public:
  explicit EvtXmlDocument(const std::wstring& xml);
  EvtXmlDocument(const EvtXmlDocument&) = delete;
  EvtXmlDocument& operator=(const EvtXmlDocument&) = delete;

  // The result of parsing the text: kErrorSuccess when it loaded.
  vexa::platform::Result LoadResult() const { return loaded_; }
  // An attribute location ("/@" or "[@...]") or an element location.
  void GetNodeValue(std::wstring& value, const std::wstring& location) const;
  // The element's text: all its descendant text, untrimmed. Logs a text that
  // did not load.
  void GetElementText(std::wstring& text, const std::wstring& location) const;
  // Silent on every failure.
  void GetAttributeValue(const std::wstring& elementLocation, const std::wstring& attributeName,
                         std::wstring& value) const;

 private:
  vexa::platform::XmlDocument doc_;
  vexa::platform::Result loaded_;
};

// The same on a text parsed anew for each call.
void GetXmlNodeValue(const std::wstring& xml, std::wstring& value, const std::wstring& location);
void GetElementText(std::wstring& text, const std::wstring& xml, const std::wstring& location);
void GetAttributeValue(const std::wstring& xml, const std::wstring& elementLocation,
                       const std::wstring& attributeName, std::wstring& value);

}  // namespace Telemetry
