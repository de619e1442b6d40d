// "timeoccured": the SystemTime text as UTC seconds followed by "000", the
// same under any time zone, and the texts that are not a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "SystemEventCollection.h"

namespace {

// What `date -u -d <time> +%s` prints, followed by "000".
std::string DateSays(const std::string& time) {
  // Both TZ=UTC and -u are set, so the expected value does not depend on the zone the test sets
  // with TimeZone; the time is pasted between single quotes into the shell command.
  const std::string command = "TZ=UTC date -u -d '" + time + "' +%s";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no date>";
  char buffer[64] = {};
  // Only the first line of output is read. A failed popen yields "<no date>", and a failed read
  // yields just "000"; either one then fails the comparison in the test.
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  ::pclose(pipe);
  std::string out = read ? buffer : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out + "000";
}

// Sets TZ for the object's lifetime. On destruction it restores the earlier value, or removes TZ
// if none was set. The tzset calls make the C library reread the variable at each change.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(TimeOccured, KnownInstantsUnderAnyZone) {
  const char* instants[] = {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "2012-06-15T12:30:45Z",
                            "2012-12-31T21:00:00Z", "1999-12-31T23:59:59Z"};
  for (const char* zone : {"UTC", "Europe/Moscow", "America/New_York"}) {
    TimeZone tz(zone);
    for (const char* instant : instants) {
      // Each instant is cut to its 19 characters of date and time and given seven fractional
      // digits, e.g. "2012-06-15T12:30:45.1234567Z". Because the reference always ends in "000",
      // the conversion is expected to drop the fraction.
      std::string text = std::string(instant).substr(0, 19) + ".1234567Z";
      std::string out, error;
      ASSERT_TRUE(Telemetry::ConvertSystemTime(text, out, error)) << text << " " << error;
      EXPECT_EQ(out, DateSays(instant)) << text << " under " << zone;
    }
  }
}

TEST(TimeOccured, TextsThatAreNoTime) {
  for (const char* text :
       {"", "2024-02-29", "garbage", "2024-13-01T00:00:00.0Z", "2023-02-29T00:00:00.0Z",
        "2024-01-01T24:00:00.0Z", "2024-01-01T00:60:00.0Z", "2024-00-10T00:00:00.0Z"}) {
    // out starts non-empty so the test can check that a rejected text leaves it untouched; the
    // error must also quote the rejected text.
    std::string out = "unchanged", error;
    EXPECT_FALSE(Telemetry::ConvertSystemTime(text, out, error)) << text;
    EXPECT_EQ(out, "unchanged");
    EXPECT_NE(error.find(text), std::string::npos) << error;
  }
}

}  // namespace
