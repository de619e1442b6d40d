// The entry object of the common utilities library vexashared and its one
// export, GetTelemetryCommonUtils.
//
// Callers load the library by its full path (the program folder followed by
// kCommonUtilsLibraryName), look up kGetTelemetryCommonUtilsExport and call it:
//
//   TelemetryCommonUtils::ITelemetryCommonUtils* utils = nullptr;
//   if (getUtils(&utils) == 0) { ...; utils->release(); }
//
// Interfaces have no virtual destructor: every object handed out is freed by
// this library through its own release or destroy operation.
#pragma once

#include <cstdint>

#if defined(VEXASHARED_BUILDING)
#define VEXASHARED_API __attribute__((visibility("default")))
#else
#define VEXASHARED_API
#endif

namespace TelemetryCommonUtils {

class IDataAccessLayer;           // the store's data-access layer
class IConfigAccessFactory;       // configuration readers and writers (ConfigAccess.h)
class IDataSerializerFactory;     // value-tree serialisers
class ITeleDataFormatterFactory;  // upload envelope formatters (TeleDataFormatter.h)
namespace crypto {
class ICryptoAPI;  // the cryptography facade
}

// Operations in slot order; none takes an argument.
class ITelemetryCommonUtils {
 public:
  // 0: the process-wide data-access layer, its count raised by one; the
  // caller releases it through the layer's own release. Null while the
  // store is not available.
  virtual IDataAccessLayer* getDataAccessLayer() = 0;
  // 1-3: always null.
  virtual void* reservedGetter1() = 0;
  virtual void* reservedGetter2() = 0;
  virtual void* reservedGetter3() = 0;
  // 4: a new factory; the caller frees it with the factory's destroy.
  virtual IConfigAccessFactory* getConfigAccessFactory() = 0;
  // 5: a new serialiser factory, freed by its destroy (null while not available).
  virtual IDataSerializerFactory* getDataSerializerFactory() = 0;
  // 6: a new envelope formatter factory (TeleDataFormatter.h), freed by its
  // destroy; null when it cannot be made.
  virtual ITeleDataFormatterFactory* getTeleDataFormatterFactory() = 0;
  // 7: the process-wide cryptography facade, its count raised by one; freed by
  // the facade's own release (null while not available).
  virtual crypto::ICryptoAPI* getCryptoAPI() = 0;
  // 8: lowers the entry object's count; at zero the object is deleted. It does
  // not release anything the object handed out.
  virtual void release() = 0;

 protected:
  ~ITelemetryCommonUtils() = default;
};

// The library's file name in the program folder, and its export.
constexpr const wchar_t kCommonUtilsLibraryName[] = L"vexashared.so";
constexpr const char kGetTelemetryCommonUtilsExport[] = "GetTelemetryCommonUtils";

// The export's type: stores the entry object through `out` and returns 0, or
// returns -1 (and stores nothing) when `out` is null or no object could be made.
using GetTelemetryCommonUtilsFunction = int (*)(ITelemetryCommonUtils** out);

}  // namespace TelemetryCommonUtils

extern "C" VEXASHARED_API int GetTelemetryCommonUtils(
    TelemetryCommonUtils::ITelemetryCommonUtils** out);
