// ITunesBridge in the built trillohost with the player's double in a process of its own, on the
// test's private session bus: the plug-in follows the player's processes, binds its automation
// object over the COM layer's bus transport and keeps it quiet during the runtime's calls, on the
// host's clock, which the tests hold and move.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DoubleProcess.h"
#include "HostHarness.h"
#include "PluginLibrary.h"
#include "framework/RecordText.h"

namespace {

using HostTesting::kGuardMs;
using HostTesting::PluginHostTest;

class ITunesEndToEndTest : public PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside the test's private bus";
    ASSERT_TRUE(m_player.Ready());
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"attach", "usb"});
    m_ctl.Ok({"pref", "logLevel", "medium"});
    m_ctl.Ok({"clock", "hold"});
    m_pid = m_ctl.Ok({"process", "start", "iTunes"});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2500 2"));
    ASSERT_TRUE(m_player.WaitFor("sinks", "OK 1"));
  }
  // A call state of the runtime, to every session's sinks; returns once the plug-in has handled it
  // (unless it was to be dropped).
  void CallState(int state, const std::string& extra = "") {
    const std::string handled = "Call state " + std::to_string(state) + " handled.";
    const int before = Count(handled);
    std::vector<std::string> command{"callstate", "-", std::to_string(state), "1"};
    if (!extra.empty()) command.push_back(extra);
    m_ctl.Ok(command);
    m_ctl.Wait();
    if (extra != "event=5") {
      ASSERT_TRUE(HostTesting::WaitUntil([&] { return Count(handled) > before; })) << state;
    }
  }
  int Count(const std::string& line) {
    return HostTesting::Occurrences(m_scratch.Log(), line);
  }
  // The user plays or pauses the player; returns once the plug-in has heard of it.
  void User(const std::string& command) {
    ASSERT_EQ(m_player.Send(command), "OK");
    Raised(command == "play" ? kPlayHeard : kStopHeard);
  }
  // The player's calls since the last check. The player reports each play, pause and stop (and
  // each mute's volume change) after the call, as the user's own: this returns once the plug-in
  // has heard those reports too, so that none of them meets the test's next call state.
  void ExpectCalls(const std::string& calls) {
    EXPECT_TRUE(m_player.WaitFor("calls", "OK" + calls)) << m_player.Send("calls") << "\n" << m_scratch.Log();
    m_player.Send("forget");
    std::istringstream words(calls);
    for (std::string call; words >> call;) Raised(call == "Play" ? kPlayHeard : call.rfind("Mute", 0) == 0 ? kVolumeHeard : kStopHeard);
  }
  // The player raised one more event of the kind whose handling the plug-in logs as `heard`: waits
  // until the plug-in has handled as many as were raised.
  void Raised(const char* heard) {
    const int expected = ++m_raised[heard];
    ASSERT_TRUE(HostTesting::WaitUntil([&] { return Count(heard) >= expected; })) << heard << " " << expected;
  }
  // Nothing more reaches the player: a runtime play then shows as the next call.
  void ExpectNoMoreCalls() {
    CallState(CallState_Play);
    ExpectCalls(" Play");
  }
  void Advance(int ms) { m_ctl.Ok({"clock", "advance", std::to_string(ms)}); }

  static constexpr const char* kPlayHeard = "iTunes Play Event received.";
  static constexpr const char* kStopHeard = "iTunes Stop Event received.";
  static constexpr const char* kVolumeHeard = "iTunes SoundVolume changed Event received";
  std::map<std::string, int> m_raised;
  HostTesting::DoubleProcess m_player{VLM_ITUNES_DOUBLE};
  std::string m_pid;
  static constexpr int CallState_CallInProgress = 6, CallState_CallRinging = 7, CallState_CallIdle = 18,
                       CallState_Play = 19, CallState_Pause = 20, CallState_Stop = 21,
                       CallState_Other = 11;  // no action of the plug-in's
};

TEST_F(ITunesEndToEndTest, ACallPausesThePlayerAndItsEndPlaysItAgain) {
  User("play");
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  CallState(CallState_CallInProgress);
  Advance(1600);
  ForgetJournal();
  CallState(CallState_CallIdle);
  ExpectCalls(" Play");
  EXPECT_TRUE(m_ctl.WaitJournal("media-resume iTunes 1"));
  EXPECT_EQ(m_player.Send("state"), "OK playing mute=0");

  // An idle from the headset (device event 1) plays without telling the runtime; one of device
  // event 5 never reaches the plug-in.
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  Advance(1600);
  CallState(CallState_CallIdle, "event=5");
  ForgetJournal();
  CallState(CallState_CallIdle, "event=1");
  ExpectCalls(" Play");
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("media-resume"), std::string::npos);
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(ITunesEndToEndTest, AnIdleSoonAfterTheRingResumesTwoSecondsLaterUnlessAnotherCallComes) {
  User("play");
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  // 1499 ms after the ring the idle is soon: its resume waits 2000 ms, to the millisecond.
  Advance(1499);
  CallState(CallState_CallIdle);
  Advance(1999);
  m_ctl.Wait();
  CallState(CallState_Other);  // what the worker had queued is done
  EXPECT_EQ(m_player.Send("calls"), "OK") << "not yet";
  EXPECT_EQ(Count("Resume timer elapsed."), 0);
  Advance(1);
  ExpectCalls(" Play");
  EXPECT_EQ(Count("Resume timer elapsed."), 1);

  // 1500 ms after the ring it is not: the player plays at once.
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  Advance(1500);
  CallState(CallState_CallIdle);
  ExpectCalls(" Play");
  EXPECT_EQ(Count("Resume timer elapsed."), 1);

  // A new ring before the two seconds are up takes the resume away.
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  CallState(CallState_CallIdle);
  Advance(1000);
  CallState(CallState_CallRinging);
  Advance(3000);
  m_ctl.Wait();
  EXPECT_EQ(m_player.Send("calls"), "OK");
  EXPECT_EQ(m_player.Send("state"), "OK paused mute=0");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(ITunesEndToEndTest, AResumeTheTimerPostsWhileANewRingWaitsForTheWorkerIsDropped) {
  User("play");
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  CallState(CallState_CallIdle);  // soon after the ring: the 2000 ms timer
  // The player keeps the worker busy (the volume event's mute read waits); a new call rings
  // meanwhile and the timer falls due behind it.
  ASSERT_EQ(m_player.Send("stall on"), "OK");
  ASSERT_EQ(m_player.Send("volume"), "OK");
  ASSERT_TRUE(m_player.WaitFor("stalled", "OK 1"));
  m_ctl.Ok({"callstate", "-", std::to_string(CallState_CallRinging), "1"});
  m_ctl.Wait();
  Advance(2000);
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return Count("Resume timer elapsed.") == 1; }));
  ASSERT_EQ(m_player.Send("stall off"), "OK");
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return Count("Call state 7 handled.") == 2; }));
  CallState(CallState_Other);  // after the timer's resume
  // The new call keeps the player quiet.
  EXPECT_EQ(m_player.Send("calls"), "OK") << m_scratch.Log();
  EXPECT_EQ(m_player.Send("state"), "OK paused mute=0");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(ITunesEndToEndTest, APlayerTheUserPausedIsLeftAlone) {
  User("play");
  User("pause");
  CallState(CallState_CallRinging);
  Advance(1600);
  CallState(CallState_CallIdle);
  ExpectNoMoreCalls();
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(ITunesEndToEndTest, ThePreferencesChooseMuteAndUnmute) {
  struct Case {
    std::string incoming, ended, atRing, atIdle, stateAfter;
  };
  const Case cases[] = {
      {"Pause", "UnMute", " Pause", " Mute=0", "OK paused mute=0"},
      {"Mute", "UnMute", " Mute=1", " Mute=0", "OK playing mute=0"},
      {"Mute", "Play", " Mute=1", " Play", "OK playing mute=1"},
      // Nothing done at the ring, but the idle still plays.
      {"DoNothing", "Play", "", " Play", "OK playing mute=1"},
  };
  for (const auto& c : cases) {
    m_ctl.Ok({"pref", "mediaPlayerActionCallIncoming", c.incoming});
    m_ctl.Ok({"pref", "mediaPlayerActionCallEnded", c.ended});
    User("play");
    CallState(CallState_CallRinging);
    if (!c.atRing.empty()) ExpectCalls(c.atRing);
    Advance(1600);
    CallState(CallState_CallIdle);
    ExpectCalls(c.atIdle);
    EXPECT_EQ(m_player.Send("state"), c.stateAfter) << c.incoming << "/" << c.ended;
  }
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(ITunesEndToEndTest, TheRuntimePlaysPausesAndStopsThePlayer) {
  CallState(CallState_Play);
  ExpectCalls(" Play");
  CallState(CallState_Pause);
  ExpectCalls(" Pause");
  CallState(CallState_Stop);
  ExpectCalls(" Stop");
  EXPECT_EQ(m_player.Send("state"), "OK stopped mute=0");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(ITunesEndToEndTest, ThePlayersProcessesAndItsQuitPromptAttachAndDetach) {
  // A second process: the plug-in goes only when both have ended.
  const std::string second = m_ctl.Ok({"process", "start", "iTunes"});
  m_ctl.Ok({"process", "stop", "pid=" + m_pid});
  m_ctl.Wait();
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("plugin-status 2500 5"), std::string::npos);
  m_ctl.Ok({"process", "stop", "pid=" + second});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2500 5"));
  ASSERT_TRUE(m_player.WaitFor("sinks", "OK 0"));

  // Back; the player asks the user to quit in the middle of a call: the plug-in lets it go, and the
  // call's end touches nothing.
  ForgetJournal();
  const std::string third = m_ctl.Ok({"process", "start", "iTunes"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2500 2"));
  ASSERT_TRUE(m_player.WaitFor("sinks", "OK 1"));
  User("play");
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  ForgetJournal();
  ASSERT_EQ(m_player.Send("quitprompt"), "OK");
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2500 5"));
  Advance(1600);
  m_ctl.Ok({"callstate", "-", std::to_string(CallState_CallIdle), "1"});  // no longer heard
  Advance(3000);
  m_ctl.Wait();
  EXPECT_EQ(m_player.Send("calls"), "OK");
  m_ctl.Ok({"process", "stop", "pid=" + third});

  // The player's process ends in the middle of a call.
  ForgetJournal();
  m_pid = m_ctl.Ok({"process", "start", "iTunes"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2500 2"));
  User("play");
  CallState(CallState_CallRinging);
  ExpectCalls(" Pause");
  m_ctl.Ok({"process", "stop", "pid=" + m_pid});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2500 5"));
  m_ctl.Ok({"callstate", "-", std::to_string(CallState_CallIdle), "1"});
  Advance(3000);
  m_ctl.Wait();
  EXPECT_EQ(m_player.Send("calls"), "OK");
  EXPECT_EQ(m_host.Stop(), 0);
  EXPECT_NE(m_scratch.Log().find("iTunes is about to prompt the user to quit."), std::string::npos);
}

TEST(ITunesExportsTest, TheRecordAndThePluginsName) {
  HostTesting::PluginLibrary library(VLM_PLUGIN_LIBRARY);
  ASSERT_TRUE(library.Loaded()) << dlerror();
  EXPECT_EQ(library.count(), 1);
  PluginProperties record;
  ASSERT_EQ(library.properties(&record, 0), &record);
  EXPECT_EQ(record.pluginId, 2500);
  EXPECT_EQ(Velmora::FieldText(record.displayName), u"iTunes");
  EXPECT_EQ(Velmora::FieldText(record.key), u"");
  EXPECT_EQ(Velmora::FieldText(record.category), u"Media");
  EXPECT_EQ(Velmora::FieldText(record.versionDigit), u"2");
  EXPECT_EQ(Velmora::FieldText(record.processName), u"iTunes");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.flags), 4), std::string("\x01\0\0\0", 4));
  IPlugin* plugin = nullptr;
  ASSERT_EQ(library.plugin(nullptr, &plugin), 0);
  ASSERT_NE(plugin, nullptr);
  char16_t name[7];
  EXPECT_EQ(plugin->getPluginName(name, 4), 0);
  EXPECT_EQ(std::u16string(name), u"iTu") << "cut to the buffer";
  EXPECT_EQ(plugin->getPluginName(name, 7), 0);
  EXPECT_EQ(std::u16string(name), u"iTunes");
  EXPECT_EQ(library.release(), 0);
}

}  // namespace
