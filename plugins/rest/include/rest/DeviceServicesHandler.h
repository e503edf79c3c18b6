// The "/DeviceServices" service: device sessions on the runtime's active device, its
// description, the events queued for a session, and commands to the headset (ring, audio
// state, proximity and acoustic reports).
#pragma once

#include <cstdint>
#include <string>

#include "rest/WebServiceHandler.h"

namespace Velmora::Rest {

class CDeviceServicesHandler final : public CWebServiceHandler {
 public:
  explicit CDeviceServicesHandler(const std::string& resourcePath);

  // Query "uid" (only checked for being given): a new session on the active device.
  static void handleAttach(const HttpRequest& request, HttpConnection& connection);
  // Query "sess": ends the session.
  static void handleRelease(const HttpRequest& request, HttpConnection& connection);
  // The description of the active device; no session needed.
  static void handleInfo(const HttpRequest& request, HttpConnection& connection);
  // The four event resources: "Events" (query "queue", "sess") takes the queues of the "queue"
  // mask, or the session's registry for 0; "HeadsetEvents", "BaseEvents" and "ATDEvents" (query
  // "sess") pass their fixed masks, never 0.
  static void events(const HttpRequest& request, HttpConnection& connection, std::int32_t fixedMask);
  // Query "sess": the caller id of the device's mobile call.
  static void handleATDMobileCallerId(const HttpRequest& request, HttpConnection& connection);
  // Query "enabled": rings the active headset or stops it.
  static void handleRing(const HttpRequest& request, HttpConnection& connection);
  // Query "state": the audio state of the active headset.
  static void handleAudioState(const HttpRequest& request, HttpConnection& connection);
  // Query "sess", "enabled": the device's proximity reporting, and its acoustic reports.
  static void handleProximityConfiguration(const HttpRequest& request, HttpConnection& connection);
  static void handleAudioIntelligenceReports(const HttpRequest& request, HttpConnection& connection);

  // The value setAudioState receives for a "state" text (0 for any unknown text).
  static std::int32_t AudioStateValue(const std::string& state);

 private:
  static const HandlerTableEntry kHandlerTable[];
};

}  // namespace Velmora::Rest
