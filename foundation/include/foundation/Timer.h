// A named timer that runs a callback once after a delay, or again and again at an interval, on a
// thread of its own. Names have the form Timer_<Class>_<Purpose>; they appear in the timer's log
// lines and name its thread for debuggers. Intervals are measured on the process's clock
// (platform/Clock.h): a test that holds the clock and moves it on makes the timer fire.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"

namespace Velmora {

// The public operations never wait for one another: each only tries the timer's lock and, when
// another thread holds it, logs "Thread: <name>: unable to acquire lock" and gives up (IsRunning
// then answers true). The callback may call Reset, IsRunning and Stop on its own timer.
//
// A timer must not be destroyed from inside its own callback.
class Timer {
 public:
  explicit Timer(std::string name);
  // Stops the timer; when it returns the timer thread has ended.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `callback` every `intervalMs` milliseconds; after each run the next interval is
  // `nextInterval(current interval)`. Ignored while the timer runs, when called on the timer
  // thread, or for a negative interval.
  void StartPeriodically(std::function<void()> callback, std::int64_t intervalMs,
                         std::function<std::int64_t(std::int64_t)> nextInterval);
  // Runs `callback` once after `intervalMs` milliseconds; ignored like StartPeriodically.
  void StartOnce(std::function<void()> callback, std::int64_t intervalMs);
  // Cancels a pending run. Called on any other thread than the timer's, it returns only when no
  // callback of a run started before it runs any more; called from the callback, it keeps the
  // timer from firing again. A start that meets it on the lock counts as coming after it.
  void Stop();
  bool IsRunning();
  // From inside the callback of a one-shot timer: run the callback once more after the same
  // interval. No effect anywhere else.
  void Reset();

 private:
  void start(std::function<void()> callback, std::int64_t intervalMs, bool periodic,
             std::function<std::int64_t(std::int64_t)> nextInterval);
  void stop();
  void reset();
  bool is_running();
  // How a wait of the event loop ended.
  enum class WaitEnd { Expired, Aborted, Failed };
  void callback_wrapper(WaitEnd end, std::uint64_t generation);

  void ThreadBody();
  // The following expect m_stateLock to be held.
  void Arm();
  void ReleaseThread();
  bool OnTimerThread() const;
  // Clears the flags and cancels a pending wait; the cancelled wait's handler releases the thread.
  // Answers the number of starts so far.
  std::uint64_t Cancel();
  // Waits until the timer no longer holds its thread, i.e. no callback runs or will run, or until
  // a start after the `startsSeen`th has taken the thread over.
  void WaitUntilReleased(std::uint64_t startsSeen);
  // The clock changed: a pending wait is re-armed at the same expiry, so that the event loop
  // measures the time left anew.
  void Retime();
  void LogBusy(const char* function) const;

  // The thread handle is only touched with m_lock held (or by the destructor).
  std::thread m_thread;
  // The event loop and its deadline (boost.asio, kept out of this header: most of the tree
  // includes it).
  struct Loop;
  std::unique_ptr<Loop> m_loop;
  std::mutex m_lock;
  std::function<void()> m_callback;
  std::int64_t m_interval = 0;
  bool m_rearmOnce = false;
  std::atomic<bool> m_periodic{false};
  std::function<std::int64_t(std::int64_t)> m_nextInterval;
  std::string m_name;

  // Short-lived lock over the deadline and the fields below; never held while the callback runs,
  // so the timer thread and the owner's threads can both reach them without waiting long.
  mutable std::mutex m_stateLock;
  std::condition_variable m_released;
  bool m_holdsThread = false;   // from a start until the handler (or a stop) lets go of the thread
  bool m_waitPending = false;   // an asynchronous wait is outstanding
  bool m_firing = false;        // the callback is running
  bool m_retiming = false;      // the pending wait was cancelled by Retime, not by a stop
  // Bumped by every arming and every stop: a completion that belongs to an older generation was
  // overtaken by a stop and must not run the callback.
  std::uint64_t m_generation = 0;
  std::uint64_t m_starts = 0;       // successful starts so far
  std::thread::id m_timerThreadId;  // the live timer thread, empty when none runs

  // Last member: constructed after, and destroyed before, everything Retime touches.
  Platform::Clock::Watch m_clockWatch;
};

}  // namespace Velmora
