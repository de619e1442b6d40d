// vexacabinet.so: builds one-member MSZIP cabinets in memory with libgcab.
// The platform's cabinet API loads it on its first write and writes the
// bytes it returns; see src/platform/src/cabinet_module.h.
#include "../src/cabinet_module.h"

#include <cstdint>
#include <string>
#include <type_traits>

#include <gio/gio.h>
#include <libgcab.h>

#include "platform/types.h"

namespace vexa::platform {
namespace {

// Owners for the GLib objects used here.
template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* object) : p(object) {}
  ~GObjectPtr() {
    if (p != nullptr) g_object_unref(p);
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
};

struct ErrorHolder {
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// The local time of `unixSeconds`, held inside what a DOS date can express
// (1980 to 2107); outside it the packed year would wrap into a wrong date.
GDateTime* DosRangeLocalTime(gint64 unixSeconds) {
  GDateTime* local = g_date_time_new_from_unix_local(unixSeconds);
  if (local == nullptr) return nullptr;
  const int year = g_date_time_get_year(local);
  if (year >= 1980 && year <= 2107) return local;
  g_date_time_unref(local);
  return year < 1980 ? g_date_time_new_local(1980, 1, 1, 0, 0, 0)
                     : g_date_time_new_local(2107, 12, 31, 23, 59, 58);
}

// Owner of a GBytes reference.
struct BytesHolder {
  GBytes* bytes;
  explicit BytesHolder(GBytes* b) : bytes(b) {}
  BytesHolder(const BytesHolder&) = delete;
  BytesHolder& operator=(const BytesHolder&) = delete;
  ~BytesHolder() {
    if (bytes != nullptr) g_bytes_unref(bytes);
  }
};

Dword Build(const void* member, std::size_t memberSize, const char* memberName,
            std::uint32_t attributes, std::int64_t lastWriteSeconds, void** data,
            std::size_t* size) {
  // The caller's bytes outlive the build: no copy is made.
  BytesHolder source(g_bytes_new_static(member, memberSize));
  GObjectPtr<GCabCabinet> cab(gcab_cabinet_new());
  GObjectPtr<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_MSZIP));
  GObjectPtr<GCabFile> file(gcab_file_new_with_bytes(memberName, source.bytes));
  if (source.bytes == nullptr || cab.p == nullptr || folder.p == nullptr || file.p == nullptr) {
    return kErrorNotEnoughMemory;
  }

  // The DOS date and time of the last write, in local time.
  GDateTime* local = DosRangeLocalTime(static_cast<gint64>(lastWriteSeconds));
  if (local == nullptr) return kErrorInvalidData;
  gcab_file_set_date_time(file.p, local);
  g_date_time_unref(local);

  ErrorHolder err;
  if (!gcab_folder_add_file(folder.p, file.p, FALSE, nullptr, &err.error)) {
    return kErrorGenFailure;
  }
  // Adding the file resets its attributes to "archive"; set ours afterwards.
  gcab_file_set_attributes(file.p, attributes);
  if (!gcab_cabinet_add_folder(cab.p, folder.p, &err.error)) return kErrorGenFailure;

  GObjectPtr<GOutputStream> stream(g_memory_output_stream_new_resizable());
  if (stream.p == nullptr) return kErrorNotEnoughMemory;
  if (!gcab_cabinet_write_simple(cab.p, stream.p, nullptr, nullptr, nullptr, &err.error)) {
    return kErrorGenFailure;
  }
  if (!g_output_stream_close(stream.p, nullptr, &err.error)) return kErrorGenFailure;

  auto* memory = G_MEMORY_OUTPUT_STREAM(stream.p);
  const gsize bytes = g_memory_output_stream_get_data_size(memory);
  gpointer stolen = g_memory_output_stream_steal_data(memory);
  if (stolen == nullptr || bytes == 0) {
    g_free(stolen);
    return kErrorGenFailure;
  }
  *data = stolen;
  *size = bytes;
  return kErrorSuccess;
}

}  // namespace
}  // namespace vexa::platform

extern "C" __attribute__((visibility("default"))) std::uint32_t VexaCabinetBuild(
    const void* member, std::size_t memberSize, const char* memberName, std::uint32_t attributes,
    std::int64_t lastWriteSeconds, void** data, std::size_t* size) {
  static_assert(std::is_same_v<decltype(&VexaCabinetBuild), VexaCabinetBuildFunction>);
  if (member == nullptr || memberName == nullptr || data == nullptr || size == nullptr) {
    return vexa::platform::kErrorInvalidParameter;
  }
  *data = nullptr;
  *size = 0;
  return vexa::platform::Build(member, memberSize, memberName, attributes, lastWriteSeconds, data,
                               size);
}

extern "C" __attribute__((visibility("default"))) void VexaCabinetFree(void* data) {
  static_assert(std::is_same_v<decltype(&VexaCabinetFree), VexaCabinetFreeFunction>);
  g_free(data);
}
