// The upload envelope formatter and its factory.
#pragma once

#include <mutex>
#include <string>

#include <boost/any.hpp>

#include "TelemetryCommonUtils/TeleDataFormatter.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace TelemetryCommonUtils {

class TeleDataFormatter final : public ITeleDataFormatter {
 public:
  int formatToWideString(boost::any body, std::wstring& out) override;
  int formatToString(boost::any body, std::string& out) override;
  void destroy() override { delete this; }

  // The envelope {"body": body, "header": {...}}, the upload time taken now:
  // 0, or -17 when the machine has no identifier (`envelope` untouched).
  [[nodiscard]] int buildEnvelope(boost::any body, ValueMap& envelope);

 private:
  // The header without its upload time, read from the machine now;
  // `timeCollectedRead` false when the collection time could not be read
  // (the header then has none). 0 or -17 as buildEnvelope.
  [[nodiscard]] static int readHeader(ValueMap& header, bool& timeCollectedRead);
  vexa::platform::Mutex headerLock_;
  // A missing identifier is looked for again.
  bool headerRead_ VEXA_GUARDED_BY(headerLock_) = false;
  bool timeCollectedRead_ VEXA_GUARDED_BY(headerLock_) = false;
  ValueMap header_ VEXA_GUARDED_BY(headerLock_);

  // Keeps the JSON library loaded from the first envelope to the formatter's
  // end, so that the serialiser each envelope makes finds it loaded instead
  // of loading and unloading it every time. Formatting may run on several
  // threads at once.
  void KeepJsonLibraryLoaded();
  std::once_flag jsonLibraryOnce_;
  vexa::platform::ModuleHandle jsonLibrary_;
};

class TeleDataFormatterFactory final : public ITeleDataFormatterFactory {
 public:
  int createFormatter(const char* type, ITeleDataFormatter** out) override;
  void destroy() override { delete this; }
};

}  // namespace TelemetryCommonUtils
