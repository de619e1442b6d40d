// The XML DOM (Config.xml) on hostile documents and names. A document that
// loads saves to bytes that load again and save the same; a setting the DOM
// accepted (an element and an attribute with outside names and value) reads
// back the same after a save and a reload.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace {

namespace vp = vexa::platform;

// Reads every part of the tree, as the configuration code may.
void Walk(const vp::XmlNode& node, int depth) {
  if (depth > 300) return;
  (void)node.Kind();
  (void)node.Name();
  (void)node.Text();
  std::wstring value;
  (void)node.GetAttribute(L"enabled", value);
  const std::size_t count = node.ChildCount();
  for (std::size_t i = 0; i < count; ++i) {
    const vp::XmlNode child = node.Child(i);
    VEXA_FUZZ_CHECK(!child.IsNull());
    Walk(child, depth + 1);
  }
}

std::string Saved(const vp::XmlDocument& document) {
  std::string bytes;
  VEXA_FUZZ_CHECK(document.SaveBytes(bytes) == vp::kErrorSuccess);
  return bytes;
}

// The saved form loads again and saves the same.
std::string CheckRoundTrip(const vp::XmlDocument& document) {
  const std::string first = Saved(document);
  vp::XmlDocument again;
  VEXA_FUZZ_CHECK(again.LoadBytes(first) == vp::kErrorSuccess);
  VEXA_FUZZ_CHECK(Saved(again) == first);
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::wstring pattern = vp::Utf8ToWide(in.ConsumeRandomLengthString(64));
  const std::wstring elementName = vp::Utf8ToWide(in.ConsumeRandomLengthString(32));
  const std::wstring attributeName = vp::Utf8ToWide(in.ConsumeRandomLengthString(32));
  const std::wstring attributeValue = vp::Utf8ToWide(in.ConsumeRandomLengthString(64));
  const std::string text = in.ConsumeRemainingBytesAsString();

  vp::XmlDocument document;
  if (document.LoadBytes(text) != vp::kErrorSuccess) {
    VEXA_FUZZ_CHECK(document.DocumentElement().IsNull());
    return 0;
  }
  vp::XmlNode top = document.DocumentElement();
  VEXA_FUZZ_CHECK(!top.IsNull());
  Walk(top, 0);
  (void)document.SelectSingleNode(pattern);
  (void)vp::XslPatternToXPath(pattern);
  CheckRoundTrip(document);

  // A setting written as the configuration code writes one.
  vp::XmlNode element;
  if (top.AppendElement(elementName, &element) != vp::kErrorSuccess) return 0;
  VEXA_FUZZ_CHECK(vp::IsValidXmlName(elementName));
  if (element.SetAttribute(attributeName, attributeValue) != vp::kErrorSuccess) return 0;
  VEXA_FUZZ_CHECK(vp::IsValidXmlName(attributeName));
  const std::string saved = CheckRoundTrip(document);
  vp::XmlDocument reloaded;
  VEXA_FUZZ_CHECK(reloaded.LoadBytes(saved) == vp::kErrorSuccess);
  const vp::XmlNode reloadedTop = reloaded.DocumentElement();
  VEXA_FUZZ_CHECK(reloadedTop.ChildCount() >= 1);
  const vp::XmlNode last = reloadedTop.Child(reloadedTop.ChildCount() - 1);
  VEXA_FUZZ_CHECK(last.Name() == elementName);
  std::wstring value;
  VEXA_FUZZ_CHECK(last.GetAttribute(attributeName, value));
  VEXA_FUZZ_CHECK(value == attributeValue);
  return 0;
}
