// The files through which the stand-in modules of the tests (a rule engine,
// an uploader, loaded by the service from a test program folder) take their
// orders and report their calls: <root>/Temp of the machine root in
// $VEXA_ROOT. Header only: the modules link nothing of the test library.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexa::testkit {

inline std::filesystem::path StandInFolder() {
  const char* root = std::getenv("VEXA_ROOT");
  return (root != nullptr ? std::filesystem::path(root) : std::filesystem::path()) / "Temp";
}

// Appends one line to the stand-in's record `file`.
inline void RecordStandInCall(const char* file, const std::string& call) {
  std::error_code ec;
  std::filesystem::create_directories(StandInFolder(), ec);  // checked by the write
  std::ofstream(StandInFolder() / file, std::ios::app) << call << "\n";
}

}  // namespace vexa::testkit
