// The document object model on libxml2.

#include "platform/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace vexa::platform {

// Owns the libxml2 tree that every XmlNode of the document points into; nodes hold it through
// owner_, so a node taken before LoadBytes replaces impl_ keeps the old tree alive rather than
// dangling.
struct XmlDocument::Impl {
  explicit Impl(xmlDocPtr d) : doc(d) {}
  ~Impl() {
    // The selection context refers to the document, so it is freed before the tree is.
    if (xpath != nullptr) xmlXPathFreeContext(xpath);
    // Removed nodes still refer to the document's dictionary: free them first.
    for (xmlNodePtr n : detached) xmlFreeNode(n);
    if (doc != nullptr) xmlFreeDoc(doc);
  }
  xmlDocPtr doc = nullptr;
  // Nodes unlinked by XmlNode::Remove and RemoveAttribute, kept until the destructor rather than
  // freed at once, so an XmlNode still holding one never points at freed memory.
  std::vector<xmlNodePtr> detached;
  // The selection context, made on the first selection and kept for the
  // next ones (making one costs more than most selections).
  Mutex xpathMutex;
  xmlXPathContextPtr xpath VEXA_GUARDED_BY(xpathMutex) = nullptr;
};

namespace {

// Called by the constructor and by LoadBytes, so the parser is set up before any document is made
// or read, however many threads arrive first.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// No-op handlers: installed in place of libxml2's default printing so parse and selection errors
// go nowhere.
void IgnoreStructured(void*, xmlErrorPtr) {}
void IgnoreGeneric(void*, const char*, ...) {}

// libxml2 reports some errors through per-thread handlers; keep them off the
// process's stderr.
void SilenceThisThread() {
  xmlSetStructuredErrorFunc(nullptr, IgnoreStructured);
  xmlSetGenericErrorFunc(nullptr, IgnoreGeneric);
}

// Points into s's own buffer, so the result is valid only while s lives; with a temporary such as
// X(WideToUtf8(name)) that covers the enclosing call only.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// A null libxml2 string becomes an empty wide string, so callers need no null check.
std::wstring W(const xmlChar* s) {
  return s == nullptr ? std::wstring() : Utf8ToWide(reinterpret_cast<const char*>(s));
}

xmlNodePtr N(void* p) { return static_cast<xmlNodePtr>(p); }

// Parses the bytes into a throwaway tree, with no network access and no error output, only to
// learn whether they read back; SaveBytes uses it on encoded output.
bool IsWellFormed(const xmlChar* bytes, int size) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return false;
  xmlDocPtr doc =
      xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(bytes), size, nullptr, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Both a tree and the context's well-formed flag are needed before the bytes count as
  // well-formed.
  const bool wellFormed = doc != nullptr && ctxt->wellFormed;
  if (doc != nullptr) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  return wellFormed;
}

// Prefix only when the namespace has one: an element b:item gives "b:item", one in a default
// namespace gives its local name alone.
std::wstring QualifiedName(xmlNodePtr n) {
  std::wstring name = W(n->name);
  if (n->ns != nullptr && n->ns->prefix != nullptr) name = W(n->ns->prefix) + L":" + name;
  return name;
}

// Compares the qualified name exactly, case included, and returns the first match, or null when no
// attribute has that name.
xmlAttrPtr FindAttribute(xmlNodePtr element, std::wstring_view name) {
  for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
    if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == name) return a;
  }
  return nullptr;
}

// The NameStartChar ranges of XML 1.0; the colon is allowed here and IsValidXmlName places it.
bool IsNameStart(char32_t c) {
  return c == U':' || (c >= U'A' && c <= U'Z') || c == U'_' || (c >= U'a' && c <= U'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == U'-' || c == U'.' || (c >= U'0' && c <= U'9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The Char production of XML 1.0: tab, line feed and carriage return are the only controls
// allowed, and surrogates, 0xFFFE and 0xFFFF are refused.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Each wchar_t is checked on its own as one code point; an empty text is valid.
bool IsValidXmlText(std::wstring_view text) {
  for (wchar_t c : text) {
    if (!IsXmlChar(static_cast<char32_t>(c))) return false;
  }
  return true;
}

// A null content counts as white space; only space, tab, CR and LF count, so a no-break space
// keeps the node.
bool IsWhiteSpaceOnly(const xmlChar* s) {
  if (s == nullptr) return true;
  for (; *s != 0; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  }
  return true;
}

// Joins `next` into `node` when both are text, or both CDATA sections: a
// parser reading the saved document would join them, so the document would
// not read back as it was.
void JoinWithNext(xmlNodePtr node) {
  xmlNodePtr next = node != nullptr ? node->next : nullptr;
  if (next == nullptr || next->type != node->type ||
      (node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE)) {
    return;
  }
  xmlNodeAddContent(node, next->content);
  xmlUnlinkNode(next);
  xmlFreeNode(next);
}

// Drops text nodes of white space only, except where xml:space="preserve"
// is in force.
void DropWhiteSpaceText(xmlNodePtr parent) {
  // next is taken before child may be freed. When two CDATA sections had only white space between
  // them, dropping it joins them: "x", "  ", "y" becomes one section "xy", so next must be read
  // again from previous.
  xmlNodePtr child = parent->children;
  while (child != nullptr) {
    xmlNodePtr next = child->next;
    if (child->type == XML_TEXT_NODE && IsWhiteSpaceOnly(child->content) &&
        xmlNodeGetSpacePreserve(parent) != 1) {
      xmlNodePtr previous = child->prev;
      xmlUnlinkNode(child);
      xmlFreeNode(child);
      if (previous != nullptr) {
        JoinWithNext(previous);  // the nodes around it now meet
        next = previous->next;
      }
    } else if (child->type == XML_ELEMENT_NODE) {
      // Recurses into each element, so the depth of recursion equals the nesting depth of the
      // document.
      DropWhiteSpaceText(child);
    }
    child = next;
  }
}

// True when some element keeps its white space (xml:space="preserve"): the
// indentation a formatted save adds would become text of that element.
bool PreservesSpaceAnywhere(xmlNodePtr node) {
  // Walks the siblings and, through recursion, all descendants; the first preserving element ends
  // the search.
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (xmlNodeGetSpacePreserve(node) == 1 || PreservesSpaceAnywhere(node->children)) return true;
  }
  return false;
}

// Element and attribute names lose their namespace (the declarations stay,
// unused), so a path without prefixes names them.
void DropNamespaces(xmlNodePtr node) {
  // Clears the namespace of every element and attribute in the subtree, so a path like
  // //Event/System/EventID matches even where the text put those elements in a default namespace.
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    node->ns = nullptr;
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) a->ns = nullptr;
    DropNamespaces(node->children);
  }
}

bool DeclaresEntities(xmlDocPtr doc) {
  // Both subsets are checked; any general or parameter entity in either counts.
  for (xmlDtdPtr dtd : {doc->intSubset, doc->extSubset}) {
    if (dtd != nullptr && (dtd->entities != nullptr || dtd->pentities != nullptr)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers on names and paths

bool IsValidXmlName(std::wstring_view name) {
  // An empty name is never valid.
  if (name.empty()) return false;
  // Names beginning with "xml" in any case are reserved: "xmlns" would
  // declare a namespace, and after a save and reload every path lookup of
  // the document would miss.
  if (name.size() >= 3 && (name[0] | 0x20) == L'x' && (name[1] | 0x20) == L'm' &&
      (name[2] | 0x20) == L'l') {
    return false;
  }
  if (!IsNameStart(static_cast<char32_t>(name[0]))) return false;
  for (wchar_t c : name) {
    if (!IsNameChar(static_cast<char32_t>(c))) return false;
  }
  // At most one colon, neither first nor last, with a name start after it: "a:b" passes, "a:b:c",
  // ":a", "a:" and "a:1b" fail.
  std::size_t colon = name.find(L':');
  if (colon != std::wstring_view::npos) {
    if (colon == 0 || colon + 1 == name.size()) return false;
    if (name.find(L':', colon + 1) != std::wstring_view::npos) return false;
    if (!IsNameStart(static_cast<char32_t>(name[colon + 1]))) return false;
  }
  return true;
}

// Rewrites zero-based positional predicates as XPath's one-based ones: "/a/b[0]" becomes "/a/b[1]"
// and "b[ 2 ]" becomes "b[3]". Any other bracket content, such as "[@x]" or "[last()]", and all
// quoted text are copied unchanged.
std::string XslPatternToXPath(std::wstring_view pattern) {
  std::wstring out;
  wchar_t quote = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    wchar_t c = pattern[i];
    // Inside a quoted literal only the same quote character ends it; there is no escape, so "[0]"
    // within quotes is left as it is.
    if (quote != 0) {
      if (c == quote) quote = 0;
      out.push_back(c);
      continue;
    }
    if (c == L'"' || c == L'\'') {
      quote = c;
      out.push_back(c);
      continue;
    }
    if (c == L'[') {
      std::size_t j = i + 1;
      while (j < pattern.size() && pattern[j] == L' ') ++j;
      std::size_t digitsStart = j;
      while (j < pattern.size() && pattern[j] >= L'0' && pattern[j] <= L'9') ++j;
      std::size_t digitsEnd = j;
      while (j < pattern.size() && pattern[j] == L' ') ++j;
      // At most nine digits, so stoul cannot overflow and n + 1 still fits: "[999999999]" becomes
      // "[1000000000]". "[]" or "[1a]" fall through, and the '[' is copied as is.
      if (digitsEnd > digitsStart && digitsEnd - digitsStart <= 9 && j < pattern.size() &&
          pattern[j] == L']') {
        unsigned long n =
            std::stoul(std::wstring(pattern.substr(digitsStart, digitsEnd - digitsStart)));
        out += L"[" + std::to_wstring(n + 1) + L"]";
        // i moves to the ']', and the loop's ++i steps past it.
        i = j;
        continue;
      }
    }
    out.push_back(c);
  }
  return WideToUtf8(out);
}

// ---------------------------------------------------------------------------
// XmlNode

XmlNodeKind XmlNode::Kind() const {
  // A default-constructed XmlNode, as returned on every miss, reports Null.
  if (node_ == nullptr) return XmlNodeKind::Null;
  switch (N(node_)->type) {
    case XML_ELEMENT_NODE:
      return XmlNodeKind::Element;
    case XML_ATTRIBUTE_NODE:
      return XmlNodeKind::Attribute;
    case XML_TEXT_NODE:
      return XmlNodeKind::Text;
    case XML_CDATA_SECTION_NODE:
      return XmlNodeKind::CData;
    case XML_COMMENT_NODE:
      return XmlNodeKind::Comment;
    case XML_PI_NODE:
      return XmlNodeKind::ProcessingInstruction;
    case XML_DOCUMENT_NODE:
      return XmlNodeKind::Document;
    default:
      return XmlNodeKind::Other;
  }
}

// Elements and attributes give their qualified name, other kinds a fixed name as in the DOM, and
// processing instructions their target.
std::wstring XmlNode::Name() const {
  if (node_ == nullptr) return {};
  xmlNodePtr n = N(node_);
  switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
      return QualifiedName(n);
    case XML_TEXT_NODE:
      return L"#text";
    case XML_CDATA_SECTION_NODE:
      return L"#cdata-section";
    case XML_COMMENT_NODE:
      return L"#comment";
    case XML_DOCUMENT_NODE:
      return L"#document";
    default:
      return W(n->name);
  }
}

// For an element this is the joined text of all its descendants; the libxml2 copy is freed after
// conversion, and a null node gives "".
std::wstring XmlNode::Text() const {
  if (node_ == nullptr) return {};
  xmlChar* content = xmlNodeGetContent(N(node_));
  std::wstring text = W(content);
  xmlFree(content);
  return text;
}

// value is cleared first, so a false return always leaves it empty.
bool XmlNode::GetAttribute(std::wstring_view name, std::wstring& value) const {
  value.clear();
  if (node_ == nullptr || N(node_)->type != XML_ELEMENT_NODE) return false;
  xmlAttrPtr a = FindAttribute(N(node_), name);
  if (a == nullptr) return false;
  // Joins the attribute's child text nodes into one string.
  xmlChar* text = xmlNodeListGetString(a->doc, a->children, 1);
  value = W(text);
  xmlFree(text);
  return true;
}

// Node kind, name and value are all checked before anything changes, so any error leaves the
// element as it was.
Result XmlNode::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (node_ == nullptr || N(node_)->type != XML_ELEMENT_NODE) return kErrorInvalidFunction;
  if (!IsValidXmlName(name)) return kErrorInvalidName;
  if (!IsValidXmlText(value)) return kErrorInvalidData;
  std::string v = WideToUtf8(value);
  xmlNodePtr element = N(node_);
  if (xmlAttrPtr existing = FindAttribute(element, name)) {
    // Replace the value in place, keeping the attribute's namespace.
    xmlNodePtr text = xmlNewDocText(element->doc, X(v));
    if (text == nullptr) return kErrorNotEnoughMemory;
    if (existing->children != nullptr) xmlFreeNodeList(existing->children);
    existing->children = text;
    existing->last = text;
    // The children were swapped by hand, so the text node's parent link is set here too.
    text->parent = reinterpret_cast<xmlNodePtr>(existing);
    return kErrorSuccess;
  }
  std::string n = WideToUtf8(name);
  xmlAttrPtr created = nullptr;
  // With a prefix bound in scope, the attribute is made in that namespace under its local name;
  // without one, or with no colon, xmlSetProp gets the full name.
  auto colon = n.find(':');
  if (colon != std::string::npos) {
    std::string prefix = n.substr(0, colon);
    if (xmlNsPtr ns = xmlSearchNs(element->doc, element, X(prefix))) {
      created = xmlSetNsProp(element, ns, X(n.substr(colon + 1)), X(v));
    }
  }
  if (created == nullptr) created = xmlSetProp(element, X(n), X(v));
  // Failure of both calls is reported as lack of memory.
  return created != nullptr ? kErrorSuccess : kErrorNotEnoughMemory;
}

Result XmlNode::RemoveAttribute(std::wstring_view name) {
  if (node_ == nullptr || N(node_)->type != XML_ELEMENT_NODE) return kErrorInvalidFunction;
  xmlAttrPtr a = FindAttribute(N(node_), name);
  // An absent attribute is success, so removing twice is harmless.
  if (a == nullptr) return kErrorSuccess;
  // Unlinked and parked in detached instead of freed, so handles to it stay valid until the
  // document goes.
  xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(a));
  static_cast<XmlDocument::Impl*>(owner_.get())
      ->detached.push_back(reinterpret_cast<xmlNodePtr>(a));
  return kErrorSuccess;
}

// Counts children of every kind (text, comments, elements), the same sequence Child indexes.
std::size_t XmlNode::ChildCount() const {
  if (node_ == nullptr) return 0;
  std::size_t count = 0;
  for (xmlNodePtr c = N(node_)->children; c != nullptr; c = c->next) ++count;
  return count;
}

// Walks from the first child; an index past the end gives a null node.
XmlNode XmlNode::Child(std::size_t index) const {
  if (node_ == nullptr) return {};
  for (xmlNodePtr c = N(node_)->children; c != nullptr; c = c->next) {
    if (index-- == 0) return XmlNode(c, owner_);
  }
  return {};
}

// The document node has no parent and gives a null node; the root element's parent is the document
// node.
XmlNode XmlNode::Parent() const {
  if (node_ == nullptr || N(node_)->parent == nullptr) return {};
  return XmlNode(N(node_)->parent, owner_);
}

// created is reset first, so any failure leaves it null; only an element may take children, and
// the new element has no namespace.
Result XmlNode::AppendElement(std::wstring_view name, XmlNode* created) {
  if (created != nullptr) *created = XmlNode();
  if (node_ == nullptr) return kErrorInvalidFunction;
  xmlNodePtr parent = N(node_);
  if (parent->type != XML_ELEMENT_NODE) return kErrorInvalidFunction;
  if (!IsValidXmlName(name)) return kErrorInvalidName;
  xmlNodePtr element = xmlNewDocNode(parent->doc, nullptr, X(WideToUtf8(name)), nullptr);
  if (element == nullptr) return kErrorNotEnoughMemory;
  // The element was never linked on failure, so it is freed here.
  if (xmlAddChild(parent, element) == nullptr) {
    xmlFreeNode(element);
    return kErrorNotEnoughMemory;
  }
  if (created != nullptr) *created = XmlNode(element, owner_);
  return kErrorSuccess;
}

Result XmlNode::Remove() {
  if (node_ == nullptr) return kErrorInvalidFunction;
  xmlNodePtr n = N(node_);
  // xmlUnlinkNode clears parent, so a second Remove through the same handle stops here instead of
  // parking the node twice.
  if (n->type == XML_DOCUMENT_NODE || n->parent == nullptr) return kErrorInvalidFunction;
  xmlUnlinkNode(n);
  static_cast<XmlDocument::Impl*>(owner_.get())->detached.push_back(n);
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------
// XmlDocument

XmlDocument::XmlDocument() {
  InitOnce();
  // An empty version 1.0 document with no root element.
  impl_ = std::make_shared<Impl>(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
}

XmlDocument::~XmlDocument() = default;

Result XmlDocument::LoadBytes(std::string_view bytes, std::string* errorText) {
  return LoadBytes(bytes, XmlLoadProfile::Configuration, errorText);
}

Result XmlDocument::LoadBytes(std::string_view bytes, XmlLoadProfile profile,
                              std::string* errorText) {
  InitOnce();
  // EventRecord selects the smaller size bound, refuses any document type declaration and drops
  // namespaces; any other profile drops white-space-only text.
  const bool eventRecord = profile == XmlLoadProfile::EventRecord;
  SilenceThisThread();
  if (errorText != nullptr) errorText->clear();
  auto fail = [&](const char* text) {
    if (errorText != nullptr) *errorText = text;
    return static_cast<Result>(kErrorInvalidData);
  };
  // kMaxEventRecordBytes applies to event records, kMaxDocumentBytes to everything else.
  if (bytes.size() > (eventRecord ? kMaxEventRecordBytes : kMaxDocumentBytes))
    return fail("document too large");
  // xmlCtxtReadMemory takes an int size, so the static_cast below must not overflow.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("document too large");
  // Entity declarations are refused before any parsing work is spent on them.
  if (bytes.find("<!ENTITY") != std::string_view::npos)
    return fail("entity declarations are not allowed");

  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return kErrorNotEnoughMemory;
  // No network fetches and no error printing; entities are not substituted since none may be
  // declared.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                    nullptr, options);
  if (doc == nullptr || !ctxt->wellFormed) {
    std::string message = "not well-formed";
    if (xmlErrorPtr e = xmlCtxtGetLastError(ctxt); e != nullptr && e->message != nullptr) {
      message = e->message;
      while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
      message += " (line " + std::to_string(e->line) + ")";
    }
    if (doc != nullptr) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    // fail copies the text into errorText before message goes out of scope.
    return fail(message.c_str());
  }
  xmlFreeParserCtxt(ctxt);
  // Catches any declaration the byte search missed, such as one in a UTF-16 text.
  if (DeclaresEntities(doc)) {
    xmlFreeDoc(doc);
    return fail("entity declarations are not allowed");
  }
  if (eventRecord) {
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
      xmlFreeDoc(doc);
      return fail("a document type declaration is not allowed");
    }
    if (xmlNodePtr root = xmlDocGetRootElement(doc)) DropNamespaces(root);
  } else if (xmlNodePtr root = xmlDocGetRootElement(doc)) {
    DropWhiteSpaceText(root);
  }
  // Only a complete load replaces impl_; every failure above leaves the current document in place.
  impl_ = std::make_shared<Impl>(doc);
  return kErrorSuccess;
}

Result XmlDocument::LoadFile(std::wstring_view path, std::string* errorText) {
  if (errorText != nullptr) errorText->clear();
  std::string bytes;
  // A regular file only: a FIFO under the name would hold the reader.
  Result r = ReadRegularFileBytes(path, bytes, kMaxDocumentBytes);
  if (r == kErrorMoreData) {
    if (errorText != nullptr) *errorText = "document too large";
    return kErrorInvalidData;
  }
  if (r != kErrorSuccess) {
    if (errorText != nullptr) *errorText = "cannot read the file";
    return r;
  }
  // Files always load with the Configuration profile.
  return LoadBytes(bytes, errorText);
}

Result XmlDocument::SaveBytes(std::string& out) const {
  out.clear();
  xmlChar* memory = nullptr;
  int size = 0;
  // Keeps the encoding declared when the document was read; a document made here has none and is
  // saved in UTF-8.
  const char* encoding = impl_->doc->encoding != nullptr
                             ? reinterpret_cast<const char*>(impl_->doc->encoding)
                             : "UTF-8";
  // Indentation is added only when no element preserves space; otherwise it would become text
  // inside that element.
  const int format = PreservesSpaceAnywhere(xmlDocGetRootElement(impl_->doc)) ? 0 : 1;
  xmlDocDumpFormatMemoryEnc(impl_->doc, &memory, &size, encoding, format);
  // A declared encoding that hides the "<?xml" start from a parser (UTF-7)
  // or cannot spell a name of the document (ASCII, ISO-8859-1, ...) would
  // make the saved document unreadable: such a document is saved in UTF-8.
  if (memory != nullptr && xmlStrcasecmp(BAD_CAST encoding, BAD_CAST "UTF-8") != 0 &&
      !IsWellFormed(memory, size)) {
    xmlFree(memory);
    memory = nullptr;
    xmlDocDumpFormatMemoryEnc(impl_->doc, &memory, &size, "UTF-8", format);
  }
  // No output, or a negative size, means the dump failed.
  if (memory == nullptr || size < 0) return kErrorWriteFault;
  out.assign(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
  xmlFree(memory);
  return kErrorSuccess;
}

Result XmlDocument::SaveFile(std::wstring_view path) const {
  // An empty path is refused before any bytes are made.
  if (path.empty()) return kErrorInvalidParameter;
  std::string bytes;
  if (Result r = SaveBytes(bytes); r != kErrorSuccess) return r;
  return WriteFileAtomically(path, bytes);
}

XmlNode XmlDocument::DocumentElement() const {
  xmlNodePtr root = xmlDocGetRootElement(impl_->doc);
  return root == nullptr ? XmlNode() : XmlNode(root, impl_);
}

// A document has one root element: a second is refused with kErrorAlreadyExists and created left
// null.
Result XmlDocument::CreateDocumentElement(std::wstring_view name, XmlNode* created) {
  if (created != nullptr) *created = XmlNode();
  if (xmlDocGetRootElement(impl_->doc) != nullptr) return kErrorAlreadyExists;
  if (!IsValidXmlName(name)) return kErrorInvalidName;
  xmlNodePtr element = xmlNewDocNode(impl_->doc, nullptr, X(WideToUtf8(name)), nullptr);
  if (element == nullptr) return kErrorNotEnoughMemory;
  xmlDocSetRootElement(impl_->doc, element);
  if (created != nullptr) *created = XmlNode(element, impl_);
  return kErrorSuccess;
}

// Returns the first node of the result in document order, or a null node for an empty pattern, an
// evaluation error, or a result that is not a node set, such as "count(//a)".
XmlNode XmlDocument::SelectSingleNode(std::wstring_view pattern) const {
  if (pattern.empty()) return {};
  SilenceThisThread();
  std::string xpath = XslPatternToXPath(pattern);
  // One context serves all calls on this document, so its creation, reset and use are all done
  // under the lock.
  MutexLock lock(impl_->xpathMutex);
  xmlXPathContextPtr& context = impl_->xpath;
  if (context == nullptr) {
    context = xmlXPathNewContext(impl_->doc);
    if (context == nullptr) return {};
    context->error = IgnoreStructured;
  }
  // Every evaluation starts from the document node, whatever the last one left there.
  context->node = reinterpret_cast<xmlNodePtr>(impl_->doc);
  // What an evaluation may leave behind (on an error too) starts afresh.
  context->contextSize = -1;
  context->proximityPosition = -1;
  context->depth = 0;
  context->opCount = 0;
  xmlXPathObjectPtr result = xmlXPathEvalExpression(X(xpath), context);
  XmlNode found;
  if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr &&
      result->nodesetval->nodeNr > 0 &&
      result->nodesetval->nodeTab[0]->type != XML_NAMESPACE_DECL) {
    found = XmlNode(result->nodesetval->nodeTab[0], impl_);
  }
  // The node found stays valid after the result is freed, since it points into the tree.
  if (result != nullptr) xmlXPathFreeObject(result);
  return found;
}

}  // namespace vexa::platform
