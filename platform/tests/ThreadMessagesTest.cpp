/*
 * Exercises per-thread message queues: creating a ThreadMessageQueue gives the current thread a
 * queue, posts find it by thread id, and the owner takes messages out with GetMessage or
 * PeekMessage. Calls wait in the same queue and run on the owner through DispatchMessage or
 * RunQueuedCalls. A post returns false when the thread has no queue or the queue is full, so the
 * tests check results of posts as well as what arrives.
 */
#include "platform/ThreadMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/WindowMessages.h"

namespace {

using namespace Velmora::Platform;

TEST(ThreadMessagesTest, PostsReachTheOwnerInOrderAndQuitEndsItsLoop) {
  const std::uint32_t ping = RegisterWindowMessage(u"VLM_TEST_THREAD_PING");
  ASSERT_NE(ping, 0u);
  std::promise<std::uint32_t> started;
  std::vector<std::int64_t> seen;
  std::thread loop([&] {
    ThreadMessageQueue queue;
    // The id is handed over after the queue is built, so the main thread cannot post before there
    // is a queue to take the message.
    started.set_value(queue.Owner());
    ThreadMessage message;
    // GetMessage returns 0 for the quit message, which ends the loop. Quit is posted after the
    // three pings, so they are read first, and `seen` needs no lock because it is checked after
    // the join.
    while (queue.GetMessage(message) != 0) {
      if (message.message == ping) seen.push_back(message.lParam);
    }
  });
  const std::uint32_t owner = started.get_future().get();
  EXPECT_NE(owner, CurrentThreadId());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(PostThreadMessage(owner, ping, 0, i));
  EXPECT_TRUE(PostThreadMessage(owner, kQuitMessage));
  loop.join();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  // The thread's queue ended with it: the message is lost and the post says so.
  EXPECT_FALSE(PostThreadMessage(owner, ping, 0, 4));
}

TEST(ThreadMessagesTest, PeekWaitAndQueuedCallsRunOnTheOwner) {
  const std::uint32_t ping = RegisterWindowMessage(u"VLM_TEST_THREAD_PEEK");
  ThreadMessageQueue queue;
  ThreadMessage message;
  EXPECT_FALSE(queue.PeekMessage(message, PM_REMOVE));
  EXPECT_FALSE(queue.WaitMessage(std::chrono::milliseconds(1)));
  ASSERT_TRUE(PostThreadMessage(queue.Owner(), ping, 0, 5));
  // PM_NOREMOVE leaves the message in place, so the next peek finds it again and the one after
  // that finds nothing.
  ASSERT_TRUE(queue.PeekMessage(message, PM_NOREMOVE));
  ASSERT_TRUE(queue.PeekMessage(message, PM_REMOVE));
  EXPECT_EQ(message.lParam, 5);
  EXPECT_FALSE(queue.PeekMessage(message, PM_REMOVE));

  // A call posted from another thread waits in the queue and runs where it is dispatched.
  std::vector<std::uint32_t> ranOn;
  std::thread([&] {
    EXPECT_TRUE(PostThreadCall(queue.Owner(), [&] { ranOn.push_back(CurrentThreadId()); }));
    EXPECT_TRUE(PostThreadMessage(queue.Owner(), ping, 0, 6));
    EXPECT_TRUE(PostThreadCall(queue.Owner(), [&] { ranOn.push_back(CurrentThreadId()); }));
  }).join();
  EXPECT_TRUE(queue.WaitMessage(std::chrono::milliseconds(10000)));
  ASSERT_TRUE(queue.PeekMessage(message, PM_REMOVE));
  EXPECT_EQ(message.message, kCallMessage);
  // Taking the call out of the queue does not run it; that waits for DispatchMessage.
  EXPECT_TRUE(ranOn.empty());
  EXPECT_TRUE(DispatchMessage(message));
  EXPECT_FALSE(DispatchMessage(message));  // run once only
  // RunQueuedCalls takes the calls and leaves the messages in order.
  EXPECT_EQ(queue.RunQueuedCalls(), 1);
  EXPECT_EQ(ranOn, (std::vector<std::uint32_t>{queue.Owner(), queue.Owner()}));
  ASSERT_TRUE(queue.PeekMessage(message, PM_REMOVE));
  EXPECT_EQ(message.lParam, 6);
  EXPECT_FALSE(DispatchMessage(message));
}

TEST(ThreadMessagesTest, CallsLeftInAnEndingQueueAreDroppedUnrun) {
  auto state = std::make_shared<int>(0);
  std::uint32_t owner = 0;
  std::thread loop([&] {
    ThreadMessageQueue queue;
    owner = queue.Owner();
    // The lambda captures `state` by value, so the pending call holds a second reference until it
    // is destroyed.
    EXPECT_TRUE(PostThreadCall(owner, [state] { *state = 1; }));
  });
  loop.join();
  EXPECT_EQ(*state, 0);
  EXPECT_EQ(state.use_count(), 1);  // the call was destroyed with the queue
  EXPECT_FALSE(PostThreadCall(owner, [] {}));
}

TEST(ThreadMessagesTest, APostToAThreadWithoutAQueueFails) {
  EXPECT_FALSE(PostThreadMessage(0, kQuitMessage));
  EXPECT_FALSE(PostThreadMessage(CurrentThreadId(), kQuitMessage));
  std::uint32_t plainThread = 0;
  std::thread([&] { plainThread = CurrentThreadId(); }).join();
  EXPECT_FALSE(PostThreadMessage(plainThread, kQuitMessage));
}

TEST(ThreadMessagesTest, TheQueueLivesWhileAnyHandleOfItsThreadLives) {
  auto outer = std::make_unique<ThreadMessageQueue>();
  {
    ThreadMessageQueue inner;
    // A second object on the same thread shares the first one's queue. Ending the inner one leaves
    // posts working; they fail once `outer` is reset too.
    EXPECT_EQ(inner.Owner(), outer->Owner());
  }
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), 0xC123, 7, -8));
  ThreadMessage message;
  EXPECT_EQ(outer->GetMessage(message), 1);
  EXPECT_EQ(message.message, 0xC123u);
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_EQ(message.lParam, -8);
  outer.reset();
  EXPECT_FALSE(PostThreadMessage(CurrentThreadId(), 0xC123));
}

TEST(ThreadMessagesTest, OnlyTheOwnerTakesMessagesAndAFullQueueRefusesMore) {
  ThreadMessageQueue queue;
  // Fills the queue to exactly kMaxThreadMessages; the next post is refused, and taking one
  // message out makes room for another.
  for (std::size_t i = 0; i < kMaxThreadMessages; ++i) ASSERT_TRUE(PostThreadMessage(queue.Owner(), 0xC001));
  EXPECT_FALSE(PostThreadMessage(queue.Owner(), 0xC001));
  int fromOtherThread = 0;
  std::thread([&] {
    ThreadMessage message;
    // A thread that is not the owner gets -1 at once instead of a message. That is not 0, so a
    // loop that tests `!= 0` would not stop on it.
    fromOtherThread = queue.GetMessage(message);
  }).join();
  EXPECT_EQ(fromOtherThread, -1);
  ThreadMessage message;
  EXPECT_EQ(queue.GetMessage(message), 1);
  EXPECT_TRUE(PostThreadMessage(queue.Owner(), 0xC001));
}

}  // namespace
