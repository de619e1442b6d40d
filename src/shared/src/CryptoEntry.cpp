// Hand-out point of the cryptography facade (slot 7 of the entry object): the
// process-wide, reference-counted facade of crypto/.
#include "EntryHandOuts.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"

namespace TelemetryCommonUtils {

crypto::ICryptoAPI* AcquireCryptoAPI() { return crypto::AcquireCryptoAPI(); }

}  // namespace TelemetryCommonUtils
