// Test hooks: the fault and time switches tests drive are compiled only when
// the build defines VEXA_TEST_HOOKS=1 (the CMake option VEXA_TEST_HOOKS: on in
// the test build, off in a product build). Their declarations and definitions
// sit in `#if VEXA_TEST_HOOKS` blocks; a call site in product code reads
//   if (VEXA_HOOK(DiskFullForTesting())) return kErrorDiskFull;
// and without hooks the condition is the constant false and the name is gone.
#pragma once

#if VEXA_TEST_HOOKS
#define VEXA_HOOK(condition) (condition)
#else
#define VEXA_HOOK(condition) false
#endif
