#include "framework/TrilloPlugin.h"

#include <gtest/gtest.h>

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

constexpr int kGuardMs = 10000;

// A plug-in that writes what the template asks of it into the fake runtime's journal.
class TestPlugin : public TrilloPlugin<TestPlugin> {
 public:
  TestPlugin() {
    executables = {u"TestPhone", u"TestPhoneHelper"};
    pluginName = u"Test plugin";
    pluginId = 4242;
  }

  void SetJournal(FakeTrillo::Journal* journal) { m_journal = journal; }
  void WatchActiveDevice() { watchActiveDevice = true; }
  // The answers of the next attach attempts; once used up, attach succeeds.
  void FailAttach(int times, int retryMs) {
    m_failures = times;
    m_retryMs = retryMs;
  }
  int QueuedMessages() { return messages.getCount(); }
  int Instances() { return instanceCount; }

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
    m_plugin = Velmora::Singleton<TestPlugin>::GetOrCreate();
    m_plugin->SetJournal(&m_runtime.journal);
  }
  void TearDown() override { Velmora::ReleaseSingleton<TestPlugin>(); }

  void Init() { ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0); }
  bool Journal(const std::string& text) { return m_runtime.journal.WaitFor(text, kGuardMs); }
  // Waits until the worker has run everything queued so far.
  void Drain() {
    std::promise<void> done;
    m_plugin->Post([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  }
  std::vector<std::string> Statuses() { return m_runtime.journal.Matching("status "); }

  FakeRuntime m_runtime;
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
  Drain();
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), 1u);
  EXPECT_TRUE(m_runtime.journal.Matching("plugin detach").empty());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"status 4242 1", "status 4242 2"}));

  m_runtime.StopProcess(u"TestPhoneHelper");
  ASSERT_TRUE(Journal("status 4242 5"));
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
  const auto lines = m_runtime.journal.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"plugin detach", "status 4242 5", "manager sink unregistered", "plugin worker stopping"}));
}

TEST_F(TrilloPluginTest, ExitWhileAttachedDetachesAndResetsTheCount) {
  Init();
  m_runtime.StartProcess(u"TestPhone");
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  m_plugin->exit();
  EXPECT_EQ(m_runtime.journal.Matching("plugin detach").size(), 1u);
  EXPECT_EQ(m_plugin->Instances(), 0);
  EXPECT_EQ(m_runtime.sessionReferences, 0);
  // Started again, the next process attaches again.
  Init();
  m_runtime.StartProcess(u"TestPhone");
  EXPECT_TRUE(m_runtime.journal.WaitForCount("status 4242 2", 2));
}

TEST_F(TrilloPluginTest, AnEndBeforeAnyStartNeitherAttachesTwiceNorLeaksASession) {
  Init();
  m_runtime.StopProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 5"));
  Drain();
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
  m_plugin->FailAttach(2, 5);
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), 3u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"status 4242 1", "status 4242 2"}));
}

TEST_F(TrilloPluginTest, AFailedAttachWithoutDelayIsNotRetried) {
  m_plugin->FailAttach(1, 0);
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("plugin attach"));
  Drain();
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), 1u);
  EXPECT_EQ(Statuses(), std::vector<std::string>{"status 4242 1"});
}

TEST_F(TrilloPluginTest, ARetryThatComesAfterTheSoftphoneEndedDoesNothing) {
  m_plugin->FailAttach(1000, 1);
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("plugin attach"));
  m_runtime.StopProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 5"));
  Drain();
  const std::size_t attempts = m_runtime.journal.Matching("plugin attach").size();
  Drain();
  EXPECT_EQ(m_runtime.journal.Matching("plugin attach").size(), attempts);
  EXPECT_EQ(m_runtime.journal.Lines().back(), "manager sink unregistered");
}

TEST_F(TrilloPluginTest, ARefusedSessionMeansNoAttachButDetachStillReportsStatus5) {
  m_runtime.RefuseSessions(true);
  Init();
  m_runtime.StartProcess(u"TestPhone");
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
  const std::vector<std::string> tail(plugin.end() - 4, plugin.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"plugin session-state 1 call=5", "plugin runtime-state 26 call=-1",
                                            "plugin call-request 8", "plugin device-state 1"}));
}

TEST_F(TrilloPluginTest, AJobThatThrowsIsLoggedAndTheWorkerGoesOn) {
  Init();
  m_plugin->Post([] { throw std::runtime_error("the softphone said no"); });
  m_plugin->Post([] { throw 42; });
  Drain();
  EXPECT_TRUE(LogLines::Instance().Contains("TestPlugin>::MessageLoop Exception in plug-in job of kind 7: the softphone said no"))
      << testing::PrintToString(LogLines::Instance().Lines());
  EXPECT_TRUE(LogLines::Instance().Contains("kind 7: unknown exception"));
}

TEST_F(TrilloPluginTest, MessagesQueuedBehindStopAreDiscarded) {
  Init();
  std::promise<void> blocking;
  std::shared_future<void> release = blocking.get_future().share();
  std::promise<void> started;
  m_plugin->Post([&started, release] {
    started.set_value();
    release.wait();
  });
  started.get_future().wait();
  auto exiting = std::async(std::launch::async, [this] { return m_plugin->exit(); });
  // Wait until exit's Stop is queued behind the blocked job, then queue one more job.
  for (int i = 0; i < kGuardMs && m_plugin->QueuedMessages() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> ranAfterStop{false};
  m_plugin->Post([&ranAfterStop] { ranAfterStop = true; });
  blocking.set_value();
  EXPECT_EQ(exiting.get(), 0);
  EXPECT_FALSE(ranAfterStop);
}

TEST_F(TrilloPluginTest, GetPluginNameNeedsRoomForTheTerminator) {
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
  m_runtime.SetActiveDevice(&first);
  m_plugin->WatchActiveDevice();
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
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
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/b");
  Drain();
  EXPECT_EQ(first.listener.registrations, 0);
  EXPECT_EQ(second.listener.registrations, 1);
  // The active one is removed while the runtime still names it: the plug-in leaves it.
  m_runtime.RaiseDeviceState(DeviceState_Removed, u"/dev/b");
  Drain();
  EXPECT_EQ(second.listener.registrations, 0);
  m_runtime.SetActiveDevice(&first);
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/a");
  Drain();
  EXPECT_EQ(first.listener.registrations, 1);
  m_runtime.StopProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 5"));
  EXPECT_EQ(first.listener.registrations, 0);
  EXPECT_EQ(m_runtime.OutstandingDeviceReferences(), 0);
}

TEST_F(TrilloPluginTest, ReleasingAStartedPluginStopsItAndLaterWatcherEventsAreDropped) {
  Init();
  m_runtime.StartProcess(u"TestPhone");
  ASSERT_TRUE(Journal("status 4242 2"));
  Velmora::ReleaseSingleton<TestPlugin>();
  EXPECT_EQ(Velmora::Singleton<TestPlugin>::Instance(), nullptr);
  EXPECT_EQ(m_runtime.WatcherCount(), 0);
  EXPECT_TRUE(Journal("status 4242 5"));
  // A watcher event that was already on its way finds no plug-in and creates none.
  TrilloPlugin<TestPlugin>::ProcessWatcherCallback(0, u"TestPhone", 7, nullptr);
  EXPECT_EQ(Velmora::Singleton<TestPlugin>::Instance(), nullptr);
}

}  // namespace
