// SwyxAddIn end to end: the built library loaded by the Swyx client's double in this process,
// talking over the real pipe to SwyxBridge in the built trillohost, which the tests drive with
// trilloctl (headset buttons, the runtime's requests, HID devices).
#include <gtest/gtest.h>

#include <string>

#include "HostHarness.h"
#include "swyx_client/SwyxClientDouble.h"
#include "swyxaddin/SwyxAddInIds.h"

namespace {

using HostTesting::kGuardMs;
using Swyx::Double::SwyxClient;

const std::string kSession = "Swyx plugin";

using HostTesting::Unquoted;

class SwyxAddInEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_host.Start());
    m_device = m_ctl.Ok({"attach", "usb"});
    m_ctl.Ok({"process", "start", "SwyxIt!"});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2900 2"));
    ASSERT_TRUE(SwyxClient::RegisterAddInClasses(
        VLM_SWYX_ADDIN_LIBRARY, {SwyxAddIn::CLSID_ClientLineMgrEventsImpl, SwyxAddIn::CLSID_VlmAudioDeviceCollection,
                                 SwyxAddIn::CLSID_VlmAudioDevice}));
    ASSERT_TRUE(m_client.Start());
    ASSERT_EQ(m_client.LoadAddIn(SwyxAddIn::CLSID_ClientLineMgrEventsImpl), Velmora::Com::S_OK);
    AddInReachesThePlugin();
  }
  void TearDown() override {
    m_client.UnloadAddIn();
    m_client.Stop();
  }

  // The add-in opens the plug-in's pipe within its 2000 ms retry: until then what it sends is
  // dropped, so the client reports an idle line until the runtime hears of it.
  void AddInReachesThePlugin() {
    bool reached = false;
    for (int attempt = 0; attempt < 50 && !reached; ++attempt) {
      m_client.SetLine(63, Swyx::LineState_Inactive);
      reached = m_ctl.Run({"waitjournal", "call-command " + kSession + " TerminateCall call=63", "300"}).exitCode == 0;
    }
    ASSERT_TRUE(reached) << m_ctl.Ok({"journal"});
    ForgetJournal();
  }
  // The client's user (or the network) changes a line; the runtime has handled what the add-in
  // reported once its journal holds `command`.
  void ClientLine(int line, int state, const std::string& command, const std::string& number = "",
                  const std::string& name = "") {
    ForgetJournal();
    m_client.SetLine(line, state, number, name);
    WaitCallCommand(kSession, command);
  }

  SwyxClient m_client;
  std::string m_device;
};

TEST_F(SwyxAddInEndToEndTest, TheTalkButtonAnswersARingingCallAndTheClientsOwnAnswerMakesItActive) {
  // The headset's talk button: the client answers the ringing line.
  ClientLine(2, Swyx::LineState_Ringing, "IncomingCall call=2", "+49 30 1234", "Ada");
  ForgetJournal();
  Press("talk");
  EXPECT_TRUE(m_client.WaitFor("hookoff 2"));
  EXPECT_EQ(m_client.Line(2).state, Swyx::LineState_Active);
  WaitCallCommand(kSession, "AnsweredCall call=2");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos) << Calls();
  // Held in the client, the talk button takes it back.
  ClientLine(2, Swyx::LineState_OnHold, "HoldCall call=2", "+49 30 1234", "Ada");
  ForgetJournal();
  Press("talk");
  EXPECT_TRUE(m_client.WaitFor("hookoff 2"));
  WaitCallCommand(kSession, "ResumeCall call=2");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos) << Calls();
  ClientLine(2, Swyx::LineState_Terminated, "TerminateCall call=2");

  // The user answers in the client itself.
  ClientLine(3, Swyx::LineState_Ringing, "IncomingCall call=3", "+49 30 5678", "Bo");
  ClientLine(3, Swyx::LineState_Active, "AnsweredCall call=3", "+49 30 5678", "Bo");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos) << Calls();
  ClientLine(3, Swyx::LineState_Terminated, "TerminateCall call=3");
  EXPECT_EQ(Calls(), "[]");
}

TEST_F(SwyxAddInEndToEndTest, CallsOfTheClientAndTheHeadsetsButtonsCrossBothWays) {
  // A call rings in the client: the runtime has it as an incoming call, caller and all.
  ClientLine(0, Swyx::LineState_Ringing, "IncomingCall call=0", "+49 30 1234", "Zo\xC3\xAB Ng");
  std::string calls = Calls();
  EXPECT_NE(calls.find(R"("state":"ringing")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("contactNumber":"+49 30 1234")"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"contactName\":\"Zo\xC3\xAB Ng\""), std::string::npos) << calls;

  // The runtime has the client take the call: the line goes off hook and the client reports it
  // announced and active, which the runtime takes as the call answered.
  ForgetJournal();
  m_ctl.Ok({"callstate", kSession, "6", "0"});
  EXPECT_TRUE(m_client.WaitFor("hookoff 0"));
  EXPECT_EQ(m_client.Line(0).state, Swyx::LineState_Active);
  WaitCallCommand(kSession, "AnsweredCall call=0");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos) << Calls();
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("OutgoingCall"), std::string::npos) << "the announcement is no second call";
  // The user holds and resumes the call in the client (the runtime takes a call as active from a
  // held one).
  ClientLine(0, Swyx::LineState_OnHold, "HoldCall call=0", "+49 30 1234");
  ClientLine(0, Swyx::LineState_Active, "ResumeCall call=0", "+49 30 1234");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos) << Calls();

  // The headset's mute button mutes the client's microphone, which the client reports back.
  ForgetJournal();
  Press("mute");
  EXPECT_TRUE(m_client.WaitFor("microphone 0"));
  EXPECT_FALSE(m_client.MicrophoneOn());
  WaitCallCommand(kSession, "MuteCall mute=on");
  ForgetJournal();
  Press("mute");
  EXPECT_TRUE(m_client.WaitFor("microphone 1"));
  WaitCallCommand(kSession, "MuteCall mute=off");

  // The headset's flash button holds the call in the client.
  ForgetJournal();
  Press("flash");
  EXPECT_TRUE(m_client.WaitFor("hold 0"));
  WaitCallCommand(kSession, "HoldCall call=0");
  ClientLine(0, Swyx::LineState_Active, "ResumeCall call=0", "+49 30 1234");

  // The talk button hangs up in the client, and the call ends in the runtime.
  ForgetJournal();
  Press("talk");
  EXPECT_TRUE(m_client.WaitFor("hookon 0"));
  WaitCallCommand(kSession, "TerminateCall call=0");
  EXPECT_EQ(Calls(), "[]");

  // A conference in the client reaches the runtime as an active call named "Conference".
  ClientLine(1, Swyx::LineState_ConferenceActive, "AnsweredCall call=1", "555", "Someone");
  calls = Calls();
  EXPECT_NE(calls.find(R"("contactName":"Conference")"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("Someone"), std::string::npos) << calls;
  ClientLine(1, Swyx::LineState_Terminated, "TerminateCall call=1");

  // The user mutes the client: the runtime mutes the headset.
  ForgetJournal();
  m_client.SetMicrophoneByUser(false);
  WaitCallCommand(kSession, "MuteCall mute=on");
  m_client.SetMicrophoneByUser(true);
  WaitCallCommand(kSession, "MuteCall mute=off");
}

TEST_F(SwyxAddInEndToEndTest, TheRuntimesDialRequestAndTheDialToneReachTheClient) {
  // With the client as the default softphone, the talk button without a call takes the dial tone
  // on the selected line, which the client reports as dialling.
  m_ctl.Ok({"pref", "defaultSoftphone", "2900"});
  ForgetJournal();
  Press("talk");
  const int selected = m_client.SelectedLine();
  EXPECT_TRUE(m_client.WaitFor("hookoff " + std::to_string(selected)));
  WaitCallCommand(kSession, "OutgoingCall call=" + std::to_string(selected));
  ClientLine(selected, Swyx::LineState_Terminated, "TerminateCall call=" + std::to_string(selected));

  // A dial request of the runtime dials in the client.
  ForgetJournal();
  m_ctl.Ok({"dial", kSession, "0049 30 5550"});
  EXPECT_TRUE(m_client.WaitFor("dial 0 0049 30 5550 1 \"\""));
  WaitCallCommand(kSession, "OutgoingCall call=" + std::to_string(selected));
  EXPECT_EQ(m_client.Line(selected).state, Swyx::LineState_Dialing);
  EXPECT_NE(Calls().find(R"("contactNumber":"0049 30 5550")"), std::string::npos) << Calls();
}

// The softphone's process ends and starts again in the runtime's view: the plug-in closes and
// reopens its pipe, and the add-in reconnects and carries on.
TEST_F(SwyxAddInEndToEndTest, TheAddInReconnectsWhenThePluginRestartsItsPipe) {
  m_ctl.Ok({"process", "stop", "SwyxIt!"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2900 5"));
  m_ctl.Ok({"clearjournal"});
  m_ctl.Ok({"process", "start", "SwyxIt!"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2900 2"));
  AddInReachesThePlugin();
  ClientLine(5, Swyx::LineState_Ringing, "IncomingCall call=5", "77");
  ForgetJournal();
  Press("reject");
  EXPECT_TRUE(m_client.WaitFor("hookon 5"));
  WaitCallCommand(kSession, "TerminateCall call=5");
  EXPECT_EQ(Calls(), "[]");
}

// The client sees the maker's headsets the runtime has as its audio device, and follows them as
// they come and go (the first of them that is present counts).
TEST_F(SwyxAddInEndToEndTest, TheClientSeesTheHeadsetsAsAudioDevices) {
  m_ctl.Ok({"detach", m_device});
  m_client.AddAudioDevice("Corvin 300 UC", {{1, 0, "Corvin Speakers"}, {3, 1, "Corvin Microphone"}});
  m_client.AddAudioDevice("Corvin 100 Mono", {{1, 0, "Mono Speakers"}, {1, 1, "Mono Microphone"}});
  EXPECT_TRUE(m_client.OfferedDevices(SwyxAddIn::CLSID_VlmAudioDeviceCollection).empty());

  const std::string uc = Unquoted(m_ctl.Ok({"attachhid", "pid=0xA105", "name=Corvin 300 UC"}));
  auto offered = m_client.OfferedDevices(SwyxAddIn::CLSID_VlmAudioDeviceCollection);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "Corvin 300 UC");
  EXPECT_EQ(offered[0].type, 1);
  EXPECT_EQ(offered[0].controlNames, "Corvin Speakers|Corvin Microphone");

  const std::string mono = Unquoted(m_ctl.Ok({"attachhid", "pid=0xA101", "name=Corvin 100 Mono"}));
  offered = m_client.OfferedDevices(SwyxAddIn::CLSID_VlmAudioDeviceCollection);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "Corvin 300 UC") << "the first headset present";

  m_ctl.Ok({"hidremove", uc});
  offered = m_client.OfferedDevices(SwyxAddIn::CLSID_VlmAudioDeviceCollection);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "Corvin 100 Mono");
  EXPECT_EQ(offered[0].type, 2);

  m_ctl.Ok({"hidremove", mono});
  EXPECT_TRUE(m_client.OfferedDevices(SwyxAddIn::CLSID_VlmAudioDeviceCollection).empty());
}

}  // namespace
