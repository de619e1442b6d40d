// Read-only key/value lookup, used for configuration sections and the log
// manager's properties.
#pragma once

namespace LogUtils {

template <class Key, class Value>
class Lookupable {
 public:
  // The value stored under `key`, or a null value when there is none.
  virtual Value lookup(Key key) const = 0;

 protected:
  ~Lookupable() = default;
};

using Properties = Lookupable<wchar_t const*, wchar_t const*>;

}  // namespace LogUtils
