/*
 * Provides a small COM-style layer: GUID text conversion, length-prefixed wide strings (BSTR),
 * per-thread initialization counting and in-process object creation. CoCreateInstance needs a
 * prior CoInitializeEx on the same thread. It reads the server module path from the class's
 * InprocServer32 registry key, loads that module once into a process-wide cache guarded by
 * g_modulesMu, and calls the module's creation export. BSTRs carry their byte length in a
 * four-byte prefix, so only SysFreeString may release them.
 */
#include "platform/com.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>

#include "platform/module.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace vexa::platform {

namespace {

// Returns 0–15 for a hex digit of either case and -1 for anything else, so the caller can reject
// the text.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads exactly `digits` characters from `at` with no bounds check, so the caller must have
// checked the length first, as ParseComGuid does. For example, "1A" gives 0x1A = 26. `out` holds a
// partial value on failure.
bool ReadHex(std::wstring_view text, std::size_t at, std::size_t digits, std::uint64_t& out) {
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = HexDigit(text[at + i]);
    if (d < 0) return false;
    out = out << 4 | static_cast<std::uint64_t>(d);
  }
  return true;
}

// CoInitializeEx calls on this thread not yet matched by CoUninitialize; CoCreateInstance refuses
// while it is zero.
thread_local int t_initializeCount = 0;

Mutex g_modulesMu;
// Servers stay loaded: their objects may outlive any one caller.
std::map<std::wstring, ModuleHandle>& LoadedModules() {
  // A heap map that is never deleted, so its handles keep the servers loaded and no destructor
  // runs at exit.
  static auto* modules = new std::map<std::wstring, ModuleHandle>();
  return *modules;
}

}  // namespace

// Parsed during static initialization, so static initializers in other files must not rely on
// these values being ready.
const ComGuid kIID_IUnknown = ComGuidFromText(L"{00000000-0000-0000-C000-000000000046}");
const ComGuid kIID_IDispatch = ComGuidFromText(L"{00020400-0000-0000-C000-000000000046}");

std::wstring ComGuidToText(const ComGuid& g) {
  wchar_t text[40];
  // The braced form is 38 characters, so with its terminator it fits the 40-character buffer.
  std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                g.data4[6], g.data4[7]);
  return text;
}

bool ParseComGuid(std::wstring_view text, ComGuid& out) {
  // Accepts the braced 38-character form or the bare 36-character form; any other length fails the
  // size check below.
  if (text.size() == 38) {
    if (text.front() != L'{' || text.back() != L'}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != L'-' || text[13] != L'-' || text[18] != L'-' ||
      text[23] != L'-')
    return false;
  std::uint64_t v = 0;
  ComGuid g;
  if (!ReadHex(text, 0, 8, v)) return false;
  g.data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(text, 9, 4, v)) return false;
  g.data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(text, 14, 4, v)) return false;
  g.data3 = static_cast<std::uint16_t>(v);
  // Offsets of the eight byte pairs: two before the hyphen at 23, then six running from 24 to 35.
  static constexpr std::size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kByteAt[i], 2, v)) return false;
    g.data4[i] = static_cast<std::uint8_t>(v);
  }
  // `out` is written only when every field parsed.
  out = g;
  return true;
}

ComGuid ComGuidFromText(std::wstring_view text) {
  ComGuid g;
  // A failure yields ComGuid{}, so callers that need to detect bad text must use ParseComGuid.
  if (!ParseComGuid(text, g)) return ComGuid{};
  return g;
}

// The length in bytes sits in the four bytes before the text.
BSTR SysAllocStringLen(const wchar_t* text, std::uint32_t length) {
  // The block holds the prefix, the characters and a terminator. With a 4-byte wchar_t, a length
  // of 3 gives 12 bytes and a 20-byte block.
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(wchar_t);
  auto* block =
      static_cast<std::uint8_t*>(std::malloc(sizeof(std::uint32_t) + bytes + sizeof(wchar_t)));
  if (block == nullptr) return nullptr;
  const auto stored = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &stored, sizeof stored);
  auto* chars = reinterpret_cast<wchar_t*>(block + sizeof(std::uint32_t));
  // A null text or a zero length gives `length` zeroed characters instead of a copy.
  if (text != nullptr && length > 0)
    std::memcpy(chars, text, bytes);
  else
    std::memset(chars, 0, bytes);
  // The terminator is written but not counted in the prefix.
  chars[length] = L'\0';
  // The pointer is past the prefix, so freeing it with free() directly would pass the wrong
  // address.
  return chars;
}

BSTR SysAllocString(const wchar_t* text) {
  // A null input gives null, not an empty string.
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<std::uint32_t>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  // Steps back over the prefix to the start of the malloc'd block.
  std::free(reinterpret_cast<std::uint8_t*>(text) - sizeof(std::uint32_t));
}

std::uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<std::uint8_t*>(text) - sizeof(std::uint32_t), sizeof bytes);
  // Turns the stored byte count back into characters; null counts as zero.
  return bytes / sizeof(wchar_t);
}

#if VEXA_TEST_HOOKS
namespace {
std::atomic<HRESULT> g_coInitializeFailure{kS_OK};  // test hook: the failure to report
}  // namespace

void SetCoInitializeFailureForTesting(HRESULT failure) { g_coInitializeFailure.store(failure); }
#endif

HRESULT CoInitializeEx(void*, std::uint32_t) {
#if VEXA_TEST_HOOKS
  // An injected failure returns before the count changes, so no CoUninitialize is owed.
  if (const HRESULT failure = g_coInitializeFailure.load(); Failed(failure)) return failure;
#endif
  // The first call on a thread gives S_OK and later calls give S_FALSE, but each one increments
  // and needs its own CoUninitialize.
  return t_initializeCount++ == 0 ? kS_OK : kS_FALSE;
}

void CoUninitialize() {
  // Extra calls at zero are ignored, which keeps the count from going negative.
  if (t_initializeCount > 0) --t_initializeCount;
}

int CoInitializeCountForThread() { return t_initializeCount; }

HRESULT CoCreateInstance(const ComGuid& clsid, IUnknown* outer, std::uint32_t, const ComGuid& iid,
                         void** out) {
  if (out == nullptr) return kE_POINTER;
  *out = nullptr;
  // Argument checks come before the initialization check, so a null `out` reports E_POINTER even
  // on an uninitialized thread.
  if (outer != nullptr) return kE_INVALIDARG;  // no aggregation
  if (t_initializeCount == 0) return kCO_E_NOTINITIALIZED;
  RegistryKey key;
  const std::wstring path =
      L"Software\\Classes\\CLSID\\" + ComGuidToText(clsid) + L"\\InprocServer32";
  std::wstring modulePath;
  // A missing key, an unreadable default value or an empty path all report the class as not
  // registered.
  if (RegistryKey::Open(RegistryRoot::LocalMachine, path, RegistryAccess::Read,
                        RegistryView::Default, key) != kErrorSuccess ||
      key.QueryString(L"", modulePath) != kErrorSuccess || modulePath.empty())
    return kREGDB_E_CLASSNOTREG;
  ModuleHandle module;
  {
    // The lock is held across Module::Load so two threads cannot load the same path twice. A
    // failed load is not cached and is retried on the next call.
    MutexLock lock(g_modulesMu);
    auto& modules = LoadedModules();
    const auto it = modules.find(modulePath);
    if (it != modules.end()) {
      module = it->second;
    } else {
      if (Module::Load(modulePath, module) != kErrorSuccess) return kE_FAIL;
      modules[modulePath] = module;
    }
  }
  // The export is looked up on every call; if it is missing, the module still stays loaded and
  // cached.
  const auto create = module->GetExportAs<ComCreateFunction>(kComCreateExport);
  if (create == nullptr) return kE_FAIL;
  // The creation function's HRESULT and the pointer it writes to `out` are returned unchanged.
  return create(&clsid, &iid, out);
}

}  // namespace vexa::platform
