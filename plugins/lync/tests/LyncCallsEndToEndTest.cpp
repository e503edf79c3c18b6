// LyncBridge's calls in the built trillohost with the simulated MOC headset: the display data of a
// display headset, the headset's hook, ring, speaker, mute and hold acting on the softphone's
// calls (with the debounce times on the suite's clock), the runtime's call commands and dial
// requests reaching the headset and the communicator double, and the session manager's device
// events moving the calls to another headset.
#include <algorithm>
#include <chrono>
#include <thread>

#include "LyncCallsFixture.h"
#include "MessengerProcess.h"

namespace {

using LyncTesting::MessengerDouble;

using LyncTesting::kSession;
using LyncTesting::LyncCallsTest;

TEST_F(LyncCallsTest, DisplayDataCreatesAnswersHoldsResumesAndEndsCalls) {
  Start({"usb"}, {{"display", "true"}});
  // An outgoing call the softphone placed itself, connected at once.
  Display("1", {"7|4"});
  ExpectCall("OutgoingCall call=1");
  // Two calls come in while it runs: two ringing calls, in record order.
  Display("1", {"7|4", "8|2", "9|2"});
  ExpectCall("IncomingCall call=2");
  ExpectCall("IncomingCall call=3");
  EXPECT_LT(m_ctl.Ok({"journal"}).find("IncomingCall call=2"), m_ctl.Ok({"journal"}).find("IncomingCall call=3"));
  // The softphone answers the first; the connected call is held.
  Display("1", {"8|4", "7|5"});
  ExpectCall("HoldCall call=1");
  ExpectCall("AnsweredCall call=2");
  // The held call, after the answer and again as the call the hold was sent for.
  ExpectCall("InsertCall call=1", 2);
  // A call that is not connected shown as held: marked, nothing sent.
  ForgetJournal();
  Display("1", {"9|5"});
  // Held and resumed.
  Display("1", {"7|4"});
  ExpectCall("ResumeCall call=1");
  EXPECT_EQ(JournalCount("HoldCall"), 0);
  // The caller's name and then the friendly name: only the friendly name is passed on.
  Display("2", {"8|4|sip:bob@example.org"});
  Display("3", {"8|4||Bob Bright"});
  ExpectCall("InsertCall call=2");
  // Ended by the softphone.
  Display("1", {"7|1", "8|1"});
  ExpectCall("TerminateCall call=1");
  ExpectCall("TerminateCall call=2");
  EXPECT_NE(m_ctl.Ok({"calls"}).find("\"callId\":3"), std::string::npos) << m_ctl.Ok({"calls"});
  EXPECT_EQ(m_host.Stop(), 0);
}

// Every display update repeats each call: a call already connected is answered once only.
TEST_F(LyncCallsTest, AConnectedCallShownAgainIsNotAnsweredAgain) {
  Start({"usb"}, {{"display", "true"}});
  Display("1", {"8|2"});
  ExpectCall("IncomingCall call=1");
  Display("1", {"8|4"});
  ExpectCall("AnsweredCall call=1");
  Display("1", {"8|4"});
  Display("1", {"8|4"});
  Settle();
  ExpectCall("AnsweredCall call=1", 1);
  EXPECT_EQ(JournalCount("ResumeCall"), 0);
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(LyncCallsTest, HeadsetRingHookSpeakerAndMuteDriveTheCalls) {
  Start({"usb"}, {});
  Moc("ring", true);
  ExpectMoc("setRing on");
  ExpectCall("IncomingCall call=1 tone=0");
  // An unmute from the headset while the call rings is not passed on.
  Moc("mute", false);
  Moc("hook", true);
  ExpectMoc("setHook on");
  ExpectCall("AnsweredCall call=1");
  ExpectCall("SetAudioRoute call=1 route=0");
  Moc("ring", false);
  // The headset's mute goes to the softphone and, as the device keeps none of its own, to the
  // headset.
  Moc("mute", true);
  ExpectMoc("setMute on");
  EXPECT_TRUE(m_ctl.WaitJournal("mute-headset " + m_path + " on"));
  Settle();
  EXPECT_EQ(JournalCount("setMute off"), 0);
  // The audio link goes down: the call ends.
  Moc("hook", false);
  ExpectMoc("setHook off");
  ExpectCall("TerminateCall call=1");
  // The speaker starts an outgoing call and ends it.
  Moc("speaker", true);
  ExpectMoc("setSpeaker on");
  ExpectCall("OutgoingCall call=2");
  Moc("speaker", false);
  ExpectCall("TerminateCall call=2");
  // A ring answered on the speaker.
  Moc("ring", true);
  ExpectCall("IncomingCall call=3");
  Moc("speaker", true);
  ExpectCall("SetAudioRoute call=3 route=1");
  ExpectCall("AnsweredCall call=3");
  // Ringing stops for a call that was never answered: it ends and the ringer stops.
  Moc("ring", false);
  Moc("speaker", false);
  ExpectCall("TerminateCall call=3");
  Moc("ring", true);
  ExpectCall("IncomingCall call=4");
  Moc("ring", false);
  ExpectCall("TerminateCall call=4");
  EXPECT_TRUE(m_ctl.WaitJournal("ring " + m_path + " off"));
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(LyncCallsTest, RuntimeCommandsReachTheHeadset) {
  Start({"usb"}, {});
  Moc("ring", true);
  ExpectCall("IncomingCall call=1");
  // An accept for another call does nothing; for the ringing call it takes the hook.
  Command(1, 99);
  Settle();
  EXPECT_EQ(JournalCount("forceHook"), 0);
  Command(1, 1);
  ExpectMoc("forceHook on");
  Moc("ring", false);
  // Hold and resume flash the headset.
  Command(3, 1);
  ExpectMoc("flash");
  Command(4, 1);
  ExpectMoc("flash", 2);
  // The runtime's mute and unmute while the call runs (mute acts on an unmuted headset).
  Command(11, 1);
  ExpectMoc("setMute on");
  Command(12, 1);
  ExpectMoc("setMute off");
  // Digits: only dial characters become keys.
  Command(22, 1, {"dtmf=5"});
  ExpectMoc("sendKey 5");
  Command(22, 1, {"dtmf=a"});
  Command(22, 1, {"dtmf=#"});
  ExpectMoc("sendKey 10");
  EXPECT_EQ(JournalCount("sendKey"), 2);
  // The runtime ends the call: the hook goes down.
  Command(2, 1);
  ExpectMoc("forceHook off");
  // A rejected call.
  Moc("ring", true);
  ExpectCall("IncomingCall call=2");
  Command(23, 2);
  ExpectMoc("reject");
  ExpectCall("TerminateCall call=2");
  Moc("ring", false);
  // A dial request without a name dials its number through the headset's keys.
  ForgetJournal();
  m_ctl.Ok({"dial", kSession, "+1-*#"});
  ExpectMoc("forceHook on");
  const std::string journal = m_ctl.Ok({"journal"});
  std::vector<std::string> keys;
  for (std::size_t at = journal.find("sendKey "); at != std::string::npos; at = journal.find("sendKey ", at + 1)) {
    keys.push_back(journal.substr(at + 8, journal.find('"', at) - at - 8));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"25", "1", "11", "10"}));
  EXPECT_EQ(m_host.Stop(), 0);
}

// The headset's softphone button (code 34) goes to the headset's call button action, for the
// default softphone's plug-in only; the other buttons are not it.
TEST_F(LyncCallsTest, TheSoftphoneButtonActsForTheDefaultSoftphoneOnly) {
  Start({"usb"}, {});
  m_ctl.Ok({"pref", "defaultSoftphone", "4400"});
  Press("action");
  Settle();
  EXPECT_EQ(JournalCount("ButtonAction"), 0);
  m_ctl.Ok({"pref", "defaultSoftphone", "2100"});
  Press("action");
  ExpectMoc("ButtonAction");
  Press("volumeup");
  Press("smart");
  Settle();
  EXPECT_EQ(JournalCount("ButtonAction"), 1);
  EXPECT_EQ(m_host.Stop(), 0);
}

// The headset's talk button round the whole loop: the softphone rings the headset, the button
// answers through the runtime and the plug-in, the softphone takes the forced hook by itself (and
// stops ringing) and the runtime shows the call active; the button ends it and the softphone's
// hook goes down again.
TEST_F(LyncCallsTest, TheTalkButtonAnswersAndEndsASoftphoneCall) {
  Start({"usb"}, {{"softphone", "true"}});
  Moc("ring", true);
  ExpectCall("IncomingCall call=1");
  Press("talk");
  ExpectMoc("forceHook on");
  ExpectCall("AnsweredCall call=1");
  ExpectMoc("setRing off");
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"active")") != std::string::npos; })) << Calls();
  Press("talk");
  ExpectMoc("forceHook off");
  Settle();
  // The softphone's own hook reports changed nothing more.
  ExpectCall("AnsweredCall call=1", 1);
  EXPECT_EQ(JournalCount("OutgoingCall"), 0);
  EXPECT_EQ(JournalCount("TerminateCall"), 0);
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(LyncCallsTest, AGroupBHookOffIsDebouncedOnTheClock) {
  // A headset of the group whose audio link drops for a moment by itself.
  Start({"usb", "pid=0xA301"}, {}, true);
  Moc("hook", true);
  ExpectMoc("forceHook on");
  ExpectCall("OutgoingCall call=1");
  // Down and up again within 1500 ms: nothing happens.
  Moc("hook", false);
  Settle();
  Advance(700);
  Moc("hook", true);
  Settle();
  Advance(1000);
  Settle();
  EXPECT_EQ(JournalCount("setHook off"), 0);
  EXPECT_EQ(JournalCount("TerminateCall"), 0);
  // Down for good: 1500 ms later, to the millisecond, the hook goes down and the call ends.
  Moc("hook", false);
  Settle();
  Advance(1499);
  Settle();
  EXPECT_EQ(JournalCount("setHook off"), 0);
  Advance(1);
  ExpectMoc("setHook off");
  ExpectCall("TerminateCall call=1");
  Stop();
}

TEST_F(LyncCallsTest, AGroupCSpeakerBlipChangesNoCall) {
  Start({"base", "pid=0xA211"}, {}, true);
  // On and off within 300 ms: dropped.
  Moc("speaker", true);
  Settle();
  Advance(200);
  Moc("speaker", false);
  Settle();
  Advance(500);
  Settle();
  EXPECT_EQ(JournalCount("OutgoingCall"), 0);
  // On for longer: the speaker starts a call after 300 ms.
  Moc("speaker", true);
  Settle();
  Advance(299);
  Settle();
  EXPECT_EQ(JournalCount("OutgoingCall"), 0);
  Advance(1);
  ExpectCall("OutgoingCall call=1");
  Stop();
}

TEST_F(LyncCallsTest, KeysWaitForTheHeadsetsAcknowledgement) {
  Start({"usb"}, {{"keyack", "true"}}, true);
  Command(22, 0, {"dtmf=1"});
  Command(22, 0, {"dtmf=2"});
  Command(22, 0, {"dtmf=3"});
  ExpectMoc("sendKey 1");
  m_ctl.Wait();
  EXPECT_EQ(JournalCount("sendKey 2"), 0);  // the clock stands: only the acknowledgement lets it go on
  m_ctl.Ok({"moc", "-", "keyack"});
  ExpectMoc("sendKey 2");
  EXPECT_EQ(JournalCount("sendKey 3"), 0);
  Advance(1000);  // no acknowledgement: the wait ends after 1000 ms
  ExpectMoc("sendKey 3");
  Stop();
}

TEST_F(LyncCallsTest, TheSessionManagerMovesTheCallsToAnotherHeadset) {
  Start({"usb"}, {});
  const std::string first = m_path;
  const std::string second = m_ctl.Ok({"attach", "usb"});
  Moc("ring", true);
  ExpectCall("IncomingCall call=1");
  Moc("hook", true);
  ExpectCall("AnsweredCall call=1");
  // The session manager names the bound headset while a call is connected: the hook is forced on.
  m_ctl.Ok({"callstate", "-", "32", "0", "path=" + first});
  ExpectMoc("forceHook on");
  // It names another headset: the plug-in moves to it with the call and takes its hook.
  m_ctl.Ok({"callstate", "-", "32", "0", "path=" + second});
  m_path = second;
  ExpectMoc("forceHook on");
  EXPECT_EQ(JournalCount("TerminateCall"), 0);
  // The runtime makes it the active headset: it stays bound (and its hook is taken again for the
  // connected call).
  m_ctl.Ok({"activate", second});
  ExpectMoc("forceHook on", 2);
  EXPECT_EQ(JournalCount("client-state 1 0"), 1);
  // The first headset becomes the active one: the connected call ends and the plug-in binds it.
  m_ctl.Ok({"activate", first});
  ExpectCall("TerminateCall call=1");
  m_path = first;
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return JournalCount("client-state 1 0") == 2; }));
  // Its state was taken anew: it still rang.
  Moc("ring", false);
  Moc("ring", true);
  ExpectCall("IncomingCall call=2");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(LyncCallsTest, TheCommunicatorPlacesNamedCallsAndItsImWindowEndsAHeldCall) {
  MessengerDouble messenger;
  ASSERT_TRUE(messenger.Ready());
  ASSERT_TRUE(m_host.Start());
  m_path = m_ctl.Ok({"attach", "usb"});
  m_ctl.Ok({"clock", "run", "50"});
  ASSERT_EQ(messenger.Send("signin ada@example.org"), "OK");
  m_ctl.Ok({"process", "start", "communicator"});
  Bound();
  ASSERT_TRUE(messenger.WaitFor("sinks", "OK 1"));

  // A dial request with a name: the communicator calls the contact.
  m_ctl.Ok({"dial", kSession, "555", "bob@example.org"});
  ASSERT_TRUE(messenger.WaitFor("voicecalls", "OK contact:bob@example.org"));
  // Without its main window the communicator is not asked.
  ASSERT_EQ(messenger.Send("window off"), "OK");
  m_ctl.Ok({"dial", kSession, "555", "carl@example.org"});
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("get_Window() returned NULL") != std::string::npos; }));
  EXPECT_EQ(messenger.Send("voicecalls"), "OK contact:bob@example.org");

  // A call gets the name of the IM window opened while it rings; the call is answered and held,
  // and closing the window ends it.
  Moc("ring", true);
  ExpectCall("IncomingCall call=1");
  ASSERT_EQ(messenger.Send("imopen w1 dana@example.org"), "OK");
  Moc("hook", true);
  ExpectCall("AnsweredCall call=1");
  Moc("ring", false);
  Command(3, 1);
  ExpectMoc("flash");
  ASSERT_EQ(messenger.Send("imclose w1"), "OK");
  ExpectCall("TerminateCall call=1");
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
