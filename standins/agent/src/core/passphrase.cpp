/*
 * Checks a presented passphrase against a hex digest that a product stored in the registry under
 * its own plug-in key. CheckPassphrase rejects ids that hold a separator and opens the key
 * read-only. It requires the value to be of string type, cuts that value at its first terminator
 * and compares it exactly, so case matters, with Sha1Hex of the passphrase widened to wide text.
 * Each failure leaves a reason in `error` and returns false.
 */
#include "passphrase.h"

#include <openssl/sha.h>

#include "platform/bytes.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace vexa::agentstandin {

namespace vp = vexa::platform;

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The length comes from size(), not from a terminator, so zero bytes inside the passphrase are
  // hashed too.
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return vp::HexEncode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool CheckPassphrase(const std::string& productId, const std::string& passphrase,
                     std::string& error) {
  // The id names a registry key: a separator would reach another product's key.
  if (productId.empty() || productId.find_first_of("\\/") != std::string::npos) {
    error = "invalid product id";
    return false;
  }
  const std::wstring keyPath =
      L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\" + vp::Utf8ToWide(productId);
  vp::RegistryKey key;
  if (vp::RegistryKey::Open(vp::RegistryRoot::LocalMachine, keyPath, vp::RegistryAccess::Read,
                            vp::RegistryView::Default, key) != vp::kErrorSuccess) {
    error = "no plug-in key for " + productId;
    return false;
  }
  vp::RegistryValue value;
  // A value of any other type, such as binary or a number, is refused even when its bytes would
  // spell the digest.
  if (key.QueryValue(L"AuthorizationHash", value) != vp::kErrorSuccess ||
      value.type != vp::kRegSz) {
    error = "no AuthorizationHash for " + productId;
    return false;
  }
  std::wstring stored = vp::Utf16LeBytesToWide(value.data);
  // Stored strings may carry a trailing terminator. Keeping only the text before the first zero
  // makes "abc\0" compare as "abc".
  stored = stored.substr(0, stored.find(L'\0'));
  if (stored != vp::Utf8ToWide(Sha1Hex(passphrase))) {
    error = "passphrase does not match the AuthorizationHash of " + productId;
    return false;
  }
  return true;
}

}  // namespace vexa::agentstandin
