// Constants the program builds at run time: the key of the text encoding, the
// start byte of the legacy whitening and the material of the two symmetric
// keys that are never stored. They must never change: stored data depends on
// them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace TelemetryCommonUtils {
namespace crypto {

std::array<unsigned char, 16> TextEncodingKey();
unsigned char WhiteningStart();
// The 8 bytes of the legacy key after the byte-mixing step (hashed with SHA-1
// by the key management).
std::string LegacyKeyMaterial();
// The 16 bytes of the AES-128 key.
std::string AesKeyMaterial();

}  // namespace crypto
}  // namespace TelemetryCommonUtils
