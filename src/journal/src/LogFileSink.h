// The file sink: appends lines to log files, rolls full files into cabinets
// and prunes old cabinets.
#pragma once

#include <cstdint>
#include <string>

#include "LogManager.h"

namespace LogUtils {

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
        encoding_(encoding) {}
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
};

// Appends the request's text to its file (creating it with a byte-order mark),
// rolling and pruning when the file has grown past its limits. Used for
// synchronous events and, later, by the writer thread. True when the text
// reached the file; a failed roll or prune does not change that.
[[nodiscard]] bool writeLogFile(const WriteRequest& request);

// Renames the file with a time stamp and packs it into a cabinet of its own;
// the renamed text file is deleted only once its cabinet is complete.
void rollLogFile(const std::wstring& path);

// Deletes the oldest archives of the log at `path` (its cabinets, and rolled
// text files whose cabinet could not be made) until together they fit
// `maxTotalSize` bytes. The current file is not counted.
void pruneLogArchives(const std::wstring& path, std::uint32_t maxTotalSize);

}  // namespace LogUtils
