// vexawmi: WMI from the command line.
//
//   vexawmi [--namespace <ns>] "<WQL>"
//       every instance the query gives, each property with its VARIANT type
//   vexawmi call <ns> <class> <method> [Name=value:CIM_TYPE ...]
//       calls a static method of the class and prints its output parameters
//
// The namespace defaults to root\CIMV2. Exit status: 0 success, 1 a WMI call
// failed (its HRESULT is printed), 2 a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/tool_cli.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "tools/tool_output.h"

namespace {

namespace wmi = vexa::wmi;
using wmi::WmiPtr;

// WMI names, queries and values all take UTF-16, so every string from the command line passes
// through here.
std::u16string U(const std::string& s) { return vexa::platform::Utf8ToUtf16(s); }

namespace cli = TelemetryCommonUtils::cli;

constexpr char kUsage[] =
    "usage: vexawmi [--namespace <ns>] \"<WQL>\"\n"
    "       vexawmi call <ns> <class> <method> [Name=value:CIM_TYPE ...]\n";

int UsageError(const std::string& problem) { return cli::UsageError("vexawmi", problem); }

// Prints the HRESULT as eight hex digits and returns the exit code for a failed WMI call.
int Failed(const char* what, wmi::HRESULT hr) {
  std::fprintf(stderr, "vexawmi: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return cli::kExitFailure;
}

// A property whose Get fails is skipped without any message.
void PrintObject(wmi::IWbemClassObject* object) {
  for (const std::u16string& name : object->PropertyNames()) {
    wmi::Variant value;
    if (object->Get(name, 0, &value, nullptr, nullptr) != wmi::kS_OK) continue;
    std::printf("  %s (%s) = %s\n", vexa::platform::Utf16ToUtf8(name).c_str(),
                wmi::VarTypeName(value.vt).c_str(), wmi::VariantText(value).c_str());
  }
}

// The interfaces are returned through the caller's WmiPtr objects. The return value is 0 on
// success or an exit code, which callers return as it is when it is nonzero. The result of
// CoInitializeEx is not checked.
int Connect(const std::string& ns, WmiPtr<wmi::IWbemLocator>& locator,
            WmiPtr<wmi::IWbemServices>& services) {
  (void)wmi::CoInitializeEx(nullptr, wmi::kCOINIT_MULTITHREADED);  // always succeeds
  wmi::HRESULT hr = wmi::CreateWbemLocator(locator.put());
  if (hr != wmi::kS_OK) return Failed("CreateWbemLocator", hr);
  hr =
      locator->ConnectServer(U(ns), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put());
  if (hr != wmi::kS_OK) return Failed("ConnectServer", hr);
  return 0;
}

// Rows are fetched one at a time with an infinite wait and numbered from 0. kWBEM_S_FALSE ends the
// listing, and any other non-OK result stops with a failure.
int RunQuery(const std::string& ns, const std::string& query) {
  WmiPtr<wmi::IWbemLocator> locator;
  WmiPtr<wmi::IWbemServices> services;
  if (int rc = Connect(ns, locator, services)) return rc;
  WmiPtr<wmi::IEnumWbemClassObject> rows;
  wmi::HRESULT hr = services->ExecQuery(
      U("WQL"), U(query), wmi::kWBEM_FLAG_FORWARD_ONLY | wmi::kWBEM_FLAG_RETURN_IMMEDIATELY,
      nullptr, rows.put());
  if (hr != wmi::kS_OK) return Failed("ExecQuery", hr);
  for (int n = 0;; ++n) {
    WmiPtr<wmi::IWbemClassObject> row;
    std::uint32_t returned = 0;
    hr = rows->Next(wmi::kWBEM_INFINITE, 1, row.put(), &returned);
    if (hr == wmi::kWBEM_S_FALSE) break;
    if (hr != wmi::kS_OK) return Failed("Next", hr);
    std::printf("instance %d\n", n);
    PrintObject(row.get());
  }
  return 0;
}

// The lookup is a linear, exact, case-sensitive match on the name. An unknown name sets known to
// false and returns 0, so callers must check known rather than the type.
wmi::CIMTYPE CimType(const std::string& text, bool& known) {
  static const struct {
    const char* name;
    wmi::CIMTYPE type;
  } kTypes[] = {{"CIM_SINT8", 16},     {"CIM_UINT8", 17},      {"CIM_SINT16", 2},
                {"CIM_UINT16", 18},    {"CIM_SINT32", 3},      {"CIM_UINT32", 19},
                {"CIM_SINT64", 20},    {"CIM_UINT64", 21},     {"CIM_REAL32", 4},
                {"CIM_REAL64", 5},     {"CIM_BOOLEAN", 11},    {"CIM_STRING", 8},
                {"CIM_DATETIME", 101}, {"CIM_REFERENCE", 102}, {"CIM_CHAR16", 103}};
  for (const auto& t : kTypes) {
    if (text == t.name) {
      known = true;
      return t.type;
    }
  }
  known = false;
  return 0;
}

// All arguments are parsed before connecting, so a malformed one never reaches WMI. The name comes
// before the first '=', the type after the last ':', and the value lies between them. For
// "Path=C:\x:CIM_STRING", eq is 4, the value is "C:\x" and the type is CIM_STRING.
int RunCall(const std::string& ns, const std::string& cls, const std::string& method,
            const std::vector<std::string>& arguments) {
  struct Argument {
    std::string name, value;
    wmi::CIMTYPE type;
  };
  std::vector<Argument> parsed;
  for (const std::string& a : arguments) {
    const std::size_t eq = a.find('=');
    const std::size_t colon = a.rfind(':');
    bool known = false;
    // This rejects an empty name ("=v:T") and a ':' that comes only before the '=' ("a:b=c"). An
    // empty value ("N=:CIM_STRING") is allowed.
    if (eq == std::string::npos || eq == 0 || colon == std::string::npos || colon < eq) {
      return UsageError("argument " + a + " is not Name=value:CIM_TYPE");
    }
    const wmi::CIMTYPE type = CimType(a.substr(colon + 1), known);
    if (!known) {
      return UsageError("unknown CIM type " + a.substr(colon + 1));
    }
    parsed.push_back({a.substr(0, eq), a.substr(eq + 1, colon - eq - 1), type});
  }
  WmiPtr<wmi::IWbemLocator> locator;
  WmiPtr<wmi::IWbemServices> services;
  if (int rc = Connect(ns, locator, services)) return rc;
  WmiPtr<wmi::IWbemClassObject> classObject, inSignature, inParams, outParams;
  wmi::HRESULT hr = services->GetObject(U(cls), 0, nullptr, classObject.put(), nullptr);
  if (hr != wmi::kS_OK) return Failed("GetObject", hr);
  hr = classObject->GetMethod(U(method), 0, inSignature.put(), nullptr);
  if (hr != wmi::kS_OK) return Failed("GetMethod", hr);
  // A null input signature means the method takes no input parameters. Arguments given for such a
  // method are a work failure, not a usage error.
  if (inSignature) {
    hr = inSignature->SpawnInstance(0, inParams.put());
    if (hr != wmi::kS_OK) return Failed("SpawnInstance", hr);
  } else if (!parsed.empty()) {
    std::fprintf(stderr, "vexawmi: %s takes no input parameters\n", method.c_str());
    return cli::kExitFailure;
  }
  for (const Argument& a : parsed) {
    // Each value is passed as a string, with the parsed CIM type given alongside to Put.
    const wmi::Variant value = wmi::Variant::Bstr(a.value);
    hr = inParams->Put(U(a.name), 0, &value, a.type);
    if (hr != wmi::kS_OK) return Failed(("Put of " + a.name).c_str(), hr);
  }
  // inParams is still null here when the method has no input signature.
  hr =
      services->ExecMethod(U(cls), U(method), 0, nullptr, inParams.get(), outParams.put(), nullptr);
  if (hr != wmi::kS_OK) return Failed("ExecMethod", hr);
  // A call that gives no output object still counts as success.
  if (!outParams) {
    std::printf("no output parameters\n");
    return 0;
  }
  std::printf("output parameters\n");
  PrintObject(outParams.get());
  return 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return cli::MissingArguments(kUsage);
  int exitCode = 0;
  if (cli::AnswerInfoOption(args[0], "vexawmi", kUsage, exitCode)) return exitCode;
  // "call" is checked before any option, so --namespace does not apply to calls; a call names its
  // namespace itself.
  if (args[0] == "call") {
    if (args.size() < 4) return UsageError("call needs <ns> <class> <method>");
    return RunCall(args[1], args[2], args[3],
                   std::vector<std::string>(args.begin() + 4, args.end()));
  }
  std::string ns = "root\\CIMV2";
  // --namespace is recognised only as the first argument, and it must be followed by exactly one
  // query.
  if (args[0] == "--namespace") {
    if (args.size() < 2) return UsageError("--namespace needs a value");
    ns = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (args[0].compare(0, 2, "--") == 0) {
    return UsageError("unknown option " + args[0]);
  }
  // The query must arrive as a single argument, so a WQL statement with spaces has to be quoted.
  if (args.size() != 1) return UsageError("expected one WQL query");
  return RunQuery(ns, args[0]);
}
}  // namespace

// FinishOutput receives Run's exit code and settles the final status.
int main(int argc, char** argv) {
  return vexa::tools::FinishOutput("vexawmi", Run(argc, argv));
}
