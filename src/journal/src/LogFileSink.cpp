#include "LogFileSink.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <chrono>
#include <cstdio>

#include "AsyncLogWriter.h"
#include "LogSinks.h"
#include "LogUtils/testing/JournalTesting.h"
#include "platform/cabinet.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

#if VEXA_TEST_HOOKS
void (*g_lineWriteHookForTesting)() = nullptr;
#endif

namespace {
// Another process may hold the file for a while (it may be rolling it): wait
// up to this long for it instead of dropping the line.
constexpr vp::Dword kOpenWaitMs = 1000;
// After such a wait ran out, the next writes wait only as long as a few short
// retries take, until one gets through.
constexpr vp::Dword kHeldOpenWaitMs = 36;

}  // namespace

namespace {
// As many links as the system follows on one path.
constexpr int kMostLinks = 40;

// Checks each leading part of `path`, as the system walks it, and the path
// each root-owned link there leads to (a part later on the path is looked at
// through links judged already). The platform opens the folder the same way,
// so a link swapped in after this check is refused there too; this check
// names the link that stops the log.
[[nodiscard]] bool linksOnPathTrusted(const std::string& path, int& linksLeft, std::string& why) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    vp::LinkEntry link;
    vp::Result read = vp::kErrorPathNotFound;
    if (!part.empty()) read = vp::ReadLinkBytes(part, link);
    if (link.isLink) {
      if (link.owner != 0) {
        why = part + " is a symbolic link owned by user " + std::to_string(link.owner) +
              ", not by root";
        return false;
      }
      if (read != vp::kErrorSuccess || --linksLeft < 0 || link.target.empty()) {
        why = part + " leads through too many or too long links";
        return false;
      }
      std::string leadsTo = std::move(link.target);
      if (leadsTo[0] != '/') {
        const std::size_t slash = part.rfind('/');
        leadsTo =
            (slash == std::string::npos ? std::string() : part.substr(0, slash + 1)) + leadsTo;
      }
      if (!linksOnPathTrusted(leadsTo, linksLeft, why)) return false;
    }
    if (end == std::string::npos) return true;
  }
}
}  // namespace

bool logFolderTrusted(const std::wstring& folder, std::string& why) {
  const std::string path = vp::NativePathUtf8(folder);
  int linksLeft = kMostLinks;
  if (linksOnPathTrusted(path, linksLeft, why)) return true;
  why = "the log folder " + path + " is not used: " + why;
  return false;
}

namespace {
// True when the file's folder may be written; tells a new refusal once on
// standard error (a log line could not go anywhere better).
[[nodiscard]] bool folderUsable(PathState& state) VEXA_REQUIRES(state.turn) {
  std::string why;
  if (logFolderTrusted(vp::ParentFolder(state.path), why)) {
    state.folderRefusal.clear();
    return true;
  }
  // The descriptor kept from an earlier turn may lead into the folder the
  // link now replaces: let it go.
  state.file.Close();
  if (why != state.folderRefusal) {
    state.folderRefusal = why;
    std::fprintf(stderr, "%s\n", why.c_str());
  }
  return false;
}
}  // namespace

namespace {
// Lines that cannot reach the file are lost: says so once per cause, on
// standard error, naming the file and the error; `result` 0 (a line got
// through) lets the next cause be told again.
void noteWriteResult(PathState& state, vp::Result result) VEXA_REQUIRES(state.turn) {
  if (result == state.writeRefusal) return;
  state.writeRefusal = result;
  if (result == vp::kErrorSuccess) return;
  const char* what = result == vp::kErrorAccessDenied
                         ? "not a regular file this process may write (a link, a folder, a FIFO, "
                           "a device or a file with a second name), or access is denied"
                         : "it cannot be written";
  std::fprintf(stderr, "the log file %s is not written: %s (error %d); its lines are lost\n",
               vp::NativePathUtf8(state.path).c_str(), what, static_cast<int>(result));
}
}  // namespace

namespace {
// Files whose descriptors stay open between turns. Every other file is
// opened and closed in each turn: the names of log files change with the
// registry (a topic's name holding "<dt>"), and each state lives as long as
// the process, so keeping them all open would let whoever writes the
// registry use up a long-running program's descriptors.
constexpr int kMostKeptOpen = 32;
std::atomic<int> g_keptOpen{0};

// At the end of a turn: the file keeps its descriptor while it holds one of
// the kept places or takes a free one; otherwise the descriptor is closed.
// A file closed during the turn (rolled, refused) gives its place back.
class KeptPlace {
 public:
  explicit KeptPlace(PathState& state) : state_(state) {}
  KeptPlace(const KeptPlace&) = delete;
  KeptPlace& operator=(const KeptPlace&) = delete;
  // Runs while the turn is still held: declared after the turn's lock.
  ~KeptPlace() VEXA_NO_THREAD_SAFETY_ANALYSIS {
    const bool open = state_.file.IsOpen();
    if (open && !state_.keptOpen) {
      if (g_keptOpen.fetch_add(1) < kMostKeptOpen) {
        state_.keptOpen = true;
      } else {
        g_keptOpen.fetch_sub(1);
        state_.file.Close();
      }
    } else if (!open && state_.keptOpen) {
      state_.keptOpen = false;
      g_keptOpen.fetch_sub(1);
    }
  }

 private:
  PathState& state_;
};
}  // namespace

PathState& pathState(const std::wstring& path) {
  static vp::Mutex statesMutex;
  static auto* const states VEXA_PT_GUARDED_BY(statesMutex) =
      new std::map<std::wstring, PathState*>();
  std::wstring native = vp::NativePath(path);
  vp::MutexLock guard(statesMutex);
  PathState*& entry = (*states)[native];
  if (!entry) entry = new PathState(std::move(native));
  return *entry;
}

namespace {
// The path with its extension (after the last dot of the file name) removed.
std::wstring withoutExtension(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  const std::size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (separator != std::wstring::npos && dot < separator)) {
    return path;
  }
  return path.substr(0, dot);
}

// The current local time as the stamp of rolled names (one per second).
std::wstring rollStamp() {
  const vp::SystemTime now = vp::LocalTime();
  return vp::FormatString(L"%04u%02u%02u%02u%02u%02u", unsigned(now.year), unsigned(now.month),
                          unsigned(now.day), unsigned(now.hour), unsigned(now.minute),
                          unsigned(now.second));
}

enum class RollOutcome { Renamed, NamesTaken, Failed };

// Renames the file locked in `state.file` to its name stamped with `stamp`. When
// renamed, `rolled` receives the new name and `packing` holds the renamed
// file, still locked: no prune, of this process or another, counts or deletes
// it while its cabinet is made.
[[nodiscard]] RollOutcome renameForRoll(PathState& state, const std::wstring& stamp,
                                        std::wstring& rolled, vp::AppendFile& packing)
    VEXA_REQUIRES(state.turn) {
  const std::wstring base = withoutExtension(state.path);
  const std::wstring target = base + L"." + stamp + L".txt";
  const std::wstring cabinet = base + L"." + stamp + L".cab";
  // A second roll within the same second must not replace the first archive.
  // Looked at in the folder held for the file, where the rename happens.
  if (state.file.FolderHolds(vp::FileNamePart(target)) ||
      state.file.FolderHolds(vp::FileNamePart(cabinet))) {
    return RollOutcome::NamesTaken;
  }
  if (state.file.RenameKeepingLock(target, packing) != vp::kErrorSuccess) {
    return RollOutcome::Failed;
  }
  rolled = target;
  return RollOutcome::Renamed;
}

// Packs the rolled file into its cabinet; deletes the text file only when the
// cabinet was fully written. `packing` holds the rolled file locked until it
// is deleted or left for the prune. The folder is opened as the writer opens
// it, and the cabinet made and the text file deleted through it: a link
// swapped in for the folder meanwhile is never followed.
void archiveRolled(const std::wstring& rolled, vp::AppendFile& packing) {
  vp::HeldFolder folder;
  if (vp::HeldFolder::Open(vp::ParentFolder(rolled), folder) == vp::kErrorSuccess) {
    const std::wstring textName = vp::FileNamePart(rolled);
    const std::wstring cabinetName = withoutExtension(textName) + L".cab";
    if (vp::WriteSingleFileCabinet(folder, cabinetName, textName, textName) == vp::kErrorSuccess) {
      // A text file that cannot be deleted stays beside its cabinet, where
      // the prune counts and removes it in turn.
      (void)folder.DeleteFile(textName);
    }
  }
  packing.Close();
}

// Whether the file exists, looked at in its folder opened as the writer
// opens it (the writer's open would create it).
bool fileInHeldFolder(const std::wstring& path) {
  vp::HeldFolder folder;
  return vp::HeldFolder::Open(vp::ParentFolder(path), folder) == vp::kErrorSuccess &&
         folder.Exists(vp::FileNamePart(path));
}

bool shouldRoll(std::uint64_t sizeBefore, std::uint32_t maxFileSize, std::uint32_t maxTotalSize) {
  if (sizeBefore >= 0x100000000ull) return true;
  if (sizeBefore > maxFileSize) return true;
  return maxTotalSize < maxFileSize && sizeBefore > maxTotalSize;
}
}  // namespace

namespace {
// Longest file name the system takes, in bytes.
constexpr std::size_t kMostNameBytes = 255;
// Refused names told on standard error, at most this many per process.
constexpr std::size_t kMostNamesTold = 64;
// Longest part of a refused name quoted in its line.
constexpr std::size_t kMostQuoted = 200;

bool usableFileName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/") == std::wstring::npos &&
         vp::WideToUtf8(name).size() <= kMostNameBytes;
}

// The native folder without separators at its end ("/" stays).
std::wstring trimmedFolder(std::wstring folder) {
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  return folder;
}

}  // namespace

void tellRefusedLogFileName(const std::wstring& given, const std::wstring& used) {
  static vp::Mutex toldMutex;
  static auto* const told VEXA_PT_GUARDED_BY(toldMutex) = new std::set<std::size_t>();
  {
    vp::MutexLock guard(toldMutex);
    if (told->size() >= kMostNamesTold || !told->insert(std::hash<std::wstring>()(given)).second) {
      return;
    }
  }
  std::string quoted = vp::WideToUtf8(given.substr(0, kMostQuoted));
  if (given.size() > kMostQuoted) quoted += "... (" + std::to_string(given.size()) + " characters)";
  std::fprintf(stderr,
               "the log file name %s is not used: a log file lies in %s; its lines go to %s\n",
               quoted.c_str(), vp::NativePathUtf8(library().defaultLogFolder).c_str(),
               vp::NativePathUtf8(used).c_str());
}

std::wstring confineToLogFolder(const std::wstring& path, bool& refused) {
  const std::wstring& folder = library().defaultLogFolder;
  const std::wstring native = vp::NativePath(path);
  const std::wstring name = vp::FileNamePart(native);
  refused = !(vp::HasPathPart(native) &&
              trimmedFolder(vp::ParentFolder(native)) == trimmedFolder(vp::NativePath(folder)) &&
              usableFileName(name));
  if (!refused) return path;
  return vp::JoinPath(folder, usableFileName(name) ? name : std::wstring(L"telemetry.txt"));
}

std::wstring resolveLogFileName(const std::wstring& filename, const PropertyMap& properties) {
  const wchar_t* dt = properties.lookup(L"dt");
  const wchar_t* activity = properties.lookup(L"activity");
  std::wstring name = filename;
  replaceAll(name, L"<dt>", dt ? dt : L"");
  replaceAll(name, L"<activity>", activity ? activity : L"");
  replaceAll(name, L"%DEFLOGDIR%", library().defaultLogFolder);
  if (!vp::HasPathPart(name)) name = vp::JoinPath(library().defaultLogFolder, name);
  bool refused = false;
  std::wstring path = confineToLogFolder(name, refused);
  if (refused) tellRefusedLogFileName(filename, path);
  return path;
}

std::unique_ptr<LogFileSink> LogFileSink::fromSection(const ConfigurationSection& section,
                                                      const PropertyMap& properties) {
  const wchar_t* filename = section.lookup(L"filename");
  if (!filename) return nullptr;
  const wchar_t* maxsize = section.lookup(L"maxsize");
  const wchar_t* limitsize = section.lookup(L"limitsize");
  std::uint32_t maxTotal = maxsize ? parseDecimal(maxsize) : 1048576u;
  if (!limitsize || std::wstring_view(limitsize) == L"0") maxTotal = 0xFFFFFFFFu;
  const wchar_t* maxfilesize = section.lookup(L"maxfilesize");
  const std::uint32_t maxFile = maxfilesize ? parseDecimal(maxfilesize) : 2097152u;
  return std::make_unique<LogFileSink>(resolveLogFileName(filename, properties), maxTotal, maxFile,
                                       encodingFromText(section.lookup(L"encoding")));
}

bool LogFileSink::write(const ILogSinkStreamer& streamer) {
  std::string text;
  text.reserve(256);
  StringOStream out(text);
  streamer.stream(out);
  text += "\r\n";
  if (streamer.event().asynchronous()) {
    logWriter().push(state_, encoding_, maxFileSize_, maxTotalSize_, text);
    return true;
  }
  // A line that cannot be written is lost without report: logging goes on.
  (void)writeLogLines(*state_, encoding_, maxFileSize_, maxTotalSize_, text);
  return true;
}

WriteOutcome writeLogLines(PathState& state, int encoding, std::uint32_t maxFileSize,
                           std::uint32_t maxTotalSize, std::string_view text,
                           vp::Dword turnWaitMs) {
  WriteOutcome outcome = WriteOutcome::Failed;
  try {
    std::string converted;
    std::string_view bytes = text;
    if (encoding == EncodingUnicode) {
      converted = vp::Utf8ToUtf16LeBytes(text);
      bytes = converted;
    }
    std::wstring rolled;
    vp::AppendFile packing;
    {
      if (turnWaitMs == vp::kInfinite) {
        state.turn.Lock();
      } else if (!state.turn.TryLockFor(std::chrono::milliseconds(turnWaitMs))) {
        return WriteOutcome::TurnNotTaken;
      }
      vp::TimedMutexLock turn(state.turn, std::adopt_lock);
      KeptPlace place(state);
#if VEXA_TEST_HOOKS
      if (g_lineWriteHookForTesting) g_lineWriteHookForTesting();
#endif
      if (!folderUsable(state)) return WriteOutcome::Failed;
      std::uint64_t sizeBefore = 0;
      const vp::Dword openWaitMs = state.heldElsewhere ? kHeldOpenWaitMs : kOpenWaitMs;
      vp::Result result = state.file.Lock(state.path, openWaitMs, sizeBefore);
      if (result == vp::kErrorPathNotFound || result == vp::kErrorFileNotFound) {
        // On a fresh machine nothing else creates the log folder (every log
        // file lies in it). Made as the writer walks to it, through no link
        // but root's.
        const std::wstring folder = vp::ParentFolder(state.path);
        vp::HeldFolder made;
        if (vp::NativePath(folder) == vp::NativePath(library().defaultLogFolder) &&
            vp::HeldFolder::OpenMaking(folder, made) == vp::kErrorSuccess) {
          result = state.file.Lock(state.path, openWaitMs, sizeBefore);
        }
      }
      state.heldElsewhere = result == vp::kErrorSharingViolation;
      if (result != vp::kErrorSuccess) {
        // Another holder's lock is waited for; that wait has its own bound.
        if (!state.heldElsewhere) noteWriteResult(state, result);
        return WriteOutcome::Failed;
      }

      if (sizeBefore == 0 && encoding != EncodingAnsi) {
        converted.insert(0, encoding == EncodingUnicode ? "\xFF\xFE" : "\xEF\xBB\xBF");
        if (encoding != EncodingUnicode) converted.append(text);
        bytes = converted;
      }
      // A failed append loses these lines only: the platform cuts a partly
      // written record off, so the file ends as before. The roll check still
      // runs on the size before the write; archiving a full file may give back
      // the space a full disk lacked.
      const vp::Result appended = state.file.Append(bytes);
      noteWriteResult(state, appended);
      outcome = appended == vp::kErrorSuccess ? WriteOutcome::Written : WriteOutcome::Failed;
      if (!shouldRoll(sizeBefore, maxFileSize, maxTotalSize)) {
        state.file.Unlock();
        return outcome;
      }
      const std::wstring stamp = rollStamp();
      if (stamp == state.skippedStamp) {
        state.file.Unlock();
        return outcome;
      }
      // Rename while we still hold the file, so no other writer appends to
      // the file being archived.
      if (renameForRoll(state, stamp, rolled, packing) == RollOutcome::NamesTaken) {
        state.skippedStamp = stamp;
      }
      state.file.Close();
    }
    if (!rolled.empty()) archiveRolled(rolled, packing);
    pruneLogArchives(state.path, maxTotalSize);
  } catch (...) {
    // A lost line never fails the caller.
  }
  return outcome;
}

bool writeLogFile(const WriteRequest& request) {
  return writeLogLines(pathState(request.path), request.encoding, request.maxFileSize,
                       request.maxTotalSize, request.text) == WriteOutcome::Written;
}

void rollLogFile(const std::wstring& path) {
  try {
    PathState& state = pathState(path);
    std::wstring rolled;
    vp::AppendFile packing;
    {
      vp::TimedMutexLock guard(state.turn);
      KeptPlace place(state);
      if (!folderUsable(state) || !fileInHeldFolder(state.path)) return;
      std::uint64_t size = 0;
      if (state.file.Lock(state.path, kOpenWaitMs, size) != vp::kErrorSuccess) return;
      // Names taken by a roll in this same second: the file waits for the next
      // roll; `rolled` stays empty unless the file was renamed.
      (void)renameForRoll(state, rollStamp(), rolled, packing);
      state.file.Close();
    }
    if (!rolled.empty()) archiveRolled(rolled, packing);
  } catch (...) {
    // A roll that fails leaves the file in place; the next roll tries again.
  }
}

bool renameLogFileNoReplace(const std::wstring& path, const std::wstring& target) {
  try {
    PathState& state = pathState(path);
    vp::TimedMutexLock guard(state.turn);
    KeptPlace place(state);
    if (!folderUsable(state) || !fileInHeldFolder(state.path)) return false;
    std::uint64_t size = 0;
    if (state.file.Lock(state.path, kOpenWaitMs, size) != vp::kErrorSuccess) return false;
    vp::AppendFile renamed;
    const bool done = state.file.RenameKeepingLock(target, renamed) == vp::kErrorSuccess;
    state.file.Close();
    return done;
  } catch (...) {
    return false;
  }
}

void pruneLogArchives(const std::wstring& path, std::uint32_t maxTotalSize) {
  try {
    // Cabinets, and rolled text files kept because their cabinet could not be
    // made: both hold the log's past and share its total. Grouped by roll
    // (the name without its extension), ordered by name, so by time stamp,
    // oldest first.
    struct Roll {
      std::vector<std::pair<std::wstring, std::uint32_t>> files;
      // Its text file is held by its packer: its cabinet may still be
      // growing, and both belong to the packer until it lets go.
      bool packing = false;
    };
    std::map<std::wstring, Roll> rolls;
    const std::wstring stem = vp::FileNamePart(withoutExtension(path));
    std::string why;
    if (!logFolderTrusted(vp::ParentFolder(path), why)) return;  // its writers tell why
    // Listed and deleted through the folder as the writer opens it: a link
    // swapped in for it after the check above is never followed.
    vp::HeldFolder folder;
    if (vp::HeldFolder::Open(vp::ParentFolder(path), folder) != vp::kErrorSuccess) return;
    for (const bool rolledText : {false, true}) {
      std::vector<vp::FoundFile> found;
      const wchar_t* suffix = rolledText ? L".??????????????.txt" : L".??????????????.cab";
      if (folder.FindFiles(stem + suffix, found) != vp::kErrorSuccess) continue;
      for (const auto& file : found) {
        if (file.isDirectory) continue;
        Roll& roll = rolls[withoutExtension(file.name)];
        if (rolledText) {
          if (folder.InUse(file.name)) {
            roll.packing = true;
            continue;
          }
          // Gone since the listing: packed meanwhile, its cabinet complete.
          if (!folder.Exists(file.name)) continue;
        }
        roll.files.emplace_back(file.name, static_cast<std::uint32_t>(file.size & 0xFFFFFFFFu));
      }
    }
    std::uint64_t total = 0;
    for (const auto& [name, roll] : rolls) {
      if (roll.packing) continue;  // counted once its cabinet is made
      for (const auto& file : roll.files) total += file.second;
    }
    for (const auto& [name, roll] : rolls) {
      if (total <= maxTotalSize) break;
      // Only the oldest go: a roll still being packed is newer than every
      // archive before it, and its packer prunes again when it is done.
      if (roll.packing) break;
      for (const auto& [fileName, size] : roll.files) {
        // An archive that cannot be deleted is left but leaves the count:
        // deleting newer ones in its place would lose the latest lines.
        (void)folder.DeleteFile(fileName);
        total -= size;
      }
    }
  } catch (...) {
    // Pruning is retried at the next roll.
  }
}

std::unique_ptr<ILogSink> createSink(const std::wstring& type, const ConfigurationSection& section,
                                     const PropertyMap& properties) {
  if (vp::EqualsNoCase(type, L"file")) return LogFileSink::fromSection(section, properties);
  if (vp::EqualsNoCase(type, L"syslog")) return SyslogSink::fromSection(section);
  if (vp::EqualsNoCase(type, L"outputdebugstring")) {
    return std::make_unique<DebugStringSink>(encodingFromText(section.lookup(L"encoding")));
  }
  if (vp::EqualsNoCase(type, L"etw")) return std::make_unique<EtwSink>();
  return nullptr;  // unknown types write nothing
}

}  // namespace LogUtils
