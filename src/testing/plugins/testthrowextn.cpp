// "testthrow": the class "thrower", whose methods throw out of invokeMethod:
// "cast" reads "value" as a string, "runtime" fails like a lost disk.
#include <stdexcept>

#include "common/stricmp.h"
#include "test_plugin.h"

namespace {

constexpr char kLib[] = "testthrowextn";

// Created only on the heap by NewThrower and ended only by release, which records
// "object-|thrower" and then deletes it; the private destructor stops any other deletion.
class Thrower final : public Telemetry::IScriptableServiceObject {
 public:
  const char* getClassName() override { return "thrower"; }
  std::int32_t getProperty(Telemetry::AnyMap&, Telemetry::AnyList&) override {
    return Telemetry::kPluginNotSupported;
  }
  std::int32_t setProperty(Telemetry::AnyMap&, Telemetry::AnyList&) override {
    return Telemetry::kPluginNotSupported;
  }
  std::int32_t invokeMethod(const char* method, Telemetry::AnyMap& input,
                            Telemetry::AnyMap& output) override {
    if (TelemetryCommonUtils::_stricmp(method, "cast") == 0) {
      // boost::any_cast by value throws boost::bad_any_cast out of invokeMethod when
      // input["value"] does not hold a std::string.
      output["value"] = boost::any_cast<std::string>(input["value"]);
      return 0;
    }
    if (TelemetryCommonUtils::_stricmp(method, "runtime") == 0) {
      throw std::runtime_error("disk gone");
    }
    // Any other method name gets kPluginNotSupported instead of an exception.
    return Telemetry::kPluginNotSupported;
  }
  void release() override {
    testplugin::Record(kLib, "object-|thrower");
    delete this;
  }

 private:
  ~Thrower() = default;
};

Telemetry::IScriptableServiceObject* NewThrower() { return new Thrower(); }

const Telemetry::PluginKit::PluginTable kTable = {
    L"testthrow", "TestThrowPlugin", {{"thrower", &NewThrower}}, nullptr};

}  // namespace

TEST_RECORDING_PLUGIN(kLib, kTable)
