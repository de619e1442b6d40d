// Between the clock and the wait functions of the platform.
#pragma once

#include "platform/test_hooks.h"

namespace vexa::platform::detail {

#if VEXA_TEST_HOOKS
// Wakes every wait whose deadline the test clock can end, so it looks at the
// clock again (called after each change of the test clock).
void NotifyTestClockWaiters();
#endif

}  // namespace vexa::platform::detail
