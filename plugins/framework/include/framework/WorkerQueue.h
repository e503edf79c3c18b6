// The queue of a plug-in's worker thread: first in, first out, with room for a bounded number of
// items (what comes beyond it is refused, so a flood costs bounded memory and time), and a stop
// request that overtakes everything queued: the worker hears it as soon as the job in progress
// is done, never behind a backlog.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace Velmora {

template <typename T>
class WorkerQueue {
 public:
  explicit WorkerQueue(std::size_t capacity) : m_capacity(capacity) {}
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  // Queues `item`; with `bounded`, only while fewer than the capacity wait (false: refused).
  bool Push(T item, bool bounded = true) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (bounded && m_items.size() >= m_capacity) return false;
      m_items.push_back(std::move(item));
    }
    m_changed.notify_one();
    return true;
  }

  // From now on Pop answers false, whatever is queued.
  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
  }

  // Empties the queue and forgets a stop request (before a new worker starts).
  void Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.clear();
    m_stop = false;
  }

  // Waits until an item is there or a stop is requested: the oldest item and true, or false for
  // the stop.
  bool Pop(T& out) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_stop || !m_items.empty(); });
    if (m_stop) return false;
    out = std::move(m_items.front());
    m_items.pop_front();
    return true;
  }

  bool StopRequested() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stop;
  }

  int getCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_items.size());
  }

  std::size_t Capacity() const { return m_capacity; }

 private:
  const std::size_t m_capacity;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<T> m_items;
  bool m_stop = false;
};

}  // namespace Velmora
