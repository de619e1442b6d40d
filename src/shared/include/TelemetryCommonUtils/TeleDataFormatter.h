// The upload envelope formatter of the common utilities library. Handed out
// by the entry object's getTeleDataFormatterFactory (slot 6); the only type
// is "TelemetryJSON" (any case).
//
// A formatter wraps a batch body (a value tree, usually a ValueList of
// per-record ValueMaps) into the envelope {"body": <body>, "header": {...}},
// and prints it as compact JSON with the library's serialiser. The header's
// machine part (identifier, collection time, content and product versions,
// time zone, regional formats) is read by a formatter's first envelope and
// kept for its life, one upload run; the upload time is taken on every call.
//
//   ITeleDataFormatterFactory* factory = utils->getTeleDataFormatterFactory();
//   ITeleDataFormatter* formatter = nullptr;
//   if (factory && factory->createFormatter("TelemetryJSON", &formatter) == 0) {
//     std::string text;
//     int rc = formatter->formatToString(body, text);  // rc != 0: text untouched
//     formatter->destroy();
//   }
//   if (factory) factory->destroy();
//
// Objects are freed with their destroy operation (the last slot).
#pragma once

#include <string>

#include <boost/any.hpp>

#include "TelemetryCommonUtils/DataSerializer.h"

namespace TelemetryCommonUtils {

enum TeleDataFormatterResult : int {
  kFormatterOk = 0,
  kFormatterInvalidArgument = -2,  // factory: a null or empty type, or a null out
  kFormatterUnknownType = -3,      // factory: a type other than "TelemetryJSON"
  // No machine identifier: no agent key and no product identifier, or the
  // value is missing, empty or unreadable. Nothing is printed.
  kFormatterNoMachineId = -17,
  // Any other failure is the serialiser's code (DataSerializerResult): -43 and
  // -44 when the JSON library cannot be loaded, -1 when nothing was printed.
};

// The one formatter type (compared without regard to case).
constexpr const char kTelemetryJsonFormatterType[] = "TelemetryJSON";

// Operations in slot order.
class ITeleDataFormatter {
 public:
  // 0-1: `out` = the envelope around `body`, as UTF-8 JSON text converted to
  // wide text (0) or as the UTF-8 text itself (1). On a non-zero result `out`
  // is unchanged and nothing must be uploaded.
  virtual int formatToWideString(boost::any body, std::wstring& out) = 0;
  virtual int formatToString(boost::any body, std::string& out) = 0;
  // 2: deletes the formatter.
  virtual void destroy() = 0;

 protected:
  ~ITeleDataFormatter() = default;
};

// Operations in slot order.
class ITeleDataFormatterFactory {
 public:
  // 0: 0 with a new formatter in `*out`; -2 for a null or empty type or a
  // null `out`; -3 for a type other than "TelemetryJSON".
  virtual int createFormatter(const char* type, ITeleDataFormatter** out) = 0;
  // 1: deletes the factory.
  virtual void destroy() = 0;

 protected:
  ~ITeleDataFormatterFactory() = default;
};

}  // namespace TelemetryCommonUtils
