// Filter evaluation: does a configuration section's filter text take an event?
//
// A filter is a list of rules separated by spaces; each rule is
// component.topic.severity, where the component is "*" or a prefix of the
// component name, the topic "*" or a topic name (optionally in double quotes),
// and the severity a severity name or prefix of one. The rule takes events of
// that severity and the more severe ones. A rule starting with "~" excludes.
#pragma once

#include "LogUtils/Export.h"
#include "LogUtils/LogEvent.h"
#include "LogUtils/Lookupable.h"

namespace LogUtils {

class IFilterEvaluator {
 public:
  virtual bool FilterMatches(const wchar_t* filter, const LogEvent& event,
                             const Properties& properties) const = 0;

 protected:
  ~IFilterEvaluator() = default;
};

class FilterEvaluator : public IFilterEvaluator {
 public:
  VEXAJOURNAL_API FilterEvaluator();
  VEXAJOURNAL_API FilterEvaluator(const FilterEvaluator& other);
  VEXAJOURNAL_API FilterEvaluator& operator=(const FilterEvaluator& other);

  // A null filter takes every event; an empty one (or spaces only) none.
  VEXAJOURNAL_API bool FilterMatches(const wchar_t* filter, const LogEvent& event,
                                     const Properties& properties) const override;
  // One rule, without "~" handling.
  VEXAJOURNAL_API bool RuleMatches(const wchar_t* rule, const LogEvent& event,
                                   const Properties& properties) const;
};

}  // namespace LogUtils
