#include "WriterMark.h"

#include <atomic>

#include "IntegrityChecker.h"
#include "Logging.h"
#include "SqliteDataMgr.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace TelemetryCommonUtils {
namespace store {

namespace vp = vexa::platform;

namespace {

constexpr wchar_t kFileInfix[] = L"-writer.";
// The file the last writer's mark leaves for the next writer to take over:
// a new file costs more than a rename on some file systems. No mark's name.
constexpr wchar_t kSpareSuffix[] = L"-writer-spare";
// The value names of an earlier version's marks.
constexpr wchar_t kValuePrefix[] = L"DatabaseWriter.";
constexpr wchar_t kEventPrefix[] = L"Local\\VexaDatabaseWriter.";

// Tells manager instances of one process apart when they begin in the same
// millisecond.
std::atomic<std::uint64_t> g_serial{0};
std::atomic<std::uint64_t> g_marksSet{0};

// The event of the writer a mark names by `id` ("<pid>.<ms>.<serial>").
std::wstring EventName(std::wstring_view id) { return kEventPrefix + std::wstring(id); }

// Whether the writer whose event is `id` is gone (its event no longer
// exists); an event that cannot be looked at counts as at work.
bool WriterGone(std::wstring_view id) {
  std::shared_ptr<vp::NamedEvent> event;
  return vp::NamedEvent::Open(EventName(id), event) == vp::kErrorFileNotFound;
}

// The file name prefix of the marks of `databasePath` ("<file name>-writer.").
std::wstring WriterMarkPrefix(const std::wstring& databasePath) {
  return vp::FileNamePart(databasePath) + kFileInfix;
}

}  // namespace

WriterMark::~WriterMark() { Abandon(); }

bool WriterMark::Set(const std::wstring& databasePath) {
  if (IsSet()) return true;
  // The process id and the time this writer began: together they name one
  // writer for good, whatever ids the system hands out later.
  const std::uint64_t serial = g_serial.fetch_add(1);
  const std::wstring id =
      vp::FormatString(L"%u.%lld.%llu", static_cast<unsigned>(vp::CurrentProcessId()),
                       static_cast<long long>(NowMs()), static_cast<unsigned long long>(serial));
  const std::wstring file =
      vp::JoinPath(vp::ParentFolder(databasePath), WriterMarkPrefix(databasePath) + id);
  std::shared_ptr<vp::NamedEvent> event;
  vp::Result rc = vp::NamedEvent::Create(EventName(id), true, false, event);
  vp::RegistryKey stampKey;
  // A mark explains a file newer than a stamp this writer will write: with
  // no product key to hold the stamp there is none, and no mark either.
  if (rc == vp::kErrorSuccess) rc = OpenStampKey(vp::RegistryAccess::ReadWrite, stampKey);
  const std::wstring spare = databasePath + kSpareSuffix;
  if (rc == vp::kErrorSuccess &&
      (!vp::RegularFileExists(spare) || vp::MoveFileNoReplace(spare, file) != vp::kErrorSuccess)) {
    // No spare (or another writer took it): a new file. Either way not
    // synced: see the head of WriterMark.h.
    vp::AppendFile made;
    rc = vp::AppendFile::Open(file, made, true);
  }
  if (rc != vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Cannot mark the database as being written, err=%u",
             static_cast<unsigned>(rc));
    return false;
  }
  filePath_ = file;
  sparePath_ = spare;
  event_ = std::move(event);
  g_marksSet.fetch_add(1);
  return true;
}

void WriterMark::Clear() {
  if (!IsSet()) return;
  // Kept as the spare for the next writer; a spare already there is replaced.
  vp::Result rc = vp::MoveFileReplace(filePath_, sparePath_);
  if (rc != vp::kErrorSuccess && rc != vp::kErrorFileNotFound) rc = vp::DeleteFile(filePath_);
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
  filePath_.clear();
  sparePath_.clear();
}

WriterMarks FindWriterMarks(const std::wstring& databasePath) {
  WriterMarks marks;
  const std::wstring prefix = WriterMarkPrefix(databasePath);
  const std::wstring folder = vp::ParentFolder(databasePath);
  std::vector<vp::FoundFile> files;
  if (!databasePath.empty() &&
      vp::FindFiles(vp::JoinPath(folder, prefix + L"*"), files) == vp::kErrorSuccess) {
    for (const auto& file : files) {
      if (file.isDirectory || file.name.size() <= prefix.size()) continue;
      if (WriterGone(std::wstring_view(file.name).substr(prefix.size()))) {
        marks.deadFiles.push_back(vp::JoinPath(folder, file.name));
      } else {
        marks.live = true;
      }
    }
  }
  vp::RegistryKey key;
  std::vector<vp::RegistryValue> values;
  if (OpenStampKey(vp::RegistryAccess::Read, key) != vp::kErrorSuccess ||
      key.Values(values) != vp::kErrorSuccess) {
    return marks;
  }
  const std::size_t valuePrefix = std::char_traits<wchar_t>::length(kValuePrefix);
  for (const auto& value : values) {
    if (value.name.rfind(kValuePrefix, 0) != 0) continue;
    if (WriterGone(std::wstring_view(value.name).substr(valuePrefix))) {
      marks.deadValues.push_back(value.name);
    } else {
      marks.live = true;
    }
  }
  return marks;
}

void RemoveWriterMarks(const WriterMarks& marks) {
  // Another start may have removed any of them first.
  for (const auto& file : marks.deadFiles) (void)vp::DeleteFile(file);
  if (marks.deadValues.empty()) return;
  vp::RegistryKey key;
  if (OpenStampKey(vp::RegistryAccess::ReadWrite, key) != vp::kErrorSuccess) return;
  std::vector<vp::RegistryValueChange> changes;
  for (const auto& name : marks.deadValues)
    changes.push_back(vp::RegistryValueChange::Remove(name));
  (void)key.SetValues(changes);
}

std::uint64_t WriterMarksSetCount() { return g_marksSet.load(); }

}  // namespace store
}  // namespace TelemetryCommonUtils
