// The agent's check of a presented passphrase against the digest a product
// stored for it: "AuthorizationHash" under
// HKLM\SOFTWARE\Halbrook\Keystane\Application Plugins\<product id>.
#pragma once

#include <string>

namespace vexa::agentstandin {

// SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
std::string Sha1Hex(const std::string& bytes);

// true when the SHA-1 of `passphrase` (all its bytes, zero bytes included)
// equals the stored text up to its first terminator; `error` says why not.
[[nodiscard]] bool CheckPassphrase(const std::string& productId, const std::string& passphrase,
                                   std::string& error);

}  // namespace vexa::agentstandin
