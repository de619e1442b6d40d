// Implementations of configuration access: the factory, the registry reader
// and writer, and the XML reader and writer over the platform's DOM.
#pragma once

#include <memory>
#include <string>

#include "TelemetryCommonUtils/ConfigAccess.h"
#include "platform/xml.h"

namespace TelemetryCommonUtils {

class ConfigAccessFactory final : public IConfigAccessFactory {
 public:
  int getConfigWriter(const char* type, IConfigWriter** out) override;
  int getConfigReader(const char* type, IConfigReader** out) override;
  void destroy() override { delete this; }
};

// Registry access: keeps no state; each operation opens and closes its keys.
class ConfigAccessRegistry final : public IConfigReader, public IConfigWriter {
 public:
  int load(const wchar_t* filePath) override;
  bool exists(const wchar_t* keyPath) override;
  int getString(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* buffer,
                std::uint32_t& length) override;
  int enumSubKey(const wchar_t* keyPath, int index, wchar_t* nameBuffer,
                 std::uint32_t& length) override;
  int subKeyCount(const wchar_t* keyPath) override;
  int save(const wchar_t* filePath) override;
  int setString(const wchar_t* keyPath, const wchar_t* valueName, const wchar_t* value) override;
  int setDword(const wchar_t* keyPath, const wchar_t* valueName, std::uint32_t value) override;
  int deleteValue(const wchar_t* keyPath, const wchar_t* valueName) override;
  int deleteKey(const wchar_t* keyPath, const wchar_t* subKey) override;
  int createKey(const wchar_t* keyPath, const wchar_t* subKey) override;
  void destroy() override { delete this; }
};

// One loaded XML document and the path it came from. Construction loads the
// file and throws std::runtime_error with the message the caller logs.
class MSXmlWrapper {
 public:
  MSXmlWrapper();  // an empty document
  explicit MSXmlWrapper(const std::wstring& path);
  vexa::platform::XmlDocument& document() { return document_; }

 private:
  std::string path_;  // UTF-8
  vexa::platform::XmlDocument document_;
};

// XML access: holds at most one document, from load or from createKey on an
// empty object; changes stay in memory until save.
class ConfigAccessXML final : public IConfigReader, public IConfigWriter {
 public:
  int load(const wchar_t* filePath) override;
  bool exists(const wchar_t* keyPath) override;
  int getString(const wchar_t* keyPath, const wchar_t* valueName, wchar_t* buffer,
                std::uint32_t& length) override;
  int enumSubKey(const wchar_t* keyPath, int index, wchar_t* nameBuffer,
                 std::uint32_t& length) override;
  int subKeyCount(const wchar_t* keyPath) override;
  int save(const wchar_t* filePath) override;
  int setString(const wchar_t* keyPath, const wchar_t* valueName, const wchar_t* value) override;
  int setDword(const wchar_t* keyPath, const wchar_t* valueName, std::uint32_t value) override;
  int deleteValue(const wchar_t* keyPath, const wchar_t* valueName) override;
  int deleteKey(const wchar_t* keyPath, const wchar_t* subKey) override;
  int createKey(const wchar_t* keyPath, const wchar_t* subKey) override;
  void destroy() override { delete this; }

 private:
  vexa::platform::XmlNode select(const wchar_t* keyPath) const;
  std::unique_ptr<MSXmlWrapper> xml_;
};

// Copies `text` and its terminator into `buffer` when it fits in `length`
// characters (0); else -4. Either way `length` becomes the text's length plus one.
[[nodiscard]] int CopyOut(const std::wstring& text, wchar_t* buffer, std::uint32_t& length);

}  // namespace TelemetryCommonUtils
