/*
 * Gives a thread a message queue that other threads reach by its thread id. Handles created on one
 * thread share a Queue, found through a table of weak entries. A posted function is stored in
 * calls, and a kCallMessage carrying its id keeps its place among the plain messages; the owner
 * runs it through DispatchMessage or RunQueuedCalls. Taking messages out is reserved to the owning
 * thread, while posting is open to all.
 */
#include "platform/ThreadMessages.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace Velmora::Platform {

struct ThreadMessageQueue::Queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<ThreadMessage> messages;
  // An entry and its message are added under one lock, so a reader can't meet a new message whose
  // call isn't there yet.
  std::map<std::int64_t, std::function<void()>> calls;  // queued calls by the id their message carries
  std::int64_t nextCall = 1;
  int handles = 0;     // under the table's lock
  bool closed = false;  // the last handle is gone: posts fail
};

namespace {

// Live queues by thread id. A weak entry: the queue's handles own it, the table only finds it.
std::mutex g_tableLock;
std::map<std::uint32_t, std::weak_ptr<ThreadMessageQueue::Queue>>& Table() {
  // Allocated once and not deleted, so handles that end during static destruction can still use
  // the map.
  static auto* table = new std::map<std::uint32_t, std::weak_ptr<ThreadMessageQueue::Queue>>();
  return *table;
}

// The shared pointer keeps the queue alive while the caller posts. The table's lock is released on
// return, before the caller takes the queue's lock; the handle destructor nests them as table
// first, then queue, and that order has to stay.
std::shared_ptr<ThreadMessageQueue::Queue> FindQueue(std::uint32_t thread) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  const auto found = Table().find(thread);
  return found != Table().end() ? found->second.lock() : nullptr;
}

}  // namespace

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

ThreadMessageQueue::ThreadMessageQueue() : m_owner(CurrentThreadId()) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  std::weak_ptr<Queue>& entry = Table()[m_owner];
  // A second handle on the same thread joins the live queue and sees the same messages; an expired
  // entry is replaced by a fresh queue.
  m_queue = entry.lock();
  if (m_queue == nullptr || m_queue->closed) {
    m_queue = std::make_shared<Queue>();
    entry = m_queue;
  }
  ++m_queue->handles;
}

ThreadMessageQueue::~ThreadMessageQueue() {
  std::lock_guard<std::mutex> guard(g_tableLock);
  if (--m_queue->handles > 0) return;
  std::map<std::int64_t, std::function<void()>> unrun;
  {
    std::lock_guard<std::mutex> queueGuard(m_queue->lock);
    // A poster that looked the queue up earlier may still hold it; this flag makes its post fail
    // instead of landing where nobody reads.
    m_queue->closed = true;
    m_queue->messages.clear();
    unrun.swap(m_queue->calls);
  }
  unrun.clear();  // outside the queue's lock: a call's state may post elsewhere as it goes
  const auto found = Table().find(m_owner);
  if (found != Table().end() && found->second.lock() == m_queue) Table().erase(found);
}

// Blocks until there is a message. Returns -1 on a thread that isn't the owner, 0 for the quit
// message and 1 otherwise, so a loop must test for > 0 and not just for non-zero. A kCallMessage
// comes out like the others and needs DispatchMessage to run its function.
int ThreadMessageQueue::GetMessage(ThreadMessage& out) {
  if (CurrentThreadId() != m_owner) return -1;
  std::unique_lock<std::mutex> guard(m_queue->lock);
  m_queue->changed.wait(guard, [this] { return !m_queue->messages.empty(); });
  out = m_queue->messages.front();
  m_queue->messages.pop_front();
  return out.message == kQuitMessage ? 0 : 1;
}

bool ThreadMessageQueue::PeekMessage(ThreadMessage& out, unsigned remove) {
  if (CurrentThreadId() != m_owner) return false;
  std::lock_guard<std::mutex> guard(m_queue->lock);
  if (m_queue->messages.empty()) return false;
  out = m_queue->messages.front();
  // Without PM_REMOVE the message stays at the front, and the next peek or get returns it again.
  if ((remove & PM_REMOVE) != 0) m_queue->messages.pop_front();
  return true;
}

bool ThreadMessageQueue::WaitMessage(std::chrono::milliseconds limit) {
  if (CurrentThreadId() != m_owner) return false;
  std::unique_lock<std::mutex> guard(m_queue->lock);
  return m_queue->changed.wait_for(guard, limit, [this] { return !m_queue->messages.empty(); });
}

// Runs the waiting calls in posting order and leaves other messages in their places. The functions
// are moved out under the lock and run after it is released, so they may post to this same queue;
// what they post waits for the next round. The result counts the calls run, not the messages
// removed.
int ThreadMessageQueue::RunQueuedCalls() {
  if (CurrentThreadId() != m_owner) return 0;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> guard(m_queue->lock);
    for (auto it = m_queue->messages.begin(); it != m_queue->messages.end();) {
      if (it->message != kCallMessage) {
        ++it;
        continue;
      }
      const auto call = m_queue->calls.find(it->lParam);
      if (call != m_queue->calls.end()) {
        due.push_back(std::move(call->second));
        m_queue->calls.erase(call);
      }
      it = m_queue->messages.erase(it);
    }
  }
  for (auto& call : due) call();
  return static_cast<int>(due.size());
}

bool PostThreadCall(std::uint32_t thread, std::function<void()> call) {
  const std::shared_ptr<ThreadMessageQueue::Queue> queue = FindQueue(thread);
  if (queue == nullptr || !call) return false;
  std::unique_lock<std::mutex> guard(queue->lock);
  if (queue->closed || queue->messages.size() >= kMaxThreadMessages) {
    guard.unlock();
    return false;
  }
  const std::int64_t id = queue->nextCall++;
  queue->calls.emplace(id, std::move(call));
  queue->messages.push_back(ThreadMessage{kCallMessage, 0, id});
  // One wake-up is enough, since only the owning thread gets as far as waiting.
  queue->changed.notify_one();
  return true;
}

// Must run on the thread that owns the queue, because the call is looked up by the current
// thread's id. The function is taken out of the map before it runs, so a copy of the message
// dispatched twice runs it once and returns false the second time.
bool DispatchMessage(const ThreadMessage& message) {
  if (message.message != kCallMessage) return false;
  const std::shared_ptr<ThreadMessageQueue::Queue> queue = FindQueue(CurrentThreadId());
  if (queue == nullptr) return false;
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    const auto found = queue->calls.find(message.lParam);
    if (found == queue->calls.end()) return false;
    call = std::move(found->second);
    queue->calls.erase(found);
  }
  call();
  return true;
}

bool PostThreadMessage(std::uint32_t thread, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  const std::shared_ptr<ThreadMessageQueue::Queue> queue = FindQueue(thread);
  if (queue == nullptr) return false;
  std::lock_guard<std::mutex> guard(queue->lock);
  if (queue->closed || queue->messages.size() >= kMaxThreadMessages) return false;
  queue->messages.push_back(ThreadMessage{message, wParam, lParam});
  queue->changed.notify_one();
  return true;
}

}  // namespace Velmora::Platform
