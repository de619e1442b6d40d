// The objects the entry object hands out, each made by the part of the library
// that owns it. Parts that are not built yet answer null.
#pragma once

namespace TelemetryCommonUtils {

class IDataAccessLayer;
class IConfigAccessFactory;
class IDataSerializerFactory;
class ITeleDataFormatterFactory;
namespace crypto {
class ICryptoAPI;
}

// The process-wide data-access layer with its count raised by one.
IDataAccessLayer* AcquireDataAccessLayer();
// New stateless factories, freed by their destroy operations.
IConfigAccessFactory* NewConfigAccessFactory();
IDataSerializerFactory* NewDataSerializerFactory();
ITeleDataFormatterFactory* NewTeleDataFormatterFactory();
// The process-wide cryptography facade with its count raised by one.
crypto::ICryptoAPI* AcquireCryptoAPI();

}  // namespace TelemetryCommonUtils
