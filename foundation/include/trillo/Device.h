// Devices of the Trillo runtime: the device manager, the devices and their faces (host command,
// settings, events, listener), the bases' connected headsets, and the sinks that receive device
// events.
//
// Ownership: a device answered by an enumerator, by getDevice or getActiveDevice, or handed to
// IDeviceManagerCallback::onDeviceAdded is the caller's reference, given back with `release`. The
// same device is always the same object, so devices can be compared by address. The objects a
// device answers (host command, events, listener, their faces) belong to the device and live as
// long as any reference to it. A device that was unplugged stays a valid object; its operations
// then answer failures (isAttached and isAvailable answer false).
#pragma once

#include <cstdint>

#include "trillo/HostCommand.h"
#include "trillo/Hid.h"
#include "trillo/Interface.h"
#include "trillo/Records.h"

class IDevice;
class IConnectedDevice;

// ---- sinks (implemented by the system) ----

class TRILLO_INTERFACE IDeviceManagerCallback {
 public:
  // `device` is a reference the callee releases.
  virtual void onDeviceAdded(IDevice* device, const char16_t* path) = 0;  // 0
  virtual void onDeviceRemoved(const char16_t* path) = 0;                  // 1
  virtual void onSystemSuspending() = 0;                                   // 2
  virtual void onSystemResuming() = 0;                                     // 3

 protected:
  ~IDeviceManagerCallback() = default;
};

class TRILLO_INTERFACE IDeviceEventsCallback {
 public:
  virtual void onTalkButtonPressed(const DeviceEventArgs& args) = 0;   // 0
  virtual void onButtonPressed(const DeviceEventArgs& args) = 0;       // 1
  virtual void onMuteStateChanged(const DeviceEventArgs& args) = 0;    // 2
  virtual void onAudioStateChanged(const DeviceEventArgs& args) = 0;   // 3
  virtual void onFlashButtonPressed(const DeviceEventArgs& args) = 0;  // 4
  virtual void onSmartButtonPressed(const DeviceEventArgs& args) = 0;  // 5

 protected:
  ~IDeviceEventsCallback() = default;
};

class TRILLO_INTERFACE IDeviceEventsExtCallback {
 public:
  virtual void onBatteryLevelChanged(int level) = 0;                           // 0
  virtual void onHeadsetStateChanged(const HeadsetStateEventArgs& args) = 0;   // 1

 protected:
  ~IDeviceEventsExtCallback() = default;
};

class TRILLO_INTERFACE IBaseEventsCallback {
 public:
  virtual void onBaseEventReceived(const BaseEventArgs& args) = 0;  // 0

 protected:
  ~IBaseEventsCallback() = default;
};

class TRILLO_INTERFACE IMobilePresenceEventsCallback {
 public:
  virtual void onPresenceChanged(const MobilePresenceEventArgs& args) = 0;  // 0

 protected:
  ~IMobilePresenceEventsCallback() = default;
};

// The spelling of the three names is the runtime's.
class TRILLO_INTERFACE IAudioIntelligenceEventsCallback {
 public:
  virtual void onAALAcousticIncidentReportRecieved(const AALAcousticIncidentReport& report) = 0;  // 0
  virtual void onAALTWAReportRecieved(const AALTWAReport& report) = 0;                            // 1
  virtual void onConversationDynamicsReportRecieved(const ConversationDynamicsReport& report) = 0;  // 2

 protected:
  ~IAudioIntelligenceEventsCallback() = default;
};

// The MOC state changes of a device that follows a communicator softphone (MOCEvent numbers).
class TRILLO_INTERFACE IMOCEventsCallback {
 public:
  virtual void onMOCEvent(const MOCEventArgs& args) = 0;        // 0
  virtual void onMOCStateEvent(const MOCEventArgs& args) = 0;   // 1
  // Key acknowledgements (MOCEvent_KeyAck) and further state changes.
  virtual void onMOCKeyEvent(const MOCEventArgs& args) = 0;     // 2

 protected:
  ~IMOCEventsCallback() = default;
};

// The softphone's calls as a display device shows them.
class TRILLO_INTERFACE IMOCEventsExtCallback {
 public:
  virtual void onMOCDisplayData(const MOCDisplayData& data) = 0;  // 0

 protected:
  ~IMOCEventsExtCallback() = default;
};

class TRILLO_INTERFACE IDeviceListenerCallback {
 public:
  virtual void onHeadsetButtonPressed(const DeviceListenerEventArgs& args) = 0;  // 0
  virtual void onHeadsetStateChanged(const DeviceListenerEventArgs& args) = 0;   // 1
  virtual void onBaseButtonPressed(const DeviceListenerEventArgs& args) = 0;     // 2
  virtual void onBaseStateChanged(const DeviceListenerEventArgs& args) = 0;      // 3
  virtual void onATDStateChanged(const DeviceListenerEventArgs& args) = 0;       // 4

 protected:
  ~IDeviceListenerCallback() = default;
};

class IConnectedDeviceRef;

// The headset carried by a base or adapter.
class TRILLO_INTERFACE IConnectedDeviceCallback {
 public:
  // The reference is the runtime's; a callee that keeps it duplicates it.
  virtual void onConnected(IConnectedDeviceRef** reference) = 0;                 // 0
  virtual void onDisconnected(IConnectedDeviceRef** reference) = 0;              // 1
  virtual void onHeadsetStateChanged(const HeadsetStateEventArgs& args) = 0;     // 2
  virtual void onMuteStateChanged(const DeviceEventArgs& args) = 0;              // 3
  virtual void onBatteryLevelChanged(int level) = 0;                             // 4
  virtual void onButtonPressed(const DeviceEventArgs& args) = 0;                 // 5

 protected:
  ~IConnectedDeviceCallback() = default;
};

// ---- device events ----

class TRILLO_INTERFACE IDeviceEventsExt {
 public:
  virtual int registerCallback(IDeviceEventsExtCallback* sink) = 0;    // 0
  virtual int unregisterCallback(IDeviceEventsExtCallback* sink) = 0;  // 1

 protected:
  ~IDeviceEventsExt() = default;
};

class TRILLO_INTERFACE IBaseEvents {
 public:
  virtual int registerCallback(IBaseEventsCallback* sink) = 0;    // 0
  virtual int unregisterCallback(IBaseEventsCallback* sink) = 0;  // 1

 protected:
  ~IBaseEvents() = default;
};

class TRILLO_INTERFACE IMobilePresenceEvents {
 public:
  virtual int registerCallback(IMobilePresenceEventsCallback* sink) = 0;    // 0
  virtual int unregisterCallback(IMobilePresenceEventsCallback* sink) = 0;  // 1

 protected:
  ~IMobilePresenceEvents() = default;
};

class TRILLO_INTERFACE IAudioIntelligenceEvents {
 public:
  virtual int registerCallback(IAudioIntelligenceEventsCallback* sink) = 0;    // 0
  virtual int unregisterCallback(IAudioIntelligenceEventsCallback* sink) = 0;  // 1

 protected:
  ~IAudioIntelligenceEvents() = default;
};

class TRILLO_INTERFACE IMOCEvents {
 public:
  virtual int registerCallback(IMOCEventsCallback* sink) = 0;    // 0
  virtual int unregisterCallback(IMOCEventsCallback* sink) = 0;  // 1

 protected:
  ~IMOCEvents() = default;
};

class TRILLO_INTERFACE IMOCEventsExt {
 public:
  virtual int registerCallback(IMOCEventsExtCallback* sink) = 0;    // 0
  virtual int unregisterCallback(IMOCEventsExtCallback* sink) = 0;  // 1

 protected:
  ~IMOCEventsExt() = default;
};

// Each getter answers true with the face, or false (and null) when the device does not offer it.
class TRILLO_INTERFACE IDeviceEventsInterfaces {
 public:
  virtual bool getMOCEvents(IMOCEvents** out) { return NoFace(out); }                            // 0
  virtual bool getMOCEventsExt(IMOCEventsExt** out) { return NoFace(out); }                      // 1
  virtual bool getAudioIntelligenceEvents(IAudioIntelligenceEvents** out) { return NoFace(out); }  // 2
  virtual bool reserved3() { return false; }                      // 3
  virtual bool reserved4() { return false; }                      // 4
  virtual bool reserved5() { return false; }                      // 5
  virtual bool reserved6() { return false; }                      // 6
  virtual bool reserved7() { return false; }                      // 7
  virtual bool reserved8() { return false; }                      // 8
  virtual bool reserved9() { return false; }                      // 9
  virtual bool getMobilePresenceEvents(IMobilePresenceEvents** out) { return NoFace(out); }      // 10
  virtual bool reserved11() { return false; }                     // 11
  virtual bool getBaseEvents(IBaseEvents** out) = 0;              // 12
  virtual bool getDeviceEventsExt(IDeviceEventsExt** out) = 0;    // 13

 protected:
  ~IDeviceEventsInterfaces() = default;

 private:
  template <typename T>
  static bool NoFace(T** out) {
    if (out) *out = nullptr;
    return false;
  }
};

// The device's events face; also an IBaseEvents (found by dynamic_cast).
class TRILLO_INTERFACE IDeviceEvents {
 public:
  virtual IDeviceEventsInterfaces* getInterfaces() = 0;                // 0
  virtual int registerCallback(IDeviceEventsCallback* sink) = 0;      // 1
  virtual int unregisterCallback(IDeviceEventsCallback* sink) = 0;    // 2

 protected:
  ~IDeviceEvents() = default;
};

// ---- device listener ----

// The device's status entries (entry 16: the user's presence shown on the headset).
class TRILLO_INTERFACE IDeviceStatus {
 public:
  // 0, or 3 for an entry outside 0..31.
  virtual int setStatus(int entry, int value) = 0;    // 0
  virtual int getStatus(int entry, int* value) = 0;   // 1

 protected:
  ~IDeviceStatus() = default;
};

// The presence of the user's softphone shown on the device.
class TRILLO_INTERFACE ISoftphonePresence {
 public:
  // The softphone kind and its presence code (1 available, 2 be right back, 3 busy, 4 do not
  // disturb, 6 offline).
  virtual int setSoftphonePresence(int clientKind, int code) = 0;  // 0

 protected:
  ~ISoftphonePresence() = default;
};

class TRILLO_INTERFACE IDeviceListenerInterfaces {
 public:
  virtual bool getDeviceStatus(IDeviceStatus** out) = 0;  // 0
  virtual bool getSoftphonePresence(ISoftphonePresence** out) {
    if (out) *out = nullptr;
    return false;
  }                                                       // 1

 protected:
  ~IDeviceListenerInterfaces() = default;
};

// The line, hold, ring, mute, audio and charging-stand state of a device with a base. Lines:
// 0 PSTN, 1 VoIP, 2 mobile, 3 unknown.
class TRILLO_INTERFACE IDeviceListener {
 public:
  virtual IDeviceListenerInterfaces* getInterfaces() = 0;              // 0
  virtual int ring(bool ring) = 0;                                     // 1
  virtual int getAudioState(int* state) = 0;                           // 2
  // 0..6; 5 when the device does not support the state.
  virtual int setAudioState(int state) = 0;                            // 3
  virtual int getMute(bool* muted) { return kTrilloNotSupported; }                   // 4
  virtual int setMute(bool mute) { return kTrilloNotSupported; }                     // 5
  virtual int getCradix(bool* on) { return kTrilloNotSupported; }                    // 6
  virtual int setCradix(bool on) { return kTrilloNotSupported; }                     // 7
  virtual int getAudioMixerState(int* state) { return kTrilloNotSupported; }         // 8
  virtual int setAudioMixerState(int state) { return kTrilloNotSupported; }          // 9
  // 1 VoIP, 2 mobile, anything else PSTN.
  virtual int getDefaultLine(int* line) { return kTrilloNotSupported; }              // 10
  virtual int setDefaultLine(int line) { return kTrilloNotSupported; }               // 11
  virtual int inCall(bool on) { return kTrilloNotSupported; }                        // 12
  virtual int setActiveLink(int line, bool active) { return kTrilloNotSupported; }   // 13
  virtual int isLineActive(int line, bool* active) { return kTrilloNotSupported; }   // 14
  virtual int hold(int line, bool hold) { return kTrilloNotSupported; }              // 15
  virtual int getHoldState(int line, bool* held) { return kTrilloNotSupported; }     // 16
  // 1 to 5.
  virtual int getAudioLinkState(int* state) { return kTrilloNotSupported; }          // 17
  // 1 handset, anything else headset.
  virtual int getAudioLocation(int* location) { return kTrilloNotSupported; }        // 18
  virtual int registerCallback(IDeviceListenerCallback* sink) = 0;     // 19
  virtual int unregisterCallback(IDeviceListenerCallback* sink) = 0;   // 20

 protected:
  ~IDeviceListener() = default;
};

// ---- connected headsets of bases and adapters ----

class TRILLO_INTERFACE IConnectedDeviceRef {
 public:
  virtual int release() = 0;                                // 0
  // A new reference the caller releases.
  virtual IConnectedDeviceRef* duplicate() = 0;             // 1
  virtual int reserved2() { return kTrilloNotSupported; }  // 2
  virtual int reserved3() { return kTrilloNotSupported; }  // 3
  virtual int reserved4() { return kTrilloNotSupported; }  // 4
  // The base or adapter, borrowed: the same object the device manager hands out.
  virtual IDevice* getParentDevice() = 0;                   // 5

 protected:
  ~IConnectedDeviceRef() = default;
};

class TRILLO_INTERFACE IConnectedDevice {
 public:
  virtual int release() = 0;                                     // 0
  // Whether the headset the reference names is this one and still connected.
  virtual bool isConnected(IConnectedDeviceRef* reference) = 0;  // 1
  // Whether the reference names this headset.
  virtual bool matches(IConnectedDeviceRef* reference) = 0;      // 2

 protected:
  ~IConnectedDevice() = default;
};

class TRILLO_INTERFACE IConnectedDeviceSettings {
 public:
  virtual int release() = 0;                   // 0
  // MuteAlertValue.
  virtual int getMuteAlert(int* value) = 0;    // 1

 protected:
  ~IConnectedDeviceSettings() = default;
};

// The settings of a headset reached through its adapter; its operations join the catalogue with
// the over-the-air update handlers.
class TRILLO_INTERFACE IRemoteSettings {
 public:
  virtual int release() = 0;  // 0

 protected:
  ~IRemoteSettings() = default;
};

// A headset connected through a base or adapter.
class TRILLO_INTERFACE IConnectedDeviceInfo {
 public:
  virtual int release() = 0;                                               // 0
  virtual int getProductId() = 0;                                          // 1
  virtual int getName(char16_t* buffer, int length) = 0;                   // 2
  virtual int reserved3() { return kTrilloNotSupported; }                  // 3
  // Up to `length` bytes of the headset's serial number (16 at most), zero-filled: 0, 4 when the
  // headset is no longer connected.
  virtual int getSerialNumber(std::uint8_t* buffer, int length) = 0;       // 4
  // A reference the caller releases.
  virtual int getSettings(IConnectedDeviceSettings** settings) = 0;        // 5
  virtual int registerCallback(IConnectedDeviceCallback* sink) = 0;        // 6
  virtual int unregisterCallback(IConnectedDeviceCallback* sink) = 0;      // 7
  // The headset's remote settings face, a reference the caller releases; 5 when the headset
  // offers none.
  virtual int getRemoteSettings(IRemoteSettings** settings) = 0;           // 8
  // A reference the caller releases.
  virtual IConnectedDevice* getConnectedDevice() = 0;                      // 9

 protected:
  ~IConnectedDeviceInfo() = default;
};

class TRILLO_INTERFACE IConnectedDeviceList {
 public:
  virtual int release() = 0;                  // 0
  virtual int count() = 0;                    // 1
  // The next headset, borrowed from the list; null at the end.
  virtual IConnectedDeviceInfo* next() = 0;   // 2

 protected:
  ~IConnectedDeviceList() = default;
};

// Base of the extension objects of a device.
class TRILLO_INTERFACE IDeviceBaseExt {
 public:
  // The object belongs to its device; release is accepted and changes nothing.
  virtual int release() = 0;  // 0

 protected:
  ~IDeviceBaseExt() = default;
};

// The extension of a base or adapter that carries a headset.
class TRILLO_INTERFACE IDeviceExt : public IDeviceBaseExt {
 public:
  // A list the caller releases.
  virtual int getConnectedDevices(IConnectedDeviceList** list) = 0;                                // 1
  // The headset the reference names, a reference the caller releases; 4 when it is not connected.
  virtual int getConnectedDevice(IConnectedDeviceRef* reference, IConnectedDeviceInfo** info) = 0;  // 2
  virtual int registerConnectedDeviceCallback(IConnectedDeviceCallback* sink) = 0;                 // 3
  virtual int unregisterConnectedDeviceCallback(IConnectedDeviceCallback* sink) = 0;               // 4
  // The base reports its connected headset to its callbacks through onConnected.
  virtual int queryConnectedDevices() = 0;                                                         // 5

 protected:
  ~IDeviceExt() = default;
};

class TRILLO_INTERFACE IDeviceExtensionProvider {
 public:
  // The device's extension of that kind (0 or 1: the base extension, an IDeviceExt for bases and
  // adapters), or null.
  virtual IDeviceBaseExt* getDeviceBaseExt(IDevice* device, int kind) = 0;  // 0

 protected:
  ~IDeviceExtensionProvider() = default;
};

// ---- the device ----

class TRILLO_INTERFACE IDevice {
 public:
  virtual int release() = 0;                                                   // 0
  virtual int getProductId() = 0;                                              // 1
  virtual int getVendorId() = 0;                                               // 2
  virtual int getVersionNumber() = 0;                                          // 3
  // Texts: 0 when written, 1 when there is none or it does not fit.
  virtual int getDevicePath(char16_t* buffer, int length) = 0;                 // 4
  virtual int getInternalName(char16_t* buffer, int length) = 0;               // 5
  virtual int getProductName(char16_t* buffer, int length) = 0;                // 6
  virtual int getManufacturerName(char16_t* buffer, int length) = 0;           // 7
  virtual int getSerialNumber(char16_t* buffer, int length) = 0;               // 8
  virtual bool isAttached() = 0;                                               // 9
  virtual int open() = 0;                                                      // 10
  virtual int close() = 0;                                                     // 11
  virtual bool hasCapability(int capability) = 0;                              // 12
  // Objects of the device: 0 and the object, anything else on failure.
  virtual int getDeviceAttributes(IDeviceAttributes** attributes) = 0;         // 13
  virtual int getHostCommand(IHostCommand** hostCommand) = 0;            // 14
  virtual int getDeviceEvents(IDeviceEvents** events) = 0;                     // 15
  virtual int getDeviceListener(IDeviceListener** listener) = 0;               // 16
  virtual bool isAvailable() = 0;                                              // 17
  virtual IDeviceExtensionProvider* getExtensionProvider() = 0;                // 18
  // Input reports of the device's HID interface go to the registered callbacks (Hid.h): 0, 3 for
  // a null callback; unregistering one that is not registered answers 4.
  virtual int registerCallback(IDeviceCallback* callback) = 0;                 // 19
  virtual int unregisterCallback(IDeviceCallback* callback) = 0;               // 20
  // Whether the device can be bound to a softphone now.
  virtual bool isReady() { return false; }                                     // 21
  // DeviceFeature.
  virtual bool hasFeature(int feature) { return false; }                       // 22

 protected:
  ~IDevice() = default;
};

class TRILLO_INTERFACE IDeviceEnumerator {
 public:
  virtual int release() = 0;       // 0
  // The next device, a reference the caller releases; null at the end.
  virtual IDevice* next() = 0;     // 1
  virtual bool hasNext() = 0;      // 2

 protected:
  ~IDeviceEnumerator() = default;
};

class TRILLO_INTERFACE IDeviceManager {
 public:
  virtual int reserved0() { return kTrilloNotSupported; }                              // 0
  virtual int getDevice(const char16_t* path, IDevice** device) = 0;                   // 1
  virtual int reserved2() { return kTrilloNotSupported; }                              // 2
  virtual int getDeviceByIds(int vendorId, int productId, IDevice** device) = 0;       // 3
  virtual int reserved4() { return kTrilloNotSupported; }                              // 4
  virtual int enumerateDevicesByVendor(int vendorId, IDeviceEnumerator** enumerator) = 0;  // 5
  virtual int enumerateDevices(IDeviceEnumerator** enumerator) = 0;                    // 6
  virtual int reserved7() { return kTrilloNotSupported; }                              // 7
  virtual int reserved8() { return kTrilloNotSupported; }                              // 8
  virtual int reserved9() { return kTrilloNotSupported; }                              // 9
  // Every device interface that arrives or departs (Hid.h).
  virtual int registerGenericCallback(IGenericDeviceCallback* sink) = 0;               // 10
  virtual int registerCallback(IDeviceManagerCallback* sink) = 0;                      // 11
  virtual int unregisterGenericCallback(IGenericDeviceCallback* sink) = 0;             // 12
  virtual int unregisterCallback(IDeviceManagerCallback* sink) = 0;                    // 13
  virtual int reserved14() { return kTrilloNotSupported; }                             // 14
  virtual int reserved15() { return kTrilloNotSupported; }                             // 15
  // As IDeviceExtensionProvider::getDeviceBaseExt.
  virtual IDeviceBaseExt* getDeviceBaseExt(IDevice* device, int kind) = 0;             // 16

 protected:
  ~IDeviceManager() = default;
};
