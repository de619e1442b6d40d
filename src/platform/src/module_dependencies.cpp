// The modules a program needs beside it: the libraries its dynamic section
// names that lie in its own folder, followed through those libraries, and the
// modules the platform loads from beside itself on demand.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cabinet_module.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/text.h"
#include "unique_fd.h"
#include "sys_calls.h"

namespace vexa::platform {

namespace {

// The modules the platform loads from its own folder when first asked for
// them, rather than linking them.
constexpr const wchar_t* kOnDemandModules[] = {detail::kCabinetModuleName};

// Bounds on what is read of one file: a dynamic section or string table
// larger than these is no file the product builds.
constexpr std::uint64_t kMaxTableBytes = 16u << 20;
// More modules than this in one folder is no program folder.
constexpr std::size_t kMaxModules = 256;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif
#if __ELF_NATIVE_CLASS == 64
constexpr unsigned char kNativeClass = ELFCLASS64;
#else
constexpr unsigned char kNativeClass = ELFCLASS32;
#endif

// Reads exactly `size` bytes at `offset`; false on a short or failed read.
bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = sys::ReadAt(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// True when [offset, offset + size) lies inside a file of `fileSize` bytes.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// The names the file's dynamic section lists as needed (DT_NEEDED), from the
// section table. A file without a dynamic section needs nothing.
// kErrorBadExeFormat for anything but a program or library of this machine,
// or tables that lie outside the file.
Result NeededLibraries(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  // Non-blocking, so that a FIFO under a library's name cannot hold the open.
  detail::UniqueFd fd(sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return static_cast<Result>(Win32ErrorFromErrno(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return static_cast<Result>(Win32ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return kErrorBadExeFormat;
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  ElfW(Ehdr) header;
  if (!ReadAt(fd.Get(), 0, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kNativeClass ||
      header.e_ident[EI_DATA] != kNativeData || (header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
      header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0) {
    return kErrorBadExeFormat;
  }
  const std::uint64_t tableBytes = std::uint64_t{header.e_shnum} * sizeof(ElfW(Shdr));
  if (!Inside(header.e_shoff, tableBytes, fileSize)) return kErrorBadExeFormat;
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  if (!ReadAt(fd.Get(), header.e_shoff, sections.data(), tableBytes)) return kErrorBadExeFormat;

  for (const ElfW(Shdr)& dynamic : sections) {
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    if (dynamic.sh_link >= sections.size()) return kErrorBadExeFormat;
    const ElfW(Shdr)& strings = sections[dynamic.sh_link];
    if (strings.sh_type != SHT_STRTAB || dynamic.sh_size > kMaxTableBytes ||
        strings.sh_size > kMaxTableBytes || !Inside(dynamic.sh_offset, dynamic.sh_size, fileSize) ||
        !Inside(strings.sh_offset, strings.sh_size, fileSize)) {
      return kErrorBadExeFormat;
    }
    std::vector<ElfW(Dyn)> entries(dynamic.sh_size / sizeof(ElfW(Dyn)));
    std::string text(strings.sh_size, '\0');
    if (!ReadAt(fd.Get(), dynamic.sh_offset, entries.data(), entries.size() * sizeof(ElfW(Dyn))) ||
        !ReadAt(fd.Get(), strings.sh_offset, text.data(), text.size())) {
      return kErrorBadExeFormat;
    }
    for (const ElfW(Dyn)& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED) continue;
      const std::uint64_t at = entry.d_un.d_val;
      const std::size_t end = at < text.size() ? text.find('\0', at) : std::string::npos;
      if (end == std::string::npos) return kErrorBadExeFormat;
      out.push_back(text.substr(at, end - at));
    }
  }
  return kErrorSuccess;
}

// Something of this library, to find the file it was loaded from.
const char kLibraryAnchor = 0;

// The file name of this platform library; empty when unknown.
std::wstring OwnFileName() {
  Dl_info info{};
  if (::dladdr(&kLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  return FileNamePart(Utf8ToWide(info.dli_fname));
}

}  // namespace

Result ProgramFolderModules(std::wstring_view programPath, std::vector<std::wstring>& names) {
  names.clear();
  const std::wstring folder = ParentFolder(programPath);
  std::set<std::wstring> seen;
  // Adds `name` when the folder holds it and it is not listed yet.
  auto add = [&](const std::wstring& name) {
    if (name.empty() || name.find(L'/') != std::wstring::npos || seen.count(name) != 0 ||
        !FileExists(JoinPath(folder, name))) {
      return;
    }
    seen.insert(name);
    names.push_back(name);
  };
  // Breadth first: the program's libraries, then theirs; once those are
  // done, the on-demand modules of this platform library and theirs.
  std::vector<std::string> needed;
  Result r = NeededLibraries(NativePathUtf8(programPath), needed);
  bool onDemandAdded = false;
  for (std::size_t next = 0; r == kErrorSuccess; ++next) {
    for (const std::string& name : needed) add(Utf8ToWide(name));
    if (next == names.size() && !onDemandAdded && seen.count(OwnFileName()) != 0) {
      onDemandAdded = true;
      for (const wchar_t* module : kOnDemandModules) add(module);
    }
    if (next == names.size()) break;
    if (names.size() > kMaxModules) r = kErrorBadExeFormat;
    if (r == kErrorSuccess) r = NeededLibraries(NativePathUtf8(JoinPath(folder, names[next])), needed);
  }
  if (r != kErrorSuccess) names.clear();
  return r;
}

}  // namespace vexa::platform
