// Evaluation of filter texts against events.
#include <string>
#include <string_view>

#include "Journal.h"
#include "LogUtils/Filter.h"
#include "platform/text.h"

namespace LogUtils {

namespace vp = vexa::platform;

FilterEvaluator::FilterEvaluator() = default;
// Copying takes nothing from the source: the copy gets a fresh base, and assignment leaves the
// target as it was.
FilterEvaluator::FilterEvaluator(const FilterEvaluator&) : IFilterEvaluator() {}
FilterEvaluator& FilterEvaluator::operator=(const FilterEvaluator&) { return *this; }

// A rule reads "component.topic.severity". Component and topic match as prefixes without regard to
// case, and an empty part or "*" matches anything. The event passes when its severity value is at
// most the named severity's. For example, "Net.*.Error" matches an event from "Network" whose
// severity value is at most Error's.
bool FilterEvaluator::RuleMatches(const wchar_t* rule, const LogEvent& event,
                                  const Properties& properties) const {
  if (!rule) return false;
  const std::wstring_view text(rule);

  const std::size_t firstDot = text.find(L'.');
  if (firstDot == std::wstring_view::npos) return false;
  const std::wstring_view componentPart = text.substr(0, firstDot);
  if (!componentPart.empty() && componentPart != L"*") {
    const std::wstring component = vp::Utf8ToWide(event.component() ? event.component() : "");
    if (!vp::StartsWithNoCase(component, componentPart)) return false;
  }

  const std::size_t topicStart = firstDot + 1;
  // A rule that ends at its first dot, such as "Net.", has no topic and matches nothing.
  if (topicStart >= text.size()) return false;
  const std::size_t secondDot = text.find(L'.', topicStart);
  if (secondDot == std::wstring_view::npos) return false;
  std::wstring_view topicPart = text.substr(topicStart, secondDot - topicStart);
  // One leading quote and one trailing quote are stripped independently of each other.
  if (!topicPart.empty() && topicPart.front() == L'"') topicPart.remove_prefix(1);
  if (!topicPart.empty() && topicPart.back() == L'"') topicPart.remove_suffix(1);
  if (!topicPart.empty() && topicPart != L"*") {
    const std::wstring_view topic = event.topic() ? event.topic() : L"";
    if (!vp::StartsWithNoCase(topic, topicPart)) return false;
  }

  // Everything after the second dot names the severity, further dots included. "a.b." gives the
  // empty text, which is Emergency.
  const std::string severityPart = vp::WideToUtf8(text.substr(secondDot + 1));
  return static_cast<int>(event.severity()) <=
         static_cast<int>(severityFromName(severityPart.c_str()));
}

// The event passes when a plain rule matches and no "~" rule matches. A null filter passes
// everything; an empty or all-space filter passes nothing. With "*.*.Info ~Net.*.Error", a Network
// event at Error fails and a Disk event at Info passes.
bool FilterEvaluator::FilterMatches(const wchar_t* filter, const LogEvent& event,
                                    const Properties& properties) const {
  if (!filter) return true;
  const std::wstring_view text(filter);
  bool matched = false;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == L' ') {
      ++at;
      continue;
    }
    std::size_t end = text.find(L' ', at);
    if (end == std::wstring_view::npos) end = text.size();
    const std::wstring rule(text.substr(at, end - at));
    at = end;
    // A rule is never empty here because spaces were skipped. "~" rules are still checked after a
    // match, so their order does not matter.
    if (rule[0] == L'~') {
      if (RuleMatches(rule.c_str() + 1, event, properties)) return false;
    } else if (!matched && RuleMatches(rule.c_str(), event, properties)) {
      matched = true;
    }
  }
  return matched;
}

}  // namespace LogUtils
