/*
 * Exercises registered message numbers, broadcasts between processes and the queue inside one
 * process. The broadcast tests with children fork them to listen through their own MessageQueue,
 * and a channel of single bytes keeps both sides in step. The fixture points the run folder and
 * session id at values of its own through the environment, which forked children inherit, so a
 * broadcast reaches just the listeners a test has set up. The queue tests post work from one or
 * several threads and end Run with Quit.
 */
#include "platform/WindowMessages.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "ForkedChild.h"
#include "ScratchFolder.h"

namespace Velmora::Platform {
namespace {

using Testing::Channel;
using Testing::ForkedChild;

constexpr std::u16string_view kBringToFront = u"{377AD93E-4064-4362-96E0-DB9DEB2704D5}";

class WindowMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // own folder.
    ASSERT_FALSE(m_scratch.Path().empty());
    m_environment.Set("VLM_RUN_DIR", m_scratch / "run");
    m_environment.Set("XDG_SESSION_ID", "t1");
  }

  // A missing folder yields an empty list, because the error_code overload gives an end iterator
  // instead of throwing. The path ends in the session id from SetUp, so listeners of other
  // sessions are not counted.
  std::vector<std::string> ListenerFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_scratch / "run/messages/t1", error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  Testing::ScratchFolder m_scratch;
  Testing::ScopedEnvironment m_environment;
};

// Everything already in the context's sockets and queues is dispatched; nothing is waited for.
void DispatchPending(GMainContext* context) {
  // FALSE makes an iteration return without blocking, and the loop ends at the first one that had
  // nothing to dispatch.
  while (g_main_context_iteration(context, FALSE)) {
  }
}

TEST_F(WindowMessages, ANameHasOneNumberInEveryProcess) {
  const std::uint32_t number = RegisterWindowMessage(kBringToFront);
  // Registered names get numbers from 0xC000 to 0xFFFF, the range Windows uses for them; 0 is the
  // answer for an empty name.
  EXPECT_GE(number, 0xC000u);
  EXPECT_LE(number, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessage(u"{377ad93e-4064-4362-96e0-db9deb2704d5}"), number);
  EXPECT_NE(RegisterWindowMessage(u"Velmora.OtherMessage"), number);
  EXPECT_EQ(RegisterWindowMessage(u""), 0u);

  ForkedChild other([](const Channel& talk) {
    const std::uint32_t theirs = RegisterWindowMessage(kBringToFront);
    // The channel carries one byte at a time, so a number such as 0xC123 goes over as 0xC1, then
    // 0x23.
    talk.Send(static_cast<char>(theirs >> 8));
    talk.Send(static_cast<char>(theirs & 0xFF));
    return 0;
  });
  // Two statements fix the order of the reads; inside one expression they could run in either
  // order and swap the halves.
  const int high = other.Talk().Receive();
  const int low = other.Talk().Receive();
  EXPECT_EQ(static_cast<std::uint32_t>(high << 8 | low), number);
}

TEST_F(WindowMessages, BroadcastReachesTheListenersOfTheSameUserAndSessionOnly) {
  const std::uint32_t message = RegisterWindowMessage(kBringToFront);
  // A listener in a child: says 'r' when listening; on 'c' takes what arrived and answers with
  // the number of matching messages.
  auto listener = [message](const char* session) {
    return [message, session](const Channel& talk) {
      // Set before the queue exists, so that the child listens under this id and not under the
      // inherited t1.
      setenv("XDG_SESSION_ID", session, 1);
      GMainContext* context = g_main_context_new();
      int received = 0;
      {
        // The inner block destroys the queue before the context it was built on is released.
        MessageQueue queue(context);
        queue.SetMessageHandler([&](const WindowMessage& m) {
          // A full match adds 1 and anything else 0; the -3 also shows that a negative lParam
          // keeps its sign on the way.
          received += m.message == message && m.wParam == 7 && m.lParam == -3;
        });
        if (!queue.ListenForBroadcasts()) return 2;
        talk.Send('r');
        if (talk.Receive() != 'c') return 3;
        DispatchPending(context);
      }
      g_main_context_unref(context);
      talk.Send(static_cast<char>('0' + received));
      return 0;
    };
  };
  ForkedChild sameSession(listener("t1"));
  ForkedChild otherSession(listener("t2"));
  // Both children must be listening before the broadcast. Otherwise the first could miss it, and
  // the 0 from the second would prove nothing about sessions.
  ASSERT_EQ(sameSession.Talk().Receive(), 'r');
  ASSERT_EQ(otherSession.Talk().Receive(), 'r');

  GMainContext* context = g_main_context_new();
  int ownReceived = 0;
  {
    MessageQueue own(context);
    own.SetMessageHandler([&](const WindowMessage& m) { ownReceived += m.message == message; });
    ASSERT_TRUE(own.ListenForBroadcasts());

    // The datagrams are in the receivers' sockets when the broadcast returns.
    ASSERT_TRUE(BroadcastMessage(message, 7, -3));
    sameSession.Talk().Send('c');
    otherSession.Talk().Send('c');
    EXPECT_EQ(sameSession.Talk().Receive(), '1');
    EXPECT_EQ(otherSession.Talk().Receive(), '0');
    DispatchPending(context);
    EXPECT_EQ(ownReceived, 1);  // the sender's own windows get it too
  }
  g_main_context_unref(context);
}

TEST_F(WindowMessages, BroadcastWithoutListenersDoesNothingAndClearsWhatDeadListenersLeft) {
  const std::uint32_t message = RegisterWindowMessage(kBringToFront);
  EXPECT_TRUE(BroadcastMessage(message));
  // Flipping the lowest bit keeps the number within 0xC000 to 0xFFFF, so its range is not what
  // makes it fail.
  EXPECT_FALSE(BroadcastMessage(message ^ 1));  // never registered here

  ForkedChild listener([](const Channel& talk) {
    MessageQueue queue(g_main_context_new());
    if (!queue.ListenForBroadcasts()) return 2;
    talk.Send('r');
    talk.Receive();
    return 0;
  });
  ASSERT_EQ(listener.Talk().Receive(), 'r');
  // SIGKILL lets no destructor run, so the listener's file stays behind; Wait then makes sure that
  // the process is gone before the broadcast.
  listener.Kill(SIGKILL);
  listener.Wait();
  ASSERT_EQ(ListenerFiles().size(), 1u);
  EXPECT_TRUE(BroadcastMessage(message));
  EXPECT_TRUE(ListenerFiles().empty());
}

TEST_F(WindowMessages, ARunFolderWithAPathTooLongForASocketAddressStillWorks) {
  // This one folder name has 124 characters, already more than the 108 bytes that a Unix socket
  // address holds on Linux.
  const std::string longRun = m_scratch / ("run-" + std::string(120, 'x'));
  m_environment.Set("VLM_RUN_DIR", longRun);
  const std::uint32_t message = RegisterWindowMessage(kBringToFront);
  GMainContext* context = g_main_context_new();
  int received = 0;
  {
    MessageQueue queue(context);
    queue.SetMessageHandler([&](const WindowMessage& m) { received += m.message == message; });
    ASSERT_TRUE(queue.ListenForBroadcasts());
    ASSERT_TRUE(BroadcastMessage(message));
    DispatchPending(context);
  }
  g_main_context_unref(context);
  EXPECT_EQ(received, 1);
}

TEST_F(WindowMessages, PostsFromSeveralThreadsRunInOrderOnTheQueueThread) {
  MessageQueue queue;
  constexpr int kThreads = 4;
  constexpr int kPosts = 250;
  // One row per poster, sized before the threads start. The rows and ran need no lock because the
  // tasks run on the queue thread; offThread is atomic for the case where that fails.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offThread{0};
  int ran = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t]() {
      for (int i = 0; i < kPosts; ++i) {
        queue.Post([&, t, i]() {
          if (!queue.OnQueueThread()) ++offThread;
          seen[t].push_back(i);
          // The last of the 4 * 250 = 1000 tasks ends Run, so no post can be left behind,
          // whichever thread finishes last.
          if (++ran == kThreads * kPosts) queue.Quit();
        });
      }
    });
  }
  queue.Run();
  for (auto& poster : posters) poster.join();

  EXPECT_EQ(offThread, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
    // Order is promised within each poster only; how the four threads interleave is left open.
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(WindowMessages, MessagesAndTasksShareOneOrderAndMessagesOwnTheirText) {
  MessageQueue queue;
  std::vector<std::string> order;
  queue.SetMessageHandler([&](const WindowMessage& m) { order.push_back(std::to_string(m.message) + ":" + m.text); });
  std::string title = "Velmora Pivra Software Setup";
  queue.Post([&]() { order.push_back("A"); });
  queue.PostMessage(WindowMessage{1243, 0, 0, title});
  // The queued message must keep the text it was posted with, whatever happens to the source
  // string.
  title = "changed after posting";
  queue.Post([&]() { order.push_back("B"); });
  queue.PostMessage(WindowMessage{1242, 0, 0, {}});
  // Posted, not called: a Quit made before Run would end that run at once, while this one takes
  // its turn behind the four entries above.
  queue.Post([&]() { queue.Quit(); });
  queue.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "1243:Velmora Pivra Software Setup", "B", "1242:"}));
}

TEST_F(WindowMessages, QuitBeforeRunEndsTheNextRunOnly) {
  MessageQueue queue;
  queue.Quit();
  queue.Run();  // returns at once
  bool ran = false;
  queue.Post([&]() {
    ran = true;
    queue.Quit();
  });
  // The early Quit was used up by the first Run. If it still counted, this run would end before
  // the task and leave ran false.
  queue.Run();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace Velmora::Platform
