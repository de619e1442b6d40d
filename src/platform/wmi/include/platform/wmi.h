// COM and WMI as the product uses them, answered from the machine's own facts
// (os-release, uname, /proc, /sys, mounts, getifaddrs) and, for tests, from a
// JSON fixture namespace "root\vexatest".
//
// Objects are counted and released explicitly (Release); WmiPtr owns one.
// Results are HRESULTs. The library's state (COM security, counters, test
// hooks) exists once per process and is never unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexa::wmi {

using HRESULT = std::int32_t;
using CIMTYPE = std::int32_t;

constexpr HRESULT kS_OK = 0;
constexpr HRESULT kS_FALSE = 1;
constexpr HRESULT kWBEM_S_FALSE = 1;
constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kE_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kRPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
constexpr HRESULT kWBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
constexpr HRESULT kWBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT kWBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
constexpr HRESULT kWBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
constexpr HRESULT kWBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
constexpr HRESULT kWBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
constexpr HRESULT kWBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
constexpr HRESULT kWBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);
constexpr HRESULT kWBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);

constexpr std::int32_t kWBEM_INFINITE = -1;
constexpr std::int32_t kWBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr std::int32_t kWBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr std::uint32_t kCOINIT_MULTITHREADED = 0;

// VARIANT type tags.
enum VarType : std::uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};
constexpr std::int16_t kVARIANT_TRUE = -1;
constexpr std::int16_t kVARIANT_FALSE = 0;

// CIM types (the "type" of a property or parameter).
enum CimType : CIMTYPE {
  CIM_EMPTY = 0,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_SINT16 = 2,
  CIM_UINT16 = 18,
  CIM_SINT32 = 3,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_BOOLEAN = 11,
  CIM_STRING = 8,
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
  CIM_OBJECT = 13,
  CIM_FLAG_ARRAY = 0x2000,
  CIM_ILLEGAL = 0xFFF,
};

struct Variant;

// A SAFEARRAY: `counts` elements per dimension (lower bounds 0), elements
// stored with the first dimension varying fastest.
struct SafeArray {
  std::uint16_t elementType = VT_EMPTY;
  std::vector<std::uint32_t> counts;
  std::vector<Variant> elements;
};

// A VARIANT that owns what it holds. A VT_BYREF value points at storage of
// its plain type (a std::u16string for VT_BSTR) that the caller keeps alive.
struct Variant {
  std::uint16_t vt = VT_EMPTY;
  union {
    std::int8_t cVal;
    std::uint8_t bVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int16_t boolVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    std::int32_t scode;
    std::int64_t llVal;
    std::uint64_t ullVal;
    float fltVal;
    double dblVal;
    void* byref;
  };
  std::u16string bstrVal;             // VT_BSTR
  std::shared_ptr<SafeArray> parray;  // VT_ARRAY | type
  // What a VT_BYREF value points into (its `byref` is that variant's storage:
  // the union, or bstrVal for VT_BSTR), kept alive by every copy.
  std::shared_ptr<Variant> referenced;

  Variant() : llVal(0) {}
  static Variant Null();
  static Variant Bstr(const std::string& utf8);
  static Variant I4(std::int32_t v);
  static Variant Bool(bool v);
  // VariantClear: back to VT_EMPTY.
  void Clear();
};

// Every object below: Release destroys it. Counted while alive.
class IWbemClassObject;
class IEnumWbemClassObject;
class IWbemServices;
class IWbemLocator;

class IWbemClassObject {
 public:
  virtual HRESULT Get(const std::u16string& name, std::int32_t flags, Variant* value, CIMTYPE* type,
                      std::int32_t* flavor) = 0;
  // Sets a declared property; a VT_BSTR value is coerced to its declared type.
  virtual HRESULT Put(const std::u16string& name, std::int32_t flags, const Variant* value,
                      CIMTYPE type) = 0;
  // A method's input and output signatures; either may be null (no parameters).
  virtual HRESULT GetMethod(const std::u16string& name, std::int32_t flags,
                            IWbemClassObject** inSignature, IWbemClassObject** outSignature) = 0;
  virtual HRESULT SpawnInstance(std::int32_t flags, IWbemClassObject** out) = 0;
  // Property names in declaration order.
  virtual std::vector<std::u16string> PropertyNames() = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IWbemClassObject() = default;
};

class IEnumWbemClassObject {
 public:
  // One object per call (count must be 1): S_OK with *returned 1, or
  // WBEM_S_FALSE with *returned 0 at the end, or a failure.
  virtual HRESULT Next(std::int32_t timeout, std::uint32_t count, IWbemClassObject** out,
                       std::uint32_t* returned) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IEnumWbemClassObject() = default;
};

class IWbemServices {
 public:
  virtual HRESULT ExecQuery(const std::u16string& language, const std::u16string& query,
                            std::int32_t flags, void* context, IEnumWbemClassObject** out) = 0;
  virtual HRESULT GetObject(const std::u16string& path, std::int32_t flags, void* context,
                            IWbemClassObject** out, void* callResult) = 0;
  // Runs a static method of the class; `out` stays null for a method without
  // output parameters.
  virtual HRESULT ExecMethod(const std::u16string& classPath, const std::u16string& method,
                             std::int32_t flags, void* context, IWbemClassObject* inParams,
                             IWbemClassObject** out, void* callResult) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IWbemServices() = default;
};

class IWbemLocator {
 public:
  virtual HRESULT ConnectServer(const std::u16string& networkResource, const char16_t* user,
                                const char16_t* password, const char16_t* locale,
                                std::int32_t securityFlags, const char16_t* authority,
                                void* context, IWbemServices** out) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IWbemLocator() = default;
};

// The one owner of a WMI object: releases it when destroyed or reset.
template <typename T>
class WmiPtr {
 public:
  WmiPtr() = default;
  explicit WmiPtr(T* p) : p_(p) {}
  ~WmiPtr() { reset(); }
  WmiPtr(WmiPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  WmiPtr& operator=(WmiPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  WmiPtr(const WmiPtr&) = delete;
  WmiPtr& operator=(const WmiPtr&) = delete;
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  // For out parameters: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM: process-wide security (S_OK the first time, RPC_E_TOO_LATE after) and
// the per-thread initialisation of the platform's COM (always succeeds: S_OK
// the first time on a thread, S_FALSE after).
HRESULT CoInitializeSecurity(void* descriptor, std::int32_t authServices, void* authList,
                             void* reserved1, std::uint32_t authnLevel, std::uint32_t impLevel,
                             void* authInfo, std::uint32_t capabilities, void* reserved3);
HRESULT CoInitializeEx(void* reserved, std::uint32_t coInit);
// CoCreateInstance of CLSID_WbemLocator.
HRESULT CreateWbemLocator(IWbemLocator** out);
// CoSetProxyBlanket on the services: nothing to set here.
HRESULT CoSetProxyBlanket(IWbemServices* services, std::uint32_t authnService,
                          std::uint32_t authzService, const char16_t* principal,
                          std::uint32_t authnLevel, std::uint32_t impLevel, void* authInfo,
                          std::uint32_t capabilities);

// The faults tests can inject (InjectFaultForTesting, with test hooks only).
enum class Fault {
  InitializeSecurity,  // CoInitializeSecurity fails
  Locator,             // CreateWbemLocator fails
  Connect,             // ConnectServer fails
  ProxyBlanket,        // CoSetProxyBlanket fails
  ExecQuery,           // ExecQuery fails
  Next,                // Next fails once `afterObjects` objects were returned
  SpawnInstance,       // SpawnInstance fails
  ExecMethod,          // ExecMethod fails
};
#if VEXA_TEST_HOOKS
void InjectFaultForTesting(Fault fault, HRESULT result, std::uint32_t afterObjects = 0);
// Clears every fault and the COM security state; keeps the counters.
void ResetForTesting();
#endif
// Successful ConnectServer calls so far, and WMI objects alive now.
std::uint64_t ConnectionCount();
std::int64_t LiveObjectCount();
// The text of the last ExecQuery call.
std::string LastQueryText();
// The Put calls on the last input-parameter object that SpawnInstance made:
// name, value as text, CIM type, result.
struct RecordedPut {
  std::string name;
  std::string value;
  CIMTYPE type = 0;
  HRESULT result = 0;
};
std::vector<RecordedPut> LastPuts();

// Text forms for tools and tests: "VT_I4", "VT_ARRAY|VT_BSTR", ...; and the
// value as text ("NULL" for VT_NULL, "[a, b]" for arrays).
std::string VarTypeName(std::uint16_t vt);
std::string VariantText(const Variant& value);

}  // namespace vexa::wmi
