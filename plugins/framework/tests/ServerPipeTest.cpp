#include "framework/ServerPipe.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeRuntime.h"
#include "foundation/Log.h"
#include "platform/Pipe.h"

namespace Velmora {
namespace {

using Platform::PipeClient;
namespace PipeError = Platform::PipeError;
using Platform::PipeWait;

const std::u16string kName = u"\\\\.\\pipe\\vlm_server_pipe_test";
constexpr int kGuardMs = 10000;
// Short waits keep the bounded loops quick; nothing here measures time.
constexpr PipeTimings kFast{20, 0};

class Messages {
 public:
  int Add(const std::uint8_t* bytes, int size) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    m_changed.notify_all();
    return 0;
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kGuardMs), [&] { return m_messages.size() >= count; });
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_messages;
};

class ServerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlm-serverpipe.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_root = pattern;
    ::setenv("VLM_RUN_DIR", (m_root + "/run").c_str(), 1);
    SetLogger(&FakeTrillo::LogLines::Sink);
    FakeTrillo::LogLines::Instance().Clear();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }

  // Connects a client, retrying while the server has not yet created its instance.
  static bool Connect(PipeClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client.Open(kName) == PipeError::kSuccess) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  static bool LogShows(const std::string& text) { return FakeTrillo::LogLines::Instance().WaitFor(text, kGuardMs); }
  // The log lines so far that hold `text`.
  static long LogCount(const std::string& text) {
    const auto lines = FakeTrillo::LogLines::Instance().Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  std::string m_root;
  Messages m_messages;
  int m_connectedCalls = 0;
};

TEST_F(ServerPipeTest, RecordsSentBackToBackArriveAsTwoMessagesOfTheirSizes) {
  CServerPipe pipe(kName, [this](const std::uint8_t* b, int s) { return m_messages.Add(b, s); }, [this] { ++m_connectedCalls; }, kFast);
  pipe.Start();
  PipeClient client;
  ASSERT_TRUE(Connect(client));
  const std::string first(780, '1');
  const std::string second(1172, '2');
  ASSERT_EQ(client.Write(first.data(), first.size(), kGuardMs).wait, PipeWait::Done);
  ASSERT_EQ(client.Write(second.data(), second.size(), kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(m_messages.WaitForCount(2));
  EXPECT_EQ(m_messages.All(), (std::vector<std::string>{first, second}));

  pipe.Send("answer", 6);
  std::vector<char> buffer(2000);
  const auto result = client.Read(buffer.data(), buffer.size(), kGuardMs);
  EXPECT_EQ(std::string(buffer.data(), result.bytes), "answer");
  EXPECT_TRUE(LogShows("4 CServerPipe::PipeCreateConnect Server pipe created, waiting for client... "));
  EXPECT_TRUE(LogShows("5 CServerPipe::Send Server Pipe in Send: WriteFile success!"));
  EXPECT_TRUE(LogShows("5 CServerPipe::Send Sending in pipe finished."));
  pipe.Stop();
  EXPECT_EQ(m_connectedCalls, 1);
}

TEST_F(ServerPipeTest, AFloodingClientLosesMessagesPastTheQueuesBoundWithOneLogLinePerBurst) {
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  CServerPipe pipe(kName,
                   [this, &gate](const std::uint8_t* b, int s) {
                     std::lock_guard<std::mutex> wait(gate);  // the first message waits for the test
                     return m_messages.Add(b, s);
                   },
                   nullptr, kFast);
  pipe.Start();
  PipeClient client;
  ASSERT_TRUE(Connect(client));
  const int sent = CServerPipe::kMaxQueuedMessages * 4;
  const std::string record(1000, 'r');
  for (int i = 0; i < sent; ++i) ASSERT_EQ(client.Write(record.data(), record.size(), kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(LogShows("Server Pipe in Receive: the client sends faster than its messages are handled; messages are dropped"));
  held.unlock();
  // The dispatcher catches up; the next message ends the burst.
  ASSERT_TRUE(m_messages.WaitForCount(CServerPipe::kMaxQueuedMessages));
  const std::string last = "last";
  bool delivered = false;
  int lastSent = 0;
  for (int i = 0; i < 100 && !delivered; ++i) {
    const std::size_t before = m_messages.All().size();
    ASSERT_EQ(client.Write(last.data(), last.size(), kGuardMs).wait, PipeWait::Done);
    ++lastSent;
    ASSERT_TRUE(m_messages.WaitForCount(before + 1));
    delivered = m_messages.All().back() == last;
  }
  ASSERT_TRUE(delivered);
  // Every message was either handled or counted as dropped, and each burst of drops logged one
  // line when it began and one when it ended: a handful of lines for thousands of messages. A
  // "last" written after the one that came through may still be on its way: waited for.
  std::size_t began = 0;
  std::size_t ended = 0;
  std::size_t dropped = 0;
  const auto count = [&] {
    began = ended = dropped = 0;
    for (const std::string& line : FakeTrillo::LogLines::Instance().Lines()) {
      if (line.find("messages are dropped") != std::string::npos) ++began;
      const std::size_t at = line.find("Server Pipe in Receive: ");
      if (line.find(" messages were dropped") != std::string::npos && at != std::string::npos) {
        ++ended;
        dropped += std::stoul(line.substr(at + 24));
      }
    }
    return m_messages.All().size() + dropped == static_cast<std::size_t>(sent + lastSent);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (!count() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(began, 1u);
  // How often the queue fills again while the dispatcher catches up depends on the machine; it is
  // a burst now and then, never a line per message.
  EXPECT_LE(began, 64u);
  EXPECT_EQ(began, ended);
  EXPECT_EQ(m_messages.All().size() + dropped, static_cast<std::size_t>(sent + lastSent));
  EXPECT_GT(dropped, 0u);
  pipe.Stop();
}

TEST_F(ServerPipeTest, StopWithoutAClientEndsTheThreadsAndCallsOnConnectedOnce) {
  CServerPipe pipe(kName, [this](const std::uint8_t* b, int s) { return m_messages.Add(b, s); }, [this] { ++m_connectedCalls; },
                   PipeTimings{kGuardMs, 0});
  pipe.Start();
  ASSERT_TRUE(LogShows("Server pipe created, waiting for client"));
  // The long wait is woken, not sat out: Stop returns long before the guard.
  const auto before = std::chrono::steady_clock::now();
  pipe.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kGuardMs));
  EXPECT_EQ(m_connectedCalls, 1);
  EXPECT_FALSE(FakeTrillo::LogLines::Instance().Contains("Receive error"));
  PipeClient client;
  EXPECT_EQ(client.Open(kName), PipeError::kFileNotFound);
}

TEST_F(ServerPipeTest, AfterTheClientLeavesNewClientsWaitForARestart) {
  CServerPipe* self = nullptr;
  CServerPipe pipe(kName,
                   [this, &self](const std::uint8_t* b, int s) {
                     // The add-in's restart request arrives on the dispatcher thread.
                     if (std::string(reinterpret_cast<const char*>(b), s) == "restart") self->RestartConnect();
                     return m_messages.Add(b, s);
                   },
                   [] {}, kFast);
  self = &pipe;
  pipe.Start();
  PipeClient first;
  ASSERT_TRUE(Connect(first));
  // Taken by the pipe, then it leaves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (!pipe.IsConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(pipe.IsConnected());
  first.Close();
  EXPECT_TRUE(LogShows("2 CServerPipe::Receive Server Pipe in Receive error: 109"));
  PipeClient second;
  EXPECT_EQ(second.Open(kName), PipeError::kFileNotFound);

  pipe.RestartConnect();
  ASSERT_TRUE(Connect(second));
  ASSERT_EQ(second.Write("restart", 7, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(m_messages.WaitForCount(1));
  // The restart ended the second client's connection and waits for a third.
  std::vector<char> buffer(16);
  EXPECT_EQ(second.Read(buffer.data(), buffer.size(), kGuardMs).error, PipeError::kBrokenPipe);
  PipeClient third;
  ASSERT_TRUE(Connect(third));
  ASSERT_EQ(third.Write("hello", 5, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(m_messages.WaitForCount(2));
  EXPECT_EQ(m_messages.All().back(), "hello");
  pipe.Stop();
}

TEST_F(ServerPipeTest, StartWhileRunningStartsOverAndSendWithoutClientIsLogged) {
  CServerPipe pipe(kName, [this](const std::uint8_t* b, int s) { return m_messages.Add(b, s); }, [] {}, kFast);
  pipe.Start();
  ASSERT_TRUE(LogShows("Server pipe created"));
  pipe.Send("lost", 4);
  EXPECT_TRUE(LogShows("2 CServerPipe::Send Server Pipe in Send: WriteFile failed with error: 536"));
  EXPECT_TRUE(LogShows("Server Pipe in Send: WriteFile numberBytesWritten different than size."));
  PipeClient client;
  ASSERT_TRUE(Connect(client));
  pipe.Start();
  std::vector<char> buffer(16);
  EXPECT_EQ(client.Read(buffer.data(), buffer.size(), kGuardMs).error, PipeError::kBrokenPipe);
  PipeClient again;
  ASSERT_TRUE(Connect(again));
  ASSERT_EQ(again.Write("x", 1, kGuardMs).wait, PipeWait::Done);
  EXPECT_TRUE(m_messages.WaitForCount(1));
}

TEST_F(ServerPipeTest, ASecondServerOfTheSameNameLogsThatItCannotCreateThePipe) {
  CServerPipe first(kName, [](const std::uint8_t*, int) { return 0; }, [] {}, kFast);
  CServerPipe second(kName, [](const std::uint8_t*, int) { return 0; }, [] {}, kFast);
  first.Start();
  ASSERT_TRUE(LogShows("Server pipe created"));
  second.Start();
  EXPECT_TRUE(LogShows("5 CServerPipe::PipeCreateConnect Server Pipe in PipeCreateConnect failed to create named pipe with error: 231"));
  second.Stop();
  first.Stop();
}

TEST_F(ServerPipeTest, AMessageLongerThanTheReadBufferIsDroppedAndTheNextArrives) {
  CServerPipe pipe(kName, [this](const std::uint8_t* b, int s) { return m_messages.Add(b, s); }, [] {}, kFast);
  pipe.Start();
  PipeClient client;
  ASSERT_TRUE(Connect(client));
  const std::string longer(2001, 'x');
  // A flood of them costs two log lines: when it begins, and its count when it is over.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(client.Write(longer.data(), longer.size(), kGuardMs).wait, PipeWait::Done);
  ASSERT_EQ(client.Write("ok", 2, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(m_messages.WaitForCount(1));
  EXPECT_EQ(m_messages.All(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(LogShows("Server Pipe in Receive: 50 messages longer than the read buffer were dropped"));
  EXPECT_EQ(LogCount("longer than the read buffer"), 2);
  pipe.Stop();
}

// A client that stops reading: the send that finds no room within its time-out drops it, the owner
// hears that it left (after its messages) and may listen again; no later send waits for it.
TEST_F(ServerPipeTest, AClientThatStopsReadingIsDroppedAfterOneTimedOutSend) {
  std::atomic<int> left{0};
  CServerPipe pipe(kName, [this](const std::uint8_t* b, int s) { return m_messages.Add(b, s); }, [] {}, kFast);
  pipe.OnClientLeft([&] {
    pipe.RestartConnect();
    ++left;
    m_messages.Add(reinterpret_cast<const std::uint8_t*>("left"), 4);
  });
  pipe.Start();
  PipeClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_EQ(client.Write("hello", 5, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(m_messages.WaitForCount(1));
  const std::string record(1000, 's');
  int sent = 0;
  while (sent < 100000 && !FakeTrillo::LogLines::Instance().Contains("it is dropped")) {
    pipe.Send(record.data(), static_cast<int>(record.size()));
    ++sent;
  }
  ASSERT_TRUE(LogShows("2 CServerPipe::Send Server Pipe in Send: WriteFile failed with error: 258"));
  ASSERT_TRUE(LogShows("2 CServerPipe::Send Server Pipe in Send: the client does not read its messages; it is dropped"));
  ASSERT_TRUE(m_messages.WaitForCount(2));
  EXPECT_EQ(m_messages.All(), (std::vector<std::string>{"hello", "left"}));
  EXPECT_EQ(left, 1);
  // The next send finds no client (the new instance may still be on its way) instead of waiting for
  // the old one.
  const auto failedBefore = LogCount("WriteFile failed with error: ");
  pipe.Send(record.data(), static_cast<int>(record.size()));
  EXPECT_EQ(LogCount("WriteFile failed with error: "), failedBefore + 1);
  EXPECT_EQ(LogCount("error: 258"), 1);
  // The owner listens again: a new client is served.
  PipeClient again;
  ASSERT_TRUE(Connect(again));
  ASSERT_EQ(again.Write("back", 4, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(m_messages.WaitForCount(3));
  EXPECT_EQ(m_messages.All().back(), "back");
  again.Close();
  ASSERT_TRUE(m_messages.WaitForCount(4));
  EXPECT_EQ(left, 2) << "a client that closes its end has left too";
  pipe.Stop();
  EXPECT_EQ(left, 2) << "the owner's own stop is no client leaving";
}

// Another user who keeps connecting costs two log lines, however often: when the refusals begin,
// and their count once the owner's client is taken.
TEST_F(ServerPipeTest, RefusedClientsOfAnotherUserAreLoggedOncePerBurst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kOtherUid = 65534;
  constexpr int kAttempts = 20;
  CServerPipe pipe(kName, [this](const std::uint8_t* b, int s) { return m_messages.Add(b, s); }, [] {}, kFast);
  pipe.Start();
  ASSERT_TRUE(LogShows("Server pipe created"));
  // The second user may reach the socket, so that only the peer check stands in the way.
  const std::string path = Platform::PipePath(kName);
  ASSERT_EQ(::chmod(m_root.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((m_root + "/run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

  const pid_t intruder = fork();
  ASSERT_GE(intruder, 0);
  if (intruder == 0) {
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) _exit(10);
    for (int i = 0; i < kAttempts; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(11);
      char byte = 0;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      ::close(fd);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(intruder, &status, 0), intruder);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(::chmod((m_root + "/run").c_str(), 0700), 0);

  PipeClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_EQ(client.Write("mine", 4, kGuardMs).wait, PipeWait::Done);
  ASSERT_TRUE(m_messages.WaitForCount(1));
  EXPECT_TRUE(LogShows("2 CServerPipe::PipeCreateConnect Server Pipe refused 20 clients of another user"));
  EXPECT_EQ(LogCount("refused a client of another user"), 1);
  pipe.Stop();
}

}  // namespace
}  // namespace Velmora
