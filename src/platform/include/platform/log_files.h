// Reading files that other programs write (product log folders): paths as raw
// bytes, since a name need not be valid UTF-8, no final link followed, and
// nothing that could block (a FIFO) or lead elsewhere (a device) opened.
// A path holding a NUL is refused with kErrorInvalidName: the system would
// see only the text before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

namespace vexa::platform {

enum class EntryKind { kRegular, kDirectory, kLink, kOther };

struct FolderEntry {
  std::string name;  // raw bytes of the name
  EntryKind kind = EntryKind::kOther;
  std::int64_t lastWriteSeconds = 0;  // of the entry itself (a link's own time)
};

// The entries of `folder` (native path bytes) without "." and "..", sorted
// byte-wise by name, as lstat sees them. kErrorPathNotFound when the folder
// does not exist, kErrorDirectory when it is not a folder.
[[nodiscard]] Result ListFolderBytes(std::string_view folder, std::vector<FolderEntry>& out);

// lstat of `path` (no final link followed).
[[nodiscard]] Result StatPathBytes(std::string_view path, FolderEntry& out);

// A symbolic link as it is, not followed: its owner and the text it holds.
struct LinkEntry {
  bool isLink = false;      // false: the entry is no link (owner, target unset)
  std::uint32_t owner = 0;  // user id of the link itself
  std::string target;       // raw bytes of its text, relative targets as written
};

// Whether `path` (native path bytes, no final link followed) is a symbolic
// link and, when it is, its owner and target, both read from the same link.
// kErrorFileNotFound / kErrorPathNotFound when nothing is there; a link
// whose text cannot be read gives the error with `isLink` and `owner` set.
[[nodiscard]] Result ReadLinkBytes(std::string_view path, LinkEntry& out);

// A folder held open, reached by walking its path one part at a time and
// following a link only when root owns it (as the log writer opens its
// folder). Everything below acts on names in the folder found then, whatever
// its path leads to later: a link swapped in afterwards is never followed.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&&) noexcept = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // kErrorPathNotFound when a part is missing or no folder, kErrorAccessDenied
  // for a link root does not own.
  [[nodiscard]] static Result Open(std::wstring_view folder, HeldFolder& out);
  // As Open, but each missing folder on the way is made (0755) inside the
  // folder held before it, so none is ever made through another's link.
  [[nodiscard]] static Result OpenMaking(std::wstring_view folder, HeldFolder& out);
  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }

  // The entries whose names match `pattern` (wildcards as FindFiles; links
  // reported as themselves), sorted by name. kErrorFileNotFound when none.
  [[nodiscard]] Result FindFiles(std::wstring_view pattern, std::vector<FoundFile>& out) const;
  // Whether `name` exists here (a link not followed).
  [[nodiscard]] bool Exists(std::wstring_view name) const;
  // Whether another holder keeps `name` here locked (as FileInUse).
  [[nodiscard]] bool InUse(std::wstring_view name) const;
  // Deletes the file `name` here; a folder is refused (kErrorAccessDenied).
  [[nodiscard]] Result DeleteFile(std::wstring_view name) const;

 private:
  friend Result WriteSingleFileCabinet(const HeldFolder& folder, std::wstring_view cabinetName,
                                       std::wstring_view memberFileName,
                                       std::wstring_view memberName);
  UniqueFd fd_;
};

// The canonical path of `path`, every link resolved (realpath).
[[nodiscard]] Result ResolvePathBytes(std::string_view path, std::string& out);

// A regular file opened for reading: a final link is not followed, a FIFO or
// device is refused (kErrorAccessDenied) without waiting for a writer.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
  ReadOnlyFile& operator=(ReadOnlyFile&&) noexcept = default;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  [[nodiscard]] static Result Open(std::string_view path, ReadOnlyFile& out);
  [[nodiscard]] bool IsOpen() const { return fd_.Valid(); }
  void Close();

 private:
  friend Result CopyToTempFile(const ReadOnlyFile& from, TempFile& to, std::uint64_t maxBytes);
  UniqueFd fd_;
};

// Copies the rest of `from` into `to` (copy_file_range, or reads and writes
// where the two lie on different file systems or the kernel cannot).
// kErrorDiskFull / kErrorWriteFault / kErrorReadFault on failure;
// kErrorFileTooLarge when `from` holds more than `maxBytes` (the copy then
// stops after maxBytes + 1 bytes, also for a file that grows while copied).
[[nodiscard]] Result CopyToTempFile(const ReadOnlyFile& from, TempFile& to,
                                    std::uint64_t maxBytes = UINT64_MAX);

#if VEXA_TEST_HOOKS
// Test hooks: CopyToTempFile fails with `error` (0 clears) or copies with
// reads and writes only (`plainCopy`); ReadOnlyFile::Open of a path holding
// `fragment` fails at the system-call seam with the errno behind `error` (as
// SetFailingOpenForTesting, platform/files.h; empty fragment clears).
void SetCopyFaultForTesting(Dword error, bool plainCopy = false);
void SetReadOpenFaultForTesting(std::string_view fragment, Dword error);
#endif

}  // namespace vexa::platform
