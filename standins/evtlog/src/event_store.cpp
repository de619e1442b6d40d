/*
 * Keeps the event log in a SQLite database under the machine root. Open creates the folder, opens
 * the database in WAL mode and applies the schema. After that, each write method runs in its own
 * immediate transaction, and the load methods fill EventRecord and Publisher values. Record ids
 * count per channel through channels.last_record, while events.seq orders every event and links it
 * to its event_data rows. Times are signed counts of 100 ns ticks since 1601, which
 * FormatSystemTime and ParseSystemTime convert to and from text. FromSqlite turns SQLite result
 * codes into platform error codes.
 */
#include "event_store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "wevtapi/winevt.h"

namespace vexa::evtlog {

namespace {

// Each connection waits up to 10 s for another writer's lock before a call fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 10000;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAs1601 = 116444736000000000LL;
// 100 ns ticks per second.
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// IF NOT EXISTS lets Open run again on an existing database. NOCASE makes channel and publisher
// lookups ignore ASCII case. AUTOINCREMENT keeps a seq from being reused after Retain deletes
// rows. The index serves the per-channel queries ordered by seq.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS channels(name TEXT PRIMARY KEY COLLATE NOCASE,"
    " last_record INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " channel TEXT NOT NULL COLLATE NOCASE, record_id INTEGER NOT NULL, provider TEXT,"
    " event_id INTEGER NOT NULL, level INTEGER NOT NULL, task INTEGER NOT NULL,"
    " opcode INTEGER NOT NULL, keywords INTEGER NOT NULL, time INTEGER, computer TEXT NOT NULL,"
    " user_id TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_by_channel ON events(channel, seq);"
    "CREATE TABLE IF NOT EXISTS event_data(seq INTEGER NOT NULL, position INTEGER NOT NULL,"
    " name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(seq, position));"
    "CREATE TABLE IF NOT EXISTS publishers(name TEXT PRIMARY KEY COLLATE NOCASE,"
    " guid TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages(publisher TEXT NOT NULL COLLATE NOCASE,"
    " event_id INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY(publisher, event_id));";

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed prepare leaves stmt_ null, which callers detect through ok(). Finalizing a null
    // statement is a no-op in SQLite.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Text(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `s` may be destroyed right after the bind.
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Null(int i) { sqlite3_bind_null(stmt_, i); }
  int Step() { return sqlite3_step(stmt_); }
  void Reset() {
    // Reset alone would keep the old bindings; clearing them lets the next loop pass bind fresh
    // values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string ColumnText(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    // A NULL column gives an empty string. The length comes from column_bytes, so embedded NUL
    // bytes are kept.
    return t == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(t),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  std::int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Dword FromSqlite(int rc) {
  // Masking to the low byte maps extended codes onto their primary code, so SQLITE_BUSY_SNAPSHOT
  // is reported as busy.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return platform::kErrorSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return platform::kErrorBusy;
    case SQLITE_FULL:
      return platform::kErrorDiskFull;
    case SQLITE_NOMEM:
      return platform::kErrorNotEnoughMemory;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
      return platform::kErrorAccessDenied;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return platform::kErrorBadDbDatabase;
    default:
      return platform::kErrorGenFailure;
  }
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Treats January and February as months 13 and 14 of the previous year, so each leap day falls
  // at the end of a counted year.
  y -= m <= 2;
  // Years are grouped into 400-year eras. Negative years round the era toward minus infinity.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // DaysFromCivil(1970, 1, 1) returns 0, and (1970, 3, 1) returns 59.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. z = 0 gives 1970-01-01, and z = -1 gives 1969-12-31.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, otherwise kDays is indexed out of its range.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Renders ticks as UTC text with seven fraction digits. The value kUnixEpochAs1601 + 15000000
// gives seconds 11644473601 and fraction 5000000, then 1 s after 1970, so the result is
// "1970-01-01T00:00:01.5000000Z".
std::string FormatSystemTime(std::int64_t time) {
  std::int64_t seconds = time / kTicksPerSecond;
  std::int64_t fraction = time % kTicksPerSecond;
  // C++ division truncates toward zero, so negative values are moved down one unit to keep the
  // fraction and the time of day non-negative.
  if (fraction < 0) {
    fraction += kTicksPerSecond;
    --seconds;
  }
  seconds -= kUnixEpochAs1601 / kTicksPerSecond;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%07lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                static_cast<long long>(fraction));
  return text;
}

// Accepts "YYYY-MM-DD" then 'T' or a space, then "hh:mm:ss", an optional fraction of 1 to 7
// digits, an optional 'Z', and nothing after that. It rejects years before 1601 and impossible
// dates: "2021-02-29 00:00:00" fails because February has 28 days that year.
bool ParseSystemTime(const std::string& text, std::int64_t& time) {
  auto digits = [&](std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // digits() checks the bounds of the first four characters. The size check that follows covers
  // every later fixed index up to 18.
  if (!digits(0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(5, 2, mo) ||
      text[7] != '-' || !digits(8, 2, d) || (text[10] != 'T' && text[10] != ' ') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return false;
  }
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int count = 0;
    // Stops after seven digits. An eighth digit is then neither 'Z' nor the end of the text, so
    // the parse fails.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && count < 7) {
      fraction = fraction * 10 + (text[at] - '0');
      ++at;
      ++count;
    }
    if (count == 0) return false;
    // Scales the fraction to seven digits: ".5" becomes 5000000 ticks.
    for (; count < 7; ++count) fraction *= 10;
  }
  if (at < text.size() && text[at] == 'Z') ++at;
  if (at != text.size()) return false;
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(DaysInMonth(y, mo)) ||
      h > 23 || mi > 59 || s > 59) {
    return false;
  }
  const std::int64_t seconds =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s;
  // Moves the second count from 1970 to 1601, then converts it to ticks.
  time = (seconds + kUnixEpochAs1601 / kTicksPerSecond) * kTicksPerSecond + fraction;
  return true;
}

std::int64_t CurrentSystemTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // system_clock counts from 1970-01-01. Dividing its nanoseconds by 100 gives ticks, and the
  // constant moves the epoch to 1601.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kUnixEpochAs1601;
}

std::wstring EventStore::DefaultPath() {
  return platform::JoinPath(platform::JoinPath(platform::MachineRoot(), L"eventlog"), L"events.db");
}

EventStore::~EventStore() { sqlite3_close_v2(db_); }

// `out` is reset first, so it stays null on every failure. Once the handle is wrapped in an
// EventStore, its destructor closes the handle on the later failure returns.
Dword EventStore::Open(std::unique_ptr<EventStore>& out) {
  out.reset();
  const std::wstring path = DefaultPath();
  if (Dword r = platform::CreateDirectories(platform::ParentFolder(path), true);
      r != platform::kErrorSuccess) {
    return r;
  }
  sqlite3* db = nullptr;
  // FULLMUTEX lets threads share the connection. NOFOLLOW makes the open fail when the path is a
  // symbolic link.
  const int rc = sqlite3_open_v2(
      platform::NativePathUtf8(path).c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so that handle is closed here.
    sqlite3_close_v2(db);
    return FromSqlite(rc);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::unique_ptr<EventStore> store(new EventStore(db, path));
  // WAL lets readers keep reading their snapshot while a writer commits.
  if (Dword r = store->Exec("PRAGMA journal_mode=WAL;"); r != platform::kErrorSuccess) return r;
  if (Dword r = store->Exec(kSchema); r != platform::kErrorSuccess) return r;
  out = std::move(store);
  return platform::kErrorSuccess;
}

Dword EventStore::Exec(const char* sql) {
  return FromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

// Expects the caller to have begun a transaction, so the counter bump and the rows commit or roll
// back together. The upsert creates a channel at 1 or adds one to it, and RETURNING yields the new
// value: a channel's first event gets record id 1, the next gets 2.
Dword EventStore::Insert(const EventRecord& event, std::uint64_t& recordId) {
  Statement channel(db_,
                    "INSERT INTO channels(name, last_record) VALUES(?1, 1) ON CONFLICT(name)"
                    " DO UPDATE SET last_record = last_record + 1 RETURNING last_record");
  if (!channel.ok()) return platform::kErrorGenFailure;
  channel.Text(1, event.channel);
  if (channel.Step() != SQLITE_ROW) return FromSqlite(sqlite3_errcode(db_));
  recordId = static_cast<std::uint64_t>(channel.ColumnInt(0));
  // A RETURNING statement must be stepped to SQLITE_DONE before the upsert is complete.
  if (channel.Step() != SQLITE_DONE) return FromSqlite(sqlite3_errcode(db_));

  Statement insert(db_,
                   "INSERT INTO events(channel, record_id, provider, event_id, level, task, opcode,"
                   " keywords, time, computer, user_id)"
                   " VALUES((SELECT name FROM channels WHERE name = ?1), ?2, ?3, ?4, ?5, ?6, ?7,"
                   " ?8, ?9, ?10, ?11)");
  if (!insert.ok()) return platform::kErrorGenFailure;
  insert.Text(1, event.channel);
  insert.Int(2, static_cast<std::int64_t>(recordId));
  if (event.hasProvider) {
    insert.Text(3, event.provider);
  } else {
    insert.Null(3);
  }
  insert.Int(4, event.eventId);
  insert.Int(5, event.level);
  insert.Int(6, event.task);
  insert.Int(7, event.opcode);
  insert.Int(8, static_cast<std::int64_t>(event.keywords));
  if (event.hasTime) {
    insert.Int(9, event.time);
  } else {
    insert.Null(9);
  }
  insert.Text(10, event.computer);
  insert.Text(11, event.userId);
  if (insert.Step() != SQLITE_DONE) return FromSqlite(sqlite3_errcode(db_));
  // The new row's seq is the key that links its event_data rows.
  const std::int64_t seq = sqlite3_last_insert_rowid(db_);
  Statement data(db_, "INSERT INTO event_data(seq, position, name, value) VALUES(?1, ?2, ?3, ?4)");
  if (!data.ok()) return platform::kErrorGenFailure;
  for (std::size_t i = 0; i < event.data.size(); ++i) {
    data.Int(1, seq);
    // position keeps the original order of the Data entries for LoadChannel.
    data.Int(2, static_cast<std::int64_t>(i));
    data.Text(3, event.data[i].first);
    data.Text(4, event.data[i].second);
    if (data.Step() != SQLITE_DONE) return FromSqlite(sqlite3_errcode(db_));
    data.Reset();
  }
  return platform::kErrorSuccess;
}

Dword EventStore::Write(const EventRecord& event, std::uint64_t& recordId) {
  // The transaction starts as a write transaction, so the lock is taken at BEGIN rather than
  // partway through the inserts.
  if (Dword r = Exec("BEGIN IMMEDIATE"); r != platform::kErrorSuccess) return r;
  Dword r = Insert(event, recordId);
  if (r == platform::kErrorSuccess) r = Exec("COMMIT");
  if (r != platform::kErrorSuccess) (void)Exec("ROLLBACK");  // r is what the caller hears of
  return r;
}

// All events commit or none do. The per-event record ids are discarded.
Dword EventStore::WriteMany(const std::vector<EventRecord>& events) {
  if (Dword r = Exec("BEGIN IMMEDIATE"); r != platform::kErrorSuccess) return r;
  for (const EventRecord& event : events) {
    std::uint64_t id = 0;
    if (Dword r = Insert(event, id); r != platform::kErrorSuccess) {
      (void)Exec("ROLLBACK");  // the failure is what the caller hears of
      return r;
    }
  }
  if (Dword r = Exec("COMMIT"); r != platform::kErrorSuccess) {
    (void)Exec("ROLLBACK");  // the failure is what the caller hears of
    return r;
  }
  return platform::kErrorSuccess;
}

// Re-adding a known publisher keeps its first GUID. Message texts are replaced for the ids given,
// and messages stored for other ids stay.
Dword EventStore::AddPublisher(const std::string& name,
                               const std::map<std::uint32_t, std::string>& messages) {
  if (Dword r = Exec("BEGIN IMMEDIATE"); r != platform::kErrorSuccess) return r;
  auto fail = [&](Dword r) {
    (void)Exec("ROLLBACK");  // the failure is what the caller hears of
    return r;
  };
  {
    Statement publisher(db_,
                        "INSERT INTO publishers(name, guid) VALUES(?1, ?2)"
                        " ON CONFLICT(name) DO NOTHING");
    if (!publisher.ok()) return fail(platform::kErrorGenFailure);
    publisher.Text(1, name);
    // The GUID is stored in braces.
    publisher.Text(2, "{" + platform::WideToUtf8(platform::NewGuidText()) + "}");
    if (publisher.Step() != SQLITE_DONE) return fail(FromSqlite(sqlite3_errcode(db_)));
    Statement message(db_,
                      "INSERT OR REPLACE INTO messages(publisher, event_id, text)"
                      " VALUES(?1, ?2, ?3)");
    if (!message.ok()) return fail(platform::kErrorGenFailure);
    for (const auto& [id, text] : messages) {
      message.Text(1, name);
      message.Int(2, id);
      message.Text(3, text);
      if (message.Step() != SQLITE_DONE) return fail(FromSqlite(sqlite3_errcode(db_)));
      message.Reset();
    }
  }
  if (Dword r = Exec("COMMIT"); r != platform::kErrorSuccess) return fail(r);
  return platform::kErrorSuccess;
}

// The match ignores case. storedName receives the spelling that was first registered. A failed
// prepare also returns false.
bool EventStore::ChannelExists(const std::string& channel, std::string* storedName) {
  Statement find(db_, "SELECT name FROM channels WHERE name = ?1");
  if (!find.ok()) return false;
  find.Text(1, channel);
  if (find.Step() != SQLITE_ROW) return false;
  if (storedName != nullptr) *storedName = find.ColumnText(0);
  return true;
}

// Clearing keeps zero events. The channel row stays, so record ids continue from where they were.
Dword EventStore::Clear(const std::string& channel) { return Retain(channel, 0); }

// Keeps the `newest` most recent events of the channel by seq and deletes the older ones along
// with their data. With 5 events and newest = 2, OFFSET 2 over the descending list selects the 3
// oldest.
Dword EventStore::Retain(const std::string& channel, std::uint64_t newest) {
  if (Dword r = Exec("BEGIN IMMEDIATE"); r != platform::kErrorSuccess) return r;
  auto finish = [&](Dword r) {
    (void)Exec(r == platform::kErrorSuccess ? "COMMIT" : "ROLLBACK");  // r says what happened
    return r;
  };
  if (!ChannelExists(channel)) return finish(ERROR_EVT_CHANNEL_NOT_FOUND);
  const char* keep =
      "SELECT seq FROM events WHERE channel = ?1 ORDER BY seq DESC LIMIT -1 OFFSET ?2";
  // Data rows are deleted first because both subqueries read events. Once the event rows are gone,
  // their data could no longer be found.
  Statement data(db_, (std::string("DELETE FROM event_data WHERE seq IN (") + keep + ")").c_str());
  Statement events(db_, (std::string("DELETE FROM events WHERE seq IN (") + keep + ")").c_str());
  if (!data.ok() || !events.ok()) return finish(platform::kErrorGenFailure);
  for (Statement* s : {&data, &events}) {
    s->Text(1, channel);
    // Values above INT64_MAX are clamped, because SQLite binds signed integers.
    s->Int(2, static_cast<std::int64_t>(newest > INT64_MAX ? INT64_MAX : newest));
    if (s->Step() != SQLITE_DONE) return finish(FromSqlite(sqlite3_errcode(db_)));
  }
  return finish(platform::kErrorSuccess);
}

// Lets a caller hold one read transaction across several loads, so those loads see the same state
// of the database.
Dword EventStore::BeginRead() { return Exec("BEGIN"); }

void EventStore::EndRead() { (void)Exec("COMMIT"); }  // a read transaction has nothing to lose

// Reads the events in seq order, then every Data row of the channel in the same order, and merges
// them in one forward pass. `out` is cleared first and may be left partly filled on an error.
Dword EventStore::LoadChannel(const std::string& channel, std::vector<EventRecord>& out) {
  out.clear();
  Statement events(db_,
                   "SELECT seq, channel, record_id, provider, event_id, level, task, opcode,"
                   " keywords, time, computer, user_id FROM events WHERE channel = ?1"
                   " ORDER BY seq");
  Statement data(db_,
                 "SELECT d.seq, d.name, d.value FROM event_data d JOIN events e ON e.seq = d.seq"
                 " WHERE e.channel = ?1 ORDER BY d.seq, d.position");
  if (!events.ok() || !data.ok()) return platform::kErrorGenFailure;
  events.Text(1, channel);
  int rc;
  while ((rc = events.Step()) == SQLITE_ROW) {
    EventRecord e;
    e.sequence = events.ColumnInt(0);
    e.channel = events.ColumnText(1);
    e.recordId = static_cast<std::uint64_t>(events.ColumnInt(2));
    e.hasProvider = !events.ColumnIsNull(3);
    // A NULL provider reads as an empty string with hasProvider false. The same pairing applies to
    // time.
    e.provider = events.ColumnText(3);
    e.eventId = static_cast<std::uint32_t>(events.ColumnInt(4));
    e.level = static_cast<std::uint32_t>(events.ColumnInt(5));
    e.task = static_cast<std::uint32_t>(events.ColumnInt(6));
    e.opcode = static_cast<std::uint32_t>(events.ColumnInt(7));
    e.keywords = static_cast<std::uint64_t>(events.ColumnInt(8));
    e.hasTime = !events.ColumnIsNull(9);
    e.time = events.ColumnInt(9);
    e.computer = events.ColumnText(10);
    e.userId = events.ColumnText(11);
    out.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  data.Text(1, channel);
  std::size_t at = 0;
  while ((rc = data.Step()) == SQLITE_ROW) {
    const std::int64_t seq = data.ColumnInt(0);
    while (at < out.size() && out[at].sequence < seq) ++at;
    if (at < out.size() && out[at].sequence == seq)
      out[at].data.emplace_back(data.ColumnText(1), data.ColumnText(2));
  }
  return rc == SQLITE_DONE ? platform::kErrorSuccess : FromSqlite(rc);
}

// Returns false when the publisher is absent or a statement fails. The messages map is rebuilt
// from scratch, keyed by event id.
bool EventStore::LoadPublisher(const std::string& name, Publisher& out) {
  Statement publisher(db_, "SELECT name, guid FROM publishers WHERE name = ?1");
  if (!publisher.ok()) return false;
  publisher.Text(1, name);
  if (publisher.Step() != SQLITE_ROW) return false;
  out.name = publisher.ColumnText(0);
  out.guid = publisher.ColumnText(1);
  out.messages.clear();
  Statement messages(db_, "SELECT event_id, text FROM messages WHERE publisher = ?1");
  if (!messages.ok()) return false;
  messages.Text(1, name);
  while (messages.Step() == SQLITE_ROW)
    out.messages[static_cast<std::uint32_t>(messages.ColumnInt(0))] = messages.ColumnText(1);
  return true;
}

}  // namespace vexa::evtlog
