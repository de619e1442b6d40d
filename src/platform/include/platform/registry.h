// The machine's registry: a persistent tree of keys with typed values, shared
// by every process on the machine root, atomic on crash, case-insensitive in
// key and value names (the case given at creation is kept for enumeration).
//
// Key paths use backslashes ("SOFTWARE\\Corvane\\Telemetry"). Results are
// Win32 error codes (kErrorSuccess, kErrorFileNotFound, kErrorAccessDenied,
// kErrorInvalidData, kErrorMoreData, kErrorNoMoreItems, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

namespace vexa::platform {

enum class RegistryRoot { LocalMachine, CurrentUser, Users, ClassesRoot };

// The 32-bit view redirects LocalMachine\SOFTWARE\X to
// LocalMachine\SOFTWARE\WOW6432Node\X; the default view is the 64-bit one,
// or the 32-bit one in a process switched to 32 bits (SetRegistry32BitProcess).
enum class RegistryView { Default, View64, View32 };

enum class RegistryAccess { Read, Write, ReadWrite };

// Registry value types (REG_*).
enum RegistryValueType : Dword {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// Change-notification filters (REG_NOTIFY_CHANGE_*).
enum RegistryNotifyFilter : Dword {
  kRegNotifyName = 0x1,
  kRegNotifyAttributes = 0x2,
  kRegNotifyLastSet = 0x4,
  kRegNotifySecurity = 0x8,
};

struct RegistryValue {
  std::wstring name;
  Dword type = kRegNone;
  std::string data;  // raw bytes; strings are UTF-16LE with terminator
};

// How a write of a key reaches the disk. Either way the key's record is
// replaced in one step: a crash leaves the record before the write or after
// it, never a mix.
enum class RegistryWrite {
  // On the disk when the call returns.
  Durable,
  // Atomic only: a crash soon after the call may leave the record as it was
  // before it. The key's next durable write makes this one durable too.
  // For values whose loss to a crash the writer can tell or bear.
  Atomic,
};

// An open key. Moving transfers ownership; the destructor closes.
// One change of RegistryKey::SetValues: the value `name` set to `type` and
// `data`, or removed.
struct RegistryValueChange {
  std::wstring name;
  bool remove = false;
  Dword type = 0;
  std::string data;

  // A REG_SZ value, stored as SetString stores it.
  static RegistryValueChange String(std::wstring_view name, std::wstring_view text);
  static RegistryValueChange Remove(std::wstring_view name);
};

class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens an existing key (kErrorFileNotFound when it does not exist).
  [[nodiscard]] static Result Open(RegistryRoot root, std::wstring_view path, RegistryAccess access,
                                   RegistryView view, RegistryKey& out);
  // Opens or creates a key and its missing parents. `created` tells which.
  [[nodiscard]] static Result Create(RegistryRoot root, std::wstring_view path,
                                     RegistryAccess access, RegistryView view, RegistryKey& out,
                                     bool* created = nullptr);
  // The same relative to this key.
  [[nodiscard]] Result OpenSubKey(std::wstring_view path, RegistryAccess access,
                                  RegistryKey& out) const;
  [[nodiscard]] Result CreateSubKey(std::wstring_view path, RegistryAccess access, RegistryKey& out,
                                    bool* created = nullptr) const;

  [[nodiscard]] bool IsOpen() const;
  void Close();
  // The key's full path below its root, as stored (case kept).
  std::wstring Path() const;

  // Raw value access, RegQueryValueEx-style: with a null buffer only the size
  // is returned; a buffer too small gives kErrorMoreData and the size needed.
  [[nodiscard]] Result QueryValue(std::wstring_view name, Dword* type, void* buffer,
                                  Dword* size) const;
  [[nodiscard]] Result QueryValue(std::wstring_view name, RegistryValue& out) const;
  // A key's values together hold at most 64 MiB: a write that would make them
  // larger fails with kErrorFileTooLarge and changes nothing, and a key whose
  // stored record is larger (damage) fails every read and write that way.
  [[nodiscard]] Result SetValue(std::wstring_view name, Dword type, const void* data,
                                Dword size) const;

  // Typed helpers. QueryString accepts REG_SZ and REG_EXPAND_SZ (kErrorInvalidData
  // otherwise) and drops the terminator; QueryDword needs a 4-byte REG_DWORD.
  // SetString with kRegMultiSz takes the strings separated by NULs and stores
  // them as EncodeRegistryMultiString does.
  [[nodiscard]] Result QueryString(std::wstring_view name, std::wstring& out) const;
  [[nodiscard]] Result QueryDword(std::wstring_view name, Dword& out) const;
  [[nodiscard]] Result QueryQword(std::wstring_view name, Qword& out) const;
  [[nodiscard]] Result SetString(std::wstring_view name, std::wstring_view value,
                                 Dword type = kRegSz) const;
  [[nodiscard]] Result SetDword(std::wstring_view name, Dword value) const;
  [[nodiscard]] Result SetQword(std::wstring_view name, Qword value) const;

  [[nodiscard]] Result DeleteValue(std::wstring_view name) const;
  // Several values set and removed in one rewrite of the key: every change or
  // none is stored, with one durable write and one change notification.
  // Changes apply in order (a later one for the same name wins); removing a
  // value that does not exist is no error. A bad name or data gives
  // kErrorInvalidParameter before anything is written; no changes at all
  // write nothing. Every other write of a key is durable.
  [[nodiscard]] Result SetValues(const std::vector<RegistryValueChange>& changes,
                                 RegistryWrite how = RegistryWrite::Durable) const;
  // Deletes a direct or deeper subkey that has no subkeys of its own
  // (kErrorAccessDenied when it has some).
  [[nodiscard]] Result DeleteSubKey(std::wstring_view path) const;
  // Deletes a subkey with everything below it.
  [[nodiscard]] Result DeleteTree(std::wstring_view path) const;

  // Enumeration in a stable order, case-insensitive by name. kErrorNoMoreItems
  // past the end.
  [[nodiscard]] Result EnumSubKey(Dword index, std::wstring& name) const;
  [[nodiscard]] Result EnumValue(Dword index, RegistryValue& out) const;
  [[nodiscard]] Result SubKeyNames(std::vector<std::wstring>& names) const;
  [[nodiscard]] Result Values(std::vector<RegistryValue>& values) const;

  // One-shot change notification (RegNotifyChangeKeyValue, asynchronous):
  // `event` is set at the next change of this key (or, with `subtree`, of any
  // key below it) matching `filter`, made by this or any other process. A write
  // made in this process sets the event before the write returns.
  [[nodiscard]] Result NotifyChange(bool subtree, Dword filter, const EventHandle& event) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The stored forms of string values: the one encoder of every writer (typed
// helpers, text import, vexareg). REG_SZ and REG_EXPAND_SZ are UTF-16LE with a
// terminator.
std::string EncodeRegistryString(std::wstring_view text);
// REG_MULTI_SZ is each string with its terminator and one terminator more; no
// strings at all is a single terminator. An empty string cannot be stored (its
// terminator would end the list early), nor one holding a NUL:
// kErrorInvalidParameter, `out` untouched.
[[nodiscard]] Result EncodeRegistryMultiString(const std::vector<std::wstring>& strings,
                                               std::string& out);

// Deletes a key below a root (RegDeleteKeyEx): fails with kErrorAccessDenied
// when the key has subkeys.
[[nodiscard]] Result DeleteRegistryKey(RegistryRoot root, std::wstring_view path,
                                       RegistryView view);

// Text form used by `vexareg export` and `vexareg import`:
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Telemetry]
//   "name"="text"                 REG_SZ
//   "name"=expand:"text"          REG_EXPAND_SZ
//   "name"=dword:0000000a         REG_DWORD
//   "name"=qword:000000000000000a REG_QWORD
//   "name"=hex(T):01,02,...       any other type T (hex: for REG_BINARY)
//   "name"=multi:"a","b"          REG_MULTI_SZ
//   @=...                          the default value
//   [-HKEY_LOCAL_MACHINE\...]      deletes the key and everything below it
//   "name"=-                       deletes the value
// Lines starting with ';' are comments. Import and export use the default view.
// Import checks the whole text before it changes anything (kErrorInvalidData
// and the line for a malformed one), then applies it in order, the values
// under each key line in one write of that key. A write that fails (or a
// process killed) part-way leaves every line above the failing key line
// applied, that key's values as they were (the key itself may have been
// created) and nothing below; `error` says which line and what stands.
// A key or value name with a control character (a line break) cannot be
// written in this form: the export fails with kErrorInvalidData.
[[nodiscard]] Result ImportRegistryText(std::wstring_view text, std::wstring* error = nullptr);
[[nodiscard]] Result ExportRegistryText(RegistryRoot root, std::wstring_view path,
                                        std::wstring& text);

std::wstring RegistryRootName(RegistryRoot root);  // "HKEY_LOCAL_MACHINE", ...
[[nodiscard]] bool ParseRegistryRoot(std::wstring_view name,
                                     RegistryRoot& root);  // also "HKLM", "HKCU", ...

// Problems no call's result can carry, for the product's logging to record
// (the platform layer cannot log): a write whose change record could not be
// written, so change notifications were signalled without knowing what
// changed. Called on the writing thread, without registry locks held; null
// (the default) drops them.
using RegistryDiagnosticHandler = void (*)(Result error, const char* message);
void SetRegistryDiagnosticHandler(RegistryDiagnosticHandler handler);

#if VEXA_TEST_HOOKS
// Test hook: the registry folder behaves as on a read-only mount while set:
// every call that writes below it fails with EROFS at the system-call seam
// (platform/fault_injection.h), which registry writes report as
// kErrorAccessDenied.
void SetRegistryReadOnlyForTesting(bool readOnly);
#endif

// Process-wide: the process sees the registry as a 32-bit process on a 64-bit
// system does, so the default view of LocalMachine\SOFTWARE is
// LocalMachine\SOFTWARE\WOW6432Node. View64 still reaches the 64-bit keys.
void SetRegistry32BitProcess(bool is32Bit);

#if VEXA_TEST_HOOKS
// Test hook: opening the key `path` below `root` (as stored, without regard
// to case) fails with kErrorAccessDenied, as a key whose security refuses the
// caller does; an empty path clears it.
void SetRegistryOpenFailureForTesting(RegistryRoot root, std::wstring_view path);
#endif

}  // namespace vexa::platform
