// The "/CallServices" service: a registered web client reports and controls its calls through
// its runtime session's call command, and polls what the runtime told its session (call events,
// dial requests, call states) and the runtime's current calls.
#pragma once

#include <atomic>
#include <string>

#include "rest/WebServiceHandler.h"
#include "trillo/Session.h"

namespace Velmora::Rest {

// The routes a "route" value names, and the one ring tone a "tones" value may name.
inline constexpr int kRouteToHeadset = 0;
inline constexpr int kRouteToSpeaker = 1;
inline constexpr int kRingToneUnknown = 0;

class CCallServicesHandler final : public CWebServiceHandler {
 public:
  // `sessionManager` is the runtime's, or null before the plug-in was started; the call-manager
  // state is read from the one given last.
  CCallServicesHandler(const std::string& resourcePath, ISessionManager* sessionManager);

  // ---- state and polling ----
  // The runtime's calls.
  static void handleCallManagerState(const HttpRequest& request, HttpConnection& connection);
  // The call states the runtime reported to the plug-in itself; no client name needed.
  static void handleEvents(const HttpRequest& request, HttpConnection& connection);
  // Query "name": the call states, call events and dial requests queued for that client.
  static void handleSMCallEvents(const HttpRequest& request, HttpConnection& connection);
  static void handleCallEvents(const HttpRequest& request, HttpConnection& connection);
  static void handleCallRequests(const HttpRequest& request, HttpConnection& connection);

  // ---- call commands: query "name" and the values each command takes ----
  static void handleIncomingCall(const HttpRequest& request, HttpConnection& connection);   // callID, contact, route, tones
  static void handleOutgoingCall(const HttpRequest& request, HttpConnection& connection);   // callID, contact, route
  static void handleTerminateCall(const HttpRequest& request, HttpConnection& connection);  // callID
  static void handleAnswerCall(const HttpRequest& request, HttpConnection& connection);     // callID
  static void handleHoldCall(const HttpRequest& request, HttpConnection& connection);       // callID
  static void handleResumeCall(const HttpRequest& request, HttpConnection& connection);     // callID
  static void handleMuteCall(const HttpRequest& request, HttpConnection& connection);       // muted
  static void handleInsertCall(const HttpRequest& request, HttpConnection& connection);     // callID, contact
  static void handleSetAudioRoute(const HttpRequest& request, HttpConnection& connection);  // callID, route
  static void handleSetConferenceId(const HttpRequest& request, HttpConnection& connection);  // callID
  static void handleMakeCall(const HttpRequest& request, HttpConnection& connection);       // contact

  // "ToHeadset" and "ToSpeaker", exactly as written: 0 with the route set; 2 (logged) for any
  // other text, the route left as it was.
  static int getAudioRoute(const std::string& text, int& route);
  // "Unknown", exactly as written: 0 with the tone set; 2 (logged) for any other text.
  static int getRingTone(const std::string& text, int& tone);

  static ISessionManager* sessionManager() { return s_sessionManager.load(); }

 private:
  static const HandlerTableEntry kHandlerTable[];
  // Written by each construction (one per listener start) with the plug-in's session manager.
  static std::atomic<ISessionManager*> s_sessionManager;
};

}  // namespace Velmora::Rest
