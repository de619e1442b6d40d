// The registry's change log and the notifier that follows it.
//
// Each write appends records to the folder's "=changes" file (what kind of
// change, which key), under the write lock. The file starts with a header that
// names its generation; a new generation tells every watcher that records may
// have been missed, so every armed notification counts as fired. That is how
// a log grown large is restarted, and how a write whose records could not be
// appended still wakes every watcher of every process.
//
// One watcher thread per process follows the file through inotify and sets the
// events of armed notifications; writes made in this process set matching
// events before they return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"
#include "registry_internal.h"

namespace vexa::platform::registry_detail {

// A change: 'V' values of `path` changed, 'N' a subkey of `path` was added or
// removed, 'D' the key `path` (and everything below it) was deleted. Paths
// are "<root folder>/<escaped>/<escaped>...".
struct Change {
  char kind;
  std::string path;
};

// What one write tells the watchers.
struct ChangeSet {
  std::vector<Change> changes;
  // Set by Publish when the records could not be appended: watchers learn only
  // that something changed. `error` says why; `othersWoken` is false when not
  // even a new generation could be started, so other processes missed it.
  bool detailsLost = false;
  Result error = kErrorSuccess;
  bool othersWoken = true;
};

// Appends the records of `set` to the change log of `regDir`. When they cannot
// be appended, starts a new generation instead and marks the set accordingly.
void Publish(const WriteLock& held, const std::string& regDir, ChangeSet& set);

// After the write lock is released: sets the events of this process's
// notifications that the set concerns (all of the folder's when its details
// were lost) and reports a lost record to the diagnostic handler.
void Announce(const std::string& regDir, const ChangeSet& set);

// A notification to arm: fires at the next matching change of `path` (or,
// with `subtree`, of a key below it) in the registry folder `regDir`.
struct Watch {
  std::string regDir;
  std::string path;
  bool subtree = false;
  Dword filter = 0;
  EventHandle event;
  const void* owner = nullptr;  // the key handle; see ReleaseWatches
};

[[nodiscard]] Result ArmWatch(Watch watch);

// A closed key handle signals its pending notifications.
void ReleaseWatches(const void* owner);

}  // namespace vexa::platform::registry_detail
