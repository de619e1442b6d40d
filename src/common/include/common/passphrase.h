// The agent passphrase: 64 fresh random bytes that a program hands to the
// agent connection, and their SHA-1 digest, stored as "AuthorizationHash"
// under the program's key below the agent's "Application Plugins" key so the
// agent can check a presented passphrase. The bytes are never stored.
#pragma once

#include <cstdint>
#include <string>

namespace Telemetry {

constexpr std::size_t kPassphraseLength = 64;
// The key below HKLM that holds each program's "AuthorizationHash".
constexpr wchar_t kApplicationPluginsKey[] = L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins";

// Fills the process-wide passphrase with bytes of the system's secure
// generator.
[[nodiscard]] bool generatePassphrase();
// The SHA-1 digest of the passphrase: `length` is the capacity in (at least
// 20) and the digest's length out (20).
[[nodiscard]] bool computePassphraseDigest(std::uint8_t* digest, std::uint32_t* length);
// Writes the digest (at most 128 bytes) as lower-case hex under the agent's
// key for `productId`, which must exist; it is never created.
[[nodiscard]] bool savePassphraseDigest(const std::uint8_t* digest, std::uint32_t length,
                                        const wchar_t* productId);
// The three above in order; true only when all succeed.
[[nodiscard]] bool generatePassphraseAndSaveToRegistry(const wchar_t* productId);

// The current passphrase, as the 64 bytes handed to the agent connection.
std::string getPassphrase();

}  // namespace Telemetry
