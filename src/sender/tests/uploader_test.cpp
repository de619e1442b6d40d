// The uploader: the temporary file a batch travels in (its exact bytes, seen
// when the sender gets it, gone afterwards), failures that must not send, the
// type check, ownership of the sender, and the module as the service loads it.
#include <sys/stat.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TelemetryDataUploader.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/in_use_lock.h"
#include "sender/IUploader.h"
#include "testing/exports.h"
#include "testing/fresh_journal.h"

namespace vexa::testkit {
namespace {

namespace vp = vexa::platform;
using namespace Telemetry::Uploader;
using Telemetry::ITelemetryDataSender;

// A sender that records every call; sendFile reads the file as it is then.
class FakeSender final : public ITelemetryDataSender {
 public:
  // One recorded call, with the state of the file captured at the moment the sender got it.
  struct Call {
    std::wstring messageType;
    std::wstring path;  // sendFile only
    std::string bytes;  // send: the data; sendFile: the file's content
    std::uint32_t correlationId = 0;
    bool fileExisted = false;
    // Only the permission bits plus the setuid, setgid and sticky bits, so a regular file written
    // 0600 compares equal to 0600.
    unsigned fileMode = 0;
    bool markedInUse = false;  // a cleaner could not take the file
  };

  void release() override { ++releases; }
  int send(const std::wstring& messageType, const std::string& data,
           std::uint32_t correlationId) override {
    sends.push_back({messageType, L"", data, correlationId});
    return result;
  }
  int sendFile(const std::wstring& messageType, const std::wstring& path,
               std::uint32_t correlationId) override {
    Call call{messageType, path, "", correlationId};
    struct stat st;
    // lstat does not follow a link, so a symbolic link at the path would report its own mode
    // rather than the mode of its target.
    call.fileExisted = ::lstat(vp::NativePathUtf8(path).c_str(), &st) == 0;
    call.fileMode = call.fileExisted ? (st.st_mode & 07777) : 0;
    vp::InUseLock cleaner;
    // A sharing violation means another holder, the uploader's open temporary file, still has the
    // file marked, so a cleaner would leave it alone.
    call.markedInUse = vp::InUseLock::TryTake(path, cleaner) == vp::kErrorSharingViolation;
    (void)vp::ReadFileBytes(path, call.bytes);  // empty when it cannot be read
    fileSends.push_back(call);
    // The throw comes after the call is recorded, so a test still sees what was sent when the
    // uploader has to unwind.
    if (throwOnSendFile) throw std::runtime_error("sender broke its contract");
    return result;
  }

  // Returned by both send and sendFile; the uploader ignores it.
  int result = 0;
  bool throwOnSendFile = false;
  int releases = 0;
  std::vector<Call> sends;
  std::vector<Call> fileSends;
};

class UploaderTest : public FreshJournalTest {
 protected:
  // Resets every injected fault, so no test leaves a full disk or a failing open behind. The
  // uploader is released before the base teardown, and that release counts once on sender_.
  void TearDown() override {
    vp::SetDiskFullAfterForTesting(UINT64_MAX);
    vp::SetDiskFullForTesting(false);
    vp::SetFailingOpenForTesting(L"", 0);
    if (uploader_ != nullptr) uploader_->release();
    FreshJournalTest::TearDown();
  }
  // An uploader holding sender_, released at the end of the test.
  ITelemetryDataUploader* Uploader() {
    // Made lazily on the first call and then reused for the rest of the test, so a loop of cases
    // shares one uploader and one sender.
    if (uploader_ == nullptr) {
      UploaderFactory factory;
      EXPECT_EQ(factory.createUploader(L"ENTERPRISE_UPLOADER", &sender_, &uploader_), 0);
    }
    return uploader_;
  }
  static std::wstring TempFolder() { return vp::KnownFolderPath(vp::KnownFolder::Temp); }
  static std::vector<std::wstring> TempFiles() { return ListFolder(TempFolder()); }

  FakeSender sender_;
  ITelemetryDataUploader* uploader_ = nullptr;
};

TEST_F(UploaderTest, BatchTravelsAsIdThenBytesInAFileGoneAfterTheSend) {
  const struct {
    const char* name;
    std::uint32_t id;
    std::string data;
    std::string file;
  } cases[] = {
      {"id 7, five bytes", 7, "ABCDE",
       std::string("\x07\x00\x00\x00"
                   "ABCDE",
                   9)},
      {"length 0: the id alone", 7, "", std::string("\x07\x00\x00\x00", 4)},
      {"line ends and NUL unchanged", 0x01020304,
       std::string("a\x0A"
                   "b\x0D\x0A\x00\x1A\xFF",
                   8),
       std::string("\x04\x03\x02\x01"
                   "a\x0A"
                   "b\x0D\x0A\x00\x1A\xFF",
                   12)},
      {"largest id", 0xFFFFFFFFu, "x",
       std::string("\xFF\xFF\xFF\xFF"
                   "x",
                   5)},
  };
  // Each expected file is the id in 4 little-endian bytes followed by the data as given. For
  // example, 0x01020304 becomes 04 03 02 01, and the data bytes follow unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uploader is shared across cases, so the record is cleared to check that each case makes
    // exactly one send.
    sender_.fileSends.clear();
    EXPECT_EQ(Uploader()->uploadData(c.data.data(), static_cast<unsigned>(c.data.size()), c.id),
              kUploaderOk);
    ASSERT_EQ(sender_.fileSends.size(), 1u);
    const FakeSender::Call& call = sender_.fileSends.front();
    EXPECT_EQ(call.messageType, L"VEXAPROD1000_telemetryData");
    EXPECT_EQ(call.correlationId, c.id);
    EXPECT_TRUE(call.fileExisted);
    // Readable and writable by the owner alone.
    EXPECT_EQ(call.fileMode, 0600u);
    EXPECT_TRUE(call.markedInUse);
    EXPECT_EQ(call.bytes, c.file);
    EXPECT_EQ(vp::ParentFolder(call.path), TempFolder());
    // Made in the Temp known folder, with a name starting with the upload prefix.
    EXPECT_EQ(vp::FileNamePart(call.path).substr(0, 3), L"Upl");
    // Already deleted when uploadData returns, and no other file is left in the folder.
    EXPECT_FALSE(vp::PathExists(call.path));
    EXPECT_TRUE(TempFiles().empty());
  }
  EXPECT_TRUE(sender_.sends.empty());
  EXPECT_EQ(sender_.releases, 0);
}

TEST_F(UploaderTest, AFileThatCouldNotBeWrittenWholeIsNeverSent) {
  const std::string data = "ABCDE";
  const struct {
    const char* name;
    void (*inject)();
  } cases[] = {
      // The id fits, the data is cut short after two bytes.
      {"disk full part-way", [] { vp::SetDiskFullAfterForTesting(6); }},
      {"disk full from the start", [] { vp::SetDiskFullForTesting(true); }},
      {"temporary file cannot be made",
       [] { vp::SetFailingOpenForTesting(L"/Temp/", vp::kErrorAccessDenied); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uploader is made before any fault is injected.
    ASSERT_NE(Uploader(), nullptr);
    c.inject();
    EXPECT_EQ(Uploader()->uploadData(data.data(), static_cast<unsigned>(data.size()), 7),
              kUploaderNoTempFile);
    // Cleared inside the loop, so each case and the final upload start with a working disk.
    vp::SetDiskFullAfterForTesting(UINT64_MAX);
    vp::SetDiskFullForTesting(false);
    vp::SetFailingOpenForTesting(L"", 0);
    EXPECT_TRUE(sender_.fileSends.empty());
    // Even a file cut short part-way leaves nothing behind in the temporary folder.
    EXPECT_TRUE(TempFiles().empty());
  }
  // The next batch goes through once the disk has room again.
  EXPECT_EQ(Uploader()->uploadData(data.data(), 5, 8), kUploaderOk);
  EXPECT_EQ(sender_.fileSends.size(), 1u);
}

TEST_F(UploaderTest, AnExceptionLeavesNoTelemetryBehind) {
  sender_.throwOnSendFile = true;
  // sendFile throws after seeing the file. The uploader catches it and returns
  // kUploaderWriteException, and the file is still removed as the scope unwinds.
  EXPECT_EQ(Uploader()->uploadData("ABCDE", 5, 7), kUploaderWriteException);
  ASSERT_EQ(sender_.fileSends.size(), 1u);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_NE(ReadLog(L"telemetry.txt").find("Exception while creating temp file for upload"),
            std::string::npos);
}

TEST_F(UploaderTest, DataAndFilesGoToTheSenderAsGiven) {
  // 12 bytes with a NUL inside; all of them must reach the sender, not only the part before the
  // NUL.
  const std::string data("{\"a\":1}\0tail", 12);
  Uploader()->sendData(data, 0xFFFFFFFEu);
  ASSERT_EQ(sender_.sends.size(), 1u);
  EXPECT_EQ(sender_.sends[0].messageType, L"VEXAPROD1000_telemetryData");
  EXPECT_EQ(sender_.sends[0].bytes, data);
  EXPECT_EQ(sender_.sends[0].correlationId, 0xFFFFFFFEu);

  // uploadFile leaves the caller's file where it is, whatever the sender says.
  sender_.result = -3;
  const std::wstring path = vp::JoinPath(Root(), L"batch.bin");
  WriteBytes(path, "batch");
  Uploader()->uploadFile(path, 42);
  ASSERT_EQ(sender_.fileSends.size(), 1u);
  EXPECT_EQ(sender_.fileSends[0].path, path);
  EXPECT_EQ(sender_.fileSends[0].correlationId, 42u);
  EXPECT_EQ(sender_.fileSends[0].bytes, "batch");
  EXPECT_TRUE(vp::FileExists(path));

  // A failed send is not the uploader's to see.
  EXPECT_EQ(Uploader()->uploadData("x", 1, 3), kUploaderOk);
}

TEST_F(UploaderTest, OnlyTheExactTypeMakesAnUploaderThatOwnsTheSender) {
  const struct {
    std::wstring type;
    int result;
  } cases[] = {
      {L"ENTERPRISE_UPLOADER", kUploaderOk},
      {L"enterprise_uploader", kUploaderUnknownType},
      {L"Enterprise_Uploader", kUploaderUnknownType},
      {L"ENTERPRISE_UPLOADER ", kUploaderUnknownType},
      {L"ENTERPRISE_UPLOADE", kUploaderUnknownType},
      {std::wstring(L"ENTERPRISE_UPLOADER\0x", 21), kUploaderUnknownType},
      {L"", kUploaderUnknownType},
  };
  UploaderFactory factory;
  for (const auto& c : cases) {
    SCOPED_TRACE(vp::WideToUtf8(c.type));
    // A fresh sender for each case, so release counts do not carry over between cases.
    FakeSender sender;
    // Never dereferenced; it only shows whether createUploader wrote *out.
    ITelemetryDataUploader* sentinel = reinterpret_cast<ITelemetryDataUploader*>(0x1);
    ITelemetryDataUploader* out = sentinel;
    EXPECT_EQ(factory.createUploader(c.type, &sender, &out), c.result);
    if (c.result == kUploaderOk) {
      ASSERT_NE(out, sentinel);
      out->release();  // releases the sender it owns, once
      EXPECT_EQ(sender.releases, 1);
    } else {
      EXPECT_EQ(out, sentinel);
      EXPECT_EQ(sender.releases, 0);  // still the caller's
    }
  }
}

TEST_F(UploaderTest, NullArgumentsAreRefused) {
  UploaderFactory factory;
  FakeSender sender;
  ITelemetryDataUploader* out = nullptr;
  EXPECT_EQ(factory.createUploader(L"ENTERPRISE_UPLOADER", nullptr, &out),
            kUploaderInvalidArgument);
  // A refused call leaves *out as it was.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory.createUploader(L"ENTERPRISE_UPLOADER", &sender, nullptr),
            kUploaderInvalidArgument);
  EXPECT_EQ(sender.releases, 0);
  EXPECT_EQ(GetUploaderFactory(nullptr), kUploaderInvalidArgument);

  // A null pointer with a non-zero length is refused before any file is made or sent.
  EXPECT_EQ(Uploader()->uploadData(nullptr, 5, 7), kUploaderInvalidArgument);
  EXPECT_TRUE(sender_.fileSends.empty());
  // No data at all is still a batch: the id alone.
  EXPECT_EQ(Uploader()->uploadData(nullptr, 0, 7), kUploaderOk);
  ASSERT_EQ(sender_.fileSends.size(), 1u);
  EXPECT_EQ(sender_.fileSends[0].bytes, std::string("\x07\x00\x00\x00", 4));
}

// The library as the service uses it: loaded by bare name from the program
// folder, its one export, the factory and an uploader through it.
class UploaderModuleTest : public MachineRootTest {};

TEST_F(UploaderModuleTest, LoadedByBareNameItExportsOnlyTheFactory) {
  // The library's only exported symbol is GetUploaderFactory.
  EXPECT_EQ(ListExports(VEXASENDER_SO).names, std::set<std::string>{"GetUploaderFactory"});

  // The bare name is resolved against the program folder, so the folder is pointed at the built
  // library.
  vp::SetProgramFolderForTesting(vp::ParentFolder(vp::Utf8ToWide(VEXASENDER_SO)));
  vp::ModuleHandle module;
  ASSERT_EQ(vp::Module::Load(kUploaderLibraryName, module), vp::kErrorSuccess)
      << vp::LastLoadError();
  auto get = module->GetExportAs<GetUploaderFactoryFunction>(kGetUploaderFactoryExport);
  ASSERT_NE(get, nullptr);
  IUploaderFactory* factory = nullptr;
  ASSERT_EQ(get(&factory), 0);
  ASSERT_NE(factory, nullptr);
  FakeSender sender;
  ITelemetryDataUploader* uploader = nullptr;
  EXPECT_EQ(factory->createUploader(kEnterpriseUploaderType, &sender, &uploader), 0);
  // The factory is released first; the uploader it made keeps working without it.
  factory->release();
  ASSERT_NE(uploader, nullptr);
  uploader->sendData("abc", 9);
  uploader->release();
  EXPECT_EQ(sender.sends.size(), 1u);
  // The uploader's release releases the sender exactly once.
  EXPECT_EQ(sender.releases, 1);
  // Restores the program folder for later tests.
  vp::SetProgramFolderForTesting(L"");
}

}  // namespace
}  // namespace vexa::testkit
