// The load hook: every Lua file the engine runs is a signed content file.
//
//   offset  size  field
//   0       8     "CVNTCONT"
//   8       4     major version (little-endian)
//   12      4     minor version
//   16      4     N, the signature size
//   20      12    reserved
//   32      N     signature of the chunk
//   32 + N  rest  precompiled Lua chunk, first byte 0x1B
#include <cstring>
#include <string>

#include "ContentProcessor.h"
#include "Engine.h"
#include "EngineCodes.h"
#include "RulesLog.h"
#include "TelemetryCommonUtils/crypto/CryptoAPI.h"
#include "platform/files.h"
#include "platform/text.h"

namespace Telemetry {

namespace vp = vexa::platform;

namespace {

constexpr char kMagic[8] = {'C', 'V', 'N', 'T', 'C', 'O', 'N', 'T'};
constexpr std::size_t kHeaderSize = 32;
constexpr int kTelemetryPublicKey = 8;

std::uint32_t ReadWord(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

int Verify(const char* fileName, LuaHookFile* file, std::int32_t* chunkOffset) {
  VEXA_LOG(Debug, nullptr, L"Entered ContentProcessor::VerifyIntegrity , file name : %hs ",
           fileName != nullptr ? fileName : "");
  if (fileName == nullptr) {
    VEXA_LOG(Error, nullptr, L"filename is NULL:");
    return 1;
  }

  // The whole file is read once; the interpreter later loads the chunk from
  // these very bytes.
  std::string bytes;
  if (vp::ReadRegularFileBytes(vp::Utf8ToWide(fileName), bytes, vexa::luahook::kMaxLoadBytes) !=
      vp::kErrorSuccess) {
    VEXA_LOG(Error, nullptr, L"Error reopening file name : %hs", fileName);
    return kRulesIntegrityRefused;
  }
  const std::uint64_t size = bytes.size();
  if (size < kHeaderSize) {
    VEXA_LOG(Error, nullptr, L"file size of %hs is smaller than Header size\n", fileName);
    return kRulesIntegrityRefused;
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    VEXA_LOG(Error, nullptr, L"Corvane Magic signature is absent");
    return kRulesIntegrityRefused;
  }
  const std::uint32_t major = ReadWord(bytes, 8);
  const std::uint32_t minor = ReadWord(bytes, 12);
  const std::uint32_t signatureSize = ReadWord(bytes, 16);
  VEXA_LOG(Debug, nullptr, L"Major ver in file %hs is %u\n", fileName, major);
  VEXA_LOG(Debug, nullptr, L"Minor Ver in file %hs is %u\n", fileName, minor);
  VEXA_LOG(Debug, nullptr, L"Digital Signature size in file %hs is %u\n", fileName, signatureSize);
  if (signatureSize == 0) {
    VEXA_LOG(Error, nullptr, L"file Digital Signature size of %hs is 0\n", fileName);
    return kRulesIntegrityRefused;
  }
  // In 64 bits: a size near 2^32 must not wrap around to a small offset.
  const std::uint64_t offset = kHeaderSize + static_cast<std::uint64_t>(signatureSize);
  if (offset >= size) return kRulesIntegrityRefused;

  const unsigned char first = static_cast<unsigned char>(bytes[offset]);
  if (first != 0x1B) {
    VEXA_LOG(Error, nullptr, L"Cannot Find Lua Signature in file %hs but found %hc\n", fileName,
             static_cast<char>(first));
    return kRulesIntegrityRefused;
  }
  *chunkOffset = static_cast<std::int32_t>(offset);
  VEXA_LOG(Debug, nullptr, L"return offset set to : %ld", *chunkOffset);

  const std::string signature = bytes.substr(kHeaderSize, signatureSize);
  const std::string chunk = bytes.substr(offset);
  const bool matched = TelemetrySignatureMatches(chunk, signature);
  VEXA_LOG(Debug, nullptr, L"Leaving ContentProcessor::VerifyIntegrity , file name : %hs ",
           fileName);
  if (!matched) return kRulesIntegrityRefused;
  if (file != nullptr) file->bytes = std::move(bytes);
  return kRulesOk;
}

}  // namespace

// Verifies the chunk's signature with the telemetry public key.
bool TelemetrySignatureMatches(const std::string& chunk, const std::string& signature) {
  TelemetryCommonUtils::crypto::ICryptoAPI* api = Engine().cryptoApi;
  if (api == nullptr) return false;
  VEXA_LOG(Debug, nullptr, L"Create the Signature Object");
  TelemetryCommonUtils::crypto::ISignature* verifier =
      api->createSignature(kTelemetryPublicKey, kTelemetryPublicKey, 0);
  if (verifier == nullptr) {
    VEXA_LOG(Error, nullptr, L"Failed to get the Signature Object");
    return false;
  }
  bool matched = false;
  if (!verifier->verify(chunk, signature, matched)) matched = false;
  VEXA_LOG(Debug, nullptr, L"Signature Matched ?  : %d", matched ? 1 : 0);
  api->releaseSignature(verifier);
  return matched;
}

int ContentProcessor::VerifyIntegrity(const char* fileName, LuaHookFile* file,
                                      std::int32_t* chunkOffset) {
  std::int32_t ignored = 0;
  try {
    return Verify(fileName, file, chunkOffset != nullptr ? chunkOffset : &ignored);
  } catch (...) {
    // Out of memory for a file's bytes: the file is refused.
    return kRulesIntegrityRefused;
  }
}

}  // namespace Telemetry
