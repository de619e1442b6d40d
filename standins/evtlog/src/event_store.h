// The machine's event store: an SQLite file at <machine root>/eventlog/events.db
// (folder 0700), in WAL mode with a busy timeout, so a writer and a reader of
// another process work at once. Every channel keeps a record-id counter that
// never goes back; clearing and retention leave it where it is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

struct sqlite3;

namespace vexa::evtlog {

using platform::Dword;

// Times are 100 ns intervals since 1601-01-01 UTC.
struct EventRecord {
  std::int64_t sequence = 0;  // writing order, across channels
  std::string channel;
  std::uint64_t recordId = 0;
  bool hasProvider = false;
  std::string provider;
  std::uint32_t eventId = 0;
  std::uint32_t level = 4;
  std::uint32_t task = 0;
  std::uint32_t opcode = 0;
  std::uint64_t keywords = 0;
  bool hasTime = false;
  std::int64_t time = 0;
  std::string computer;
  std::string userId;                                     // empty: no Security element
  std::vector<std::pair<std::string, std::string>> data;  // in order
};

struct Publisher {
  std::string name;
  std::string guid;                               // "{xxxxxxxx-...}"
  std::map<std::uint32_t, std::string> messages;  // event id -> template with %1..%n
};

class EventStore {
 public:
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // The store of the current machine root (created when missing).
  [[nodiscard]] static Dword Open(std::unique_ptr<EventStore>& out);
  static std::wstring DefaultPath();
  const std::wstring& Path() const { return path_; }

  // Appends an event (channel made on first use); `recordId` gets its id.
  // sequence and recordId of `event` are ignored.
  [[nodiscard]] Dword Write(const EventRecord& event, std::uint64_t& recordId);
  // The same for many events in one transaction.
  [[nodiscard]] Dword WriteMany(const std::vector<EventRecord>& events);
  [[nodiscard]] Dword AddPublisher(const std::string& name,
                                   const std::map<std::uint32_t, std::string>& messages);
  // ERROR_EVT_CHANNEL_NOT_FOUND for an unknown channel.
  [[nodiscard]] Dword Clear(const std::string& channel);
  [[nodiscard]] Dword Retain(const std::string& channel, std::uint64_t newest);

  // Reads go through one read transaction, so what they see is one state.
  [[nodiscard]] Dword BeginRead();
  void EndRead();
  // The channel's stored name (its case) when it exists.
  [[nodiscard]] bool ChannelExists(const std::string& channel, std::string* storedName = nullptr);
  [[nodiscard]] Dword LoadChannel(const std::string& channel, std::vector<EventRecord>& out);
  // false when the provider has no publisher entry.
  [[nodiscard]] bool LoadPublisher(const std::string& name, Publisher& out);

 private:
  EventStore(sqlite3* db, std::wstring path) : db_(db), path_(std::move(path)) {}
  [[nodiscard]] Dword Exec(const char* sql);
  [[nodiscard]] Dword Insert(const EventRecord& event, std::uint64_t& recordId);
  sqlite3* db_;
  std::wstring path_;
};

// "yyyy-mm-ddThh:mm:ss.fffffffZ".
std::string FormatSystemTime(std::int64_t time);
// Accepts "yyyy-mm-ddThh:mm:ss" with up to seven fraction digits and an
// optional "Z"; false for anything else.
[[nodiscard]] bool ParseSystemTime(const std::string& text, std::int64_t& time);
// Now, in the store's unit.
std::int64_t CurrentSystemTime();

}  // namespace vexa::evtlog
