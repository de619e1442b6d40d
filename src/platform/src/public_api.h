// Forced in front of every source of vexaplatform.so (see CMakeLists.txt).
// The library is compiled with hidden visibility; the declarations of its
// public headers, seen here first, are the only ones given default
// visibility, so the shared object exports the platform's API and keeps its
// internals (detail helpers, standard-library instantiations) to itself.
// vexaplatform.map then limits the export table to vexa::platform names.
//
// A new public header of the library is added to this list.
#pragma once

#pragma GCC visibility push(default)
#include "platform/bytes.h"
#include "platform/cabinet.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/fault_injection.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/in_use_lock.h"
#include "platform/ini.h"
#include "platform/log_files.h"
#include "platform/module.h"
#include "platform/module_file.h"
#include "platform/module_pin.h"
#include "platform/named_event.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "platform/types.h"
#pragma GCC visibility pop
