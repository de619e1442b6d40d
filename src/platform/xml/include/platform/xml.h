// An XML document object model with the behaviour the product's configuration
// code expects of its DOM:
//  - parsing never touches the network, loads no external DTD and refuses
//    documents that declare entities; input is bounded in size;
//  - text nodes that hold only white space are dropped while parsing (unless
//    xml:space="preserve" is in force), so a pretty-printed list counts its
//    elements only;
//  - selection paths are XSL Patterns, whose position index "[n]" counts from 0;
//  - element and attribute names are checked as XML names (with at most one
//    colon, not at either end) before anything is created;
//  - saving writes a temporary file and renames it over the target.
//
// Nodes are views into their document; they stay valid while the document
// lives, also after they have been removed from the tree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace vexa::platform {

class XmlDocument;

enum class XmlNodeKind {
  Null,
  Element,
  Attribute,
  Text,
  CData,
  Comment,
  ProcessingInstruction,
  Document,
  Other
};

class XmlNode {
 public:
  XmlNode() = default;
  [[nodiscard]] bool IsNull() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  XmlNodeKind Kind() const;
  // The DOM node name: the element's or attribute's name, "#text",
  // "#cdata-section", "#comment", "#document", or a processing instruction's target.
  std::wstring Name() const;
  // The text content (of an element: all its text, concatenated).
  std::wstring Text() const;

  // Attributes of an element. GetAttribute is false when there is none.
  [[nodiscard]] bool GetAttribute(std::wstring_view name, std::wstring& value) const;
  // kErrorInvalidName for a name that is not an XML name, kErrorInvalidData for
  // a value with characters XML cannot hold, kErrorInvalidFunction on a
  // node that is not an element.
  [[nodiscard]] Result SetAttribute(std::wstring_view name, std::wstring_view value);
  // Succeeds also when there is no such attribute.
  [[nodiscard]] Result RemoveAttribute(std::wstring_view name);

  // All child nodes (elements, text, comments, ...), in order.
  std::size_t ChildCount() const;
  XmlNode Child(std::size_t index) const;
  XmlNode Parent() const;

  // Appends a new, empty element as the last child; kErrorInvalidName for a
  // bad name.
  [[nodiscard]] Result AppendElement(std::wstring_view name, XmlNode* created = nullptr);
  // Removes this node (and its subtree) from its parent.
  [[nodiscard]] Result Remove();

 private:
  friend class XmlDocument;
  XmlNode(void* node, std::shared_ptr<void> owner) : node_(node), owner_(std::move(owner)) {}
  void* node_ = nullptr;         // xmlNodePtr
  std::shared_ptr<void> owner_;  // keeps the document alive
};

// How LoadBytes reads a document.
enum class XmlLoadProfile {
  // The configuration DOM described at the top of this file.
  Configuration,
  // A rendered event record: white space kept, a DOCTYPE refused, at most
  // kMaxEventRecordBytes, and namespaces dropped from every node after
  // parsing, so unprefixed paths find default-namespace and prefixed names.
  EventRecord,
};

class XmlDocument {
 public:
  // An empty document (no document element).
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Parses bytes (UTF-8, or the encoding the document declares or its byte
  // order mark shows). kErrorInvalidData for text that is not well-formed or
  // declares entities; `errorText` gets the parser's message.
  [[nodiscard]] Result LoadBytes(std::string_view bytes, std::string* errorText = nullptr);
  [[nodiscard]] Result LoadBytes(std::string_view bytes, XmlLoadProfile profile,
                                 std::string* errorText = nullptr);
  // kErrorFileNotFound / kErrorPathNotFound for a missing file.
  [[nodiscard]] Result LoadFile(std::wstring_view path, std::string* errorText = nullptr);

  // Serialised document (UTF-8 unless the document declared another encoding).
  [[nodiscard]] Result SaveBytes(std::string& out) const;
  // Through a temporary file in the same folder and a rename.
  [[nodiscard]] Result SaveFile(std::wstring_view path) const;

  XmlNode DocumentElement() const;
  // Makes a new document element; kErrorAlreadyExists when there is one.
  [[nodiscard]] Result CreateDocumentElement(std::wstring_view name, XmlNode* created = nullptr);

  // selectSingleNode with an XSL Pattern; a null node when nothing matches or
  // the pattern is not valid.
  XmlNode SelectSingleNode(std::wstring_view pattern) const;

  static constexpr std::size_t kMaxDocumentBytes = 16u << 20;
  static constexpr std::size_t kMaxEventRecordBytes = 1u << 20;

 private:
  friend class XmlNode;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The XPath 1.0 text of an XSL Pattern: each "[n]" with a plain number becomes
// "[n+1]"; text inside quotes is left alone.
std::string XslPatternToXPath(std::wstring_view pattern);

// XML 1.0 Name, with at most one colon, which may be neither first nor last,
// and not beginning with the reserved "xml" (in any case).
[[nodiscard]] bool IsValidXmlName(std::wstring_view name);

}  // namespace vexa::platform
