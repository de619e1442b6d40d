// A stand-in for vexarules.so in a test program folder. GetDataCollector
// hands out a collector whose collect inserts the rows listed in
// <root>/Temp/fake-engine-rows.txt ("<key> <size>" per line) through the
// common utilities library beside it. Every call is appended to
// <root>/Temp/fake-engine-calls.txt (a collect on a thread without COM
// says so); unloading the library appends
// "unloaded outbox=<n>", n being the batches the agent stand-in holds then.
// After its rows are in, collect writes "open=<n>" to
// <root>/Temp/fake-engine-store.txt: the connections of this process to the
// store that are still open once the engine has let go of the store.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ContentRuleEngine/IDataCollector.h"
#include "platform/com.h"
#include "platform/module.h"
#include "testing/standin_files.h"
#include "testing/store_seeder.h"

namespace {

namespace fs = std::filesystem;

void Record(const std::string& call) {
  vexa::testkit::RecordStandInCall("fake-engine-calls.txt", call);
}

std::wstring OwnFolder() {
  static const int anchor = 0;
  return vexa::platform::ModuleFolderContaining(&anchor);
}

// The descriptors of this process open on TelemetryClientDB.db.
int OpenStoreFiles() {
  int open = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry.path(), linkError);
    open += !linkError && target.filename() == "TelemetryClientDB.db";
  }
  return open;
}

class FakeCollector final : public Telemetry::IDataCollector {
 public:
  std::int32_t collect(const char* script) override {
    // The collection thread must have COM for the engine's plug-ins.
    Record(std::string("collect(") + (script == nullptr ? "null" : script) + ")" +
           (vexa::platform::CoInitializeCountForThread() == 0 ? " without COM" : ""));
    std::vector<vexa::testkit::SeedRow> rows;
    std::ifstream in(vexa::testkit::StandInFolder() / "fake-engine-rows.txt");
    vexa::testkit::SeedRow row;
    while (in >> row.key >> row.size) rows.push_back(row);
    std::string error;
    if (!rows.empty() && !vexa::testkit::SeedClientRows(OwnFolder(), rows, error)) {
      Record("insert failed: " + error);
      return -1;
    }
    std::ofstream(vexa::testkit::StandInFolder() / "fake-engine-store.txt")
        << "open=" << OpenStoreFiles() << "\n";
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
  for (const auto& entry : fs::directory_iterator(vexa::testkit::StandInFolder().parent_path() /
                                                      "ProgramData/Halbrook/Keystane/agent/outbox",
                                                  ec)) {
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
