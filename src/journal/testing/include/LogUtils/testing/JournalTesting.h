// Test hooks of the logging library, for tests and test helpers that link its
// core objects (vexajournal_core) rather than vexajournal.so, which exports
// only the reset. They exist only in builds with test hooks (VEXA_TEST_HOOKS).
#pragma once

#include "LogUtils/Export.h"

#if VEXA_TEST_HOOKS
namespace LogUtils {

// Drops the library's process-wide state so the next event starts afresh:
// tests switch machine roots between cases. No other thread may log meanwhile.
// vexajournal.so exports it, so that the shared test fixture can reset the
// library the product libraries under test use when it changes machine roots.
VEXAJOURNAL_API void ResetJournalForTesting();

// Writes every line the asynchronous writer holds and waits until they are
// written.
void FlushJournalWriterForTesting();
// Stops the writer as process exit does (the writer turns synchronous).
void StopJournalWriterForTesting();

// Called by every file write with the file's turn held, before the write;
// null when unused. Tests stall a writer with it.
extern void (*g_lineWriteHookForTesting)();

// Called by a configuration rebuild after it has read the registry and before
// it publishes the new configuration; null when unused.
extern void (*g_rebuildReadHookForTesting)();

}  // namespace LogUtils
#endif
