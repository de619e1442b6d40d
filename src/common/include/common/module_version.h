// The version stamp of a product module. Every program and library the build
// makes carries a section ".vexa_version": the magic "VEXAVER\0" followed by
// the version as two 32-bit words (major << 16 | minor, build << 16 |
// revision), the way a file-version record holds it.
#pragma once

#include <cstdint>
#include <string>

namespace TelemetryCommonUtils {

struct ModuleVersion {
  std::uint32_t mostSignificant = 0;   // major << 16 | minor
  std::uint32_t leastSignificant = 0;  // build << 16 | revision
};

// Reads the stamp from the bytes of an ELF64 little-endian file. False for
// anything else: not ELF, truncated, no or a malformed section. Never reads
// outside `file`.
[[nodiscard]] bool ParseModuleVersion(const std::string& file, ModuleVersion& out);

}  // namespace TelemetryCommonUtils
