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
    started.set_value(queue.Owner());
    ThreadMessage message;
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
  for (std::size_t i = 0; i < kMaxThreadMessages; ++i) ASSERT_TRUE(PostThreadMessage(queue.Owner(), 0xC001));
  EXPECT_FALSE(PostThreadMessage(queue.Owner(), 0xC001));
  int fromOtherThread = 0;
  std::thread([&] {
    ThreadMessage message;
    fromOtherThread = queue.GetMessage(message);
  }).join();
  EXPECT_EQ(fromOtherThread, -1);
  ThreadMessage message;
  EXPECT_EQ(queue.GetMessage(message), 1);
  EXPECT_TRUE(PostThreadMessage(queue.Owner(), 0xC001));
}

}  // namespace
