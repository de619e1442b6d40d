// The mark a process of the product leaves beside the integrity stamp while
// its changes to the database are not yet covered by the stamp: a file beside
// the database ("TelemetryClientDB.db-writer.<pid>.<ms>.<serial>", the
// process id and the time its writing began) and a named event the writer
// holds while it runs.
//
// A database newer than its stamp is then explained: a mark whose event
// still exists belongs to a writer at work; a mark whose event is gone was
// left by a writer that died between a commit and its stamp. Only a change
// with no mark at all was made by another program.
//
// The file costs no sync of its own. It is made before the writer's first
// change, in the database's folder, and SQLite syncs that folder before the
// database file is written: each connection opens its journal or log with
// create and syncs the folder at that file's first sync, which comes before
// any page reaches the database file. The database file cannot take a change
// of this writer's to the disk before its mark.
//
// Earlier versions kept the mark as a registry value "DatabaseWriter.<...>"
// under the product key; such marks are still found (live or dead as their
// events tell) and removed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_event.h"

namespace TelemetryCommonUtils {
namespace store {

class WriterMark {
 public:
  WriterMark() = default;
  WriterMark(const WriterMark&) = delete;
  WriterMark& operator=(const WriterMark&) = delete;
  // A mark still set at destruction is abandoned (see Abandon).
  ~WriterMark();

  // Sets the mark beside `databasePath` unless it is set: the event first,
  // then the file, so that a file is never seen without its live event.
  // False (after a log line) when the file could not be made, or when there
  // is no product key to hold the stamp the mark waits for.
  [[nodiscard]] bool Set(const std::wstring& databasePath);
  bool IsSet() const { return event_ != nullptr; }
  // Removes the file (kept as the next mark's spare), then lets the event go.
  void Clear();
  // Lets the event go and leaves the file: the mark then reads as the mark of
  // a writer that died, and the next start checks the database.
  void Abandon();

 private:
  std::wstring filePath_;
  std::wstring sparePath_;
  std::shared_ptr<vexa::platform::NamedEvent> event_;
};

// The marks found for a database.
struct WriterMarks {
  bool live = false;                    // some writer is at work now
  std::vector<std::wstring> deadFiles;  // mark files whose writer is gone
  // Registry marks of an earlier version whose writer is gone (value names).
  std::vector<std::wstring> deadValues;
  bool AnyDead() const { return !deadFiles.empty() || !deadValues.empty(); }
};
[[nodiscard]] WriterMarks FindWriterMarks(const std::wstring& databasePath);
// Removes the dead marks of `marks`.
void RemoveWriterMarks(const WriterMarks& marks);

// How many times a writer mark was set in this process (for tests).
std::uint64_t WriterMarksSetCount();

}  // namespace store
}  // namespace TelemetryCommonUtils
