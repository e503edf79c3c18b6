#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace Velmora::Platform {
namespace {

using namespace std::chrono_literals;

// Only reached when something is wrong.
constexpr auto kFailAfter = 10s;

Json::Value State() {
  Json::Value state;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::string text = Clock::Describe();
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &state, &errors)) << text;
  return state;
}

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { Clock::Run(1.0); }
};

TEST_F(ClockTest, AHeldClockStandsStillUntilMovedAndNeverGoesBack) {
  Clock::Hold();
  const Clock::time_point held = Clock::now();
  const auto heldWall = Clock::WallNow();
  EXPECT_EQ(State()["mode"].asString(), "held");
  std::this_thread::sleep_for(2ms);  // real time passes; the clock does not, nor its date
  EXPECT_EQ(Clock::now(), held);
  EXPECT_EQ(Clock::WallNow(), heldWall);

  ASSERT_TRUE(Clock::Advance(90min));
  EXPECT_EQ(Clock::now() - held, 90min);
  EXPECT_EQ(Clock::WallNow() - heldWall, 90min);
  EXPECT_EQ(Clock::TickMs(), std::chrono::duration_cast<std::chrono::milliseconds>(held.time_since_epoch() + 90min).count());
  // The wall clock moves with it.
  EXPECT_GE(Clock::WallNow() - std::chrono::system_clock::now(), 89min);
  EXPECT_GE(State()["aheadMs"].asInt64(), 89 * 60 * 1000);

  // Back to real speed from where it stands: never back to the real time behind it.
  ASSERT_TRUE(Clock::Run(1.0));
  EXPECT_EQ(State()["mode"].asString(), "real");
  EXPECT_GE(Clock::now() - held, 90min);
}

TEST_F(ClockTest, BadSettingsAreRefusedAndChangeNothing) {
  Clock::Hold();
  const Clock::time_point held = Clock::now();
  EXPECT_FALSE(Clock::Advance(-1ms));
  EXPECT_FALSE(Clock::Run(0.0));
  EXPECT_FALSE(Clock::Run(-2.0));
  EXPECT_FALSE(Clock::Run(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(Clock::Run(std::numeric_limits<double>::infinity()));
  for (const char* setting : {"", "0", "-3", "fast", "5x", "hold ", "nan", "inf"}) {
    EXPECT_FALSE(Clock::Apply(setting)) << setting;
  }
  EXPECT_EQ(State()["mode"].asString(), "held");
  EXPECT_EQ(Clock::now(), held);

  EXPECT_TRUE(Clock::Apply("40"));
  EXPECT_EQ(State()["mode"].asString(), "running");
  EXPECT_EQ(State()["factor"].asDouble(), 40.0);
  EXPECT_TRUE(Clock::Apply("hold"));
  EXPECT_EQ(State()["mode"].asString(), "held");
  EXPECT_TRUE(Clock::Apply("real"));
  EXPECT_EQ(State()["mode"].asString(), "real");
}

// Sleeps and waits end when the clock reaches their end: on a held clock only once it is moved
// far enough, and at once when it is.
TEST_F(ClockTest, WaitsEndWhenTheHeldClockIsMovedPastTheirEnd) {
  Clock::Hold();
  std::atomic<bool> slept{false};
  std::promise<bool> waited;
  std::promise<std::future_status> futureWaited;
  std::promise<void> never;
  std::mutex lock;
  std::condition_variable changed;
  bool flag = false;

  // Every wait ends ten minutes from now, whenever its thread gets to start it.
  const Clock::time_point end = Clock::now() + 10min;
  std::thread sleeper([&] {
    Clock::SleepUntil(end);
    slept = true;
  });
  std::thread waiter([&] {
    std::unique_lock<std::mutex> held(lock);
    waited.set_value(Clock::WaitUntil(held, changed, end, [&] { return flag; }));
  });
  std::thread futureWaiter([&, future = never.get_future()] { futureWaited.set_value(Clock::WaitUntil(future, end)); });

  Clock::Advance(9min);
  auto waitedResult = waited.get_future();
  auto futureResult = futureWaited.get_future();
  // Nine minutes are not ten: give a wrongly woken waiter a moment to show itself.
  EXPECT_EQ(waitedResult.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(slept);

  Clock::Advance(1min);
  ASSERT_EQ(waitedResult.wait_for(kFailAfter), std::future_status::ready);
  EXPECT_FALSE(waitedResult.get());
  ASSERT_EQ(futureResult.wait_for(kFailAfter), std::future_status::ready);
  EXPECT_EQ(futureResult.get(), std::future_status::timeout);
  sleeper.join();
  EXPECT_TRUE(slept);
  waiter.join();
  futureWaiter.join();
}

TEST_F(ClockTest, AWaitEndsWhenItsConditionComesTrueOnAHeldClock) {
  Clock::Hold();
  std::mutex lock;
  std::condition_variable changed;
  bool flag = false;
  std::promise<bool> waited;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> held(lock);
    waited.set_value(Clock::WaitFor(held, changed, 1s, [&] { return flag; }));
  });
  {
    std::lock_guard<std::mutex> held(lock);
    flag = true;
  }
  changed.notify_all();
  auto result = waited.get_future();
  ASSERT_EQ(result.wait_for(kFailAfter), std::future_status::ready);
  EXPECT_TRUE(result.get());
  waiter.join();
}

// Running faster, an hour of clock time passes within moments of real time.
TEST_F(ClockTest, AFastClockEndsLongWaitsSoon) {
  ASSERT_TRUE(Clock::Run(100000.0));
  const Clock::time_point start = Clock::now();
  auto slept = std::async(std::launch::async, [] { Clock::SleepFor(1h); });
  ASSERT_EQ(slept.wait_for(kFailAfter), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 1h);
}

TEST_F(ClockTest, WatchesHearEveryChangeWhileTheyLive) {
  int heard = 0;
  {
    Clock::Watch watch([&] { ++heard; });
    Clock::Hold();
    Clock::Advance(1s);
    Clock::Run(2.0);
    EXPECT_EQ(heard, 3);
  }
  Clock::Advance(1s);
  EXPECT_EQ(heard, 3);
}

TEST(ClockDeadlineTest, ALengthBeyondTheEndOfTimeSaturates) {
  EXPECT_EQ(Clock::Deadline(std::chrono::hours::max()), Clock::time_point::max());
  EXPECT_EQ(Clock::Deadline(std::chrono::duration<double>(1e300)), Clock::time_point::max());
  const Clock::time_point past = Clock::Deadline(-5s);  // a length in the past ends now
  EXPECT_LE(past, Clock::now());
  EXPECT_EQ(Clock::RealWait(-1s), Clock::duration::zero());
  EXPECT_GT(Clock::RealWait(1s), Clock::duration::zero());
}

}  // namespace
}  // namespace Velmora::Platform
