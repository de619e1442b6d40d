// Lock annotations: which lock guards a piece of shared state, and which lock a
// function needs held. Clang checks them (-Wthread-safety, run over every
// product and stand-in source by scripts/lib/thread_safety.sh); other
// compilers read them as documentation. The platform's locks (CriticalSection,
// Mutex in platform/sync.h) and their guards are declared capabilities; a
// std::mutex is not, so shared state is guarded by a platform lock. Pair a
// function's VEXA_REQUIRES with an assertion of the lock held (AssertHeld) at
// run time.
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
// A type that is a lock: VEXA_CAPABILITY("mutex").
#define VEXA_CAPABILITY(name) VEXA_THREAD_ANNOTATION(capability(name))
// A guard object that holds a lock for its lifetime.
#define VEXA_SCOPED_CAPABILITY VEXA_THREAD_ANNOTATION(scoped_lockable)
// A function that takes the locks (no argument: the object itself) and
// returns with them held.
#define VEXA_ACQUIRE(...) VEXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases the locks it is called with.
#define VEXA_RELEASE(...) VEXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the locks when it returns `result` (true).
#define VEXA_TRY_ACQUIRE(...) VEXA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that checks at run time that the lock is held: past its call the
// analysis takes the lock as held.
#define VEXA_ASSERT_CAPABILITY(lock) VEXA_THREAD_ANNOTATION(assert_capability(lock))
// A function that returns a reference to the given lock.
#define VEXA_RETURN_CAPABILITY(lock) VEXA_THREAD_ANNOTATION(lock_returned(lock))
// Turns the analysis off for one function, where it cannot follow the locking
// (a lock taken in one function and released in another, a lock reached
// through an alias it cannot see). Give the reason beside every use.
#define VEXA_NO_THREAD_SAFETY_ANALYSIS VEXA_THREAD_ANNOTATION(no_thread_safety_analysis)
