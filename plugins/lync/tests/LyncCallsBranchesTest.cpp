// LyncBridge's calls in the built trillohost with the simulated MOC headset: the branches that
// real headsets take: the line's hold state (and its 200 ms pause on the clock), the running-state
// face, a headset with its own mute, the runtime's transfer to the headset, the session manager's
// flash, talk and device-gone states, and a group D headset ringing right after its speaker.
#include <chrono>
#include <string>
#include <thread>

#include "LyncCallsFixture.h"

namespace {

using LyncTesting::LyncCallsTest;

// A headset that reports its line's hold state: with the hook down, the end of the line's hold ends
// the held call ("remote ended"); while the hook is up it does not.
TEST_F(LyncCallsTest, TheEndOfTheLinesHoldEndsTheHeldCallOnceTheHookIsDown) {
  Start({"usb"}, {{"keyack", "true"}, {"holdstate", "true"}});
  Moc("ring", true);
  ExpectCall("IncomingCall call=1");
  Moc("hook", true);
  ExpectCall("AnsweredCall call=1");
  Moc("ring", false);
  Command(3, 1);
  ExpectMoc("flash");
  Moc("hold", true);
  Moc("hold", false);  // the hook is up: nothing
  Settle();
  EXPECT_EQ(JournalCount("setHold"), 0);
  EXPECT_EQ(JournalCount("TerminateCall"), 0);
  Moc("hold", true);
  Moc("hook", false);
  ExpectMoc("setHook off");
  Moc("hold", false);
  ExpectMoc("setHold off");
  ExpectMoc("setHook off", 2);
  ExpectCall("TerminateCall call=1");
  EXPECT_EQ(m_host.Stop(), 0);
}

// A headset with a line hold state: when the audio link goes, the call is held while the headset
// holds its line and ended when it does not, each decided 200 ms after the link went (on the clock).
TEST_F(LyncCallsTest, TheLinesHoldStateDecidesBetweenHoldAndEndAfterItsPause) {
  Start({"usb"}, {{"holdstate", "true"}, {"lineheld", "true"}}, true);
  Moc("speaker", true);
  ExpectCall("OutgoingCall call=1");
  Moc("speaker", false);
  ExpectMoc("setSpeaker off");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker starts its pause
  Advance(199);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(JournalCount("HoldCall"), 0);
  Advance(1);
  ExpectCall("HoldCall call=1");
  EXPECT_EQ(JournalCount("TerminateCall"), 0);
  // The line is no longer held: the call ends with the link.
  m_ctl.Ok({"property", m_path, "lineheld", "false"});
  Moc("speaker", true);
  ExpectCall("SetAudioRoute call=1 route=1");
  Moc("speaker", false);
  ExpectMoc("setSpeaker off", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Advance(200);
  ExpectCall("TerminateCall call=1");
  ExpectCall("HoldCall call=1", 1);
  Stop();
}

// Whether the softphone runs the device, as the running-state face answers, is logged at the
// binding; while it runs the device, the speaker starts no call of the plug-in's.
struct RunningCase {
  const char* name;
  const char* property;
  const char* logged;
  bool speakerCalls;
};

class LyncRunningTest : public LyncCallsTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(LyncRunningTest, TheRunningStateIsLoggedAndKeepsTheSpeakerOutOfCalls) {
  const RunningCase& running = GetParam();
  ASSERT_TRUE(m_host.Start());
  m_path = m_ctl.Ok({"attach", "usb"});
  m_ctl.Ok({"property", m_path, "lyncrunning", running.property});
  m_ctl.Ok({"pref", "logLevel", "medium"});
  m_ctl.Ok({"clock", "run", "50"});
  m_ctl.Ok({"process", "start", "lync"});
  Bound();
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find(running.logged) != std::string::npos; })) << m_scratch.Log();
  Moc("speaker", true);
  if (running.speakerCalls) {
    ExpectCall("OutgoingCall call=1");
  } else {
    ExpectMoc("setSpeaker off");
    Settle();
    EXPECT_EQ(JournalCount("OutgoingCall"), 0);
  }
  EXPECT_EQ(m_host.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, LyncRunningTest,
    ::testing::Values(RunningCase{"Running", "true", "******************** Lync Is RUNNING *************", false},
                      RunningCase{"NotRunning", "false", "******************** Lync Is NOT RUNNING *************", true},
                      RunningCase{"NoFace", "none", "******************** Device does not support LyncRunning flag *************", true}),
    [](const ::testing::TestParamInfo<RunningCase>& info) { return std::string(info.param.name); });

// A headset that keeps its own mute is not muted a second time: neither the headset's mute nor the
// runtime's goes to the headset's own mute switch.
TEST_F(LyncCallsTest, AHeadsetWithItsOwnMuteIsNotMutedAgain) {
  Start({"usb"}, {{"ownmute", "true"}});
  Moc("ring", true);
  Moc("hook", true);
  ExpectCall("AnsweredCall call=1");
  Moc("ring", false);
  Moc("mute", true);
  ExpectMoc("setMute on");
  Settle();
  EXPECT_EQ(JournalCount("mute-headset"), 0);
  // The runtime's unmute and mute: the headset mutes itself, no MOC command.
  Command(12, 1);
  Command(11, 1);
  Settle();
  EXPECT_EQ(JournalCount("setMute"), 1);
  EXPECT_EQ(JournalCount("mute-headset"), 0);
  EXPECT_EQ(m_host.Stop(), 0);
}

// The runtime moves a call to the headset: the hook is forced on when it is down, and left alone
// when it is up.
TEST_F(LyncCallsTest, ATransferToTheHeadsetTakesTheHookOnlyWhenItIsDown) {
  Start({"usb"}, {});
  Moc("speaker", true);
  ExpectCall("OutgoingCall call=1");
  Command(9, 1);
  ExpectMoc("forceHook on");
  Command(9, 1);
  Settle();
  ExpectMoc("forceHook on", 1);
  EXPECT_EQ(m_host.Stop(), 0);
}

// The session manager's flash (5) flashes the headset; its talk state (26) flashes a headset of
// group D and takes its hook while a call is queued; a device gone (34) with the bound path
// unbinds it and binds the session's active headset again, another path changes nothing.
TEST_F(LyncCallsTest, TheSessionManagersFlashTalkAndDeviceGoneStates) {
  Start({"usb", "pid=0xA311"}, {});
  m_ctl.Ok({"pref", "defaultSoftphone", "4400"});  // no pending hook of a dial tone
  m_ctl.Ok({"callstate", "-", "5", "0"});
  ExpectMoc("flash");
  // No call: the talk state flashes (group D) but takes no hook.
  m_ctl.Ok({"callstate", "-", "26", "0"});
  ExpectMoc("flash", 2);
  Settle();
  EXPECT_EQ(JournalCount("setHook"), 0);
  Moc("ring", true);
  ExpectCall("IncomingCall call=1");
  m_ctl.Ok({"callstate", "-", "26", "0"});
  ExpectMoc("flash", 3);
  ExpectMoc("setHook on");
  ExpectCall("AnsweredCall call=1");

  m_ctl.Ok({"callstate", "-", "34", "0", "path=/no/such/headset"});
  Settle();
  EXPECT_EQ(JournalCount("client-state 1 0"), 0);
  m_ctl.Ok({"callstate", "-", "34", "0", "path=" + m_path});
  ASSERT_TRUE(m_ctl.WaitJournal("client-state 1 0")) << m_ctl.Ok({"journal"});
  EXPECT_EQ(JournalCount("TerminateCall"), 0);  // the calls stay
  EXPECT_EQ(m_host.Stop(), 0);
}

// A headset of group D that rings within 200 ms of its speaker going off ends its one connected
// call for the new one, and its talk button then flashes; 201 ms later it would not.
TEST_F(LyncCallsTest, AGroupDRingRightAfterTheSpeakerEndsTheConnectedCall) {
  Start({"usb", "pid=0xA311"}, {}, true);
  Moc("speaker", true);
  ExpectCall("OutgoingCall call=1");
  Moc("hook", true);
  ExpectMoc("setHook on");
  Moc("speaker", false);
  ExpectCall("SetAudioRoute call=1 route=0");
  Advance(200);
  Moc("ring", true);
  ExpectCall("TerminateCall call=1");
  ExpectCall("IncomingCall call=2");
  ForgetJournal();
  m_ctl.Ok({"clock", "run", "50"});  // the runtime's accept of the new call pauses on the clock
  Press("talk");
  ExpectMoc("flash");
  ExpectMoc("forceHook on");

  // The same 201 ms after the speaker: the connected call stays.
  m_ctl.Ok({"clock", "hold"});
  Moc("ring", false);
  Moc("speaker", true);
  Moc("speaker", false);
  ExpectMoc("setSpeaker off");
  Settle();
  ForgetJournal();
  Advance(201);
  Moc("ring", true);
  ExpectCall("IncomingCall call=3");
  EXPECT_EQ(JournalCount("TerminateCall"), 0);
  Stop();
}

}  // namespace
