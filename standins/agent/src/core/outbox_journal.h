// The outbox journal, <agent folder>/outbox.journal: every hand-over is
// appended to this one file (kept open, O_APPEND) and made durable with a
// single fdatasync before the agent acknowledges it. The per-entry files of
// the outbox are written after that without syncs and are rebuilt from here
// at start when a stop or a power loss took them.
//
// Layout: an 8-byte header, then frames
//   u32 body length | body | u32 crc32 of the length field and the body
//   body: u8 kind | u64 seq | u32 record length | record | bytes
// (little-endian). Kind 1 is a hand-over; kind 2 is a mark saying that the
// per-entry files of every hand-over before it are durable (written at a
// clean stop). A frame whose length or checksum is wrong at the end of the
// file is the last append, cut by a stop before its sync, never acknowledged:
// it is cut off at open. One with whole frames after it was damaged in place;
// it is skipped and the frames after it are kept (they were acknowledged).
//
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace vexa::agentstandin {

// One hand-over as the journal holds it.
struct JournalEntry {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;     // where its frame starts
  std::uint64_t frameSize = 0;  // the whole frame, length and checksum included
  std::uint32_t recordSize = 0;
  std::uint64_t bytesSize = 0;
};

class OutboxJournal {
 public:
  // Opens the journal at `path` (created 0600 when missing), reads every
  // frame and cuts a torn tail off. False with a message when the file is not
  // a journal or cannot be opened.
  [[nodiscard]] bool Open(const std::string& path, std::string& error);
  void Close();

  // The hand-overs, in the order they were appended.
  const std::vector<JournalEntry>& entries() const { return entries_; }
  // How many leading entries the last mark covers (0: none).
  std::size_t marked() const { return marked_; }
  std::uint64_t size() const { return size_; }
  // Bytes of damaged frames skipped at open between whole ones (0: none).
  std::uint64_t damagedBytes() const { return damagedBytes_; }

  // Appends one hand-over and syncs it: true once it is durable. On failure
  // nothing of it stays in the journal.
  [[nodiscard]] bool Append(std::uint64_t seq, const std::string& record, const std::string& bytes);
  // Takes the last entry back (its hand-over was refused after all). Without
  // a sync: should it survive a stop, it comes back as a duplicate of a
  // refused hand-over, which the sender resends anyway.
  void DropLast();
  // Appends and syncs a mark covering every entry so far.
  [[nodiscard]] bool AppendMark();
  // An entry's record and bytes, read back and checked.
  [[nodiscard]] bool Read(const JournalEntry& entry, std::string& record, std::string& bytes) const;
  // Rewrites the journal with the entries `keep` accepts (and the mark, as
  // far as it covers kept entries): a temporary file, synced, renamed over the
  // journal and the folder synced. On failure the journal stays as it was.
  [[nodiscard]] bool Rewrite(const std::function<bool(const JournalEntry&)>& keep);

 private:
  [[nodiscard]] bool AppendFrame(const std::string& frame);

  std::string path_;
  platform::UniqueFd fd_;
  std::vector<JournalEntry> entries_;
  std::size_t marked_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t damagedBytes_ = 0;
  // A failed append could not be cut off again: later frames would sit behind
  // a torn one and be cut at the next open, so no more appends are taken.
  bool broken_ = false;
};

}  // namespace vexa::agentstandin
