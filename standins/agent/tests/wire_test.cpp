// The socket protocol's frames and the peer rule.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/bytes.h"
#include "wire.h"

namespace vexa::agenttest {
namespace {

namespace aw = vexa::agentwire;

// Owns both ends of a connected Unix stream socket pair. Tests write on a and read on b.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = aw::UniqueFd(fds[0]);
    b = aw::UniqueFd(fds[1]);
  }
  aw::UniqueFd a, b;
};

// Returns the four bytes that AppendLe32 writes for value, which is the form of both length fields
// in a frame.
std::string Le32(std::uint32_t value) {
  std::string out;
  vexa::platform::AppendLe32(out, value);
  return out;
}

// A frame with `header` and no payload.
std::string Sized(const std::string& header) {
  // Traced for header "{}": Le32(2), then the two header bytes, then Le32(0) for the empty
  // payload.
  return Le32(static_cast<std::uint32_t>(header.size())) + header + Le32(0);
}

// Writes `bytes` from a thread, closes the writing end, and reads one frame.
aw::FrameStatus ReadFromBytes(const std::string& bytes, aw::Frame& frame) {
  // The writer runs on its own thread because a frame near the cap can exceed what the socket
  // buffers hold, so writing everything first would block. Closing a ends the stream exactly where
  // the bytes stop, which is what the truncated cases rely on.
  SocketPair pair;
  std::thread writer([&] {
    (void)aw::WriteAll(pair.a.Get(), bytes);  // the reader may stop early on a bad length
    pair.a.Reset();
  });
  const aw::FrameStatus status = aw::ReadFrame(pair.b.Get(), frame);
  // b is closed before join, so a writer still sending bytes the reader refused gets an error
  // instead of waiting forever.
  pair.b.Reset();
  writer.join();
  return status;
}

TEST(AgentWire, FrameRoundTripKeepsPayloadBytes) {
  const std::string payload("\0bin\xff\0", 6);
  std::string bytes;
  ASSERT_TRUE(aw::EncodeFrame(R"({"call":"send","id":3,"type":"caf\u00e9"})", payload, bytes));
  aw::Frame frame;
  ASSERT_EQ(ReadFromBytes(bytes, frame), aw::FrameStatus::kOk);
  EXPECT_EQ(aw::JsonString(frame.header.get(), "call"), "send");
  EXPECT_EQ(aw::JsonInt(frame.header.get(), "id"), 3);
  EXPECT_EQ(aw::JsonString(frame.header.get(), "type"), "caf\xc3\xa9");
  EXPECT_EQ(frame.payload, payload);
}

// JsonInt returns the given fallback, -7 here, for values outside int64_t or with a fraction.
// Whole values written as 8.0 are accepted. 2^63 misses the range by one, while -2^63 is exactly
// INT64_MIN. 9223372036854774784 is 2^63 - 1024, so it survives a pass through double.
TEST(AgentWire, IntegersOutsideSixtyFourBitsReadAsTheFallback) {
  struct Case {
    const char* number;
    std::int64_t expected;
  } cases[] = {
      {"1e300", -7},
      {"-1e300", -7},
      {"9223372036854775808", -7},  // 2^63
      {"-9223372036854775809e3", -7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854774784", 9223372036854774784},  // the largest double below 2^63
      {"-2.9", -7},  // not a whole number either
      {"8.0", 8},
      {"4294967295", 4294967295},
  };
  for (const Case& c : cases) {
    aw::Frame frame;
    ASSERT_EQ(ReadFromBytes(Sized(std::string("{\"id\":") + c.number + "}"), frame),
              aw::FrameStatus::kOk)
        << c.number;
    EXPECT_EQ(aw::JsonInt(frame.header.get(), "id", -7), c.expected) << c.number;
  }
}

// Each case fails at a different stage. End of stream before any byte gives kClosed. End inside a
// length or body gives kTruncated. A header length, or header plus payload, over kMaxFrameBytes
// gives kTooLarge from the lengths alone. For example, 2 + (cap - 1) = cap + 1. A body that is not
// a JSON object in valid UTF-8 gives kBadHeader.
TEST(AgentWire, MalformedFramesAreRejected) {
  const std::string header = "{}";
  const std::uint32_t cap = aw::kMaxFrameBytes;
  struct Case {
    const char* what;
    std::string bytes;
    aw::FrameStatus expected;
  } cases[] = {
      {"nothing", "", aw::FrameStatus::kClosed},
      {"half a length", std::string("\x02\x00", 2), aw::FrameStatus::kTruncated},
      {"header length beyond the cap", Le32(cap + 1), aw::FrameStatus::kTooLarge},
      {"largest length", Le32(0xFFFFFFFFu), aw::FrameStatus::kTooLarge},
      {"payload beyond the cap with the header", Le32(2) + header + Le32(cap - 1),
       aw::FrameStatus::kTooLarge},
      {"header cut short", Le32(10) + "{}", aw::FrameStatus::kTruncated},
      {"payload cut short", Le32(2) + header + Le32(5) + "abc", aw::FrameStatus::kTruncated},
      {"no payload length", Le32(2) + header, aw::FrameStatus::kTruncated},
      {"header not JSON", Le32(3) + "{x}" + Le32(0), aw::FrameStatus::kBadHeader},
      {"header an array", Le32(2) + "[]" + Le32(0), aw::FrameStatus::kBadHeader},
      {"header not UTF-8", Sized("{\"a\":\"\xc0\xaf\"}"), aw::FrameStatus::kBadHeader},
      {"header with a surrogate", Sized("{\"a\":\"\xed\xa0\x80\"}"), aw::FrameStatus::kBadHeader},
      {"header with a stray continuation byte", Sized("{\"a\":\"\x80\"}"),
       aw::FrameStatus::kBadHeader},
  };
  for (const Case& c : cases) {
    aw::Frame frame;
    EXPECT_EQ(ReadFromBytes(c.bytes, frame), c.expected) << c.what;
  }
}

// The cap covers header and payload together. Two header bytes plus kMaxFrameBytes - 2 payload
// bytes read back whole, and one more payload byte makes EncodeFrame refuse.
TEST(AgentWire, FrameAtTheCapIsAcceptedOneByteMoreIsNot) {
  const std::string header = "{}";
  const std::string payload(aw::kMaxFrameBytes - header.size(), 'x');
  std::string bytes;
  ASSERT_TRUE(aw::EncodeFrame(header, payload, bytes));
  aw::Frame frame;
  ASSERT_EQ(ReadFromBytes(bytes, frame), aw::FrameStatus::kOk);
  EXPECT_EQ(frame.payload.size(), payload.size());
  EXPECT_FALSE(aw::EncodeFrame(header, payload + "x", bytes));
}

// In these cases a peer is allowed when it is root or has the agent's uid, and a root agent allows
// only root. PeerUid on a pair made by this process must report this process's effective uid.
TEST(AgentWire, PeerMustBeTheAgentsUserOrRoot) {
  struct Case {
    uid_t peer, self;
    bool allowed;
  } cases[] = {
      {1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {1000, 0, false}, {0, 0, true}};
  for (const Case& c : cases)
    EXPECT_EQ(aw::PeerUidAllowed(c.peer, c.self), c.allowed) << c.peer << " to " << c.self;
  SocketPair pair;
  uid_t uid = 12345;
  ASSERT_TRUE(aw::PeerUid(pair.a.Get(), uid));
  EXPECT_EQ(uid, ::geteuid());
}

}  // namespace
}  // namespace vexa::agenttest
