// The local store as tests set it up and look into it: ClientData rows of
// given sizes and upload backlog rows, written and read through the common
// utilities library of a program folder, loaded into this process. Each call
// takes the data-access layer and releases it, so the database's stamp stays
// valid for the next user, this process or another.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexa::testkit {

// A JSON object of exactly `size` bytes naming `marker`:
// {"marker":"<marker>","pad":"xxx..."}; a shorter size gives a JSON string
// of the marker's bytes, cut to fit (at least 2 bytes).
std::string ClientValueOfSize(const std::string& marker, int size);

struct SeedRow {
  std::string key;
  int size = 0;  // bytes of the value, see ClientValueOfSize
};

struct StoredRow {
  int id = 0;
  std::string key;
  std::string value;
  int size = 0;
};

struct BacklogRow {
  int id = 0;
  int start = 0;
  int end = 0;
};

struct StoreSnapshot {
  std::vector<StoredRow> rows;      // ascending id
  std::vector<BacklogRow> backlog;  // ascending id
};

// Inserts the rows in order; false with a message when any step fails.
[[nodiscard]] bool SeedClientRows(const std::wstring& programFolder,
                                  const std::vector<SeedRow>& rows, std::string& error);
// Adds a backlog row for [start, end]; `id` receives its id.
[[nodiscard]] bool AddBacklogRow(const std::wstring& programFolder, int start, int end, int& id,
                                 std::string& error);
// Every ClientData and backlog row.
[[nodiscard]] bool ReadStore(const std::wstring& programFolder, StoreSnapshot& out,
                             std::string& error);

}  // namespace vexa::testkit
