// BroadsoftWebBridge in the built trillohost, driven by trilloctl, against the UC-One double on a
// loopback port of its own, handed to the plug-in through its settings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "framework/CallIdHash.h"
#include "platform/Registry.h"
#include "pipe_addin/AddinRecords.h"
#include "platform/Text.h"
#include "ucone/UcOneDouble.h"

namespace {

using HostTesting::kGuardMs;
using Velmora::Sdk::UcOneDouble;
using Velmora::Sdk::UcOneRequest;

const std::string kSession = "BroadSoft UC-One (HTTP)";
const std::string kApplicationId = "5d0c4b3a-2918-4f7e-8d6c-5b4a39281706";

bool IsCommand(const UcOneRequest& request, const std::string& command) {
  return request.kind == "api" && request.query.count("cmd") != 0 && request.query.at("cmd") == command;
}

class BroadsoftWebEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    namespace Platform = Velmora::Platform;
    Platform::RegistryKey key;
    ASSERT_EQ(key.Create(Platform::HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Trillo3G\\BroadsoftWeb", Platform::KEY_ALL_ACCESS),
              Platform::RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(u"Host", Platform::RegistryValue::String(u"127.0.0.1")), Platform::RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(u"Port", Platform::RegistryValue::Dword(m_double.Port())), Platform::RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(u"ApplicationId", Platform::RegistryValue::String(Platform::ToUtf16(kApplicationId))),
              Platform::RegistryStatus::Ok);
    ::setenv("VLM_BROADSOFTWEB_RETRY_MS", "30", 1);
    ::setenv("VLM_BROADSOFTWEB_STALL_MS", "300", 1);
    ::setenv("VLM_BROADSOFTWEB_HANDSHAKE_MS", "300", 1);
    // Every line the plug-in writes reaches the log file, so the search for secrets sees them all.
    std::filesystem::create_directories(m_scratch.root + "/local/Velmora");
    std::ofstream(m_scratch.root + "/local/Velmora/TrilloUser.config")
        << "{\"version\":1,\"preferences\":{\"logLevel\":\"verbose\"}}\n";
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"attach", "usb"});
  }

  void TearDown() override {
    EXPECT_EQ(m_host.Stop(), 0) << "trillohost must end normally";
    // No log of the run shows a secret; the masked ones are there, so the lines were written.
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(m_scratch.LogFile()).parent_path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(logs.find("Sending request to the server"), std::string::npos);
    EXPECT_NE(logs.find("session_id=****"), std::string::npos);
    EXPECT_EQ(logs.find(kApplicationId), std::string::npos) << "the application id was logged";
    for (const auto& id : m_sessionIds) EXPECT_EQ(logs.find(id), std::string::npos) << "a session id was logged: " << id;
  }

  // Waits until the runtime's log file holds `text`.
  bool WaitLog(const std::string& text) {
    if (HostTesting::WaitUntil([&] { return m_scratch.Log().find(text) != std::string::npos; })) return true;
    ADD_FAILURE() << "not logged: " << text;
    return false;
  }
  std::size_t Count(const std::string& kind) {
    std::size_t count = 0;
    for (const auto& request : m_double.Requests()) count += request.kind == kind ? 1 : 0;
    return count;
  }
  // The headset's button leads to `command` at the client, and the client's answer to `operation`.
  void Headset(const std::string& button, const std::string& command, std::size_t count, const std::string& state,
               const std::string& operation) {
    m_ctl.Ok({"press", "-", button});
    ASSERT_TRUE(m_double.WaitFor([&](const UcOneRequest& r) { return IsCommand(r, command); }, count, kGuardMs)) << command;
    if (state.empty()) return;
    Notify("CallState", state);
    ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " " + operation + " call=" + m_callId)) << m_ctl.Ok({"journal"});
  }
  void Notify(const std::string& event, const std::string& state) {
    const std::string parameters = "{\"address\":\"" + m_line + "\",\"contact_id\":7,\"direction\":\"incoming\",\"type\":\"VoIP\"" +
                                   (state.empty() ? "" : ",\"state\":\"" + state + "\"") + "}";
    ASSERT_EQ(m_double.Push(UcOneDouble::Notification(event, parameters)), 1);
  }

  UcOneDouble m_double;
  std::vector<std::string> m_sessionIds;
  const std::string m_line = "sip:+4930555@uc.example";
  const std::string m_callId = std::to_string(Velmora::CallIdOfText(m_line));
};

// The whole loop from the headset's buttons, with a client that carries out the commands by itself
// and reports the call's new state on its channel: the talk button answers, the flash button holds
// and resumes, the talk button ends; the runtime follows each step.
TEST_F(BroadsoftWebEndToEndTest, TheHeadsetsButtonsAnswerHoldAndEndACallTheClientConfirmsByItself) {
  m_double.SetNextSessionId("e2e-session-0003");
  m_sessionIds.push_back("e2e-session-0003");
  m_double.FollowCalls(true);
  m_ctl.Ok({"process", "start", "Communicator"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4100 2"));
  ASSERT_TRUE(m_double.WaitFor([](const UcOneRequest& r) { return IsCommand(r, "SubscribeEvents"); }, 1, kGuardMs));
  Notify("NewCall", "");
  ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " IncomingCall call=" + m_callId));
  const Velmora::Sdk::ButtonHost host{[&](const std::string& button) { ForgetJournal(), Press(button); },
                                      [&](const std::string& command) { return m_ctl.WaitJournal("call-command " + kSession + " " + command); },
                                      [&] { return Calls(); }};
  EXPECT_EQ(Velmora::Sdk::RunAnswerHoldResumeEnd(host, m_callId), "");
  // What the client was asked: answer, hold, resume, end.
  std::vector<std::string> commands;
  for (const auto& request : m_double.Requests()) {
    if (IsCommand(request, "CallAnswer") || IsCommand(request, "CallHold") || IsCommand(request, "CallHangup")) {
      commands.push_back(request.query.at("cmd") + (request.query.count("hold") != 0 ? request.query.at("hold") : ""));
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"CallAnswer", "CallHold1", "CallHold0", "CallHangup"}));
}

TEST_F(BroadsoftWebEndToEndTest, CallControlRunsBothWaysAndSurvivesALostChannel) {
  m_double.SetNextSessionId("e2e-session-0001");
  m_sessionIds.push_back("e2e-session-0001");
  m_ctl.Ok({"process", "start", "Communicator"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4100 2"));
  ASSERT_TRUE(m_double.WaitFor([](const UcOneRequest& r) { return IsCommand(r, "SubscribeEvents"); }, 1, kGuardMs));
  const auto connects = m_double.Requests();
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0].kind, "connect");
  EXPECT_NE(connects[0].body.find("\"uuid\":\"" + kApplicationId + "\""), std::string::npos);

  // A call notified over the websocket reaches the runtime, with the caller.
  Notify("NewCall", "");
  ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " IncomingCall call=" + m_callId));
  EXPECT_NE(m_ctl.Ok({"calls"}).find("\"contactNumber\":\"+4930555\""), std::string::npos);

  // The headset answers, holds, resumes, mutes and unmutes through the client's API.
  Headset("talk", "CallAnswer", 1, "open", "AnsweredCall");
  Headset("flash", "CallHold", 1, "onhold", "HoldCall");
  ASSERT_EQ(m_double.Requests().back().query.at("hold"), "1");
  Headset("flash", "CallHold", 2, "open", "ResumeCall");
  ASSERT_EQ(m_double.Requests().back().query.at("hold"), "0");
  Headset("mute", "CallMute", 1, "", "");
  EXPECT_EQ(m_double.Requests().back().query.at("mute"), "1");
  Headset("mute", "CallMute", 2, "", "");
  EXPECT_EQ(m_double.Requests().back().query.at("mute"), "0");

  // The channel drops: the plug-in opens it again with the same session, and call control resumes.
  m_double.CloseChannels();
  ASSERT_TRUE(m_double.WaitFor([](const UcOneRequest& r) { return IsCommand(r, "SubscribeEvents"); }, 2, kGuardMs));
  EXPECT_EQ(Count("connect"), 1u);
  EXPECT_EQ(Count("channel"), 2u);
  Notify("CallMuteState", "");  // no "muted": rejected and logged, the channel stays
  ASSERT_EQ(m_double.Push(UcOneDouble::Notification("CallMuteState", "{\"muted\":true}")), 1);
  ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " MuteCall mute=on"));
  Headset("talk", "CallHangup", 1, "closed", "TerminateCall");
  EXPECT_EQ(m_ctl.Ok({"calls"}), "[]");
  EXPECT_TRUE(WaitLog("Error parsing Broadsoft WebSocket message: CallMuteState message missing 'muted' value."));
  // The session id went out only escaped into the query, never into the clear of a log line.
  for (const auto& request : m_double.Requests()) {
    if (request.kind == "api") {
      EXPECT_EQ(request.query.at("session_id"), "e2e-session-0001");
    }
  }
}

TEST_F(BroadsoftWebEndToEndTest, EveryBadReplyIsLoggedAndRetriedUntilTheClientAnswers) {
  const auto waitConnects = [this](std::size_t count) {
    return m_double.WaitFor([](const UcOneRequest& r) { return r.kind == "connect"; }, count, kGuardMs);
  };
  m_double.SetConnectReply(UcOneDouble::ConnectReply::NotJson);
  m_ctl.Ok({"process", "start", "Communicator"});
  ASSERT_TRUE(waitConnects(2));
  EXPECT_TRUE(WaitLog("ERROR BroadsoftHTTPClient::connect <> Cannot parse registration response:<html>busy</html>"));

  m_double.SetConnectReply(UcOneDouble::ConnectReply::MissingSession);
  ASSERT_TRUE(waitConnects(Count("connect") + 2));
  EXPECT_TRUE(WaitLog("Missing session ID in registration response:{\"status\":\"ready\"}"));

  m_double.SetConnectReply(UcOneDouble::ConnectReply::ServerError);
  ASSERT_TRUE(waitConnects(Count("connect") + 2));
  EXPECT_TRUE(WaitLog("http code = 500"));

  m_double.SetConnectReply(UcOneDouble::ConnectReply::Silent);
  ASSERT_TRUE(waitConnects(Count("connect") + 1));
  EXPECT_TRUE(WaitLog("curl code = 28"));

  // Registered, but the channel is refused, then never answered: each failure logged, retried.
  m_double.SetNextSessionId("e2e-session-0002");
  m_sessionIds.push_back("e2e-session-0002");
  m_double.SetChannelMode(UcOneDouble::ChannelMode::Refuse);
  m_double.SetConnectReply(UcOneDouble::ConnectReply::Session);
  ASSERT_TRUE(m_double.WaitFor([](const UcOneRequest& r) { return r.kind == "channel"; }, 2, kGuardMs));
  EXPECT_TRUE(WaitLog("ERROR BroadsoftWebSocketClient::onFail <> Broadsoft WebSocket Connection Failed"));
  m_double.SetChannelMode(UcOneDouble::ChannelMode::Hang);
  ASSERT_TRUE(m_double.WaitFor([](const UcOneRequest& r) { return r.kind == "channel"; }, Count("channel") + 2, kGuardMs));
  EXPECT_FALSE(m_ctl.Run({"waitjournal", "plugin-status 4100 2", "1"}).exitCode == 0);

  m_double.SetChannelMode(UcOneDouble::ChannelMode::Accept);
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4100 2"));
  Notify("NewCall", "");
  ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " IncomingCall call=" + m_callId));
  EXPECT_EQ(m_ctl.Ok({"running"}), "true");
}

}  // namespace
