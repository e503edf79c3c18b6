// BroadsoftBridge in the built trillohost, driven by trilloctl, with the connector double on its pipe.
#include <gtest/gtest.h>

#include <string>

#include "HostHarness.h"
#include "broadsoft_addin/BroadsoftAddin.h"
#include "pipe_addin/AddinRecords.h"

namespace {

using HostTesting::kGuardMs;
using Velmora::Sdk::BroadsoftAddinRecord;
using Velmora::Sdk::PipeAddin;

const std::string kSession = "BroadSoft UC-One";
const std::string kProcess = "Communicator";

std::string Record(int kind, int signal, int callId = 0, const std::string& text = "") {
  return Velmora::Sdk::Describe(BroadsoftAddinRecord(kind, signal, callId, text));
}

class BroadsoftEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_host.Start());
    m_device = m_ctl.Ok({"attach", "usb"});
    StartCommunicator();
  }

  void StartCommunicator() {
    m_ctl.Ok({"process", "start", kProcess});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3500 2"));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
    // The connector is asked for its presence once it is there.
    EXPECT_EQ(NextRecord(), Record(BroadsoftKind_RequestPresence, 0));
  }
  std::string NextRecord() { return Velmora::Sdk::NextBroadsoftRecord(m_addin, kGuardMs); }
  // The communicator reports through the connector; the runtime has handled it once the journal says so.
  void AddinReports(int signal, int callId, const std::string& operation) {
    ForgetJournal();
    ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, signal, callId)));
    WaitCallCommand(kSession, operation + " call=" + std::to_string(callId));
  }

  PipeAddin m_addin{kBroadsoftPipeName};
  std::string m_device;
};

// The whole loop from the headset's buttons, with a connector whose communicator carries out the
// commands and reports them by itself: the talk button answers, the flash button holds and
// resumes, the talk button ends; the runtime follows each step.
TEST_F(BroadsoftEndToEndTest, TheHeadsetsButtonsAnswerHoldAndEndACallTheCommunicatorConfirmsByItself) {
  m_addin.Respond(Velmora::Sdk::BroadsoftCallFollower());
  AddinReports(BroadsoftSignal_Incoming, 5, "IncomingCall");
  const Velmora::Sdk::ButtonHost host{[&](const std::string& button) { ForgetJournal(), Press(button); },
                                      [&](const std::string& command) { return m_ctl.WaitJournal("call-command " + kSession + " " + command); },
                                      [&] { return Calls(); }};
  EXPECT_EQ(Velmora::Sdk::RunAnswerHoldResumeEnd(host, "5"), "");
  // What the communicator was asked: answer, hold, resume, end.
  for (const int signal : {BroadsoftSignal_Answer, BroadsoftSignal_Hold, BroadsoftSignal_Resume, BroadsoftSignal_End}) {
    EXPECT_EQ(NextRecord(), Record(0, signal, 5));
  }
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(BroadsoftEndToEndTest, CallControlRunsBothWaysAndSurvivesARestartOfTheCommunicator) {
  AddinReports(BroadsoftSignal_Incoming, 5, "IncomingCall");
  EXPECT_NE(Calls().find(R"("state":"ringing")"), std::string::npos);

  Press("talk");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_Answer, 5));
  AddinReports(BroadsoftSignal_Answer, 5, "AnsweredCall");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);
  Press("mute");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_Mute, 5));
  Press("mute");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_Unmute, 5));
  Press("flash");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_Hold, 5));
  AddinReports(BroadsoftSignal_Hold, 5, "HoldCall");
  Press("flash");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_Resume, 5));
  AddinReports(BroadsoftSignal_Resume, 5, "ResumeCall");
  // The communicator mutes, holds and resumes on its side.
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, BroadsoftSignal_Mute, 5)));
  ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " MuteCall mute=on"));
  AddinReports(BroadsoftSignal_Hold, 5, "HoldCall");
  EXPECT_NE(Calls().find(R"("state":"held")"), std::string::npos);
  AddinReports(BroadsoftSignal_Resume, 5, "ResumeCall");
  Press("talk");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_End, 5));
  AddinReports(BroadsoftSignal_End, 5, "TerminateCall");

  // A rejected call; then records the plug-in does not take are dropped and the next is handled.
  AddinReports(BroadsoftSignal_IncomingAlso, 6, "IncomingCall");
  Press("reject");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_Reject, 6));
  const BroadsoftPipeRecord end = BroadsoftAddinRecord(BroadsoftKind_CallEvent, BroadsoftSignal_End, 6);
  ASSERT_TRUE(m_addin.Send(end, 100));
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(9, BroadsoftSignal_End, 6)));
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, 12, 6)));
  AddinReports(BroadsoftSignal_End, 6, "TerminateCall");
  EXPECT_EQ(Calls(), "[]");

  // The communicator ends: the connector hears goodbye. It starts again and call control resumes.
  m_ctl.Ok({"process", "stop", kProcess});
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_ShutDown, 0));
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3500 5"));
  m_ctl.Ok({"clearjournal"});
  StartCommunicator();
  AddinReports(BroadsoftSignal_Incoming, 7, "IncomingCall");
  Press("talk");
  EXPECT_EQ(NextRecord(), Record(0, BroadsoftSignal_Answer, 7));

  m_ctl.Ok({"dial", kSession, "0049 30 5550"});
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_DialOut, 0, 0, "0049 30 5550"));
  EXPECT_EQ(m_addin.Pending(), 0u);
  EXPECT_EQ(m_host.Stop(), 0);
  const std::string log = m_scratch.Log();
  EXPECT_NE(log.find("Message of 100 bytes from Broadsoft dropped"), std::string::npos);
  EXPECT_NE(log.find("Record of kind 9 from Broadsoft ignored"), std::string::npos);
  EXPECT_NE(log.find("Call signal 12 from Broadsoft ignored"), std::string::npos);
}

TEST_F(BroadsoftEndToEndTest, PresenceGoesBothWays) {
  m_ctl.Ok({"pref", "autoPresence", "true"});
  m_ctl.Ok({"pref", "defaultSoftphone", "3500"});
  // The communicator's presence shows on the headset.
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_PresenceEvent, BroadsoftPresence_Busy)));
  ASSERT_TRUE(m_ctl.WaitJournal("device-status " + m_device + " 16 3")) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_PresenceEvent, BroadsoftPresence_Offline)));
  ASSERT_TRUE(m_ctl.WaitJournal("device-status " + m_device + " 16 6"));
  // Taking the headset off sets the doff action's presence (be right back by default).
  m_ctl.Ok({"don", "-"});
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_PresenceEvent, BroadsoftPresence_Available));
  m_ctl.Ok({"doff", "-"});
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_PresenceEvent, BroadsoftPresence_BeRightBack));
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
