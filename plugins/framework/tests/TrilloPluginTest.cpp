/*
 * Runs a plug-in against a fake runtime and judges it by a journal that both write into. Process,
 * call and device events raised on the runtime become messages for the plug-in's worker thread,
 * which attaches, detaches and calls the overrides of TestPlugin. Since the worker runs on its
 * own, a test first waits for a journal line or drains the queue and only then checks counts or
 * the absence of a line. The fixture creates the plug-in singleton before each test and releases
 * it afterwards; Init starts it, and settings such as failing attaches are made before that.
 */
#include "framework/TrilloPlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeRuntime.h"
#include "framework/PluginExports.h"

namespace {

using FakeTrillo::FakeRuntime;
using FakeTrillo::LogLines;

// An upper limit that turns a hang into a failed test; a passing test does not sit it out. The
// polling loops use it as their number of one-millisecond rounds.
constexpr int kGuardMs = 10000;

// A plug-in that writes what the template asks of it into the fake runtime's journal.
class TestPlugin : public TrilloPlugin<TestPlugin> {
 public:
  // Two executables mean two process watchers after init. The id is the 4242 in the journal's
  // status lines.
  TestPlugin() {
    executables = {u"TestPhone", u"TestPhoneHelper"};
    pluginName = u"Test plugin";
    pluginId = 4242;
  }

  void SetJournal(FakeTrillo::Journal* journal) { m_journal = journal; }
  void WatchActiveDevice() { watchActiveDevice = true; }
  // The answers of the next attach attempts; once used up, attach succeeds.
  void FailAttach(int times, int retryMs) {
    // Called before Init: the worker reads both values, and m_retryMs is a plain int without a
    // lock.
    m_failures = times;
    m_retryMs = retryMs;
  }
  int QueuedMessages() { return messages.getCount(); }
  bool StopRequested() { return messages.StopRequested(); }
  int Instances() { return instanceCount; }

  // Notes the attempt before deciding its outcome, so failed attempts are in the journal too: two
  // failures and a success make three "plugin attach" lines. The delay is written only on failure.
  bool OnSoftphoneAttach(int* retryMs) override {
    Note("attach");
    if (m_failures > 0) {
      --m_failures;
      *retryMs = m_retryMs;
      return false;
    }
    return true;
  }
  void OnSoftphoneDetach() override { Note("detach"); }
  void OnTrilloCallStateChanged(const CallStateEventArgs& args) override {
    Note("runtime-state " + std::to_string(args.callState) + " call=" + std::to_string(args.callId));
  }
  void OnSessionCallStateChanged(const CallStateEventArgs& args) override {
    Note("session-state " + std::to_string(args.callState) + " call=" + std::to_string(args.callId));
  }
  void OnSessionCallRequested(const CallRequestEventArgs& args) override {
    Note("call-request " + std::to_string(args.id));
  }
  void OnActiveDeviceChanged(const DeviceStateEventArgs& args) override { Note("device-state " + std::to_string(args.state)); }
  void OnWorkerStopping() override { Note("worker stopping"); }

 private:
  void Note(const std::string& line) {
    if (m_journal != nullptr) m_journal->Add("plugin " + line);
  }
  FakeTrillo::Journal* m_journal = nullptr;
  std::atomic<int> m_failures{0};
  int m_retryMs = 0;
};

class TrilloPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The journal is handed over before any Init, so that the very first lines of a start are not
    // lost.
    m_plugin = Velmora::Singleton<TestPlugin>::GetOrCreate();
    m_plugin->SetJournal(&m_runtime.journal);
  }
  // Runs while m_runtime still exists, because stopping a started plug-in writes to the journal
  // and unregisters from the runtime. It also follows the test that has already released the
  // singleton itself.
  void TearDown() override { Velmora::ReleaseSingleton<TestPlugin>(); }

  // The fake stands in for both interfaces that init takes.
  void Init() { ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0); }
  // One earlier line with the text is enough to satisfy this; tests that need a repeated line use
  // WaitForCount instead.
  bool Journal(const std::string& text) { return m_runtime.journal.WaitFor(text, kGuardMs); }
  // Waits until the worker has run everything queued so far.
  void Drain() {
    // The job queues up behind everything posted so far, so its promise is set only after that
    // work has run. A retry that is still waiting for its delay is not covered.
    std::promise<void> done;
    m_plugin->Post([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  }
  std::vector<std::string> Statuses() { return m_runtime.journal.Matching("status "); }
  // Keeps the worker busy with a job until `release` is set.
  void BlockWorker(std::promise<void>& release) {
    // The job holds its own copy of the shared future, as it goes on waiting after this function
    // has returned. `started` can be captured by reference, because the function stays until it is
    // set.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    m_plugin->Post([&started, released] {
      started.set_value();
      released.wait();
    });
    // On return the worker is inside the job, so what is posted next stays in the queue until
    // `release` is set.
    started.get_future().wait();
  }

  FakeRuntime m_runtime;
  // Owned by the singleton, not by the fixture: dangling once ReleaseSingleton has run.
  TestPlugin* m_plugin = nullptr;
};

TEST_F(TrilloPluginTest, InitWatchesTheProcessesAndInstallsTheLogSink) {
  Init();
  EXPECT_EQ(m_runtime.WatcherCount(), 2);
  EXPECT_TRUE(m_plugin->IsStarted());
  // A second init only replaces the pointers.
  Init();
  EXPECT_EQ(m_runtime.WatcherCount(), 2);
  EXPECT_EQ(Velmora::GetLogger(), &LogLines::Sink);
}

TEST_F(TrilloPluginTest, TheFirstProcessAttachesAndTheLastEndDetaches) {
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  m_runtime.StartProcess(u"TestPhoneHelper");
  m_runtime.StopProcess(u"TestPhone");
  // The count goes 1, 2, 1 here. Without the drain the check for a missing detach could pass just
  // because the worker had not yet handled the stop.
  Drain();
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), 1u);
  EXPECT_TRUE(m_runtime.journal.Matching("plugin detach").empty());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"status 4242 1", "status 4242 2"}));

  m_runtime.StopProcess(u"TestPhoneHelper");
  ASSERT_TRUE(Journal("status 4242 5"));
  // Status 5 is not the last step: the call command and the manager sink are let go after it, and
  // the full list below needs those lines.
  Drain();
  const auto lines = m_runtime.journal.Lines();
  const std::vector<std::string> expected{
      "status 4242 1",          "manager sink registered", "session registered Test plugin 4242",
      "session sink registered", "plugin attach",           "status 4242 2",
      "plugin detach",          "session sink unregistered", "session unregistered",
      "session released",       "status 4242 5",           "callcommand released",
      "manager sink unregistered"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(m_runtime.sessionReferences, 0);
  EXPECT_EQ(m_runtime.callCommandReferences, 0);
}

TEST_F(TrilloPluginTest, ExitWithoutSoftphoneStillReportsDetached) {
  Init();
  ASSERT_EQ(m_plugin->exit(), 0);
  EXPECT_FALSE(m_plugin->IsStarted());
  EXPECT_EQ(m_runtime.WatcherCount(), 0);
  // Needs no drain: the worker has written its last line by the time exit returns.
  const auto lines = m_runtime.journal.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"plugin detach", "status 4242 5", "manager sink unregistered", "plugin worker stopping"}));
}

TEST_F(TrilloPluginTest, ExitWhileAttachedDetachesAndResetsTheCount) {
  Init();
  m_runtime.StartProcess(u"TestPhone");
  // The same name twice still counts as two processes, so exit has to clear a count of 2, not 1.
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  m_plugin->exit();
  EXPECT_EQ(m_runtime.journal.Matching("plugin detach").size(), 1u);
  EXPECT_EQ(m_plugin->Instances(), 0);
  EXPECT_EQ(m_runtime.sessionReferences, 0);
  // Started again, the next process attaches again.
  Init();
  m_runtime.StartProcess(u"TestPhone");
  // The first attach already left one such line, so a second one is what proves the new attach.
  EXPECT_TRUE(m_runtime.journal.WaitForCount("status 4242 2", 2));
}

TEST_F(TrilloPluginTest, AnEndBeforeAnyStartNeitherAttachesTwiceNorLeaksASession) {
  Init();
  m_runtime.StopProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 5"));
  Drain();
  // The count stays at 0 instead of going to -1, which would put every later start and end off by
  // one. The stray end does run a detach, and the journal keeps its line.
  EXPECT_EQ(m_plugin->Instances(), 0);
  // The two processes' starts come after the crossed end: one session, one attach.
  m_runtime.StartProcess(u"TestPhone");
  m_runtime.StartProcess(u"TestPhoneHelper");
  ASSERT_TRUE(Journal("status 4242 2"));
  Drain();
  EXPECT_EQ(m_runtime.journal.Matching("session registered").size(), 1u);
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), 1u);
  EXPECT_EQ(m_runtime.sessionReferences, 1);
  m_runtime.StopProcess(u"TestPhone");
  Drain();
  EXPECT_TRUE(m_runtime.journal.Matching("plugin detach").size() == 1u);  // the crossed end's
  m_runtime.StopProcess(u"TestPhoneHelper");
  ASSERT_TRUE(m_runtime.journal.WaitForCount("status 4242 5", 2));
  Drain();  // the detach reports its status before it lets go of the session's objects
  EXPECT_EQ(m_runtime.sessionReferences, 0);
  EXPECT_EQ(m_runtime.callCommandReferences, 0);
}

TEST_F(TrilloPluginTest, AFailedAttachIsRetriedAfterTheDelayThePluginAsksFor) {
  // Attempts one and two fail and ask for another try after 5 ms; the third succeeds.
  m_plugin->FailAttach(2, 5);
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), 3u);
  // Status 1 is reported once for the start, not again for each retry.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"status 4242 1", "status 4242 2"}));
}

TEST_F(TrilloPluginTest, AFailedAttachWithoutDelayIsNotRetried) {
  // A delay of 0 means that no further try is wanted, so the plug-in stays at status 1.
  m_plugin->FailAttach(1, 0);
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("plugin attach"));
  Drain();
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), 1u);
  EXPECT_EQ(Statuses(), std::vector<std::string>{"status 4242 1"});
}

TEST_F(TrilloPluginTest, ARetryThatComesAfterTheSoftphoneEndedDoesNothing) {
  // More failures than the test will use up at one per millisecond, so a retry is nearly always
  // pending when the process ends.
  m_plugin->FailAttach(1000, 1);
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("plugin attach"));
  m_runtime.StopProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 5"));
  Drain();
  // How many attempts fitted in before the end depends on timing; only that the number no longer
  // grows is checked.
  const std::size_t attempts = m_runtime.journal.Matching("plugin attach").size();
  Drain();
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), attempts);
  EXPECT_EQ(m_runtime.journal.Lines().back(), "manager sink unregistered");
}

TEST_F(TrilloPluginTest, ARefusedSessionMeansNoAttachButDetachStillReportsStatus5) {
  m_runtime.RefuseSessions(true);
  Init();
  m_runtime.StartProcess(u"TestPhone");
  // The runtime notes the registration even when it refuses the session, so this line is the sign
  // that the attempt was made.
  ASSERT_TRUE(Journal("session registered"));
  Drain();
  EXPECT_TRUE(m_runtime.journal.Matching("plugin attach").empty());
  EXPECT_EQ(m_runtime.CallSinkCount(), 0);
  m_runtime.StopProcess(u"TestPhone");
  EXPECT_TRUE(Journal("status 4242 5"));
}

TEST_F(TrilloPluginTest, RuntimeEventsReachTheWorkerInOrder) {
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  m_runtime.RaiseSessionState(CallState_AcceptCall, 5);
  m_runtime.RaiseRuntimeState(CallState_HookIdle, -1);
  m_runtime.RequestCall(8, u"123");
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/x");
  Drain();
  const auto plugin = m_runtime.journal.Matching("plugin ");
  // The attach line comes first among the plug-in's lines; the last four belong to the four events
  // raised above, in the order they were raised.
  const std::vector<std::string> tail(plugin.end() - 4, plugin.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"plugin session-state 1 call=5", "plugin runtime-state 26 call=-1",
                                            "plugin call-request 8", "plugin device-state 1"}));
}

TEST_F(TrilloPluginTest, AJobThatThrowsIsLoggedAndTheWorkerGoesOn) {
  Init();
  m_plugin->Post([] { throw std::runtime_error("the softphone said no"); });
  // Not a std::exception, so there is no message to log and the worker needs its catch-all branch.
  m_plugin->Post([] { throw 42; });
  Drain();
  EXPECT_TRUE(LogLines::Instance().Contains("TestPlugin>::MessageLoop Exception in plug-in job of kind 7: the softphone said no"))
      << testing::PrintToString(LogLines::Instance().Lines());
  EXPECT_TRUE(LogLines::Instance().Contains("kind 7: unknown exception"));
}

// Exit's stop is heard as soon as the job in progress ends: nothing queued before or after it runs.
TEST_F(TrilloPluginTest, StopOvertakesTheQueuedMessages) {
  Init();
  std::promise<void> blocking;
  BlockWorker(blocking);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) m_plugin->Post([&ran] { ++ran; });
  // On a thread of its own, since exit waits for the worker and the worker is held until
  // `blocking` is set below.
  auto exiting = std::async(std::launch::async, [this] { return m_plugin->exit(); });
  // Makes sure that the stop is in place before the next job is posted and the worker released;
  // otherwise the worker could run some of the hundred jobs first.
  for (int i = 0; i < kGuardMs && !m_plugin->StopRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(m_plugin->StopRequested());
  m_plugin->Post([&ran] { ++ran; });
  blocking.set_value();
  EXPECT_EQ(exiting.get(), 0);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(Journal("plugin worker stopping"));
}

// A worker that cannot keep up: events and jobs beyond the queue's bound are dropped with one log
// line for the burst and one with its count, the softphone's process starts are never dropped, and
// the worker goes on with what it kept.
TEST_F(TrilloPluginTest, AFloodBeyondTheQueuesBoundIsDroppedWithOneLinePerBurst) {
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  std::promise<void> blocking;
  BlockWorker(blocking);
  std::atomic<int> ran{0};
  const int capacity = static_cast<int>(TestPlugin::kMaxQueuedMessages);
  // The blocking job has already left the queue, so exactly this many fit and the queue is now
  // full.
  for (int i = 0; i < capacity; ++i) m_plugin->Post([&ran] { ++ran; });
  for (int i = 0; i < 300; ++i) m_runtime.RaiseRuntimeState(CallState_CallRinging, 1000 + i);
  // The 300 events and this job find no room: 301 drops, the number expected in the log.
  m_plugin->Post([&ran] { ++ran; });
  m_runtime.StartProcess(u"TestPhoneHelper");
  // The process start is let in past the bound, hence one more than the capacity.
  EXPECT_EQ(m_plugin->QueuedMessages(), capacity + 1);
  blocking.set_value();
  // Room again once the worker has caught up (a job posted before that would be dropped too).
  for (int i = 0; i < kGuardMs && m_plugin->QueuedMessages() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Drain();
  // Only the jobs that filled the queue ran, not the one posted after them.
  EXPECT_EQ(ran, capacity);
  EXPECT_EQ(m_plugin->Instances(), 2) << "the second process's start was kept";
  EXPECT_TRUE(m_runtime.journal.Matching("plugin runtime-state").empty());
  const auto lines = LogLines::Instance().Lines();
  const auto count = [&lines](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("queue is full"), 1) << testing::PrintToString(lines);
  EXPECT_EQ(count("The plug-in's queue dropped 301 events"), 1) << testing::PrintToString(lines);
}

TEST_F(TrilloPluginTest, GetPluginNameNeedsRoomForTheTerminator) {
  // Eleven units hold the name but not its terminator: the call answers 1 and leaves the buffer as
  // it was. With twelve it answers 0.
  std::u16string buffer(11, u'x');  // "Test plugin" has 11 units
  EXPECT_EQ(m_plugin->getPluginName(buffer.data(), 11), 1);
  EXPECT_EQ(buffer, std::u16string(11, u'x'));
  char16_t fits[12];
  EXPECT_EQ(m_plugin->getPluginName(fits, 12), 0);
  EXPECT_EQ(std::u16string(fits), u"Test plugin");
}

// Watching the active device: the listener of the active headset, never another one.
TEST_F(TrilloPluginTest, TheListenerFollowsTheActiveDeviceAmongTwoHeadsets) {
  FakeTrillo::FakeDevice& first = m_runtime.AddDevice(u"/dev/a", 0xAC01, u"Headset", u"S1");
  FakeTrillo::FakeDevice& second = m_runtime.AddDevice(u"/dev/b", 0xAC02, u"Headset", u"S2");
  // Made active before the start, so the attach itself has to find it and register the listener.
  m_runtime.SetActiveDevice(&first);
  m_plugin->WatchActiveDevice();
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  // Tells how many registrations are in force, as it falls back to 0 when the listener is taken
  // away.
  EXPECT_EQ(first.listener.registrations, 1);
  // The second headset comes and goes while the first stays active: nothing moves.
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/b");
  m_runtime.RaiseDeviceState(DeviceState_Removed, u"/dev/b");
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/a");
  Drain();
  EXPECT_EQ(first.listener.registrations, 1);
  EXPECT_EQ(second.listener.registrations, 0);
  // The second becomes active: the listener moves to it, once.
  m_runtime.SetActiveDevice(&second);
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/b");
  // Repeated on purpose: a second arrival of the active device must not register the listener
  // twice.
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/b");
  Drain();
  EXPECT_EQ(first.listener.registrations, 0);
  EXPECT_EQ(second.listener.registrations, 1);
  // The active one is removed while the runtime still names it: the plug-in leaves it.
  m_runtime.RaiseDeviceState(DeviceState_Removed, u"/dev/b");
  Drain();
  EXPECT_EQ(second.listener.registrations, 0);
  // Nothing is registered at this point, so the plug-in has to come back to a device it had left
  // before.
  m_runtime.SetActiveDevice(&first);
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/a");
  Drain();
  EXPECT_EQ(first.listener.registrations, 1);
  m_runtime.StopProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 5"));
  // Checked right after status 5 without a drain: the listener has to be gone before that status
  // is reported.
  EXPECT_EQ(first.listener.registrations, 0);
  EXPECT_EQ(m_runtime.OutstandingDeviceReferences(), 0);
}

TEST_F(TrilloPluginTest, ReleasingAStartedPluginStopsItAndLaterWatcherEventsAreDropped) {
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  // No exit call comes first: the release itself has to remove the watchers and report the detach.
  // From here on m_plugin must not be used.
  Velmora::ReleaseSingleton<TestPlugin>();
  EXPECT_EQ(Velmora::Singleton<TestPlugin>::Instance(), nullptr);
  EXPECT_EQ(m_runtime.WatcherCount(), 0);
  EXPECT_TRUE(Journal("status 4242 5"));
  // A watcher event that was already on its way finds no plug-in and creates none.
  TrilloPlugin<TestPlugin>::ProcessWatcherCallback(0, u"TestPhone", 7, nullptr);
  // Instance only looks the singleton up, whereas GetOrCreate would make a new one and hide what
  // is being checked.
  EXPECT_EQ(Velmora::Singleton<TestPlugin>::Instance(), nullptr);
}

}  // namespace
