// wevtapi.so: the machine's event log, read through the eleven calls of
// wevtapi/winevt.h over the event store.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "event_filter.h"
#include "event_store.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/types.h"
#include "wevtapi/winevt.h"

// Exports each marked function under its unmangled C name with default visibility, so it stays
// visible from the shared object even when the rest of the build hides symbols by default.
#define WEVTAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vexa::evtlog::EventRecord;
using vexa::evtlog::EventStore;
using vexa::evtlog::Publisher;
namespace vp = vexa::platform;

// Caps the UTF-8 size of a structured query before libxml2 sees it.
constexpr std::size_t kMaxQueryBytes = 64 * 1024;
constexpr std::size_t kMaxBookmarkBytes = 64 * 1024;
// The only value path EvtCreateRenderContext accepts, compared exactly and case-sensitively.
constexpr wchar_t kProviderNamePath[] = L"Event/System/Provider/@Name";
// Written as the xmlns of every rendered Event element.
constexpr char kEventNamespace[] = "urn:vexalis:event";

// ---------------------------------------------------------------------------
// Handles

struct Handle {
  // Each API function checks the kind through Lookup, so a handle of one kind passed where another
  // is expected fails as an invalid handle instead of being cast.
  enum class Kind { ResultSet, Event, Bookmark, RenderContext, Publisher };
  explicit Handle(Kind k) : kind(k) {}
  virtual ~Handle() = default;
  const Kind kind;
};

// One query's results, fixed when EvtQuery runs: later writes to the store do not show up in it.
struct ResultSet : Handle {
  ResultSet() : Handle(Kind::ResultSet) {}
  std::vector<std::shared_ptr<const EventRecord>> events;  // writing order
  // Index of the event the next EvtNext hands out; EvtSeek sets it, and it equals events.size() at
  // the end.
  std::size_t position = 0;
  // Parallel to statuses: one entry per distinct channel path named by the query, matched
  // case-insensitively by NoteStatus, with 0 or the error that selection met.
  std::vector<std::wstring> names;
  std::vector<std::uint32_t> statuses;
  // Events already handed out by EvtNext; together with failAfter it decides when the injected
  // failError starts.
  unsigned long returned = 0;
  unsigned long failAfter = ULONG_MAX;
  EVT_DWORD failError = 0;
};

struct EventHandle : Handle {
  explicit EventHandle(std::shared_ptr<const EventRecord> e)
      : Handle(Kind::Event), event(std::move(e)) {}
  // Shared with the ResultSet, so an event handle stays usable after its result set is closed.
  std::shared_ptr<const EventRecord> event;
  // The XML that EvtFormatMessage last rendered and the serial of the
  // publisher handle it used: the call after a size probe copies it out.
  std::uint64_t formattedWith = 0;
  std::wstring formatted;
};

struct BookmarkHandle : Handle {
  BookmarkHandle() : Handle(Kind::Bookmark) {}
  struct Entry {
    std::string channel;
    std::uint64_t recordId;
  };
  std::vector<Entry> entries;
  // Index into entries of the current bookmark; SIZE_MAX means none, so RenderBookmark marks no
  // entry.
  std::size_t current = SIZE_MAX;
};

struct RenderContext : Handle {
  RenderContext() : Handle(Kind::RenderContext) {}
};

struct PublisherHandle : Handle {
  PublisherHandle() : Handle(Kind::Publisher) {}
  Publisher publisher;
  // Unique for the life of the process: an address may be reused, a serial never.
  const std::uint64_t serial = NextSerial();

 private:
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
  }
};

// Guards the handle registry and all fault-injection state; g_store is reached only through Store,
// whose callers hold it.
vp::Mutex g_mutex;
// Every live handle the library has handed out; a pointer that is not a key here is rejected, so a
// closed or foreign handle is never dereferenced.
std::set<Handle*> g_handles VEXA_GUARDED_BY(g_mutex);
// Error to fail a call with, keyed by the names VexaEvtSetFault accepts; a missing key means no
// injected failure.
std::map<std::string, EVT_DWORD> g_faults VEXA_GUARDED_BY(g_mutex);
// Template copied into each new ResultSet by EvtQuery; ULONG_MAX with error 0 means no injected
// failure.
unsigned long g_nextFailAfter VEXA_GUARDED_BY(g_mutex) = ULONG_MAX;
EVT_DWORD g_nextFailError VEXA_GUARDED_BY(g_mutex) = 0;
VexaEvtPublisherHook g_publisherHook VEXA_GUARDED_BY(g_mutex) = nullptr;
void* g_publisherHookContext VEXA_GUARDED_BY(g_mutex) = nullptr;
std::unique_ptr<EventStore> g_store;

// The Handle pointer itself is the opaque EVT_HANDLE given to the caller.
EVT_HANDLE Register(Handle* h) {
  vp::MutexLock lock(g_mutex);
  g_handles.insert(h);
  return h;
}

// Returns null when the handle is unknown or of a different kind; the pointer is returned after
// the lock is released.
template <typename T>
T* Lookup(EVT_HANDLE h, Handle::Kind kind) {
  vp::MutexLock lock(g_mutex);
  auto it = g_handles.find(static_cast<Handle*>(h));
  if (it == g_handles.end() || (*it)->kind != kind) return nullptr;
  return static_cast<T*>(*it);
}

// Returns the injected error for a call name, or 0 when none is set.
EVT_DWORD Fault(const char* call) {
  vp::MutexLock lock(g_mutex);
  auto it = g_faults.find(call);
  return it == g_faults.end() ? 0 : it->second;
}

// Sets the thread's last error and returns the failure value, so each error path is a single
// return.
template <typename R>
R Fail(EVT_DWORD error, R result) {
  vp::SetLastError(error);
  return result;
}

// The store of the current machine root, opened once and reopened when the
// root changes. Caller holds g_mutex.
EventStore* Store(EVT_DWORD& error) {
  // A changed machine root gives a different default path, so the old store is dropped and the new
  // one opened below.
  if (g_store != nullptr && g_store->Path() != EventStore::DefaultPath()) g_store.reset();
  if (g_store == nullptr) {
    error = EventStore::Open(g_store);
    if (error != 0) return nullptr;
  }
  return g_store.get();
}

// A null wide string becomes an empty UTF-8 string.
std::string Narrow(const wchar_t* s) { return s == nullptr ? std::string() : vp::WideToUtf8(s); }

// Characters XML 1.0 cannot hold become U+FFFD.
std::string XmlSafe(const std::string& utf8) {
  // Printable ASCII, tabs and line ends: nothing to replace.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
      })) {
    return utf8;
  }
  // Control characters other than tab, LF and CR, the surrogate range D800–DFFF and FFFE/FFFF are
  // each replaced by U+FFFD.
  std::wstring w = vp::Utf8ToWide(utf8);
  for (wchar_t& c : w) {
    const auto u = static_cast<char32_t>(c);
    const bool ok = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
                    (u >= 0xE000 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0x10FFFF);
    if (!ok) c = 0xFFFD;
  }
  return vp::WideToUtf8(w);
}

// ---------------------------------------------------------------------------
// Queries

struct Selection {
  // The channel to read; taken from the Query's Path when the element has none.
  std::string path;
  // The element's text content, later given to ParseEventFilter.
  std::string xpath;
  bool suppress;
};

// Parses `<QueryList><Query Path=..><Select Path=..>..</Select>...`; false for
// anything else.
bool ParseStructuredQuery(const std::string& text, std::vector<std::vector<Selection>>& queries) {
  // Any "<!" (DOCTYPE, entity declarations, comments, CDATA) rejects the text before parsing, and
  // NONET keeps libxml2 off the network.
  if (text.size() > kMaxQueryBytes || text.find("<!") != std::string::npos) return false;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  auto attr = [](xmlNodePtr n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string s = v == nullptr ? std::string() : reinterpret_cast<const char*>(v);
    xmlFree(v);
    return s;
  };
  auto is = [](xmlNodePtr n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
  };
  bool ok = true;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr || !is(root, "QueryList")) ok = false;
  // Text and comment nodes between elements are skipped; any element other than Query fails the
  // whole list.
  for (xmlNodePtr q = ok ? root->children : nullptr; q != nullptr && ok; q = q->next) {
    if (q->type != XML_ELEMENT_NODE) continue;
    if (!is(q, "Query")) {
      ok = false;
      break;
    }
    const std::string queryPath = attr(q, "Path");
    std::vector<Selection> selections;
    for (xmlNodePtr s = q->children; s != nullptr; s = s->next) {
      if (s->type != XML_ELEMENT_NODE) continue;
      // Only Select and Suppress may appear inside a Query; anything else ends parsing with false.
      if (!is(s, "Select") && !is(s, "Suppress")) {
        ok = false;
        break;
      }
      Selection sel;
      sel.path = attr(s, "Path");
      if (sel.path.empty()) sel.path = queryPath;
      xmlChar* content = xmlNodeGetContent(s);
      sel.xpath = content == nullptr ? std::string() : reinterpret_cast<const char*>(content);
      xmlFree(content);
      sel.suppress = is(s, "Suppress");
      // A selection with no path of its own and none inherited from its Query cannot name a
      // channel, so the query is invalid.
      if (sel.path.empty()) {
        ok = false;
        break;
      }
      selections.push_back(std::move(sel));
    }
    // A Query with no selections still adds an empty list; it selects nothing.
    queries.push_back(std::move(selections));
  }
  xmlFreeDoc(doc);
  return ok && !queries.empty();
}

// The first error reported for a path is kept: a 0 entry is overwritten by a later error, while an
// error entry is never reset to 0.
void NoteStatus(ResultSet& set, const std::string& path, std::uint32_t status) {
  const std::wstring name = vp::Utf8ToWide(path);
  for (std::size_t i = 0; i < set.names.size(); ++i) {
    if (vp::EqualsNoCase(set.names[i], name)) {
      if (set.statuses[i] == 0) set.statuses[i] = status;
      return;
    }
  }
  set.names.push_back(name);
  set.statuses.push_back(status);
}

// Fills `set` from the store. Returns 0 or the error that fails the query.
EVT_DWORD RunQuery(EventStore& store, const std::string& text, bool tolerate, ResultSet& set) {
  // Keyed by the lower-cased stored name, so "System" and "system" in one query load the channel
  // once; std::map keeps each vector in place, so pointers into it stay valid as later channels
  // load.
  std::map<std::string, std::vector<EventRecord>> channels;  // loaded once per channel
  auto load = [&](const std::string& path, const std::vector<EventRecord>*& out) -> EVT_DWORD {
    std::string stored;
    if (!store.ChannelExists(path, &stored)) return ERROR_EVT_CHANNEL_NOT_FOUND;
    auto it = channels.find(vp::WideToUtf8(vp::ToLower(vp::Utf8ToWide(stored))));
    if (it == channels.end()) {
      std::vector<EventRecord> events;
      if (EVT_DWORD r = store.LoadChannel(stored, events); r != 0) return r;
      it = channels.emplace(vp::WideToUtf8(vp::ToLower(vp::Utf8ToWide(stored))), std::move(events))
               .first;
    }
    out = &it->second;
    return 0;
  };

  std::map<std::int64_t, std::shared_ptr<const EventRecord>> selected;  // by writing order
  // Text whose first non-blank character is not '<' is taken as a bare channel name and returns
  // every event in that channel.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Empty or all-whitespace text is an invalid query.
  if (first == std::string::npos) return ERROR_EVT_INVALID_QUERY;
  if (text[first] != '<') {
    const std::vector<EventRecord>* events = nullptr;
    if (EVT_DWORD r = load(text, events); r != 0) return r;
    NoteStatus(set, text, 0);
    for (const EventRecord& e : *events) set.events.push_back(std::make_shared<EventRecord>(e));
    return 0;
  }
  std::vector<std::vector<Selection>> queries;
  if (!ParseStructuredQuery(text, queries)) return ERROR_EVT_INVALID_QUERY;
  // Taken once so every time-relative filter in the query is measured from the same instant.
  const std::int64_t now = vexa::evtlog::CurrentSystemTime();
  for (const std::vector<Selection>& query : queries) {
    std::map<std::int64_t, const EventRecord*> chosen;
    // Suppressions run after all selections of the same Query, so a Suppress removes an event
    // regardless of where it appears among the Selects.
    for (int pass = 0; pass < 2; ++pass) {  // selections first, then suppressions
      for (const Selection& sel : query) {
        if (sel.suppress != (pass == 1)) continue;
        const std::vector<EventRecord>* events = nullptr;
        EVT_DWORD status = load(sel.path, events);
        vexa::evtlog::EventFilter filter;
        if (status == 0 && !vexa::evtlog::ParseEventFilter(sel.xpath, filter))
          status = ERROR_EVT_INVALID_QUERY;
        // Only an unknown channel and a bad XPath are tolerated under EvtQueryTolerateQueryErrors;
        // the selection is skipped with its status noted, while any other load error still fails
        // the query.
        if (status == ERROR_EVT_CHANNEL_NOT_FOUND || status == ERROR_EVT_INVALID_QUERY) {
          if (!tolerate) return status;
          NoteStatus(set, sel.path, status);
          continue;
        }
        if (status != 0) return status;
        NoteStatus(set, sel.path, 0);
        for (const EventRecord& e : *events) {
          if (!filter(e, now)) continue;
          if (sel.suppress) {
            chosen.erase(e.sequence);
          } else {
            // Keyed by sequence, so an event matched by two Selects of one Query is chosen once.
            chosen[e.sequence] = &e;
          }
        }
      }
    }
    // The union over Queries, again keyed by sequence: an event chosen by two Queries appears
    // once, and the result comes out in writing order across channels.
    for (const auto& [seq, e] : chosen) {
      if (selected.count(seq) == 0) selected[seq] = std::make_shared<EventRecord>(*e);
    }
  }
  for (auto& [seq, e] : selected) set.events.push_back(std::move(e));
  return 0;
}

// ---------------------------------------------------------------------------
// Bookmarks

bool ParseBookmark(const std::string& text, BookmarkHandle& out) {
  // Same size cap and "<!" rejection as structured queries.
  if (text.size() > kMaxBookmarkBytes || text.find("<!") != std::string::npos) return false;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  bool ok = true;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "BookmarkList") != 0) ok = false;
  for (xmlNodePtr b = ok ? root->children : nullptr; b != nullptr && ok; b = b->next) {
    if (b->type == XML_TEXT_NODE || b->type == XML_COMMENT_NODE) continue;
    if (b->type != XML_ELEMENT_NODE || xmlStrcmp(b->name, BAD_CAST "Bookmark") != 0) {
      ok = false;
      break;
    }
    xmlChar* channel = xmlGetProp(b, BAD_CAST "Channel");
    xmlChar* record = xmlGetProp(b, BAD_CAST "RecordId");
    xmlChar* current = xmlGetProp(b, BAD_CAST "IsCurrent");
    std::uint64_t id = 0;
    // Both Channel and RecordId must be present and non-empty; a failed bookmark stops the loop,
    // and the attributes are still freed below.
    ok = channel != nullptr && record != nullptr && *channel != 0 && *record != 0;
    for (const xmlChar* p = record; ok && *p != 0; ++p) {
      // Rejects any non-digit and any value above 2^64−1: the check ensures id*10+digit fits, e.g.
      // id 1844674407370955161 with digit 6 is refused because it exceeds
      // (18446744073709551615−6)/10 = 1844674407370955160.
      if (*p < '0' || *p > '9' || id > (UINT64_MAX - (*p - '0')) / 10) {
        ok = false;
      } else {
        id = id * 10 + (*p - '0');
      }
    }
    if (ok) {
      out.entries.push_back({reinterpret_cast<const char*>(channel), id});
      // Only the exact value "true" marks an entry; when several do, the last one wins.
      if (current != nullptr && xmlStrcmp(current, BAD_CAST "true") == 0)
        out.current = out.entries.size() - 1;
    }
    xmlFree(channel);
    xmlFree(record);
    xmlFree(current);
  }
  xmlFreeDoc(doc);
  return ok;
}

// Escapes all five XML specials, so the result is valid inside either quote style and as element
// text.
std::string XmlAttributeText(const std::string& s) {
  std::string out;
  for (char c : XmlSafe(s)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Attributes use single quotes with CRLF line breaks; ParseBookmark reads this form back.
std::string RenderBookmark(const BookmarkHandle& b) {
  std::string xml = "<BookmarkList>\r\n";
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    xml += "  <Bookmark Channel='" + XmlAttributeText(b.entries[i].channel) + "' RecordId='" +
           std::to_string(b.entries[i].recordId) + "'" +
           (i == b.current ? " IsCurrent='true'" : "") + "/>\r\n";
  }
  xml += "</BookmarkList>";
  return xml;
}

// ---------------------------------------------------------------------------
// Event XML

std::string FormatMessageText(const std::string& text, const EventRecord& e) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' followed by a digit 1–9 starts an insert; "%0", "%%" and a trailing '%' are copied as
    // written.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      // Consumes every following digit, so "%12" is insert 12, not insert 1 then "2"; digits left
      // over once n reaches 100000 are copied as text.
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' && n < 100000) {
        n = n * 10 + static_cast<std::size_t>(text[j] - '0');
        ++j;
      }
      // An insert with no matching data item, e.g. "%4" with three items, produces nothing;
      // otherwise the value of the n-th name/value pair is used.
      if (n >= 1 && n <= e.data.size()) out += e.data[n - 1].second;
      i = j - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* LevelName(std::uint32_t level) {
  switch (level) {
    case 1:
      return "Critical";
    case 2:
      return "Error";
    case 3:
      return "Warning";
    case 4:
      return "Information";
    case 5:
      return "Verbose";
    default:
      // Levels outside 1–5 render an empty level name.
      return "";
  }
}

bool RenderEventXml(const EventRecord& e, const Publisher& p, const std::string& message,
                    std::string& out) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buffer, 0);
  if (w == nullptr) {
    xmlBufferFree(buffer);
    return false;
  }
  // The string from XmlSafe is a temporary that lives until the end of the writer call's full
  // expression, so the pointer returned here is valid for that call.
  auto X = [](const std::string& s) { return BAD_CAST s.c_str(); };
  auto element = [&](const char* name, const std::string& text) {
    return xmlTextWriterWriteElement(w, BAD_CAST name, X(XmlSafe(text)));
  };
  auto attribute = [&](const char* name, const std::string& text) {
    return xmlTextWriterWriteAttribute(w, BAD_CAST name, X(XmlSafe(text)));
  };
  int rc = 0;
  // Keeps the last negative libxml2 result, so any failed write makes the whole render fail while
  // the remaining calls still run.
  auto check = [&](int r) {
    if (r < 0) rc = r;
  };
  check(xmlTextWriterStartElement(w, BAD_CAST "Event"));
  check(xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns", BAD_CAST kEventNamespace));
  check(xmlTextWriterStartElement(w, BAD_CAST "System"));
  check(xmlTextWriterStartElement(w, BAD_CAST "Provider"));
  check(attribute("Name", e.provider));
  check(attribute("Guid", p.guid));
  check(xmlTextWriterEndElement(w));
  check(element("EventID", std::to_string(e.eventId)));
  check(element("Version", "0"));
  check(element("Level", std::to_string(e.level)));
  check(element("Task", std::to_string(e.task)));
  check(element("Opcode", std::to_string(e.opcode)));
  char keywords[32];
  // Keywords are written as lowercase hex with a 0x prefix, e.g. 0x8000000000000000.
  std::snprintf(keywords, sizeof keywords, "0x%llx", static_cast<unsigned long long>(e.keywords));
  check(element("Keywords", keywords));
  if (e.hasTime) {
    check(xmlTextWriterStartElement(w, BAD_CAST "TimeCreated"));
    check(attribute("SystemTime", vexa::evtlog::FormatSystemTime(e.time)));
    check(xmlTextWriterEndElement(w));
  }
  check(element("EventRecordID", std::to_string(e.recordId)));
  check(element("Channel", e.channel));
  check(element("Computer", e.computer));
  if (!e.userId.empty()) {
    check(xmlTextWriterStartElement(w, BAD_CAST "Security"));
    check(attribute("UserID", e.userId));
    check(xmlTextWriterEndElement(w));
  }
  check(xmlTextWriterEndElement(w));  // System
  check(xmlTextWriterStartElement(w, BAD_CAST "EventData"));
  for (const auto& [name, value] : e.data) {
    check(xmlTextWriterStartElement(w, BAD_CAST "Data"));
    check(attribute("Name", name));
    check(xmlTextWriterWriteString(w, X(XmlSafe(value))));
    check(xmlTextWriterEndElement(w));
  }
  check(xmlTextWriterEndElement(w));  // EventData
  check(xmlTextWriterStartElement(w, BAD_CAST "RenderingInfo"));
  check(attribute("Culture", "en-US"));
  check(element("Message", message));
  check(element("Level", LevelName(e.level)));
  check(element("Provider", e.provider));
  check(xmlTextWriterEndElement(w));  // RenderingInfo
  check(xmlTextWriterEndElement(w));  // Event
  check(xmlTextWriterEndDocument(w));
  xmlFreeTextWriter(w);
  // On failure `out` is left untouched.
  if (rc >= 0)
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
               static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return rc >= 0;
}

// Copies wide text with its terminator into a buffer of `capacity` units of
// `unit` bytes; false (last error 122) when it does not fit.
bool CopyOut(const std::wstring& text, EVT_DWORD capacity, void* buffer, EVT_DWORD* used) {
  // Counts wide characters, including the terminator: "abc" needs 4.
  const std::size_t need = text.size() + 1;
  // The needed size is reported even when the copy fails, so a caller can probe with a null buffer
  // and then retry.
  if (used != nullptr) *used = static_cast<EVT_DWORD>(need);
  if (buffer == nullptr || capacity < need) return false;
  std::memcpy(buffer, text.c_str(), need * sizeof(wchar_t));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports

WEVTAPI_EXPORT EVT_HANDLE EvtQuery(EVT_HANDLE session, const wchar_t* path, const wchar_t* query,
                                   EVT_DWORD flags) {
  // Only the local machine (null session) is served, and reading from an exported log file is
  // refused.
  if (session != nullptr || query == nullptr || (flags & EvtQueryFilePath) != 0)
    return Fail(vp::kErrorInvalidParameter, EVT_HANDLE{nullptr});
  std::string text = Narrow(query);
  if (path != nullptr && *path != 0) {
    // A path and an XPath: the same as a one-selection structured query.
    text = "<QueryList><Query Path='" + XmlAttributeText(Narrow(path)) + "'><Select>" +
           XmlAttributeText(text) + "</Select></Query></QueryList>";
  }
  auto set = std::make_unique<ResultSet>();
  {
    // The lock is held for the whole read, because g_store and its read transaction are shared by
    // all threads.
    vp::MutexLock lock(g_mutex);
    EVT_DWORD error = 0;
    EventStore* store = Store(error);
    if (store == nullptr) return Fail(error, EVT_HANDLE{nullptr});
    if (EVT_DWORD r = store->BeginRead(); r != 0) return Fail(r, EVT_HANDLE{nullptr});
    error = RunQuery(*store, text, (flags & EvtQueryTolerateQueryErrors) != 0, *set);
    // Ends the read transaction before the error check, so it closes whether or not the query
    // succeeded.
    store->EndRead();
    if (error != 0) return Fail(error, EVT_HANDLE{nullptr});
    // The pending injected failure is copied into the set, so changing it later affects only
    // queries opened afterwards.
    set->failAfter = g_nextFailAfter;
    set->failError = g_nextFailError;
  }
  // Ownership passes to the registry only on success; on every earlier return the unique_ptr frees
  // the set.
  return Register(set.release());
}

WEVTAPI_EXPORT EVT_BOOL EvtClose(EVT_HANDLE object) {
  Handle* h = static_cast<Handle*>(object);
  {
    vp::MutexLock lock(g_mutex);
    // Removing from the registry before deleting means a second close of the same handle fails
    // instead of freeing it twice.
    if (g_handles.erase(h) == 0) return Fail(vp::kErrorInvalidHandle, 0);
  }
  delete h;
  return 1;
}

WEVTAPI_EXPORT EVT_BOOL EvtGetQueryInfo(EVT_HANDLE queryOrResults, int propertyId,
                                        EVT_DWORD bufferSize, EVT_VARIANT* buffer,
                                        EVT_DWORD* bufferUsed) {
  ResultSet* set = Lookup<ResultSet>(queryOrResults, Handle::Kind::ResultSet);
  if (set == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
  if (EVT_DWORD f = Fault("EvtGetQueryInfo"); f != 0) return Fail(f, 0);
  const std::size_t n = set->names.size();
  // The buffer holds the variant, then for names an array of pointers followed by the strings;
  // e.g. "System" and "Application" need sizeof(EVT_VARIANT) + 2 pointers + (7+12) wide
  // characters.
  std::size_t need = sizeof(EVT_VARIANT);
  if (propertyId == EvtQueryNames) {
    need += n * sizeof(wchar_t*);
    for (const std::wstring& s : set->names) need += (s.size() + 1) * sizeof(wchar_t);
  } else if (propertyId == EvtQueryStatuses) {
    need += n * sizeof(std::uint32_t);
  } else {
    return Fail(vp::kErrorInvalidParameter, 0);
  }
  if (bufferUsed != nullptr) *bufferUsed = static_cast<EVT_DWORD>(need);
  // bufferUsed is set before this check, so a probe with a null buffer learns the size.
  if (buffer == nullptr || bufferSize < need) return Fail(vp::kErrorInsufficientBuffer, 0);
  auto* base = reinterpret_cast<unsigned char*>(buffer);
  buffer->Count = static_cast<EVT_DWORD>(n);
  if (propertyId == EvtQueryNames) {
    buffer->Type = EvtVarTypeString | EVT_VARIANT_TYPE_ARRAY;
    auto** pointers = reinterpret_cast<const wchar_t**>(base + sizeof(EVT_VARIANT));
    auto* text = reinterpret_cast<wchar_t*>(base + sizeof(EVT_VARIANT) + n * sizeof(wchar_t*));
    for (std::size_t i = 0; i < n; ++i) {
      pointers[i] = text;
      std::memcpy(text, set->names[i].c_str(), (set->names[i].size() + 1) * sizeof(wchar_t));
      text += set->names[i].size() + 1;
    }
    // The pointers refer into the caller's own buffer, so the result stays valid for as long as
    // that buffer does.
    buffer->StringArr = pointers;
  } else {
    buffer->Type = EvtVarTypeUInt32 | EVT_VARIANT_TYPE_ARRAY;
    auto* values = reinterpret_cast<std::uint32_t*>(base + sizeof(EVT_VARIANT));
    for (std::size_t i = 0; i < n; ++i) values[i] = set->statuses[i];
    buffer->UInt32Arr = values;
  }
  return 1;
}

WEVTAPI_EXPORT EVT_BOOL EvtSeek(EVT_HANDLE resultSet, std::int64_t position, EVT_HANDLE bookmark,
                                EVT_DWORD timeout, EVT_DWORD flags) {
  ResultSet* set = Lookup<ResultSet>(resultSet, Handle::Kind::ResultSet);
  if (set == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
  const auto n = static_cast<std::int64_t>(set->events.size());
  std::int64_t base = 0;
  // Only the low 16 bits pick the origin; other bits of flags do not change the result.
  switch (flags & 0xffff) {
    case EvtSeekRelativeToFirst:
      base = 0;
      break;
    case EvtSeekRelativeToLast:
      // There is no last event to seek from in an empty set.
      if (n == 0) return Fail(vp::kErrorNoMoreItems, 0);
      base = n - 1;
      break;
    case EvtSeekRelativeToCurrent:
      base = static_cast<std::int64_t>(set->position);
      break;
    case EvtSeekRelativeToBookmark: {
      BookmarkHandle* b = Lookup<BookmarkHandle>(bookmark, Handle::Kind::Bookmark);
      if (b == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
      // Starts at −1 and ends at the last event whose channel matches a bookmark entry
      // case-insensitively with a record id at or below it; e.g. record ids 5, 7, 9 and a bookmark
      // at 7 give base 1, so position 1 moves to the event after it.
      base = -1;
      for (std::int64_t i = 0; i < n; ++i) {
        const EventRecord& e = *set->events[static_cast<std::size_t>(i)];
        for (const BookmarkHandle::Entry& entry : b->entries) {
          if (vp::EqualsNoCase(std::string_view(entry.channel), std::string_view(e.channel)) &&
              e.recordId <= entry.recordId) {
            base = i;
          }
        }
      }
      break;
    }
    default:
      return Fail(vp::kErrorInvalidParameter, 0);
  }
  std::int64_t target;
  // On overflow the target goes to the start or the end depending on the direction of the offset.
  if (__builtin_add_overflow(base, position, &target)) target = position < 0 ? 0 : n;
  // Clamped to [0, n]; n means the end, where EvtNext reports ERROR_NO_MORE_ITEMS.
  set->position = static_cast<std::size_t>(std::clamp<std::int64_t>(target, 0, n));
  return 1;
}

WEVTAPI_EXPORT EVT_BOOL EvtNext(EVT_HANDLE resultSet, EVT_DWORD eventsSize, EVT_HANDLE* events,
                                EVT_DWORD timeout, EVT_DWORD flags, EVT_DWORD* returned) {
  // Reset first, so every failing return reports zero events.
  if (returned != nullptr) *returned = 0;
  ResultSet* set = Lookup<ResultSet>(resultSet, Handle::Kind::ResultSet);
  if (set == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
  if (events == nullptr || returned == nullptr || eventsSize == 0)
    return Fail(vp::kErrorInvalidParameter, 0);
  // Once the injected limit is reached, every later call fails with the injected error.
  if (set->failError != 0 && set->returned >= set->failAfter) return Fail(set->failError, 0);
  EVT_DWORD count = 0;
  while (count < eventsSize && set->position < set->events.size()) {
    // The limit can fall inside a batch: with failAfter 2 and room for 5, the call returns two
    // events successfully and the next call fails.
    if (set->failError != 0 && set->returned >= set->failAfter) break;
    // Each event gets its own handle, which the caller must close separately from the result set.
    events[count++] = Register(new EventHandle(set->events[set->position++]));
    ++set->returned;
  }
  *returned = count;
  if (count == 0) return Fail(vp::kErrorNoMoreItems, 0);
  return 1;
}

WEVTAPI_EXPORT EVT_HANDLE EvtCreateBookmark(const wchar_t* bookmarkXml) {
  if (EVT_DWORD f = Fault("EvtCreateBookmark"); f != 0) return Fail(f, EVT_HANDLE{nullptr});
  auto b = std::make_unique<BookmarkHandle>();
  // A null XML gives an empty bookmark with no current entry.
  if (bookmarkXml != nullptr) {
    // Checks the length in wide characters before converting; ParseBookmark checks the UTF-8 byte
    // size again.
    if (std::wcslen(bookmarkXml) > kMaxBookmarkBytes || !ParseBookmark(Narrow(bookmarkXml), *b)) {
      return Fail(vp::kErrorInvalidParameter, EVT_HANDLE{nullptr});
    }
  }
  return Register(b.release());
}

WEVTAPI_EXPORT EVT_BOOL EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event) {
  BookmarkHandle* b = Lookup<BookmarkHandle>(bookmark, Handle::Kind::Bookmark);
  EventHandle* e = Lookup<EventHandle>(event, Handle::Kind::Event);
  if (b == nullptr || e == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
  if (EVT_DWORD f = Fault("EvtUpdateBookmark"); f != 0) return Fail(f, 0);
  // The first entry with a case-insensitively matching channel takes the event's record id, even a
  // lower one, and becomes current; an unseen channel is appended.
  for (std::size_t i = 0; i < b->entries.size(); ++i) {
    if (vp::EqualsNoCase(std::string_view(b->entries[i].channel),
                         std::string_view(e->event->channel))) {
      b->entries[i].recordId = e->event->recordId;
      b->current = i;
      return 1;
    }
  }
  b->entries.push_back({e->event->channel, e->event->recordId});
  b->current = b->entries.size() - 1;
  return 1;
}

WEVTAPI_EXPORT EVT_BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, EVT_DWORD flags,
                                  EVT_DWORD bufferSize, void* buffer, EVT_DWORD* bufferUsed,
                                  EVT_DWORD* propertyCount) {
  if (bufferUsed != nullptr) *bufferUsed = 0;
  if (propertyCount != nullptr) *propertyCount = 0;
  if (flags == EvtRenderBookmark) {
    BookmarkHandle* b = Lookup<BookmarkHandle>(fragment, Handle::Kind::Bookmark);
    if (b == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
    if (EVT_DWORD f = Fault("EvtRender:bookmark"); f != 0) return Fail(f, 0);
    EVT_DWORD units = 0;
    const bool ok =
        CopyOut(vp::Utf8ToWide(RenderBookmark(*b)), bufferSize / sizeof(wchar_t), buffer, &units);
    if (bufferUsed != nullptr) *bufferUsed = units * sizeof(wchar_t);
    return ok ? 1 : Fail(vp::kErrorInsufficientBuffer, 0);
  }
  // Apart from bookmarks, only value rendering through a render context is served.
  if (flags != EvtRenderEventValues) return Fail(vp::kErrorInvalidParameter, 0);
  if (Lookup<RenderContext>(context, Handle::Kind::RenderContext) == nullptr)
    return Fail(vp::kErrorInvalidHandle, 0);
  EventHandle* e = Lookup<EventHandle>(fragment, Handle::Kind::Event);
  if (e == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
  if (EVT_DWORD f = Fault("EvtRender:values"); f != 0) return Fail(f, 0);
  const std::wstring name = vp::Utf8ToWide(e->event->provider);
  // One variant plus the provider name and its terminator, or the variant alone when the event has
  // no provider.
  const std::size_t need =
      sizeof(EVT_VARIANT) + (e->event->hasProvider ? (name.size() + 1) * sizeof(wchar_t) : 0);
  if (bufferUsed != nullptr) *bufferUsed = static_cast<EVT_DWORD>(need);
  // One property is reported even when the buffer is too small.
  if (propertyCount != nullptr) *propertyCount = 1;
  if (buffer == nullptr || bufferSize < need) return Fail(vp::kErrorInsufficientBuffer, 0);
  auto* v = static_cast<EVT_VARIANT*>(buffer);
  v->Count = 0;
  if (e->event->hasProvider) {
    auto* text =
        reinterpret_cast<wchar_t*>(static_cast<unsigned char*>(buffer) + sizeof(EVT_VARIANT));
    std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    v->StringVal = text;
    v->Type = EvtVarTypeString;
  } else {
    v->UInt64Val = 0;
    // An event without a provider yields a null-typed variant with its value zeroed.
    v->Type = EvtVarTypeNull;
  }
  return 1;
}

WEVTAPI_EXPORT EVT_BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event,
                                         EVT_DWORD messageId, EVT_DWORD valueCount,
                                         EVT_VARIANT* values, EVT_DWORD flags, EVT_DWORD bufferSize,
                                         wchar_t* buffer, EVT_DWORD* bufferUsed) {
  if (bufferUsed != nullptr) *bufferUsed = 0;
  PublisherHandle* p = Lookup<PublisherHandle>(publisherMetadata, Handle::Kind::Publisher);
  EventHandle* e = Lookup<EventHandle>(event, Handle::Kind::Event);
  if (p == nullptr || e == nullptr) return Fail(vp::kErrorInvalidHandle, 0);
  // Only the full-event XML form is produced; the text is chosen by the event's id in the
  // publisher's message table.
  if (flags != EvtFormatMessageXml) return Fail(vp::kErrorInvalidParameter, 0);
  if (EVT_DWORD f = Fault("EvtFormatMessage"); f != 0) return Fail(f, 0);
  // Renders only when this event was last formatted with a different publisher handle, so a size
  // probe followed by the real call renders once.
  if (e->formattedWith != p->serial) {
    auto message = p->publisher.messages.find(e->event->eventId);
    if (message == p->publisher.messages.end()) return Fail(ERROR_EVT_MESSAGE_NOT_FOUND, 0);
    std::string xml;
    if (!RenderEventXml(*e->event, p->publisher, FormatMessageText(message->second, *e->event),
                        xml))
      return Fail(vp::kErrorNotEnoughMemory, 0);
    e->formatted = vp::Utf8ToWide(xml);
    e->formattedWith = p->serial;
  }
  // Unlike EvtRender, bufferSize and bufferUsed here count wide characters.
  return CopyOut(e->formatted, bufferSize, buffer, bufferUsed)
             ? 1
             : Fail(vp::kErrorInsufficientBuffer, 0);
}

WEVTAPI_EXPORT EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, const wchar_t* publisherId,
                                                   const wchar_t* logFilePath, EVT_DWORD locale,
                                                   EVT_DWORD flags) {
  // Only local publishers by name are served; metadata from a log file is refused.
  if (session != nullptr || logFilePath != nullptr || publisherId == nullptr)
    return Fail(vp::kErrorInvalidParameter, EVT_HANDLE{nullptr});
  VexaEvtPublisherHook hook;
  void* context;
  {
    vp::MutexLock lock(g_mutex);
    hook = g_publisherHook;
    context = g_publisherHookContext;
  }
  if (hook != nullptr) hook(publisherId, context);  // unlocked: it may call back in
  auto p = std::make_unique<PublisherHandle>();
  {
    vp::MutexLock lock(g_mutex);
    EVT_DWORD error = 0;
    EventStore* store = Store(error);
    if (store == nullptr) return Fail(error, EVT_HANDLE{nullptr});
    // A provider with no publisher entry fails as metadata not found, and the unique_ptr frees the
    // handle.
    if (!store->LoadPublisher(Narrow(publisherId), p->publisher))
      return Fail(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND, EVT_HANDLE{nullptr});
  }
  return Register(p.release());
}

WEVTAPI_EXPORT EVT_HANDLE EvtCreateRenderContext(EVT_DWORD valuePathsCount,
                                                 const wchar_t** valuePaths, EVT_DWORD flags) {
  if (EVT_DWORD f = Fault("EvtCreateRenderContext"); f != 0) return Fail(f, EVT_HANDLE{nullptr});
  // The one context the reader asks for: the provider name.
  if (flags != EvtRenderContextValues || valuePathsCount != 1 || valuePaths == nullptr ||
      valuePaths[0] == nullptr || std::wcscmp(valuePaths[0], kProviderNamePath) != 0) {
    return Fail(vp::kErrorInvalidParameter, EVT_HANDLE{nullptr});
  }
  return Register(new RenderContext());
}

// Counts live handles of every kind, so a caller can spot handles left unclosed.
WEVTAPI_EXPORT unsigned long VexaEvtOpenHandleCount() {
  vp::MutexLock lock(g_mutex);
  return static_cast<unsigned long>(g_handles.size());
}

WEVTAPI_EXPORT EVT_BOOL VexaEvtSetFault(const char* call, EVT_DWORD error) {
  // Only these names can carry a fault; the "EvtRender" entries split bookmark rendering from
  // value rendering.
  static const char* const kCalls[] = {
      "EvtCreateRenderContext", "EvtGetQueryInfo",  "EvtFormatMessage",  "EvtCreateBookmark",
      "EvtUpdateBookmark",      "EvtRender:values", "EvtRender:bookmark"};
  if (call == nullptr || std::none_of(std::begin(kCalls), std::end(kCalls),
                                      [&](const char* c) { return std::strcmp(c, call) == 0; })) {
    return 0;
  }
  vp::MutexLock lock(g_mutex);
  // Error 0 removes the fault for that call.
  if (error == 0) {
    g_faults.erase(call);
  } else {
    g_faults[call] = error;
  }
  return 1;
}

WEVTAPI_EXPORT void VexaEvtSetNextFailure(unsigned long events, EVT_DWORD error) {
  vp::MutexLock lock(g_mutex);
  // Error 0 turns the injected failure off; otherwise the error starts after the given number of
  // events, for queries opened after this call.
  g_nextFailAfter = error == 0 ? ULONG_MAX : events;
  g_nextFailError = error;
}

WEVTAPI_EXPORT void VexaEvtSetOpenPublisherHook(VexaEvtPublisherHook hook, void* context) {
  vp::MutexLock lock(g_mutex);
  g_publisherHook = hook;
  g_publisherHookContext = context;
}

// Resets every injected fault, the pending event failure and the publisher hook; result sets
// already open keep their copied limits.
WEVTAPI_EXPORT void VexaEvtClearFaults() {
  vp::MutexLock lock(g_mutex);
  g_publisherHook = nullptr;
  g_publisherHookContext = nullptr;
  g_faults.clear();
  g_nextFailAfter = ULONG_MAX;
  g_nextFailError = 0;
}
