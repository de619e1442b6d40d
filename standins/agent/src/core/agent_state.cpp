#include "agent_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace vexa::agentstandin {

namespace aw = vexa::agentwire;
namespace vp = vexa::platform;

bool ReadFile(const std::string& path, std::string& out, std::size_t maxBytes) {
  // Non-blocking open: a FIFO without a writer is refused below, not waited on.
  aw::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return false;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    errno = EFBIG;
    return false;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file may grow while it is read: the bound holds for what is read.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      out.clear();
      errno = EFBIG;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SyncFolder(const std::string& folder) {
  aw::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.Valid() && ::fsync(dir.Get()) == 0;
}

namespace {

// Writes all of `bytes` to a new file at `path` (0600; an existing one fails
// when `exclusive`, else is replaced), synced with fdatasync when `durable`.
// A failed write removes the file.
bool WriteNewFile(const std::string& path, const std::string& bytes, bool exclusive,
                  bool durable) {
  aw::UniqueFd fd(
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600));
  if (!fd.Valid()) return false;
  if (!WriteAll(fd.Get(), bytes.data(), bytes.size()) ||
      (durable && ::fdatasync(fd.Get()) != 0)) {
    (void)::unlink(path.c_str());  // the write already failed
    return false;
  }
  return true;
}

// Replaces `path` through a temporary file renamed over it: a reader sees the
// old or the new file. With `durable`, synced before the rename and the
// folder after it.
bool ReplaceFile(const std::string& path, const std::string& bytes, bool durable) {
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  if (!WriteNewFile(temp, bytes, true, durable)) return false;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    (void)::unlink(temp.c_str());  // the rename already failed
    return false;
  }
  // The rename is done; the folder sync only hastens it.
  if (durable) (void)SyncFolder(path.substr(0, path.rfind('/')));
  return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
  return ReplaceFile(path, bytes, true);
}

namespace {

// "<digits>.json" -> number; 0 otherwise.
std::uint64_t RecordNumber(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".json") return 0;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9' || value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return value;
}

std::vector<std::uint64_t> RecordNumbers(const std::string& folder) {
  std::vector<std::uint64_t> numbers;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = ::readdir(dir)) {
    const std::uint64_t n = RecordNumber(entry->d_name);
    if (n != 0) numbers.push_back(n);
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc;
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

bool AgentState::Open(std::string& error) {
  const std::wstring programData = vp::KnownFolderPath(vp::KnownFolder::CommonAppData);
  const std::wstring keystane = vp::JoinPath(programData, L"Halbrook/Keystane");
  if (vp::CreateDirectories(keystane) != 0) {
    error = "cannot create " + vp::NativePathUtf8(keystane);
    return false;
  }
  folder_ = vp::NativePathUtf8(vp::JoinPath(keystane, L"agent"));
  return aw::MakePrivateFolder(folder_, error) && aw::MakePrivateFolder(OutboxFolder(), error);
}

bool AgentState::OpenOutbox(std::string& error) {
  vp::MutexLock lock(outboxMu_);
  if (!journal_.Open(JournalPath(), error)) return false;
  RestoreEntryFiles();
  std::uint64_t last = 0;
  for (const JournalEntry& entry : journal_.entries()) last = std::max(last, entry.seq);
  const auto numbers = RecordNumbers(OutboxFolder());
  if (!numbers.empty()) last = std::max(last, numbers.back());
  nextSeq_ = last + 1;
  // Entries taken out before the stop may still be in the journal: the first
  // hand-over past the threshold looks.
  nextCompactCheck_ = kJournalCompactBytes;
  return true;
}

std::uint64_t AgentState::JournalDamagedBytes() {
  vp::MutexLock lock(outboxMu_);
  return journal_.damagedBytes();
}

void AgentState::RestoreEntryFiles() {
  // Temporary records a stop left before their rename.
  if (DIR* dir = ::opendir(OutboxFolder().c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strstr(entry->d_name, ".json.tmp.") != nullptr)
        (void)::unlinkat(::dirfd(dir), entry->d_name, 0);  // a leftover; nothing refers to it
    }
    ::closedir(dir);
  }
  const auto numbers = RecordNumbers(OutboxFolder());
  const auto listed = [&](std::uint64_t seq) {
    return std::binary_search(numbers.begin(), numbers.end(), seq);
  };
  const std::vector<JournalEntry>& entries = journal_.entries();
  // Entries a clean stop marked have durable files: one without its record
  // was taken out while the agent was down.
  std::set<std::uint64_t> takenOut;
  for (std::size_t i = 0; i < journal_.marked(); ++i) {
    if (!listed(entries[i].seq)) takenOut.insert(entries[i].seq);
  }
  // Later ones were written without syncs and may have lost files, or parts.
  for (std::size_t i = journal_.marked(); i < entries.size(); ++i) {
    std::string record, bytes, have;
    if (!journal_.Read(entries[i], record, bytes)) continue;  // checked at open; nothing to restore from
    const std::string base = OutboxFolder() + "/" + std::to_string(entries[i].seq);
    bool recordOk = false;
    if (ReadFile(base + ".json", have)) {
      aw::JsonPtr json(cJSON_ParseWithLength(have.data(), have.size()));
      recordOk = cJSON_IsObject(json.get()) &&
                 aw::JsonInt(json.get(), "seq", -1) == static_cast<std::int64_t>(entries[i].seq);
    }
    const bool bytesOk = ReadFile(base + ".bin", have) && have == bytes;
    if (bytesOk && recordOk) continue;
    if (!bytesOk && !WriteNewFile(base + ".bin", bytes, false, false)) continue;
    if (!recordOk) (void)ReplaceFile(base + ".json", record, false);  // restored at the next start
  }
  if (!takenOut.empty()) {
    // A failed rewrite keeps them in the journal; the next start drops them.
    (void)journal_.Rewrite([&](const JournalEntry& e) { return takenOut.count(e.seq) == 0; });
  }
}

void AgentState::MaybeCompact() {
  if (journal_.size() < nextCompactCheck_) return;
  const auto numbers = RecordNumbers(OutboxFolder());
  const auto listed = [&](const JournalEntry& e) {
    return std::binary_search(numbers.begin(), numbers.end(), e.seq);
  };
  std::uint64_t liveBytes = 0;
  for (const JournalEntry& entry : journal_.entries()) {
    if (listed(entry)) liveBytes += entry.frameSize;
  }
  // A failed rewrite leaves the journal as it was; it is tried again later.
  if (2 * liveBytes < journal_.size()) (void)journal_.Rewrite(listed);
  nextCompactCheck_ = std::max({kJournalCompactBytes, 2 * liveBytes,
                                journal_.size() + kJournalCompactBytes / 4});
}

void AgentState::Close() {
  vp::MutexLock lock(outboxMu_);
  const std::vector<JournalEntry>& entries = journal_.entries();
  if (journal_.marked() < entries.size()) {
    // fdatasync of every file written since the last mark, then the folder:
    // after that the outbox folder alone tells what is in the outbox.
    const auto sync = [](const std::string& path) {
      aw::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd.Valid()) return errno == ENOENT;  // taken out
      return ::fdatasync(fd.Get()) == 0;
    };
    bool durable = true;
    for (std::size_t i = journal_.marked(); i < entries.size() && durable; ++i) {
      const std::string base = OutboxFolder() + "/" + std::to_string(entries[i].seq);
      durable = sync(base + ".bin") && sync(base + ".json");
    }
    // Without the mark the next start checks these entries' files again.
    if (durable && SyncFolder(OutboxFolder())) (void)journal_.AppendMark();
  }
  journal_.Close();
}

aw::JsonPtr AgentState::Load(const char* name) const {
  std::string text;
  if (ReadFile(folder_ + "/" + name, text)) {
    aw::JsonPtr json(cJSON_ParseWithLength(text.data(), text.size()));
    if (cJSON_IsObject(json.get())) return json;
  }
  return aw::JsonPtr(cJSON_CreateObject());
}

bool AgentState::Save(const char* name, const cJSON* object) {
  char* text = cJSON_Print(object);
  if (text == nullptr) return false;
  std::string bytes(text);
  cJSON_free(text);
  bytes += '\n';
  return WriteFileAtomic(folder_ + "/" + name, bytes);
}

bool AgentState::AddOutbox(const OutboxRecord& record, const std::string& bytes,
                           std::uint64_t& seq) {
  vp::MutexLock lock(outboxMu_);
  seq = nextSeq_++;
  aw::JsonPtr json(cJSON_CreateObject());
  cJSON* j = json.get();
  cJSON_AddNumberToObject(j, "seq", static_cast<double>(seq));
  cJSON_AddStringToObject(j, "type", record.type.c_str());
  cJSON_AddNumberToObject(j, "correlationId", record.correlationId);
  cJSON_AddNumberToObject(j, "flags", record.flags);
  cJSON_AddNumberToObject(j, "reserved", record.reserved);
  cJSON_AddStringToObject(j, "kind", record.isFile ? "file" : "data");
  if (record.isFile) cJSON_AddStringToObject(j, "path", record.path.c_str());
  cJSON_AddNumberToObject(j, "size", static_cast<double>(bytes.size()));
  cJSON_AddStringToObject(j, "time", NowText().c_str());
  cJSON_AddStringToObject(j, "processName", record.processName.c_str());
  cJSON_AddStringToObject(j, "productId", record.productId.c_str());
  cJSON_AddBoolToObject(j, "acked", false);
  char* text = cJSON_Print(j);
  if (text == nullptr) return false;
  std::string out(text);
  cJSON_free(text);
  out += '\n';
  // Durable with the journal's one sync; the files follow without syncs and
  // are restored from the journal should a stop take them.
  if (!journal_.Append(seq, out, bytes)) return false;
  if (!WriteEntryFiles(seq, out, bytes)) {
    journal_.DropLast();
    return false;
  }
  MaybeCompact();
  return true;
}

bool AgentState::WriteEntryFiles(std::uint64_t seq, const std::string& record,
                                 const std::string& bytes) const {
  const std::string base = OutboxFolder() + "/" + std::to_string(seq);
  if (!WriteNewFile(base + ".bin", bytes, false, false)) return false;
  if (ReplaceFile(base + ".json", record, false)) return true;
  (void)::unlink((base + ".bin").c_str());  // the entry is refused; its bytes go with it
  return false;
}

std::vector<aw::JsonPtr> AgentState::ListOutbox() const {
  std::vector<aw::JsonPtr> records;
  for (std::uint64_t n : RecordNumbers(OutboxFolder())) {
    std::string text;
    if (!ReadFile(OutboxFolder() + "/" + std::to_string(n) + ".json", text)) continue;
    aw::JsonPtr json(cJSON_ParseWithLength(text.data(), text.size()));
    if (cJSON_IsObject(json.get())) records.push_back(std::move(json));
  }
  return records;
}

bool AgentState::ReadOutboxBytes(std::uint64_t seq, std::string& out) const {
  return ReadFile(OutboxFolder() + "/" + std::to_string(seq) + ".bin", out);
}

int AgentState::MarkAcked(std::uint32_t correlationId) {
  vp::MutexLock lock(mu_);
  int marked = 0;
  for (aw::JsonPtr& record : ListOutbox()) {
    if (aw::JsonInt(record.get(), "correlationId", -1) != correlationId ||
        aw::JsonBool(record.get(), "acked"))
      continue;
    cJSON_ReplaceItemInObjectCaseSensitive(record.get(), "acked", cJSON_CreateBool(true));
    const std::string path =
        OutboxFolder() + "/" + std::to_string(aw::JsonInt(record.get(), "seq")) + ".json";
    char* text = cJSON_Print(record.get());
    if (text == nullptr) continue;
    const std::string bytes = std::string(text) + "\n";
    cJSON_free(text);
    if (WriteFileAtomic(path, bytes)) ++marked;
  }
  return marked;
}

}  // namespace vexa::agentstandin
