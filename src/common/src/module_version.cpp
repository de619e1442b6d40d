/*
 * Reads a version stamp from a 64-bit little-endian ELF image held in memory. It walks the section
 * header table and finds the section named by kSectionName through the section-name string table.
 * It then checks that section's magic and returns the two 32-bit words after it. Offsets taken
 * from the file are bounds-checked before bytes are compared.
 */
#include "common/module_version.h"

#include <cstring>

#include "platform/bytes.h"

namespace TelemetryCommonUtils {

namespace vp = vexa::platform;

namespace {

constexpr char kSectionName[] = ".vexa_version";
constexpr char kElfMagic[4] = {'\x7F', 'E', 'L', 'F'};
constexpr char kMagic[8] = {'V', 'E', 'X', 'A', 'V', 'E', 'R', '\0'};
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;

// True when [offset, offset + size) lies inside a file of `total` bytes.
bool Inside(std::uint64_t offset, std::uint64_t size, std::size_t total) {
  // Subtracts instead of adding so nothing overflows: offset 10, size 5, total 12 gives 5 <= 2,
  // false.
  return offset <= total && size <= total - offset;
}

struct Section {
  std::uint32_t name;
  std::uint64_t offset;
  std::uint64_t size;
};

Section ReadSection(const std::string& file, std::uint64_t at) {
  // ELF64 section header fields: sh_name at 0, sh_offset at 24, sh_size at 32.
  return Section{vp::LoadLe32(file, at), vp::LoadLe64(file, at + 24), vp::LoadLe64(file, at + 32)};
}

}  // namespace

bool ParseModuleVersion(const std::string& file, ModuleVersion& out) {
  if (file.size() < kElfHeaderSize || std::memcmp(file.data(), kElfMagic, 4) != 0) return false;
  if (file[4] != 2 || file[5] != 1) return false;  // 64-bit, little-endian only
  // ELF64 header fields e_shoff, e_shentsize, e_shnum and e_shstrndx follow.
  const std::uint64_t tableOffset = vp::LoadLe64(file, 0x28);
  const std::uint16_t entrySize = vp::LoadLe16(file, 0x3A);
  const std::uint16_t count = vp::LoadLe16(file, 0x3C);
  const std::uint16_t namesIndex = vp::LoadLe16(file, 0x3E);
  // Requiring at least 64 bytes per entry keeps every field ReadSection reads inside its entry,
  // and the table size is multiplied in 64 bits so it cannot overflow.
  if (entrySize < kSectionHeaderSize || namesIndex >= count ||
      !Inside(tableOffset, std::uint64_t{entrySize} * count, file.size())) {
    return false;
  }
  const Section names = ReadSection(file, tableOffset + std::uint64_t{entrySize} * namesIndex);
  if (!Inside(names.offset, names.size, file.size())) return false;

  for (std::uint16_t i = 0; i < count; ++i) {
    const Section section = ReadSection(file, tableOffset + std::uint64_t{entrySize} * i);
    // sizeof kSectionName counts the terminator, so a longer name that shares the prefix does not
    // match.
    if (section.name >= names.size || names.size - section.name < sizeof kSectionName) continue;
    if (std::memcmp(file.data() + names.offset + section.name, kSectionName, sizeof kSectionName) !=
        0) {
      continue;
    }
    // The first section so named decides: a short or unmarked one fails instead of the search
    // going on, and 16 bytes are the 8-byte magic plus two 32-bit words.
    if (section.size < sizeof kMagic + 8 || !Inside(section.offset, section.size, file.size()) ||
        std::memcmp(file.data() + section.offset, kMagic, sizeof kMagic) != 0) {
      return false;
    }
    out.mostSignificant = vp::LoadLe32(file, section.offset + sizeof kMagic);
    out.leastSignificant = vp::LoadLe32(file, section.offset + sizeof kMagic + 4);
    return true;
  }
  return false;
}

}  // namespace TelemetryCommonUtils
