// The hand-out points of the entry object: each object it hands out is made
// by the part of the library that owns it (the store, the configuration
// access, the serialiser, the cryptography facade, the envelope formatter).
#pragma once

namespace TelemetryCommonUtils {

class IDataAccessLayer;
class IConfigAccessFactory;
class IDataSerializerFactory;
class ITeleDataFormatterFactory;
namespace crypto {
class ICryptoAPI;
}

// The process-wide data-access layer with its count raised by one (store/).
IDataAccessLayer* AcquireDataAccessLayer();
// New stateless factories, freed by their destroy operations: configuration
// access (vexashared_config, below the core and the store), the serialiser
// (json/), the envelope formatter (src/).
IConfigAccessFactory* NewConfigAccessFactory();
IDataSerializerFactory* NewDataSerializerFactory();
ITeleDataFormatterFactory* NewTeleDataFormatterFactory();
// The process-wide cryptography facade with its count raised by one (crypto/).
crypto::ICryptoAPI* AcquireCryptoAPI();

}  // namespace TelemetryCommonUtils
