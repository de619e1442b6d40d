// "testecho": the classes "echo" and "mirror". "echo" copies its input to its
// output, "types" names each input value's held type, "failwrite" writes an
// entry and fails with -16; getProperty gives one value of every type a
// plug-in may hand back (and of those the engine skips).
#include <typeinfo>

#include "common/stricmp.h"
#include "test_plugin.h"

namespace {

constexpr char kLib[] = "testechoextn";
using Telemetry::AnyList;
using Telemetry::AnyMap;

// Names the held types that "types" reports. Any other type falls back to type_info::name(), whose
// text is implementation-defined.
std::string TypeText(const boost::any& value) {
  const std::type_info& t = value.type();
  // An empty boost::any reports typeid(void), shown as "empty".
  if (t == typeid(void)) return "empty";
  if (t == typeid(std::string)) return "std::string";
  if (t == typeid(unsigned long)) return "unsigned long";
  if (t == typeid(int)) return "int";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(long)) return "long";
  if (t == typeid(long long)) return "long long";
  if (t == typeid(unsigned long long)) return "unsigned long long";
  if (t == typeid(double)) return "double";
  if (t == typeid(AnyMap)) return "map";
  if (t == typeid(AnyList)) return "list";
  return t.name();
}

// One class serves both "echo" and "mirror". Creation and release are recorded with the class
// name, so each "object+" line can be matched with an "object-" line.
class EchoObject final : public Telemetry::IScriptableServiceObject {
 public:
  // className_ points at the string literal passed by NewEcho or NewMirror, so it stays valid for
  // the object's life.
  explicit EchoObject(const char* className) : className_(className) {
    testplugin::Record(kLib, std::string("object+|") + className_);
  }
  const char* getClassName() override { return className_; }
  std::int32_t getProperty(AnyMap& input, AnyList& output) override {
    // Empty input returns success with no values. Any input at all gets the full list, so a test
    // can check how the engine converts or skips each held type.
    if (input.empty()) return 0;
    output.push_back(int{-5});
    output.push_back(bool{true});  // skipped
    output.push_back(long{-6});
    output.push_back(short{-7});
    output.push_back(char(0xFF));
    output.push_back(static_cast<unsigned char>(200));
    output.push_back(static_cast<unsigned short>(60000));
    output.push_back(4294967295u);
    output.push_back(4294967295ul);
    output.push_back(1099511627776ll);  // 2^40
    output.push_back(18446744073709551615ull);
    output.push_back(1.5f);
    output.push_back(2.25);
    // Three bytes with an embedded zero, to check that the length is kept rather than the text
    // stopping at the zero.
    output.push_back(std::string("a\0b", 3));
    output.push_back(std::wstring(L"wide"));        // skipped
    output.push_back(boost::any());                 // skipped
    output.push_back(static_cast<signed char>(1));  // skipped
    output.push_back(static_cast<long double>(1));  // skipped
    output.push_back(AnyList{std::string("x"), int{1}});
    output.push_back(AnyMap{{"k", std::string("v")}});
    return 0;
  }
  std::int32_t setProperty(AnyMap&, AnyList&) override { return Telemetry::kPluginNotSupported; }
  std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) override {
    testplugin::Record(kLib, std::string("invoke|") + method);
    // Method names match without regard to case, so "ECHO" works too. Unknown names end in
    // kPluginNotSupported.
    if (TelemetryCommonUtils::_stricmp(method, "echo") == 0) {
      // insert leaves any entry already in output under the same key unchanged.
      for (const auto& entry : input) output.insert(entry);
      return 0;
    }
    if (TelemetryCommonUtils::_stricmp(method, "types") == 0) {
      for (const auto& entry : input) output[entry.first] = TypeText(entry.second);
      return 0;
    }
    if (TelemetryCommonUtils::_stricmp(method, "failwrite") == 0) {
      // Output is filled before the call fails, so a test can see whether the engine keeps or
      // drops the output of a failed call.
      output["written"] = std::string("yes");
      return Telemetry::kPluginNotSupported;
    }
    return Telemetry::kPluginNotSupported;
  }
  void release() override {
    // Records while className_ is still readable, then deletes the object. It must not be used
    // afterwards.
    testplugin::Record(kLib, std::string("object-|") + className_);
    delete this;
  }

 private:
  ~EchoObject() = default;
  const char* className_;
};

Telemetry::IScriptableServiceObject* NewEcho() { return new EchoObject("echo"); }
Telemetry::IScriptableServiceObject* NewMirror() { return new EchoObject("mirror"); }

// Maps each class name the engine asks for to the factory that makes its object.
const Telemetry::PluginKit::PluginTable kTable = {
    L"testecho", "TestEchoPlugin", {{"echo", &NewEcho}, {"mirror", &NewMirror}}, nullptr};

}  // namespace

// Adds the load and unload records and the recording GetPlugin and GetMetaData exports for this
// table.
TEST_RECORDING_PLUGIN(kLib, kTable)
