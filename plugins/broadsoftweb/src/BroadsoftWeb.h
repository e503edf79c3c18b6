// The Broadsoft web plug-in: carries call control between the runtime and the UC-One desktop
// client through the client's local web interface. It registers over HTTP, receives the client's
// notifications over the websocket channel and turns them into the runtime's call commands, and
// turns the headset's call actions and wear events into UC-One commands and presence changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "BroadsoftHTTPClient.h"
#include "BroadsoftWebSettings.h"
#include "BroadsoftWebSocketClient.h"
#include "framework/PeerCalls.h"
#include "framework/TrilloPlugin.h"
#include "webcommon/LiveSession.h"

class CBroadsoftWeb : public TrilloPlugin<CBroadsoftWeb>, public IBroadsoftNotificationSink {
 public:
  static constexpr std::int32_t kPluginId = 4100;

  // The machine's settings (BroadsoftWebSettings::Load).
  CBroadsoftWeb();
  // Tests: given settings, and optionally the HTTP adapter to use.
  explicit CBroadsoftWeb(const BroadsoftWebSettings& settings, std::unique_ptr<Velmora::IHTTPAdapter> adapter = nullptr);
  ~CBroadsoftWeb() override;

  // The template's, then every line of the library passes the secret mask.
  int init(ISessionManager* manager, ISessionManagerInt* runtimeHost) override;

  void OnTrilloCallStateChanged(const CallStateEventArgs& args) override;
  void OnSessionCallStateChanged(const CallStateEventArgs& args) override;
  void OnSessionCallRequested(const CallRequestEventArgs& args) override;
  bool OnSoftphoneAttach(int* retryMs) override;
  void OnSoftphoneDetach() override;

  // A notification from the channel, on the channel's thread.
  void HandleBroadsoftCommand(const BroadsoftNotification& notification) override;

  bool IsRegistered() const { return registered; }

 private:
  // Registers (or checks the session) and opens the channel when it is closed.
  void ConnectToClient();
  // After the channel was lost: tries again until the client accepts the registration anew.
  void ReconnectChannel();
  void UpdatePresence(const CallStateEventArgs& args);
  void SetPresence(BroadsoftPresence presence);
  // The client accepted this plug-in: subscribe and ask for the contacts.
  void AcceptRegistration();

  // The client's lines by call id, with the kind of the last notification of each.
  Velmora::PeerCalls lines;
  std::atomic<bool> registered{false};
  // The client accepted the registration on the channel that is open now (it says so only once,
  // when the channel opens); cleared when the channel closes or the client refuses.
  std::atomic<bool> channelAccepted{false};
  BroadsoftWebSettings m_settings;
  BroadsoftHTTPClient httpClient;
  BroadsoftWebSocketClient webSocketClient;
  bool busyOnOtherCall = false;
  bool busyOnMobile = false;
  // Retries after the channel was lost, beside the template's own attach retries.
  Velmora::Timer channelTimer{"Timer_CBroadsoftWeb_ChannelTimer"};
  // The call command for the channel's thread; cleared before the template releases it.
  Velmora::LiveSession live;
};
