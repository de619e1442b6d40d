// Configuration access: one pair of interfaces over the registry and over XML
// files such as Config.xml, handed out by IConfigAccessFactory for the types
// "registry" and "xml" (compared without regard to case).
//
// Registry: a key path is "<root>\<sub-key path>" with the root
// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT" or
// "HKEY_USERS" (any case); a value is a named registry value.
// XML: a key path is a selection pattern whose position index "[n]" counts
// from 0 (for example "/settings/contentruleengine/plugins/plugin[0]"); a value
// is an attribute of the selected node.
//
// All texts are wide and NUL-terminated; lengths count wide characters,
// including the terminator. Objects are freed with their destroy operation.
#pragma once

#include <cstdint>

namespace TelemetryCommonUtils {

// Result codes of configuration access. Registry operations otherwise return
// the Win32 error code of the call that failed (2, 5, 13, ...).
enum ConfigAccessResult : int {
  kConfigOk = 0,
  kConfigInvalidArgument = -2,
  kConfigWrongType = -3,  // factory: unknown type; registry: load/save not offered
  kConfigBufferTooSmall = -4,
  kConfigNoMoreSubKeys = -5,     // registry enumeration past the end
  kConfigParserNotCreated = -6,  // XML: DOM not made or file not parsed
  kConfigFileMissing = -7,
  kConfigNoDocument = -8,
  kConfigAttributeNotSet = -9,
  kConfigAttributeNotRemoved = -10,
  kConfigNodeNotRemoved = -11,
  kConfigDocumentNotSaved = -12,
  kConfigParentKeyMissing = -13,
  kConfigNodeNotCreated = -14,
};

class IConfigReader {
 public:
  // 0: XML: loads the file; registry: -3.
  virtual int load(const wchar_t* filePath) = 0;
  // 1: whether the key (registry) or node (XML) exists.
  virtual bool exists(const wchar_t* keyPath) = 0;
  // 2: the value as text. `length` is the buffer's capacity in; out, the
  // characters stored with the terminator, or (with -4) the characters needed.
  virtual int getString(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* buffer,
                        std::uint32_t& length) = 0;
  // 3: the name of the sub-key (registry) or child node (XML) at `index`.
  virtual int enumSubKey(const wchar_t* keyPath, int index, wchar_t* nameBuffer,
                         std::uint32_t& length) = 0;
  // 4: the number of sub-keys or child nodes; 0 on any failure.
  virtual int subKeyCount(const wchar_t* keyPath) = 0;
  // 5: deletes the object.
  virtual void destroy() = 0;

 protected:
  ~IConfigReader() = default;
};

class IConfigWriter {
 public:
  virtual int load(const wchar_t* filePath) = 0;  // 0
  virtual int save(const wchar_t* filePath) = 0;  // 1
  virtual int setString(const wchar_t* keyPath, const wchar_t* valueName,
                        const wchar_t* value) = 0;  // 2
  // 3: registry: a REG_DWORD; XML: the value's decimal text as a signed
  // 32-bit number (4294967295 is written "-1").
  virtual int setDword(const wchar_t* keyPath, const wchar_t* valueName, std::uint32_t value) = 0;
  virtual int deleteValue(const wchar_t* keyPath, const wchar_t* valueName) = 0;  // 4
  virtual int deleteKey(const wchar_t* keyPath, const wchar_t* subKey) = 0;       // 5
  // 6: XML: a null key path appends to the document element (or makes it).
  virtual int createKey(const wchar_t* keyPath, const wchar_t* subKey) = 0;
  virtual void destroy() = 0;  // 7

 protected:
  ~IConfigWriter() = default;
};

class IConfigAccessFactory {
 public:
  // 0 with a new object; -2 for a null or empty type or a null `out`; -3 for a
  // type other than "registry" or "xml".
  virtual int getConfigWriter(const char* type, IConfigWriter** out) = 0;  // 0
  virtual int getConfigReader(const char* type, IConfigReader** out) = 0;  // 1
  virtual void destroy() = 0;                                              // 2

 protected:
  ~IConfigAccessFactory() = default;
};

}  // namespace TelemetryCommonUtils
