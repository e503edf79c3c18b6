// The pipe client against a byte-mode server end of the platform's pipes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeRuntime.h"
#include "ScratchRunFolder.h"
#include "pipeclient/ClientPipe.h"

namespace {

using Velmora::Platform::PipeMode;
using Velmora::Platform::PipeResult;
using Velmora::Platform::PipeServer;
using Velmora::Platform::PipeWait;

constexpr int kGuardMs = 10000;
constexpr int kIntervalMs = 20;
const std::u16string kPipeName = u"\\\\.\\pipe\\vlm_client_pipe_test";

FakeTrillo::Journal& Log() { return FakeTrillo::LogLines::Instance(); }

class ClientPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().Clear();
    Velmora::SetLogger(&FakeTrillo::LogLines::Sink);
    MakeClient(PipeMode::Byte);
  }
  // A new client (the one held before is stopped and deleted first).
  void MakeClient(PipeMode mode) {
    m_client.reset();
    m_client = std::make_unique<Velmora::CClientPipe>(
        kPipeName,
        [this](const std::uint8_t* bytes, int size) {
          std::lock_guard<std::mutex> lock(m_lock);
          m_received.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
          m_blockSizes.push_back(size);
          m_blockConnections.push_back(m_client->DeliveringConnection());
          m_changed.notify_all();
          return 0;
        },
        [this] {
          // Writes from inside the callback: the server hears of every new connection at once.
          m_client->Send("hello", 5);
          std::lock_guard<std::mutex> lock(m_lock);
          ++m_connectedCalls;
          m_changed.notify_all();
        },
        kIntervalMs, mode);
  }
  void TearDown() override { m_client.reset(); }

  template <typename Predicate>
  bool WaitUntil(Predicate predicate) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kGuardMs), predicate);
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
  }

  // Reads `size` bytes at the server end.
  static std::string ServerReads(PipeServer& server, std::size_t size) {
    std::string text;
    char buffer[4096];
    while (text.size() < size) {
      const PipeResult result = server.Read(buffer, sizeof buffer, kGuardMs);
      if (result.wait != PipeWait::Done) break;
      text.append(buffer, result.bytes);
    }
    return text;
  }

  PluginTesting::ScratchRunFolder m_run;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_received;
  std::vector<int> m_blockSizes;
  std::vector<std::uint64_t> m_blockConnections;
  int m_connectedCalls = 0;
  std::unique_ptr<Velmora::CClientPipe> m_client;
};

TEST_F(ClientPipeTest, ConnectsOnceTheServerExistsAndReconnectsAfterItLeaves) {
  m_client->Start();
  m_client->Start();  // already running: changes nothing
  ASSERT_TRUE(Log().WaitFor("2 CClientPipe::PipeConnect Client Pipe creating failed with error: 2"));
  m_client->Send("lost", 4);
  EXPECT_TRUE(Log().Contains("2 CClientPipe::Send Skipping Send, pipe is not connected."));

  PipeServer server(PipeMode::Byte);
  ASSERT_EQ(server.Create(kPipeName), 0);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  EXPECT_EQ(ServerReads(server, 5), "hello") << "the connected callback can write";
  ASSERT_TRUE(WaitUntil([this] { return m_connectedCalls == 1; }));

  // More than one read's worth arrives in blocks of at most 2000 bytes, intact and in order.
  std::string big;
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(server.Write(big.data(), big.size(), kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_received.size() >= 5000; }));
  EXPECT_EQ(Received(), big);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    EXPECT_GE(m_blockSizes.size(), 3u);
    for (int size : m_blockSizes) EXPECT_LE(size, 2000);
    for (auto connection : m_blockConnections) EXPECT_EQ(connection, 1u);
  }
  m_client->Send("ping", 4);
  EXPECT_EQ(ServerReads(server, 4), "ping");

  // The server leaves: the loss is logged, writes are skipped, and the client comes back as soon
  // as the server listens again.
  server.Close();
  ASSERT_TRUE(Log().WaitFor("2 CClientPipe::Receive Client Pipe in Receive error: 109"));
  ASSERT_EQ(server.Create(kPipeName), 0);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  EXPECT_EQ(ServerReads(server, 5), "hello");
  ASSERT_TRUE(WaitUntil([this] { return m_connectedCalls == 2; }));
  ASSERT_EQ(server.Write("again", 5, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_received.size() == 5005; }));
  {
    std::lock_guard<std::mutex> lock(m_lock);
    EXPECT_EQ(m_blockConnections.back(), 2u) << "blocks tell which connection they came from";
  }
}

TEST_F(ClientPipeTest, StopEndsEverythingAndStartConnectsAgain) {
  m_client->Stop();  // never started: returns at once
  m_client->Start();
  PipeServer server(PipeMode::Byte);
  ASSERT_EQ(server.Create(kPipeName), 0);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_connectedCalls == 1; }));

  m_client->Stop();
  EXPECT_FALSE(m_client->IsConnected());
  // The server sees the client gone; nothing it wrote reaches the stopped client.
  char byte = 0;
  EXPECT_EQ(ServerReads(server, 5), "hello");
  EXPECT_EQ(server.Read(&byte, 1, kGuardMs).wait, PipeWait::Failed);
  (void)server.Write("late", 4, kGuardMs);
  m_client->Send("nothing", 7);
  EXPECT_TRUE(Log().WaitFor("Skipping Send, pipe is not connected."));
  EXPECT_EQ(Received(), "");

  ASSERT_EQ(server.Create(kPipeName), 0);
  m_client->Start();
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_connectedCalls == 2; }));
  ASSERT_EQ(server.Write("fresh", 5, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return !m_received.empty(); }));
  EXPECT_EQ(Received(), "fresh");
}

TEST_F(ClientPipeTest, StopWhileTheServerIsMissingReturns) {
  m_client->Start();
  ASSERT_TRUE(Log().WaitFor("Client Pipe creating failed with error: 2"));
  m_client->Stop();
  EXPECT_FALSE(m_client->IsConnected());
  EXPECT_EQ(m_connectedCalls, 0);
}

// The add-ins' pipes are message-mode pipes: each of the server's messages arrives as one block,
// however close together they were written, so an owner that takes only whole records loses none.
TEST_F(ClientPipeTest, AMessageModeClientGetsEveryMessageAsOneBlock) {
  MakeClient(PipeMode::Message);
  m_client->Start();
  PipeServer server(PipeMode::Message);
  ASSERT_EQ(server.Create(kPipeName), 0);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_connectedCalls == 1; }));
  char hello[16] = {};
  const PipeResult greeting = server.Read(hello, sizeof hello, kGuardMs);
  ASSERT_EQ(greeting.wait, PipeWait::Done);
  EXPECT_EQ(std::string(hello, greeting.bytes), "hello") << "the connected callback's write is one message";

  // Three records of 780 bytes written at once, then one longer than a read block.
  std::string records;
  for (char fill : {'a', 'b', 'c'}) {
    const std::string record(780, fill);
    ASSERT_EQ(server.Write(record.data(), record.size(), kGuardMs).wait, PipeWait::Done);
    records += record;
  }
  const std::string longer(2500, 'z');
  ASSERT_EQ(server.Write(longer.data(), longer.size(), kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_blockSizes.size() == 4; }));
  {
    std::lock_guard<std::mutex> lock(m_lock);
    EXPECT_EQ(m_blockSizes, (std::vector<int>{780, 780, 780, 2000}));
    EXPECT_EQ(m_received, records + std::string(2000, 'z'));
  }
  EXPECT_TRUE(Log().Contains("CClientPipe::Receive Client Pipe in Receive: message longer than the read block cut"));

  // Each of the owner's writes is one message too.
  const std::string record(780, 'r');
  m_client->Send(record.data(), static_cast<int>(record.size()));
  m_client->Send("two", 3);
  std::vector<char> buffer(4096);
  PipeResult read = server.Read(buffer.data(), buffer.size(), kGuardMs);
  ASSERT_EQ(read.wait, PipeWait::Done);
  EXPECT_EQ(std::string(buffer.data(), read.bytes), record);
  read = server.Read(buffer.data(), buffer.size(), kGuardMs);
  ASSERT_EQ(read.wait, PipeWait::Done);
  EXPECT_EQ(std::string(buffer.data(), read.bytes), "two");

  // The server goes and comes back: the client reconnects in message mode.
  server.Close();
  ASSERT_TRUE(Log().WaitFor("2 CClientPipe::Receive Client Pipe in Receive error: 109"));
  ASSERT_EQ(server.Create(kPipeName), 0);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_connectedCalls == 2; }));
  ASSERT_EQ(server.Write("again", 5, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(WaitUntil([this] { return m_blockSizes.size() == 5; }));
  EXPECT_EQ(m_blockSizes.back(), 5);
}

// A client of the other mode finds no pipe to talk to: the add-ins must open theirs in message mode.
TEST_F(ClientPipeTest, AByteModeClientCannotReachAMessageModeServer) {
  PipeServer server(PipeMode::Message);
  ASSERT_EQ(server.Create(kPipeName), 0);
  m_client->Start();
  ASSERT_TRUE(Log().WaitFor("2 CClientPipe::PipeConnect Client Pipe creating failed with error: "));
  EXPECT_EQ(server.WaitForClient(4 * kIntervalMs).wait, PipeWait::TimedOut);
  m_client->Stop();
  EXPECT_EQ(m_connectedCalls, 0);
}

// Run as root only: a server of another user that holds the pipe's name is refused and logged,
// and the owner never hears of a connection.
TEST_F(ClientPipeTest, AServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const std::string path = Velmora::Platform::PipePath(kPipeName);
  ASSERT_FALSE(path.empty());
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string scratch = folder.substr(0, folder.rfind('/'));
  // Only the peer check stands in the way: the other user may create its socket in the folder.
  ASSERT_EQ(::chmod(scratch.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(11);
    (void)!::write(ready[1], "r", 1);
    char byte = 0;
    (void)!::read(release[0], &byte, 1);  // until the parent is done
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  m_client->Start();
  EXPECT_TRUE(Log().WaitFor("2 CClientPipe::PipeConnect Client Pipe refused a server of another user, uid 65534"));
  EXPECT_TRUE(Log().WaitFor("2 CClientPipe::PipeConnect Client Pipe creating failed with error: 5"));
  m_client->Stop();
  EXPECT_EQ(m_connectedCalls, 0);
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
