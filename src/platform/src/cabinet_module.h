// The interface between the platform's cabinet API and the module that builds
// cabinets (vexacabinet.so, beside vexaplatform.so). Only the module links the
// cabinet and GLib libraries, so a process that never writes a cabinet never
// loads them. Plain C types: the module shares no C++ objects with its loader.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Builds, in memory, a one-member MSZIP cabinet of the `memberSize` bytes at
// `member`, stored as `memberName` (UTF-8) with `attributes` and the DOS date
// and time of `lastWriteSeconds` (Unix time, shown in local time). The caller
// has read the member through the descriptor it checked, so no name is opened
// here. Returns 0 and the cabinet in `*data` / `*size` (released with the
// module's free function), or a Win32 error code.
using VexaCabinetBuildFunction = std::uint32_t (*)(const void* member, std::size_t memberSize,
                                                   const char* memberName,
                                                   std::uint32_t attributes,
                                                   std::int64_t lastWriteSeconds, void** data,
                                                   std::size_t* size);
using VexaCabinetFreeFunction = void (*)(void* data);
}

namespace vexa::platform::detail {
constexpr const wchar_t kCabinetModuleName[] = L"vexacabinet.so";
constexpr const char kCabinetBuildExport[] = "VexaCabinetBuild";
constexpr const char kCabinetFreeExport[] = "VexaCabinetFree";
}  // namespace vexa::platform::detail
