// One owner for objects that go back to the library that made them through
// an operation of their own (release, destroy, Release, Destroy): an object
// is freed only by its maker, and this owner calls that operation on every
// way out of a scope. Header-only, so a plug-in or a module that sees only
// the interfaces uses it without linking anything.
//
//   Owned<IRuleDAO, &IRuleDAO::release> dao(made);
//   Destroying<IConfigReader> reader(made);
#pragma once

#include <memory>

namespace TelemetryCommonUtils {

// Calls `Done` on the object (a pointer to a member operation; what it
// returns, a count, is of no interest to an owner).
template <auto Done>
struct GiveBack {
  template <typename T>
  void operator()(T* object) const noexcept {
    (void)(object->*Done)();
  }
};

template <typename T, auto Done>
using Owned = std::unique_ptr<T, GiveBack<Done>>;

// The two operations most objects go back through.
template <typename T>
using Destroying = Owned<T, &T::destroy>;
template <typename T>
using Releasing = Owned<T, &T::release>;

}  // namespace TelemetryCommonUtils
