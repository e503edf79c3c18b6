// The UC-One web client against the double.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <thread>

#include "BroadsoftHTTPClient.h"
#include "FakeRuntime.h"
#include "foundation/JsonDeSerializer.h"
#include "ucone/UcOneDouble.h"
#include "webcommon/SecretMask.h"

namespace {

using Velmora::Sdk::UcOneDouble;
using Velmora::Sdk::UcOneRequest;

constexpr const char* kApplicationId = "0c2f9d1e-5b7a-4c3d-8e6f-a1b2c3d4e5f6";

class HttpClientTest : public ::testing::Test {
 protected:
  // The log lines are shared by the process, so those of earlier tests are dropped. Setting the
  // plain sink also replaces a masking one that an earlier test may have installed.
  HttpClientTest() {
    Velmora::SetLogger(&FakeTrillo::LogLines::Sink);
    FakeTrillo::LogLines::Instance().Clear();
  }
  ~HttpClientTest() override { Velmora::ClearSecrets(); }

  // Returns copies in order of arrival, or an empty list, and does not wait. It is meant for use
  // after a client call has returned, when its request is already recorded.
  std::vector<UcOneRequest> Of(const std::string& kind) {
    std::vector<UcOneRequest> found;
    for (const auto& request : m_double.Requests()) {
      if (request.kind == kind) found.push_back(request);
    }
    return found;
  }
  static bool Logged(const std::string& text) { return FakeTrillo::LogLines::Instance().Contains(text); }
  std::string AllLog() {
    std::string all;
    for (const auto& line : FakeTrillo::LogLines::Instance().Lines()) all += line + "\n";
    return all;
  }

  // Must stay declared before m_client, whose initialiser asks it for the port. Members are
  // constructed in the order of their declaration.
  UcOneDouble m_double;
  BroadsoftHTTPClient m_client{std::make_unique<Velmora::CurlHTTPAdapter>(),
                               "http://127.0.0.1:" + std::to_string(m_double.Port()), kApplicationId};
};

TEST_F(HttpClientTest, ConnectRegistersOnceAndThenOnlyChecksTheSession) {
  m_double.SetNextSessionId("first-session");
  ASSERT_TRUE(m_client.connect());
  EXPECT_EQ(m_client.currentSessionId(), "first-session");
  const auto connects = Of("connect");
  // Stops the test if the count is wrong, because the next line reads the first element.
  ASSERT_EQ(connects.size(), 1u);
  const UcOneRequest& registration = connects[0];
  EXPECT_EQ(registration.method, "POST");
  // The text is compared as a whole, so the order of the keys and the newline at the end count
  // too.
  EXPECT_EQ(registration.body,
            std::string("{\"localized_strings\":{\"en\":{\"description\":\"Velmora Pivra Web API Client Plugin\","
                        "\"name\":\"Velmora Web API Client\",\"vendor\":\"Velmora Inc.\"}},\"usb_headset\":true,\"uuid\":\"") +
                kApplicationId + "\",\"version\":\"3.4\"}\n");
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"accept", "application/json"},
           {"content-type", "application/json"},
           {"charsets", "utf-8"},
           {"access-control-request-headers", "content-type"},
           {"access-control-request-method", "POST"}}) {
    // A missing header compares as an empty text and fails with its name, where at() alone would
    // throw.
    EXPECT_EQ(registration.headers.count(name) != 0 ? registration.headers.at(name) : "", value) << name;
  }
  EXPECT_TRUE(Logged("4 BroadsoftHTTPClient::connect Broadsoft register returned session_id=****"));

  // A client that holds a session id sends RequestUCVersion with it and registers again only if
  // that fails. Here it succeeds, so the number of registrations stays at one.
  ASSERT_TRUE(m_client.connect());
  EXPECT_EQ(Of("connect").size(), 1u);
  ASSERT_EQ(Of("api").size(), 1u);
  EXPECT_EQ(Of("api")[0].query.at("cmd"), "RequestUCVersion");

  // The client restarted: the version command fails and a new registration replaces the id.
  m_double.DropSessions();
  m_double.SetNextSessionId("second-session");
  ASSERT_TRUE(m_client.connect());
  EXPECT_EQ(m_client.currentSessionId(), "second-session");
  // Two registrations in total: the first one and the one made after the version check failed.
  EXPECT_EQ(Of("connect").size(), 2u);
  EXPECT_TRUE(Logged("2 BroadsoftHTTPClient::sendRequest Error sending request to Broadsoft: RequestUCVersion"));
  m_client.clearSessionId();
  EXPECT_EQ(m_client.currentSessionId(), "");
}

TEST_F(HttpClientTest, UnusableRegistrationRepliesLeaveNoSession) {
  struct Case {
    UcOneDouble::ConnectReply reply;
    std::string logged;  // "" when only the adapter logs
  };
  const Case cases[] = {
      {UcOneDouble::ConnectReply::NotJson, "2 BroadsoftHTTPClient::connect Cannot parse registration response:<html>busy</html>"},
      {UcOneDouble::ConnectReply::MissingSession,
       "2 BroadsoftHTTPClient::connect Missing session ID in registration response:{\"status\":\"ready\"}"},
      {UcOneDouble::ConnectReply::ServerError, "2 CurlHTTPAdapter::LogRequestResult Http request failed"},
  };
  for (const auto& c : cases) {
    // Each case must find its own message, not one left by the case before.
    FakeTrillo::LogLines::Instance().Clear();
    m_double.SetConnectReply(c.reply);
    EXPECT_FALSE(m_client.connect());
    // As no id is kept after a failure, each connect in this loop registers anew and meets the
    // next reply.
    EXPECT_EQ(m_client.currentSessionId(), "");
    EXPECT_TRUE(Logged(c.logged)) << AllLog();
  }
  m_double.SetConnectReply(UcOneDouble::ConnectReply::Session);
  // The same client object recovers, so a failed attempt leaves nothing behind that blocks a later
  // one.
  EXPECT_TRUE(m_client.connect());
}

TEST_F(HttpClientTest, CommandsCarryTheirParametersInNameOrderBeforeTheCommand) {
  m_double.SetNextSessionId("a&cmd=CallHangup");  // a hostile id stays one value
  ASSERT_TRUE(m_client.connect());
  m_double.ClearRequests();
  struct Case {
    std::function<bool()> send;
    std::string rawQuery;
  };
  // The "&" becomes %26 and the "=" becomes %3D, so the CallHangup inside the id cannot act as a
  // second cmd parameter.
  const std::string session = "session_id=a%26cmd%3DCallHangup";
  const Case cases[] = {
      {[&] { return m_client.requestUCVersion(); }, session + "&cmd=RequestUCVersion"},
      {[&] { return m_client.subscribeEvents(); },
       session + "&events=Calls%2CPresenceChanges%2CContactChanges%2CSettings&cmd=SubscribeEvents"},
      {[&] { return m_client.requestContacts(); }, session + "&cmd=RequestContacts"},
      {[&] { return m_client.showClientWindow(); }, session + "&cmd=ShowClientWindow"},
      {[&] { return m_client.startCommunication("+1 555 0100"); }, session + "&addr=%2B1%20555%200100&type=VoIPCall&cmd=StartCommunication"},
      {[&] { return m_client.setPresence(Offline); }, session + "&status=offline&cmd=SetPresence"},
      {[&] { return m_client.setPresence(Online); }, session + "&status=online&cmd=SetPresence"},
      {[&] { return m_client.setPresence(Chatty); }, session + "&status=chatty&cmd=SetPresence"},
      {[&] { return m_client.setPresence(Away); }, session + "&status=away&cmd=SetPresence"},
      {[&] { return m_client.setPresence(ExtAway); }, session + "&status=extaway&cmd=SetPresence"},
      {[&] { return m_client.setPresence(Busy); }, session + "&status=busy&cmd=SetPresence"},
      {[&] { return m_client.callHold(true); }, session + "&hold=1&cmd=CallHold"},
      {[&] { return m_client.callHold(false); }, session + "&hold=0&cmd=CallHold"},
      {[&] { return m_client.callAnswer(); }, session + "&cmd=CallAnswer"},
      {[&] { return m_client.callHangup(); }, session + "&cmd=CallHangup"},
      {[&] { return m_client.callMute(true); }, session + "&mute=1&cmd=CallMute"},
      {[&] { return m_client.callMute(false); }, session + "&mute=0&cmd=CallMute"},
      {[&] { return m_client.callSendDTMF("#"); }, session + "&dtmf=%23&cmd=CallSendDTMF"},
  };
  // The raw query shows the encoding and the order, for example "+1 555 0100" sent as
  // %2B1%20555%200100. The parsed query shows that the id comes back as one unchanged value.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.send()) << c.rawQuery;
    // The client call returns only after its request was answered, so the last recorded request is
    // the one just sent.
    const UcOneRequest request = m_double.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.rawQuery, c.rawQuery);
    EXPECT_EQ(request.query.at("session_id"), "a&cmd=CallHangup");
  }
  // The value 9 has no status word, so the call fails.
  EXPECT_FALSE(m_client.setPresence(static_cast<BroadsoftPresence>(9)));
  // Without a session the client's refusal comes back as a failure.
  m_client.clearSessionId();
  EXPECT_FALSE(m_client.callAnswer());
  // The command is still sent, with an empty id. The failure comes from the reply, not from a
  // check made beforehand.
  EXPECT_EQ(m_double.Requests().back().rawQuery, "session_id=&cmd=CallAnswer");
}

TEST_F(HttpClientTest, TwoThreadsConnectingRegisterOnlyOnce) {
  // Whichever thread comes second must find the session of the first and only check it. If both
  // saw an empty id at the same time, there would be two registrations.
  std::thread other([this] { EXPECT_TRUE(m_client.connect()); });
  EXPECT_TRUE(m_client.connect());
  // Both connects must be finished before the requests are counted.
  other.join();
  EXPECT_EQ(Of("connect").size(), 1u);
}

TEST_F(HttpClientTest, NoLogLineShowsTheApplicationIdOrTheSessionId) {
  // The constructor installed the plain sink, so masking has to be switched on here, before the
  // first connect writes to the log.
  Velmora::InstallMaskingLogSink();
  m_double.SetNextSessionId("topsecret-session-77");
  ASSERT_TRUE(m_client.connect());
  m_client.callMute(true);
  m_double.DropSessions();
  // The session is gone by now, so this command fails and the error path is searched for the id as
  // well.
  m_client.callHangup();
  const std::string all = AllLog();
  EXPECT_EQ(all.find(kApplicationId), std::string::npos) << all;
  EXPECT_EQ(all.find("topsecret-session-77"), std::string::npos) << all;
  // Proves that the command was logged with the id replaced. Without it, the two checks above
  // would also pass on an empty log.
  EXPECT_NE(all.find("session_id=****&mute=1&cmd=CallMute"), std::string::npos) << all;
  // Puts the plain sink back so that masking does not outlast this test.
  Velmora::SetLogger(&FakeTrillo::LogLines::Sink);
}

}  // namespace
