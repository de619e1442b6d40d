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

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace vexa::agentstandin {

namespace aw = vexa::agentwire;
namespace vp = vexa::platform;

bool ReadFile(const std::string& path, std::string& out) {
  aw::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return false;
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// Writes all of `bytes` to a new file at `path` (0600; an existing one fails
// when `exclusive`, else is replaced) and syncs them with fdatasync. A failed
// write removes the file.
bool WriteNewFile(const std::string& path, const std::string& bytes, bool exclusive) {
  aw::UniqueFd fd(
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600));
  if (!fd.Valid()) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)::unlink(path.c_str());  // the write already failed
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd.Get()) != 0) {
    (void)::unlink(path.c_str());  // the write already failed
    return false;
  }
  return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  if (!WriteNewFile(temp, bytes, true)) return false;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    (void)::unlink(temp.c_str());  // the rename already failed
    return false;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  aw::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) (void)::fsync(dir.Get());  // the rename is done; this only hastens it
  return true;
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
  if (!aw::MakePrivateFolder(folder_, error) || !aw::MakePrivateFolder(OutboxFolder(), error))
    return false;
  const auto numbers = RecordNumbers(OutboxFolder());
  vp::MutexLock lock(mu_);
  nextSeq_ = numbers.empty() ? 1 : numbers.back() + 1;
  return true;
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
  {
    vp::MutexLock lock(mu_);
    seq = nextSeq_++;
  }
  const std::string base = OutboxFolder() + "/" + std::to_string(seq);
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
  // An entry counts once its record has its name. The bytes go first, under
  // their own name and synced (a leftover of a stop before the record is
  // overwritten when the number comes again); the record follows through a
  // synced temporary file renamed into place and one folder sync, which makes
  // both names durable: three syncs a hand-over.
  if (!WriteNewFile(base + ".bin", bytes, false)) return false;
  return WriteFileAtomic(base + ".json", out);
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
