// The only file that includes the websocket library.
#include "BroadsoftWebSocketClient.h"

#include <mutex>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "foundation/Log.h"
#include "framework/PluginLog.h"

namespace {

constexpr const char* kConnect = "BroadsoftWebSocketClient::connect";
constexpr const char* kOnOpen = "BroadsoftWebSocketClient::onOpen";
constexpr const char* kOnClose = "BroadsoftWebSocketClient::onClose";
constexpr const char* kOnFail = "BroadsoftWebSocketClient::onFail";
constexpr const char* kOnMessageReceived = "BroadsoftWebSocketClient::onMessageReceived";
constexpr const char* kEventLoop = "BroadsoftWebSocketClient::EventLoop";

using Client = websocketpp::client<websocketpp::config::asio_client>;
using Velmora::LogLine;

// A handle is a weak pointer without an equality operator. Ordering by owner compares the
// connections themselves and still works once a connection has been destroyed.
bool SameConnection(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// Callers of connect and isBusy share `state` and `connection` with the event loop's thread, so
// both are touched only under `stateLock`. The handlers, and with them the subscribers' callbacks,
// run on that thread.
struct BroadsoftWebSocketClient::Impl {
  // Connection state of the connection started last: a new connection starts only from None, so
  // two never run side by side; events of an older connection change nothing.
  enum class State { None, Opening, Open };

  Impl(BroadsoftSubscribers& owners, long handshakeMs) : subscribers(owners), handshakeTimeoutMs(handshakeMs) {
    // The library's own logs would show the channel's URL, session id and all: both are off.
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.init_asio();
    // Keeps run() from returning while there is no connection; without it the thread would end
    // before the first connect or between two connections.
    endpoint.start_perpetual();
    endpoint.set_open_handler([this](websocketpp::connection_hdl handle) { onOpen(handle); });
    endpoint.set_close_handler([this](websocketpp::connection_hdl handle) { onClose(handle); });
    endpoint.set_fail_handler([this](websocketpp::connection_hdl handle) { onFail(handle); });
    endpoint.set_message_handler(
        [this](websocketpp::connection_hdl handle, Client::message_ptr message) { onMessageReceived(handle, message); });
    // Started last, when the handlers are in place and the members the loop uses exist.
    eventLoopThread = std::thread([this] { EventLoop(); });
  }

  // The loop has to end and its thread be joined before the endpoint goes away. A subscriber must
  // not destroy the client from its callback: that runs on this very thread, which cannot join
  // itself.
  ~Impl() {
    endpoint.stop_perpetual();
    endpoint.stop();
    if (eventLoopThread.joinable()) eventLoopThread.join();
  }

  void EventLoop() {
    Velmora::SetThreadName(0xFFFFFFFF, "BroadsoftWsLoop");
    // An exception leaving a thread's function would terminate the whole process, so it is logged
    // here instead.
    try {
      endpoint.run();
    } catch (const std::exception& error) {
      LogLine(Velmora::kLogError, kEventLoop) << "Broadsoft WebSocket event loop ended: " << error.what();
    }
  }

  void connect(const std::string& url) {
    {
      std::lock_guard<std::mutex> guard(stateLock);
      if (state != State::None) return;
      // Claimed under the lock before the library is called, so of two callers arriving together
      // only one starts a connection.
      state = State::Opening;
    }
    websocketpp::lib::error_code error;
    Client::connection_ptr started = endpoint.get_connection(url, error);
    if (error) {
      {
        std::lock_guard<std::mutex> guard(stateLock);
        // Back to None, or each later connect would be turned away. The subscribers are not told
        // of this failure; it is only logged.
        state = State::None;
      }
      LogLine(Velmora::kLogError, kConnect) << "Get Connection Error: " << error.message();
      return;
    }
    // When the peer never answers the handshake, the fail handler runs after this time and the
    // subscribers get ConnectionLost.
    started->set_open_handshake_timeout(handshakeTimeoutMs);
    {
      std::lock_guard<std::mutex> guard(stateLock);
      // Stored before the connection starts: a failure could otherwise reach Lost before the
      // handle is known, be taken for an older connection's, and leave the state at Opening for
      // good.
      connection = started->get_handle();
    }
    endpoint.connect(started);
  }

  bool isBusy() {
    std::lock_guard<std::mutex> guard(stateLock);
    return state != State::None;
  }

  void onOpen(websocketpp::connection_hdl handle) {
    {
      std::lock_guard<std::mutex> guard(stateLock);
      // Opening raises no notification; the client's acceptance arrives as a message of its own.
      if (SameConnection(handle, connection)) state = State::Open;
    }
    LogLine(Velmora::kLogInfo, kOnOpen) << "Broadsoft WebSocket Connection Opened";
  }

  void onClose(websocketpp::connection_hdl handle) {
    LogLine(Velmora::kLogInfo, kOnClose) << "Broadsoft WebSocket Connection Closed";
    Lost(handle);
  }

  void onFail(websocketpp::connection_hdl handle) {
    LogLine(Velmora::kLogError, kOnFail) << "Broadsoft WebSocket Connection Failed";
    Lost(handle);
  }

  // The channel is closed before the subscribers hear of it, so one that reconnects at once is
  // not turned away as if the channel were still open.
  void Lost(const websocketpp::connection_hdl& handle) {
    {
      std::lock_guard<std::mutex> guard(stateLock);
      // An older connection's end is dropped silently, so it neither resets the current state nor
      // sets off a reconnect.
      if (!SameConnection(handle, connection)) return;
      state = State::None;
    }
    BroadsoftNotification lost;
    lost.kind = ConnectionLost;
    // Fired outside the lock, because a subscriber may call connect or isBusy in response, and
    // both take the same non-recursive mutex.
    subscribers.fire(&IBroadsoftNotificationSink::HandleBroadsoftCommand, lost);
  }

  // A message that cannot be parsed is logged and dropped while the channel stays open. The catch
  // also covers what a subscriber throws, since the notification is fired inside the try.
  void onMessageReceived(websocketpp::connection_hdl, Client::message_ptr message) {
    const std::string& payload = message->get_payload();
    LogLine(Velmora::kLogDebug, kOnMessageReceived) << "Received Broadsoft WebSocket message: " << Velmora::PeerText(payload);
    try {
      const BroadsoftNotification notification = BroadsoftMessageParser::parse(payload);
      if (notification.kind != Ignored) subscribers.fire(&IBroadsoftNotificationSink::HandleBroadsoftCommand, notification);
    } catch (const std::exception& error) {
      LogLine(Velmora::kLogError, kOnMessageReceived) << "Error parsing Broadsoft WebSocket message: " << error.what();
    }
  }

  BroadsoftSubscribers& subscribers;
  long handshakeTimeoutMs;
  Client endpoint;
  websocketpp::connection_hdl connection;
  std::mutex stateLock;
  State state = State::None;
  std::thread eventLoopThread;
};

// `subscribers` is declared before `m_impl`, so it already exists when its reference is handed
// over here.
BroadsoftWebSocketClient::BroadsoftWebSocketClient(long handshakeTimeoutMs)
    : m_impl(std::make_unique<Impl>(subscribers, handshakeTimeoutMs)) {}

BroadsoftWebSocketClient::~BroadsoftWebSocketClient() { m_impl.reset(); }

void BroadsoftWebSocketClient::connect(const std::string& url) { m_impl->connect(url); }

bool BroadsoftWebSocketClient::isBusy() { return m_impl->isBusy(); }
