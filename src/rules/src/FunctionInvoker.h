// Calls an export of a library with the arguments a script gave: each an
// `int` or a text. Texts are passed as `wchar_t*` to zero-terminated wide
// characters, which are UTF-32 here (UTF-16 where wchar_t has 16 bits),
// valid until the call returns. A value of any other type matches no
// signature and nothing is called. The exports return nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "platform/text.h"

namespace Telemetry {

using ArgumentList = std::vector<const boost::any*>;

// An argument as the callee takes it: an int, or a wide text it may write to.
struct InvokeArgument {
  enum class Kind { kNone, kInt, kText } kind = Kind::kNone;
  int number = 0;
  std::wstring text;

  explicit InvokeArgument(const boost::any& value) {
    if (const int* held = boost::any_cast<int>(&value)) {
      kind = Kind::kInt;
      number = *held;
    } else if (const std::string* held = boost::any_cast<std::string>(&value)) {
      kind = Kind::kText;
      text = vexa::platform::Utf8ToWide(*held);
    }
  }
  wchar_t* textPointer() { return &text[0]; }  // zero-terminated since C++11
};

// One argument; 0 (also when no signature matched).
inline std::int32_t invokeFunction1(const ArgumentList& args, void* address) {
  InvokeArgument a(*args.at(0));
  if (a.kind == InvokeArgument::Kind::kInt) {
    reinterpret_cast<void (*)(int)>(address)(a.number);
  } else if (a.kind == InvokeArgument::Kind::kText) {
    reinterpret_cast<void (*)(wchar_t*)>(address)(a.textPointer());
  }
  return 0;
}

// Two arguments, the pairs tried in the order (int, int), (int, text),
// (text, int), (text, text); 0 (also when no pair matched).
inline std::int32_t invokeFunction2(const ArgumentList& args, void* address) {
  using Kind = InvokeArgument::Kind;
  InvokeArgument a(*args.at(0));
  InvokeArgument b(*args.at(1));
  if (a.kind == Kind::kInt && b.kind == Kind::kInt) {
    reinterpret_cast<void (*)(int, int)>(address)(a.number, b.number);
  } else if (a.kind == Kind::kInt && b.kind == Kind::kText) {
    reinterpret_cast<void (*)(int, wchar_t*)>(address)(a.number, b.textPointer());
  } else if (a.kind == Kind::kText && b.kind == Kind::kInt) {
    reinterpret_cast<void (*)(wchar_t*, int)>(address)(a.textPointer(), b.number);
  } else if (a.kind == Kind::kText && b.kind == Kind::kText) {
    reinterpret_cast<void (*)(wchar_t*, wchar_t*)>(address)(a.textPointer(), b.textPointer());
  }
  return 0;
}

// "argCount" as a 32-bit number, by the integer type the value holds (64-bit
// types give their low 32 bits); any other type gives 0.
inline std::int32_t getIntegerArgument(const boost::any& value) {
  auto low32 = [](auto v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  if (const int* v = boost::any_cast<int>(&value)) return *v;
  if (const long* v = boost::any_cast<long>(&value)) return low32(*v);
  if (const short* v = boost::any_cast<short>(&value)) return *v;
  if (const long long* v = boost::any_cast<long long>(&value)) return low32(*v);
  if (const unsigned int* v = boost::any_cast<unsigned int>(&value)) return low32(*v);
  if (const unsigned long* v = boost::any_cast<unsigned long>(&value)) return low32(*v);
  if (const unsigned short* v = boost::any_cast<unsigned short>(&value)) return *v;
  if (const unsigned long long* v = boost::any_cast<unsigned long long>(&value)) return low32(*v);
  return 0;
}

}  // namespace Telemetry
