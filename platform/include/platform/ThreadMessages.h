// A thread's own message queue, in place of PostThreadMessageW, GetMessageW and the PeekMessageW
// call that gives a thread its queue. Message numbers come from RegisterWindowMessage
// (WindowMessages.h), so names are registered exactly as for window messages.
//
// A thread has a queue while a ThreadMessageQueue object it created lives. A post to a thread
// without one fails (the message is lost, as on Windows), as does a post to a full queue.
//
// Calls queued to a thread (PostThreadCall) stand in for what COM delivers to a single-threaded
// apartment: they travel in the same queue as messages, as kCallMessage, and DispatchMessage runs
// them on the owner thread, so a message loop of the Windows shape (GetMessage, DispatchMessage)
// runs an apartment's calls and events in order with its messages.
//
// The queues are one table per process (this code is a shared library of its own), so a queue made
// in one library is reached by posts from another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace Velmora::Platform {

// The kernel's id of the calling thread (never 0), the number PostThreadMessage addresses.
std::uint32_t CurrentThreadId();

// WM_QUIT: GetMessage answers 0 when it takes this message.
inline constexpr std::uint32_t kQuitMessage = 0x0012;
// The most messages a queue holds; Windows refuses posts beyond 10000 as well.
inline constexpr std::size_t kMaxThreadMessages = 10000;

// The message that carries a queued call (lParam names it); DispatchMessage runs it.
inline constexpr std::uint32_t kCallMessage = 0xBFF0;

// PeekMessage's removal flags.
inline constexpr unsigned PM_NOREMOVE = 0x0000;
inline constexpr unsigned PM_REMOVE = 0x0001;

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
  // Takes (PM_REMOVE) or copies (PM_NOREMOVE) the next message without waiting; false when there
  // is none or the caller is not the owner.
  bool PeekMessage(ThreadMessage& out, unsigned remove);
  // Waits at most `limit` until the queue holds a message; true when it does (owner thread only).
  bool WaitMessage(std::chrono::milliseconds limit);
  // Runs every call queued so far (and only those), leaving messages in place; the number run.
  // For an apartment thread that must wait for something without starving its own callers.
  int RunQueuedCalls();

  struct Queue;  // defined where it is used

 private:
  std::uint32_t m_owner;
  std::shared_ptr<Queue> m_queue;
};

// Appends a message to the thread's queue. False when `thread` has no queue or the queue is full.
bool PostThreadMessage(std::uint32_t thread, std::uint32_t message, std::uint64_t wParam = 0, std::int64_t lParam = 0);

// Queues `call` to run on `thread` when its loop dispatches it. False when the thread has no
// queue or it is full (the call is dropped unrun). A call still queued when the queue ends is
// destroyed unrun, which its owner can see from the call's own captured state.
bool PostThreadCall(std::uint32_t thread, std::function<void()> call);

// TranslateMessage/DispatchMessage: runs the call a kCallMessage carries (on the thread that
// took it); any other message is the caller's own business. True when a call was run.
bool DispatchMessage(const ThreadMessage& message);

}  // namespace Velmora::Platform
