// The agent's files under <root>/ProgramData/Halbrook/Keystane/agent (0700):
// JSON state files (0600, replaced atomically) and the outbox of received
// sends, <seq>.bin (bytes as received) beside <seq>.json (their record). An
// entry counts once its record has its name; readers take entries out by
// deleting both files. What makes a hand-over durable is the outbox journal
// (outbox_journal.h) beside the outbox folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "outbox_journal.h"
#include "platform/sync.h"
#include "wire.h"

namespace vexa::agentstandin {

// State file names.
constexpr const char kScheduleFile[] = "schedule.json";
constexpr const char kPoliciesFile[] = "policies.json";
constexpr const char kAgentInfoFile[] = "agentinfo.json";
constexpr const char kAckModeFile[] = "ack.json";
constexpr const char kFaultsFile[] = "faults.json";

struct OutboxRecord {
  std::string type;
  std::uint32_t correlationId = 0;
  int flags = 0;
  int reserved = 0;
  bool isFile = false;
  std::string path;  // for a file
  std::string processName;
  std::string productId;
};

class AgentState {
 public:
  // Creates the folders (0700). Enough for the state files; tools that only
  // need those open a state of their own beside a running agent.
  [[nodiscard]] bool Open(std::string& error);
  // The serving agent's part, after Open: opens the outbox journal (one agent
  // at a time), restores the outbox's files from it and finds the next
  // outbox number.
  [[nodiscard]] bool OpenOutbox(std::string& error);
  // Bytes of damaged journal frames the open skipped (their hand-overs live
  // on only in their outbox files; those after them were kept).
  std::uint64_t JournalDamagedBytes();
  // A clean stop: makes the outbox's files durable and marks them so in the
  // journal, so that entries taken out while the agent is down stay out.
  void Close();
  const std::string& folder() const { return folder_; }
  std::string OutboxFolder() const { return folder_ + "/outbox"; }

  // The object stored in `name`; an empty object when missing or unreadable.
  agentwire::JsonPtr Load(const char* name) const;
  [[nodiscard]] bool Save(const char* name, const cJSON* object);

  // Stores the bytes and their record; `seq` receives the entry's number.
  // True once the hand-over is durable (one journal sync) and its files are
  // in the outbox.
  [[nodiscard]] bool AddOutbox(const OutboxRecord& record, const std::string& bytes,
                               std::uint64_t& seq);
  // Records, in ascending number.
  std::vector<agentwire::JsonPtr> ListOutbox() const;
  [[nodiscard]] bool ReadOutboxBytes(std::uint64_t seq, std::string& out) const;
  // Marks the entries of `correlationId` acknowledged; gives how many.
  int MarkAcked(std::uint32_t correlationId);

 private:
  std::string JournalPath() const { return folder_ + "/outbox.journal"; }
  // Writes an entry's files after its journal sync, without syncs: the bytes,
  // then the record through a temporary file renamed into place, so that a
  // reader never sees a record without all its bytes.
  [[nodiscard]] bool WriteEntryFiles(std::uint64_t seq, const std::string& record,
                                     const std::string& bytes) const;
  // Restores the files of entries the journal holds and a stop took.
  void RestoreEntryFiles() VEXA_REQUIRES(outboxMu_);
  // Drops taken-out entries from the journal once they are most of it.
  void MaybeCompact() VEXA_REQUIRES(outboxMu_);

  std::string folder_;
  mutable vexa::platform::Mutex mu_;  // keeps read-modify-writes of outbox records apart
  // Hand-overs, the journal and the numbering.
  vexa::platform::Mutex outboxMu_;
  std::uint64_t nextSeq_ VEXA_GUARDED_BY(outboxMu_) = 1;
  OutboxJournal journal_ VEXA_GUARDED_BY(outboxMu_);
  // The journal's size at which MaybeCompact looks at the outbox again.
  std::uint64_t nextCompactCheck_ VEXA_GUARDED_BY(outboxMu_) = 0;
};

// The journal is rewritten without taken-out entries once it exceeds this
// size and they are more than half of it.
constexpr std::uint64_t kJournalCompactBytes = 4u << 20;

// Replaces `path` with `bytes` (0600): a reader sees the old or the new file.
[[nodiscard]] bool WriteFileAtomic(const std::string& path, const std::string& bytes);
// Reads a regular file (never through a link) of at most `maxBytes`. False
// when it cannot be read; errno is EINVAL for anything but a regular file and
// EFBIG for a larger one, which is not read at all.
[[nodiscard]] bool ReadFile(const std::string& path, std::string& out,
                            std::size_t maxBytes = SIZE_MAX);
// Writes all of `size` bytes to `fd`, retrying interrupted and short writes.
[[nodiscard]] bool WriteAll(int fd, const char* data, std::size_t size);
// fsync of a folder: makes the names in it durable.
[[nodiscard]] bool SyncFolder(const std::string& folder);

}  // namespace vexa::agentstandin
