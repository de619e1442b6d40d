// The "json" serialiser: value trees to JSON through the functions of cjson.so.
#pragma once

#include <cstdint>
#include <string>

#include <cjson/cJSON.h>

#include "TelemetryCommonUtils/DataSerializer.h"
#include "platform/module.h"

namespace TelemetryCommonUtils {

// The functions resolved from cjson.so; all are required.
struct JsonFunctions {
  decltype(&::cJSON_Delete) Delete = nullptr;
  decltype(&::cJSON_CreateArray) CreateArray = nullptr;
  decltype(&::cJSON_CreateObject) CreateObject = nullptr;
  decltype(&::cJSON_CreateTrue) CreateTrue = nullptr;
  decltype(&::cJSON_CreateFalse) CreateFalse = nullptr;
  decltype(&::cJSON_CreateNull) CreateNull = nullptr;
  decltype(&::cJSON_AddItemToArray) AddItemToArray = nullptr;
  decltype(&::cJSON_AddItemToObject) AddItemToObject = nullptr;
  cJSON* (*IsObjectOrList)(const char*) = nullptr;
  decltype(&::cJSON_CreateString) CreateString = nullptr;
  decltype(&::cJSON_CreateNumber) CreateNumber = nullptr;
  decltype(&::cJSON_PrintUnformatted) PrintUnformatted = nullptr;
  void (*FreeItem)(void*) = nullptr;
};

class DataSerializerJSON final : public IDataSerializer {
 public:
  void destroy() override;
  int init() override;
  int serializeToWideString(boost::any value, std::wstring& out) override;
  int serializeToString(boost::any value, std::string& out) override;
  int serializeToBuffer(boost::any value, char** buffer, int* length) override;

  bool initialized() const { return module_ != nullptr; }

 private:
  ~DataSerializerJSON() = default;
  // Converts and prints `value`: 0 or -16 with `text` filled, or -1.
  [[nodiscard]] int print(const boost::any& value, std::string& text);
  // The item for `value` (null when cJSON could not make one); `code` becomes
  // -16 only when `value` itself has an unsupported type.
  cJSON* toJsonItem(const boost::any& value, int& code);
  // The item for a text; `outlivesTree`: `text` stays unchanged until the
  // item tree is freed.
  cJSON* textItem(const std::string& text, bool outlivesTree);
  // A string or raw item holding `text`: a copy, or (`borrow`) `text` itself.
  cJSON* verbatimItem(const char* text, int type, bool borrow);

  vexa::platform::ModuleHandle module_;
  JsonFunctions fn_;
};

class DataSerializerFactory final : public IDataSerializerFactory {
 public:
  int createSerializer(const char* type, IDataSerializer** out) override;
  void destroy() override;

 private:
  ~DataSerializerFactory() = default;
};

// Texts inside JSON must be valid UTF-8: invalid sequences become U+FFFD.
std::string ValidUtf8(std::string text);

}  // namespace TelemetryCommonUtils
