// Fixture of the purge tests: ClientData rows stored as if written some days
// ago, the purge setting of the working Config.xml, and the keys of the rows
// left in the store.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "plugins_fixture.h"
#include "testing/store_seeder.h"

namespace rules_test {

class AgedRowsTest : public PluginsTest {
 protected:
  // One row per (key, age in days), in this order.
  void SeedAged(const std::vector<std::pair<std::string, int>>& rows) {
    namespace vp = vexa::platform;
    const vp::SystemTime now = vp::LocalTime();
    const std::int64_t unixNow = vp::UnixTime();
    std::string error;
    for (const auto& [key, days] : rows) {
      SetLocalTime(vp::LocalTimeFromUnix(unixNow - static_cast<std::int64_t>(days) * 86400));
      ASSERT_TRUE(vexa::testkit::SeedClientRows(vp::Utf8ToWide(program_.string()), {{key, 20}},
                                                error))
          << error;
    }
    SetLocalTime(now);
  }
  // The working Config.xml with <purge daysAfter="setting"/>, or without a
  // purge element when `setting` is null.
  void WritePurgeSetting(const char* setting) {
    fs::create_directories(WorkingConfig().parent_path());
    WriteAll(WorkingConfig(),
             std::string("<?xml version=\"1.0\"?>\n<settings>") +
                 (setting != nullptr ? std::string("<purge daysAfter=\"") + setting + "\"/>"
                                     : std::string()) +
                 "</settings>\n");
  }
  // The keys of the stored rows, oldest row first.
  std::vector<std::string> Keys() {
    vexa::testkit::StoreSnapshot snapshot;
    std::string error;
    EXPECT_TRUE(vexa::testkit::ReadStore(vexa::platform::Utf8ToWide(program_.string()), snapshot,
                                         error))
        << error;
    std::vector<std::string> keys;
    for (const auto& row : snapshot.rows) keys.push_back(row.key);
    return keys;
  }
};

}  // namespace rules_test
