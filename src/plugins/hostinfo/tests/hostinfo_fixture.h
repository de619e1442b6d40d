// Fixture of the host-information plug-in's tests: the staged plug-in copied
// into the program folder's extensions folder as installed, loaded as the
// host loads it, the WMI fixture namespace at hand, and the plug-in's log
// lines recorded in hostinfo.txt as "severity|topic|message".
#pragma once

#include <unistd.h>

#include <boost/any.hpp>
#include <cstdio>
#include <typeinfo>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/wmi.h"
#include "plugins_fixture.h"

namespace hostinfo_test {

namespace fs = std::filesystem;
using Telemetry::AnyList;
using Telemetry::AnyMap;

// Runs the command through the shell and returns all it wrote to standard output, with trailing
// newlines trimmed. When popen fails the result is empty, and the exit status is never looked at,
// so callers check the text itself.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A held value as "type:value".
inline std::string Held(const boost::any& v) {
  // Each branch matches one exact type, so a value held as int prints "int:" and not "long:".
  // Expected strings therefore pin the C++ type the plug-in stored. Lists and maps recurse and put
  // ";" after each element: a list holding the ints 3 and 4 gives "list:{int:3;int:4;}". Any other
  // type falls through to "other:" and the implementation's type name.
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) return "string:" + boost::any_cast<std::string>(v);
  if (t == typeid(short)) return "short:" + std::to_string(boost::any_cast<short>(v));
  if (t == typeid(long)) return "long:" + std::to_string(boost::any_cast<long>(v));
  if (t == typeid(int)) return "int:" + std::to_string(boost::any_cast<int>(v));
  if (t == typeid(float)) return "float:" + std::to_string(boost::any_cast<float>(v));
  if (t == typeid(double)) return "double:" + std::to_string(boost::any_cast<double>(v));
  if (t == typeid(char)) return "char:" + std::to_string(boost::any_cast<char>(v));
  if (t == typeid(unsigned char))
    return "unsigned char:" + std::to_string(boost::any_cast<unsigned char>(v));
  if (t == typeid(unsigned short))
    return "unsigned short:" + std::to_string(boost::any_cast<unsigned short>(v));
  if (t == typeid(unsigned long))
    return "unsigned long:" + std::to_string(boost::any_cast<unsigned long>(v));
  if (t == typeid(long long)) return "long long:" + std::to_string(boost::any_cast<long long>(v));
  if (t == typeid(unsigned long long))
    return "unsigned long long:" + std::to_string(boost::any_cast<unsigned long long>(v));
  if (t == typeid(unsigned int))
    return "unsigned int:" + std::to_string(boost::any_cast<unsigned int>(v));
  if (t == typeid(AnyList)) {
    std::string out = "list:{";
    for (const boost::any& e : boost::any_cast<AnyList>(v)) out += Held(e) + ";";
    return out + "}";
  }
  if (t == typeid(AnyMap)) {
    std::string out = "map:{";
    for (const auto& [k, e] : boost::any_cast<AnyMap>(v)) out += k + "=" + Held(e) + ";";
    return out + "}";
  }
  return std::string("other:") + t.name();
}

// Gives one line per element, each ending in a newline. An empty list gives an empty string, and a
// list holding one unsigned long 4 gives "unsigned long:4\n".
inline std::string Held(const AnyList& list) {
  std::string out;
  for (const boost::any& v : list) out += Held(v) + "\n";
  return out;
}

class HostInfoTest : public rules_test::PluginsTest {
 protected:
  // The log topic and the WMI reset come before the plug-in is copied and before live_ is taken.
  // live_ is therefore counted after the reset, and TearDown compares the count against it.
  void SetUp() override {
    PluginsTest::SetUp();
    // The plug-in's lines are written before its calls return.
    SetLogValue(L"dwIsGlobalAsync", vexa::platform::Dword{0});
    WriteTopic(L"hostinfo", {{L"filter", std::wstring(L"SystemPropertyPlugin.*.Debug")},
                             {L"filename", std::wstring(L"hostinfo.txt")},
                             {L"format", std::wstring(L"%l|%F|%m")}});
    vexa::wmi::ResetForTesting();
    ::setenv("VEXA_WMI_FIXTURE", VEXA_WMI_FIXTURE_PATH, 1);
    plugin_ = InstallStaged();
    // This is the baseline of live WMI objects. TearDown expects the count to return to it once
    // the test's objects are released.
    live_ = vexa::wmi::LiveObjectCount();
  }
  void TearDown() override {
    // Service objects are released and the plug-in object is uninitialized before dlclose, because
    // their code lives in the library being closed.
    ReleaseObjects();
    if (handle_ != nullptr) ::dlclose(handle_);
    vexa::wmi::ResetForTesting();
    // Undoes the test hooks and environment variables a test may have set, so a forced paging or
    // stat failure does not carry into the next test.
    vexa::platform::SetNetUserEnumForTesting(0, -1, 0);
    vexa::platform::SetFailingStatForTesting(L"");
    for (const char* v : {"VEXA_WMI_FIXTURE", "VEXA_ETC_ROOT", "VEXA_SYS_ROOT", "VEXA_PROC_ROOT"})
      ::unsetenv(v);
    // Runs after ReleaseObjects and the WMI reset, so any object the plug-in never freed shows up
    // as a difference here.
    EXPECT_EQ(vexa::wmi::LiveObjectCount(), live_) << "a WMI object was not released";
    PluginsTest::TearDown();
  }

  // The staged plug-in, installed as the product installs it.
  fs::path InstallStaged() {
    // overwrite_existing replaces a copy left in the extensions folder by an earlier run.
    const fs::path target = extensions_ / "vexahostinfoextn.so";
    fs::copy_file(fs::path(VEXA_HOSTINFO_PLUGIN), target, fs::copy_options::overwrite_existing);
    return target;
  }

  void Load() {
    // The library is opened only once per test; later calls return at once because handle_ is set.
    if (handle_ != nullptr) return;
    OpenPlugin(plugin_, handle_, getPlugin_, getMetaData_);
  }

  // A service object of the class, from a plug-in object of this test.
  Telemetry::IScriptableServiceObject* Object(const char* className) {
    // Every call queries a new service object and records it in objects_ so ReleaseObjects frees
    // it. The plug-in object is created on the first call and shared by the later ones.
    Load();
    if (plugin_object_ == nullptr) {
      EXPECT_EQ(getPlugin_(&plugin_object_), 0);
    }
    Telemetry::IScriptableServiceObject* object = nullptr;
    EXPECT_EQ(plugin_object_->PluginQueryService(className, &object), 0);
    objects_.push_back(object);
    return object;
  }
  void ReleaseObjects() {
    for (auto* o : objects_) o->release();
    objects_.clear();
    if (plugin_object_ != nullptr) {
      EXPECT_EQ(plugin_object_->PluginUninitialize(), 0);
      plugin_object_->Release();
      plugin_object_ = nullptr;
    }
  }

  struct Answer {
    std::int32_t code = 0;
    AnyList list;
  };
  // The input is copied because getProperty takes a non-const map. code is the call's return
  // value, and list receives the rows.
  Answer Get(const char* className, const AnyMap& input) {
    Answer a;
    AnyMap in = input;
    a.code = Object(className)->getProperty(in, a.list);
    return a;
  }
  struct Invoked {
    std::int32_t code = 0;
    AnyMap out;
  };
  // Works like Get but for invokeMethod: the method fills r.out with its named outputs, and r.code
  // is its return value.
  Invoked Invoke(const char* className, const char* method, const AnyMap& input) {
    Invoked r;
    AnyMap in = input;
    r.code = Object(className)->invokeMethod(method, in, r.out);
    return r;
  }

  // Lines of the plug-in's log.
  std::vector<rules_test::LogLine> PluginLines() const { return ParseLogLines(PluginLog()); }
  // A line counts only when both severity and message match exactly. Tests take the count before
  // and after a call to check that the call added exactly one line.
  int PluginCount(const std::string& severity, const std::string& message) const {
    int n = 0;
    for (const auto& l : PluginLines()) n += l.severity == severity && l.message == message;
    return n;
  }
  // The log once the writer has settled: the logging library the plug-in
  // links writes from its own thread.
  std::string PluginLog() const {
    // Reads the log again every 20 ms until two reads agree, giving up after 50 rounds (about one
    // second). This keeps a count from being taken while the writer thread is still appending.
    std::string text = ReadLog(L"hostinfo.txt");
    for (int i = 0; i < 50; ++i) {
      vexa::platform::SleepMs(20);
      std::string again = ReadLog(L"hostinfo.txt");
      if (again == text) break;
      text = std::move(again);
    }
    return text;
  }

  fs::path plugin_;
  void* handle_ = nullptr;
  Telemetry::GetPluginFunction getPlugin_ = nullptr;
  Telemetry::GetMetaDataFunction getMetaData_ = nullptr;
  // Created by the first Object call, then uninitialized, released and reset to null in
  // ReleaseObjects.
  Telemetry::ICREPlugin* plugin_object_ = nullptr;
  // Every service object handed out by Object, so that each one is released exactly once.
  std::vector<Telemetry::IScriptableServiceObject*> objects_;
  std::int64_t live_ = 0;
};

}  // namespace hostinfo_test
