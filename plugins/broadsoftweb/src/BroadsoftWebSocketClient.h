// The UC-One client's notification channel: a websocket, opened after a registration with the
// session id, that only receives. Every text message is decoded (BroadsoftMessageParser) and
// handed to the subscribers; when the socket closes or fails they are told with a ConnectionLost
// notification. The websocket library lives in the .cpp only: it is slow to compile.
#pragma once

#include <memory>
#include <string>

#include "BroadsoftMessageParser.h"
#include "framework/ObservableBase.h"

// What the channel's subscribers implement; the callback runs on the channel's thread.
class IBroadsoftNotificationSink {
 public:
  virtual void HandleBroadsoftCommand(const BroadsoftNotification& notification) = 0;

 protected:
  ~IBroadsoftNotificationSink() = default;
};

class BroadsoftSubscribers : public detail::ObservableBase<IBroadsoftNotificationSink, IBroadsoftNotificationSink*> {};

class BroadsoftWebSocketClient {
 public:
  // Starts the channel's event loop, which runs until destruction. `handshakeTimeoutMs` bounds the
  // opening handshake of each connection.
  explicit BroadsoftWebSocketClient(long handshakeTimeoutMs = 5000);
  // Stops the event loop and waits for its thread; an open connection is dropped without a close
  // handshake.
  ~BroadsoftWebSocketClient();
  BroadsoftWebSocketClient(const BroadsoftWebSocketClient&) = delete;
  BroadsoftWebSocketClient& operator=(const BroadsoftWebSocketClient&) = delete;

  // Starts a connection to `url` unless one is open or opening; the outcome arrives later.
  void connect(const std::string& url);
  // A connection is open or opening.
  bool isBusy();

  // Declared before the channel's state: it outlives the event loop.
  BroadsoftSubscribers subscribers;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
