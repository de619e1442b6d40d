// The upload envelope formatter and its factory.
#pragma once

#include <mutex>
#include <string>

#include <boost/any.hpp>

#include "TelemetryCommonUtils/DataSerializer.h"
#include "TelemetryCommonUtils/TeleDataFormatter.h"
#include "common/owned.h"

namespace TelemetryCommonUtils {

class TeleDataFormatter final : public ITeleDataFormatter {
 public:
  int formatToWideString(boost::any body, std::wstring& out) override;
  int formatToString(boost::any body, std::string& out) override;
  void destroy() override { delete this; }

  // The envelope {"body": body, "header": {...}} with the header gathered now:
  // 0, or -17 when the machine has no identifier (`envelope` untouched).
  [[nodiscard]] static int buildEnvelope(boost::any body, ValueMap& envelope);

 private:
  ~TeleDataFormatter() = default;
  // The "json" serialiser, made and initialised on first use and kept, so
  // that a run of batches loads the JSON library once: 0 with `out` set, or
  // the factory's or init's code (a failure is tried afresh next time).
  [[nodiscard]] int serializer(IDataSerializer*& out);
  template <typename Text, typename Print>
  [[nodiscard]] int serialize(boost::any body, Text& out, Print print);

  std::mutex lock_;
  Destroying<IDataSerializer> serializer_;  // guarded by lock_; printing needs no lock
};

class TeleDataFormatterFactory final : public ITeleDataFormatterFactory {
 public:
  int createFormatter(const char* type, ITeleDataFormatter** out) override;
  void destroy() override { delete this; }
};

}  // namespace TelemetryCommonUtils
