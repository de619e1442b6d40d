#include "WriterMark.h"

#include <atomic>

#include "IntegrityChecker.h"
#include "Logging.h"
#include "SqliteDataMgr.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

namespace {

constexpr wchar_t kValuePrefix[] = L"DatabaseWriter.";
constexpr wchar_t kEventPrefix[] = L"Local\\VexaDatabaseWriter.";

// Tells manager instances of one process apart when they begin in the same
// millisecond.
std::atomic<std::uint64_t> g_serial{0};
std::atomic<std::uint64_t> g_marksSet{0};

std::wstring EventName(std::wstring_view valueName) {
  return kEventPrefix +
         std::wstring(valueName.substr(std::char_traits<wchar_t>::length(kValuePrefix)));
}

bool IsMarkName(std::wstring_view name) { return name.rfind(kValuePrefix, 0) == 0; }

}  // namespace

WriterMark::~WriterMark() { Abandon(); }

bool WriterMark::Set() {
  if (IsSet()) return true;
  // The process id and the time this writer began: together they name one
  // writer for good, whatever ids the system hands out later.
  const std::uint64_t serial = g_serial.fetch_add(1);
  const std::wstring name = vp::FormatString(
      L"%s%u.%lld.%llu", kValuePrefix, static_cast<unsigned>(vp::CurrentProcessId()),
      static_cast<long long>(NowMs()), static_cast<unsigned long long>(serial));
  std::shared_ptr<vp::NamedEvent> event;
  vp::Result rc = vp::NamedEvent::Create(EventName(name), true, false, event);
  vp::RegistryKey key;
  if (rc == vp::kErrorSuccess) rc = OpenStampKey(vp::RegistryAccess::ReadWrite, key);
  if (rc == vp::kErrorSuccess) {
    rc = key.SetString(name,
                       vp::FormatString(L"pid %u", static_cast<unsigned>(vp::CurrentProcessId())));
  }
  if (rc != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Cannot mark the database as being written, err=%u",
             static_cast<unsigned>(rc));
    return false;
  }
  valueName_ = name;
  event_ = std::move(event);
  g_marksSet.fetch_add(1);
  return true;
}

void WriterMark::Clear() {
  if (!IsSet()) return;
  vp::RegistryKey key;
  vp::Result rc = OpenStampKey(vp::RegistryAccess::ReadWrite, key);
  if (rc == vp::kErrorSuccess) rc = key.DeleteValue(valueName_);
  if (rc != vp::kErrorSuccess && rc != vp::kErrorFileNotFound) {
    // Left behind, it reads as the mark of a writer that died: the next
    // start checks the file once more and removes it.
    VEXA_LOG(Warning, nullptr, L"Cannot remove the database writer mark, err=%u",
             static_cast<unsigned>(rc));
  }
  Abandon();
}

void WriterMark::Abandon() {
  event_.reset();
  valueName_.clear();
}

WriterMarks FindWriterMarks() {
  WriterMarks marks;
  vp::RegistryKey key;
  std::vector<vp::RegistryValue> values;
  if (OpenStampKey(vp::RegistryAccess::Read, key) != vp::kErrorSuccess ||
      key.Values(values) != vp::kErrorSuccess) {
    return marks;
  }
  for (const auto& value : values) {
    if (!IsMarkName(value.name)) continue;
    std::shared_ptr<vp::NamedEvent> event;
    const vp::Result rc = vp::NamedEvent::Open(EventName(value.name), event);
    if (rc == vp::kErrorFileNotFound) {
      marks.dead.push_back(value.name);
    } else {
      // Open, or not known to be gone: counted as at work.
      marks.live = true;
    }
  }
  return marks;
}

void RemoveWriterMarks(const std::vector<std::wstring>& valueNames) {
  if (valueNames.empty()) return;
  vp::RegistryKey key;
  if (OpenStampKey(vp::RegistryAccess::ReadWrite, key) != vp::kErrorSuccess) return;
  for (const auto& name : valueNames) {
    // Another start may have removed it first.
    (void)key.DeleteValue(name);
  }
}

std::uint64_t WriterMarksSetCount() { return g_marksSet.load(); }

}  // namespace store
}  // namespace TelemetryCommonUtils
