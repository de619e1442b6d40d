// The event-log reader: runs a query through the machine's event log
// library, keeps the newest events after a bookmark and turns each into the
// mapped fields of its XML.
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <vector>

#include "EventLogPlugin.h"
#include "SystemEventCollection.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/types.h"
#include "platform/xml.h"
#include "wevtapi/winevt.h"

namespace Telemetry {

namespace {

namespace vp = vexa::platform;
using vp::Dword;

constexpr Dword kBatch = 20;
constexpr std::size_t kProviderNameChars = 100;  // with the terminator
constexpr wchar_t kProviderNamePath[] = L"Event/System/Provider/@Name";
constexpr Dword kQueryFlags = EvtQueryChannelPath | EvtQueryTolerateQueryErrors;
// Publisher metadata handles a run keeps open at most; past it they are all
// closed and opened again as events need them.
constexpr std::size_t kMaxPublishers = 64;

// Parses "maxoccur" as an unsigned 64-bit decimal; anything else is 0.
std::uint64_t ParseMaxOccur(const std::wstring& text) {
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - L'0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::wstring Lookup(const std::map<std::wstring, std::wstring>& request, const wchar_t* key) {
  auto it = request.find(key);
  return it == request.end() ? std::wstring() : it->second;
}

class WinEvtCollection final : public ISystemEventCollection {
 public:
  // Null (with its Error line) when the library or an entry point is missing.
  static WinEvtCollection* Create() {
    const std::wstring path = vp::JoinPath(vp::SystemFolder(), L"wevtapi.so");
    vp::ModuleHandle module;
    if (vp::Module::Load(path, module) != vp::kErrorSuccess) {
      VEXA_LOG(Error, nullptr, L"Loading %s failed: %hs", path.c_str(),
               vp::LastLoadError().c_str());
      return nullptr;
    }
    std::unique_ptr<WinEvtCollection> reader(new WinEvtCollection(module));
    bool complete = true;
    auto find = [&](auto& entry, const char* name) {
      entry = module->GetExportAs<std::remove_reference_t<decltype(entry)>>(name);
      if (entry == nullptr) {
        VEXA_LOG(Error, nullptr, L"The entry point %hs of %s is missing", name, path.c_str());
        complete = false;
      }
    };
    find(reader->EvtQuery_, "EvtQuery");
    find(reader->EvtClose_, "EvtClose");
    find(reader->EvtGetQueryInfo_, "EvtGetQueryInfo");
    find(reader->EvtSeek_, "EvtSeek");
    find(reader->EvtNext_, "EvtNext");
    find(reader->EvtCreateBookmark_, "EvtCreateBookmark");
    find(reader->EvtUpdateBookmark_, "EvtUpdateBookmark");
    find(reader->EvtRender_, "EvtRender");
    find(reader->EvtFormatMessage_, "EvtFormatMessage");
    find(reader->EvtOpenPublisherMetadata_, "EvtOpenPublisherMetadata");
    find(reader->EvtCreateRenderContext_, "EvtCreateRenderContext");
    return complete ? reader.release() : nullptr;
  }

  long Collect(std::map<std::wstring, std::wstring>& request, std::list<boost::any>& events,
               std::wstring& bookmark, std::map<std::string, std::string>& mappings) override {
    const std::wstring query = Lookup(request, L"query");
    const std::wstring bookmarkText = Lookup(request, L"bookmark");
    const std::uint64_t maxOccur = ParseMaxOccur(Lookup(request, L"maxoccur"));

    EVT_HANDLE results = RunQuery(query);
    if (results == nullptr) return kQueryFailed;
    const Dword status = GetResults(results, maxOccur, bookmarkText, events, mappings);
    ClosePublishers();
    VEXA_LOG(Debug, nullptr, "GetResults status : %lu", status);
    if (status == vp::kErrorNoMoreItems) {
      const Dword bookmarkStatus = GetBookmark(results, bookmark);
      VEXA_LOG(Debug, nullptr, "GetBookmark status : %lu", bookmarkStatus);
    }
    VEXA_LOG(Debug, nullptr, "No of events collected are:%d", static_cast<int>(events.size()));
    Close(results);
    return 0;
  }

  void Release() override { delete this; }
  // Public for the unique_ptr that holds a reader being made; callers release it.
  ~WinEvtCollection() { ClosePublishers(); }

 private:
  explicit WinEvtCollection(vp::ModuleHandle module) : module_(std::move(module)) {}

  void Close(EVT_HANDLE h) {
    if (h != nullptr) (void)EvtClose_(h);  // nothing to do about a handle that will not close
  }
  void CloseAll(EVT_HANDLE* handles, Dword from, Dword count) {
    for (Dword i = from; i < count; ++i) Close(handles[i]);
  }

  // The query's result set, or null (logged) when it cannot be run or one of
  // its channels reports a status.
  EVT_HANDLE RunQuery(const std::wstring& query) {
    EVT_HANDLE results = EvtQuery_(nullptr, nullptr, query.c_str(), kQueryFlags);
    if (results == nullptr) {
      const Dword error = vp::GetLastError();
      if (error == ERROR_EVT_CHANNEL_NOT_FOUND) {
        VEXA_LOG_STATUS(Error, error, nullptr, "Channel  was not found.");
      } else {
        VEXA_LOG_STATUS(Error, error, nullptr, "EvtQuery failed.");
      }
      return nullptr;
    }
    VEXA_LOG(Debug, nullptr, "List of channels/logs that were queried and their status");
    std::vector<unsigned char> names, statuses;
    Dword error = QueryInfo(results, EvtQueryNames, names);
    if (error == 0) error = QueryInfo(results, EvtQueryStatuses, statuses);
    if (error != 0) {
      VEXA_LOG_STATUS(Error, error, nullptr, "EvtGetQueryInfo failed");
      Close(results);
      return nullptr;
    }
    const auto* nameValue = reinterpret_cast<const EVT_VARIANT*>(names.data());
    const auto* statusValue = reinterpret_cast<const EVT_VARIANT*>(statuses.data());
    std::uint64_t sum = 0;
    for (Dword i = 0; i < nameValue->Count && i < statusValue->Count; ++i) {
      VEXA_LOG(Debug, nullptr, L"%s (%lu)", nameValue->StringArr[i], statusValue->UInt32Arr[i]);
      sum += statusValue->UInt32Arr[i];
    }
    if (sum != 0) {
      Close(results);
      return nullptr;
    }
    return results;
  }

  Dword QueryInfo(EVT_HANDLE results, int property, std::vector<unsigned char>& buffer) {
    Dword used = 0;
    if (EvtGetQueryInfo_(results, property, 0, nullptr, &used)) return vp::kErrorInvalidData;
    Dword error = vp::GetLastError();
    if (error != vp::kErrorInsufficientBuffer) return error;
    try {
      buffer.assign(std::max<std::size_t>(used, sizeof(EVT_VARIANT)), 0);
    } catch (const std::bad_alloc&) {
      VEXA_LOG(Error, nullptr, "realloc failed");
      return vp::kErrorOutOfMemory;
    }
    if (!EvtGetQueryInfo_(results, property, used, reinterpret_cast<EVT_VARIANT*>(buffer.data()),
                          &used)) {
      return vp::GetLastError();
    }
    return 0;
  }

  // Reads the events after the bookmark (at most the newest `maxOccur`);
  // 259 when the read went to the end.
  Dword GetResults(EVT_HANDLE results, std::uint64_t maxOccur, const std::wstring& bookmarkText,
                   std::list<boost::any>& events, std::map<std::string, std::string>& mappings) {
    // Last event of the set that a seek may reach from the newest N.
    const std::int64_t fromLast =
        1 - static_cast<std::int64_t>(maxOccur > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                       : maxOccur);
    if (!bookmarkText.empty()) {
      EVT_HANDLE bookmark = EvtCreateBookmark_(bookmarkText.c_str());
      if (bookmark == nullptr) {
        // A bookmark that cannot be made counts from the start, as no bookmark.
        VEXA_LOG(Error, nullptr, "EvtCreateBookmark failed with %lu\n", vp::GetLastError());
      }
      auto seekStart = [&]() -> bool {
        return bookmark != nullptr
                   ? EvtSeek_(results, 1, bookmark, 0, EvtSeekRelativeToBookmark) != 0
                   : EvtSeek_(results, 0, nullptr, 0, EvtSeekRelativeToFirst) != 0;
      };
      if (!seekStart()) {
        const Dword error = vp::GetLastError();
        VEXA_LOG(Error, nullptr, "EvtSeek failed to bookmark %lu\n", error);
        Close(bookmark);
        return error;
      }
      std::uint64_t count = 0;
      const Dword counted = CountToEnd(results, count);
      if (counted != vp::kErrorNoMoreItems) {
        Close(bookmark);
        return counted;
      }
      VEXA_LOG(Debug, nullptr, "No more events are available");
      bool seeked;
      if (maxOccur < count) {
        WarnSkipped(count - maxOccur, maxOccur);
        seeked = EvtSeek_(results, fromLast, nullptr, 0, EvtSeekRelativeToLast) != 0;
      } else {
        seeked = seekStart();
      }
      Close(bookmark);
      if (!seeked) {
        const Dword error = vp::GetLastError();
        VEXA_LOG(Error, nullptr, "EvtSeek failed with %lu\n", error);
        return error;
      }
      return Read(results, events, mappings, nullptr);
    }

    if (!EvtSeek_(results, fromLast, nullptr, 0, EvtSeekRelativeToLast)) {
      const Dword error = vp::GetLastError();
      if (error != vp::kErrorNoMoreItems) {
        VEXA_LOG(Error, nullptr, "EvtSeek failed with %lu\n", error);
        return error;
      }
      VEXA_LOG(Debug, nullptr, "No more events are available");
    }
    std::uint64_t read = 0;
    const Dword status = Read(results, events, mappings, &read);
    if (status == vp::kErrorNoMoreItems) {
      // Whatever lies before the newest N was left out: say how much.
      std::uint64_t total = 0;
      if (EvtSeek_(results, 0, nullptr, 0, EvtSeekRelativeToFirst) &&
          CountToEnd(results, total) == vp::kErrorNoMoreItems && total > read) {
        WarnSkipped(total - read, maxOccur);
      }
    }
    return status;
  }

  void WarnSkipped(std::uint64_t skipped, std::uint64_t newest) {
    VEXA_LOG(Warning, nullptr, "Skipped %llu events older than the newest %llu",
             static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(newest));
  }

  // Counts the events from the position to the end; 259 when it got there.
  Dword CountToEnd(EVT_HANDLE results, std::uint64_t& count) {
    EVT_HANDLE batch[kBatch];
    Dword returned = 0;
    while (EvtNext_(results, kBatch, batch, kEvtInfinite, 0, &returned)) {
      count += returned;
      CloseAll(batch, 0, returned);
    }
    const Dword error = vp::GetLastError();
    if (error != vp::kErrorNoMoreItems)
      VEXA_LOG(Error, nullptr, "EvtNext failed with %lu\n", error);
    return error;
  }

  Dword Read(EVT_HANDLE results, std::list<boost::any>& events,
             std::map<std::string, std::string>& mappings, std::uint64_t* read) {
    EVT_HANDLE batch[kBatch];
    Dword returned = 0;
    while (EvtNext_(results, kBatch, batch, kEvtInfinite, 0, &returned)) {
      if (read != nullptr) *read += returned;
      for (Dword i = 0; i < returned; ++i) {
        std::map<std::string, boost::any> record;
        const Dword status = EventToFields(batch[i], record, mappings);
        if (status != 0) {
          CloseAll(batch, i, returned);  // on every error, 259 included
          // A step failing with 259 did not reach the end: it must not pass
          // for a complete read, whose bookmark would skip the unread events.
          return status == vp::kErrorNoMoreItems ? vp::kErrorInvalidData : status;
        }
        if (!record.empty()) events.push_back(std::move(record));
        Close(batch[i]);
      }
    }
    const Dword error = vp::GetLastError();
    if (error == vp::kErrorNoMoreItems) {
      VEXA_LOG(Debug, nullptr, "No more events are available");
    } else {
      VEXA_LOG(Error, nullptr, "EvtNext failed with %lu\n while collecting", error);
    }
    return error;
  }

  // The provider name (at most 99 characters) into `name`; a status other
  // than 0 ends the read, an event without a name gets an empty `name`.
  Dword ProviderName(EVT_HANDLE event, std::wstring& name) {
    const wchar_t* paths[] = {kProviderNamePath};
    EVT_HANDLE context = EvtCreateRenderContext_(1, paths, EvtRenderContextValues);
    if (context == nullptr) {
      const Dword error = vp::GetLastError();
      VEXA_LOG(Error, nullptr, "EvtCreateRenderContext failed with %lu\n", error);
      return error;
    }
    Dword used = 0, count = 0, status = 0;
    std::vector<unsigned char> buffer;
    if (!EvtRender_(context, event, EvtRenderEventValues, 0, nullptr, &used, &count)) {
      status = vp::GetLastError();
      if (status == vp::kErrorInsufficientBuffer) {
        status = 0;
        try {
          buffer.assign(std::max<std::size_t>(used, sizeof(EVT_VARIANT)), 0);
        } catch (const std::bad_alloc&) {
          VEXA_LOG(Error, nullptr, "malloc failed to allocate pRenderedValues");
          status = vp::kErrorOutOfMemory;
        }
        if (status == 0 &&
            !EvtRender_(context, event, EvtRenderEventValues, used, buffer.data(), &used, &count)) {
          status = vp::GetLastError();
        }
      }
      if (status != 0 && status != vp::kErrorOutOfMemory)
        VEXA_LOG(Error, nullptr, "EvtRender failed with %u\n", status);
    }
    Close(context);
    if (status != 0 || buffer.empty()) return status;
    const auto* value = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
    if (value->Type != EvtVarTypeString || value->StringVal == nullptr) {
      VEXA_LOG(Error, nullptr, "The event has no provider name (value type %lu): it gets no fields",
               value->Type);
      name.clear();
      return 0;
    }
    name.assign(value->StringVal, wcsnlen(value->StringVal, kProviderNameChars - 1));
    return 0;
  }

  Dword EventToFields(EVT_HANDLE event, std::map<std::string, boost::any>& record,
                      std::map<std::string, std::string>& mappings) {
    std::wstring provider;
    if (const Dword status = ProviderName(event, provider); status != 0) return status;
    if (provider.empty()) return 0;
    EVT_HANDLE metadata = Publisher(provider);
    if (metadata == nullptr) return 0;
    std::wstring xml;
    if (FormatXml(metadata, event, xml)) GetEvtDataMap(xml, mappings, record);
    return 0;
  }

  // The provider's publisher metadata, opened once per run and kept until
  // the run ends (ClosePublishers); null (logged) when it cannot be opened.
  // A failed open is not kept: a publisher registered during the run is
  // found by its next event.
  EVT_HANDLE Publisher(const std::wstring& provider) {
    if (auto it = publishers_.find(provider); it != publishers_.end()) return it->second;
    EVT_HANDLE metadata = EvtOpenPublisherMetadata_(nullptr, provider.c_str(), nullptr, 0, 0);
    if (metadata == nullptr) {
      VEXA_LOG(Error, nullptr, "EvtOpenPublisherMetadata failed with %d\n",
               static_cast<int>(vp::GetLastError()));
      return nullptr;
    }
    if (publishers_.size() >= kMaxPublishers) ClosePublishers();
    publishers_.emplace(provider, metadata);
    return metadata;
  }

  void ClosePublishers() {
    for (const auto& [name, metadata] : publishers_) Close(metadata);
    publishers_.clear();
  }

  bool FormatXml(EVT_HANDLE metadata, EVT_HANDLE event, std::wstring& xml) {
    Dword used = 0;
    if (EvtFormatMessage_(metadata, event, 0, 0, nullptr, EvtFormatMessageXml, 0, nullptr, &used))
      return false;  // an empty message has no XML
    Dword error = vp::GetLastError();
    if (error == ERROR_EVT_MESSAGE_NOT_FOUND || error == ERROR_EVT_MESSAGE_ID_NOT_FOUND)
      return false;
    if (error != vp::kErrorInsufficientBuffer) {
      VEXA_LOG(Error, nullptr, "EvtFormatMessage failed with %u\n", error);
      return false;
    }
    // Its UTF-8 form is at least as long as the text in characters: a text
    // above the event record bound could never load, so it is not fetched
    // (a planted message of 100 MB would cost its size several times over).
    if (used > vp::XmlDocument::kMaxEventRecordBytes + 1) {
      VEXA_LOG(Error, nullptr,
               "An event whose XML text of more than %zu characters cannot load is left out",
               vp::XmlDocument::kMaxEventRecordBytes);
      return false;
    }
    std::vector<wchar_t> buffer;
    try {
      buffer.assign(std::max<Dword>(used, 1), L'\0');
    } catch (const std::bad_alloc&) {
      VEXA_LOG(Error, nullptr, "malloc failed to allocate pBuffer");
      return false;
    }
    if (!EvtFormatMessage_(metadata, event, 0, 0, nullptr, EvtFormatMessageXml, used, buffer.data(),
                           &used)) {
      VEXA_LOG(Error, nullptr, "EvtFormatMessage failed with %u\n", vp::GetLastError());
      return false;
    }
    xml.assign(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
    return true;
  }

  // After a complete read: a bookmark at the newest event of the set.
  Dword GetBookmark(EVT_HANDLE results, std::wstring& out) {
    if (!EvtSeek_(results, 0, nullptr, 0, EvtSeekRelativeToLast)) {
      const Dword error = vp::GetLastError();
      VEXA_LOG(Error, nullptr, "EvtSeek failed with %lu\n", error);
      return error;
    }
    EVT_HANDLE event = nullptr;
    Dword returned = 0;
    if (!EvtNext_(results, 1, &event, kEvtInfinite, 0, &returned)) {
      const Dword error = vp::GetLastError();
      if (error == vp::kErrorNoMoreItems) {
        VEXA_LOG(Debug, nullptr, "No more events are available");
      } else {
        VEXA_LOG(Error, nullptr, "EvtNext failed with %lu while bookmarking", error);
      }
      return error;
    }
    EVT_HANDLE bookmark = EvtCreateBookmark_(nullptr);
    if (bookmark == nullptr) {
      VEXA_LOG(Error, nullptr, "EvtCreateBookmark failed with %lu\n", vp::GetLastError());
      Close(event);
      return 0;
    }
    Dword status = 0;
    if (!EvtUpdateBookmark_(bookmark, event)) {
      VEXA_LOG(Error, nullptr, "EvtUpdateBookmark failed with %lu\n", vp::GetLastError());
    } else {
      Dword used = 0, count = 0;
      if (!EvtRender_(nullptr, bookmark, EvtRenderBookmark, 0, nullptr, &used, &count) &&
          (status = vp::GetLastError()) == vp::kErrorInsufficientBuffer) {
        status = 0;
        std::vector<wchar_t> buffer;
        try {
          buffer.assign(used / sizeof(wchar_t) + 1, L'\0');
        } catch (const std::bad_alloc&) {
          VEXA_LOG(Error, nullptr, "malloc failed to allocate pBookmarkXml");
          status = vp::kErrorOutOfMemory;
        }
        if (status == 0) {
          if (EvtRender_(nullptr, bookmark, EvtRenderBookmark, used, buffer.data(), &used,
                         &count)) {
            out.assign(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
          } else {
            status = vp::GetLastError();
          }
        }
      }
      if (status != 0 && status != vp::kErrorOutOfMemory)
        VEXA_LOG(Error, nullptr, "EvtRender failed with %u", status);
    }
    Close(bookmark);
    Close(event);
    return status;
  }

  vp::ModuleHandle module_;  // keeps the library loaded while the reader lives
  // Publisher metadata of the current run, by provider name; empty between runs.
  std::map<std::wstring, EVT_HANDLE> publishers_;
  EvtQueryFn EvtQuery_ = nullptr;
  EvtCloseFn EvtClose_ = nullptr;
  EvtGetQueryInfoFn EvtGetQueryInfo_ = nullptr;
  EvtSeekFn EvtSeek_ = nullptr;
  EvtNextFn EvtNext_ = nullptr;
  EvtCreateBookmarkFn EvtCreateBookmark_ = nullptr;
  EvtUpdateBookmarkFn EvtUpdateBookmark_ = nullptr;
  EvtRenderFn EvtRender_ = nullptr;
  EvtFormatMessageFn EvtFormatMessage_ = nullptr;
  EvtOpenPublisherMetadataFn EvtOpenPublisherMetadata_ = nullptr;
  EvtCreateRenderContextFn EvtCreateRenderContext_ = nullptr;
};

}  // namespace

ISystemEventCollection* CreateWinEvtCollection() { return WinEvtCollection::Create(); }

}  // namespace Telemetry
