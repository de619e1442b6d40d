// The errno -> Win32 mapping for the platform's sources (errors.cpp): the
// general mapping (Win32ErrorFromErrno, platform/types.h) with the
// exceptions a kind of operation makes to it, kept as a table of rows, each
// with its reason, beside the general table.
#pragma once

#include <cstdint>

namespace vexa::platform::detail {

// What the failed call was doing.
enum class ErrnoUse {
  General,   // nothing more known: the general table
  File,      // opening, querying, renaming or locking a file of the file API
  Write,     // writing, fsyncing or closing data
  Registry,  // the registry's key folders and value files
  LogFile,   // log files and folders the log collectors read
  NewFile,   // creating a file that must not exist yet
  Search,    // opening the folder of a wildcard search (FindFiles)
  Listing,   // opening the folder of a listing with "." and ".." (FindFirstFileEntries)
};

// The Win32 error of `err` for a call of `use`.
[[nodiscard]] std::uint32_t Win32ErrorFor(ErrnoUse use, int err);
// The Win32 error of a failed write, fsync or close: disk full or write fault.
[[nodiscard]] std::uint32_t WriteError(int err);

}  // namespace vexa::platform::detail
