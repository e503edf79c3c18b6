// The list of observers that the pipe stubs (and other event sources) fire their events to.
//
// Observers may be cancelled at any time, from inside their own callback or from another thread
// while a fire runs. A fire works on a copy of the list whose records share their flags with the
// list's own, and holds a record's spin flag from the "cancelled?" test through the call, so a
// cancel from another thread returns only after a call in progress has ended; from then on the
// observer is never called and may be destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/TemplateName.h"

namespace detail {

class base_lock {
 public:
  virtual ~base_lock() = default;
};

// Holds a spin flag for the span of a scope; with `skip` it takes nothing.
class scoped_spin_lock : public base_lock {
 public:
  scoped_spin_lock(std::atomic_flag& flag, bool skip) : m_flag(skip ? nullptr : &flag) {
    if (m_flag == nullptr) return;
    while (m_flag->test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~scoped_spin_lock() override {
    if (m_flag != nullptr) m_flag->clear(std::memory_order_release);
  }
  scoped_spin_lock(const scoped_spin_lock&) = delete;
  scoped_spin_lock& operator=(const scoped_spin_lock&) = delete;

 private:
  std::atomic_flag* m_flag;
};

template <typename T, typename P = T*>
class ObservableBase {
 public:
  // 0: null observer; 2: already subscribed; 4: subscribed now.
  int subscribe(P observer) {
    VLM_TEMPLATE_TRACE_SCOPE();
    if (observer == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& record : m_subscriptions) {
      if (record.observer != observer) continue;
      if (!record.cancelled->load()) return 2;
      record = Subscription(observer);
      return 4;
    }
    m_subscriptions.emplace_back(observer);
    return 4;
  }

  // 0: null observer; 1: not subscribed (or already cancelled); 4: cancelled now.
  int cancel_subscription(P observer) {
    VLM_TEMPLATE_TRACE_SCOPE();
    if (observer == nullptr) return 0;
    Subscription found;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      Subscription* record = Find(observer);
      if (record == nullptr || record->cancelled->load()) return 1;
      record->cancelled->store(true);
      found = *record;
    }
    // Waits, outside the mutex, for a call in progress on another thread; an observer that
    // cancels itself from its own callback must not wait for itself.
    const bool fromOwnCallback = found.firingThread->load() == std::this_thread::get_id();
    scoped_spin_lock wait(*found.spin, fromOwnCallback);
    return 4;
  }

  // Calls `operation(argument)` on every live observer. The argument is copied once; every
  // observer sees that copy. A callback must not fire on the same object.
  template <typename R, typename A>
  void fire(R (T::*operation)(const A&), const A& argument) {
    VLM_TEMPLATE_TRACE_SCOPE();
    const A copy = argument;
    std::vector<Subscription> snapshot;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      snapshot = m_subscriptions;
    }
    for (const auto& record : snapshot) {
      scoped_spin_lock guard(*record.spin, false);
      if (record.cancelled->load() || record.observer == nullptr) continue;
      record.firing->store(true);
      record.firingThread->store(std::this_thread::get_id());
      // The flags are put back even when the observer throws, so a later cancel does not wait
      // forever on a call that is over.
      struct Reset {
        const Subscription& record;
        ~Reset() {
          record.firingThread->store(std::thread::id());
          record.firing->store(false);
        }
      } reset{record};
      ((*record.observer).*operation)(copy);
    }
    cleanup();
  }

  // Removes the cancelled records, keeping the order of the others.
  void cleanup() {
    VLM_TEMPLATE_TRACE_SCOPE();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<Subscription> live;
    for (auto& record : m_subscriptions) {
      if (!record.cancelled->load()) live.push_back(record);
    }
    m_subscriptions.swap(live);
  }

 protected:
  ObservableBase() = default;
  ~ObservableBase() = default;

 private:
  // A copy shares the flags of the record it was copied from.
  struct Subscription {
    Subscription() = default;
    explicit Subscription(P who) : observer(who) {}
    P observer = nullptr;
    std::shared_ptr<std::atomic_flag> spin = ClearFlag();
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> firing = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::thread::id>> firingThread = std::make_shared<std::atomic<std::thread::id>>();
  };

  static std::shared_ptr<std::atomic_flag> ClearFlag() {
    auto flag = std::make_shared<std::atomic_flag>();
    flag->clear();
    return flag;
  }

  Subscription* Find(P observer) {
    for (auto& record : m_subscriptions) {
      if (record.observer == observer) return &record;
    }
    return nullptr;
  }

  std::vector<Subscription> m_subscriptions;
  std::recursive_mutex m_mutex;
};

}  // namespace detail
