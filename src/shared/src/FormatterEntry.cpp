// Hand-out point of the envelope formatter (slot 6 of the entry object). The
// formatter is not built yet: the entry object answers null for it.
#include "EntryHandOuts.h"

namespace TelemetryCommonUtils {

ITeleDataFormatterFactory* NewTeleDataFormatterFactory() { return nullptr; }

}  // namespace TelemetryCommonUtils
