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

// ---- host command and its faces ----

class IHostCommandExt;
class IDeviceSettings;
class IDeviceSettingsExt;
class IAdvanceSettingsExt;
class IATDCommand;

class TRILLO_INTERFACE IHostCommandInterfaces {
 public:
  virtual bool reserved0() { return false; }                         // 0
  virtual bool reserved1() { return false; }                         // 1
  virtual bool reserved2() { return false; }                         // 2
  virtual bool reserved3() { return false; }                         // 3
  virtual bool getDeviceSettingsExt(IDeviceSettingsExt** out) = 0;   // 4
  virtual bool reserved5() { return false; }                         // 5
  virtual bool reserved6() { return false; }                         // 6
  virtual bool getATDCommand(IATDCommand** out) = 0;                 // 7
  virtual bool reserved8() { return false; }                         // 8
  virtual bool reserved9() { return false; }                         // 9
  virtual bool reserved10() { return false; }                        // 10
  virtual bool getAdvanceSettingsExt(IAdvanceSettingsExt** out) = 0; // 11
  virtual bool getDeviceSettings(IDeviceSettings** out) = 0;         // 12
  virtual bool getHostCommandExt(IHostCommandExt** out) = 0;         // 13

 protected:
  ~IHostCommandInterfaces() = default;
};

// The device's command face. The same object may also be an IHostCommandExt, IDeviceSettings,
// IDeviceSettingsExt, IAdvanceSettingsExt or IATDCommand (found by dynamic_cast), depending on
// what the device offers.
class TRILLO_INTERFACE IHostCommand {
 public:
  virtual IHostCommandInterfaces* getInterfaces() = 0;                          // 0
  virtual int setRing(bool ring) = 0;                                           // 1
  virtual int getAudioState(int* state) = 0;                                    // 2
  virtual int setAudioState(int state) = 0;                                     // 3
  virtual int getMute(bool* muted) = 0;                                         // 4
  virtual int RegisterCommand(int code) = 0;  // HostRegisterCommand           // 5
  // FirmwareVersionKind; 0 and the text, 5 when the device has no such component.
  virtual int getFirmwareVersion(int kind, char16_t* buffer, int length) = 0;   // 6

 protected:
  ~IHostCommand() = default;
};

class TRILLO_INTERFACE IHostCommandExt {
 public:
  virtual int getBatteryLevel(int* level) = 0;                                  // 0
  virtual int getHeadsetsInConference(int* count) = 0;                          // 1
  // Mutes or unmutes the headset; the device reports the change as a mute event.
  virtual int setMuteHeadset(bool mute) = 0;                                    // 2
  // 6 while the base has not yet learned the docked headset's type.
  virtual int getHeadsetType(int* type) = 0;                                    // 3
  virtual int requestHeadsetType() = 0;                                         // 4
  virtual int reserved5() { return kTrilloNotSupported; }                       // 5
  virtual int reserved6() { return kTrilloNotSupported; }                       // 6
  virtual int reserved7() { return kTrilloNotSupported; }                       // 7
  virtual int reserved8() { return kTrilloNotSupported; }                       // 8
  virtual int reserved9() { return kTrilloNotSupported; }                       // 9
  virtual int reserved10() { return kTrilloNotSupported; }                      // 10
  virtual int reserved11() { return kTrilloNotSupported; }                      // 11
  virtual int getHeadsetProductName(char16_t* buffer, int length) = 0;          // 12
  virtual int reserved13() { return kTrilloNotSupported; }                      // 13
  virtual int reserved14() { return kTrilloNotSupported; }                      // 14
  virtual int reserved15() { return kTrilloNotSupported; }                      // 15
  virtual int getBatteryInfo(int* status, int* life, int* charge) = 0;          // 16
  // Asks the device for a serial number (kind 1 the device, 2 the headset); until it arrives
  // getSerialNumber answers 6.
  virtual int requestSerialNumber(int kind) = 0;                                // 17
  // Up to `length` bytes of the serial number (16 at most).
  virtual int getSerialNumber(int kind, std::uint8_t* buffer, int length) = 0;  // 18
  virtual int reserved19() { return kTrilloNotSupported; }                      // 19
  // Reports the present proximity (near or far) as a listener headset state.
  virtual int requestProximity() = 0;                                           // 20
  virtual int enableProximity(bool enable) = 0;                                 // 21

 protected:
  ~IHostCommandExt() = default;
};

// The device's settings face; its operations are added to the catalogue as callers need them.
class TRILLO_INTERFACE IDeviceSettings {
 public:
  virtual int reserved0() { return kTrilloNotSupported; }  // 0

 protected:
  ~IDeviceSettings() = default;
};

class TRILLO_INTERFACE IDeviceSettingsExt {
 public:
  // MuteAlertValue.
  virtual int getMuteAlert(int* value) = 0;                        // 0
  // Kind 1 AAL TWA, 2 AAL incident, 3 conversation dynamics.
  virtual int setAcousticsReporting(int kind, bool enable) = 0;    // 1

 protected:
  ~IDeviceSettingsExt() = default;
};

class TRILLO_INTERFACE IAdvanceSettingsExt {
 public:
  // 1 and 3 mean the visible mute reminder is on.
  virtual int getMuteAlert(int* value) = 0;              // 0
  virtual int setVoiceNotes(bool on) = 0;                // 1
  virtual int setPlayPcAudio(bool on) = 0;               // 2
  virtual int setThirdAudioControl(bool on) = 0;         // 3

 protected:
  ~IAdvanceSettingsExt() = default;
};

class TRILLO_INTERFACE IATDCommand {
 public:
  virtual int reserved0() { return kTrilloNotSupported; }  // 0
  virtual int reserved1() { return kTrilloNotSupported; }  // 1
  virtual int reserved2() { return kTrilloNotSupported; }  // 2
  virtual int reserved3() { return kTrilloNotSupported; }  // 3
  virtual int reserved4() { return kTrilloNotSupported; }  // 4
  // The mobile phone's caller id (empty when there is none); valid until the device reports
  // another one.
  virtual const char16_t* getCallerId() = 0;               // 5

 protected:
  ~IATDCommand() = default;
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

class TRILLO_INTERFACE IDeviceEventsInterfaces {
 public:
  virtual bool reserved0() { return false; }                      // 0
  virtual bool reserved1() { return false; }                      // 1
  virtual bool reserved2() { return false; }                      // 2
  virtual bool reserved3() { return false; }                      // 3
  virtual bool reserved4() { return false; }                      // 4
  virtual bool reserved5() { return false; }                      // 5
  virtual bool reserved6() { return false; }                      // 6
  virtual bool reserved7() { return false; }                      // 7
  virtual bool reserved8() { return false; }                      // 8
  virtual bool reserved9() { return false; }                      // 9
  virtual bool reserved10() { return false; }                     // 10
  virtual bool reserved11() { return false; }                     // 11
  virtual bool getBaseEvents(IBaseEvents** out) = 0;              // 12
  virtual bool getDeviceEventsExt(IDeviceEventsExt** out) = 0;    // 13

 protected:
  ~IDeviceEventsInterfaces() = default;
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

class TRILLO_INTERFACE IDeviceListenerInterfaces {
 public:
  virtual bool getDeviceStatus(IDeviceStatus** out) = 0;  // 0

 protected:
  ~IDeviceListenerInterfaces() = default;
};

class TRILLO_INTERFACE IDeviceListener {
 public:
  virtual IDeviceListenerInterfaces* getInterfaces() = 0;              // 0
  virtual int ring(bool ring) = 0;                                     // 1
  virtual int getAudioState(int* state) = 0;                           // 2
  // 0..6; 5 when the device does not support the state.
  virtual int setAudioState(int state) = 0;                            // 3
  virtual int reserved4() { return kTrilloNotSupported; }              // 4
  virtual int reserved5() { return kTrilloNotSupported; }              // 5
  virtual int reserved6() { return kTrilloNotSupported; }              // 6
  virtual int reserved7() { return kTrilloNotSupported; }              // 7
  virtual int reserved8() { return kTrilloNotSupported; }              // 8
  virtual int reserved9() { return kTrilloNotSupported; }              // 9
  virtual int reserved10() { return kTrilloNotSupported; }             // 10
  virtual int reserved11() { return kTrilloNotSupported; }             // 11
  virtual int reserved12() { return kTrilloNotSupported; }             // 12
  virtual int reserved13() { return kTrilloNotSupported; }             // 13
  virtual int reserved14() { return kTrilloNotSupported; }             // 14
  virtual int reserved15() { return kTrilloNotSupported; }             // 15
  virtual int reserved16() { return kTrilloNotSupported; }             // 16
  virtual int reserved17() { return kTrilloNotSupported; }             // 17
  virtual int reserved18() { return kTrilloNotSupported; }             // 18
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

class TRILLO_INTERFACE IConnectedDeviceInfo {
 public:
  virtual int release() = 0;                                               // 0
  virtual int getProductId() = 0;                                          // 1
  virtual int getName(char16_t* buffer, int length) = 0;                   // 2
  virtual int reserved3() { return kTrilloNotSupported; }                  // 3
  virtual int reserved4() { return kTrilloNotSupported; }                  // 4
  // A reference the caller releases.
  virtual int getSettings(IConnectedDeviceSettings** settings) = 0;        // 5
  virtual int registerCallback(IConnectedDeviceCallback* sink) = 0;        // 6
  virtual int unregisterCallback(IConnectedDeviceCallback* sink) = 0;      // 7
  virtual int reserved8() { return kTrilloNotSupported; }                  // 8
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
  // The device's extension of that kind (0: the base extension, an IDeviceExt for bases and
  // adapters), or null.
  virtual IDeviceBaseExt* getDeviceBaseExt(IDevice* device, int kind) = 0;  // 0

 protected:
  ~IDeviceExtensionProvider() = default;
};

// ---- the device ----

// Low-level attributes of the device's HID interface; its operations join the catalogue with the
// firmware-update handlers.
class TRILLO_INTERFACE IDeviceAttributes {
 public:
  virtual int reserved0() { return kTrilloNotSupported; }  // 0

 protected:
  ~IDeviceAttributes() = default;
};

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
  virtual int reserved10() { return kTrilloNotSupported; }                             // 10
  virtual int registerCallback(IDeviceManagerCallback* sink) = 0;                      // 11
  virtual int reserved12() { return kTrilloNotSupported; }                             // 12
  virtual int unregisterCallback(IDeviceManagerCallback* sink) = 0;                    // 13
  virtual int reserved14() { return kTrilloNotSupported; }                             // 14
  virtual int reserved15() { return kTrilloNotSupported; }                             // 15
  // As IDeviceExtensionProvider::getDeviceBaseExt.
  virtual IDeviceBaseExt* getDeviceBaseExt(IDevice* device, int kind) = 0;             // 16

 protected:
  ~IDeviceManager() = default;
};
