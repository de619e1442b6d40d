#include "TelemetryCommonUtilsImpl.h"

#include <mutex>
#include <new>

#include "LibraryParts.h"
#include "Logging.h"

namespace TelemetryCommonUtils {

namespace {
// Creation, the count increments and the release run under this lock, so a
// release that reaches zero and a concurrent request never share a dying object.
std::mutex gEntryLock;
TelemetryCommonUtilsImpl* gInstance = nullptr;
std::atomic<std::uint64_t> gCreated{0};
}  // namespace

ITelemetryCommonUtils* TelemetryCommonUtilsImpl::Acquire() {
  std::lock_guard<std::mutex> guard(gEntryLock);
  if (gInstance != nullptr) {
    gInstance->references_.fetch_add(1);
    return gInstance;
  }
  gInstance = new (std::nothrow) TelemetryCommonUtilsImpl();
  if (gInstance != nullptr) gCreated.fetch_add(1);
  return gInstance;
}

std::uint64_t TelemetryCommonUtilsImpl::CreatedCount() { return gCreated.load(); }

void TelemetryCommonUtilsImpl::release() {
  std::lock_guard<std::mutex> guard(gEntryLock);
  if (references_.fetch_sub(1) == 1) {
    if (gInstance == this) gInstance = nullptr;
    delete this;
  }
}

IDataAccessLayer* TelemetryCommonUtilsImpl::getDataAccessLayer() {
  try {
    return AcquireDataAccessLayer();
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"getDataAccessLayer failed with an exception");
    return nullptr;
  }
}

IConfigAccessFactory* TelemetryCommonUtilsImpl::getConfigAccessFactory() {
  try {
    return NewConfigAccessFactory();
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"getConfigAccessFactory failed with an exception");
    return nullptr;
  }
}

IDataSerializerFactory* TelemetryCommonUtilsImpl::getDataSerializerFactory() {
  try {
    return NewDataSerializerFactory();
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"getDataSerializerFactory failed with an exception");
    return nullptr;
  }
}

ITeleDataFormatterFactory* TelemetryCommonUtilsImpl::getTeleDataFormatterFactory() {
  try {
    return NewTeleDataFormatterFactory();
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"getTeleDataFormatterFactory failed with an exception");
    return nullptr;
  }
}

crypto::ICryptoAPI* TelemetryCommonUtilsImpl::getCryptoAPI() {
  try {
    return AcquireCryptoAPI();
  } catch (...) {
    VEXA_LOG(Error, nullptr, L"getCryptoAPI failed with an exception");
    return nullptr;
  }
}

}  // namespace TelemetryCommonUtils

extern "C" VEXASHARED_API int GetTelemetryCommonUtils(
    TelemetryCommonUtils::ITelemetryCommonUtils** out) {
  if (out == nullptr) {
    VEXA_LOG(Error, nullptr, L"GetTelemetryCommonUtils called without an out pointer");
    return -1;
  }
  try {
    TelemetryCommonUtils::ITelemetryCommonUtils* utils =
        TelemetryCommonUtils::TelemetryCommonUtilsImpl::Acquire();
    if (utils == nullptr) return -1;
    *out = utils;
    return 0;
  } catch (...) {
    return -1;
  }
}
