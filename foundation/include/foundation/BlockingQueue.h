// The hand-over structure between threads: an unbounded first-in, first-out queue whose take
// operation waits until an item is there.
#pragma once

#include "foundation/Log.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <utility>

namespace Velmora {

namespace detail {
// The qualified name of a member of a class template with its argument filled in, as in
// "Velmora::BlockingQueue<int>::Enqueue". GCC spells the argument in a "[with T = ...]" suffix;
// clang already fills it in. The name is interned: queues live until the very end of the process,
// and so must the names of their trace lines.
inline const char* TemplateMemberName(const char* prettyFunction) {
  std::string name = QualifiedFunctionName(prettyFunction);
  const std::string pretty(prettyFunction);
  static const std::string kMarker = " [with T = ";
  const auto marker = pretty.find(kMarker);
  const auto placeholder = name.find("<T>");
  if (marker != std::string::npos && placeholder != std::string::npos && pretty.back() == ']') {
    const auto argumentStart = marker + kMarker.size();
    const std::string argument = pretty.substr(argumentStart, pretty.size() - 1 - argumentStart);
    name.replace(placeholder, 3, "<" + argument + ">");
  }
  return InternLogName(name);
}
}  // namespace detail

#define VLM_QUEUE_TRACE_SCOPE_()                                                           \
  static const char* const vlm_queue_trace_name_ =                                        \
      ::Velmora::detail::TemplateMemberName(__PRETTY_FUNCTION__);                         \
  ::Velmora::FunctionTracer vlm_queue_trace_scope_(vlm_queue_trace_name_)

// Any number of producers and consumers; every item goes to exactly one consumer. T must be
// copyable (Remove also needs its equality operator).
template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() { VLM_QUEUE_TRACE_SCOPE_(); }
  ~BlockingQueue() { VLM_QUEUE_TRACE_SCOPE_(); }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void Enqueue(const T& item) {
    VLM_QUEUE_TRACE_SCOPE_();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_items.push_back(item);
    }
    // Woken after the lock is released, so the waiter does not block on it straight away.
    m_notEmpty.notify_one();
  }

  // Waits, without time-out, until an item is there; the oldest goes to `out`.
  void Dequeue(T& out) {
    VLM_QUEUE_TRACE_SCOPE_();
    std::unique_lock<std::mutex> lock(m_lock);
    m_notEmpty.wait(lock, [this] { return !m_items.empty(); });
    out = m_items.front();
    m_items.pop_front();
  }

  // The oldest item to `out` and true; false with `out` unchanged when the queue is empty.
  bool DequeueNonblocking(T& out) {
    VLM_QUEUE_TRACE_SCOPE_();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_items.empty()) return false;
    out = m_items.front();
    m_items.pop_front();
    return true;
  }

  // A copy of the oldest item to `out`, which stays queued; false with `out` unchanged when the
  // queue is empty.
  bool Peek(T& out) {
    VLM_QUEUE_TRACE_SCOPE_();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_items.empty()) return false;
    out = m_items.front();
    return true;
  }

  // A snapshot of all items, oldest first.
  std::list<T> GetItems() {
    VLM_QUEUE_TRACE_SCOPE_();
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items;
  }

  // Removes every item equal to `item`.
  void Remove(const T& item) {
    VLM_QUEUE_TRACE_SCOPE_();
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.remove(item);
  }

  void Clear() {
    VLM_QUEUE_TRACE_SCOPE_();
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.clear();
  }

  int getCount() {
    VLM_QUEUE_TRACE_SCOPE_();
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_items.size());
  }

 private:
  std::list<T> m_items;
  std::mutex m_lock;
  std::condition_variable m_notEmpty;
};

#undef VLM_QUEUE_TRACE_SCOPE_

}  // namespace Velmora
