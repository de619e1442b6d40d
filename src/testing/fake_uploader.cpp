// A stand-in for vexasender.so in a test program folder. What its factory
// does is read from <root>/Temp/fake-uploader-mode.txt:
//   "no-factory"     GetUploaderFactory answers 0 and stores no factory
//   "factory-fails"  GetUploaderFactory stores a factory and answers -2
//   "refuse"         createUploader answers -1 and stores nothing
//   "null"           createUploader answers 0 and stores no uploader
//   "throw"          createUploader throws
//   anything else    createUploader makes an uploader that owns the sender
// Every call is appended to <root>/Temp/fake-uploader-calls.txt.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sender/IUploader.h"
#include "testing/standin_files.h"

namespace {

namespace up = Telemetry::Uploader;

void Record(const std::string& call) {
  vexa::testkit::RecordStandInCall("fake-uploader-calls.txt", call);
}

std::string Mode() {
  std::string mode;
  std::ifstream(vexa::testkit::StandInFolder() / "fake-uploader-mode.txt") >> mode;
  return mode;
}

class FakeUploader final : public up::ITelemetryDataUploader {
 public:
  explicit FakeUploader(Telemetry::ITelemetryDataSender* sender) : sender_(sender) {}
  void release() override {
    Record("uploader release");
    sender_->release();
    delete this;
  }
  void sendData(const std::string&, std::uint32_t) override { Record("sendData"); }
  int uploadData(const char*, unsigned int, std::uint32_t) override {
    Record("uploadData");
    return 0;
  }
  void uploadFile(const std::wstring&, std::uint32_t) override { Record("uploadFile"); }

 private:
  ~FakeUploader() = default;
  Telemetry::ITelemetryDataSender* const sender_;
};

class FakeFactory final : public up::IUploaderFactory {
 public:
  int createUploader(std::wstring, Telemetry::ITelemetryDataSender* sender,
                     up::ITelemetryDataUploader** out) override {
    Record("createUploader");
    const std::string mode = Mode();
    if (mode == "refuse") return up::kUploaderUnknownType;
    if (mode == "null") return up::kUploaderOk;
    if (mode == "throw") throw std::runtime_error("uploader set-up failed");
    *out = new FakeUploader(sender);
    return up::kUploaderOk;
  }
  void release() override {
    Record("factory release");
    delete this;
  }

 private:
  ~FakeFactory() = default;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetUploaderFactory(
    up::IUploaderFactory** out) {
  Record("GetUploaderFactory");
  const std::string mode = Mode();
  if (mode == "no-factory") return 0;
  *out = new FakeFactory();
  return mode == "factory-fails" ? up::kUploaderInvalidArgument : 0;
}
