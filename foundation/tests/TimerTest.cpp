#include "foundation/Timer.h"

#include "foundation/Log.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmora {
namespace {

using namespace std::chrono_literals;

// Upper bound for events that normally happen within milliseconds; only reached on failure.
constexpr auto kFailAfter = 5s;
constexpr std::int64_t kShortMs = 20;

std::int64_t Identity(std::int64_t interval) { return interval; }

// Everything the timer logs, from any thread.
class LogRecorder {
 public:
  struct Line {
    int level;
    std::string text, function;
  };

  static int Sink(int level, const char* text, const char* function, const char*) {
    auto& self = Instance();
    {
      std::lock_guard<std::mutex> lock(self.m_lock);
      self.m_lines.push_back({level, text, function});
    }
    self.m_changed.notify_all();
    return 0;
  }

  static LogRecorder& Instance() {
    static LogRecorder recorder;
    return recorder;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.clear();
  }

  bool WaitFor(const std::string& text, const std::string& function) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kFailAfter, [&] { return CountLocked(text, function) > 0; });
  }

  std::vector<Line> Matching(const std::string& text, const std::string& function) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Line> found;
    for (const auto& line : m_lines)
      if (line.text == text && line.function == function) found.push_back(line);
    return found;
  }

 private:
  int CountLocked(const std::string& text, const std::string& function) const {
    int count = 0;
    for (const auto& line : m_lines) count += line.text == text && line.function == function;
    return count;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Line> m_lines;
};

// Counts callback runs and remembers where they ran.
class Runs {
 public:
  void Record() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ++m_count;
      m_threads.push_back(std::this_thread::get_id());
      m_threadNames.push_back(name);
    }
    m_changed.notify_all();
  }
  bool WaitAtLeast(int count, std::chrono::milliseconds limit = kFailAfter) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_count >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_threads;
  }
  std::vector<std::string> ThreadNames() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_threadNames;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_count = 0;
  std::vector<std::thread::id> m_threads;
  std::vector<std::string> m_threadNames;
};

// A one-way gate a callback can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_open = true;
    }
    m_changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kFailAfter, [&] { return m_open; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = false;
};

// The end of a run is visible only through IsRunning; poll it, bounded.
bool StopsRunning(Timer& timer) {
  const auto until = std::chrono::steady_clock::now() + kFailAfter;
  while (timer.IsRunning()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::Instance().Clear();
    SetLogger(&LogRecorder::Sink);
  }
  void TearDown() override { SetLogger(m_previous); }

  static std::string BusyLine(const std::string& name) { return "Thread: " + name + ": unable to acquire lock"; }

  LogCallback m_previous = GetLogger();
};

TEST_F(TimerTest, OneShotRunsOnceOnTheTimerThreadAndCanBeStartedAgain) {
  Runs runs;
  Timer timer("Timer_Test_OneShot");
  timer.StartOnce([&] { runs.Record(); }, 0);
  ASSERT_TRUE(runs.WaitAtLeast(1));
  ASSERT_TRUE(StopsRunning(timer));
  // Once the timer has let go of its thread nothing is pending: the count is final.
  EXPECT_EQ(runs.Count(), 1);
  EXPECT_NE(runs.Threads()[0], std::this_thread::get_id());
  EXPECT_EQ(runs.ThreadNames()[0], std::string("Timer_Test_OneShot").substr(0, 15));
  EXPECT_EQ(LogRecorder::Instance().Matching("Thread: Timer_Test_OneShot", "Velmora::Timer::ThreadBody").size(), 1u);

  timer.StartOnce([&] { runs.Record(); }, 0);
  ASSERT_TRUE(runs.WaitAtLeast(2));
  ASSERT_TRUE(StopsRunning(timer));
  EXPECT_EQ(runs.Count(), 2);
}

TEST_F(TimerTest, NegativeIntervalIsIgnored) {
  Runs runs;
  Timer timer("Timer_Test_Negative");
  timer.StartOnce([&] { runs.Record(); }, -1);
  timer.StartPeriodically([&] { runs.Record(); }, -5, &Identity);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_TRUE(LogRecorder::Instance().Matching("Thread: Timer_Test_Negative", "Velmora::Timer::ThreadBody").empty());
}

TEST_F(TimerTest, PeriodicRunsUntilStopAndNeverAfter) {
  Runs runs;
  std::mutex argumentsLock;
  std::vector<std::int64_t> arguments;
  bool stopReturned = false;
  bool ranAfterStop = false;
  Timer timer("Timer_Test_Periodic");
  timer.StartPeriodically(
      [&] {
        runs.Record();
        std::lock_guard<std::mutex> lock(argumentsLock);
        ranAfterStop = ranAfterStop || stopReturned;
      },
      kShortMs,
      [&](std::int64_t interval) {
        std::lock_guard<std::mutex> lock(argumentsLock);
        arguments.push_back(interval);
        return interval + 1;
      });
  ASSERT_TRUE(runs.WaitAtLeast(3));
  EXPECT_TRUE(timer.IsRunning());

  const auto stopCalled = std::chrono::steady_clock::now();
  timer.Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - stopCalled, 10ms);
  {
    std::lock_guard<std::mutex> lock(argumentsLock);
    stopReturned = true;
  }
  const int runsAtStop = runs.Count();
  EXPECT_FALSE(timer.IsRunning());
  // A window of several intervals in which a stray run would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * kShortMs));
  EXPECT_EQ(runs.Count(), runsAtStop);

  std::lock_guard<std::mutex> lock(argumentsLock);
  EXPECT_FALSE(ranAfterStop);
  // Each run asks for the next interval with the current one.
  ASSERT_GE(arguments.size(), 2u);
  for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(arguments[i], kShortMs + static_cast<std::int64_t>(i));
  const auto threads = runs.Threads();
  for (const auto& id : threads) EXPECT_EQ(id, threads[0]);
}

TEST_F(TimerTest, SecondStartWhileRunningChangesNothing) {
  Runs first, second;
  std::vector<std::int64_t> arguments;  // written only on the timer thread until Stop returns
  Timer timer("Timer_Test_Twice");
  timer.StartPeriodically([&] { first.Record(); }, kShortMs, [&](std::int64_t interval) {
    arguments.push_back(interval);
    return interval;
  });
  timer.StartPeriodically([&] { second.Record(); }, 1, [](std::int64_t) -> std::int64_t { return 1; });
  timer.StartOnce([&] { second.Record(); }, 0);
  ASSERT_TRUE(first.WaitAtLeast(3));
  timer.Stop();
  EXPECT_EQ(second.Count(), 0);
  for (const auto interval : arguments) EXPECT_EQ(interval, kShortMs);
}

TEST_F(TimerTest, ResetInsideOneShotCallbackRunsItOnceMore) {
  for (const int resetCalls : {1, 2}) {
    SCOPED_TRACE(resetCalls);
    Runs runs;
    Timer timer("Timer_Test_Reset");
    timer.StartOnce(
        [&] {
          const bool firstRun = runs.Count() == 0;
          runs.Record();
          if (firstRun)
            for (int i = 0; i < resetCalls; ++i) timer.Reset();
        },
        kShortMs);
    ASSERT_TRUE(runs.WaitAtLeast(2));
    ASSERT_TRUE(StopsRunning(timer));
    EXPECT_EQ(runs.Count(), 2);
  }
}

// Another thread looking at the timer again and again (holding its lock for a moment each time)
// never costs the callback its re-arm: a one-shot timer that resets itself from its callback keeps
// running (the dead-session timer of the REST service stopped for good when a reset found the lock
// taken).
TEST_F(TimerTest, ResetInsideTheCallbackHoldsWhileAnotherThreadLooksAtTheTimer) {
  constexpr int kTicks = 500;
  Runs runs;
  Timer timer("Timer_Test_ResetBusy");
  timer.StartOnce(
      [&] {
        runs.Record();
        if (runs.Count() < kTicks) timer.Reset();
      },
      1);
  std::atomic<bool> looking{true};
  std::thread looker([&] {
    while (looking) timer.IsRunning();
  });
  // Only a timer that stops counts: a busy machine may take its time over each tick.
  bool ticking = true;
  for (int seen = runs.Count(); ticking && seen < kTicks; seen = runs.Count()) ticking = runs.WaitAtLeast(seen + 1);
  looking = false;
  looker.join();
  EXPECT_TRUE(ticking) << "stopped after " << runs.Count() << " runs";
  ASSERT_TRUE(StopsRunning(timer));
}

TEST_F(TimerTest, ResetFromAnotherThreadHasNoEffect) {
  Runs runs;
  Gate inCallback, resetDone;
  Timer timer("Timer_Test_ResetOut");
  timer.StartOnce(
      [&] {
        runs.Record();
        inCallback.Open();
        resetDone.Wait();
      },
      kShortMs);
  timer.Reset();  // armed, not yet fired
  ASSERT_TRUE(inCallback.Wait());
  timer.Reset();  // while the callback runs, but not from it
  resetDone.Open();
  ASSERT_TRUE(StopsRunning(timer));
  EXPECT_EQ(runs.Count(), 1);
}

TEST_F(TimerTest, StopInsideCallbackNeitherJoinsNorFiresAgain) {
  Runs runs;
  Gate stopReturned;
  Timer timer("Timer_Test_SelfStop");
  timer.StartPeriodically(
      [&] {
        runs.Record();
        timer.Stop();
        stopReturned.Open();
      },
      kShortMs, &Identity);
  ASSERT_TRUE(stopReturned.Wait());
  ASSERT_TRUE(StopsRunning(timer));
  EXPECT_EQ(runs.Count(), 1);
  EXPECT_TRUE(LogRecorder::Instance().Matching("joining...", "Velmora::Timer::stop").empty());

  // The timer is usable again afterwards.
  timer.StartOnce([&] { runs.Record(); }, 0);
  ASSERT_TRUE(runs.WaitAtLeast(2));
}

// A Stop waiting for a running callback holds the lock; the other operations meet it busy.
TEST_F(TimerTest, OperationsMeetingTheBusyLockGiveUpAndLogIt) {
  const std::string name = "Timer_Test_Busy";
  Runs runs, other;
  Gate inCallback, release;
  bool callbackFinished = false;  // guarded by finishedLock
  std::mutex finishedLock;
  Timer timer(name);
  timer.StartOnce(
      [&] {
        runs.Record();
        inCallback.Open();
        release.Wait();
        std::lock_guard<std::mutex> lock(finishedLock);
        callbackFinished = true;
      },
      0);
  ASSERT_TRUE(inCallback.Wait());

  // From here on failures are not fatal, so the threads below are always joined.
  std::thread stopper([&] { timer.Stop(); });
  EXPECT_TRUE(LogRecorder::Instance().WaitFor("joining...", "Velmora::Timer::stop"));

  EXPECT_TRUE(timer.IsRunning());
  timer.StartOnce([&] { other.Record(); }, 0);
  timer.Reset();
  // A second Stop cannot take the lock either, yet it returns only once the callback is over.
  bool finishedWhenSecondStopReturned = false;
  std::promise<void> secondStopReturned;
  std::thread secondStopper([&] {
    timer.Stop();
    {
      std::lock_guard<std::mutex> lock(finishedLock);
      finishedWhenSecondStopReturned = callbackFinished;
    }
    secondStopReturned.set_value();
  });
  EXPECT_TRUE(LogRecorder::Instance().WaitFor(BusyLine(name), "Velmora::Timer::stop"));
  // Keep the callback going well past the 10 ms in which a Stop that did not wait would return.
  EXPECT_EQ(secondStopReturned.get_future().wait_for(100ms), std::future_status::timeout);
  release.Open();
  stopper.join();
  secondStopper.join();

  auto& log = LogRecorder::Instance();
  for (const char* function : {"Velmora::Timer::IsRunning", "Velmora::Timer::StartOnce", "Velmora::Timer::reset",
                               "Velmora::Timer::stop"}) {
    const auto lines = log.Matching(BusyLine(name), function);
    ASSERT_EQ(lines.size(), 1u) << function;
    EXPECT_EQ(lines[0].level, kLogDebug) << function;
  }
  EXPECT_TRUE(finishedWhenSecondStopReturned);
  EXPECT_EQ(other.Count(), 0);
  EXPECT_EQ(runs.Count(), 1);
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, DestroyingARunningTimerStopsItAfterTheCallbackEnds) {
  Runs runs;
  Gate inCallback, release;
  std::mutex finishedLock;
  bool callbackFinished = false;
  auto timer = std::make_unique<Timer>("Timer_Test_Destroy");
  timer->StartPeriodically(
      [&] {
        runs.Record();
        if (runs.Count() == 1) {
          inCallback.Open();
          release.Wait();
        }
        std::lock_guard<std::mutex> lock(finishedLock);
        callbackFinished = true;
      },
      kShortMs, &Identity);
  ASSERT_TRUE(inCallback.Wait());

  bool finishedWhenDestroyed = false;
  std::thread destroyer([&] {
    timer.reset();
    std::lock_guard<std::mutex> lock(finishedLock);
    finishedWhenDestroyed = callbackFinished;
  });
  EXPECT_TRUE(LogRecorder::Instance().WaitFor("joining...", "Velmora::Timer::stop"));
  release.Open();
  destroyer.join();

  EXPECT_TRUE(finishedWhenDestroyed);
  EXPECT_EQ(runs.Count(), 1);
}


// Holds the thread that destroys it until the test lets go.
struct HoldOnDestroy {
  HoldOnDestroy(Gate& destroyingGate, Gate& releaseGate) : destroying(&destroyingGate), release(&releaseGate) {}
  HoldOnDestroy(const HoldOnDestroy&) = delete;
  HoldOnDestroy& operator=(const HoldOnDestroy&) = delete;
  ~HoldOnDestroy() {
    destroying->Open();
    release->Wait();
  }
  Gate* destroying;
  Gate* release;
};

thread_local std::unique_ptr<HoldOnDestroy> t_heldAtThreadExit;

// The tray's exit stops its countdown while another thread may be starting it: a Stop that meets a
// start of a periodic timer on the lock returns (the start counts as after it), and a later Stop
// ends that run.
TEST_F(TimerTest, StopMeetingAStartOfAPeriodicTimerOnTheLockReturns) {
  const std::string name = "Timer_Test_StopStart";
  Runs first, periodic;
  Gate exiting, release;
  Timer timer(name);
  // The first run's thread lingers at its exit, after the run is over.
  timer.StartOnce(
      [&] {
        t_heldAtThreadExit = std::make_unique<HoldOnDestroy>(exiting, release);
        first.Record();
      },
      0);
  ASSERT_TRUE(first.WaitAtLeast(1));
  ASSERT_TRUE(exiting.Wait());
  ASSERT_FALSE(timer.IsRunning());

  // The next start collects that thread with the lock held, so it holds the lock until the test
  // lets the thread go, which it does once a Stop has met the lock busy.
  std::thread starter([&] { timer.StartPeriodically([&] { periodic.Record(); }, kShortMs, &Identity); });
  std::promise<void> stopReturned;
  std::thread stopper([&] {
    // The timer is idle, so IsRunning answers true only while the start holds the lock.
    const auto until = std::chrono::steady_clock::now() + kFailAfter;
    while (!timer.IsRunning() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    timer.Stop();
    stopReturned.set_value();
  });
  EXPECT_TRUE(LogRecorder::Instance().WaitFor(BusyLine(name), "Velmora::Timer::stop"));
  release.Open();
  starter.join();

  const bool returned = stopReturned.get_future().wait_for(kFailAfter) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Stop waits for the run of the start it met";
  // (A stop holding the lock ends that run either way, which frees a Stop stuck above.)
  timer.Stop();
  stopper.join();
  EXPECT_FALSE(timer.IsRunning());
}

class ClockTimerTest : public TimerTest {
 protected:
  void TearDown() override {
    Platform::Clock::Run(1.0);
    TimerTest::TearDown();
  }
};

// Intervals run on the process's clock: held, a timer fires when the clock is moved past its end,
// and not before, also when it was armed while the clock still ran in real time.
TEST_F(ClockTimerTest, TimersFireWhenTheHeldClockIsMovedPastTheirEnd) {
  Runs armedInRealTime, once, periodic;
  Timer early("Timer_Test_EarlyHour"), oneShot("Timer_Test_Minute"), repeating("Timer_Test_Second");
  early.StartOnce([&] { armedInRealTime.Record(); }, 3600 * 1000);
  Platform::Clock::Hold();
  oneShot.StartOnce([&] { once.Record(); }, 60 * 1000);
  repeating.StartPeriodically([&] { periodic.Record(); }, 1000, &Identity);

  Platform::Clock::Advance(59s);
  ASSERT_TRUE(periodic.WaitAtLeast(1));
  EXPECT_EQ(once.Count(), 0);
  EXPECT_TRUE(oneShot.IsRunning());

  Platform::Clock::Advance(1s);
  ASSERT_TRUE(once.WaitAtLeast(1));
  // The periodic timer is armed again only once its callback has returned, for a second after
  // that moment on the clock; a loaded machine may still be between the two when the clock moved.
  for (int step = 0; step < 20 && !periodic.WaitAtLeast(2, 250ms); ++step) Platform::Clock::Advance(1s);
  ASSERT_GE(periodic.Count(), 2);
  EXPECT_EQ(armedInRealTime.Count(), 0);

  Platform::Clock::Advance(1h);
  EXPECT_TRUE(armedInRealTime.WaitAtLeast(1));
  repeating.Stop();
  EXPECT_TRUE(StopsRunning(oneShot));
  EXPECT_EQ(once.Count(), 1);
}

}  // namespace
}  // namespace Velmora
