#include "outbox_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "agent_state.h"
#include "platform/bytes.h"

namespace vexa::agentstandin {

namespace vp = vexa::platform;

namespace {

constexpr char kHeader[] = "VXOBJ\x01\r\n";  // 8 bytes
constexpr std::size_t kHeaderSize = sizeof kHeader - 1;
constexpr unsigned char kKindEntry = 1;
constexpr unsigned char kKindMark = 2;
// kind, seq, record length
constexpr std::uint32_t kBodyFixed = 1 + 8 + 4;
// body length before, checksum after
constexpr std::uint64_t kFrameOverhead = 4 + 4;

std::uint32_t Checksum(const char* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data), size));
}

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, char* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string Frame(unsigned char kind, std::uint64_t seq, const std::string& record,
                  const std::string& bytes) {
  const std::uint64_t body = kBodyFixed + record.size() + bytes.size();
  std::string frame;
  frame.reserve(static_cast<std::size_t>(body + kFrameOverhead));
  vp::AppendLe32(frame, static_cast<std::uint32_t>(body));
  frame.push_back(static_cast<char>(kind));
  vp::AppendLe64(frame, seq);
  vp::AppendLe32(frame, static_cast<std::uint32_t>(record.size()));
  frame += record;
  frame += bytes;
  vp::AppendLe32(frame, Checksum(frame.data(), frame.size()));
  return frame;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The frame at `at` is whole: its length fits the file, its checksum matches
// and its fields agree. Fills `kind` and `entry` (offset, sizes, seq).
bool SoundFrameAt(int fd, std::uint64_t at, std::uint64_t fileSize, std::string& frame,
                  unsigned char& kind, JournalEntry& entry) {
  if (at >= fileSize || fileSize - at < kFrameOverhead + kBodyFixed) return false;
  const std::uint64_t left = fileSize - at;
  frame.resize(4 + kBodyFixed);
  if (!ReadAt(fd, &frame[0], frame.size(), at)) return false;
  const std::uint32_t body = vp::LoadLe32(frame, 0);
  if (body < kBodyFixed || body > left - kFrameOverhead) return false;
  kind = static_cast<unsigned char>(frame[4]);
  const std::uint32_t recordSize = vp::LoadLe32(frame, 13);
  if ((kind != kKindEntry && kind != kKindMark) || recordSize > body - kBodyFixed) return false;
  frame.resize(static_cast<std::size_t>(body + kFrameOverhead));
  if (!ReadAt(fd, &frame[4 + kBodyFixed], body - kBodyFixed + 4, at + 4 + kBodyFixed)) return false;
  if (vp::LoadLe32(frame, 4 + body) != Checksum(frame.data(), 4 + body)) return false;
  entry.seq = vp::LoadLe64(frame, 5);
  entry.offset = at;
  entry.frameSize = body + kFrameOverhead;
  entry.recordSize = recordSize;
  entry.bytesSize = body - kBodyFixed - recordSize;
  return true;
}

// Where the next whole frame after the damaged one at `damaged` starts, or
// `fileSize` when none does. The damaged frame's own length is tried first
// (most damage leaves it alone, and a frame's bytes are then never searched);
// otherwise every later offset whose fixed fields make sense is checked.
std::uint64_t NextSoundFrame(int fd, std::uint64_t damaged, std::uint64_t fileSize,
                             std::string& frame) {
  unsigned char kind = 0;
  JournalEntry entry;
  std::string length(4, '\0');
  if (ReadAt(fd, &length[0], length.size(), damaged)) {
    const std::uint64_t next = damaged + kFrameOverhead + vp::LoadLe32(length, 0);
    if (next < fileSize && SoundFrameAt(fd, next, fileSize, frame, kind, entry)) return next;
  }
  // Read in windows; a window overlaps the next by the fixed fields.
  constexpr std::size_t kWindow = 1u << 20;
  constexpr std::size_t kFixed = 4 + kBodyFixed;
  std::string window;
  for (std::uint64_t start = damaged + 1; start + kFrameOverhead + kBodyFixed <= fileSize;) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, fileSize - start));
    window.resize(size);
    if (!ReadAt(fd, &window[0], size, start)) return fileSize;
    for (std::size_t i = 0; i + kFixed <= size; ++i) {
      const std::uint32_t body = vp::LoadLe32(window, i);
      const auto k = static_cast<unsigned char>(window[i + 4]);
      if (body < kBodyFixed || (k != kKindEntry && k != kKindMark) ||
          vp::LoadLe32(window, i + 13) > body - kBodyFixed ||
          body > fileSize - (start + i) - kFrameOverhead)
        continue;
      if (SoundFrameAt(fd, start + i, fileSize, frame, kind, entry)) return start + i;
    }
    if (size < kWindow) break;
    start += size - kFixed + 1;
  }
  return fileSize;
}

}  // namespace

bool OutboxJournal::Open(const std::string& path, std::string& error) {
  Close();
  path_ = path;
  fd_.Reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct stat st;
  if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot open the outbox journal " + path + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // One agent at a time: a second one would rewrite the journal under the first.
  if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    error = "the outbox journal " + path + " is in use by another agent";
    Close();
    return false;
  }
  (void)::unlink((path + ".tmp").c_str());  // a rewrite a stop cut short; the journal is whole
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  std::string header(kHeaderSize, '\0');
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kHeaderSize));
  if (!ReadAt(fd_.Get(), &header[0], have, 0) ||
      std::memcmp(header.data(), kHeader, have) != 0) {
    error = "the outbox journal " + path + " is not a journal";
    Close();
    return false;
  }
  if (have < kHeaderSize) {
    // New, or created by a stop before its header was synced: it holds
    // nothing acknowledged. The header and the file's name are made durable
    // before the first hand-over relies on them.
    if (::ftruncate(fd_.Get(), 0) != 0 || !WriteAll(fd_.Get(), kHeader, kHeaderSize) ||
        ::fsync(fd_.Get()) != 0 || !SyncFolder(FolderOf(path))) {
      error = "cannot create the outbox journal " + path + ": " + std::strerror(errno);
      Close();
      return false;
    }
    size_ = kHeaderSize;
    return true;
  }

  std::uint64_t at = kHeaderSize;
  std::string frame;
  while (at < fileSize) {
    unsigned char kind = 0;
    JournalEntry entry;
    if (!SoundFrameAt(fd_.Get(), at, fileSize, frame, kind, entry)) {
      // A damaged frame with sound ones after it was damaged in place (a bad
      // sector, a stray write), not torn by a stop: the hand-overs after it
      // were acknowledged and are kept. Only a damaged end is cut off.
      const std::uint64_t next = NextSoundFrame(fd_.Get(), at, fileSize, frame);
      if (next >= fileSize) break;
      damagedBytes_ += next - at;
      at = next;
      continue;
    }
    if (kind == kKindEntry) {
      entries_.push_back(entry);
    } else {
      marked_ = entries_.size();
    }
    at += entry.frameSize;
  }
  if (at < fileSize) {
    // The torn last append: cut it off, durably, so that later appends do not
    // sit behind it.
    if (::ftruncate(fd_.Get(), static_cast<off_t>(at)) != 0 || ::fdatasync(fd_.Get()) != 0) {
      error = "cannot cut the torn end off the outbox journal " + path + ": " +
              std::strerror(errno);
      Close();
      return false;
    }
  }
  size_ = at;
  return true;
}

void OutboxJournal::Close() {
  fd_.Reset();
  entries_.clear();
  marked_ = 0;
  size_ = 0;
  damagedBytes_ = 0;
  broken_ = false;
}

bool OutboxJournal::AppendFrame(const std::string& frame) {
  if (!fd_.Valid() || broken_) return false;
  if (WriteAll(fd_.Get(), frame.data(), frame.size()) && ::fdatasync(fd_.Get()) == 0) {
    size_ += frame.size();
    return true;
  }
  // Nothing of a failed append may stay: a torn frame would hide every later
  // one. (After a failed sync the data may or may not reach the disk; either
  // way the hand-over is refused.)
  if (::ftruncate(fd_.Get(), static_cast<off_t>(size_)) != 0) broken_ = true;
  return false;
}

bool OutboxJournal::Append(std::uint64_t seq, const std::string& record,
                           const std::string& bytes) {
  if (kBodyFixed + static_cast<std::uint64_t>(record.size()) + bytes.size() > UINT32_MAX)
    return false;
  JournalEntry entry;
  entry.seq = seq;
  entry.offset = size_;
  entry.recordSize = static_cast<std::uint32_t>(record.size());
  entry.bytesSize = bytes.size();
  const std::string frame = Frame(kKindEntry, seq, record, bytes);
  entry.frameSize = frame.size();
  if (!AppendFrame(frame)) return false;
  entries_.push_back(entry);
  return true;
}

void OutboxJournal::DropLast() {
  if (entries_.empty() || entries_.back().offset + entries_.back().frameSize != size_) return;
  if (::ftruncate(fd_.Get(), static_cast<off_t>(entries_.back().offset)) != 0) return;
  size_ = entries_.back().offset;
  entries_.pop_back();
  if (marked_ > entries_.size()) marked_ = entries_.size();
}

bool OutboxJournal::AppendMark() {
  if (!AppendFrame(Frame(kKindMark, 0, std::string(), std::string()))) return false;
  marked_ = entries_.size();
  return true;
}

bool OutboxJournal::Read(const JournalEntry& entry, std::string& record,
                         std::string& bytes) const {
  std::string frame(static_cast<std::size_t>(entry.frameSize), '\0');
  if (!fd_.Valid() || !ReadAt(fd_.Get(), &frame[0], frame.size(), entry.offset)) return false;
  const std::size_t body = frame.size() - kFrameOverhead;
  if (vp::LoadLe32(frame, 4 + body) != Checksum(frame.data(), 4 + body)) return false;
  const std::size_t recordAt = 4 + kBodyFixed;
  record.assign(frame, recordAt, entry.recordSize);
  bytes.assign(frame, recordAt + entry.recordSize, static_cast<std::size_t>(entry.bytesSize));
  return true;
}

bool OutboxJournal::Rewrite(const std::function<bool(const JournalEntry&)>& keep) {
  if (!fd_.Valid()) return false;
  const std::string temp = path_ + ".tmp";
  (void)::unlink(temp.c_str());  // a leftover of an earlier stop; it is rewritten anyway
  vp::UniqueFd out(
      ::open(temp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.Valid()) return false;
  // Locked before it takes the journal's name, as the journal is.
  if (::flock(out.Get(), LOCK_EX | LOCK_NB) != 0) {
    (void)::unlink(temp.c_str());  // nothing written yet
    return false;
  }
  std::vector<JournalEntry> kept;
  std::size_t keptMarked = 0;
  std::uint64_t at = kHeaderSize;
  bool ok = WriteAll(out.Get(), kHeader, kHeaderSize);
  std::string frame;
  for (std::size_t i = 0; ok && i <= entries_.size(); ++i) {
    if (i == marked_ && marked_ > 0 && !kept.empty()) {
      const std::string mark = Frame(kKindMark, 0, std::string(), std::string());
      ok = WriteAll(out.Get(), mark.data(), mark.size());
      at += mark.size();
      keptMarked = kept.size();
    }
    if (i == entries_.size() || !keep(entries_[i])) continue;
    JournalEntry entry = entries_[i];
    frame.resize(static_cast<std::size_t>(entry.frameSize));
    ok = ReadAt(fd_.Get(), &frame[0], frame.size(), entry.offset) &&
         WriteAll(out.Get(), frame.data(), frame.size());
    entry.offset = at;
    at += entry.frameSize;
    kept.push_back(entry);
  }
  if (!ok || ::fsync(out.Get()) != 0 || ::rename(temp.c_str(), path_.c_str()) != 0) {
    (void)::unlink(temp.c_str());  // the rewrite already failed; the journal is unchanged
    return false;
  }
  // Renamed: the new journal is the one in use from now, whatever the folder
  // sync says (a stop before the folder reaches the disk leaves the old one,
  // which holds every kept entry too).
  (void)SyncFolder(FolderOf(path_));
  fd_ = std::move(out);
  entries_ = std::move(kept);
  marked_ = keptMarked;
  size_ = at;
  broken_ = false;
  return true;
}

}  // namespace vexa::agentstandin
