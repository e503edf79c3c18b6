/*
 * Tests the blocking queue and the active object with real threads, partly by watching the log
 * lines they emit. The fixture installs Record as the logger; it appends to g_lines under a lock
 * and wakes WaitUntil, and TearDown puts the earlier logger back. Tests search the captured lines
 * for trace output and job failures, or to learn that another thread has reached a certain call.
 * Waits for an expected future or log line give up after kFailAfter, while plain Dequeue calls and
 * thread joins have no such limit.
 */
#include "foundation/ActiveObj.h"
#include "foundation/BlockingQueue.h"

#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora {
namespace {

using namespace std::chrono_literals;

// Upper bound for events that normally happen within milliseconds; only reached on failure.
constexpr auto kFailAfter = 5s;

struct Line {
  int level;
  std::string text, function;
};

// The lines logged from any thread, with a way to wait for one.
struct Lines {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Line> all;

  template <typename Predicate>
  bool WaitUntil(Predicate done) {
    // The predicate runs with the lock held, so it must not log: Record takes the same
    // non-recursive mutex. A false answer means that kFailAfter passed and the predicate still did
    // not hold.
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kFailAfter, [&] { return done(all); });
  }
};
Lines g_lines;

// Runs on whichever thread logs, hence the lock. Text and function are copied into strings, so a
// stored line does not depend on the logging call's buffers. The notify comes after the inner
// scope has released the lock, so a woken waiter can take it at once.
int Record(int level, const char* text, const char* function, const char*) {
  {
    std::lock_guard<std::mutex> guard(g_lines.lock);
    g_lines.all.push_back({level, text, function});
  }
  g_lines.changed.notify_all();
  return 0;
}

std::size_t CountLines(const std::vector<Line>& lines, const std::string& text, const std::string& function) {
  std::size_t count = 0;
  // The comparison yields a bool that adds 0 or 1, so a line counts only when text and function
  // both match exactly.
  for (const auto& line : lines) count += line.text == text && line.function == function;
  return count;
}

class BlockingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(g_lines.lock);
    g_lines.all.clear();
    SetLogger(&Record);
  }
  void TearDown() override { SetLogger(m_previous); }

  // Initialised while the fixture is constructed, which is before SetUp installs Record, so it
  // holds the logger to restore.
  LogCallback m_previous = GetLogger();
};

TEST_F(BlockingQueueTest, SeveralProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4, kItems = 500;
  BlockingQueue<std::pair<int, int>> queue;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kItems; ++i) queue.Enqueue({p, i});
    });
  // Holds the next number expected from each producer. Producers may interleave freely: after
  // (2,0), (0,0), (2,1) it reads {1, 0, 2, 0}, and the next item of producer 2 must be 2.
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kItems; ++n) {
    std::pair<int, int> item;
    queue.Dequeue(item);
    ASSERT_EQ(item.second, next[item.first]) << "producer " << item.first;
    ++next[item.first];
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(queue.getCount(), 0);
}

TEST_F(BlockingQueueTest, EveryItemGoesToExactlyOneConsumer) {
  constexpr int kConsumers = 3, kItems = 900;
  BlockingQueue<int> queue;
  // Sized before the threads start, so the references they hold stay valid. Each consumer appends
  // only to its own vector, which therefore needs no lock.
  std::vector<std::vector<int>> taken(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&queue, &mine = taken[c]] {
      // The comma expression takes an item first and then tests it, so the negative end mark stops
      // the loop without being stored.
      for (int item = 0; (queue.Dequeue(item), item) >= 0;) mine.push_back(item);
    });
  for (int i = 0; i < kItems; ++i) queue.Enqueue(i);
  for (int c = 0; c < kConsumers; ++c) queue.Enqueue(-1);  // one end mark per consumer
  for (auto& consumer : consumers) consumer.join();

  // Counts how often each number was taken: 0 would be a lost item, 2 one handed to two consumers.
  std::vector<int> seen(kItems, 0);
  for (const auto& mine : taken)
    for (const int item : mine) ++seen[item];
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen[i], 1) << i;
}

TEST_F(BlockingQueueTest, DequeueWaitsForAnotherThreadToEnqueue) {
  BlockingQueue<std::string> queue;
  // The async policy is required: a deferred task would not start until get(), and wait_for would
  // answer deferred instead of timeout.
  auto taken = std::async(std::launch::async, [&queue] {
    std::string item;
    queue.Dequeue(item);
    return item;
  });
  // A short look: a Dequeue that did not wait would have answered by now.
  EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout);
  queue.Enqueue("late");
  ASSERT_EQ(taken.wait_for(kFailAfter), std::future_status::ready);
  EXPECT_EQ(taken.get(), "late");
}

TEST_F(BlockingQueueTest, NonblockingTakeAndPeekOnAnEmptyQueueLeaveOutUnchanged) {
  BlockingQueue<int> queue;
  // An arbitrary start value that is never queued, so a write to it by a failed call would show.
  int out = 17;
  EXPECT_FALSE(queue.DequeueNonblocking(out));
  EXPECT_FALSE(queue.Peek(out));
  EXPECT_EQ(out, 17);
  EXPECT_EQ(queue.getCount(), 0);

  queue.Enqueue(1);
  queue.Enqueue(2);
  EXPECT_TRUE(queue.Peek(out));
  EXPECT_EQ(out, 1);
  EXPECT_EQ(queue.getCount(), 2);
  EXPECT_TRUE(queue.DequeueNonblocking(out));
  EXPECT_EQ(out, 1);
  EXPECT_EQ(queue.GetItems(), std::list<int>{2});
}

TEST_F(BlockingQueueTest, RemoveTakesOutEveryEqualItem) {
  struct Case {
    std::list<int> before;
    int removed;
    std::list<int> after;
  };
  // The first row has matches at the front, in the middle and at the end; the others cover an
  // absent value and an empty queue. The count is checked too, since it must shrink with the list,
  // here from 5 to 2.
  const std::vector<Case> cases{
      {{7, 1, 7, 2, 7}, 7, {1, 2}},
      {{1, 2, 3}, 9, {1, 2, 3}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) {
    BlockingQueue<int> queue;
    for (const int item : c.before) queue.Enqueue(item);
    queue.Remove(c.removed);
    EXPECT_EQ(queue.GetItems(), c.after) << "removing " << c.removed;
    EXPECT_EQ(queue.getCount(), static_cast<int>(c.after.size()));
  }
}

TEST_F(BlockingQueueTest, GetItemsIsASnapshotAndClearEmpties) {
  BlockingQueue<int> queue;
  queue.Enqueue(1);
  queue.Enqueue(2);
  const auto snapshot = queue.GetItems();
  queue.Enqueue(3);
  EXPECT_EQ(snapshot, (std::list<int>{1, 2}));
  queue.Clear();
  EXPECT_EQ(queue.getCount(), 0);
  EXPECT_TRUE(queue.GetItems().empty());
}

TEST_F(BlockingQueueTest, TraceLinesNameTheElementType) {
  {
    BlockingQueue<int> queue;
    queue.Enqueue(5);
  }
  // Taken only after the inner scope has destroyed the queue. That puts the destructor's lines in
  // the list, and the queue never logs while this thread holds the lock Record needs.
  std::lock_guard<std::mutex> guard(g_lines.lock);
  for (const char* function : {"Velmora::BlockingQueue<int>::BlockingQueue", "Velmora::BlockingQueue<int>::Enqueue",
                               "Velmora::BlockingQueue<int>::~BlockingQueue"}) {
    EXPECT_EQ(CountLines(g_lines.all, "entry", function), 1u) << function;
    EXPECT_EQ(CountLines(g_lines.all, "exit ", function), 1u) << function;
  }
}

// The active object's tests watch the same log lines.
class ActiveObjTest : public BlockingQueueTest {};

// The first job holds the worker back, so the other five are still queued when destruction begins.
// The destructor may then return only after they have run, in order and on one thread that is not
// the test's own.
TEST_F(ActiveObjTest, RunsEveryQueuedJobBeforeItsDestructorReturns) {
  auto worker = std::make_unique<ActiveObj>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> done;  // touched only by jobs until the destructor returns
  std::vector<std::thread::id> threads;
  // Captures a shared_future because std::function needs a copyable callable, which a plain future
  // would not allow.
  worker->Send([released] { released.wait_for(kFailAfter); });
  for (int job = 1; job <= 5; ++job)
    worker->Send([job, &done, &threads] {
      done.push_back(job);
      threads.push_back(std::this_thread::get_id());
    });

  // Destruction runs on a second thread because it waits for the held job, and this thread must
  // stay free to release it.
  std::thread destroyer([&worker] { worker.reset(); });
  // The destructor has queued its end job behind the six: the five are still waiting.
  const std::string enqueue = "Velmora::BlockingQueue<std::function<void()>>::Enqueue";
  // Seven entries are the holding job, the five numbered jobs and the end job. The result is
  // asserted only after the release and the join, so a failure here does not leave the destroyer
  // thread running.
  const bool endJobQueued =
      g_lines.WaitUntil([&](const std::vector<Line>& lines) { return CountLines(lines, "entry", enqueue) == 7; });
  release.set_value();
  destroyer.join();
  ASSERT_TRUE(endJobQueued);

  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5}));
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(ActiveObjTest, LogsAFailingJobAndRunsTheNext) {
  struct Case {
    std::function<void()> job;
    std::string line;
  };
  // Three ways to fail: a standard exception, whose text is logged, a thrown value of another
  // type, which has no text, and an empty function, whose call throws bad_function_call.
  const std::vector<Case> cases{
      {[] { throw std::runtime_error("bad record"); }, "Job failed: bad record"},
      {[] { throw 42; }, "Job failed with an unknown exception"},
      {std::function<void()>(), "Job failed: bad_function_call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::promise<void> nextRan;
    {
      ActiveObj worker;
      worker.Send(c.job);
      // Runs only if the worker thread survived the failing job before it. The promise is declared
      // outside the worker's scope, so it outlives the job that sets it.
      worker.Send([&nextRan] { nextRan.set_value(); });
      EXPECT_EQ(nextRan.get_future().wait_for(kFailAfter), std::future_status::ready);
    }
    // The worker is gone before the lock is taken, because its destructor queues a job and so logs
    // through Record.
    std::lock_guard<std::mutex> guard(g_lines.lock);
    std::size_t errors = 0;
    for (const auto& line : g_lines.all) errors += line.level == kLogError && line.text == c.line && line.function == "Velmora::ActiveObj::Run";
    EXPECT_EQ(errors, 1u);
    g_lines.all.clear();
  }
}

}  // namespace
}  // namespace Velmora
