#include "platform/ThreadMessages.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace Velmora::Platform {

struct ThreadMessageQueue::Queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<ThreadMessage> messages;
  int handles = 0;     // under the table's lock
  bool closed = false;  // the last handle is gone: posts fail
};

namespace {

// Live queues by thread id. A weak entry: the queue's handles own it, the table only finds it.
std::mutex g_tableLock;
std::map<std::uint32_t, std::weak_ptr<ThreadMessageQueue::Queue>>& Table() {
  static auto* table = new std::map<std::uint32_t, std::weak_ptr<ThreadMessageQueue::Queue>>();
  return *table;
}

}  // namespace

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

ThreadMessageQueue::ThreadMessageQueue() : m_owner(CurrentThreadId()) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  std::weak_ptr<Queue>& entry = Table()[m_owner];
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
  {
    std::lock_guard<std::mutex> queueGuard(m_queue->lock);
    m_queue->closed = true;
    m_queue->messages.clear();
  }
  const auto found = Table().find(m_owner);
  if (found != Table().end() && found->second.lock() == m_queue) Table().erase(found);
}

int ThreadMessageQueue::GetMessage(ThreadMessage& out) {
  if (CurrentThreadId() != m_owner) return -1;
  std::unique_lock<std::mutex> guard(m_queue->lock);
  m_queue->changed.wait(guard, [this] { return !m_queue->messages.empty(); });
  out = m_queue->messages.front();
  m_queue->messages.pop_front();
  return out.message == kQuitMessage ? 0 : 1;
}

bool PostThreadMessage(std::uint32_t thread, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  std::shared_ptr<ThreadMessageQueue::Queue> queue;
  {
    std::lock_guard<std::mutex> guard(g_tableLock);
    const auto found = Table().find(thread);
    if (found != Table().end()) queue = found->second.lock();
  }
  if (queue == nullptr) return false;
  std::lock_guard<std::mutex> guard(queue->lock);
  if (queue->closed || queue->messages.size() >= kMaxThreadMessages) return false;
  queue->messages.push_back(ThreadMessage{message, wParam, lParam});
  queue->changed.notify_one();
  return true;
}

}  // namespace Velmora::Platform
