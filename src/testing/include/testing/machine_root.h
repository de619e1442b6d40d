// Shared test fixture: every test gets its own temporary machine root (never the
// real one), synchronous logging, a fixed clock and a fixed process name, and
// helpers to write registry values, read log files as bytes and look into
// cabinet archives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/types.h"
#include "testing/files.h"

namespace vexa::testkit {

// A temporary machine root for the life of the object: the platform layer and
// child processes (through $VEXA_ROOT) use it; it is deleted afterwards.
class TemporaryMachineRoot {
 public:
  TemporaryMachineRoot();
  ~TemporaryMachineRoot();
  TemporaryMachineRoot(const TemporaryMachineRoot&) = delete;
  TemporaryMachineRoot& operator=(const TemporaryMachineRoot&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  TemporaryFolder folder_;
  std::wstring path_;
  std::string previousEnv_;
  bool hadEnv_ = false;
};

// A registry value to write: text (REG_SZ) or a DWORD.
using RegistryData = std::variant<std::wstring, platform::Dword>;

// The key of the logging library and of the product.
extern const wchar_t* const kLogKey;      // SOFTWARE\Corvane\Telemetry\Log
extern const wchar_t* const kProductKey;  // SOFTWARE\Corvane\Telemetry

// 9 December 2026, 14:05:09.000 local time.
platform::SystemTime FixedLocalTime();
constexpr const char* kFixedProcessName = "vexaservice";

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::wstring& Root() const { return root_->path(); }
  // <root>/ProgramData/Corvane/Telemetry/Logs
  std::wstring LogFolder() const;
  std::wstring LogPath(const std::wstring& fileName) const;
  // <root>/Program Files/Corvane/Telemetry
  std::wstring InstallFolder() const;

  // Clock: fixed at FixedLocalTime() with tick count 1000 until changed.
  void SetLocalTime(const platform::SystemTime& time);
  void AdvanceClock(platform::Dword milliseconds);

  // Registry under HKEY_LOCAL_MACHINE (created as needed).
  void SetValue(const std::wstring& keyPath, const std::wstring& name, const RegistryData& data);
  // Deletes a key with everything below it; a key that does not exist is no
  // failure, one that cannot be deleted is.
  void DeleteKeyTree(const std::wstring& keyPath);
  void SetLogValue(const std::wstring& name, const RegistryData& data) {
    SetValue(kLogKey, name, data);
  }
  // Writes the values of a topic key under the log key.
  void WriteTopic(const std::wstring& topic,
                  const std::vector<std::pair<std::wstring, RegistryData>>& values);
  // Writes a topic key and two more that match nothing: the registry's topics
  // replace the built-in ones only when there are more of them, so the test's
  // topic is then the only one that writes.
  void WriteOnlyTopic(const std::wstring& topic,
                      const std::vector<std::pair<std::wstring, RegistryData>>& values);

  // File helpers. ReadBytes gives "" for a missing file.
  static std::string ReadBytes(const std::wstring& path);
  std::string ReadLog(const std::wstring& fileName) const { return ReadBytes(LogPath(fileName)); }
  static bool Exists(const std::wstring& path);
  static void WriteBytes(const std::wstring& path, const std::string& bytes);
  // Names of the files in a folder, sorted; empty when it does not exist.
  static std::vector<std::wstring> ListFolder(const std::wstring& folder);
  // Splits text at "\r\n" (a trailing empty piece is dropped).
  static std::vector<std::string> SplitLines(const std::string& text);

  // Cabinets, through the gcab tool: member names, and the bytes of one member.
  static std::vector<std::string> ListCabinet(const std::wstring& cabinetPath);
  std::string ExtractCabinetMember(const std::wstring& cabinetPath,
                                   const std::string& member) const;

 private:
  std::unique_ptr<TemporaryMachineRoot> root_;
};

// UTF-8 form of a wide path, for std::filesystem and messages.
std::string Narrow(const std::wstring& text);

}  // namespace vexa::testkit
