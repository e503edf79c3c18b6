// The Swyx plug-in with a fake runtime and the add-in double on its pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeRuntime.h"
#include "ScratchRunFolder.h"
#include "SwyxTrilloPlugin.h"
#include "framework/PluginExports.h"
#include "platform/Clock.h"
#include "pipe_addin/AddinRecords.h"

namespace {

using Velmora::Sdk::PipeAddin;
using Velmora::Sdk::SwyxAddinEvent;

constexpr int kGuardMs = 10000;
constexpr Velmora::PipeTimings kFastPipe{50, 0};

class SwyxPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_plugin = Velmora::Singleton<CSwyxTrilloPlugin>::GetOrCreate(kFastPipe);
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
    m_runtime.StartProcess(u"SwyxIt!");
    ASSERT_TRUE(m_runtime.journal.WaitFor("status 2900 2", kGuardMs));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
  }
  void TearDown() override {
    Velmora::Platform::Clock::Run(1);  // a test may have held it
    releasePlugin();
  }

  // The next record from the plug-in, described.
  std::string NextRecord() { return Velmora::Sdk::NextSwyxRecord(m_addin, kGuardMs); }
  // The next call-command line of the fake runtime after those seen so far.
  std::string NextCall() { return m_runtime.journal.TakeNext("call ", m_calls, kGuardMs); }

  PluginTesting::ScratchRunFolder m_run;
  FakeTrillo::FakeRuntime m_runtime;
  CSwyxTrilloPlugin* m_plugin = nullptr;
  PipeAddin m_addin{kSwyxPipeName};
  std::size_t m_calls = 0;
};

TEST_F(SwyxPluginTest, SessionStatesBecomeCommandsForTheAddin) {
  struct Case {
    int state;
    std::string record;  // "" when the plug-in sends nothing
  };
  const std::vector<Case> cases{
      {CallState_AcceptCall, "kind=0 command=10 call=5 name=\"\" number=\"\""},
      {CallState_TerminateCall, "kind=0 command=1 call=5 name=\"\" number=\"\""},
      {CallState_HoldCall, "kind=0 command=2 call=5 name=\"\" number=\"\""},
      {CallState_ResumeCall, "kind=0 command=10 call=5 name=\"\" number=\"\""},
      {CallState_CallInProgress, "kind=0 command=9 call=5 name=\"\" number=\"\""},
      {CallState_CallEnded, ""},
      {CallState_MuteOn, "kind=0 command=7 call=5 name=\"\" number=\"\""},
      {CallState_MuteOff, "kind=0 command=8 call=5 name=\"\" number=\"\""},
      {CallState_RejectCall, "kind=0 command=11 call=5 name=\"\" number=\"\""},
      {CallState_DtmfKey, ""},
  };
  for (const auto& c : cases) {
    m_runtime.RaiseSessionState(c.state, 5);
    // A state that sends nothing is followed by one that does; the add-in must see only that.
    if (c.record.empty()) m_runtime.RaiseSessionState(CallState_TerminateCall, 77);
    const std::string expected = c.record.empty() ? "kind=0 command=1 call=77 name=\"\" number=\"\"" : c.record;
    EXPECT_EQ(NextRecord(), expected) << "state " << c.state;
  }
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("5 CSwyxTrilloPlugin::OnSessionCallStateChanged Call ended state - NOP5"));
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("5 CSwyxTrilloPlugin::OnSessionCallStateChanged Mute ON sent to Swyx... line:5"));
}

// An add-in that is reloaded while the softphone runs gets call control back: the plug-in listens
// again when its client leaves.
TEST_F(SwyxPluginTest, AnAddinThatReconnectsGetsCallControlBack) {
  // Each round's exchange shows that the plug-in has taken the connection before it goes.
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      m_addin.Disconnect();
      ASSERT_TRUE(m_addin.Connect(kGuardMs)) << round;
    }
    ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(SwyxEvent_Held, 40 + round)));
    EXPECT_EQ(NextCall(), "call HoldCall call=" + std::to_string(40 + round) + " conference=0 inconference=0") << round;
    m_runtime.RaiseSessionState(CallState_TerminateCall, 40 + round);
    EXPECT_EQ(NextRecord(), "kind=0 command=1 call=" + std::to_string(40 + round) + " name=\"\" number=\"\"") << round;
  }
}

TEST_F(SwyxPluginTest, ADialRequestCarriesTheNumber) {
  m_runtime.RequestCall(9, u"+49 (30) 1234-5678", u"Ada");
  EXPECT_EQ(NextRecord(), "kind=1 command=13 call=9 name=\"\" number=\"+49 (30) 1234-5678\"");
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("Dial out sent to Swyx... id:9 phone:+49 (30) 1234-5678"));
}

TEST_F(SwyxPluginTest, HookIdleGivesADialToneOnlyWhenSwyxIsTheDefaultSoftphone) {
  m_runtime.preferences.defaultSoftphone = 3100;
  m_runtime.RaiseRuntimeState(CallState_HookIdle, -1);
  m_runtime.FailPreferences(true);
  m_runtime.preferences.defaultSoftphone = 2900;
  m_runtime.RaiseRuntimeState(CallState_HookIdle, -1);
  m_runtime.FailPreferences(false);
  m_runtime.RaiseRuntimeState(CallState_Hook, -1);
  m_runtime.RaiseRuntimeState(CallState_HookIdle, -1);
  EXPECT_EQ(NextRecord(), "kind=0 command=9 call=-1 name=\"\" number=\"\"");
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("5 CSwyxTrilloPlugin::OnTrilloCallStateChanged Dial tone sent to Swyx..."));
}

TEST_F(SwyxPluginTest, AddinEventsBecomeCallCommands) {
  struct Case {
    int event;
    std::string call;  // "" when nothing reaches the runtime
  };
  const std::string contact = " name=Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC friendly=Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC phone=+4930";
  const std::string call = " call=5 conference=0 inconference=0";
  const std::vector<Case> cases{
      {SwyxEvent_Ringing, "call IncomingCall" + call + contact + " tone=0 route=0"},
      {SwyxEvent_Terminated, "call TerminateCall" + call},
      {SwyxEvent_Held, "call HoldCall" + call},
      {SwyxEvent_Active, "call ResumeCall" + call},
      {SwyxEvent_Inactive, "call TerminateCall" + call},
      {SwyxEvent_Alerting, "call OutgoingCall" + call + contact + " route=0"},
      {6, ""},
      {SwyxEvent_Muted, "call MuteCall mute=on"},
      {SwyxEvent_Unmuted, "call MuteCall mute=off"},
      {9, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(c.event, 5, "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC", "+4930")));
    if (c.call.empty()) {
      ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(SwyxEvent_Held, 99)));
    }
    EXPECT_EQ(NextCall(), c.call.empty() ? "call HoldCall call=99 conference=0 inconference=0" : c.call) << "event " << c.event;
  }
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("5 CSwyxTrilloPlugin::HandleSwyxCommand Ringing call received from Swyx, id: 5"));
}

// The client announces each call it takes up before reporting it active: a ringing call it answers
// and a call it places reach the runtime as answered, a held one as resumed, and the announcement
// of a call the runtime knows is no new call.
TEST_F(SwyxPluginTest, AnAnnouncedCallIsAnsweredOnceAndResumedAfterAHold) {
  const std::string call = " call=7 conference=0 inconference=0";
  struct Step {
    int event;
    std::string call;  // "" when nothing reaches the runtime
  };
  const std::vector<Step> steps{
      {SwyxEvent_Ringing, "call IncomingCall" + call + " name= friendly= phone= tone=0 route=0"},
      {SwyxEvent_Alerting, ""},
      {SwyxEvent_Active, "call AnsweredCall" + call},
      {SwyxEvent_Held, "call HoldCall" + call},
      {SwyxEvent_Alerting, ""},
      {SwyxEvent_Active, "call ResumeCall" + call},
      {SwyxEvent_Terminated, "call TerminateCall" + call},
      // Placed in the client: dialling, then answered by the other side.
      {SwyxEvent_Alerting, "call OutgoingCall" + call + " name= friendly= phone= route=0"},
      {SwyxEvent_Alerting, ""},
      {SwyxEvent_Active, "call AnsweredCall" + call},
      {SwyxEvent_Inactive, "call TerminateCall" + call},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(steps[i].event, 7)));
    if (steps[i].call.empty()) {
      ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(SwyxEvent_Held, 99)));
    }
    EXPECT_EQ(NextCall(), steps[i].call.empty() ? "call HoldCall call=99 conference=0 inconference=0" : steps[i].call)
        << "step " << i;
  }
}

TEST_F(SwyxPluginTest, MessagesOfAnyOtherSizeChangeNothing) {
  const SwyxPipeRecord ringing = SwyxAddinEvent(SwyxEvent_Ringing, 5, "Ada", "1");
  std::vector<std::uint8_t> longer(781, 0);
  std::memcpy(longer.data(), &ringing, sizeof ringing);
  ASSERT_TRUE(m_addin.Send(ringing, 779));
  ASSERT_TRUE(m_addin.SendBytes(longer.data(), longer.size()));
  ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(SwyxEvent_Terminated, 6)));
  EXPECT_EQ(NextCall(), "call TerminateCall call=6 conference=0 inconference=0");
}

TEST_F(SwyxPluginTest, TextsWithoutTerminatorAreReadWithinTheirFields) {
  SwyxPipeRecord record = SwyxAddinEvent(SwyxEvent_Ringing, 5);
  std::fill(std::begin(record.name), std::end(record.name), u'n');
  std::fill(std::begin(record.number), std::end(record.number), u'1');
  record.number[127] = 0xD83D;  // half a character at the very end
  ASSERT_TRUE(m_addin.Send(record));
  const std::string line = NextCall();
  EXPECT_NE(line.find(" name=" + std::string(256, 'n') + " "), std::string::npos) << line;
  EXPECT_NE(line.find(" phone=" + std::string(127, '1') + " "), std::string::npos) << line;
}

TEST_F(SwyxPluginTest, TheSoftphoneEndingStopsThePipeAndAStartOpensItAgain) {
  m_runtime.StopProcess(u"SwyxIt!");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 2900 5"));
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("5 CSwyxStub::ClosePipe Swyx pipe stoped (trillo side)."));
  // An end reported twice must not keep the pipe shut at the next start.
  m_runtime.StopProcess(u"SwyxIt!");
  m_runtime.StartProcess(u"NetPhone Client");
  ASSERT_TRUE(m_addin.Connect(kGuardMs));
  ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(SwyxEvent_Muted, 1)));
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
  m_runtime.RaiseSessionState(CallState_HoldCall, 1);
  EXPECT_EQ(NextRecord(), "kind=0 command=2 call=1 name=\"\" number=\"\"");
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("4 CSwyxTrilloPlugin::OnSoftphoneAttach Number of Swyx instances running:1"));
}

// Every hand-over wakes on its event, none on a tick of the clock: with the clock standing still,
// runtime events still reach the add-in (runtime thread, worker queue, pipe write) and the
// add-in's events the runtime (pipe read, dispatcher).
TEST_F(SwyxPluginTest, EventsPassBothWaysWhileTheClockStandsStill) {
  Velmora::Platform::Clock::Hold();
  m_runtime.RaiseSessionState(CallState_MuteOn, 3);
  m_runtime.RaiseSessionState(CallState_MuteOff, 3);
  EXPECT_EQ(NextRecord(), "kind=0 command=7 call=3 name=\"\" number=\"\"");
  EXPECT_EQ(NextRecord(), "kind=0 command=8 call=3 name=\"\" number=\"\"");
  ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(SwyxEvent_Muted, 3)));
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
}

TEST(SwyxExportsTest, TheLibraryDescribesOnePluginAndHandsOutOneObject) {
  EXPECT_EQ(getPluginCount(), 1);
  PluginProperties record;
  std::memset(&record, 0x5A, sizeof record);
  ASSERT_EQ(getPluginProperties(&record, 7), &record);
  EXPECT_EQ(record.pluginId, 2900);
  EXPECT_EQ(std::u16string(record.displayName), u"SwyxIt! Softphone");
  EXPECT_EQ(record.key[0], 0);
  EXPECT_EQ(std::u16string(record.category), u"Softphone");
  EXPECT_EQ(std::u16string(record.versionDigit), u"3");
  EXPECT_EQ(std::u16string(record.processName), u"CLMgr");
  EXPECT_EQ(std::vector<int>(record.flags, record.flags + 4), (std::vector<int>{1, 0, 1, 0}));

  EXPECT_EQ(releasePlugin(), 0);  // none alive: nothing to do
  IPlugin* first = nullptr;
  IPlugin* second = nullptr;
  EXPECT_EQ(getPlugin(u"anything", &first), 0);
  EXPECT_EQ(getPlugin(nullptr, &second), 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  char16_t name[32];
  ASSERT_EQ(first->getPluginName(name, 32), 0);
  EXPECT_EQ(std::u16string(name), u"Swyx plugin");
  EXPECT_EQ(releasePlugin(), 0);
  EXPECT_EQ(Velmora::Singleton<CSwyxTrilloPlugin>::Instance(), nullptr);
}

}  // namespace
