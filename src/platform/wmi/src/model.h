// What a namespace holds: classes with their property schema, methods and a
// way to list their instances; and the parsed form of a WQL query.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wmi.h"

namespace vexa::wmi::detail {

struct Property {
  std::string name;
  CIMTYPE type = CIM_STRING;
  Variant value;
};
using Instance = std::vector<Property>;

struct Parameter {
  std::string name;
  CIMTYPE type = CIM_STRING;
};

enum class MethodAction { Echo, Zero, Fail };

struct MethodDef {
  std::string name;
  bool hasInput = false;  // false: no input signature at all
  std::vector<Parameter> input;
  bool hasOutput = false;  // false: ExecMethod gives no output object
  std::vector<Parameter> output;
  MethodAction action = MethodAction::Zero;
};

// A property fixed to one integer value by the query (top-level "p = n"),
// which a class may use to read only what matches.
struct KeyHint {
  std::string property;
  long double value = 0;
};

// What a query reads of a class's instances: the key hint and the
// properties it selects or tests. A class may leave out of each instance the
// properties the query does not read (they are never seen), so that a query
// of two properties does not pay for reading every other one.
struct InstanceRequest {
  std::optional<KeyHint> hint;
  bool all = true;                      // SELECT *: every property
  std::vector<std::string> properties;  // otherwise these (schema names)

  bool Wants(const std::string& property) const;
};

struct ClassDef {
  std::string name;
  std::vector<Parameter> schema;
  std::vector<MethodDef> methods;
  std::function<std::vector<Instance>(const InstanceRequest&)> enumerate;

  const Parameter* FindProperty(const std::string& name) const;
  const MethodDef* FindMethod(const std::string& name) const;
};

struct Namespace {
  std::vector<ClassDef> classes;
  const ClassDef* FindClass(const std::string& name) const;
};

// Names compare without regard to case.
bool SameName(const std::string& a, const std::string& b);

// The namespace for a name ("root\CIMV2", "root\vexatest"), or null.
std::shared_ptr<const Namespace> OpenNamespace(const std::string& name);
std::shared_ptr<const Namespace> MachineNamespace();
// The fixture namespace from the JSON file VEXA_WMI_FIXTURE names; null when
// unset, unreadable, not a regular file (a FIFO, device, folder or link) or
// larger than 4 MiB.
std::shared_ptr<const Namespace> FixtureNamespace();

// Values typed as the automation layer types them.
Variant NullValue();
Variant TextValue(const std::string& utf8);
// The VARIANT for a CIM type from its text form (a decimal number, "true",
// "yyyymmddHHMMSS.mmmmmm+UUU", ...); false when the text does not fit.
bool TypedValue(CIMTYPE type, const std::string& text, Variant& out);
// The same from a number (CIM integer, real or boolean types).
Variant NumberValue(CIMTYPE type, long double value);
Variant TextArrayValue(const std::vector<std::string>& items);
// "yyyymmddHHMMSS.000000+000" of seconds since the epoch (UTC).
std::string DateTimeText(std::int64_t seconds);
// The value as a number by its CIM type (unsigned types read unsigned);
// false for texts that are no numbers, NULL and arrays.
bool NumberOf(const Property& property, long double& out);
// The value's text ("" for NULL), without a type tag.
std::string PlainText(const Variant& value);

// WQL.
struct Literal {
  enum Kind { String, Integer, Boolean } kind = String;
  std::string text;
  long double number = 0;
};
struct Condition {
  enum Kind { And, Or, Not, Compare, Like, IsNull } kind = Compare;
  std::vector<Condition> operands;  // And, Or (two), Not (one)
  std::string property;             // Compare, Like, IsNull
  std::string op;                   // Compare: = <> < > <= >=
  Literal literal;                  // Compare; Like: the pattern
  bool negated = false;             // NOT LIKE, IS NOT NULL
};
struct Query {
  bool all = false;  // SELECT *
  std::vector<std::string> columns;
  std::string className;
  std::optional<Condition> where;
};
// False on anything but SELECT ... FROM class [WHERE ...].
bool ParseWql(const std::string& text, Query& out);
// The property names the condition reads.
void ConditionProperties(const Condition& condition, std::vector<std::string>& out);
bool Evaluate(const Condition& condition, const Instance& instance);
std::optional<KeyHint> FindKeyHint(const Condition& condition);
// LIKE with % _ [set] [^set] [a-z], without regard to case.
bool LikeMatch(const std::u32string& pattern, const std::u32string& text);

}  // namespace vexa::wmi::detail
