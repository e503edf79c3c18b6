/*
 * Drives both ends of a named pipe built on Unix domain sockets, mostly on threads of one process
 * and, for the checks of the peer's user, with a forked child. The fixture points VLM_RUN_DIR at a
 * fresh scratch folder, so the sockets and locks of one test never meet those of another. The
 * usual path is Create, Open, WaitForClient and then reads and writes in either direction. Waits,
 * reads and writes report how the wait ended, an error and a byte count separately, and the tests
 * check whichever of these matters. Once a client is taken the name is withdrawn until the server
 * calls Create again.
 */
#include "platform/Pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ForkedChild.h"
#include "ScratchFolder.h"

namespace Velmora::Platform {
namespace {

using Testing::Channel;
using Testing::ForkedChild;

// With the escapes resolved this is \\.\pipe\vlm_test_pipe; what follows the pipe prefix becomes
// the socket's file name.
const std::u16string kName = u"\\\\.\\pipe\\vlm_test_pipe";
constexpr int kGuardMs = 10000;  // only keeps a broken test from hanging
// Used as a group id too, so the child gives up both its user and its group.
constexpr uid_t kOtherUid = 65534;

// The structure starts zeroed and at most one byte less than sun_path holds is copied, so the path
// stays zero-terminated. Anything longer is cut, which is why the run folder's path has to be
// short.
sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

class PipeTest : public ::testing::Test {
 protected:
  // Has to happen before the first Create or Open, since the run folder is found through this
  // variable. The folder itself need not exist yet; Create makes it.
  void SetUp() override { m_environment.Set("VLM_RUN_DIR", m_scratch / "run"); }

  std::string RunDir() const { return m_scratch / "run"; }

  // A connected pair in `mode`.
  void Connect(PipeServer& server, PipeClient& client) {
    // Open succeeds while nobody is waiting, because the connection is queued; that lets one
    // thread do all three steps in this order. A failing ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
    ASSERT_EQ(client.Open(kName), PipeError::kSuccess);
    ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  }

  // Takes result.bytes characters instead of reading up to a zero, so the rest of a longer message
  // from an earlier read in the same buffer does not show.
  static std::string Text(const std::vector<char>& buffer, const PipeResult& result) {
    return std::string(buffer.data(), result.bytes);
  }

  // Members are destroyed in reverse order, so the environment object goes before the folder its
  // variable points into.
  Testing::ScratchFolder m_scratch;
  Testing::ScopedEnvironment m_environment;
};

TEST_F(PipeTest, PipeNamesMapToSocketsInTheRunFolder) {
  EXPECT_EQ(PipePath(kName), RunDir() + "/vlm_test_pipe");
  // U+00E9 becomes the two UTF-8 bytes C3 A9. The second hex escape ends before the l, which is no
  // hex digit.
  EXPECT_EQ(PipePath(u"\\\\.\\pipe\\AvayaCSDK-ad\u00e9le"), RunDir() + "/AvayaCSDK-ad\xc3\xa9le");
  // In order: nothing, no prefix, a prefix without a name, another host, a step to the parent
  // folder, a slash, a second backslash, and 200 characters, more than the 108 bytes Linux has for
  // a socket path.
  const std::vector<std::u16string> bad{u"", u"vlm_test_pipe", u"\\\\.\\pipe\\", u"\\\\host\\pipe\\x",
                                        u"\\\\.\\pipe\\..", u"\\\\.\\pipe\\a/b", u"\\\\.\\pipe\\a\\b",
                                        u"\\\\.\\pipe\\" + std::u16string(200, u'x')};
  for (const auto& name : bad) {
    // A UTF-16 string cannot be streamed into the message, so its length tells which name failed.
    EXPECT_EQ(PipePath(name), "") << name.size();
    PipeServer server;
    EXPECT_EQ(server.Create(name), PipeError::kInvalidName);
  }
}

TEST_F(PipeTest, MessagesKeepTheirBoundariesBothWays) {
  PipeServer server;
  PipeClient client;
  Connect(server, client);
  struct stat info {};
  ASSERT_EQ(::stat((RunDir() + "/vlm_test_pipe.lock").c_str(), &info), 0);

  // Both messages are written before the first read and together fit the buffer: 780 + 1172 = 1952
  // of 2000 bytes. A stream could hand over all 1952 at once, so getting exactly 780 and then 1172
  // shows that reads do not join messages.
  const std::string first(780, 'a');
  const std::string second(1172, 'b');
  ASSERT_EQ(client.Write(first.data(), first.size(), kGuardMs).bytes, first.size());
  ASSERT_EQ(client.Write(second.data(), second.size(), kGuardMs).bytes, second.size());
  std::vector<char> buffer(2000);
  PipeResult result = server.Read(buffer.data(), buffer.size(), kGuardMs);
  ASSERT_EQ(result.wait, PipeWait::Done);
  EXPECT_EQ(Text(buffer, result), first);
  result = server.Read(buffer.data(), buffer.size(), kGuardMs);
  EXPECT_EQ(Text(buffer, result), second);

  // The same in the other direction; a joined read would give "xyz".
  ASSERT_EQ(server.Write("xy", 2, kGuardMs).wait, PipeWait::Done);
  ASSERT_EQ(server.Write("z", 1, kGuardMs).wait, PipeWait::Done);
  result = client.Read(buffer.data(), buffer.size(), kGuardMs);
  EXPECT_EQ(Text(buffer, result), "xy");
  result = client.Read(buffer.data(), buffer.size(), kGuardMs);
  EXPECT_EQ(Text(buffer, result), "z");
}

TEST_F(PipeTest, AMessageLongerThanTheBufferGivesMoreDataAndTheNextArrivesWhole) {
  PipeServer server;
  PipeClient client;
  Connect(server, client);
  // One byte more than the buffer takes. The first read delivers 2000 bytes and the last L is
  // dropped, not kept for the second read, which starts with the next message.
  const std::string longer(2001, 'L');
  ASSERT_EQ(client.Write(longer.data(), longer.size(), kGuardMs).wait, PipeWait::Done);
  ASSERT_EQ(client.Write("next", 4, kGuardMs).wait, PipeWait::Done);
  std::vector<char> buffer(2000);
  PipeResult result = server.Read(buffer.data(), buffer.size(), kGuardMs);
  // The wait counts as Done although the message was cut, so a caller has to look at the error as
  // well to notice the loss.
  EXPECT_EQ(result.wait, PipeWait::Done);
  EXPECT_EQ(result.error, PipeError::kMoreData);
  EXPECT_EQ(result.bytes, 2000u);
  result = server.Read(buffer.data(), buffer.size(), kGuardMs);
  EXPECT_EQ(result.error, PipeError::kSuccess);
  EXPECT_EQ(Text(buffer, result), "next");
}

TEST_F(PipeTest, ByteModeIsAStream) {
  // The mode is given to both ends; the other tests rely on message mode being the default.
  PipeServer server(PipeMode::Byte);
  PipeClient client(PipeMode::Byte);
  Connect(server, client);
  ASSERT_EQ(client.Write("abc", 3, kGuardMs).wait, PipeWait::Done);
  ASSERT_EQ(client.Write("def", 3, kGuardMs).wait, PipeWait::Done);
  std::string received;
  // Four bytes are fewer than the six written, so at least two reads are needed and one may run
  // across the border between the writes. The loop counts bytes and not reads, since a stream may
  // split anywhere: "abcd" and "ef" is as good as "abc" and "def".
  std::vector<char> buffer(4);
  while (received.size() < 6) {
    const PipeResult result = server.Read(buffer.data(), buffer.size(), kGuardMs);
    ASSERT_EQ(result.wait, PipeWait::Done);
    ASSERT_LE(result.bytes, 4u);
    received += Text(buffer, result);
  }
  EXPECT_EQ(received, "abcdef");
  client.Close();
  // All six bytes have been read, so nothing is left to deliver before the end of the connection
  // is reported.
  EXPECT_EQ(server.Read(buffer.data(), buffer.size(), kGuardMs).error, PipeError::kBrokenPipe);
}

TEST_F(PipeTest, OneServerHoldsANameAtATime) {
  PipeServer first;
  PipeServer second;
  ASSERT_EQ(first.Create(kName), PipeError::kSuccess);
  // The refused Create must not disturb the holder: the client below still reaches the first
  // server.
  EXPECT_EQ(second.Create(kName), PipeError::kPipeBusy);
  // Still busy while the first is connected and no longer listed.
  PipeClient client;
  ASSERT_EQ(client.Open(kName), PipeError::kSuccess);
  ASSERT_EQ(first.WaitForClient(kGuardMs).wait, PipeWait::Done);
  EXPECT_EQ(second.Create(kName), PipeError::kPipeBusy);
  first.Close();
  // An object whose Create failed can try again, and succeeds as soon as the name is given up.
  EXPECT_EQ(second.Create(kName), PipeError::kSuccess);
}

TEST_F(PipeTest, ASocketLeftByAServerThatIsGoneIsReplaced) {
  PipeServer probe;
  ASSERT_EQ(probe.Create(kName), PipeError::kSuccess);  // makes the run folder
  probe.Close();
  // A crashed server leaves its socket file but no lock.
  const std::string path = RunDir() + "/vlm_test_pipe";
  // Binding creates the socket file and closing the descriptor does not remove it, so what remains
  // is a file nobody listens on.
  const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const sockaddr_un address = SocketAddress(path);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  PipeClient client;
  // To a client, a socket file without a listener is the same as no pipe at all.
  EXPECT_EQ(client.Open(kName), PipeError::kFileNotFound);
  PipeServer server;
  // Binding to an existing path fails, so Create has to clear the dead file away first.
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  EXPECT_EQ(client.Open(kName), PipeError::kSuccess);
}

TEST_F(PipeTest, OneClientPerInstanceUntilTheServerCreatesItAgain) {
  PipeServer server;
  PipeClient first;
  Connect(server, first);
  PipeClient second;
  // The first client has been taken and the name withdrawn, so the second is told at once instead
  // of being queued.
  EXPECT_EQ(second.Open(kName), PipeError::kFileNotFound);

  first.Close();
  std::vector<char> buffer(2000);
  EXPECT_EQ(server.Read(buffer.data(), buffer.size(), kGuardMs).error, PipeError::kBrokenPipe);
  EXPECT_EQ(second.Open(kName), PipeError::kFileNotFound) << "a client that left does not free the instance";

  // Create is what lists the name again; the test with many clients calls it on a connected server
  // without this Close.
  server.Close();
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  ASSERT_EQ(second.Open(kName), PipeError::kSuccess);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  ASSERT_EQ(second.Write("again", 5, kGuardMs).wait, PipeWait::Done);
  const PipeResult result = server.Read(buffer.data(), buffer.size(), kGuardMs);
  EXPECT_EQ(Text(buffer, result), "again");
}

TEST_F(PipeTest, AClientThatConnectedBeforeTheWaitIsTakenAtOnce) {
  PipeServer server;
  PipeClient client;
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  ASSERT_EQ(client.Open(kName), PipeError::kSuccess);
  // A time-out of 0 looks once without waiting, so Done means the queued connection was found
  // immediately.
  EXPECT_EQ(server.WaitForClient(0).wait, PipeWait::Done);
}

TEST_F(PipeTest, AWriteToAClientNotYetTakenWaitsForIt) {
  PipeServer server;
  PipeClient client;
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  ASSERT_EQ(client.Open(kName), PipeError::kSuccess);
  // A client has connected but has not been taken. Write must wait for the other thread to take
  // it, not fail with kPipeListening as it does when no client is there. Either thread may get
  // going first and the result has to be the same.
  auto writing = std::async(std::launch::async, [&server] { return server.Write("early", 5, kGuardMs); });
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  EXPECT_EQ(writing.get().wait, PipeWait::Done);
  std::vector<char> buffer(16);
  EXPECT_EQ(Text(buffer, client.Read(buffer.data(), buffer.size(), kGuardMs)), "early");
}

TEST_F(PipeTest, WaitsEndAtTheirTimeOutOrWhenCancelled) {
  PipeServer server;
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  EXPECT_EQ(server.WaitForClient(20).wait, PipeWait::TimedOut);

  // A wait without time-out on one thread, woken from another.
  PipeResult woken;
  // A time-out of -1 waits without end, so a lost cancel would hang the join. Cancel may well run
  // before the waiter has begun to wait; since it stays in force until ResetCancel, both orders
  // end in Cancelled. The result is read after the join, so it needs no lock.
  std::thread waiter([&] { woken = server.WaitForClient(-1); });
  server.Cancel();
  waiter.join();
  EXPECT_EQ(woken.wait, PipeWait::Cancelled);
  EXPECT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Cancelled) << "a cancel holds until it is reset";
  server.ResetCancel();

  PipeClient client;
  ASSERT_EQ(client.Open(kName), PipeError::kSuccess);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  std::vector<char> buffer(2000);
  // The client is connected but silent; running out of time must leave the connection usable for
  // the reads that follow.
  EXPECT_EQ(server.Read(buffer.data(), buffer.size(), 20).wait, PipeWait::TimedOut);
  // The same cancel also has to end a read without time-out, again whether it comes before or
  // during the wait.
  std::thread reader([&] { woken = server.Read(buffer.data(), buffer.size(), -1); });
  server.Cancel();
  reader.join();
  EXPECT_EQ(woken.wait, PipeWait::Cancelled);
  server.ResetCancel();
  // The connection survives a cancelled read.
  ASSERT_EQ(client.Write("still", 5, kGuardMs).wait, PipeWait::Done);
  EXPECT_EQ(Text(buffer, server.Read(buffer.data(), buffer.size(), kGuardMs)), "still");
}

// The errors follow the server's state: never created gives kInvalidHandle, created without a
// client kPipeListening, and a client that has left kNoData. A read in that last state gives
// kBrokenPipe instead.
TEST_F(PipeTest, WritesReportWhyNothingWasDelivered) {
  PipeServer server;
  EXPECT_EQ(server.Write("x", 1, kGuardMs).error, PipeError::kInvalidHandle);
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  EXPECT_EQ(server.Write("x", 1, kGuardMs).error, PipeError::kPipeListening);
  PipeClient client;
  ASSERT_EQ(client.Open(kName), PipeError::kSuccess);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  client.Close();
  EXPECT_EQ(server.Write("x", 1, kGuardMs).error, PipeError::kNoData);
  server.Close();
  EXPECT_EQ(client.Open(kName), PipeError::kFileNotFound);
}

TEST_F(PipeTest, ClosingOnAnotherThreadEndsAReadWithBrokenPipe) {
  PipeServer server;
  PipeClient client;
  Connect(server, client);
  PipeResult result;
  std::vector<char> buffer(2000);
  // The server may close before or during the read, and both must give the same error. A time-out
  // here would mean that the close went unnoticed.
  std::thread reader([&] { result = client.Read(buffer.data(), buffer.size(), kGuardMs); });
  server.Close();
  reader.join();
  EXPECT_EQ(result.wait, PipeWait::Failed);
  EXPECT_EQ(result.error, PipeError::kBrokenPipe);
}

TEST_F(PipeTest, AClientThatLeftBeforeItWasTakenGivesWayToTheNext) {
  PipeServer server;
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  PipeClient gone;
  ASSERT_EQ(gone.Open(kName), PipeError::kSuccess);
  gone.Close();
  // The queue holds the client that left: the next is told so at once, not queued behind it to
  // be cut off when the server takes the first and withdraws the name.
  PipeClient next;
  EXPECT_EQ(next.Open(kName), PipeError::kPipeBusy);
  // This call also removes the dead connection from the queue, which is why the next client's
  // second Open succeeds where the first was told busy.
  EXPECT_EQ(server.WaitForClient(0).wait, PipeWait::TimedOut) << "the client that left is not taken";
  EXPECT_FALSE(server.IsConnected());
  ASSERT_EQ(next.Open(kName), PipeError::kSuccess);
  ASSERT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  ASSERT_EQ(next.Write("served", 6, kGuardMs).wait, PipeWait::Done);
  std::vector<char> buffer(16);
  EXPECT_EQ(Text(buffer, server.Read(buffer.data(), buffer.size(), kGuardMs)), "served");
}

// Clients keep connecting while the server takes one per instance and creates the instance anew
// when it leaves: a client whose Open succeeded is always answered; the others are told busy or
// not found at once.
TEST_F(PipeTest, EveryClientIsServedOrRefusedWhenItConnects) {
  constexpr int kClients = 4;
  constexpr int kRoundsEach = 25;
  PipeServer server;
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  std::atomic<int> served{0};
  std::thread serving([&] {
    std::vector<char> buffer(64);
    while (served < kClients * kRoundsEach) {
      // Leaves the thread when the guard time runs out or the main thread cancels.
      if (server.WaitForClient(kGuardMs).wait != PipeWait::Done) return;
      const PipeResult request = server.Read(buffer.data(), buffer.size(), kGuardMs);
      if (request.wait == PipeWait::Done) {
        server.Write(buffer.data(), request.bytes, kGuardMs);
        ++served;
        // The result does not matter. The read holds this instance open so that Create does not
        // drop the connection while the client is still fetching its echo.
        server.Read(buffer.data(), buffer.size(), kGuardMs);  // until the client leaves
      }
      if (server.Create(kName) != PipeError::kSuccess) return;  // the next instance
    }
  });
  std::atomic<int> cutOff{0};
  std::atomic<int> otherErrors{0};
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      std::vector<char> buffer(64);
      // The loop head does not advance the round: a refused or cut-off client tries the same one
      // again, so each thread needs 25 correct answers to finish.
      for (int round = 0; round < kRoundsEach;) {
        PipeClient client;
        const int opened = client.Open(kName);
        // Busy means another client is queued; not found is the gap between taking one client and
        // creating the next instance. Neither counts as a failure.
        if (opened == PipeError::kPipeBusy || opened == PipeError::kFileNotFound) {
          std::this_thread::yield();
          continue;
        }
        if (opened != PipeError::kSuccess) {
          ++otherErrors;
          return;
        }
        // Unique for each client and round, such as "2/17", so an answer meant for another client
        // would be noticed.
        const std::string request = std::to_string(id) + "/" + std::to_string(round);
        const PipeResult sent = client.Write(request.data(), request.size(), kGuardMs);
        const PipeResult answer = client.Read(buffer.data(), buffer.size(), kGuardMs);
        if (sent.wait != PipeWait::Done || answer.wait != PipeWait::Done || Text(buffer, answer) != request) {
          ++cutOff;
          // The count is shared, so once it passes 3 every client leaves at its next failure and a
          // broken run ends soon.
          if (cutOff > 3) return;
          continue;
        }
        ++round;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // After 4 * 25 = 100 served requests the server thread ends by itself. The cancel is for clients
  // that gave up early, when it would sit in its wait until the guard time is over.
  server.Cancel();
  serving.join();
  EXPECT_EQ(cutOff, 0) << "clients connected and then cut off without an answer";
  EXPECT_EQ(otherErrors, 0);
  EXPECT_EQ(served, kClients * kRoundsEach);
}

// ---- peers of another user (run as root only) ----

// Lets a second user reach the socket at all, so that only the peer check stands in the way.
void OpenTheWayFor(const std::string& scratch, const std::string& run, mode_t runMode) {
  // Mode 0711 lets others pass through the folder without listing it. For the run folder the
  // caller chooses: 0711 is enough to connect to a known path, 0777 is needed to create a socket
  // there.
  ASSERT_EQ(::chmod(scratch.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(run.c_str(), runMode), 0);
}

// The group has to change first, because after setuid the process has no right to change it. The
// 10 is the children's exit code for this failure.
int BecomeOtherUser() { return ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0 ? 0 : 10; }


TEST_F(PipeTest, AServerDropsAClientOfAnotherUserAndKeepsWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  PipeServer server;
  ASSERT_EQ(server.Create(kName), PipeError::kSuccess);
  const std::string path = RunDir() + "/vlm_test_pipe";
  OpenTheWayFor(m_scratch.Path(), RunDir(), 0711);
  // On Linux, connecting to a socket needs write permission on its file.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  // The exit code tells how far the child got: 10 could not change user, 11 could not connect, 12
  // got something other than a hang-up, 0 was dropped as expected.
  ForkedChild intruder([&path](const Channel& channel) {
    if (BecomeOtherUser() != 0) return 10;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un address = SocketAddress(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 11;
    (void)!::send(fd, "ring", 4, MSG_NOSIGNAL);
    char byte = 0;
    // The server hangs up without a word (a reset when it left the record unread).
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 12;
  });
  ASSERT_TRUE(intruder.Started());
  const PipeResult refused = server.WaitForClient(kGuardMs);
  EXPECT_EQ(refused.wait, PipeWait::Refused);
  // The peer's identity is still available after its connection has been dropped.
  EXPECT_EQ(server.LastRefusedPeer().uid, kOtherUid);
  EXPECT_EQ(server.LastRefusedPeer().pid, intruder.Pid());
  EXPECT_EQ(intruder.ExitCode(), 0);
  EXPECT_FALSE(server.IsConnected());

  ASSERT_EQ(::chmod(RunDir().c_str(), 0700), 0);
  PipeClient client;
  ASSERT_EQ(client.Open(kName), PipeError::kSuccess) << "the instance still waits for its own user";
  EXPECT_EQ(server.WaitForClient(kGuardMs).wait, PipeWait::Done);
}

TEST_F(PipeTest, AClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  PipeServer probe;
  ASSERT_EQ(probe.Create(kName), PipeError::kSuccess);  // makes the run folder
  probe.Close();
  OpenTheWayFor(m_scratch.Path(), RunDir(), 0777);
  const std::string path = RunDir() + "/vlm_test_pipe";

  ForkedChild squatter([&path](const Channel& channel) {
    if (BecomeOtherUser() != 0) return 10;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un address = SocketAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) return 11;
    // Tells the parent that the socket is listening; without this the client could come too early
    // and report a missing pipe.
    channel.Send('r');
    channel.Receive();  // until the parent is done
    return 0;
  });
  ASSERT_TRUE(squatter.Started());
  ASSERT_EQ(squatter.Talk().Receive(), 'r');
  // The folder is private again before Open, so a refusal cannot be put down to a folder that
  // anyone may write to.
  ASSERT_EQ(::chmod(RunDir().c_str(), 0700), 0);

  PipeClient client;
  EXPECT_EQ(client.Open(kName), PipeError::kAccessDenied);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_EQ(client.LastRefusedPeer().uid, kOtherUid);
  // The child sits in its Receive until this byte arrives, so it has to be sent before the exit
  // code is asked for.
  squatter.Talk().Send('q');
  EXPECT_EQ(squatter.ExitCode(), 0);
}

}  // namespace
}  // namespace Velmora::Platform
