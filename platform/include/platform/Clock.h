// The one clock of the process, in place of GetTickCount, Sleep and the time limits of the Windows
// waits: every timer and timed wait of the suite reads it. It lives in a shared library of its own
// (libVlmClock.so), so plug-ins and handlers loaded with dlopen share it with their host.
//
// It runs in real time unless told otherwise. Tests (and `trilloctl clock ...`, through the
// runtime's control socket) make it run faster or slower, hold it still, or move it ahead by hand;
// waits and timers then end when the clock, not the wall, reaches their end. The environment
// variable VLM_CLOCK sets the start: "hold" (stands still until moved), a factor such as "50"
// (runs fifty times faster than real time), or "real".
//
// The clock never goes back: a time point once read is never passed again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#define VLM_CLOCK_API __attribute__((visibility("default")))

namespace Velmora::Platform {

class VLM_CLOCK_API Clock {
 public:
  // A steady clock in the sense of <chrono>: usable with std::chrono and with boost.asio's
  // waitable timers (through ClockWaitTraits below).
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  // Milliseconds since an arbitrary start, as GetTickCount counts them.
  static std::int64_t TickMs() noexcept;
  // The wall clock (for dates, event stamps, "local time now" of deadline loops): the real time
  // plus however far the clock has been moved ahead of it.
  static std::chrono::system_clock::time_point WallNow() noexcept;
  // now() as a steady_clock time point, for interfaces typed on it (both start at the same point).
  static std::chrono::steady_clock::time_point SteadyNow() noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(now().time_since_epoch()));
  }

  // Sleeps for `length` of clock time (Sleep). A held clock sleeps until it is moved on enough.
  static void SleepFor(duration length);
  template <class Rep, class Period>
  static void SleepFor(std::chrono::duration<Rep, Period> length) {
    SleepFor(std::chrono::duration_cast<duration>(length));
  }
  static void SleepUntil(time_point end);

  // condition_variable::wait_until/wait_for on this clock: answers what `ready` answers at the end,
  // after it became true or the clock reached `end`.
  template <class Predicate>
  static bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, time_point end,
                        Predicate ready);
  template <class Rep, class Period, class Predicate>
  static bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                      std::chrono::duration<Rep, Period> length, Predicate ready) {
    return WaitUntil(lock, condition, Deadline(length), std::move(ready));
  }
  // future::wait_until/wait_for on this clock.
  template <class Future>
  static std::future_status WaitUntil(const Future& future, time_point end);
  template <class Future, class Rep, class Period>
  static std::future_status WaitFor(const Future& future, std::chrono::duration<Rep, Period> length) {
    return WaitUntil(future, Deadline(length));
  }

  // How long a real wait aimed at `left` of clock time may block before it looks at the clock
  // again: `left` at the current speed, bounded (a held clock, or one that is or was controlled,
  // gives short slices so that a move or a change of speed is seen). Never negative.
  static duration RealWait(duration left) noexcept;

  // now() + length, saturating instead of overflowing (a wait "for ever" stays for ever).
  template <class Rep, class Period>
  static time_point Deadline(std::chrono::duration<Rep, Period> length) noexcept {
    using Wide = std::chrono::duration<long double, std::nano>;
    const time_point start = now();
    const Wide wanted = std::chrono::duration_cast<Wide>(length);
    if (wanted >= Wide(time_point::max() - start)) return time_point::max();
    if (wanted <= Wide::zero()) return start;
    return start + std::chrono::duration_cast<duration>(wanted);
  }

  // ---- Control (tests, and the runtime's `clock` commands) ----
  // Runs at `factor` times real speed from now on (1: real time). The factor must be positive.
  static bool Run(double factor);
  // Stands still until Advance moves it or Run lets it go.
  static void Hold();
  // Moves it ahead by `length` (not negative) at once: whatever falls due in between falls due.
  static bool Advance(duration length);
  // The state as one line of JSON: {"mode":"real"|"running"|"held","factor":<f>,"nowMs":<n>,
  // "aheadMs":<ms ahead of real time>}.
  static std::string Describe();
  // Applies a VLM_CLOCK value ("hold", "real" or a factor); false for anything else.
  static bool Apply(const std::string& setting);

  // While it lives, `changed` runs after every Run, Hold and Advance (on the thread that made the
  // change; it must not make one itself, nor create or destroy a Watch).
  class VLM_CLOCK_API Watch {
   public:
    explicit Watch(std::function<void()> changed);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    std::shared_ptr<std::function<void()>> m_changed;
  };
};

// boost.asio wait traits for basic_waitable_timer<Clock, ClockWaitTraits>: the timer's loop looks
// at the clock again at least every RealWait. A held clock's timer also needs to be told of a
// change (Velmora::Timer re-arms on a Watch).
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& left) { return Clock::RealWait(left); }
  static Clock::duration to_wait_duration(const Clock::time_point& end) { return Clock::RealWait(end - Clock::now()); }
};

template <class Predicate>
bool Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, time_point end,
                      Predicate ready) {
  // A change of the clock wakes the waiter, so a move past `end` ends the wait at once.
  const Watch watch([&condition] { condition.notify_all(); });
  while (!ready()) {
    const duration left = end - now();
    if (left <= duration::zero()) return ready();
    condition.wait_for(lock, RealWait(left));
  }
  return true;
}

template <class Future>
std::future_status Clock::WaitUntil(const Future& future, time_point end) {
  for (;;) {
    const duration left = end - now();
    const auto status = future.wait_for(left > duration::zero() ? RealWait(left) : duration::zero());
    if (status != std::future_status::timeout || left <= duration::zero()) return status;
  }
}

}  // namespace Velmora::Platform
