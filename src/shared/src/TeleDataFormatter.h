// The upload envelope formatter and its factory.
#pragma once

#include <string>

#include <boost/any.hpp>

#include "TelemetryCommonUtils/TeleDataFormatter.h"

namespace TelemetryCommonUtils {

class TeleDataFormatter final : public ITeleDataFormatter {
 public:
  int formatToWideString(boost::any body, std::wstring& out) override;
  int formatToString(boost::any body, std::string& out) override;
  void destroy() override { delete this; }

  // The envelope {"body": body, "header": {...}} with the header gathered now:
  // 0, or -17 when the machine has no identifier (`envelope` untouched).
  [[nodiscard]] static int buildEnvelope(boost::any body, ValueMap& envelope);
};

class TeleDataFormatterFactory final : public ITeleDataFormatterFactory {
 public:
  int createFormatter(const char* type, ITeleDataFormatter** out) override;
  void destroy() override { delete this; }
};

}  // namespace TelemetryCommonUtils
