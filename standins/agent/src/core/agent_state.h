// The agent's files under <root>/ProgramData/Halbrook/Keystane/agent (0700):
// JSON state files (0600, replaced atomically) and the outbox of received
// sends, <seq>.bin (bytes as received) beside <seq>.json (their record).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
  // Creates the folders (0700) and finds the next outbox number.
  [[nodiscard]] bool Open(std::string& error);
  const std::string& folder() const { return folder_; }
  std::string OutboxFolder() const { return folder_ + "/outbox"; }

  // The object stored in `name`; an empty object when missing or unreadable.
  agentwire::JsonPtr Load(const char* name) const;
  [[nodiscard]] bool Save(const char* name, const cJSON* object);

  // Stores the bytes and their record; `seq` receives the entry's number.
  [[nodiscard]] bool AddOutbox(const OutboxRecord& record, const std::string& bytes,
                               std::uint64_t& seq);
  // Records, in ascending number.
  std::vector<agentwire::JsonPtr> ListOutbox() const;
  [[nodiscard]] bool ReadOutboxBytes(std::uint64_t seq, std::string& out) const;
  // Marks the entries of `correlationId` acknowledged; gives how many.
  int MarkAcked(std::uint32_t correlationId);

 private:
  std::string folder_;
  mutable vexa::platform::Mutex mu_;  // also keeps read-modify-writes of outbox records apart
  std::uint64_t nextSeq_ VEXA_GUARDED_BY(mu_) = 1;
};

// Replaces `path` with `bytes` (0600): a reader sees the old or the new file.
[[nodiscard]] bool WriteFileAtomic(const std::string& path, const std::string& bytes);
[[nodiscard]] bool ReadFile(const std::string& path, std::string& out);

}  // namespace vexa::agentstandin
