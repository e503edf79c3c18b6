// A thread's own message queue, in place of PostThreadMessageW, GetMessageW and the PeekMessageW
// call that gives a thread its queue. Message numbers come from RegisterWindowMessage
// (WindowMessages.h), so names are registered exactly as for window messages.
//
// A thread has a queue while a ThreadMessageQueue object it created lives. A post to a thread
// without one fails (the message is lost, as on Windows), as does a post to a full queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Velmora::Platform {

// The kernel's id of the calling thread (never 0), the number PostThreadMessage addresses.
std::uint32_t CurrentThreadId();

// WM_QUIT: GetMessage answers 0 when it takes this message.
inline constexpr std::uint32_t kQuitMessage = 0x0012;
// The most messages a queue holds; Windows refuses posts beyond 10000 as well.
inline constexpr std::size_t kMaxThreadMessages = 10000;

struct ThreadMessage {
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};

class ThreadMessageQueue {
 public:
  // Gives the calling thread its queue. A thread that has one already gets a second handle on the
  // same queue; the queue ends with the last handle.
  ThreadMessageQueue();
  // Messages not taken yet are dropped; later posts to the thread fail.
  ~ThreadMessageQueue();
  ThreadMessageQueue(const ThreadMessageQueue&) = delete;
  ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

  std::uint32_t Owner() const { return m_owner; }

  // Waits without limit for the next message. 1, or 0 when the message taken is kQuitMessage; -1
  // when called from a thread other than the owner (nothing is taken).
  int GetMessage(ThreadMessage& out);

  struct Queue;  // defined where it is used

 private:
  std::uint32_t m_owner;
  std::shared_ptr<Queue> m_queue;
};

// Appends a message to the thread's queue. False when `thread` has no queue or the queue is full.
bool PostThreadMessage(std::uint32_t thread, std::uint32_t message, std::uint64_t wParam = 0, std::int64_t lParam = 0);

}  // namespace Velmora::Platform
