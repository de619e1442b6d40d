// Configuration access over an XML file: a key path selects one node (an XSL
// Pattern whose "[n]" counts from 0) and a value is an attribute of that node.
#include <new>
#include <stdexcept>
#include <string>

#include "ConfigAccess.h"
#include "Logging.h"
#include "platform/files.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

namespace {

bool Empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

void LogParserFailure(const char* what) {
  // %hs takes the narrow text of what().
  VEXA_LOG(Error, nullptr, L"Failed to instantiate XML Parser with error %hs", what);
}

void LogException(const wchar_t* operation) {
  VEXA_LOG(Error, nullptr, L"ConfigAccessXML::%s failed with an exception", operation);
}

}  // namespace

// Builds an empty document with an empty path; createKey builds on it when nothing was loaded.
MSXmlWrapper::MSXmlWrapper() = default;

// The path is converted to UTF-8 first so the narrow error message can print it. Throwing means no
// wrapper exists for a file that failed to load.
MSXmlWrapper::MSXmlWrapper(const std::wstring& path) : path_(vp::WideToUtf8(path)) {
  const vp::Result result = document_.LoadFile(path);
  if (result != vp::kErrorSuccess) {
    throw std::runtime_error(
        vp::FormatString("MSXmlWrapper - failed to load the XML document %s with error %d",
                         path_.c_str(), static_cast<int>(result)));
  }
}

vp::XmlNode ConfigAccessXML::select(const wchar_t* keyPath) const {
  // No document and no key path both give the null node, so exists and subKeyCount answer false
  // and 0 without checking xml_ themselves.
  if (!xml_ || Empty(keyPath)) return vp::XmlNode();
  return xml_->document().SelectSingleNode(keyPath);
}

int ConfigAccessXML::load(const wchar_t* filePath) {
  if (Empty(filePath)) return kConfigInvalidArgument;
  try {
    // Checked first so that a missing file gives kConfigFileMissing instead of a parser error.
    if (!vp::FileExists(filePath)) return kConfigFileMissing;
    // The old document is dropped before the new one is built, so a failed load leaves no
    // document, and later calls answer kConfigNoDocument.
    xml_.reset();
    xml_ = std::make_unique<MSXmlWrapper>(filePath);
    return kConfigOk;
  } catch (const std::exception& e) {
    LogParserFailure(e.what());
    return kConfigParserNotCreated;
  } catch (...) {
    LogParserFailure("unknown");
    return kConfigParserNotCreated;
  }
}

bool ConfigAccessXML::exists(const wchar_t* keyPath) {
  try {
    // Returns false when no document is loaded, unlike getString and the writers, which report
    // kConfigNoDocument.
    return !select(keyPath).IsNull();
  } catch (...) {
    LogException(L"exists");
    return false;
  }
}

int ConfigAccessXML::getString(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* buffer,
                               std::uint32_t& length) {
  if (!xml_) return kConfigNoDocument;
  if (Empty(keyPath) || Empty(valueName)) return kConfigInvalidArgument;
  try {
    // A missing node or attribute reads as the empty text.
    std::wstring text;
    const vp::XmlNode node = select(keyPath);
    // So a missing value and an empty one look the same: the result is 0 and length becomes 1 when
    // the buffer has room.
    if (!node.IsNull() && !node.GetAttribute(valueName, text)) text.clear();
    return CopyOut(text, buffer, length);
  } catch (...) {
    LogException(L"getString");
    return -1;
  }
}

int ConfigAccessXML::enumSubKey(const wchar_t* keyPath, int index, wchar_t* nameBuffer,
                                std::uint32_t& length) {
  if (!xml_) return kConfigNoDocument;
  if (Empty(keyPath)) return kConfigInvalidArgument;
  try {
    // Every kind of child counts; an index outside the children, or no node,
    // gives the empty name.
    std::wstring name;
    const vp::XmlNode node = select(keyPath);
    // Unlike the registry reader, this method never returns kConfigNoMoreSubKeys. With three
    // children, index 3 copies "" and sets length to 1, so callers bound the loop with
    // subKeyCount.
    if (!node.IsNull() && index >= 0 && static_cast<std::size_t>(index) < node.ChildCount()) {
      name = node.Child(static_cast<std::size_t>(index)).Name();
    }
    return CopyOut(name, nameBuffer, length);
  } catch (...) {
    LogException(L"enumSubKey");
    return -1;
  }
}

int ConfigAccessXML::subKeyCount(const wchar_t* keyPath) {
  try {
    const vp::XmlNode node = select(keyPath);
    if (node.IsNull()) return 0;
    const std::size_t count = node.ChildCount();
    // Clamped so that a count above INT_MAX cannot turn negative in the int result.
    return count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
  } catch (...) {
    LogException(L"subKeyCount");
    return 0;
  }
}

int ConfigAccessXML::save(const wchar_t* filePath) {
  // Any failure of SaveFile, or an exception, becomes kConfigDocumentNotSaved.
  if (!xml_) return kConfigNoDocument;
  if (Empty(filePath)) return kConfigInvalidArgument;
  try {
    // Through a temporary file and a rename: a reader never sees half a file.
    return xml_->document().SaveFile(filePath) == vp::kErrorSuccess ? kConfigOk
                                                                    : kConfigDocumentNotSaved;
  } catch (...) {
    LogException(L"save");
    return kConfigDocumentNotSaved;
  }
}

int ConfigAccessXML::setString(const wchar_t* keyPath, const wchar_t* valueName,
                               const wchar_t* value) {
  if (!xml_) return kConfigNoDocument;
  if (Empty(keyPath) || Empty(valueName) || Empty(value)) return kConfigInvalidArgument;
  try {
    vp::XmlNode node = select(keyPath);
    // Only an existing node takes a value; setString never creates the node, which is createKey's
    // job.
    if (node.IsNull()) return kConfigAttributeNotSet;
    // A name that is not an XML name, or a value XML cannot hold, is refused
    // here; set anyway it would make a later save write a file that no longer parses.
    return node.SetAttribute(valueName, value) == vp::kErrorSuccess ? kConfigOk
                                                                    : kConfigAttributeNotSet;
  } catch (...) {
    LogException(L"setString");
    return kConfigAttributeNotSet;
  }
}

int ConfigAccessXML::setDword(const wchar_t* keyPath, const wchar_t* valueName,
                              std::uint32_t value) {
  // Written as a signed 32-bit number: 4294967295 becomes "-1".
  const std::wstring text =
      vp::FormatString(L"%d", static_cast<int>(static_cast<std::int32_t>(value)));
  // Goes through setString, so the same document, name, value and node checks apply.
  return setString(keyPath, valueName, text.c_str());
}

int ConfigAccessXML::deleteValue(const wchar_t* keyPath, const wchar_t* valueName) {
  if (!xml_) return kConfigNoDocument;
  if (Empty(keyPath) || Empty(valueName)) return kConfigInvalidArgument;
  try {
    vp::XmlNode node = select(keyPath);
    // A missing node and a failed removal both give kConfigAttributeNotRemoved.
    if (node.IsNull()) return kConfigAttributeNotRemoved;
    return node.RemoveAttribute(valueName) == vp::kErrorSuccess ? kConfigOk
                                                                : kConfigAttributeNotRemoved;
  } catch (...) {
    LogException(L"deleteValue");
    return kConfigAttributeNotRemoved;
  }
}

int ConfigAccessXML::deleteKey(const wchar_t* keyPath, const wchar_t* subKey) {
  if (!xml_) return kConfigNoDocument;
  // Without a key path the pattern would start at the root and could name the
  // document element itself.
  if (Empty(keyPath) || Empty(subKey)) return kConfigInvalidArgument;
  try {
    // A keyPath of L"/Config/Rules" with a subKey of L"Rule[0]" gives "/Config/Rules/Rule[0]", the
    // first Rule child, and only that single match is removed.
    const std::wstring pattern = std::wstring(keyPath) + L"/" + subKey;
    vp::XmlNode node = xml_->document().SelectSingleNode(pattern);
    if (node.IsNull()) return kConfigNodeNotRemoved;
    return node.Remove() == vp::kErrorSuccess ? kConfigOk : kConfigNodeNotRemoved;
  } catch (...) {
    LogException(L"deleteKey");
    return kConfigNodeNotRemoved;
  }
}

int ConfigAccessXML::createKey(const wchar_t* keyPath, const wchar_t* subKey) {
  try {
    // The one method that works on an object with no document: it starts an empty one, which stays
    // even when the checks below fail.
    if (!xml_) {
      try {
        // Only std::exception is caught here; anything else reaches the outer handler and gives
        // kConfigNodeNotCreated.
        xml_ = std::make_unique<MSXmlWrapper>();
      } catch (const std::exception& e) {
        LogParserFailure(e.what());
        return kConfigParserNotCreated;
      }
    }
    if (Empty(subKey)) return kConfigInvalidArgument;
    vp::XmlDocument& document = xml_->document();
    // Only a null keyPath means the document root; any other keyPath, an empty one included, must
    // select an existing parent.
    if (keyPath != nullptr) {
      vp::XmlNode parent = document.SelectSingleNode(keyPath);
      if (parent.IsNull()) return kConfigParentKeyMissing;
      return parent.AppendElement(subKey) == vp::kErrorSuccess ? kConfigOk : kConfigNodeNotCreated;
    }
    vp::XmlNode root = document.DocumentElement();
    // On an empty document, createKey(nullptr, L"Config") makes Config the document element; a
    // second call with L"Rules" appends Rules inside it.
    const vp::Result result =
        root.IsNull() ? document.CreateDocumentElement(subKey) : root.AppendElement(subKey);
    return result == vp::kErrorSuccess ? kConfigOk : kConfigNodeNotCreated;
  } catch (...) {
    LogException(L"createKey");
    return kConfigNodeNotCreated;
  }
}

}  // namespace TelemetryCommonUtils
