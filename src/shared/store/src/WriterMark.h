// The mark a process of the product leaves beside the integrity stamp while
// its changes to the database are not yet covered by the stamp: a registry
// value under the product key that names the writer (its process id and the
// time its writing began) and a named event the writer holds while it runs.
//
// A database newer than its stamp is then explained: a mark whose event
// still exists belongs to a writer at work; a mark whose event is gone was
// left by a writer that died between a commit and its stamp. Only a change
// with no mark at all was made by another program.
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

  // Sets the mark unless it is set: the event first, then the registry value,
  // so that a value is never seen without its live event. False (after a log
  // line) when the value could not be written.
  [[nodiscard]] bool Set();
  bool IsSet() const { return event_ != nullptr; }
  // The registry value of a set mark (empty when not set).
  const std::wstring& ValueName() const { return valueName_; }
  // Removes the value, then lets the event go.
  void Clear();
  // Lets the event go and leaves the value: the mark then reads as the mark
  // of a writer that died, and the next start checks the file. (Also how a
  // mark whose value another write removed lets its event go.)
  void Abandon();

 private:
  std::wstring valueName_;
  std::shared_ptr<vexa::platform::NamedEvent> event_;
};

// The marks found under the product key.
struct WriterMarks {
  bool live = false;               // some writer is at work now
  std::vector<std::wstring> dead;  // value names of marks whose writer is gone
};
[[nodiscard]] WriterMarks FindWriterMarks();
// Removes the named marks (of writers that are gone).
void RemoveWriterMarks(const std::vector<std::wstring>& valueNames);

// How many times a writer mark was set in this process (for tests).
std::uint64_t WriterMarksSetCount();

}  // namespace store
}  // namespace TelemetryCommonUtils
