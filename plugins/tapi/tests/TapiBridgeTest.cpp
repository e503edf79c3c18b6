// TapiBridge's exports and engine with a recording runtime in this process and the simulated
// provider behind the TAPI stand-in, on a held clock: the records and keys, attachment through the
// line timer, the call mapping cases the end-to-end tests cannot time (an origin that becomes known
// during the 500 ms wait, holds with a conference call, a line that cannot be opened), a worker
// stuck in a dial that never gets its reply, and a detach while the softphone's events are queued.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "FakeRuntime.h"
#include "TapiSoftphone.h"
#include "platform/Clock.h"
#include "tapi_sim/SimulatedProvider.h"
#include "trillo/PluginExports.h"

namespace {

using namespace Velmora::Platform::Tapi;
using FakeTrillo::FakeRuntime;
using TapiSim::SimulatedProvider;
using Velmora::Platform::Clock;

std::u16string Field(const char16_t* field) { return field; }

// The provider, which can be made to throw something that is no standard exception from a function
// the plug-in's worker calls (once, and only on the worker's thread).
class ThrowingProvider : public SimulatedProvider {
 public:
  LONG lineGetCallInfoW(HCALL call, LINECALLINFO* info) override {
    if (Throws("lineGetCallInfoW")) throw 7;
    return SimulatedProvider::lineGetCallInfoW(call, info);
  }
  void ThrowIn(const std::string& function) {
    std::lock_guard<std::mutex> guard(m_throwLock);
    m_throwIn = function;
  }
  bool Thrown() {
    std::lock_guard<std::mutex> guard(m_throwLock);
    return m_throwIn.empty();
  }

 private:
  bool Throws(const std::string& function) {
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::lock_guard<std::mutex> guard(m_throwLock);
    if (m_throwIn != function || std::string(thread) != "TapiSoftphone") return false;
    m_throwIn.clear();
    return true;
  }
  std::mutex m_throwLock;
  std::string m_throwIn;
};

// The runtime, which keeps the process watcher it was given (to report a process late), and whose
// unregisterSession can be made to throw something that is no standard exception, once.
class WatchedRuntime : public FakeRuntime {
 public:
  int unregisterSession(ISession* session) override {
    if (throwOnUnregister.exchange(false)) throw 7;
    return FakeRuntime::unregisterSession(session);
  }
  std::atomic<bool> throwOnUnregister{false};
  int addProcessWatcher(const char16_t* name, ProcessWatcherCallback callback) override {
    watcher = callback;
    return FakeRuntime::addProcessWatcher(name, callback);
  }
  std::atomic<ProcessWatcherCallback> watcher{nullptr};
};

TEST(TapiBridgeExports, ThreeRecordsOfWhichTheShoreTelCommunicatorAttaches) {
  EXPECT_EQ(getPluginCount(), 3);
  for (const int index : {0, 1, -1}) {
    PluginProperties record;
    std::memset(&record, 0x5A, sizeof record);
    getPluginProperties(&record, index);
    EXPECT_EQ(record.pluginId, 0) << index;
    EXPECT_EQ(Field(record.displayName), u"") << index;
    EXPECT_EQ(Field(record.key), u"") << index;
    EXPECT_EQ(Field(record.category), u"Softphone") << index;
    EXPECT_EQ(Field(record.versionDigit), u"2") << index;
    EXPECT_EQ(record.flags[0], 1);
    EXPECT_EQ(record.flags[1] + record.flags[2] + record.flags[3], 0);
  }
  PluginProperties record{};
  getPluginProperties(&record, 2);
  EXPECT_EQ(record.pluginId, 2000);
  EXPECT_EQ(Field(record.displayName), u"ShoreTel Communicator");
  EXPECT_EQ(Field(record.key), u"CShoreTelCommunicator");
  EXPECT_EQ(Field(record.processName), u"ShoreTel");
  PluginProperties zeroed;
  std::memset(&zeroed, 0x5A, sizeof zeroed);
  getPluginProperties(&zeroed, 3);
  const PluginProperties empty{};
  EXPECT_EQ(std::memcmp(&zeroed, &empty, sizeof empty), 0);

  IPlugin* first = nullptr;
  IPlugin* again = nullptr;
  ASSERT_EQ(getPlugin(u"CShoreTelCommunicator", &first), 0);
  ASSERT_EQ(getPlugin(u"CShoreTelCommunicator", &again), 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  IPlugin* none = first;
  EXPECT_EQ(getPlugin(u"CAvayaIPAgent", &none), 0);
  EXPECT_EQ(none, nullptr);
  none = first;
  EXPECT_EQ(getPlugin(u"CAvayaIPSoftphone", &none), 0);
  EXPECT_EQ(none, nullptr);
  none = first;
  EXPECT_EQ(getPlugin(u"Other", &none), 1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(getPlugin(u"Other", nullptr), 1);
  char16_t name[9];
  EXPECT_EQ(first->getPluginName(name, 9), 0);
  EXPECT_EQ(Field(name), u"ShoreTel");
  EXPECT_EQ(releasePlugin(), 0);
}

class TapiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_installation.Installed());
    Clock::Hold();
    ASSERT_EQ(getPlugin(u"CShoreTelCommunicator", &m_plugin), 0);
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
  }
  void TearDown() override {
    // A worker in a wait on the clock ends it in real time.
    Clock::Run(1);
    if (m_plugin != nullptr) releasePlugin();
  }
  // Moves the clock on in steps, so that each timer run and the messages it posts are seen.
  void Advance(int ms) {
    for (int done = 0; done < ms; done += 100) {
      Clock::Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The softphone starts with one line of its own; the first line check registers the session.
  void Attach() {
    m_line = m_provider->AddLine("Desk IP Phone 201");
    m_runtime.StartProcess(u"ShoreTel");
    ASSERT_TRUE(WaitAdvancing([&] { return m_runtime.journal.Contains("status 2000 2"); }));
    ASSERT_TRUE(m_provider->WaitForRequest("lineOpenW line=" + std::to_string(m_line) + " privileges=2", 10000));
  }
  // Moves the clock on in steps of `stepMs` until `done` holds (a thread may start its wait late).
  template <class Condition>
  bool AdvanceUntil(Condition done, int stepMs) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      Clock::Advance(std::chrono::milliseconds(stepMs));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  template <class Condition>
  bool WaitAdvancing(Condition done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      Clock::Advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  std::shared_ptr<ThrowingProvider> m_provider = std::make_shared<ThrowingProvider>();
  ProviderInstallation m_installation{m_provider};
  WatchedRuntime m_runtime;
  IPlugin* m_plugin = nullptr;
  int m_line = 0;
};

TEST_F(TapiBridgeTest, OnlyTheSoftphonesLinesAreSelectedAndTheSessionFollowsThem) {
  const int fax = m_provider->AddLine("Fax modem");
  m_runtime.StartProcess(u"ShoreTel");
  Advance(35000);
  EXPECT_FALSE(m_runtime.journal.Contains("session registered")) << "a foreign line registers nothing";
  EXPECT_FALSE(m_provider->WaitForRequest("lineOpenW line=" + std::to_string(fax) + " privileges=2", 1));

  Attach();
  EXPECT_TRUE(m_runtime.journal.Contains("session registered ShoreTel Communicator 2000"));

  // A line in a call keeps the session although it cannot be tested.
  m_provider->SetLineOwnable(m_line, false);
  const HCALL call = m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Ann", "1");
  ASSERT_TRUE(m_runtime.journal.WaitFor("call IncomingCall call=1"));
  Advance(25000);
  EXPECT_FALSE(m_runtime.journal.Contains("status 2000 5"));
  // Without the call the line check fails: unregistered, then selected and registered again.
  m_provider->SetCallState(call, LINECALLSTATE_IDLE);
  ASSERT_TRUE(m_runtime.journal.WaitFor("call TerminateCall call=1"));
  ASSERT_TRUE(WaitAdvancing([&] { return m_runtime.journal.Contains("status 2000 5"); }));
  ASSERT_TRUE(WaitAdvancing([&] { return m_runtime.journal.Matching("status 2000 2").size() >= 2; }));

  // The softphone ends: dictionary, session and connection go.
  m_runtime.StopProcess(u"ShoreTel");
  ASSERT_TRUE(m_provider->WaitForRequest("lineShutdown", 10000));
  EXPECT_EQ(m_provider->LineApplications(), 0);
}

TEST_F(TapiBridgeTest, AProcessEndWithoutAConnectionOnlyDetaches) {
  m_runtime.StartProcess(u"ShoreTel");
  m_runtime.StopProcess(u"ShoreTel");
  Advance(15000);
  EXPECT_FALSE(m_provider->WaitForRequest("lineInitializeExW", 1));
  EXPECT_FALSE(m_runtime.journal.Contains("session registered"));
}

TEST_F(TapiBridgeTest, AFailedStartIsLoggedOnceWithItsErrorAndNotTriedAgain) {
  // As on a machine without a telephony provider.
  m_provider->Fail("lineInitializeExW", LINEERR_NODRIVER, 1000);
  m_runtime.StartProcess(u"ShoreTel");
  const std::string line = "TAPI could not be started: error 0x80000043 (no telephony provider)";
  ASSERT_TRUE(WaitAdvancing([&] { return FakeTrillo::LogLines::Instance().Contains(line); }));
  Advance(25000);
  std::size_t found = 0;
  for (const auto& logged : FakeTrillo::LogLines::Instance().Lines()) {
    if (logged.find(line) != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 1u);
  std::size_t starts = 0;
  for (const auto& request : m_provider->Requests()) {
    if (request.find("lineInitializeExW") != std::string::npos) ++starts;
  }
  EXPECT_EQ(starts, 1u) << "a failed start is not tried again";
  EXPECT_FALSE(m_runtime.journal.Contains("session registered"));
}

TEST_F(TapiBridgeTest, ALineThatCannotBeOpenedShutsTheConnectionDownUntilTheNextCheck) {
  m_line = m_provider->AddLine("Desk IP Phone 201");
  m_provider->Fail("lineOpenW", LINEERR_OPERATIONFAILED);
  m_runtime.StartProcess(u"ShoreTel");
  ASSERT_TRUE(WaitAdvancing([&] { return m_provider->WaitForRequest("lineShutdown", 0); }));
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 2000 2"));
  // The next check unregisters and attaches afresh, and this time the line opens.
  ASSERT_TRUE(WaitAdvancing([&] { return m_runtime.journal.Contains("status 2000 5"); }));
  ASSERT_TRUE(WaitAdvancing([&] {
    return m_provider->WaitForRequest("lineOpenW line=" + std::to_string(m_line) + " privileges=2", 0);
  }));
}

TEST_F(TapiBridgeTest, ACallWhoseOriginBecomesKnownDuringTheWaitIsReported) {
  Attach();
  const HCALL late = m_provider->NewCall(m_line, LINECALLORIGIN_UNKNOWN, "Late Caller", "300");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_provider->SetCallOrigin(late, LINECALLORIGIN_INBOUND);
  ASSERT_TRUE(WaitAdvancing([&] { return m_runtime.journal.Contains("call IncomingCall call=1 conference=0 inconference=0 name=Late Caller"); }));

  // An origin that stays unknown is not reported as new; its state changes still give it an id.
  const HCALL hidden = m_provider->NewCall(m_line, LINECALLORIGIN_UNKNOWN, "Hidden", "301", LINECALLSTATE_OFFERING);
  m_provider->SetCallState(hidden, LINECALLSTATE_CONNECTED);
  ASSERT_TRUE(WaitAdvancing([&] { return m_runtime.journal.Contains("call ResumeCall call=2"); }));
  EXPECT_FALSE(m_runtime.journal.Contains("name=Hidden"));
}

TEST_F(TapiBridgeTest, HoldingACallWithAConferenceCallHoldsTheConferenceUnlessItIsHeld) {
  Attach();
  const HCALL main = m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Main", "1", LINECALLSTATE_CONNECTED);
  ASSERT_TRUE(m_runtime.journal.WaitFor("call IncomingCall call=1"));
  const HCALL bridge = m_provider->NewCall(m_line, LINECALLORIGIN_CONFERENCE, "Bridge", "2", LINECALLSTATE_CONNECTED);
  ASSERT_TRUE(m_runtime.journal.WaitFor("call ResumeCall call=2"));
  m_provider->SetRelatedCalls(main, {main, bridge});
  m_provider->ClearRequests();

  m_runtime.RaiseSessionState(3, 1);
  ASSERT_TRUE(m_provider->WaitForRequest("lineHold call=" + std::to_string(bridge), 10000));
  EXPECT_FALSE(m_provider->WaitForRequest("lineHold call=" + std::to_string(main), 100));
  // The conference call is held now: the main call is held instead.
  m_runtime.RaiseSessionState(3, 1);
  ASSERT_TRUE(m_provider->WaitForRequest("lineHold call=" + std::to_string(main), 10000));
  // Resume and end go to the conference call; accept goes to the call itself.
  m_runtime.RaiseSessionState(4, 1);
  ASSERT_TRUE(m_provider->WaitForRequest("lineUnhold call=" + std::to_string(bridge), 10000));
  // (Answering waits 500 ms while requests are pending, then forgets them.)
  m_runtime.RaiseSessionState(1, 1);
  ASSERT_TRUE(WaitAdvancing([&] { return m_provider->WaitForRequest("lineAnswer call=" + std::to_string(main), 0); }));
  m_runtime.RaiseSessionState(2, 1);
  ASSERT_TRUE(m_provider->WaitForRequest("lineDrop call=" + std::to_string(bridge), 10000));
  ASSERT_TRUE(m_provider->WaitForRequest("lineDeallocateCall call=" + std::to_string(bridge), 10000));
  ASSERT_TRUE(m_runtime.journal.WaitFor("call TerminateCall call=2"));
  // Other runtime states are not actions, and a call the plug-in does not hold is left alone.
  m_provider->ClearRequests();
  m_runtime.RaiseSessionState(11, 1);
  m_runtime.RaiseSessionState(2, 42);
  ASSERT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("noo instance for call, event : 2"));
  EXPECT_TRUE(m_provider->Requests().empty());
}

TEST_F(TapiBridgeTest, ADialWithoutAReplyEndsAtItsTimeLimitAndEventsQueuedBehindTheDetachAreDropped) {
  Attach();
  m_provider->SetReplyMode(SimulatedProvider::ReplyMode::Never);
  m_runtime.RequestCall(0, u"5150");
  ASSERT_TRUE(m_provider->WaitForRequest("lineMakeCallW line=" + std::to_string(m_line) + " destination=5150", 10000));
  // The worker waits for the reply. The softphone's calls queue up behind the wait, then its end,
  // then calls that came after the end.
  for (int i = 0; i < 3; ++i) m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Before", std::to_string(i));
  ASSERT_TRUE(m_provider->WaitDelivered(10000));
  m_runtime.StopProcess(u"ShoreTel");
  for (int i = 0; i < 3; ++i) m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "After", std::to_string(i));
  ASSERT_TRUE(m_provider->WaitDelivered(10000));
  // The dial ends at its time limit with nothing inserted; the calls before the end are reported, in
  // order, then the connection goes.
  ASSERT_TRUE(AdvanceUntil([&] { return m_provider->WaitForRequest("lineShutdown", 0); }, 1000));
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 2000 5"));
  // The softphone starts again: what the worker had queued behind the detach is done by then.
  m_runtime.StartProcess(u"ShoreTel");
  ASSERT_TRUE(WaitAdvancing([&] { return m_runtime.journal.Matching("status 2000 2").size() >= 2; }));
  const auto reported = m_runtime.journal.Matching("call IncomingCall");
  ASSERT_EQ(reported.size(), 3u) << ::testing::PrintToString(reported);
  for (int i = 0; i < 3; ++i) EXPECT_NE(reported[i].find("name=Before friendly= phone=" + std::to_string(i)), std::string::npos) << reported[i];
  EXPECT_FALSE(m_runtime.journal.Contains("name=After"));
  EXPECT_FALSE(m_runtime.journal.Contains("call InsertCall"));
}

TEST_F(TapiBridgeTest, AnEndedCallIsTerminatedOnceAndTheNextCallTakesTheNextId) {
  Attach();
  // Ended from the headset (the switch disconnects, then idles the call) and by the softphone.
  m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Ann", "1");
  ASSERT_TRUE(m_runtime.journal.WaitFor("call IncomingCall call=1"));
  m_runtime.RaiseSessionState(2, 1);
  ASSERT_TRUE(m_runtime.journal.WaitFor("call TerminateCall call=1"));
  const HCALL second = m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Bo", "2", LINECALLSTATE_CONNECTED);
  ASSERT_TRUE(m_runtime.journal.WaitFor("call IncomingCall call=2"));
  m_provider->SetCallState(second, LINECALLSTATE_DISCONNECTED);
  m_provider->SetCallState(second, LINECALLSTATE_IDLE);
  ASSERT_TRUE(m_provider->WaitForRequest("lineDeallocateCall call=" + std::to_string(second), 10000));
  m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Cy", "3");
  ASSERT_TRUE(m_runtime.journal.WaitFor("call IncomingCall call=3"));
  EXPECT_EQ(m_runtime.journal.Matching("call TerminateCall"),
            (std::vector<std::string>{"call TerminateCall call=1 conference=0 inconference=0",
                                      "call TerminateCall call=2 conference=0 inconference=0"}));
  // A call that goes idle without a disconnect first is ended at the idle.
  const HCALL third = m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Di", "4", LINECALLSTATE_CONNECTED);
  ASSERT_TRUE(m_runtime.journal.WaitFor("call IncomingCall call=4"));
  m_provider->SetCallState(third, LINECALLSTATE_IDLE);
  ASSERT_TRUE(m_runtime.journal.WaitFor("call TerminateCall call=4"));
}

TEST_F(TapiBridgeTest, TheSwitchAnswersOnlyOnceThePluginTookOwnerPrivilegeOfTheCall) {
  Attach();
  const HCALL call = m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Ann", "1");
  ASSERT_TRUE(m_runtime.journal.WaitFor("call IncomingCall call=1"));
  // Taking the privilege fails: the line is only monitored, and the switch refuses the answer.
  m_provider->Fail("lineSetCallPrivilege", LINEERR_OPERATIONFAILED);
  m_provider->ClearRequests();
  m_runtime.RaiseSessionState(1, 1);
  m_runtime.RaiseSessionState(1, 42);  // after it, in order
  ASSERT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("noo instance for call, event : 1"));
  EXPECT_EQ(m_provider->Requests(), std::vector<std::string>{"lineSetCallPrivilege failed"});
  EXPECT_EQ(m_provider->Calls().at(0).state, LINECALLSTATE_OFFERING);
  // With it the call is answered, and connected by the switch.
  m_runtime.RaiseSessionState(1, 1);
  ASSERT_TRUE(m_provider->WaitForRequest("lineSetCallPrivilege call=" + std::to_string(call) + " privilege=4", 10000));
  ASSERT_TRUE(m_provider->WaitForRequest("lineAnswer call=" + std::to_string(call), 10000));
  ASSERT_TRUE(m_runtime.journal.WaitFor("call ResumeCall call=1"));
}

TEST_F(TapiBridgeTest, TheWorkerOutlivesAnExceptionOfAnyKindAndOneThrownWhileExitingStillEndsIt) {
  Attach();
  m_provider->ThrowIn("lineGetCallInfoW");
  m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Lost", "1");
  ASSERT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("ThreadMainLoop failed."));
  EXPECT_TRUE(m_provider->Thrown());
  m_provider->NewCall(m_line, LINECALLORIGIN_INBOUND, "Next", "2");
  ASSERT_TRUE(m_runtime.journal.WaitFor("name=Next"));

  // The exit's detach throws: exit returns without its 10000 ms wait, which the held clock never ends.
  m_runtime.throwOnUnregister = true;
  std::future<int> exited = std::async(std::launch::async, [this] { return m_plugin->exit(); });
  const bool quick = exited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  Clock::Run(1000);  // lets a stuck exit go
  exited.wait();
  EXPECT_TRUE(quick);
  EXPECT_FALSE(m_runtime.throwOnUnregister) << "the exit's detach ran";
}

TEST_F(TapiBridgeTest, ProcessReportsAndTheLineTimerAfterTheReleaseFindNoPlugin) {
  Attach();
  const ProcessWatcherCallback watcher = m_runtime.watcher;
  ASSERT_NE(watcher, nullptr);
  // Released with its line timer armed (the line check every 10000 ms).
  releasePlugin();
  m_plugin = nullptr;
  EXPECT_EQ(TapiBridge::CTapiSoftphone::LiveCount(), 0);
  const std::size_t heard = m_runtime.journal.Matching("").size();
  m_provider->ClearRequests();
  Advance(30000);
  // A process report that comes late makes no plug-in.
  watcher(0, u"ShoreTel", 7, nullptr);
  watcher(1, u"ShoreTel", 7, nullptr);
  Advance(5000);
  EXPECT_EQ(TapiBridge::CTapiSoftphone::LiveCount(), 0);
  EXPECT_EQ(m_runtime.journal.Matching("").size(), heard);
  EXPECT_TRUE(m_provider->Requests().empty()) << ::testing::PrintToString(m_provider->Requests());
}

TEST_F(TapiBridgeTest, ExitWhileTheWorkerIsStuckReturnsAfterItsWaitAndTheWorkerEndsWithItsPlugin) {
  Attach();
  m_provider->SetReplyMode(SimulatedProvider::ReplyMode::Never);
  m_runtime.RequestCall(0, u"5150");
  ASSERT_TRUE(m_provider->WaitForRequest("lineMakeCallW", 10000));
  std::atomic<bool> exited{false};
  std::atomic<std::int64_t> exitMs{0};
  std::thread exiting([&] {
    const auto start = Clock::TickMs();
    m_plugin->exit();
    exitMs = Clock::TickMs() - start;
    exited = true;
  });
  ASSERT_TRUE(AdvanceUntil([&] { return exited.load(); }, 500));
  exiting.join();
  EXPECT_GE(exitMs, 10000);
  EXPECT_LT(exitMs, 60000);  // it did not wait for the dial
  ASSERT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("did not complete within 10000 ms"));
  // Released while its worker still waits: the worker ends the dial, detaches and deletes it.
  releasePlugin();
  m_plugin = nullptr;
  EXPECT_EQ(TapiBridge::CTapiSoftphone::LiveCount(), 1);
  ASSERT_TRUE(AdvanceUntil([&] { return TapiBridge::CTapiSoftphone::LiveCount() == 0; }, 1000));
  EXPECT_TRUE(m_provider->WaitForRequest("lineShutdown", 0));
  EXPECT_TRUE(m_runtime.journal.Contains("status 2000 5"));
}

}  // namespace
