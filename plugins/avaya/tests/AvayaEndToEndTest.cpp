// AvayaEquinoxBridge in the built trillohost, driven by trilloctl, with the double of the Avaya
// client serving the user's SDK pipe.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "HostHarness.h"
#include "avaya_sdk_pipe/AvayaSdkPipe.h"
#include "framework/CallIdHash.h"

namespace {

using HostTesting::kGuardMs;
using Velmora::Sdk::AvayaSdkPipe;

std::string Line(const std::string& callId) { return std::to_string(Velmora::CallIdOfText(callId)); }

class AvayaEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    // Attempts to attach and to open the pipe come quickly, so registration is taken at once.
    ::setenv("VLM_AVAYA_RETRY_MS", "20", 1);
    ::setenv("VLM_AVAYA_PIPE_RETRY_MS", "20", 1);
    m_avaya.Open();
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"attach", "usb"});
  }
  void TearDown() override {
    ::unsetenv("VLM_AVAYA_RETRY_MS");
    ::unsetenv("VLM_AVAYA_PIPE_RETRY_MS");
  }

  void StartClient(const std::string& process, int pluginId) {
    m_session = process;
    m_ctl.Ok({"process", "start", process});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status " + std::to_string(pluginId) + " 2"));
  }
  // The Avaya client reports a call; the runtime has handled it once the journal says so.
  void AvayaReports(const Json::Value& call, const std::string& operation) {
    ForgetJournal();
    ASSERT_TRUE(m_avaya.SendCallEvent(call));
    WaitCommand(operation + " call=" + Line(call["callId"].asString()));
  }
  void WaitCommand(const std::string& text) { WaitCallCommand(m_session, text); }
  std::string NextRequest() { return m_avaya.NextCallRequest(kGuardMs); }

  AvayaSdkPipe m_avaya;
  std::string m_session;
};

TEST_F(AvayaEndToEndTest, EquinoxCallControlRunsBothWaysAndSurvivesARestartOfTheAvayaClient) {
  StartClient("Avaya Equinox", 3600);
  AvayaReports(AvayaSdkPipe::Call("c1", "alerting", false, false, "Zo\xC3\xAB Ng", "+49 30 1234"), "IncomingCall");
  std::string calls = Calls();
  EXPECT_NE(calls.find("\"contactName\":\"Zo\xC3\xAB Ng\""), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("contactNumber":"+49 30 1234")"), std::string::npos) << calls;

  // The talk button answers in the Avaya client, which reports the call established.
  Press("talk");
  EXPECT_EQ(NextRequest(), R"(call.AcceptRequest.v1 {"callId":"c1"})");
  AvayaReports(AvayaSdkPipe::Call("c1", "established"), "AnsweredCall");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);

  // Mute, hold and resume from the headset, each confirmed by the Avaya client.
  Press("mute");
  EXPECT_EQ(NextRequest(), R"(call.MuteRequest.v1 {"callId":"c1","muted":"true"})");
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "established", true)));
  WaitCommand("MuteCall mute=on");
  Press("mute");
  EXPECT_EQ(NextRequest(), R"(call.MuteRequest.v1 {"callId":"c1","muted":"false"})");
  m_ctl.Ok({"clearjournal"});  // the answer was followed by an unmute already
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "established", false)));
  WaitCommand("MuteCall mute=off");
  Press("flash");
  EXPECT_EQ(NextRequest(), R"(call.HoldRequest.v1 {"callId":"c1","held":"true"})");
  AvayaReports(AvayaSdkPipe::Call("c1", "held"), "HoldCall");
  EXPECT_NE(Calls().find(R"("state":"held")"), std::string::npos);
  Press("flash");
  EXPECT_EQ(NextRequest(), R"(call.HoldRequest.v1 {"callId":"c1","held":"false"})");
  m_ctl.Ok({"clearjournal"});
  AvayaReports(AvayaSdkPipe::Call("c1", "established"), "AnsweredCall");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);

  // Hold, resume and mute in the Avaya client.
  AvayaReports(AvayaSdkPipe::Call("c1", "held"), "HoldCall");
  AvayaReports(AvayaSdkPipe::Call("c1", "established", "true"), "ResumeCall");
  WaitCommand("MuteCall mute=on");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);

  // Hang-up from the headset.
  Press("talk");
  EXPECT_EQ(NextRequest(), R"(call.TerminateRequest.v1 {"callId":"c1"})");
  AvayaReports(AvayaSdkPipe::Call("c1", "ended"), "TerminateCall");
  EXPECT_EQ(Calls(), "[]");

  // Two messages in one write; a message longer than one read; broken, unknown and endless
  // messages are dropped and logged, and the message after each is read.
  ASSERT_TRUE(m_avaya.SendRaw(AvayaSdkPipe::CallEvent(AvayaSdkPipe::Call("c2", "alerting")) +
                              AvayaSdkPipe::CallEvent(AvayaSdkPipe::Call("c2", "ended"))));
  WaitCommand("TerminateCall call=" + Line("c2"));
  AvayaReports(AvayaSdkPipe::Call("c3", "alerting", false, false, std::string(3000, 'n'), "3"), "IncomingCall");
  ASSERT_TRUE(m_avaya.SendRaw(std::string("{\"vsdk.call.UpdatedEvent.v1\":") + '\0'));
  ASSERT_TRUE(m_avaya.SendMessage("call.SomethingNew.v1", Json::Value(Json::objectValue)));
  ASSERT_TRUE(m_avaya.SendMessage("Error.v1", Json::Value("busy")));
  ASSERT_TRUE(m_avaya.SendRaw("{\"x\":\"" + std::string(1024 * 1024 + 1, 'x')));
  ASSERT_TRUE(m_avaya.SendRaw(std::string("\"}") + '\0'));
  AvayaReports(AvayaSdkPipe::Call("c3", "ended"), "TerminateCall");
  EXPECT_EQ(Calls(), "[]");

  // The Avaya client restarts: the plug-in connects again and registers again; call control resumes.
  m_avaya.Close();
  while (m_avaya.PendingRequests() > 0) m_avaya.NextRequest(0);
  m_avaya.Open();
  auto registration = m_avaya.NextRequest(kGuardMs);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->type, "RegisterRequest.v1");
  // Sent after the answer to the registration, so the plug-in has read that first.
  AvayaReports(AvayaSdkPipe::Call("c4", "alerting"), "IncomingCall");
  Press("talk");
  EXPECT_EQ(NextRequest(), R"(call.AcceptRequest.v1 {"callId":"c4"})");

  m_ctl.Ok({"dial", m_session, "0049 30 5550"});
  EXPECT_EQ(NextRequest(), R"(call.CreateRequest.v1 {"conferenceId":0,"conferencePasscode":"","lineAppearanceId":0,)"
                           R"("lineAppearanceOwner":"","remotePartyNumber":"0049 30 5550","subject":"","video":false})");
  EXPECT_EQ(m_host.Stop(), 0);
  EXPECT_EQ(NextRequest(), R"(UnregisterRequest.v1 {"applicationId":"Velmora"})");
  EXPECT_TRUE(m_avaya.WaitForDisconnect(kGuardMs));
  const std::string log = m_scratch.Log();
  EXPECT_NE(log.find("Message from Avaya Equinox that is not a JSON object dropped"), std::string::npos);
  EXPECT_NE(log.find("Error message recevied from Avaya Equinox: "), std::string::npos);
  EXPECT_NE(log.find("Message from Avaya Equinox without its end dropped after"), std::string::npos);
}

// The whole loop from the headset's button, with an Avaya client that carries out the requests by
// itself: the talk button answers, the client reports the call established and the runtime shows
// it active; the talk button ends it, the client reports it ended and the runtime has no call.
TEST_F(AvayaEndToEndTest, TheHeadsetsTalkButtonAnswersAndEndsACallTheClientConfirmsByItself) {
  m_avaya.FollowCalls(true);
  StartClient("Avaya Equinox", 3600);
  AvayaReports(AvayaSdkPipe::Call("c1", "alerting", false, false, "Ida Moss", "+49 30 555"), "IncomingCall");
  ForgetJournal();
  Press("talk");
  WaitCommand("AnsweredCall call=" + Line("c1"));
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos) << Calls();
  ForgetJournal();
  Press("talk");
  WaitCommand("TerminateCall call=" + Line("c1"));
  EXPECT_EQ(Calls(), "[]");
  EXPECT_EQ(NextRequest(), R"(call.AcceptRequest.v1 {"callId":"c1"})");
  EXPECT_EQ(NextRequest(), R"(call.TerminateRequest.v1 {"callId":"c1"})");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(AvayaEndToEndTest, WorkplaceTakesCallsOverTheSamePipe) {
  StartClient("Avaya IX Workplace", 4500);
  AvayaReports(AvayaSdkPipe::Call("w1", "alerting", false, false, "Ada", "1"), "IncomingCall");
  Press("talk");
  EXPECT_EQ(NextRequest(), R"(call.AcceptRequest.v1 {"callId":"w1"})");
  AvayaReports(AvayaSdkPipe::Call("w1", "established"), "AnsweredCall");
  AvayaReports(AvayaSdkPipe::Call("w1", "established", false, true), "TerminateCall");
  EXPECT_EQ(Calls(), "[]");
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
