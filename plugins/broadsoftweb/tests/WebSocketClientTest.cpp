// The notification channel against the double's websocket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "BroadsoftHTTPClient.h"
#include "BroadsoftWebSocketClient.h"
#include "FakeRuntime.h"
#include "ucone/UcOneDouble.h"
#include "webcommon/SecretMask.h"

namespace {

using Velmora::Sdk::UcOneDouble;
using Velmora::Sdk::UcOneRequest;

// Longest wait for something expected, in milliseconds. The waits end as soon as their condition
// holds, so the full time is spent when a test is about to fail.
constexpr int kGuardMs = 10000;

// The test thread blocks in WaitFor while notifications arrive on another thread, so the list is
// guarded by a lock and handed out as a copy.
class RecordingSink : public IBroadsoftNotificationSink {
 public:
  void HandleBroadsoftCommand(const BroadsoftNotification& notification) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_kinds.push_back(notification.kind);
    m_changed.notify_all();
  }
  // Waits until `count` notifications arrived; answers the kinds seen so far.
  std::vector<int> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The result of the wait is dropped on purpose of comparison: after a time-out the shorter
    // list is returned, and the caller's check then shows which notification is missing.
    m_changed.wait_for(guard, std::chrono::milliseconds(kGuardMs), [&] { return m_kinds.size() >= count; });
    return m_kinds;
  }
  std::vector<int> Kinds() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_kinds;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<int> m_kinds;
};

class WebSocketClientTest : public ::testing::Test {
 protected:
  WebSocketClientTest() {
    Velmora::SetLogger(&FakeTrillo::LogLines::Sink);
    FakeTrillo::LogLines::Instance().Clear();
    m_channel.subscribers.subscribe(&m_sink);
    EXPECT_TRUE(m_http.connect());
  }
  ~WebSocketClientTest() override {
    m_channel.subscribers.cancel_subscription(&m_sink);
    Velmora::ClearSecrets();
  }

  // The session id comes from the double, so the HTTP client has to be connected, as the
  // constructor does, before an address is built here.
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(m_double.Port()) + "/channel?session_id=" + m_double.LastSessionId();
  }
  std::size_t ChannelRequests() {
    std::size_t count = 0;
    for (const auto& request : m_double.Requests()) count += request.kind == "channel" ? 1 : 0;
    return count;
  }
  static bool WaitLogged(const std::string& text) { return FakeTrillo::LogLines::Instance().WaitFor(text, kGuardMs); }

  // The order of these members matters. The double must exist before m_http asks for its port, and
  // m_channel, declared last, is destroyed first, while the sink and the double still exist.
  UcOneDouble m_double;
  BroadsoftHTTPClient m_http{std::make_unique<Velmora::CurlHTTPAdapter>(), "http://127.0.0.1:" + std::to_string(m_double.Port()),
                             "app"};
  RecordingSink m_sink;
  BroadsoftWebSocketClient m_channel{300};
};

// Of the four messages pushed, three must not reach the sink: Presence is ignored, and the other
// two are rejected by the parser. MuteOn therefore comes directly after Registered, which also
// shows that a bad message leaves the channel open.
TEST_F(WebSocketClientTest, MessagesReachTheSubscribersDecodedAndBadOnesCostOnlyThemselves) {
  m_channel.connect(Url());
  EXPECT_EQ(m_sink.WaitFor(1), std::vector<int>{Registered});
  EXPECT_TRUE(WaitLogged("4 BroadsoftWebSocketClient::onOpen Broadsoft WebSocket Connection Opened"));
  EXPECT_TRUE(m_channel.isBusy());

  ASSERT_EQ(m_double.Push(UcOneDouble::Notification("Presence", "{\"status\":\"busy\"}")), 1);
  ASSERT_EQ(m_double.Push("not json"), 1);
  ASSERT_EQ(m_double.Push(UcOneDouble::Notification("CallState", "{\"address\":\"a\"}")), 1);
  ASSERT_EQ(m_double.Push(UcOneDouble::Notification("CallMuteState", "{\"muted\":true}")), 1);
  EXPECT_EQ(m_sink.WaitFor(2), (std::vector<int>{Registered, MuteOn}));
  EXPECT_TRUE(WaitLogged("2 BroadsoftWebSocketClient::onMessageReceived Error parsing Broadsoft WebSocket message: "
                         "Cannot parse JSON message."));
  EXPECT_TRUE(WaitLogged("Error parsing Broadsoft WebSocket message: CallState message missing required parameter."));
  EXPECT_TRUE(WaitLogged("5 BroadsoftWebSocketClient::onMessageReceived Received Broadsoft WebSocket message: not json"));

  // A channel that is open takes no second connection.
  m_channel.connect(Url());
  // Had the second connect opened a channel, another Registered would stand before MuteOff and the
  // double would count two channel requests.
  ASSERT_EQ(m_double.Push(UcOneDouble::Notification("CallMuteState", "{\"muted\":false}")), 1);
  EXPECT_EQ(m_sink.WaitFor(3), (std::vector<int>{Registered, MuteOn, MuteOff}));
  EXPECT_EQ(ChannelRequests(), 1u);
}

// The double greets an accepted channel with a registration message. The final list of Registered,
// ConnectionLost, Registered thus shows one report for the close and a working channel after it,
// made by the same client object.
TEST_F(WebSocketClientTest, AClosedChannelIsReportedOnceAndCanBeOpenedAgain) {
  m_channel.connect(Url());
  ASSERT_EQ(m_sink.WaitFor(1), std::vector<int>{Registered});
  m_double.CloseChannels();
  EXPECT_EQ(m_sink.WaitFor(2), (std::vector<int>{Registered, ConnectionLost}));
  EXPECT_TRUE(WaitLogged("4 BroadsoftWebSocketClient::onClose Broadsoft WebSocket Connection Closed"));
  m_channel.connect(Url());
  EXPECT_EQ(m_sink.WaitFor(3), (std::vector<int>{Registered, ConnectionLost, Registered}));
  EXPECT_EQ(ChannelRequests(), 2u);
  EXPECT_TRUE(m_double.WaitForOpenChannels(1, kGuardMs));
}

TEST_F(WebSocketClientTest, AConnectionStillOpeningIsNotDoubledAndItsTimeOutIsAFailure) {
  m_double.SetChannelMode(UcOneDouble::ChannelMode::Hang);
  m_channel.connect(Url());
  // Waiting for the request to arrive makes sure that the next connect meets a connection still
  // being opened, which Hang leaves unanswered. One channel request and one ConnectionLost then
  // prove that the second call did nothing.
  EXPECT_TRUE(m_double.WaitFor([](const UcOneRequest& r) { return r.kind == "channel"; }, 1, kGuardMs));
  m_channel.connect(Url());  // still opening
  EXPECT_EQ(m_sink.WaitFor(1), std::vector<int>{ConnectionLost});
  EXPECT_TRUE(WaitLogged("2 BroadsoftWebSocketClient::onFail Broadsoft WebSocket Connection Failed"));
  EXPECT_EQ(ChannelRequests(), 1u);
  EXPECT_FALSE(m_channel.isBusy());

  m_double.SetChannelMode(UcOneDouble::ChannelMode::Accept);
  m_channel.connect(Url());
  EXPECT_EQ(m_sink.WaitFor(2), (std::vector<int>{ConnectionLost, Registered}));
}

// Two ways to fail with different reports: a refused upgrade sends ConnectionLost to the
// subscribers, while an unusable address is just logged, so the sink still holds a single entry at
// the end.
TEST_F(WebSocketClientTest, ARefusedUpgradeOrABadUrlEndsWithoutAChannel) {
  m_double.SetChannelMode(UcOneDouble::ChannelMode::Refuse);
  m_channel.connect(Url());
  EXPECT_EQ(m_sink.WaitFor(1), std::vector<int>{ConnectionLost});
  EXPECT_TRUE(WaitLogged("Broadsoft WebSocket Connection Failed"));

  m_channel.connect("not a url");
  EXPECT_TRUE(WaitLogged("2 BroadsoftWebSocketClient::connect Get Connection Error: "));
  EXPECT_FALSE(m_channel.isBusy());
  EXPECT_EQ(m_sink.Kinds(), std::vector<int>{ConnectionLost});
}

// The client is destroyed while its channel is open and the sink is still subscribed. The
// destructor has to return, the double has to see the channel go, and the sink must not be told
// ConnectionLost for a close the client made itself.
TEST_F(WebSocketClientTest, DestroyingTheClientWithAnOpenChannelReturns) {
  auto channel = std::make_unique<BroadsoftWebSocketClient>();
  channel->subscribers.subscribe(&m_sink);
  channel->connect(Url());
  ASSERT_EQ(m_sink.WaitFor(1), std::vector<int>{Registered});
  channel.reset();
  EXPECT_TRUE(m_double.WaitForOpenChannels(0, kGuardMs));
  EXPECT_EQ(m_sink.Kinds(), std::vector<int>{Registered});
}

}  // namespace
