/*
 * Hands out the library's single entry object and the objects it gives access to. Acquire and
 * release share g_entryLock, so creation, count increments and the final delete never interleave.
 * The last release clears g_instance, so the next Acquire makes a fresh instance. Each getter
 * forwards to a hand-out function and turns any exception into a logged null.
 * GetTelemetryCommonUtils is the exported C entry point over Acquire.
 */
#include "TelemetryCommonUtilsImpl.h"

#include <mutex>
#include <new>

#include "EntryHandOuts.h"
#include "Logging.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace TelemetryCommonUtils {

namespace {
// Creation, the count increments and the release run under this lock, so a
// release that reaches zero and a concurrent request never share a dying object.
vexa::platform::CriticalSection g_entryLock;
TelemetryCommonUtilsImpl* g_instance VEXA_GUARDED_BY(g_entryLock) = nullptr;
// Counts successful creations only; being atomic, CreatedCount reads it without the lock.
std::atomic<std::uint64_t> g_created{0};
}  // namespace

ITelemetryCommonUtils* TelemetryCommonUtilsImpl::Acquire() {
  vexa::platform::CriticalSectionLock guard(g_entryLock);
  if (g_instance != nullptr) {
    g_instance->references_.fetch_add(1);
    return g_instance;
  }
  // A failed allocation leaves g_instance null, so a later Acquire tries again; a new instance
  // starts with one reference.
  g_instance = new (std::nothrow) TelemetryCommonUtilsImpl();
  if (g_instance != nullptr) g_created.fetch_add(1);
  return g_instance;
}

std::uint64_t TelemetryCommonUtilsImpl::CreatedCount() { return g_created.load(); }

void TelemetryCommonUtilsImpl::release() {
  vexa::platform::CriticalSectionLock guard(g_entryLock);
  // fetch_sub returns the previous count: with two holders the first release leaves 1, and the
  // second sees 1 and deletes.
  if (references_.fetch_sub(1) == 1) {
    if (g_instance == this) g_instance = nullptr;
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
  // Returns -1 without touching *out for a null pointer, a failed creation or an exception; 0
  // otherwise.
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
