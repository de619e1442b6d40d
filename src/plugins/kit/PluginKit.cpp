/*
 * Wraps a plug-in's PluginTable in the host's plug-in interfaces. GetPluginFromTable and
 * GetMetaDataFromTable each hand out a heap object that keeps a reference to the table, so the
 * table must outlive it. Plugin creates service objects by looking up the requested class name in
 * the table. PluginMetaData copies the class names at construction and gives out enumerators that
 * point into its own containers, so those enumerators must be released before the metadata is.
 * Every object here frees itself through Release; a call returns 0 on success or a kPlugin error
 * code.
 */
#include "CREPlugin/PluginKit.h"

#include <iterator>
#include <new>

#include "LogUtils/LogUtils.h"
#include "common/stricmp.h"

// Every line carries the component of the plug-in's table.
#define VEXA_LOG_COMPONENT table_.component
#include "LogUtils/Log.h"

namespace Telemetry::PluginKit {

namespace {

// Walks a list it does not own: the list must outlive the enumerator and stay unchanged while it
// is in use, since the cursor is an iterator into it.
class ClassListEnumerator final : public IClassListEnumerator {
 public:
  explicit ClassListEnumerator(const std::list<std::string>* names)
      : names_(names), cursor_(names->begin()) {}

  bool GetNext(std::string& name) override {
    if (cursor_ == names_->end()) return false;
    name = *cursor_++;
    return true;
  }
  // At the end this returns an empty string, which looks the same as an empty name; only the bool
  // overload tells the end apart.
  std::string GetNext() override {
    std::string name;
    GetNext(name);
    return name;
  }
  void Reset() override { cursor_ = names_->begin(); }
  int GetCount() override { return static_cast<int>(names_->size()); }
  void Release() override { delete this; }

 private:
  // A private destructor means a caller can only free this through Release, so it must be created
  // with new.
  ~ClassListEnumerator() = default;
  const std::list<std::string>* names_;
  std::list<std::string>::const_iterator cursor_;
};

// Walks a borrowed name-to-value map in key order, under the same lifetime rule as
// ClassListEnumerator.
class PropListEnumerator final : public IPropListEnumerator {
 public:
  explicit PropListEnumerator(const std::map<std::wstring, std::wstring>* properties)
      : properties_(properties), cursor_(properties->begin()) {}

  bool GetNext(std::wstring& name, std::wstring& value) override {
    if (cursor_ == properties_->end()) return false;
    name = cursor_->first;
    value = cursor_->second;
    ++cursor_;
    return true;
  }
  void Reset() override { cursor_ = properties_->begin(); }
  int GetCount() override { return static_cast<int>(properties_->size()); }
  void Release() override { delete this; }

 private:
  ~PropListEnumerator() = default;
  const std::map<std::wstring, std::wstring>* properties_;
  std::map<std::wstring, std::wstring>::const_iterator cursor_;
};

class PluginMetaData final : public ICREPluginMetaData {
 public:
  explicit PluginMetaData(const PluginTable& table) : table_(table) {
    // Names are copied in table order, duplicates included, so the enumerators and GetClassList
    // follow the table.
    for (const ServiceClass& serviceClass : table.classes) classes_.push_back(serviceClass.name);
  }

  std::int32_t GetNewClassListEnumerator(IClassListEnumerator** out) override {
    if (out == nullptr) {
      VEXA_LOG(Error, nullptr, L"GetNewClassListEnumerator failed due to invalid params");
      return kPluginInvalidParams;
    }
    *out = new ClassListEnumerator(&classes_);
    return 0;
  }
  std::int32_t GetNewPropListEnumerator(IPropListEnumerator** out) override {
    if (out == nullptr) {
      VEXA_LOG(Error, nullptr, L"GetNewPropListEnumerator failed due to invalid params");
      return kPluginInvalidParams;
    }
    *out = new PropListEnumerator(&properties_);
    return 0;
  }
  void GetClassList(std::string& out) override {
    out.clear();
    // Each name is followed by a comma: names "A" and "B" give "A,B,", and no classes give "".
    for (const std::string& name : classes_) out += name + ",";
  }
  void GetPropertyValue(const wchar_t* name, std::wstring& out) override {
    out.clear();
    // A null name names no property: nothing to look up, nothing to enter.
    if (name == nullptr) return;
    out = properties_[name];
  }
  const wchar_t* GetPluginName() override { return table_.name; }
  void Release() override { delete this; }

 private:
  ~PluginMetaData() = default;
  // Only a reference is kept, so the table passed to GetMetaDataFromTable must outlive this
  // object.
  const PluginTable& table_;
  std::list<std::string> classes_;
  std::map<std::wstring, std::wstring> properties_;
};

class Plugin final : public ICREPlugin {
 public:
  explicit Plugin(const PluginTable& table) : table_(table) {}

  std::int32_t PluginInitialize() override {
    // When the table supplies its own initialize, its result is returned unchanged and the debug
    // line is not logged.
    if (table_.initialize != nullptr) return table_.initialize();
    VEXA_LOG(Debug, nullptr, L"Entered PluginInitialize");
    return 0;
  }
  std::int32_t PluginQueryService(const char* className, IScriptableServiceObject** out) override {
    if (out == nullptr || className == nullptr || *className == '\0') {
      VEXA_LOG(Error, nullptr, L"PluginQueryService failed due to invalid params");
      return kPluginInvalidParams;
    }
    // The first class whose name matches wins, and case is ignored, so "Foo" finds a class named
    // "foo".
    for (const ServiceClass& serviceClass : table_.classes) {
      if (TelemetryCommonUtils::_stricmp(className, serviceClass.name) == 0) {
        *out = serviceClass.create();
        return 0;
      }
    }
    VEXA_LOG(Error, nullptr,
             "PluginQueryService failed with a class not implemented error for the class %s",
             className);
    return kPluginClassNotImplemented;
  }
  std::int32_t PluginUninitialize() override { return 0; }
  void Release() override { delete this; }

 private:
  ~Plugin() = default;
  // Only a reference is kept, so the table must outlive the plug-in object.
  const PluginTable& table_;
};

}  // namespace

// An allocation failure leaves these exports as std::bad_alloc; the host
// catches around every call into a plug-in.
std::int32_t GetPluginFromTable(const PluginTable& table_, ICREPlugin** out) {
  // When out is null, nothing is allocated and *out is left untouched.
  if (out == nullptr) {
    VEXA_LOG(Error, nullptr, L"GetPlugin failed due to invalid params");
    return kPluginInvalidParams;
  }
  *out = new Plugin(table_);
  return 0;
}

std::int32_t GetMetaDataFromTable(const PluginTable& table_, ICREPluginMetaData** out) {
  if (out == nullptr) {
    VEXA_LOG(Error, nullptr, L"GetMetaData failed due to invalid params");
    return kPluginInvalidParams;
  }
  *out = new PluginMetaData(table_);
  return 0;
}

}  // namespace Telemetry::PluginKit
