// Filter texts against events.
#include <string>
#include <vector>

#include "journal_fixture.h"

namespace vexa::testkit {
namespace {

class NoProperties : public LogUtils::Properties {
 public:
  const wchar_t* lookup(const wchar_t*) const override { return nullptr; }
};

struct FilterCase {
  const wchar_t* filter;
  const char* component;
  const wchar_t* topic;
  LogUtils::Severity severity;
  bool expected;
};

TEST(FilterEvaluatorTest, Cases) {
  using namespace LogUtils;
  const wchar_t* kNull = nullptr;
  const std::vector<FilterCase> cases = {
      // Severity threshold.
      {L"*.*.Info", "TelemetryService", kNull, Emergency, true},
      {L"*.*.Info", "TelemetryService", kNull, Info, true},
      {L"*.*.Info", "TelemetryService", kNull, Debug, false},
      {L"*.*.Notice", "TelemetryService", L"x", Info, false},
      {L"*.*.Notice", "TelemetryService", L"x", Warning, true},
      {L"*.*.*", "anything", L"any", Debug, true},
      {L"*.*.nonsense", "anything", L"any", Debug, true},
      {L"*.*.info", "c", kNull, Info, true},
      {L"*.*.INFO", "c", kNull, Info, true},
      {L"*.*.In", "c", kNull, Info, true},
      {L"*.*.In", "c", kNull, Debug, false},
      {L"*.*.", "c", kNull, Emergency, true},  // the empty name is Emergency
      {L"*.*.", "c", kNull, Alert, false},
      // Component prefix, without regard to case.
      {L"Telemetry.*.Warning", "TelemetryService", kNull, Error, true},
      {L"telemetry.*.Warning", "TelemetryService", kNull, Error, true},
      {L"TELEMETRY.*.Warning", "TelemetryService", kNull, Info, false},
      {L"TelemetryServiceX.*.*", "TelemetryService", kNull, Error, false},
      {L".*.*", "TelemetryService", kNull, Error, true},  // empty component part
      {L"TelemetryUpdater.*.*", "TelemetryUpdater", kNull, Debug, true},
      {L"TelemetryUpdater.*.*", "TelemetryService", kNull, Error, false},
      // Topics.
      {L"*.default.*", "c", kNull, Info, false},
      {L"*.default.*", "c", L"DEFAULT", Info, true},
      {L"*.\"default\".*", "c", L"Default", Info, true},
      {L"*.def.*", "c", L"default", Info, true},  // a prefix of the topic
      {L"*.defaults.*", "c", L"default", Info, false},
      {L"*.*.Info", "c", kNull, Info, true},
      {L"*.*.Info", "c", L"", Info, true},
      {L"*..Info", "c", L"anything", Info, true},  // empty topic part
      {L"*.\"a.b\".*", "c", L"a", Info, true},     // a dot in quotes still ends the part
      // Malformed rules match nothing and change nothing beside a valid rule.
      {L"nodots", "c", kNull, Emergency, false},
      {L"*.onedot", "c", kNull, Emergency, false},
      {L"*.", "c", kNull, Emergency, false},
      {L"nodots *.*.Info", "c", kNull, Info, true},
      {L"*.onedot *.*.Info", "c", kNull, Debug, false},
      // Exclusions, wherever they stand.
      {L"*.*.Info ~telemetryUploader.*.*", "telemetryUploader", kNull, Info, false},
      {L"*.*.Info ~telemetryUploader.*.*", "TelemetryService", kNull, Info, true},
      {L"~telemetryUploader.*.* *.*.Info", "telemetryUploader", kNull, Error, false},
      {L"~telemetryUploader.*.* *.*.Info", "TelemetryService", kNull, Error, true},
      {L"~telemetryUploader.*.*", "TelemetryService", kNull, Error, false},
      // Several spaces between rules.
      {L"x.*.*    *.*.Error", "TelemetryService", kNull, Error, true},
      // Null, empty and blank filters.
      {kNull, "c", kNull, Debug, true},
      {L"", "c", kNull, Emergency, false},
      {L"   ", "c", kNull, Emergency, false},
  };
  const FilterEvaluator evaluator;
  const NoProperties properties;
  for (const auto& c : cases) {
    LogEvent event(__FILE__, __LINE__, c.severity, c.component, nullptr, Synchronous);
    event(c.topic, L"");  // sets the topic; no manager, so nothing is logged
    EXPECT_EQ(evaluator.FilterMatches(c.filter, event, properties), c.expected)
        << Narrow(c.filter ? c.filter : L"(null)") << " / " << c.component << " / "
        << Narrow(c.topic ? c.topic : L"(null)") << " / " << severityName(c.severity);
  }
}

TEST(FilterEvaluatorTest, CopiesBehaveAlike) {
  using namespace LogUtils;
  const FilterEvaluator original;
  FilterEvaluator copy(original);
  FilterEvaluator assigned;
  assigned = original;
  LogEvent event(__FILE__, __LINE__, Warning, "TelemetryService", nullptr, Synchronous);
  const NoProperties properties;
  for (const IFilterEvaluator* e : {static_cast<const IFilterEvaluator*>(&copy),
                                    static_cast<const IFilterEvaluator*>(&assigned)}) {
    EXPECT_TRUE(e->FilterMatches(L"*.*.Warning", event, properties));
    EXPECT_FALSE(e->FilterMatches(L"*.*.Error", event, properties));
  }
  EXPECT_TRUE(original.RuleMatches(L"Tele.*.warn", event, properties));
  EXPECT_FALSE(original.RuleMatches(L"~Tele.*.warn", event, properties));
}

}  // namespace
}  // namespace vexa::testkit
