// Test hooks of the logging library, for tests and test helpers that link its
// core objects (vexajournal_core) rather than vexajournal.so, which does not
// export them.
#pragma once

namespace LogUtils {

// Drops the library's process-wide state so the next event starts afresh:
// tests switch machine roots between cases. No other thread may log meanwhile.
void ResetJournalForTesting();

// Called by a configuration rebuild after it has read the registry and before
// it publishes the new configuration; null when unused.
extern void (*g_rebuildReadHookForTesting)();

}  // namespace LogUtils
