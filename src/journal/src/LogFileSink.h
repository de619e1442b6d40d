// The file sink: appends lines to log files, rolls full files into cabinets
// and prunes old cabinets.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "LogManager.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace LogUtils {

// One log file as this process writes it. Writers of one process take turns
// per file, so they never compete for the file's lock among themselves, and
// keep its descriptor open between turns. Made on first use and never
// destroyed (writers may still run while the process exits).
struct PathState {
  explicit PathState(std::wstring nativePath) : path(std::move(nativePath)) {}
  const std::wstring path;
  vexa::platform::TimedMutex turn;
  // Stamp of the second in which a roll of this file was last skipped because
  // that second's archive names were taken; until the clock leaves that
  // second, later lines skip the roll checks and the prune.
  std::wstring skippedStamp VEXA_GUARDED_BY(turn);
  // The last write gave up waiting for another holder of the file: until a
  // write gets through again, later ones wait only briefly, so a holder that
  // keeps the file costs one full wait, not one per line.
  bool heldElsewhere VEXA_GUARDED_BY(turn) = false;
  // Why the file's folder was last refused, told once on standard error;
  // empty while the folder is usable.
  std::string folderRefusal VEXA_GUARDED_BY(turn);
  // The error that last kept lines from the file itself (something other
  // than a regular file under its name, a full disk), told once on standard
  // error; 0 once a line gets through again.
  vexa::platform::Result writeRefusal VEXA_GUARDED_BY(turn) = 0;
  vexa::platform::KeptAppendFile file VEXA_GUARDED_BY(turn);
  // The file's descriptor counts among the few kept open between turns.
  bool keptOpen VEXA_GUARDED_BY(turn) = false;
};

// Whether log files may be written in `folder`: a symbolic link on its path,
// or on the path such a link leads to, is followed only when root owns the
// link itself (an administrator placed it, say to keep logs on another disk).
// A link of any other user may have been planted by the service's user to
// make a program run by root write its logs elsewhere. On refusal `why` names
// the link and its owner.
[[nodiscard]] bool logFolderTrusted(const std::wstring& folder, std::string& why);

// The state of the file at `path` (compared as a native path).
PathState& pathState(const std::wstring& path);

// Every log file lies directly in the default log folder: the registry that
// names the files is written by the service's user, and programs run by root
// log too. `path` when it names a file there; otherwise, with `refused` set,
// the file of the same name there, or telemetry.txt there when the name is
// none a folder can hold ("", ".", "..", longer than 255 bytes).
std::wstring confineToLogFolder(const std::wstring& path, bool& refused);
// Says on standard error that the log file name `given` is not used and its
// lines go to `used`: once per name, for at most 64 names per process (a
// hostile registry must not fill the output), quoting at most 200 characters.
void tellRefusedLogFileName(const std::wstring& given, const std::wstring& used);

// The file a "file" section names: "<dt>", "<activity>" and "%DEFLOGDIR%"
// replaced from the manager's properties, a bare name placed in the log
// folder, and the result kept there (confineToLogFolder; a refused name is
// told once on standard error, naming where its lines go).
std::wstring resolveLogFileName(const std::wstring& filename, const PropertyMap& properties);

enum class WriteOutcome { Written, Failed, TurnNotTaken };

// Appends `text` (lines in UTF-8, each ending in "\r\n") to the file in one
// write, converting it to the encoding and starting a new file with its
// byte-order mark, then rolls and prunes when the file had grown past its
// limits. `turnWaitMs` bounds the wait for this process's turn on the file.
WriteOutcome writeLogLines(PathState& state, int encoding, std::uint32_t maxFileSize,
                           std::uint32_t maxTotalSize, std::string_view text,
                           vexa::platform::Dword turnWaitMs = vexa::platform::kInfinite);

// Renames the log file to `target` under its lock without replacing `target`;
// false when the file is missing or the rename failed.
[[nodiscard]] bool renameLogFileNoReplace(const std::wstring& path, const std::wstring& target);

// One line (or several joined lines) for one file.
struct WriteRequest {
  int encoding = EncodingAnsi;
  std::wstring path;
  std::string text;
  std::uint32_t maxFileSize = 2097152;
  std::uint32_t maxTotalSize = 0xFFFFFFFFu;
};

class LogFileSink : public ILogSink {
 public:
  LogFileSink(std::wstring path, std::uint32_t maxTotalSize, std::uint32_t maxFileSize,
              int encoding)
      : path_(std::move(path)),
        maxTotalSize_(maxTotalSize),
        maxFileSize_(maxFileSize),
        encoding_(encoding),
        state_(&pathState(path_)) {}
  bool write(const ILogSinkStreamer& streamer) override;

  // Resolves a "file" section; null when it names no file.
  static std::unique_ptr<LogFileSink> fromSection(const ConfigurationSection& section,
                                                  const PropertyMap& properties);

  const std::wstring& path() const { return path_; }
  std::uint32_t maxTotalSize() const { return maxTotalSize_; }
  std::uint32_t maxFileSize() const { return maxFileSize_; }
  int encoding() const { return encoding_; }

 private:
  std::wstring path_;
  std::uint32_t maxTotalSize_;
  std::uint32_t maxFileSize_;
  int encoding_;
  PathState* state_;
};

// Appends the request's text to its file (creating it with a byte-order mark),
// rolling and pruning when the file has grown past its limits. True when the
// text reached the file; a failed roll or prune does not change that.
[[nodiscard]] bool writeLogFile(const WriteRequest& request);

// Renames the file with a time stamp and packs it into a cabinet of its own;
// the renamed text file stays locked while it is packed and is deleted only
// once its cabinet is complete.
void rollLogFile(const std::wstring& path);

// Deletes the oldest archives of the log at `path` (its cabinets, and rolled
// text files whose cabinet could not be made) until together they fit
// `maxTotalSize` bytes. Neither the current file nor a rolled file still being
// packed (held by its packer) is counted or deleted.
void pruneLogArchives(const std::wstring& path, std::uint32_t maxTotalSize);

}  // namespace LogUtils
