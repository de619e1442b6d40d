// The trace-session controller, the system entry-point table, datagrams and
// the kept append file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/log_files.h"
#include "platform/module.h"
#include "platform/net.h"
#include "platform/trace.h"

namespace vp = vexa::platform;

namespace {

// The control identifier that the provider registers under and that ControlTraceProvider and
// EventRegister address; its fields are small counters so that its text form is easy to match in
// the datagram header at 113.
constexpr vp::TraceGuid kControl = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr vp::TraceGuid kClass = {
    0x614E4712, 0x739A, 0x430F, {0xBE, 0xEB, 0x72, 0x4A, 0x95, 0xA7, 0x77, 0x2C}};

// Collects, in call order, each request the controller hands the provider callback together with
// the logger handle it pulled from the callback's buffer.
struct Provider {
  std::vector<std::pair<vp::Dword, vp::TraceHandle>> requests;
};

// Provider callback: the context is the Provider given at registration; it records the request and
// the handle that GetTraceLoggerHandle reads from the buffer, ignores the third argument, and
// reports success with 0.
vp::Dword Control(vp::Dword request, void* context, vp::Dword*, void* buffer) {
  static_cast<Provider*>(context)->requests.emplace_back(request, vp::GetTraceLoggerHandle(buffer));
  return 0;
}

TEST(TraceTest, ControllerCallsTheProviderAndHandsEventsToConsumers) {
  // Clears registrations and sessions that other tests in the same process may have left, so that
  // kControl registers afresh.
  vp::ResetTraceSessionsForTesting();
  EXPECT_EQ(vp::TraceGuidText(kClass), "{614E4712-739A-430F-BEEB-724A95A7772C}");
  Provider provider;
  vp::TraceHandle registration = 0;
  ASSERT_EQ(vp::RegisterTraceGuids(&Control, &provider, kControl, kClass, registration), 0u);
  // Enabling with logger handle 42 at level 3 must reach the provider before this call returns,
  // because the next line already counts one request.
  EXPECT_EQ(vp::ControlTraceProvider(kControl, vp::kTraceEnableEvents, 42, 3), 0u);
  ASSERT_EQ(provider.requests.size(), 1u);
  EXPECT_EQ(provider.requests[0].first, vp::kTraceEnableEvents);
  EXPECT_EQ(provider.requests[0].second, 42u);
  // The level is kept per logger handle, so handle 42 answers with the 3 given when it was
  // enabled.
  EXPECT_EQ(vp::GetTraceEnableLevel(42), 3);

  std::vector<vp::TraceRecord> records;
  // The lambda captures records by reference, so it is removed at 68, before records is read and
  // before it goes out of scope.
  const int consumer =
      vp::AddTraceConsumer([&](const vp::TraceRecord& r) { records.push_back(r); });
  // Room for one header followed by a 4-byte payload; the alignment lets the header be built in
  // place on the next line.
  alignas(vp::TraceEventHeader) char buffer[sizeof(vp::TraceEventHeader) + 4];
  auto* header = new (buffer) vp::TraceEventHeader();
  // The size covers the header and the payload, which is how the record's payload length is known.
  header->size = sizeof buffer;
  header->classType = 10;
  header->classLevel = 2;
  // The flags say that the event is tagged with a class identifier that is reached through guidPtr
  // rather than stored inline.
  header->flags = vp::kTraceFlagTracedGuid | vp::kTraceFlagUseGuidPtr;
  header->guidPtr = &kClass;
  std::memcpy(buffer + sizeof(vp::TraceEventHeader), "a\0\0\0", 4);
  EXPECT_EQ(vp::TraceEvent(42, header), 0u);
  EXPECT_EQ(vp::TraceEvent(0, header), vp::kErrorInvalidHandle);
  vp::RemoveTraceConsumer(consumer);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].guid == kClass);
  // The expected record size is fixed by the header layout plus the 4 payload bytes, so a change
  // to TraceEventHeader changes this number.
  EXPECT_EQ(records[0].recordSize, 52u);
  // The payload is compared as an explicit 4-byte string because its trailing NULs would cut a
  // C-string comparison short.
  EXPECT_EQ(records[0].payload, std::string("a\0\0\0", 4));

  EXPECT_EQ(vp::UnregisterTraceGuids(registration), 0u);
  // Once unregistered, kControl is unknown to the controller and enabling it on a new handle fails
  // with not-found instead of calling the stale callback.
  EXPECT_EQ(vp::ControlTraceProvider(kControl, vp::kTraceEnableEvents, 43, 3), vp::kErrorNotFound);
}

TEST(TraceTest, SessionSocketGetsOneDatagramPerEvent) {
  vp::ResetTraceSessionsForTesting();
  // The socket name carries the process id so that test runs sharing a temporary folder do not
  // collide.
  const std::string socket = ::testing::TempDir() + "/etw-" + std::to_string(::getpid());
  vp::DatagramReceiver receiver;
  // The receiver is bound before the environment names the socket, so the datagram written at 108
  // has somewhere to go.
  ASSERT_EQ(receiver.BindUnix(socket), vp::kErrorSuccess);
  ::setenv("VEXA_ETW_SESSION", socket.c_str(), 1);
  ::setenv("VEXA_ETW_LEVEL", "5", 1);
  // The module is named in two spellings, lower case without a suffix here and upper case with
  // ".DLL" on the next lookup; the test expects both to resolve to entries.
  const auto eventRegister = reinterpret_cast<vp::EventRegisterFunction>(
      vp::SystemEntryPoint("advapi32", "EventRegister"));
  const auto eventWrite =
      reinterpret_cast<vp::EventWriteFunction>(vp::SystemEntryPoint("ADVAPI32.DLL", "EventWrite"));
  ASSERT_NE(eventRegister, nullptr);
  ASSERT_NE(eventWrite, nullptr);
  std::uint8_t level = 0;
  vp::TraceHandle handle = 0;
  ASSERT_EQ(eventRegister(
                &kControl,
                [](const vp::TraceGuid*, vp::Dword enabled, std::uint8_t l, std::uint64_t,
                   std::uint64_t, void*, void* context) {
                  // Only an enable notification (enabled == 1) stores the level, into the byte
                  // that the context points to.
                  if (enabled == 1) *static_cast<std::uint8_t*>(context) = l;
                },
                &level, &handle),
            0u);
  // The callback already ran inside eventRegister, using the level 5 from VEXA_ETW_LEVEL, with no
  // separate enable call.
  EXPECT_EQ(level, 5) << "VEXA_ETW_LEVEL enables a provider as it registers";
  vp::EventDescriptor descriptor;
  descriptor.id = 10;
  vp::EventDataDescriptor data;
  const char payload[] = "x\0";
  data.ptr = reinterpret_cast<std::uintptr_t>(payload);
  data.size = 2;
  EXPECT_EQ(eventWrite(handle, &descriptor, 1, &data), 0u);
  ::unsetenv("VEXA_ETW_SESSION");
  ::unsetenv("VEXA_ETW_LEVEL");
  std::string datagram;
  // Waits up to 2000 ms for the single datagram that eventWrite produced.
  ASSERT_EQ(receiver.Receive(datagram, 2000), vp::kErrorSuccess);
  // The datagram is a text header line naming the control identifier and event id 10, followed by
  // the raw payload bytes, including the NUL.
  EXPECT_EQ(datagram,
            "manifest " + vp::TraceGuidText(kControl) + " 10 0 2\n" + std::string("x\0", 2));
}

TEST(EntryPointTest, RemovedEntriesAreMissingUntilRestored) {
  // The table is keyed by module as well as by name: EventWrite exists under advapi32 but not
  // under kernel32.
  EXPECT_NE(vp::SystemEntryPoint("advapi32", "EventUnregister"), nullptr);
  EXPECT_EQ(vp::SystemEntryPoint("advapi32", "NoSuchEntry"), nullptr);
  EXPECT_EQ(vp::SystemEntryPoint("kernel32", "EventWrite"), nullptr);
  // Removal is given a mixed-case name with ".dll" yet affects lookups spelled "advapi32"; only
  // the named entry goes, so EventWrite stays.
  vp::RemoveSystemEntryPointForTesting("Advapi32.dll", "EventUnregister");
  EXPECT_EQ(vp::SystemEntryPoint("advapi32", "EventUnregister"), nullptr);
  EXPECT_NE(vp::SystemEntryPoint("advapi32", "EventWrite"), nullptr);
  // Restore brings back every removed entry, so later tests see the full table again.
  vp::RestoreSystemEntryPointsForTesting();
  EXPECT_NE(vp::SystemEntryPoint("advapi32", "EventUnregister"), nullptr);
}

TEST(NetTest, OnlyDottedQuadAddressesAreTaken) {
  // Only four decimal parts, each within 0..255, with nothing around them are accepted: host
  // names, three parts, 256, IPv6, a trailing space and a hex part are refused.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"10.0.0.255", true}, {"localhost", false},
      {"1.2.3", false},    {"256.0.0.1", false}, {"", false},
      {"::1", false},      {"1.2.3.4 ", false},  {"0x7f.0.0.1", false}};
  for (const auto& [text, valid] : cases) {
    // The output is reset each time, and only the boolean result is checked.
    std::uint32_t address = 0;
    EXPECT_EQ(vp::ParseIPv4Address(text, address), valid) << text;
  }
  vp::DatagramReceiver receiver;
  // Port 0 lets the system choose a free port, which Port() then reports for the sender.
  ASSERT_EQ(receiver.BindUdp(0), vp::kErrorSuccess);
  std::uint32_t loopback = 0;
  ASSERT_TRUE(vp::ParseIPv4Address("127.0.0.1", loopback));
  EXPECT_TRUE(vp::SendUdpDatagram(loopback, receiver.Port(), "hello"));
  std::string datagram;
  ASSERT_EQ(receiver.Receive(datagram, 2000), vp::kErrorSuccess);
  EXPECT_EQ(datagram, "hello");
  // Nothing else was sent, so a 50 ms wait ends in kWaitTimeout rather than returning a stale or
  // empty datagram.
  EXPECT_EQ(receiver.Receive(datagram, 50), vp::kWaitTimeout);
}

// Returns the whole file as bytes; a file that cannot be opened yields an empty string, which
// fails the content checks instead of throwing.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The zeroed struct plus a copy bounded one byte short of sun_path keeps the name NUL-terminated;
// longer paths are cut short.
sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// vexatrace binds where it is told: only a stale socket may be replaced there.
// A file, a link, a FIFO or a folder under the name stays untouched, and a
// live receiver keeps its socket.
TEST(NetTest, BindUnixReplacesOnlyAStaleSocket) {
  const std::string folder = ::testing::TempDir() + "/bind-" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/listen";
  std::ofstream(folder + "/target") << "keep\n";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // Each case plants one kind of non-socket entry at the same name; the ASSERTs inside the lambdas
  // abort only that lambda, not the loop.
  const Case cases[] = {
      {"a regular file", [&] { std::ofstream(path) << "keep\n"; }},
      {"a link to a file",
       [&] { ASSERT_EQ(::symlink((folder + "/target").c_str(), path.c_str()), 0); }},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("nothing", path.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&] { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // lstat does not follow links, so the inode and mode describe the entry at the name itself,
    // link or not.
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    {
      // The receiver lives only in this block, so its destructor also runs before the entry is
      // checked again, and must not remove it either.
      vp::DatagramReceiver receiver;
      EXPECT_EQ(receiver.BindUnix(path), vp::kErrorFileExists);
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Clears the name so that the next case can plant its own kind there.
    std::filesystem::remove(path);
  }
  EXPECT_EQ(Read(folder + "/target"), "keep\n");

  // A socket left by a receiver that died without removing it is replaced.
  {
    // Binding and then closing without unlinking leaves a socket file that nothing listens on,
    // which is the stale case BindUnix may replace.
    const int stale = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stale, 0);
    const sockaddr_un address = UnixAddress(path);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  vp::DatagramReceiver first;
  ASSERT_EQ(first.BindUnix(path), vp::kErrorSuccess);

  // A second receiver does not steal the name from a live one.
  {
    vp::DatagramReceiver second;
    // A live socket gives kErrorAlreadyExists, distinct from the kErrorFileExists returned for the
    // non-socket entries above.
    EXPECT_EQ(second.BindUnix(path), vp::kErrorAlreadyExists);
  }
  EXPECT_TRUE(std::filesystem::is_socket(path)) << "the live receiver's socket was removed";
  // Nor from a live socket of another kind (a stream listener of a peer).
  {
    const std::string listening = folder + "/stream";
    // A stream listener checks that liveness is judged for sockets of any type, not only datagram
    // ones.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const sockaddr_un address = UnixAddress(listening);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    {
      vp::DatagramReceiver taker;
      EXPECT_EQ(taker.BindUnix(listening), vp::kErrorAlreadyExists);
    }
    EXPECT_TRUE(std::filesystem::is_socket(listening));
    ::close(listener);
  }
  // The live receiver still gets what is sent to the name.
  {
    // Sending by name after the failed takeovers proves that first is still the socket bound at
    // path.
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = UnixAddress(path);
    EXPECT_EQ(
        ::sendto(sender, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
        4);
    ::close(sender);
    std::string datagram;
    ASSERT_EQ(first.Receive(datagram, 2000), vp::kErrorSuccess);
    EXPECT_EQ(datagram, "ping");
  }

  // Going, a receiver removes its own socket, but not what took the name since.
  {
    vp::DatagramReceiver own;
    ASSERT_EQ(own.BindUnix(folder + "/own"), vp::kErrorSuccess);
    EXPECT_TRUE(std::filesystem::is_socket(folder + "/own"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/own"));
  {
    vp::DatagramReceiver replaced;
    ASSERT_EQ(replaced.BindUnix(folder + "/replaced"), vp::kErrorSuccess);
    // The socket is swapped for a regular file while the receiver lives; its destructor must then
    // leave the new file, which still reads "new".
    std::filesystem::remove(folder + "/replaced");
    std::ofstream(folder + "/replaced") << "new\n";
  }
  EXPECT_EQ(Read(folder + "/replaced"), "new\n");
  std::filesystem::remove_all(folder);
}

TEST(KeptAppendFileTest, FollowsThePathWhenTheFileIsRenamedDeletedOrReplaced) {
  const std::string folder = ::testing::TempDir() + "/kept-" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/log.txt";
  const std::wstring wide(path.begin(), path.end());
  vp::KeptAppendFile file;
  // Starts at 99 so that the check below proves Lock wrote the size rather than leaving it alone.
  std::uint64_t size = 99;
  // Lock takes the path, a wait in milliseconds and an out-parameter for the current file size; a
  // missing file is created empty.
  ASSERT_EQ(file.Lock(wide, 1000, size), vp::kErrorSuccess);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(file.Append("one\n"), vp::kErrorSuccess);
  file.Unlock();

  std::filesystem::rename(path, folder + "/rolled.txt");  // another process rolled it
  // Lock opens the path anew each turn, so after the rename it creates a fresh, empty log.txt and
  // the rolled file keeps only "one".
  ASSERT_EQ(file.Lock(wide, 1000, size), vp::kErrorSuccess);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(file.Append("two\n"), vp::kErrorSuccess);
  file.Unlock();
  EXPECT_EQ(Read(folder + "/rolled.txt"), "one\n");

  std::filesystem::remove(path);
  std::ofstream(path) << "replaced\n";
  ASSERT_EQ(file.Lock(wide, 1000, size), vp::kErrorSuccess);
  // The replacing file holds "replaced\n", 9 bytes, and the append goes after them.
  EXPECT_EQ(size, 9u);
  ASSERT_EQ(file.Append("three\n"), vp::kErrorSuccess);
  file.Unlock();
  EXPECT_EQ(Read(path), "replaced\nthree\n");

  // The folder deleted and made anew.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The folder the test made again is found on the next Lock, and the old content is gone, so only
  // "four" is read.
  ASSERT_EQ(file.Lock(wide, 1000, size), vp::kErrorSuccess);
  ASSERT_EQ(file.Append("four\n"), vp::kErrorSuccess);
  file.Unlock();
  EXPECT_EQ(Read(path), "four\n");

  // Another holder of the lock makes the turn wait, then give up.
  vp::KeptAppendFile other;
  ASSERT_EQ(other.Lock(wide, 1000, size), vp::kErrorSuccess);
  // With other holding the lock, a 50 ms wait ends in kErrorSharingViolation instead of blocking.
  EXPECT_EQ(file.Lock(wide, 50, size), vp::kErrorSharingViolation);
  other.Unlock();
  EXPECT_EQ(file.Lock(wide, 50, size), vp::kErrorSuccess);
  file.Close();

  std::filesystem::remove_all(folder);
  // With the folder gone, Lock reports kErrorPathNotFound: it creates the file but not missing
  // folders.
  EXPECT_EQ(file.Lock(wide, 50, size), vp::kErrorPathNotFound);
}

// The log folder is walked one part at a time: a link on the way leads on only
// when root owns the link itself, wherever it sits and however it is written.
TEST(KeptAppendFileTest, FollowsOnlyLinksRootOwnsOnTheFolderPath) {
  // Giving a link an owner other than the caller through lchown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  namespace fs = std::filesystem;
  const fs::path base = ::testing::TempDir() + "/kept-links-" + std::to_string(::getpid());
  struct Link {
    const char* at;      // below base
    std::string target;  // as written into the link
    uid_t owner;
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
    const char* folder;  // the log's folder, below base
    vp::Result expected;
    const char* landsIn;  // below base, when written
  };
  // chain40 and chain41 share their first 40 links; chain41 adds one more, so together they test
  // the exact limit.
  std::vector<Link> chain40, chain41;
  for (int i = 0; i < 41; ++i) {
    const Link link{nullptr, (base / ("c" + std::to_string(i + 1))).string(), 0};
    if (i < 40) chain40.push_back(link);
    chain41.push_back(link);
  }
  // An expected value of 0 is success; landsIn names where the line must end up, and is null for
  // cases that must write nothing.
  const Case cases[] = {
      {"a root link, absolute", {{"logs", (base / "real").string(), 0}}, "logs", 0, "real"},
      {"a root link, relative", {{"a/logs", "../real", 0}}, "a/logs", 0, "real"},
      {"a root link above the folder", {{"up", "real", 0}}, "up/sub", 0, "real/sub"},
      {"another user's link",
       {{"logs", (base / "real").string(), 4242}},
       "logs",
       vp::kErrorAccessDenied,
       nullptr},
      {"another user's link above",
       {{"up", "real", 4242}},
       "up/sub",
       vp::kErrorAccessDenied,
       nullptr},
      {"root's link through another user's",
       {{"mid", "real", 4243}, {"logs", "mid", 0}},
       "logs",
       vp::kErrorAccessDenied,
       nullptr},
      {"a loop of root links",
       {{"x", "y", 0}, {"y", "x", 0}},
       "x",
       vp::kErrorAccessDenied,
       nullptr},
      {"40 root links in a row", chain40, "c0", 0, "real"},
      {"41 root links in a row", chain41, "c0", vp::kErrorAccessDenied, nullptr},
      {"a dangling root link", {{"logs", "nowhere", 0}}, "logs", vp::kErrorPathNotFound, nullptr},
      {"a file in the folder's place", {}, "real/file.txt", vp::kErrorPathNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so links from an earlier case cannot leak into it.
    fs::remove_all(base);
    fs::create_directories(base / "real" / "sub");
    fs::create_directories(base / "a");
    std::ofstream(base / "real" / "file.txt") << "x";
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      const Link& link = c.links[i];
      // A chain's links are named c0, c1, ... and the last leads to real.
      const fs::path at = link.at ? base / link.at : base / ("c" + std::to_string(i));
      const std::string target =
          link.at || i + 1 < c.links.size() ? link.target : (base / "real").string();
      fs::create_directory_symlink(target, at);
      // lchown changes the owner of the link itself, not of the folder it leads to, which is what
      // the walk checks.
      ASSERT_EQ(::lchown(at.c_str(), link.owner, link.owner), 0);
    }
    const std::string path = (base / c.folder / "log.txt").string();
    vp::KeptAppendFile file;
    std::uint64_t size = 0;
    // A 100 ms wait is enough, since nothing else holds the lock.
    ASSERT_EQ(file.Lock(std::wstring(path.begin(), path.end()), 100, size), c.expected);
    if (c.landsIn != nullptr) {
      ASSERT_EQ(file.Append("line\n"), vp::kErrorSuccess);
      file.Unlock();
      EXPECT_EQ(Read((base / c.landsIn / "log.txt").string()), "line\n");
    } else {
      // Refused cases must leave no log in either folder that a followed link could have reached.
      EXPECT_FALSE(fs::exists(base / "real" / "log.txt"));
      EXPECT_FALSE(fs::exists(base / "real" / "sub" / "log.txt"));
    }
  }

  // The link's owner and text as the journal's check reads them.
  fs::create_directory_symlink("../somewhere", base / "theirs");
  ASSERT_EQ(::lchown((base / "theirs").c_str(), 4242, 4242), 0);
  vp::LinkEntry link;
  // The target is read as written in the link, "../somewhere" here, without resolving it, together
  // with the owner of the link itself.
  ASSERT_EQ(vp::ReadLinkBytes((base / "theirs").string(), link), vp::kErrorSuccess);
  EXPECT_TRUE(link.isLink);
  EXPECT_EQ(link.owner, 4242u);
  EXPECT_EQ(link.target, "../somewhere");
  ASSERT_EQ(vp::ReadLinkBytes((base / "real").string(), link), vp::kErrorSuccess);
  // A real folder is reported as no link, with an empty target and a success result.
  EXPECT_FALSE(link.isLink);
  EXPECT_EQ(link.target, "");
  EXPECT_EQ(vp::ReadLinkBytes((base / "none").string(), link), vp::kErrorFileNotFound);
  // A 3-byte name with an embedded NUL is refused as an invalid name rather than being cut at the
  // NUL.
  EXPECT_EQ(vp::ReadLinkBytes(std::string("a\0b", 3), link), vp::kErrorInvalidName);
  fs::remove_all(base);
}

// The folder's path swapped for a link after the turn began: the roll renames
// the file locked here, in the folder held, never a file the link leads to,
// and asks the held folder whether a name is taken. A target in another
// folder is refused and the turn goes on.
TEST(KeptAppendFileTest, RenameKeepingLockRenamesTheHeldFileWhateverThePathLeadsTo) {
  namespace fs = std::filesystem;
  const fs::path base = ::testing::TempDir() + "/kept-swap-" + std::to_string(::getpid());
  fs::remove_all(base);
  fs::create_directories(base / "logs");
  fs::create_directories(base / "other");
  const std::string path = (base / "logs" / "log.txt").string();
  vp::KeptAppendFile file;
  std::uint64_t size = 0;
  ASSERT_EQ(file.Lock(std::wstring(path.begin(), path.end()), 100, size), vp::kErrorSuccess);
  ASSERT_EQ(file.Append("mine\n"), vp::kErrorSuccess);
  vp::AppendFile packing;
  // Three targets outside the held folder: another folder, the parent written as "..", and a
  // subfolder; each is refused with kErrorInvalidParameter.
  for (const fs::path& elsewhere :
       {base / "other" / "log.1.txt", base / "logs" / "..", base / "logs" / "sub" / "log.1.txt"}) {
    SCOPED_TRACE(elsewhere.string());
    const std::string text = elsewhere.string();
    EXPECT_EQ(file.RenameKeepingLock(std::wstring(text.begin(), text.end()), packing),
              vp::kErrorInvalidParameter);
    // A refused rename leaves the lock held and opens nothing into packing.
    EXPECT_TRUE(file.IsLocked());
    EXPECT_FALSE(packing.IsOpen());
  }

  // While the lock is held, the folder is moved away and a link to other takes its name, so the
  // path now leads somewhere else.
  fs::rename(base / "logs", base / "held");
  std::ofstream(base / "other" / "log.txt") << "theirs\n";
  std::ofstream(base / "other" / "taken.txt") << "theirs\n";
  fs::create_directory_symlink(base / "other", base / "logs");
  // log.txt exists in both folders, but taken.txt exists only in other; the false answer on the
  // next line shows that the held folder is queried, not the path.
  EXPECT_TRUE(file.FolderHolds(L"log.txt"));
  EXPECT_FALSE(file.FolderHolds(L"taken.txt"));
  const std::string target = (base / "logs" / "log.1.txt").string();
  ASSERT_EQ(file.RenameKeepingLock(std::wstring(target.begin(), target.end()), packing),
            vp::kErrorSuccess);
  // The target was given through the link, yet the rename happened in held, and other's log.txt is
  // untouched.
  EXPECT_EQ(Read((base / "held" / "log.1.txt").string()), "mine\n");
  EXPECT_FALSE(fs::exists(base / "held" / "log.txt"));
  EXPECT_EQ(Read((base / "other" / "log.txt").string()), "theirs\n");
  EXPECT_FALSE(fs::exists(base / "other" / "log.1.txt"));
  EXPECT_FALSE(file.FolderHolds(L"log.1.txt"));  // no file open any more
  packing.Close();
  fs::remove_all(base);
}

// A missing folder is made inside the folder the walk holds: never through a
// link of another user (a root program must not make folders where the
// service's user points), through root's own link as through any folder.
TEST(HeldFolderTest, OpenMakingMakesMissingFoldersThroughNoLinkButRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  namespace fs = std::filesystem;
  const fs::path base = ::testing::TempDir() + "/held-making-" + std::to_string(::getpid());
  fs::remove_all(base);
  fs::create_directories(base / "away");
  fs::create_directory_symlink(base / "away", base / "theirs");
  ASSERT_EQ(::lchown((base / "theirs").c_str(), 4242, 4242), 0);
  fs::create_directory_symlink(base / "away", base / "roots");
  const auto wide = [](const fs::path& path) {
    const std::string text = path.string();
    return std::wstring(text.begin(), text.end());
  };
  vp::HeldFolder folder;
  // theirs is owned by 4242, so no folder may be made through it and away stays empty.
  EXPECT_EQ(vp::HeldFolder::OpenMaking(wide(base / "theirs" / "new" / "deeper"), folder),
            vp::kErrorAccessDenied);
  EXPECT_FALSE(folder.IsOpen());
  EXPECT_TRUE(fs::is_empty(base / "away"));

  // base/real does not exist here; all three levels are made, and the folder is held open.
  ASSERT_EQ(vp::HeldFolder::OpenMaking(wide(base / "real" / "new" / "deeper"), folder),
            vp::kErrorSuccess);
  struct stat st {};
  ASSERT_EQ(::stat((base / "real" / "new" / "deeper").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The made folder gives no write permission to group or others.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_FALSE(folder.Exists(L"x"));
  std::ofstream(base / "real" / "new" / "deeper" / "x") << "x";
  // Exists asks the held folder, so the file written through the path afterwards is found.
  EXPECT_TRUE(folder.Exists(L"x"));

  // The roots link belongs to root, since root made it, so folders are made through it as through
  // any folder.
  ASSERT_EQ(vp::HeldFolder::OpenMaking(wide(base / "roots" / "made"), folder), vp::kErrorSuccess);
  EXPECT_TRUE(fs::is_directory(base / "away" / "made"));
  // Open alone makes nothing.
  EXPECT_EQ(vp::HeldFolder::Open(wide(base / "missing"), folder), vp::kErrorPathNotFound);
  EXPECT_FALSE(fs::exists(base / "missing"));
  fs::remove_all(base);
}

// A roll renames the log under its lock and keeps the renamed file locked while
// it packs it: other writers go on with the path at once, and the renamed
// file reads as in use until the roller lets go.
TEST(KeptAppendFileTest, RenameKeepingLockHoldsTheRenamedFileAndFreesThePath) {
  const std::string folder = ::testing::TempDir() + "/kept-roll-" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto wide = [&](const std::string& name) {
    const std::string path = folder + "/" + name;
    return std::wstring(path.begin(), path.end());
  };
  std::uint64_t size = 0;
  vp::KeptAppendFile roller;
  // Stands for another process's writer; it takes its turn on the same path with its own handle.
  vp::KeptAppendFile waiting;  // another process's writer, holding the same file open
  ASSERT_EQ(waiting.Lock(wide("log.txt"), 1000, size), vp::kErrorSuccess);
  ASSERT_EQ(waiting.Append("one\n"), vp::kErrorSuccess);
  waiting.Unlock();

  ASSERT_EQ(roller.Lock(wide("log.txt"), 1000, size), vp::kErrorSuccess);
  vp::AppendFile packing;
  // A target that exists is never replaced; the turn goes on.
  std::ofstream(folder + "/taken.txt") << "taken\n";
  // An existing target gives kErrorAlreadyExists; the roller keeps its lock and taken.txt keeps
  // its content.
  EXPECT_EQ(roller.RenameKeepingLock(wide("taken.txt"), packing), vp::kErrorAlreadyExists);
  EXPECT_TRUE(roller.IsLocked());
  EXPECT_FALSE(packing.IsOpen());
  EXPECT_EQ(Read(folder + "/taken.txt"), "taken\n");

  // On success the lock on the path is released, and the renamed file stays held through packing
  // until packing.Close().
  ASSERT_EQ(roller.RenameKeepingLock(wide("log.1.txt"), packing), vp::kErrorSuccess);
  EXPECT_FALSE(roller.IsLocked());
  EXPECT_TRUE(packing.IsOpen());
  EXPECT_TRUE(vp::FileInUse(wide("log.1.txt")));
  EXPECT_FALSE(vp::PathExists(wide("log.txt")));

  // The waiting writer does not wait for the renamed file: it writes to the
  // path at once (the wait allowed is far longer than the test takes).
  ASSERT_EQ(waiting.Lock(wide("log.txt"), 5000, size), vp::kErrorSuccess);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(waiting.Append("two\n"), vp::kErrorSuccess);
  waiting.Unlock();
  ASSERT_EQ(roller.Lock(wide("log.txt"), 1000, size), vp::kErrorSuccess);
  ASSERT_EQ(roller.Append("three\n"), vp::kErrorSuccess);
  // Closing the roller does not free log.1.txt, because packing still holds it.
  roller.Close();
  EXPECT_TRUE(vp::FileInUse(wide("log.1.txt")));

  packing.Close();
  EXPECT_FALSE(vp::FileInUse(wide("log.1.txt")));
  EXPECT_EQ(Read(folder + "/log.1.txt"), "one\n");
  // The writer and the roller both appended to the new log.txt after the roll, in turn order.
  EXPECT_EQ(Read(folder + "/log.txt"), "two\nthree\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
