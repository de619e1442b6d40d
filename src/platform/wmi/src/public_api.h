// Forced in front of the sources of vexawmi.so: its public header is the one
// given default visibility (see src/platform/src/public_api.h).
#pragma once

#pragma GCC visibility push(default)
#include "platform/wmi.h"
#pragma GCC visibility pop
