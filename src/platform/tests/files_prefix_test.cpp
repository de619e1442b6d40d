// ReadFilePrefix: the first bytes of a regular file, whatever its size, with
// the same refusals as the whole-file readers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/files.h"
#include "seam_fixture.h"

namespace vexa::platform {
namespace {

class FilePrefixTest : public testhelp::SeamFixture {};

TEST_F(FilePrefixTest, ReadsAtMostTheAskedBytesOfWhatIsThere) {
  const std::string header = "0123456789abcdef0123456789ABCDEF";
  ASSERT_EQ(WriteFileAtomically(W("exact"), header), kErrorSuccess);
  ASSERT_EQ(WriteFileAtomically(W("short"), header.substr(0, 5)), kErrorSuccess);
  ASSERT_EQ(WriteFileAtomically(W("empty"), ""), kErrorSuccess);
  // A sparse 3 GiB file: only its first bytes are read.
  ASSERT_EQ(WriteFileAtomically(W("huge"), header), kErrorSuccess);
  std::filesystem::resize_file(P("huge"), 3ull << 30);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(P("folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(P("exact").c_str(), P("link").c_str()), 0);

  struct Case {
    const char* name;
    std::size_t maxBytes;
    Result result;
    std::string bytes;
  } const cases[] = {
      {"exact", 32, kErrorSuccess, header},
      {"exact", 8, kErrorSuccess, header.substr(0, 8)},
      {"exact", 100, kErrorSuccess, header},
      {"exact", 0, kErrorSuccess, ""},
      {"short", 32, kErrorSuccess, header.substr(0, 5)},
      {"empty", 32, kErrorSuccess, ""},
      {"huge", 32, kErrorSuccess, header},
      {"missing", 32, kErrorFileNotFound, ""},
      {"fifo", 32, kErrorAccessDenied, ""},  // refused without waiting for a writer
      {"folder", 32, kErrorAccessDenied, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.maxBytes));
    std::string out = "stale";
    EXPECT_EQ(ReadFilePrefix(W(c.name), out, c.maxBytes), c.result);
    EXPECT_EQ(out, c.bytes);
  }
  // A link is not followed.
  std::string out;
  EXPECT_NE(ReadFilePrefix(W("link"), out, 32), kErrorSuccess);
  EXPECT_TRUE(out.empty());

  // The header of the huge file takes one read call.
  ClearSysCallFaults();
  const auto before = SysCallCount(SysCall::Read);
  ASSERT_EQ(ReadFilePrefix(W("huge"), out, 32), kErrorSuccess);
  EXPECT_EQ(SysCallCount(SysCall::Read) - before, 1u);
}

TEST_F(FilePrefixTest, AFailedReadReturnsNothingAndAnInterruptedOneIsRetried) {
  ASSERT_EQ(WriteFileAtomically(W("f"), "header bytes"), kErrorSuccess);
  std::string out = "stale";
  FailNthSysCall(SysCall::Read, 1, EIO);
  EXPECT_EQ(ReadFilePrefix(W("f"), out, 6), kErrorReadFault);
  EXPECT_TRUE(out.empty());
  ClearSysCallFaults();
  FailNthSysCall(SysCall::Read, 1, EINTR);
  EXPECT_EQ(ReadFilePrefix(W("f"), out, 6), kErrorSuccess);
  EXPECT_EQ(out, "header");
}

}  // namespace
}  // namespace vexa::platform
