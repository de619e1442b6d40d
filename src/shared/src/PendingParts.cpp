// Hand-out points of the parts of the library that are not built yet: the
// store's data-access layer, the serialiser and the envelope formatter. Each
// answers null until its part replaces the body here.
#include "LibraryParts.h"

namespace TelemetryCommonUtils {

// AcquireDataAccessLayer: the store (store/).

// NewDataSerializerFactory: the serialiser (json/).

ITeleDataFormatterFactory* NewTeleDataFormatterFactory() { return nullptr; }

}  // namespace TelemetryCommonUtils
