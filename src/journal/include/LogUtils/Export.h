// Symbol visibility of the logging library. The library is compiled with hidden
// visibility; only names marked VEXAJOURNAL_API leave vexajournal.so.
#pragma once

#if defined(VEXAJOURNAL_BUILDING)
#define VEXAJOURNAL_API __attribute__((visibility("default")))
#else
#define VEXAJOURNAL_API
#endif
