#include "foundation/Timer.h"

#include "foundation/Log.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <sstream>
#include <system_error>
#include <utility>

namespace Velmora {

namespace {
constexpr std::uint32_t kCallingThread = 0xFFFFFFFFu;
// Gives a cancelled handler time to run before stop decides whether to join.
constexpr std::chrono::milliseconds kStopGrace{10};
}  // namespace

struct Timer::Loop {
  boost::asio::io_context io;
  boost::asio::basic_waitable_timer<Platform::Clock, Platform::ClockWaitTraits> deadline{io};
  // Waits for the deadline; the handler hears how the wait ended.
  template <typename Handler>
  void Wait(Handler handler) {
    deadline.async_wait([handler = std::move(handler)](const boost::system::error_code& error) {
      handler(!error ? WaitEnd::Expired
                     : error == boost::asio::error::operation_aborted ? WaitEnd::Aborted : WaitEnd::Failed);
    });
  }
};

Timer::Timer(std::string name)
    : m_loop(std::make_unique<Loop>()), m_name(std::move(name)), m_clockWatch([this] { Retime(); }) {
  VLM_TRACE_SCOPE();
}

Timer::~Timer() {
  VLM_TRACE_SCOPE();
  stop();
  // stop() leaves the thread handle to whoever held the lock at that moment. Nobody may use the
  // timer while it is destroyed, so wait for the lock and make sure the thread has left the event
  // loop before the members go.
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_thread.joinable()) m_thread.join();
}

void Timer::StartPeriodically(std::function<void()> callback, std::int64_t intervalMs,
                              std::function<std::int64_t(std::int64_t)> nextInterval) {
  VLM_TRACE_SCOPE();
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    LogBusy(VLM_FUNC);
    return;
  }
  start(std::move(callback), intervalMs, true, std::move(nextInterval));
}

void Timer::StartOnce(std::function<void()> callback, std::int64_t intervalMs) {
  VLM_TRACE_SCOPE();
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    LogBusy(VLM_FUNC);
    return;
  }
  start(std::move(callback), intervalMs, false, [](std::int64_t interval) { return interval; });
}

void Timer::Stop() {
  VLM_TRACE_SCOPE();
  stop();
}

bool Timer::IsRunning() {
  VLM_TRACE_SCOPE();
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    LogBusy(VLM_FUNC);
    return true;
  }
  return is_running();
}

void Timer::Reset() {
  VLM_TRACE_SCOPE();
  reset();
}

void Timer::start(std::function<void()> callback, std::int64_t intervalMs, bool periodic,
                  std::function<std::int64_t(std::int64_t)> nextInterval) {
  if (is_running()) return;
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    if (OnTimerThread() || intervalMs < 0) return;
  }
  // A thread that was let go has passed its last handler; collect it before the event loop is
  // handed to a new one, so that only one thread ever runs the loop.
  if (m_thread.joinable()) m_thread.join();
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    m_callback = std::move(callback);
    m_interval = intervalMs;
    m_periodic.exchange(periodic);
    m_nextInterval = std::move(nextInterval);
    m_rearmOnce = false;
    m_holdsThread = true;
    ++m_generation;
    ++m_starts;
    Arm();
  }
  // A stop that met this start on the lock waits no longer (see WaitUntilReleased).
  m_released.notify_all();
  try {
    m_thread = std::thread(&Timer::ThreadBody, this);
  } catch (const std::system_error& error) {
    VLM_LOG_ERROR("Thread: " << m_name << ": unable to start the timer thread: " << error.what());
    // Nobody runs the loop: cancel the wait and run its handler here, which lets go of the thread.
    Cancel();
    m_loop->io.restart();
    m_loop->io.poll();
  }
}

void Timer::ThreadBody() {
  VLM_LOG_DEBUG("Thread: " << m_name);
  SetThreadName(kCallingThread, m_name.c_str());
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    m_timerThreadId = std::this_thread::get_id();
  }
  try {
    m_loop->io.restart();
    m_loop->io.run();
  } catch (const boost::system::system_error& error) {
    VLM_LOG_DEBUG("Exception: " << error.what());
  }
  // Cleared while the thread still exists, so a later thread that reuses the id is not taken for it.
  std::lock_guard<std::mutex> state(m_stateLock);
  m_timerThreadId = std::thread::id();
}

void Timer::callback_wrapper(WaitEnd end, std::uint64_t generation) {
  std::unique_lock<std::mutex> state(m_stateLock);
  m_waitPending = false;
  const bool retimed = m_retiming;
  m_retiming = false;
  if (retimed && end == WaitEnd::Aborted && generation == m_generation) {
    m_loop->Wait([this, generation](WaitEnd next) { callback_wrapper(next, generation); });
    m_waitPending = true;
    return;
  }
  // A success that a stop overtook (the deadline had passed, the handler was already queued)
  // counts as a cancellation: no callback after a stop.
  if (end == WaitEnd::Aborted || (end == WaitEnd::Expired && generation != m_generation)) {
    ReleaseThread();
    return;
  }
  // Any other failure: the thread ends with the loop and the timer counts as running until Stop.
  if (end == WaitEnd::Failed) return;

  const std::int64_t interval = m_interval;
  const bool periodic = m_periodic;
  m_firing = true;
  state.unlock();

  try {
    m_callback();
  } catch (const std::exception& exception) {
    VLM_LOG_ERROR("Thread: " << m_name << ": callback failed: " << exception.what());
  } catch (...) {
    VLM_LOG_ERROR("Thread: " << m_name << ": callback failed with an unknown exception");
  }
  // The next interval is the user's code too: compute it without holding the state lock.
  std::int64_t nextInterval = interval;
  bool nextIntervalKnown = true;
  if (periodic) {
    try {
      nextInterval = m_nextInterval(interval);
    } catch (const std::exception& exception) {
      VLM_LOG_ERROR("Thread: " << m_name << ": next interval failed: " << exception.what());
      nextIntervalKnown = false;
    }
  }

  state.lock();
  m_firing = false;
  const bool current = generation == m_generation;
  if (current && m_periodic && nextIntervalKnown) {
    m_interval = nextInterval;
    Arm();
  } else if (current && !m_periodic && m_rearmOnce) {
    Arm();
    m_rearmOnce = false;
  } else {
    ReleaseThread();
  }
}

void Timer::stop() {
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) LogBusy(VLM_FUNC);
  // Even when the lock is busy the timer is cancelled and, below, the end of a running callback
  // awaited: otherwise a Stop that meets a concurrent IsRunning would leave the timer firing.
  const std::uint64_t startsSeen = Cancel();
  // A real pause: it gives the cancelled handler's thread time to run, whatever the clock does.
  std::this_thread::sleep_for(kStopGrace);
  bool holdsThread = false;
  {
    std::lock_guard<std::mutex> state(m_stateLock);
    // The callback stopping its own timer: the handler lets go of the thread when it returns.
    if (OnTimerThread()) return;
    holdsThread = m_holdsThread;
  }
  if (lock.owns_lock() && m_thread.joinable()) {
    if (holdsThread) LogDebug("joining...", VLM_FUNC, kLogExtra);
    WaitUntilReleased(startsSeen);
    m_thread.join();
  } else {
    // The lock holder owns the thread handle; only make sure no callback of what was cancelled
    // runs after we return. A start holding the lock may arm the timer anew meanwhile: that run
    // is the starter's, and waiting for it to end would wait for ever on a periodic timer.
    WaitUntilReleased(startsSeen);
  }
}

void Timer::reset() {
  {
    // From its own callback the timer is armed once more whatever another thread does with it
    // meanwhile (a StartOnce still returning, an IsRunning): only the state lock guards the
    // mark, and a Stop that comes first still wins (the mark counts for this start only).
    std::lock_guard<std::mutex> state(m_stateLock);
    if (OnTimerThread()) {
      if (m_firing && !m_periodic && !m_rearmOnce) m_rearmOnce = true;
      return;
    }
  }
  // From any other thread a reset changes nothing.
  std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
  if (!lock.owns_lock()) LogBusy(VLM_FUNC);
}

bool Timer::is_running() {
  std::lock_guard<std::mutex> state(m_stateLock);
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_loop->deadline.expiry() - Platform::Clock::now());
  if (remaining.count() > 0) return true;
  return m_holdsThread;
}

void Timer::Arm() {
  m_loop->deadline.expires_after(std::chrono::milliseconds(m_interval));
  m_loop->Wait([this, generation = m_generation](WaitEnd end) { callback_wrapper(end, generation); });
  m_waitPending = true;
}

void Timer::ReleaseThread() {
  m_holdsThread = false;
  m_released.notify_all();
}

bool Timer::OnTimerThread() const { return m_timerThreadId == std::this_thread::get_id(); }

std::uint64_t Timer::Cancel() {
  std::lock_guard<std::mutex> state(m_stateLock);
  m_interval = 0;
  m_rearmOnce = false;
  m_periodic = false;
  ++m_generation;
  // Moving the deadline cancels a pending wait; its handler runs with "operation aborted".
  m_loop->deadline.expires_at(Platform::Clock::now());
  // After a failed wait no handler is left to let go of the thread (it ended by itself).
  if (m_holdsThread && !m_waitPending && !m_firing) ReleaseThread();
  return m_starts;
}

void Timer::WaitUntilReleased(std::uint64_t startsSeen) {
  std::unique_lock<std::mutex> state(m_stateLock);
  // A start arms only a timer that holds no thread, so a start after `startsSeen` means the run
  // the stop cancelled had already let go: what holds the thread now is the new run.
  m_released.wait(state, [this, startsSeen] { return !m_holdsThread || m_starts != startsSeen; });
}

void Timer::Retime() {
  std::lock_guard<std::mutex> state(m_stateLock);
  if (!m_waitPending || m_firing) return;
  if (m_loop->deadline.expires_at(m_loop->deadline.expiry()) > 0) m_retiming = true;
}

void Timer::LogBusy(const char* function) const {
  std::ostringstream line;
  line << "Thread: " << m_name << ": unable to acquire lock";
  LogStreamDebug(line, function, kLogExtra);
}

}  // namespace Velmora
