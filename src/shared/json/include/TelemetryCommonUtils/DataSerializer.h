// The value-tree serialiser of the common utilities library: turns a
// boost::any tree into compact JSON text. Handed out by the entry object's
// getDataSerializerFactory; the only type is "json" (any case).
//
// A value tree holds text (std::string UTF-8, std::wstring, char*), numbers,
// booleans, ValueList (arrays) and ValueMap (objects), nested to any depth; an
// empty any is null. A std::string that holds the text of one JSON object or
// array is embedded as that structure instead of being quoted.
//
// Objects are freed with their destroy operation (the serialiser's is its
// first slot).
#pragma once

#include <list>
#include <map>
#include <string>

#include <boost/any.hpp>

namespace TelemetryCommonUtils {

using ValueList = std::list<boost::any>;
using ValueMap = std::map<std::string, boost::any>;

enum DataSerializerResult : int {
  kSerializerOk = 0,
  kSerializerNothingPrinted = -1,  // nothing printed; the output is unchanged
  kSerializerInvalidArgument = -2,
  kSerializerUnknownType = -3,        // factory: a type other than "json"
  kSerializerUnsupportedType = -16,   // the value itself has a type outside the table
  kSerializerLibraryNotLoaded = -43,  // init: cjson.so could not be loaded
  kSerializerFunctionMissing = -44,   // init: one of its functions is missing
};

// The JSON library the serialiser loads from the program folder.
constexpr const wchar_t kJsonLibraryName[] = L"cjson.so";

class IDataSerializer {
 public:
  // 0: unloads the JSON library and deletes the serialiser.
  virtual void destroy() = 0;
  // 1: loads the JSON library and resolves its functions: 0, -43 or -44.
  // A serializer whose init failed serialises nothing (-1).
  virtual int init() = 0;
  // 2-4: 0, -16 (the value's own type is unsupported; "UNSUPPORTED_TYPE" is
  // printed) or -1 (nothing printed, output untouched). Texts are UTF-8 inside
  // the JSON; invalid sequences are printed as U+FFFD.
  virtual int serializeToWideString(boost::any value, std::wstring& out) = 0;
  virtual int serializeToString(boost::any value, std::string& out) = 0;
  // `*buffer` receives a new NUL-terminated array (freed with delete[]) and
  // `*length` its byte count without the terminator; -2 for a null pointer.
  virtual int serializeToBuffer(boost::any value, char** buffer, int* length) = 0;

 protected:
  ~IDataSerializer() = default;
};

class IDataSerializerFactory {
 public:
  // 0: 0 with a new serializer (not yet initialised); -2 for a null or empty
  // type or a null `out`; -3 for a type other than "json".
  virtual int createSerializer(const char* type, IDataSerializer** out) = 0;
  // 1: deletes the factory.
  virtual void destroy() = 0;

 protected:
  ~IDataSerializerFactory() = default;
};

}  // namespace TelemetryCommonUtils
