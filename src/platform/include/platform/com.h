// COM for the product's in-process servers: GUIDs in their braced text form,
// IUnknown, BSTRs, per-thread initialisation counts and CoCreateInstance,
// which finds a class's module through
// HKLM\Software\Classes\CLSID\{clsid}\InprocServer32 and asks the module's one
// creation export for the object. One COM state per process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::platform {

using HRESULT = std::int32_t;

constexpr HRESULT kS_OK = 0;
constexpr HRESULT kS_FALSE = 1;
constexpr HRESULT kE_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kE_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kE_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kREGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT kCO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

constexpr std::uint32_t kCoInitMultithreaded = 0x0;
constexpr std::uint32_t kClsctxAll = 23;  // in-process server and handler, local, remote

inline bool Succeeded(HRESULT hr) { return hr >= 0; }
inline bool Failed(HRESULT hr) { return hr < 0; }

// A GUID in memory order (Data1-Data3 as numbers, Data4 as bytes).
struct ComGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const ComGuid& other) const {
    return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
           data4 == other.data4;
  }
  bool operator!=(const ComGuid& other) const { return !(*this == other); }
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case (StringFromGUID2).
std::wstring ComGuidToText(const ComGuid& guid);
// Braced or bare text in either case; false for anything else.
[[nodiscard]] bool ParseComGuid(std::wstring_view text, ComGuid& out);
// For constants: the text must be well formed (an all-zero GUID otherwise).
ComGuid ComGuidFromText(std::wstring_view text);

extern const ComGuid kIID_IUnknown;
extern const ComGuid kIID_IDispatch;

// Slots 0-2 of every COM interface. Counts are atomic in every implementation.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const ComGuid& iid, void** out) = 0;  // 0
  virtual std::uint32_t AddRef() = 0;                                  // 1
  virtual std::uint32_t Release() = 0;                                 // 2

 protected:
  ~IUnknown() = default;
};

// Slots 3-6.
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;                               // 3
  virtual HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t locale, void** info) = 0;  // 4
  virtual HRESULT GetIDsOfNames(const ComGuid& iid, wchar_t** names, std::uint32_t count,
                                std::uint32_t locale, std::int32_t* ids) = 0;  // 5
  virtual HRESULT Invoke(std::int32_t id, const ComGuid& iid, std::uint32_t locale,
                         std::uint16_t flags, void* params, void* result, void* exception,
                         std::uint32_t* argError) = 0;  // 6

 protected:
  ~IDispatch() = default;
};

// The counting and late-binding slots every object made here shares: the
// count starts at 1, the last Release deletes the object, and late binding
// (slots 3-6) is not offered. QueryInterface and the interface's own slots
// stay with the object.
template <typename Interface>
class CountedObject : public Interface {
 public:
  std::uint32_t AddRef() override { return ++count_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(std::uint32_t*) override { return kE_NOTIMPL; }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) override { return kE_NOTIMPL; }
  HRESULT GetIDsOfNames(const ComGuid&, wchar_t**, std::uint32_t, std::uint32_t,
                        std::int32_t*) override {
    return kE_NOTIMPL;
  }
  HRESULT Invoke(std::int32_t, const ComGuid&, std::uint32_t, std::uint16_t, void*, void*, void*,
                 std::uint32_t*) override {
    return kE_NOTIMPL;
  }

 protected:
  virtual ~CountedObject() = default;

 private:
  std::atomic<std::uint32_t> count_{1};
};

// BSTR: a length-prefixed wide text; null is the empty text.
using BSTR = wchar_t*;
BSTR SysAllocString(const wchar_t* text);
BSTR SysAllocStringLen(const wchar_t* text, std::uint32_t length);
void SysFreeString(BSTR text);
std::uint32_t SysStringLen(BSTR text);

// Per-thread initialisation: S_OK the first time on a thread, S_FALSE after;
// every success is balanced by one CoUninitialize.
HRESULT CoInitializeEx(void* reserved, std::uint32_t coInit);
void CoUninitialize();
// The calling thread's count of open initialisations.
int CoInitializeCountForThread();
#if VEXA_TEST_HOOKS
// Test hook: CoInitializeEx of every thread answers `failure` (a failed
// HRESULT) and counts nothing; kS_OK clears.
void SetCoInitializeFailureForTesting(HRESULT failure);
#endif

// The export every in-process server module provides.
constexpr char kComCreateExport[] = "VexaComCreateInstance";
using ComCreateFunction = HRESULT (*)(const ComGuid* clsid, const ComGuid* iid, void** out);

// REGDB_E_CLASSNOTREG without a registered module, CO_E_NOTINITIALIZED on a
// thread without CoInitializeEx, E_FAIL when the module or its export cannot
// be had; else the export's result. A loaded module stays for the process.
HRESULT CoCreateInstance(const ComGuid& clsid, IUnknown* outer, std::uint32_t context,
                         const ComGuid& iid, void** out);

}  // namespace vexa::platform
