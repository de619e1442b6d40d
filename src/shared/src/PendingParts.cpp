// Hand-out points of the parts of the library that are not built yet: the
// store's data-access layer, the serialiser and the envelope formatter. Each
// answers null until its part replaces the body here.
#include "LibraryParts.h"

namespace TelemetryCommonUtils {

IDataAccessLayer* AcquireDataAccessLayer() { return nullptr; }

IDataSerializerFactory* NewDataSerializerFactory() { return nullptr; }

ITeleDataFormatterFactory* NewTeleDataFormatterFactory() { return nullptr; }

}  // namespace TelemetryCommonUtils
