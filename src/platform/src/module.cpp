// Run-time loading with dlopen, and GUIDs from the kernel's random source.

#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/module_file.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/text.h"

namespace vexa::platform {

namespace {

thread_local std::string t_lastLoadError;

bool HasExtension(std::wstring_view name) {
  std::wstring file = FileNamePart(name);
  return file.find(L'.') != std::wstring::npos;
}

// A path to descriptor `fd`'s file that this process never loaded by before.
// The loader remembers every name an object was loaded by (also the names of
// objects it found loaded already) and hands that object back for the same
// name without opening anything, so a plain "/proc/self/fd/N" would name the
// old object once descriptor N holds another file. Each load spells the path
// differently: one step per bit of a load count after "/proc/self/fd", "/."
// for a one and "//" for a zero, both of which stay in the folder. No file is
// made for it, and the name is at most 128 bytes longer than the plain one.
std::string DescriptorPathForLoad(int fd) {
  static std::atomic<std::uint64_t> loads{0};
  std::string path = "/proc/self/fd";
  for (std::uint64_t n = ++loads; n != 0; n >>= 1) path += (n & 1) != 0 ? "/." : "//";
  return path + "/" + std::to_string(fd);
}

// The file `name` in the first folder of the program's own library search
// (its run path, LD_LIBRARY_PATH, the system folders, as the loader searches
// them for the program's dependencies) that holds one; empty when none does.
// A bare name then resolves for the whole process as it does for the program,
// whichever library asks, and whatever sits between the caller and dlopen
// (a sanitizer's interceptor makes itself the caller, whose run path is none).
std::string FindInProgramSearchPath(const std::string& name) {
  void* program = ::dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) return std::string();
  std::string found;
  Dl_serinfo size{};
  if (::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    // Dl_serinfo ends in a flexible array whose strings follow it.
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (::dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && found.empty(); ++i) {
        const char* folder = info->dls_serpath[i].dls_name;
        if (folder == nullptr || folder[0] != '/') continue;  // never the current folder
        const std::string candidate = std::string(folder) + "/" + name;
        if (FileExists(Utf8ToWide(candidate))) found = candidate;
      }
    }
  }
  ::dlclose(program);
  return found;
}

}  // namespace

Result Module::Load(std::wstring_view pathOrName, std::shared_ptr<Module>& out) {
  out.reset();
  t_lastLoadError.clear();
  if (pathOrName.empty()) return kErrorInvalidParameter;
  std::wstring name = NativePath(pathOrName);
  if (!HasExtension(name)) name += L".so";

  std::string native;
  if (HasPathPart(pathOrName)) {
    native = WideToUtf8(name);
  } else {
    std::wstring local = JoinPath(ProgramFolder(), name);
    // Program folder first; otherwise the program's own search, and the
    // system's search by bare name when that finds nothing.
    if (FileExists(local)) {
      native = WideToUtf8(local);
    } else {
      native = FindInProgramSearchPath(WideToUtf8(name));
      if (native.empty()) native = WideToUtf8(name);
    }
  }
  if (native.find('\0') != std::string::npos) return kErrorInvalidName;
  void* handle = ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    t_lastLoadError = why != nullptr ? why : "cannot load";
    // A missing file or dependency is "not found"; a file that is there but
    // cannot be loaded (not a library, wrong class, unresolved symbols) is not.
    const bool missing = t_lastLoadError.find("No such file or directory") != std::string::npos ||
                         (HasPathPart(pathOrName) && !FileExists(Utf8ToWide(native)));
    const Result error = missing ? kErrorModNotFound : kErrorBadExeFormat;
    SetLastError(error);
    return error;
  }
  // The path the loader actually used.
  std::wstring path = Utf8ToWide(native);
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] == '/') {
    path = Utf8ToWide(map->l_name);
  }
  out.reset(new Module(handle, std::move(path)));
  return kErrorSuccess;
}

Result Module::LoadFromDescriptor(const ModuleFile& file, std::shared_ptr<Module>& out) {
  out.reset();
  t_lastLoadError.clear();
  if (!file.IsOpen()) return kErrorInvalidHandle;
  // The loader opens the descriptor's file itself, so the path can no longer
  // be swapped for another file between the check and the load.
  void* handle = ::dlopen(DescriptorPathForLoad(file.descriptor()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    t_lastLoadError = why != nullptr ? why : "cannot load";
    SetLastError(kErrorModNotFound);
    return kErrorModNotFound;
  }
  out.reset(new Module(handle, file.Path()));
  return kErrorSuccess;
}

Module::~Module() {
  if (native_ != nullptr) ::dlclose(native_);
}

void* Module::GetExport(const char* name) const {
  if (name == nullptr || native_ == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(native_, name);
  if (address == nullptr) SetLastError(kErrorProcNotFound);
  return address;
}

std::wstring Module::Folder() const { return ParentFolder(path_); }

std::string LastLoadError() { return t_lastLoadError; }

std::wstring ModuleFolderContaining(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string file = info.dli_fname;
  if (file.empty() || file[0] != '/') return ProgramFolder();  // the main program
  return ParentFolder(Utf8ToWide(file));
}

#if VEXA_TEST_HOOKS
namespace {
// Test seam: when set, RandomBytes takes its bytes from here.
std::atomic<RandomSource> g_randomSource{nullptr};
}  // namespace

void SetRandomSourceForTesting(RandomSource source) { g_randomSource.store(source); }
#endif

Result RandomBytes(void* buffer, std::size_t size) {
#if VEXA_TEST_HOOKS
  if (const RandomSource source = g_randomSource.load(); source != nullptr) {
    return source(buffer, size);
  }
#endif
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<Result>(Win32ErrorFromErrno(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return kErrorSuccess;
}

Result CreateGuid(Guid& out) {
  if (const Result r = RandomBytes(out.data(), out.size()); r != kErrorSuccess) return r;
  // Version 4 in the high nibble of Data3, which is stored little-endian.
  out[7] = static_cast<std::uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return kErrorSuccess;
}

std::wstring GuidToText(const Guid& g) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  // Data1 (4 bytes), Data2 and Data3 (2 each) are little-endian in memory;
  // Data4's 8 bytes are written in order.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::wstring text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back(L'-');
    std::uint8_t b = g[static_cast<std::size_t>(kOrder[i])];
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

std::wstring NewGuidText() {
  Guid g{};
  if (CreateGuid(g) != kErrorSuccess) return {};
  return GuidToText(g);
}

namespace detail {
void* TraceEntryPoint(std::string_view name);  // trace.cpp
}  // namespace detail

namespace {
#if VEXA_TEST_HOOKS
Mutex g_entryMutex;
std::set<std::string>* g_removedEntries VEXA_PT_GUARDED_BY(g_entryMutex) = new std::set<std::string>();
#endif

// "ADVAPI32.dll" and "advapi32" name the same library.
std::string SystemLibraryKey(std::string_view library) {
  std::string key(library);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dll") == 0) key.resize(key.size() - 4);
  return key;
}
}  // namespace

void* SystemEntryPoint(std::string_view library, std::string_view name) {
  const std::string key = SystemLibraryKey(library);
  if (key != "advapi32") return nullptr;
#if VEXA_TEST_HOOKS
  {
    MutexLock lock(g_entryMutex);
    if (g_removedEntries->count(key + "!" + std::string(name)) != 0) return nullptr;
  }
#endif
  return detail::TraceEntryPoint(name);
}

#if VEXA_TEST_HOOKS
void RemoveSystemEntryPointForTesting(std::string_view library, std::string_view name) {
  MutexLock lock(g_entryMutex);
  g_removedEntries->insert(SystemLibraryKey(library) + "!" + std::string(name));
}

void RestoreSystemEntryPointsForTesting() {
  MutexLock lock(g_entryMutex);
  g_removedEntries->clear();
}
#endif

}  // namespace vexa::platform
