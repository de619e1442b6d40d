// Lock annotations: which lock guards a piece of shared state, and which lock a
// function needs held. Clang checks them (-Wthread-safety); other compilers
// read them as documentation. Pair a function's VEXA_REQUIRES with an
// assertion of the lock held (CriticalSection::AssertHeld) at run time.
#pragma once

#if defined(__clang__)
#define VEXA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXA_THREAD_ANNOTATION(x)
#endif

// Shared state readable and writable only with `lock` held.
#define VEXA_GUARDED_BY(lock) VEXA_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is guarded by `lock`.
#define VEXA_PT_GUARDED_BY(lock) VEXA_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that must be called with the locks held.
#define VEXA_REQUIRES(...) VEXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must be called without the locks held (it takes them).
#define VEXA_EXCLUDES(...) VEXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
