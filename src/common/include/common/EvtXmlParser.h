// Picks one value out of the XML text of a rendered event: an element's text
// ("//Event/System/EventID") or an attribute's value
// ("//Event/System/Provider/@Name", "//Event/System/TimeCreated[@SystemTime]").
// Each call parses the text anew. Unprefixed locations match elements of the
// default namespace and prefixed ones alike. Nothing found, or text that does
// not load, leaves the output as it was; nothing throws.
#pragma once

#include <string>

namespace Telemetry {

void GetXmlNodeValue(const std::wstring& xml, std::wstring& value, const std::wstring& location);
// The element's text: all its descendant text, untrimmed. Logs a text that
// does not load.
void GetElementText(std::wstring& text, const std::wstring& xml, const std::wstring& location);
// Silent on every failure.
void GetAttributeValue(const std::wstring& xml, const std::wstring& elementLocation,
                       const std::wstring& attributeName, std::wstring& value);

}  // namespace Telemetry
