#include "platform/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace Velmora::Platform {

namespace {

using std::chrono::steady_clock;
using Duration = Clock::duration;

// A controlled clock's waits look at it again at least this often (a move that lands between a
// waiter's look at the clock and its sleep is seen within one slice).
constexpr Duration kControlledSlice = std::chrono::milliseconds(20);
// No real wait blocks longer than this in one piece (keeps the arithmetic of the waits in range).
constexpr Duration kLongestSlice = std::chrono::hours(1);

enum class Mode { Real, Running, Held };

struct State {
  std::mutex lock;
  Mode mode = Mode::Real;
  double factor = 1.0;
  steady_clock::time_point realAnchor = steady_clock::now();
  // The clock's reading at realAnchor; it starts equal to the steady clock.
  Duration clockAnchor = realAnchor.time_since_epoch();
  Duration last = clockAnchor;  // the latest reading handed out: the clock never goes back
  bool controlled = false;      // moved or set off real time at least once
  // Once controlled, the wall clock is the system's time when control began plus the clock's
  // progress since: a held clock's date stands still too, to the nanosecond (reading the system's
  // and the steady clock anew each time would let it jitter by the time between the two reads).
  std::chrono::system_clock::time_point wallAnchor{};
  Duration wallReadingAnchor{};

  std::mutex watchLock;
  std::vector<std::shared_ptr<std::function<void()>>> watches;

  // The reading at `real`, with `lock` held.
  Duration ReadingAt(steady_clock::time_point real) {
    const Duration passed = real - realAnchor;
    Duration reading = clockAnchor;
    if (mode == Mode::Real) {
      reading += passed;
    } else if (mode == Mode::Running) {
      const long double scaled = static_cast<long double>(passed.count()) * factor;
      const long double room = static_cast<long double>((Duration::max() - reading).count());
      reading += Duration(static_cast<Duration::rep>(std::min(scaled, room)));
    }
    last = std::max(last, reading);
    return last;
  }

  // Starts a new stretch at the current reading, with `lock` held.
  void Rebase() {
    const steady_clock::time_point real = steady_clock::now();
    clockAnchor = ReadingAt(real);
    realAnchor = real;
    if (!controlled) {
      wallAnchor = std::chrono::system_clock::now();
      wallReadingAnchor = clockAnchor;
    }
  }

  void SetRunning(double newFactor) {
    {
      std::lock_guard<std::mutex> guard(lock);
      Rebase();
      factor = newFactor;
      mode = newFactor == 1.0 ? Mode::Real : Mode::Running;
      controlled = true;
    }
    Notify();
  }

  void SetHeld() {
    {
      std::lock_guard<std::mutex> guard(lock);
      Rebase();
      factor = 0.0;
      mode = Mode::Held;
      controlled = true;
    }
    Notify();
  }

  void Notify() {
    std::lock_guard<std::mutex> guard(watchLock);
    for (const auto& watch : watches) (*watch)();
  }

  bool ApplySetting(const std::string& setting) {
    if (setting == "hold") {
      SetHeld();
      return true;
    }
    if (setting == "real") {
      SetRunning(1.0);
      return true;
    }
    char* end = nullptr;
    const double value = std::strtod(setting.c_str(), &end);
    if (setting.empty() || end == nullptr || *end != '\0' || !std::isfinite(value) || value <= 0.0) return false;
    SetRunning(value);
    return true;
  }

  State() {
    const char* start = std::getenv("VLM_CLOCK");
    if (start != nullptr && *start != '\0' && !ApplySetting(start)) {
      std::fprintf(stderr, "VLM_CLOCK: \"%s\" is not \"hold\", \"real\" or a positive factor; the clock runs in real time\n",
                   start);
    }
  }
};

// Never destroyed: threads may read the clock while the process exits.
State& Instance() {
  static State* state = new State();
  return *state;
}

}  // namespace

Clock::time_point Clock::now() noexcept {
  State& state = Instance();
  std::lock_guard<std::mutex> guard(state.lock);
  return time_point(state.ReadingAt(steady_clock::now()));
}

std::int64_t Clock::TickMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point Clock::WallNow() noexcept {
  State& state = Instance();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.controlled) return std::chrono::system_clock::now();
  const Duration progress = state.ReadingAt(steady_clock::now()) - state.wallReadingAnchor;
  return state.wallAnchor + std::chrono::duration_cast<std::chrono::system_clock::duration>(progress);
}

void Clock::SleepFor(duration length) { SleepUntil(Deadline(length)); }

void Clock::SleepUntil(time_point end) {
  std::mutex lock;
  std::condition_variable never;
  std::unique_lock<std::mutex> held(lock);
  WaitUntil(held, never, end, [] { return false; });
}

Clock::duration Clock::RealWait(duration left) noexcept {
  if (left <= duration::zero()) return duration::zero();
  State& state = Instance();
  std::lock_guard<std::mutex> guard(state.lock);
  duration real = left;
  if (state.mode == Mode::Held) {
    real = kControlledSlice;
  } else if (state.mode == Mode::Running) {
    const long double scaled = static_cast<long double>(left.count()) / state.factor;
    real = scaled >= static_cast<long double>(kLongestSlice.count())
               ? kLongestSlice
               : duration(static_cast<duration::rep>(std::ceil(scaled)));
  }
  if (state.controlled) real = std::min(real, kControlledSlice);
  return std::clamp(real, duration(1), kLongestSlice);
}

bool Clock::Run(double factor) {
  if (!std::isfinite(factor) || factor <= 0.0) return false;
  Instance().SetRunning(factor);
  return true;
}

void Clock::Hold() { Instance().SetHeld(); }

bool Clock::Advance(duration length) {
  if (length < duration::zero()) return false;
  State& state = Instance();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.Rebase();
    state.clockAnchor += length;
    state.controlled = true;
  }
  state.Notify();
  return true;
}

std::string Clock::Describe() {
  State& state = Instance();
  std::lock_guard<std::mutex> guard(state.lock);
  const steady_clock::time_point real = steady_clock::now();
  const duration reading = state.ReadingAt(real);
  const char* mode = state.mode == Mode::Real ? "real" : state.mode == Mode::Running ? "running" : "held";
  std::ostringstream text;
  text << "{\"mode\":\"" << mode << "\",\"factor\":" << state.factor
       << ",\"nowMs\":" << std::chrono::duration_cast<std::chrono::milliseconds>(reading).count()
       << ",\"aheadMs\":"
       << std::chrono::duration_cast<std::chrono::milliseconds>(reading - real.time_since_epoch()).count() << "}";
  return text.str();
}

bool Clock::Apply(const std::string& setting) { return Instance().ApplySetting(setting); }

Clock::Watch::Watch(std::function<void()> changed)
    : m_changed(std::make_shared<std::function<void()>>(std::move(changed))) {
  State& state = Instance();
  std::lock_guard<std::mutex> guard(state.watchLock);
  state.watches.push_back(m_changed);
}

Clock::Watch::~Watch() {
  State& state = Instance();
  std::lock_guard<std::mutex> guard(state.watchLock);
  state.watches.erase(std::remove(state.watches.begin(), state.watches.end(), m_changed), state.watches.end());
}

}  // namespace Velmora::Platform
