// Configuration sections as the log manager enumerates them.
#pragma once

#include "LogUtils/Lookupable.h"

namespace LogUtils {

// One section: keys compared without regard to case.
using ConfigurationSection = Lookupable<wchar_t const*, wchar_t const*>;

// Applied to each section in turn until it returns true.
class ILogConfigurationSectionAction {
 public:
  virtual bool operator()(const ConfigurationSection& section) = 0;

 protected:
  ~ILogConfigurationSectionAction() = default;
};

class ILogConfiguration {
 public:
  // Applies `action` to each section in order until it returns true; returns
  // whether one did.
  virtual bool firstThat(ILogConfigurationSectionAction& action) const = 0;

 protected:
  ~ILogConfiguration() = default;
};

// Applied by the log manager to each active configuration.
class ILogConfigurationAction {
 public:
  virtual bool operator()(const ILogConfiguration& configuration) = 0;

 protected:
  ~ILogConfigurationAction() = default;
};

}  // namespace LogUtils
