// The MOC (Office Communicator) side of a simulated headset: the command face a communicator
// plug-in drives, the running-state face, the MOC event faces it registers its sinks on, and the
// softphone presence shown on the device. What the plug-in asks is journalled
// ("moc-command <path> <operation> [on|off|<key>]", "softphone-presence <path> <kind> <code>");
// what the softphone does reaches the sinks through the control face (`moc`, `mocdisplay`).
// Everything is guarded by ModelMutex().
#pragma once

#include <string>

#include "Model.h"
#include "trillo/Device.h"

namespace TrilloSim {

class SimDevice;

// The device's MOC state and what it offers: from the product table's flags when the device is
// made, then as device properties set it.
struct MocState {
  bool feature = true;       // IDevice::hasFeature(DeviceFeature_Moc)
  bool ready = true;         // IDevice::isReady (while attached)
  bool display = false;      // capability 18, and the display-data face
  bool keyAck = false;       // capability 19
  bool ownMute = false;      // capability 17
  bool lineHold = false;     // capability 13
  int lyncRunning = -1;      // the running-state face: -1 none, 0 not running, 1 running
  bool hook = false;
  bool mute = false;
  bool ring = false;
  bool speaker = false;
  bool hold = false;
  bool flag16 = false;
  bool lineHeld = false;     // IDeviceListener::getHoldState of the VoIP line
  bool softphone = false;    // the softphone follows a forced hook: it answers or ends its call and reports the hook
  SinkSet<IMOCEventsCallback> sinks;
  SinkSet<IMOCEventsExtCallback> displaySinks;
};

class MocFaces final : public IMOCCommand, public ILyncRunningState, public IMOCEvents, public IMOCEventsExt,
                       public ISoftphonePresence {
 public:
  explicit MocFaces(SimDevice& device) : m_device(device) {}

  // IMOCCommand
  int setHook(bool on) override;
  int flash() override;
  bool getHook() override;
  int setHold(bool on) override;
  bool getMute() override;
  int setMute(bool on) override;
  bool getRing() override;
  int setRing(bool on) override;
  bool getSpeaker() override;
  int setSpeaker(bool on) override;
  bool getFlag16() override;
  int setFlag16(bool on) override;
  int forceHook(bool on) override;
  int sendKey(int key) override;
  int reject() override;
  int ButtonAction() override;

  // ILyncRunningState
  bool isLyncRunning() override;

  // IMOCEvents, IMOCEventsExt
  int registerCallback(IMOCEventsCallback* sink) override;
  int unregisterCallback(IMOCEventsCallback* sink) override;
  int registerCallback(IMOCEventsExtCallback* sink) override;
  int unregisterCallback(IMOCEventsExtCallback* sink) override;

  // ISoftphonePresence
  int setSoftphonePresence(int clientKind, int code) override;

 private:
  int Command(const std::string& operation, bool* state, bool on);
  int Command(const std::string& operation);

  SimDevice& m_device;
};

// A device property of the MOC state ("moc", "ready", "display", "keyack", "ownmute",
// "holdstate", "lineheld", "lyncrunning"): true when `key` is one, with `error` the refusal or "".
bool ApplyMocProperty(SimDevice& device, const std::string& key, const std::string& value, std::string& error);

// What the softphone shows on the device: a MOC event (MOCEvent number; a state event also sets
// the device's state) to the MOC sinks, or display data to the display sinks. "" or the error.
std::string RaiseMocEvent(const std::shared_ptr<SimDevice>& device, int event, bool value);
std::string RaiseMocDisplay(const std::shared_ptr<SimDevice>& device, const MOCDisplayData& data);

}  // namespace TrilloSim
