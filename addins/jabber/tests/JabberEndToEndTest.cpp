// The road of a call end to end: the Jabber client's double with the built add-in in this
// process, JabberBridge in the built trillohost, the headset driven on the runtime's control
// socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "jabber_client/JabberClientDouble.h"
#include "platform/Clock.h"

namespace {

using HostTesting::kGuardMs;

class JabberEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_client.Loaded()) << m_client.LoadError();
    ASSERT_TRUE(m_host.Start());
    m_path = m_ctl.Ok({"attach", "usb", "pid=0xA101", "serial=SN-One"});
    m_ctl.Wait();  // the headset's arrival is told before the add-in connects
    m_ctl.Ok({"process", "start", "CiscoJabber"});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3100 2"));
    m_ctl.Wait();
  }
  void TearDown() override {
    if (m_started) m_client.Uninitialize();
  }

  // The client reports; the runtime has handled it once its journal says so.
  template <typename Report>
  void ClientReports(Report report, const std::string& command) {
    SCOPED_TRACE(command);
    ForgetJournal();
    ASSERT_TRUE(report());
    WaitCallCommand("Cisco Jabber", command);
  }

  JabberClient::JabberClientDouble m_client{VLM_JABBER_ADDIN};
  std::string m_path;
  bool m_started = false;
};

TEST_F(JabberEndToEndTest, ACallRungInTheClientIsAnsweredAndEndedFromTheHeadset) {
  ASSERT_EQ(m_client.Initialize(), 0);
  m_started = true;
  // The add-in asks for the runtime's active device and makes it the client's.
  ASSERT_TRUE(m_client.WaitForRequest("setActiveDevice " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  Velmora::Platform::Clock::Advance(std::chrono::milliseconds(3001));  // past the mute guard of the add-in's start

  ClientReports([&] { return m_client.Offer(5, "Zo\xC3\xAB Ng", "+49 30 1234"); }, "IncomingCall call=5");
  std::string calls = Calls();
  EXPECT_NE(calls.find(R"("state":"ringing")"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"contactName\":\"Zo\xC3\xAB Ng\""), std::string::npos) << calls;
  // The headset rings.
  EXPECT_NE(m_ctl.Ok({"devices"}).find(R"("ringing":true)"), std::string::npos) << m_ctl.Ok({"devices"});

  // The headset's talk button answers in the client; the client reports the call connected.
  Press("talk");
  ASSERT_TRUE(m_client.WaitForRequest("answerCall " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  ClientReports([&] { return m_client.Connect(5); }, "AnsweredCall call=5");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);
  EXPECT_EQ(m_ctl.Ok({"devices"}).find(R"("ringing":true)"), std::string::npos) << "the headset stops ringing";

  // Mute from the headset reaches the client; the client's own unmute reaches the runtime.
  Press("mute");
  ASSERT_TRUE(m_client.WaitForRequest("muteMicrophone " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(m_client.MuteChanged(true));  // what the add-in asked for: nothing new to report
  ClientReports([&] { return m_client.MuteChanged(false); }, "MuteCall mute=off");

  // Hold from the headset; the client holds.
  Press("flash");
  ASSERT_TRUE(m_client.WaitForRequest("holdCall " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  ClientReports([&] { return m_client.Hold(5); }, "HoldCall call=5");
  Press("flash");
  ASSERT_TRUE(m_client.WaitForRequest("resumeCall " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  ClientReports([&] { return m_client.Connect(5); }, "ResumeCall call=5");

  // The talk button ends the call; the client reports it ended and the runtime has no call left.
  Press("talk");
  ASSERT_TRUE(m_client.WaitForRequest("endCall " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  ClientReports([&] { return m_client.End(5); }, "TerminateCall call=5");
  EXPECT_EQ(Calls(), "[]");

  // The user picks another headset in the client: the runtime makes it its active device, and
  // names it back, which the add-in already follows.
  const std::string second = m_ctl.Ok({"attach", "usb", "pid=0xA103", "serial=SN-Two"});
  ForgetJournal();
  m_client.ClearRequests();
  ASSERT_TRUE(m_client.ActiveDeviceChanged("USB\\VID_1F4B&PID_A103&MI_03\\7&3A&0&0003"));
  ASSERT_TRUE(m_ctl.WaitJournal("set-active-device 41219 result=0")) << m_ctl.Ok({"journal"});
  m_ctl.Wait();
  // The runtime's active device changes from outside: the client is asked to follow it.
  m_ctl.Ok({"activate", m_path});
  ASSERT_TRUE(m_client.WaitForRequest("setActiveDevice " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  const std::vector<std::string> requests = m_client.Requests();
  EXPECT_EQ(requests.front(), "leaveActiveDevice USB\\VID_1F4B&PID_A103&MI_03\\7&3A&0&0003");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "setActiveDevice " + second), 0)
      << "the device the client chose is not pressed on it again";

  // The add-in leaves: the plug-in restarts its pipe for the next one, which connects again.
  EXPECT_EQ(m_client.Uninitialize(), 0);
  m_started = false;
  m_client.ClearRequests();
  ASSERT_EQ(m_client.Initialize(), 0);
  m_started = true;
  ASSERT_TRUE(m_client.WaitForRequest("setActiveDevice " + m_path, kGuardMs)) << m_ctl.Ok({"journal"}) << m_scratch.Log();
  EXPECT_EQ(m_host.Stop(), 0);
}

// The whole loop from the headset's button, with a client that answers the add-in's commands by
// itself: the client rings, the talk button answers through the runtime, the plug-in and the
// add-in, the client connects the call and the runtime shows it active; the button ends it and the
// client has no call left.
TEST_F(JabberEndToEndTest, TheHeadsetsTalkButtonAnswersAndEndsACallTheClientConfirmsByItself) {
  m_client.Follow(true);
  ASSERT_EQ(m_client.Initialize(), 0);
  m_started = true;
  ASSERT_TRUE(m_client.WaitForRequest("setActiveDevice " + m_path, kGuardMs)) << m_ctl.Ok({"journal"});
  Velmora::Platform::Clock::Advance(std::chrono::milliseconds(3001));  // past the mute guard of the add-in's start

  ClientReports([&] { return m_client.Offer(9, "Ida Moss", "+49 30 555"); }, "IncomingCall call=9");
  EXPECT_EQ(m_client.CallStates(), std::vector<std::string>{"9 ringing"});

  ForgetJournal();
  Press("talk");
  WaitCallCommand("Cisco Jabber", "AnsweredCall call=9");
  EXPECT_EQ(m_client.CallStates(), std::vector<std::string>{"9 connected"});
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos) << Calls();

  ForgetJournal();
  Press("talk");
  WaitCallCommand("Cisco Jabber", "TerminateCall call=9");
  EXPECT_TRUE(m_client.CallStates().empty());
  EXPECT_EQ(Calls(), "[]");
  const std::vector<std::string> requests = m_client.Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "answerCall " + m_path), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "endCall " + m_path), 1);
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
