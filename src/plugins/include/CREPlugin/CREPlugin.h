// The collector plug-in contract: what a plug-in library offers the rule
// engine and what the engine's own service objects implement.
//
// A plug-in exports two functions, GetPlugin and GetMetaData. Interfaces have
// no virtual destructor: each object is destroyed by its own last operation,
// inside the library that made it. Standard strings, maps, lists and
// boost::any cross the library boundary by reference, so every module that
// takes part is built with the same compiler, standard library and boost.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/any.hpp>

namespace Telemetry {

// The value tree of service-object calls. Script numbers arrive as
// `unsigned long`, strings as std::string, booleans as bool, tables as AnyMap.
using AnyMap = std::map<std::string, boost::any>;
using AnyList = std::list<boost::any>;

// Result codes of the contract.
constexpr std::int32_t kPluginInvalidParams = -2;
constexpr std::int32_t kPluginClassNotImplemented = -15;
constexpr std::int32_t kPluginNotSupported = -16;

// A scriptable object of one class. Slots in this order.
//
// Failures are result codes, with one deliberate exception to the rule that
// no exception crosses a library boundary: a call into a service object may
// end with an exception, and these are kept as they are because scripts see
// them. The script binding catches every exception that leaves getProperty,
// setProperty or invokeMethod (the engine's forwarder does not) and raises
// it in the running script as a script error carrying its what() text, for
// example "boost::bad_any_cast: failed conversion using boost::any_cast";
// the script's call ends there and receives no code. The ones that leave:
//   - boost::bad_any_cast, when a script passes a value of another type
//     where an object reads a key with an exact-type extraction without
//     catching it (several host-information methods, the engine's
//     "corvanelogssize"); other methods catch it, log its text and return -2,
//     each as its own description says;
//   - std::regex_error, from an invalid file-name pattern of the product-log
//     search ("collectlogs");
//   - a COM error of the event XML parser. Ours (common/EvtXmlParser.h)
//     throws none, so none leaves today; a parser that does must let it
//     through rather than turn it into a code;
//   - an allocation failure (std::bad_alloc), from any object.
// A plug-in does not catch these to return a code instead: that would change
// what scripts see. Everything else it reports as a code.
class IScriptableServiceObject {
 public:
  virtual const char* getClassName() = 0;
  virtual std::int32_t getProperty(AnyMap& input, AnyList& output) = 0;
  virtual std::int32_t setProperty(AnyMap& input, AnyList& values) = 0;
  // `method` is never null; names compare with _stricmp. An unknown name
  // gives -16 and leaves `output` untouched.
  virtual std::int32_t invokeMethod(const char* method, AnyMap& input, AnyMap& output) = 0;
  virtual void release() = 0;

 protected:
  ~IScriptableServiceObject() = default;
};

class IClassListEnumerator {
 public:
  virtual bool GetNext(std::string& name) = 0;
  virtual std::string GetNext() = 0;
  virtual void Reset() = 0;
  virtual int GetCount() = 0;
  virtual void Release() = 0;

 protected:
  ~IClassListEnumerator() = default;
};

class IPropListEnumerator {
 public:
  virtual bool GetNext(std::wstring& name, std::wstring& value) = 0;
  virtual void Reset() = 0;
  virtual int GetCount() = 0;
  virtual void Release() = 0;

 protected:
  ~IPropListEnumerator() = default;
};

// What a plug-in is: its name, its classes and its properties. Enumerators
// read the metadata in place and are released before it.
class ICREPluginMetaData {
 public:
  virtual std::int32_t GetNewClassListEnumerator(IClassListEnumerator** out) = 0;
  virtual std::int32_t GetNewPropListEnumerator(IPropListEnumerator** out) = 0;
  // Each class name followed by ",".
  virtual void GetClassList(std::string& out) = 0;
  virtual void GetPropertyValue(const wchar_t* name, std::wstring& out) = 0;
  // Owned by the library; valid while it stays loaded.
  virtual const wchar_t* GetPluginName() = 0;
  virtual void Release() = 0;

 protected:
  ~ICREPluginMetaData() = default;
};

class ICREPlugin {
 public:
  virtual std::int32_t PluginInitialize() = 0;
  // A new object of the class (compared with _stricmp) for every call.
  virtual std::int32_t PluginQueryService(const char* className,
                                          IScriptableServiceObject** out) = 0;
  virtual std::int32_t PluginUninitialize() = 0;
  virtual void Release() = 0;

 protected:
  ~ICREPlugin() = default;
};

// The two exports, looked up by these names.
extern "C" {
using GetPluginFunction = std::int32_t (*)(ICREPlugin** out);
using GetMetaDataFunction = std::int32_t (*)(ICREPluginMetaData** out);
}
inline constexpr char kGetPluginExport[] = "GetPlugin";
inline constexpr char kGetMetaDataExport[] = "GetMetaData";

}  // namespace Telemetry
