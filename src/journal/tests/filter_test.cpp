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

// Filters and events with the answer the evaluator must give; the log manager
// applies the same filters to the same events below.
const std::vector<FilterCase>& FilterCases() {
  using namespace LogUtils;
  const wchar_t* kNull = nullptr;
  static const std::vector<FilterCase> cases = {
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
      {L"*.*.Info ~*.\"secret\".*", "TelemetryService", L"Secret", Info, false},
      {L"*.*.Info ~*.\"secret\".*", "TelemetryService", L"public", Info, true},
      {L"*.*.* ~*.*.Notice", "TelemetryService", kNull, Warning, false},
      {L"*.*.* ~*.*.Notice", "TelemetryService", kNull, Info, true},
      // The default filter of a topic T written by the configuration interface.
      {L"*.\"T\".Info", "TelemetryService", L"T", Info, true},
      {L"*.\"T\".Info", "TelemetryService", L"t", Warning, true},
      {L"*.\"T\".Info", "TelemetryService", L"T", Debug, false},
      {L"*.\"T\".Info", "TelemetryService", kNull, Info, false},
      {L"*.\"T\".Info", "TelemetryService", L"U", Info, false},
      // Several spaces between rules.
      {L"x.*.*    *.*.Error", "TelemetryService", kNull, Error, true},
      // Null, empty and blank filters.
      {kNull, "c", kNull, Debug, true},
      {L"", "c", kNull, Emergency, false},
      {L"   ", "c", kNull, Emergency, false},
  };
  return cases;
}

TEST(FilterEvaluatorTest, Cases) {
  using namespace LogUtils;
  const FilterEvaluator evaluator;
  const NoProperties properties;
  for (const auto& c : FilterCases()) {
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

// The log manager works filters out once per configuration and applies them
// itself: every filter of the table, as a registry topic of its own, must
// write exactly the events of the table that the evaluator lets through.
class ManagerFilterTest : public JournalTest {};

TEST_F(ManagerFilterTest, EveryTopicFilterWritesWhatTheEvaluatorLetsThrough) {
  using namespace LogUtils;
  SetLogValue(L"bDebugEnable", platform::Dword{1});  // Debug events reach the filters
  const auto& cases = FilterCases();
  std::vector<std::size_t> topics;  // the cases whose filter a registry value can hold
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].filter) continue;
    topics.push_back(i);
    const std::wstring name = L"filter" + std::to_wstring(i);
    WriteTopic(name, {{L"filename", name + L".txt"},
                      {L"filter", std::wstring(cases[i].filter)},
                      {L"format", std::wstring(L"%m")}});
  }
  for (std::size_t e = 0; e < cases.size(); ++e) {
    const FilterCase& c = cases[e];
    LogEvent(__FILE__, __LINE__, c.severity, c.component, getLogManager(), Synchronous)(
        c.topic, L"[event %u]", static_cast<unsigned>(e));
  }
  const FilterEvaluator evaluator;
  const NoProperties properties;
  for (const std::size_t f : topics) {
    const std::string written = ReadLog(L"filter" + std::to_wstring(f) + L".txt");
    for (std::size_t e = 0; e < cases.size(); ++e) {
      const FilterCase& c = cases[e];
      LogEvent event(__FILE__, __LINE__, c.severity, c.component, nullptr, Synchronous);
      event(c.topic, L"");
      const bool expected = evaluator.FilterMatches(cases[f].filter, event, properties);
      const std::string line = "[event " + std::to_string(e) + "]\r\n";
      EXPECT_EQ(written.find(line) != std::string::npos, expected)
          << "filter \"" << Narrow(cases[f].filter) << "\", event " << c.component << " / "
          << Narrow(c.topic ? c.topic : L"(null)") << " / " << severityName(c.severity);
    }
  }
}

}  // namespace
}  // namespace vexa::testkit
