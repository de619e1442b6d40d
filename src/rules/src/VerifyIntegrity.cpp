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

// Where a content file's bytes fall short of the layout above, if anywhere.
enum class LayoutFault { kNone, kShort, kNoMagic, kNoSignature, kNoRoom, kNoChunkMark };

struct ContentLayout {
  LayoutFault fault = LayoutFault::kNone;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t signatureSize = 0;
  std::uint64_t chunkOffset = 0;  // set from kNoChunkMark on
};

ContentLayout ReadLayout(const std::string& bytes) {
  ContentLayout layout;
  if (bytes.size() < kHeaderSize) {
    layout.fault = LayoutFault::kShort;
    return layout;
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    layout.fault = LayoutFault::kNoMagic;
    return layout;
  }
  layout.major = ReadWord(bytes, 8);
  layout.minor = ReadWord(bytes, 12);
  layout.signatureSize = ReadWord(bytes, 16);
  if (layout.signatureSize == 0) {
    layout.fault = LayoutFault::kNoSignature;
    return layout;
  }
  // In 64 bits: a size near 2^32 must not wrap around to a small offset.
  layout.chunkOffset = kHeaderSize + static_cast<std::uint64_t>(layout.signatureSize);
  if (layout.chunkOffset >= bytes.size()) {
    layout.fault = LayoutFault::kNoRoom;
  } else if (static_cast<unsigned char>(bytes[layout.chunkOffset]) != 0x1B) {
    layout.fault = LayoutFault::kNoChunkMark;
  }
  return layout;
}

bool SignatureMatches(const std::string& bytes, const ContentLayout& layout) {
  return TelemetrySignatureMatches(bytes.substr(layout.chunkOffset),
                                   bytes.substr(kHeaderSize, layout.signatureSize));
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
  const ContentLayout layout = ReadLayout(bytes);
  switch (layout.fault) {
    case LayoutFault::kShort:
      VEXA_LOG(Error, nullptr, L"file size of %hs is smaller than Header size\n", fileName);
      return kRulesIntegrityRefused;
    case LayoutFault::kNoMagic:
      VEXA_LOG(Error, nullptr, L"Corvane Magic signature is absent");
      return kRulesIntegrityRefused;
    default:
      break;
  }
  VEXA_LOG(Debug, nullptr, L"Major ver in file %hs is %u\n", fileName, layout.major);
  VEXA_LOG(Debug, nullptr, L"Minor Ver in file %hs is %u\n", fileName, layout.minor);
  VEXA_LOG(Debug, nullptr, L"Digital Signature size in file %hs is %u\n", fileName,
           layout.signatureSize);
  switch (layout.fault) {
    case LayoutFault::kNoSignature:
      VEXA_LOG(Error, nullptr, L"file Digital Signature size of %hs is 0\n", fileName);
      return kRulesIntegrityRefused;
    case LayoutFault::kNoRoom:
      return kRulesIntegrityRefused;
    case LayoutFault::kNoChunkMark:
      VEXA_LOG(Error, nullptr, L"Cannot Find Lua Signature in file %hs but found %hc\n", fileName,
               bytes[layout.chunkOffset]);
      return kRulesIntegrityRefused;
    default:
      break;
  }
  *chunkOffset = static_cast<std::int32_t>(layout.chunkOffset);
  VEXA_LOG(Debug, nullptr, L"return offset set to : %ld", *chunkOffset);

  const bool matched = SignatureMatches(bytes, layout);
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

bool ContentFileVerifies(const std::wstring& path, ContentVersion& version) {
  try {
    std::string bytes;
    if (vp::ReadRegularFileBytes(path, bytes, vexa::luahook::kMaxLoadBytes) != vp::kErrorSuccess) {
      return false;
    }
    const ContentLayout layout = ReadLayout(bytes);
    if (layout.fault != LayoutFault::kNone || !SignatureMatches(bytes, layout)) return false;
    version = {layout.major, layout.minor};
    return true;
  } catch (...) {
    return false;  // out of memory for the file's bytes
  }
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
