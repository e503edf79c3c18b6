// The handler base as the manager meets it: subscriptions and their results, one run of the
// sequence, exactly one final record whatever the sequence does, the product-id filter, release
// from another thread and from the update thread itself, and the library's count of live handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "firmware/FWUEvents.h"
#include "firmware/HandlerLibrary.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace {

using namespace Velmora::Dfu;
using std::chrono::seconds;
using Velmora::Platform::Clock;

constexpr auto kLimit = seconds(10);

// What a subscriber received: "<type> <message>" per record.
class Sink : public IFWUEventsCallback {
 public:
  void onFWUEvent(const FWUEventArgs& event) override {
    {
      // The lock covers only the storing. It is dropped before onEvent runs, so the callback may
      // cancel, release the handler or read this sink without blocking on it.
      std::lock_guard<std::mutex> lock(m_lock);
      // The percentage is not in the line: ProgressEvent(1) and ProgressEvent(100) both read "2
      // Writing".
      m_lines.push_back(std::to_string(event.type) + " " + Velmora::Platform::ToUtf8(event.message));
      m_records.push_back(event);
    }
    m_changed.notify_all();
    if (onEvent) onEvent(event);
  }
  // Waits until `count` records came (false after the limit).
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kLimit, [&] { return m_lines.size() >= count; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  std::vector<FWUEventArgs> Records() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records;
  }
  // Read without the lock on the notifying thread, so a test sets it before the first event can
  // arrive.
  std::function<void(const FWUEventArgs&)> onEvent;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<FWUEventArgs> m_records;
};

// A handler whose sequence is the test's; it tells when it is destroyed.
class ScriptedDFU : public BaseDFU {
 public:
  ScriptedDFU(std::function<void(ScriptedDFU&)> sequence, std::function<void()> destroyed = {})
      : m_sequence(std::move(sequence)), m_destroyed(std::move(destroyed)) {}
  ~ScriptedDFU() override {
    // Runs in the derived destructor, before the base part is gone, so the signal means that
    // destruction has begun, not that the update thread has ended.
    if (m_destroyed) m_destroyed();
  }
  void DoUpdateThread() override {
    ++runs;
    m_sequence(*this);
  }
  void onDeviceAdded(IDevice*, const char16_t*) override {}
  void onDeviceRemoved(const char16_t*) override {}
  void onSystemSuspending() override {}
  void onSystemResuming() override {}

  std::atomic<int> runs{0};
  bool arrived = false;  // under the state lock

  // What a device-manager callback does: changes the sequence's condition and wakes it.
  void Arrive() {
    {
      // The flag changes under the lock that guards the waiting sequence's condition, and the lock
      // is released before Wake so that the woken thread need not block on it.
      auto lock = LockState();
      arrived = true;
    }
    Wake();
  }
  using BaseDFU::Pause;
  using BaseDFU::WaitUntil;

 private:
  std::function<void(ScriptedDFU&)> m_sequence;
  std::function<void()> m_destroyed;
};

// A one-shot signal between threads, waited for with a limit.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Stays set, so a Set that comes before Wait is not lost.
      m_set = true;
    }
    m_changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kLimit, [&] { return m_set; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};

// Waits until the library answers CanUnload true.
bool WaitUntilUnloadable() {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  // NoHandlerAlive does not wait for handlers: it answers false while one is counted, so it has to
  // be polled. Its true answer comes after the kept threads are joined.
  while (!NoHandlerAlive()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

ScriptedDFU* Make(std::function<void(ScriptedDFU&)> sequence, std::function<void()> destroyed = {}) {
  // The cast gives tests the members that only ScriptedDFU has. The caller still has to release
  // the handler, or later NoHandlerAlive checks fail.
  return static_cast<ScriptedDFU*>(MakeHandler<ScriptedDFU>(std::move(sequence), std::move(destroyed)));
}

TEST(BaseDFUTest, CanUnloadOnlyWhenEveryHandlerIsReleased) {
  EXPECT_TRUE(NoHandlerAlive());
  IFWUpdate* first = Make([](ScriptedDFU&) {});
  IFWUpdate* second = Make([](ScriptedDFU&) {});
  EXPECT_FALSE(NoHandlerAlive());
  first->release();
  EXPECT_FALSE(NoHandlerAlive());
  second->release();
  EXPECT_TRUE(NoHandlerAlive());
}

TEST(BaseDFUTest, SubscriptionsAnswerTheInterfaceResults) {
  ScriptedDFU* handler = Make([](ScriptedDFU& self) { self.notify(ProgressEvent(1)); });
  Sink sink;
  Sink other;
  // The results seen here: 0 done, 1 already subscribed, 3 null callback, 4 not subscribed.
  EXPECT_EQ(handler->subscribe(nullptr), 3);
  EXPECT_EQ(handler->cancel_subscription(nullptr), 3);
  EXPECT_EQ(handler->subscribe(&sink), 0);
  EXPECT_EQ(handler->subscribe(&sink), 1);
  EXPECT_EQ(handler->cancel_subscription(&other), 4);
  EXPECT_EQ(handler->cancel_subscription(&sink), 0);
  EXPECT_EQ(handler->cancel_subscription(&sink), 4);
  handler->notify(ProgressEvent(5));
  EXPECT_TRUE(sink.Lines().empty()) << "a cancelled subscriber receives nothing";
  EXPECT_EQ(handler->subscribe(&sink), 0) << "subscribed again after the cancellation";
  handler->notify(ProgressEvent(6));
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"2 Writing"});
  handler->release();
}

TEST(BaseDFUTest, ASubscriberCancellingItselfWhileReceivingDoesNotBlockTheOthers) {
  ScriptedDFU* handler = Make([](ScriptedDFU&) {});
  Sink first;
  Sink second;
  // The cancel runs inside the delivery of the first record. A notify that held a plain lock
  // across callbacks would hang here, and one whose walk was upset by the removal could skip
  // second.
  first.onEvent = [&](const FWUEventArgs&) { EXPECT_EQ(handler->cancel_subscription(&first), 0); };
  handler->subscribe(&first);
  handler->subscribe(&second);
  handler->notify(ProgressEvent(1));
  handler->notify(ProgressEvent(2));
  EXPECT_EQ(first.Lines().size(), 1u);
  EXPECT_EQ(second.Lines().size(), 2u);
  handler->release();
}

TEST(BaseDFUTest, EveryUpdateEndsWithExactlyOneFinalRecord) {
  const std::u16string longText(300, u'y');
  struct Case {
    const char* name;
    std::function<void(ScriptedDFU&)> sequence;
    std::vector<std::string> lines;
  };
  // The first final record closes the run: whatever follows is dropped, be it another record or a
  // throw. A sequence that reports no final record gets a failure made for it, from the
  // exception's text or from a fixed one.
  const std::vector<Case> cases{
      {"completes", [](ScriptedDFU& self) {
         self.notify(ProgressEvent(100));
         self.notify(CompletedEvent());
         self.notify(CompletedEvent());
         self.notify(ProgressEvent(100));
       },
       {"2 Writing", "3 Update completed."}},
      {"fails twice", [](ScriptedDFU& self) {
         self.notify(FailedEvent(u"Firmware update failed: first"));
         self.notify(FailedEvent(u"Firmware update failed: second"));
       },
       {"4 Firmware update failed: first"}},
      {"throws", [](ScriptedDFU& self) {
         self.notify(ProgressEvent(40));
         throw std::runtime_error("Failed to get Host Command");
       },
       {"2 Writing", "4 Firmware update failed: Failed to get Host Command"}},
      {"throws after its final record", [](ScriptedDFU& self) {
         self.notify(CompletedEvent());
         throw 7;
       },
       {"3 Update completed."}},
      {"ends without a result", [](ScriptedDFU&) {}, {"4 Firmware update failed: the update ended without a result."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDFU* handler = Make(c.sequence);
    Sink sink;
    ASSERT_EQ(handler->subscribe(&sink), 0);
    handler->Start();
    // Waiting for the expected count alone would miss a surplus record; the comparison after
    // release catches it, since the update thread has ended by then.
    ASSERT_TRUE(sink.WaitFor(c.lines.size()));
    handler->release();  // waits for the update thread
    EXPECT_EQ(sink.Lines(), c.lines);
    for (const FWUEventArgs& record : sink.Records()) {
      EXPECT_EQ(record.result, record.type == FWUEvent_Failed ? kFWUResultFailed : 0);
    }
  }
  EXPECT_TRUE(NoHandlerAlive());
}

TEST(BaseDFUTest, AFailureTextIsCutToTheRecord) {
  // 254 units, then a character outside the basic plane: its pair would end beyond 255 units.
  const std::u16string text = u"Firmware update failed: " + std::u16string(230, u'x') + u"\U0001F600" + u"tail";
  // The sequence reads text by reference, which holds because release waits for the update thread
  // before the test returns.
  ScriptedDFU* handler = Make([&](ScriptedDFU& self) { self.notify(FailedEvent(text)); });
  Sink sink;
  handler->subscribe(&sink);
  handler->Start();
  ASSERT_TRUE(sink.WaitFor(1));
  handler->release();
  const std::u16string message = sink.Records().at(0).message;
  // The prefix has 24 units and the run of x 230, making 254. The emoji needs units 255 and 256,
  // so it goes whole and one unit stays unused.
  EXPECT_EQ(message, text.substr(0, 254)) << "cut before the pair, never inside it";
  EXPECT_EQ(FailedEvent(std::u16string(400, u'z')).message, std::u16string(kFWUTextMaxUnits, u'z'));
}

TEST(BaseDFUTest, ASecondStartIsRefused) {
  Signal go;
  ScriptedDFU* handler = Make([&](ScriptedDFU& self) {
    // Keeps the first run open until both Start calls are made, so the second one meets a running
    // update, not a finished one.
    go.Wait();
    self.notify(CompletedEvent());
  });
  Sink sink;
  handler->subscribe(&sink);
  handler->Start();
  handler->Start();
  go.Set();
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(handler->runs, 1);
  handler->release();
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"3 Update completed."});
}

TEST(BaseDFUTest, ReleasedOnItsOwnUpdateThreadItGoesWhenTheSequenceEnds) {
  Signal destroyed;
  ScriptedDFU* handler = Make(
      [](ScriptedDFU& self) {
        self.notify(CompletedEvent());
        // Still running after the release: the object must live until the sequence returns.
        self.notify(ProgressEvent(100));
      },
      [&] { destroyed.Set(); });
  Sink sink;
  sink.onEvent = [&](const FWUEventArgs& event) {
    // The release happens inside notify, on the thread that runs the sequence, so it cannot wait
    // for that thread to end. The progress sent afterwards reaches nobody, because the final
    // record has gone out.
    if (IsFinalEvent(event)) handler->release();
  };
  handler->subscribe(&sink);
  handler->Start();
  ASSERT_TRUE(destroyed.Wait());
  // The destroyed signal is set while the update thread is still on its way out, so a single check
  // could come too early; this polls until the thread is joined.
  EXPECT_TRUE(WaitUntilUnloadable()) << "the library may go once the thread has ended";
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"3 Update completed."});
}

TEST(BaseDFUTest, ProductIdFilterComparesTheNumberInThePath) {
  ScriptedDFU* handler = Make([](ScriptedDFU&) {});
  const char16_t* path = u"\\\\?\\hid#vid_1f4b&pid_0ac1#8&2b1d3a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  EXPECT_FALSE(handler->getProductIdFilter());
  EXPECT_TRUE(handler->acceptsDevice(0x0AC1, u"anything"));
  EXPECT_TRUE(handler->acceptsDevice(0, nullptr)) << "with the filter off any input is accepted";
  handler->setProductIdFilter(true);
  EXPECT_TRUE(handler->getProductIdFilter());
  struct Case {
    int productId;
    const char16_t* path;
    bool accepted;
  };
  // The number must be the whole pid field after a vid field, in either letter case: 0ac12, or an
  // 0ac1 elsewhere in the path, does not count. 0x10AC1 shares its low 16 bits with 0x0AC1 and
  // must not be cut down to it. Product 0 is refused even where the path says 0000.
  for (const Case& c : {Case{0x0AC1, path, true},
                        Case{0x0AC1, u"\\\\?\\HID#VID_1F4B&PID_0AC1#X", true},
                        Case{0x0AC1, u"\\\\?\\hid#vid_1f4b&pid_0ac12#x", false},
                        Case{0x0AC1, u"\\\\?\\hid#vid_1f4b&pid_a101#0ac1&sn_ac1", false},
                        Case{0x0AC1, u"pid_0ac1 without a vendor", false},
                        Case{0, u"\\\\?\\hid#vid_1f4b&pid_0000#x", false},
                        Case{0, u"", false},
                        Case{0x1AC1, path, false},
                        Case{0x10AC1, path, false},
                        Case{0x0AC1, nullptr, false}}) {
    EXPECT_EQ(handler->acceptsDevice(c.productId, c.path), c.accepted)
        << std::hex << c.productId << " " << (c.path != nullptr ? Velmora::Platform::ToUtf8(c.path) : "null");
  }
  handler->release();
}

TEST(BaseDFUTest, HooksDoNothingByDefaultAndStartIsLogged) {
  // Static because the sink is a plain function pointer, so its lambda cannot capture; cleared in
  // case the test is repeated in one process.
  static std::vector<std::string> lines;
  lines.clear();
  const LogCallback before = Velmora::GetLogger();
  InstallLogSink([](int level, const char* text, const char* function, const char* extra) {
    if (level == Velmora::kLogInfo) lines.push_back(std::string(function) + " " + text + " " + extra);
    return 0;
  });
  ScriptedDFU* handler = Make([](ScriptedDFU& self) { self.notify(CompletedEvent()); });
  std::vector<FileDescriptor> files(2);
  files[0].componentType = kDfuComponentLanguage;
  handler->DFUFileDescriptorFilter(files, {});
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].componentType, kDfuComponentLanguage);
  EXPECT_FALSE(handler->setClearTuningFileDirectory());
  handler->setParameters(nullptr, 0, -1);
  handler->Start();
  handler->release();
  // Restored after release, when the update thread can no longer log into lines.
  Velmora::SetLogger(before);
  EXPECT_EQ(lines, std::vector<std::string>{"BaseDFU::Start BaseDFU: Starting update thread <>"});
}

class BaseDFUWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::Hold(); }
  // Lets the clock go again, as a held one would stall later tests in the process that wait on it.
  void TearDown() override { Clock::Run(1.0); }
};

TEST_F(BaseDFUWaitTest, TheSequenceWaitsOnTheSuitesClockForItsCondition) {
  // Each sequence fixes the end of its wait before it reports, so the test moves the clock only
  // once the end is fixed.
  const auto sequence = [](ScriptedDFU& self) {
    const auto end = Clock::now() + std::chrono::seconds(90);
    self.notify(ProgressEvent(1));
    const bool arrived = self.WaitUntil(end, [&] { return self.arrived; });
    self.notify(arrived ? CompletedEvent() : FailedEvent(u"Firmware update failed: no device"));
  };
  // The condition comes true: the wait ends without the clock moving.
  ScriptedDFU* handler = Make(sequence);
  Sink sink;
  handler->subscribe(&sink);
  handler->Start();
  ASSERT_TRUE(sink.WaitFor(1));
  // May come before or after the sequence starts waiting; the flag is kept, so both orders end in
  // completion.
  handler->Arrive();
  ASSERT_TRUE(sink.WaitFor(2));
  handler->release();
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"2 Writing", "3 Update completed."}));

  // It never does: the wait ends when the clock passes its end.
  handler = Make(sequence);
  Sink late;
  handler->subscribe(&late);
  handler->Start();
  ASSERT_TRUE(late.WaitFor(1));
  // The clock has stood still since the end was fixed, so 90 seconds bring it exactly to that end.
  ASSERT_TRUE(Clock::Advance(std::chrono::seconds(90)));
  ASSERT_TRUE(late.WaitFor(2));
  handler->release();
  EXPECT_EQ(late.Lines(), (std::vector<std::string>{"2 Writing", "4 Firmware update failed: no device"}));
}

TEST_F(BaseDFUWaitTest, ReleaseEndsTheWaitAtOnceAndTheUpdateEndsWithoutARecord) {
  Signal destroyed;
  ScriptedDFU* handler = Make(
      [](ScriptedDFU& self) {
        self.notify(ProgressEvent(1));
        // Pause answers false when release cut it short. The sequence then leaves without a final
        // record, and unlike the silent return in the earlier test, no failure record is delivered
        // for it.
        if (!self.Pause(std::chrono::hours(24))) return;
        self.notify(CompletedEvent());
      },
      [&] { destroyed.Set(); });
  Sink sink;
  handler->subscribe(&sink);
  handler->Start();
  ASSERT_TRUE(sink.WaitFor(1));
  handler->release();  // the clock stands still: only the release can end the pause
  EXPECT_TRUE(destroyed.Wait());
  // True at the first ask, without polling: called from another thread, release has already waited
  // for the update thread.
  EXPECT_TRUE(NoHandlerAlive());
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"2 Writing"});
}

}  // namespace
