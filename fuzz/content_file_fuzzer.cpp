// The load hook's check of content files (header, signature size, chunk
// marker, signature) on hostile files, with the real cryptography facade and
// the build's telemetry public key. The fuzzer cannot sign, so every input
// must be refused; a refusal hands back no bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ContentProcessor.h"
#include "Engine.h"
#include "EngineCodes.h"
#include "fuzz_support.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

namespace vp = vexa::platform;

std::string& ContentPath() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = vexa::fuzz::UseScratchMachineRoot("content_file");
  vexa::fuzz::SilenceLogging();
  ContentPath() = root + "/content.lua";
  // The product's modules and the build's public key are in its program folder.
  vp::SetProgramFolderForTesting(vp::Utf8ToWide(VEXA_FUZZ_PROGRAM_FOLDER));
  VEXA_FUZZ_CHECK(Telemetry::initCryptoAPI() == Telemetry::kRulesOk);
  VEXA_FUZZ_CHECK(Telemetry::Engine().cryptoApi != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::WriteScratchFile(ContentPath(), vexa::fuzz::Bytes(data, size));
  LuaHookFile file;
  std::int32_t offset = -1;
  const int rc =
      Telemetry::ContentProcessor::VerifyIntegrity(ContentPath().c_str(), &file, &offset);
  if (rc == Telemetry::kRulesOk) vexa::fuzz::Fail("an unsigned content file was accepted");
  VEXA_FUZZ_CHECK(rc == Telemetry::kRulesIntegrityRefused);
  VEXA_FUZZ_CHECK(file.bytes.empty());
  return 0;
}
