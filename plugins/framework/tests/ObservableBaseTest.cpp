/*
 * Exercises an observer list through a tiny Source and Observer pair: subscribing, cancelling and
 * firing a member function at the subscribers. Observer records what it received and then runs an
 * optional action inside the callback, which is how the tests re-enter the source, block a fire
 * halfway or throw out of it. The numeric answers of subscribe and cancel_subscription are part of
 * what is checked. One test uses two extra threads and hand-shakes them with a condition variable,
 * so its order of steps matters.
 */
#include "framework/ObservableBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Event {
  int value = 0;
};

class Observer;

class Source : public detail::ObservableBase<Observer> {};

class Observer {
 public:
  // Records before it runs the action, so an event counts as seen even when the action cancels the
  // observer or throws.
  void OnEvent(const Event& event) {
    seen.push_back(event.value);
    addresses.push_back(&event);
    if (action) action();
  }
  std::vector<int> seen;
  // Kept for comparing addresses only; the event pointed to need not outlive the fire.
  std::vector<const Event*> addresses;
  std::function<void()> action;
};

TEST(ObservableBaseTest, SubscribeAndCancelAnswerWhatHappened) {
  Source source;
  Observer observer;
  // Is not subscribed anywhere, so cancelling it gives 1, the same answer as a second cancel of a
  // known observer.
  Observer never;
  EXPECT_EQ(source.subscribe(nullptr), 0);
  EXPECT_EQ(source.subscribe(&observer), 4);
  EXPECT_EQ(source.subscribe(&observer), 2);
  EXPECT_EQ(source.cancel_subscription(nullptr), 0);
  EXPECT_EQ(source.cancel_subscription(&never), 1);
  EXPECT_EQ(source.cancel_subscription(&observer), 4);
  EXPECT_EQ(source.cancel_subscription(&observer), 1);

  source.fire(&Observer::OnEvent, Event{1});
  EXPECT_TRUE(observer.seen.empty());
  EXPECT_EQ(source.subscribe(&observer), 4);
  source.fire(&Observer::OnEvent, Event{2});
  EXPECT_EQ(observer.seen, std::vector<int>{2});
}

TEST(ObservableBaseTest, EveryObserverSeesTheSameCopyInSubscriptionOrder) {
  Source source;
  Observer first;
  Observer second;
  std::vector<std::string> order;
  first.action = [&] { order.push_back("first"); };
  second.action = [&] { order.push_back("second"); };
  source.subscribe(&first);
  source.subscribe(&second);
  // A named event, so that its address can be told from that of the copy the observers share.
  const Event event{7};
  source.fire(&Observer::OnEvent, event);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(first.addresses.size(), 1u);
  EXPECT_EQ(first.addresses[0], second.addresses[0]);
  EXPECT_NE(first.addresses[0], &event);
}

TEST(ObservableBaseTest, AnObserverThatCancelsItselfIsNotBlockedAndNotCalledAgain) {
  Source source;
  Observer observer;
  int cancelResult = -1;
  observer.action = [&] { cancelResult = source.cancel_subscription(&observer); };
  source.subscribe(&observer);
  source.fire(&Observer::OnEvent, Event{1});
  EXPECT_EQ(cancelResult, 4);
  observer.action = nullptr;
  source.fire(&Observer::OnEvent, Event{2});
  EXPECT_EQ(observer.seen, std::vector<int>{1});
  // The record is gone after cleanup: subscribing again makes a fresh one.
  EXPECT_EQ(source.subscribe(&observer), 4);
}

TEST(ObservableBaseTest, ACallbackMaySubscribeAnotherObserverWhichTheRunningFireSkips) {
  Source source;
  Observer first;
  Observer late;
  first.action = [&] { source.subscribe(&late); };
  source.subscribe(&first);
  source.fire(&Observer::OnEvent, Event{1});
  EXPECT_TRUE(late.seen.empty());
  // Without this the second fire would subscribe `late` once more from inside the callback.
  first.action = nullptr;
  source.fire(&Observer::OnEvent, Event{2});
  EXPECT_EQ(late.seen, std::vector<int>{2});
}

TEST(ObservableBaseTest, ACancelFromAnotherThreadWaitsForTheCallInProgress) {
  Source source;
  Observer observer;
  std::mutex lock;
  std::condition_variable changed;
  bool inCallback = false;
  bool release = false;
  std::atomic<bool> callbackDone{false};
  // The wait gives up the mutex, so the test thread can enter it to see inCallback and later set
  // release. callbackDone is set last, as proof that the callback got past the wait.
  observer.action = [&] {
    std::unique_lock<std::mutex> guard(lock);
    inCallback = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    callbackDone = true;
  };
  source.subscribe(&observer);
  std::thread firing([&] { source.fire(&Observer::OnEvent, Event{1}); });
  {
    // The cancel may start only once the callback is running; an earlier one could remove the
    // observer before the fire and would have nothing to wait for.
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return inCallback; });
  }
  auto cancelled = std::async(std::launch::async, [&] {
    const int result = source.cancel_subscription(&observer);
    // Read right after the cancel returns, on the same thread: true shows that the callback had
    // got past its wait first.
    return std::make_pair(result, callbackDone.load());
  });
  // The cancel cannot finish while the callback runs.
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  const auto [result, doneBeforeReturn] = cancelled.get();
  firing.join();
  EXPECT_EQ(result, 4);
  EXPECT_TRUE(doneBeforeReturn);
  source.fire(&Observer::OnEvent, Event{2});
  EXPECT_EQ(observer.seen, std::vector<int>{1});
}

TEST(ObservableBaseTest, AThrowingObserverLeavesTheListUsable) {
  Source source;
  Observer observer;
  // The exception leaves OnEvent in the middle of a fire and must reach the caller of fire.
  observer.action = [] { throw std::runtime_error("boom"); };
  source.subscribe(&observer);
  EXPECT_THROW(source.fire(&Observer::OnEvent, Event{1}), std::runtime_error);
  // Its spin flag was released: a cancel does not wait forever.
  EXPECT_EQ(source.cancel_subscription(&observer), 4);
}

TEST(ObservableBaseTest, AFireWithoutObserversDoesNothing) {
  Source source;
  source.fire(&Observer::OnEvent, Event{1});
  Observer observer;
  EXPECT_EQ(source.cancel_subscription(&observer), 1);
}

}  // namespace
