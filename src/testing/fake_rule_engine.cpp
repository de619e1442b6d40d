// A stand-in for vexarules.so in a test program folder. GetDataCollector
// hands out a collector whose collect inserts the rows listed in
// <root>/Temp/fake-engine-rows.txt ("<key> <size>" per line) through the
// common utilities library beside it. Every call is appended to
// <root>/Temp/fake-engine-calls.txt; unloading the library appends
// "unloaded outbox=<n>", n being the batches the agent stand-in holds then.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ContentRuleEngine/IDataCollector.h"
#include "platform/module.h"
#include "testing/store_seeder.h"

namespace {

namespace fs = std::filesystem;

fs::path Root() {
  const char* root = std::getenv("VEXA_ROOT");
  return root != nullptr ? fs::path(root) : fs::path();
}

void Record(const std::string& call) {
  std::error_code ec;
  fs::create_directories(Root() / "Temp", ec);  // checked by the write
  std::ofstream(Root() / "Temp" / "fake-engine-calls.txt", std::ios::app) << call << "\n";
}

std::wstring OwnFolder() {
  static const int anchor = 0;
  return vexa::platform::ModuleFolderContaining(&anchor);
}

class FakeCollector final : public Telemetry::IDataCollector {
 public:
  std::int32_t collect(const char* script) override {
    Record(std::string("collect(") + (script == nullptr ? "null" : script) + ")");
    std::vector<vexa::testkit::SeedRow> rows;
    std::ifstream in(Root() / "Temp" / "fake-engine-rows.txt");
    vexa::testkit::SeedRow row;
    while (in >> row.key >> row.size) rows.push_back(row);
    std::string error;
    if (!rows.empty() && !vexa::testkit::SeedClientRows(OwnFolder(), rows, error)) {
      Record("insert failed: " + error);
      return -1;
    }
    return 0;
  }
  void release() override {
    Record("release");
    delete this;
  }
};

__attribute__((destructor)) void OnUnload() {
  std::size_t batches = 0;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(Root() / "ProgramData/Halbrook/Keystane/agent/outbox", ec)) {
    batches += entry.path().extension() == ".bin";
  }
  Record("unloaded outbox=" + std::to_string(batches));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t GetDataCollector(
    Telemetry::IDataCollector** out) {
  Record("GetDataCollector");
  if (out == nullptr) return -2;
  *out = new FakeCollector();
  return 0;
}

extern "C" __attribute__((visibility("default"))) void RestoreTelemetryContent(void*, void*, char*,
                                                                               int) {
  Record("RestoreTelemetryContent");
}

extern "C" __attribute__((visibility("default"))) void CollectTelemetryData(void*, void*, char*,
                                                                            int) {
  Record("CollectTelemetryData");
}
