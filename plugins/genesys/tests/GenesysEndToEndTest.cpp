// GenesysBridge in the built trillohost, driven by trilloctl, with the add-in double on its pipe.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "HostHarness.h"
#include "framework/CallIdHash.h"
#include "genesys_addin/GenesysAddin.h"
#include "pipe_addin/AddinRecords.h"

namespace {

using HostTesting::kGuardMs;
using Velmora::Sdk::GenesysAddin;
using Velmora::Sdk::GenesysAddinMessage;

const std::string kSession = "Genesys";
const std::string kProcess = "InteractionWorkspace";

std::string Message(const std::string& state, const std::string& id) {
  return R"({"id":")" + id + R"(","name":"","number":"","state":")" + state + "\"}\n";
}

std::string Line(const std::string& genesysId) { return std::to_string(Velmora::CallIdOfText(genesysId)); }

class GenesysEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    // The attempts to attach come quickly, so the add-in's registration is taken at once.
    ::setenv("VLM_GENESYS_RETRY_MS", "20", 1);
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"attach", "usb"});
    StartDesktop();
  }
  void TearDown() override { ::unsetenv("VLM_GENESYS_RETRY_MS"); }

  void StartDesktop() {
    m_ctl.Ok({"process", "start", kProcess});
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3700 2"));
  }
  // The desktop reports through the add-in; the runtime has handled it once the journal says so.
  void AddinReports(const std::string& state, const std::string& id, const std::string& operation,
                    const std::string& name = "", const std::string& number = "") {
    ForgetJournal();
    ASSERT_TRUE(m_addin.Send(state, id, name, number));
    WaitCallCommand(kSession, operation + " call=" + Line(id));
  }

  GenesysAddin m_addin;
};

// The whole loop from the headset's buttons, with an add-in whose desktop carries out the commands
// and reports them by itself: the talk button answers, the flash button holds and resumes, the
// talk button ends; the runtime follows each step.
TEST_F(GenesysEndToEndTest, TheHeadsetsButtonsAnswerHoldAndEndACallTheDesktopConfirmsByItself) {
  m_addin.Follow(true);
  AddinReports("Alerting", "call-1", "IncomingCall", "Ida Moss", "+49 30 555");
  const Velmora::Sdk::ButtonHost host{[&](const std::string& button) { ForgetJournal(), Press(button); },
                                      [&](const std::string& command) { return m_ctl.WaitJournal("call-command " + kSession + " " + command); },
                                      [&] { return Calls(); }};
  EXPECT_EQ(Velmora::Sdk::RunAnswerHoldResumeEnd(host, Line("call-1")), "");
  // What the desktop was asked: answer, hold, resume, end.
  for (const char* state : {"AnswerCall", "HoldCall", "ResumeCall", "TerminateCall"}) {
    EXPECT_EQ(m_addin.Next(kGuardMs), Message(state, "call-1"));
  }
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(GenesysEndToEndTest, CallControlRunsBothWaysAndSurvivesARestartOfTheDesktop) {
  AddinReports("Alerting", "call-1", "IncomingCall", "Ada", "+49 30 1234");
  std::string calls = Calls();
  EXPECT_NE(calls.find(R"("state":"ringing")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("contactNumber":"+49 30 1234")"), std::string::npos) << calls;

  // The talk button answers in the desktop, which reports the answered call.
  Press("talk");
  EXPECT_EQ(m_addin.Next(kGuardMs), Message("AnswerCall", "call-1"));
  AddinReports("AnswerCall", "call-1", "AnsweredCall");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);

  // Mute, hold and resume from the headset...
  Press("mute");
  EXPECT_EQ(m_addin.Next(kGuardMs), Message("MuteOn", "call-1"));
  Press("mute");
  EXPECT_EQ(m_addin.Next(kGuardMs), Message("MuteOff", "call-1"));
  Press("flash");
  EXPECT_EQ(m_addin.Next(kGuardMs), Message("HoldCall", "call-1"));
  AddinReports("HoldCall", "call-1", "HoldCall");
  Press("flash");
  EXPECT_EQ(m_addin.Next(kGuardMs), Message("ResumeCall", "call-1"));
  AddinReports("ResumeCall", "call-1", "ResumeCall");
  // ... and from the desktop.
  ASSERT_TRUE(m_addin.Send("MuteOn"));
  ASSERT_TRUE(m_ctl.WaitJournal("call-command Genesys MuteCall mute=on"));
  EXPECT_NE(m_ctl.Ok({"devices"}).find(R"("muted":true)"), std::string::npos);
  AddinReports("HoldCall", "call-1", "HoldCall");
  EXPECT_NE(Calls().find(R"("state":"held")"), std::string::npos);
  AddinReports("ResumeCall", "call-1", "ResumeCall");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);

  // Hang-up from the headset, and a call the desktop ends.
  Press("talk");
  EXPECT_EQ(m_addin.Next(kGuardMs), Message("TerminateCall", "call-1"));
  AddinReports("TerminateCall", "call-1", "TerminateCall");
  AddinReports("Alerting", "call-2", "IncomingCall");
  AddinReports("TerminateCall", "call-2", "TerminateCall");
  EXPECT_EQ(Calls(), "[]");

  // A long message in pieces; malformed, unknown and endless messages are dropped and logged,
  // and the message after each is handled.
  ASSERT_TRUE(m_addin.SendText(GenesysAddinMessage("Alerting", "call-3", std::string(2500, 'n'), "3"), 1200));
  ASSERT_TRUE(m_ctl.WaitJournal("call-command Genesys IncomingCall call=" + Line("call-3")));
  ASSERT_TRUE(m_addin.SendText("{\"state\":\n"));
  ASSERT_TRUE(m_addin.Send("Unheard", "call-4"));
  ASSERT_TRUE(m_addin.SendText("{\"id\":\"" + std::string(1024 * 1024 + 1, 'x'), 2000));
  AddinReports("TerminateCall", "call-3", "TerminateCall");
  EXPECT_EQ(Calls(), "[]");

  // The desktop ends and starts again: its new add-in registers and call control resumes.
  m_ctl.Ok({"process", "stop", kProcess});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3700 5"));
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  m_ctl.Ok({"clearjournal"});
  StartDesktop();
  AddinReports("Alerting", "call-5", "IncomingCall");
  Press("talk");
  EXPECT_EQ(m_addin.Next(kGuardMs), Message("AnswerCall", "call-5"));
  EXPECT_EQ(m_addin.Pending(), 0u);

  EXPECT_EQ(m_host.Stop(), 0);
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  const std::string log = m_scratch.Log();
  EXPECT_NE(log.find("Message from Genesys that is not JSON dropped"), std::string::npos);
  EXPECT_NE(log.find("Message from Genesys dropped: the unknown state \"Unheard\""), std::string::npos);
  EXPECT_NE(log.find("Message from Genesys without its end dropped after"), std::string::npos);
}

TEST_F(GenesysEndToEndTest, ADialRequestReachesTheDesktop) {
  m_ctl.Ok({"dial", kSession, "0049 30 5550", "Zo\xC3\xAB"});
  const std::string message = m_addin.Next(kGuardMs);
  EXPECT_NE(message.find("\"name\":\"Zo\xC3\xAB\",\"number\":\"0049 30 5550\",\"state\":\"MakeCall\"}\n"), std::string::npos)
      << message;
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
