// The simulated devices and the world they live in.
//
// A SimDevice is one piece of simulated hardware. It is the IDevice that the runtime hands out
// (always the same object for the same device) and owns the faces it answers: host command,
// events, listener and, for adapters, the extension that reports the carried headset. Callers hold
// counted references (IDevice::release); the world holds the device while it is plugged in.
// Everything below is guarded by ModelMutex().
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Model.h"
#include "devices/SettingsFaces.h"
#include "devices/HostCallLog.h"
#include "devices/MocFaces.h"
#include "devices/HidDevices.h"
#include "devices/OtaDevices.h"
#include "devices/TiChipDevices.h"
#include "devices/CsrHidDevices.h"
#include "foundation/Products.h"
#include "trillo/Device.h"
#include "trillo/Managers.h"
#include "trillo_sim/Control.h"

namespace TrilloSim {

class SimDevice;
using DevicePtr = std::shared_ptr<SimDevice>;

// ---- faces of a device ----

class HostCommandFace : public IHostCommand,
                        public IHostCommandInterfaces,
                        public IHostCommandExt,
                        public SettingsFaces,
                        public IATDCommand,
                        public IHostSettings,
                        public IDSPTuningCommand,
                        public ISDRSettings {
 public:
  explicit HostCommandFace(SimDevice& device) : SettingsFaces(device), m_device(device) {}
  virtual ~HostCommandFace() = default;

  // IHostCommand
  IHostCommandInterfaces* getInterfaces() override { return this; }
  int setRing(bool ring) override;
  int getAudioState(int* state) override;
  int setAudioState(int state) override;
  int getMute(bool* muted) override;
  int RegisterCommand(int code) override;
  int getFirmwareVersion(int kind, char16_t* buffer, int length) override;
  bool hasCapability(int capability) override;

  // IHostCommandInterfaces
  bool getMOCCommand(IMOCCommand** out) override;
  bool getLyncRunningState(ILyncRunningState** out) override;
  bool getDeviceExtendedInfo(IDeviceExtendedInfo** out) override;
  bool getDeviceSettingsExt(IDeviceSettingsExt** out) override;
  bool getATDCommand(IATDCommand** out) override;
  bool getAdvanceSettingsExt(IAdvanceSettingsExt** out) override;
  bool getDeviceSettings(IDeviceSettings** out) override;
  bool getHostCommandExt(IHostCommandExt** out) override;

  // IHostCommandExt
  int getBatteryLevel(int* level) override;
  int getHeadsetsInConference(int* count) override;
  int setMuteHeadset(bool mute) override;
  int getHeadsetType(int* type) override;
  int requestHeadsetType() override;
  int getHeadsetProductName(char16_t* buffer, int length) override;
  int getBatteryInfo(int* status, int* life, int* charge) override;
  int requestSerialNumber(int kind) override;
  int getSerialNumber(int kind, std::uint8_t* buffer, int length) override;
  int requestProximity() override;
  int enableProximity(bool enable) override;

  // IATDCommand
  const char16_t* getCallerId() override;

  // IHostSettings: the over-the-air settings of a device updated over the air (else null).
  ISettingsObject* getSettings() override;

  // IDSPTuningCommand: the tuning store of a TI-chip device (devices/TiChipDevices.cpp); 5 on
  // other devices.
  int sendCommand(const std::uint8_t* request, int requestLength, std::uint8_t* response, int* responseLength,
                  int timeoutMs) override;
  int setTuningActive(int active) override;

  // ISDRSettings: the SDR mode of a CSR HID headset (devices/CsrHidDevices.cpp); 5 on other
  // devices.
  int setSdrMode(int mode) override;

 protected:
  SimDevice& m_device;
};

// The host command of devices with the advanced settings (agent devices and wireless bases).
class AdvancedHostCommandFace : public HostCommandFace, public AdvanceSettings {
 public:
  explicit AdvancedHostCommandFace(SimDevice& device) : HostCommandFace(device), AdvanceSettings(device) {}
};

class EventsFace final : public IDeviceEvents,
                         public IDeviceEventsInterfaces,
                         public IBaseEvents,
                         public IDeviceEventsExt,
                         public IMobilePresenceEvents,
                         public IAudioIntelligenceEvents {
 public:
  explicit EventsFace(SimDevice& device) : m_device(device) {}
  IDeviceEventsInterfaces* getInterfaces() override { return this; }
  int registerCallback(IDeviceEventsCallback* sink) override;
  int unregisterCallback(IDeviceEventsCallback* sink) override;
  bool getBaseEvents(IBaseEvents** out) override;
  bool getDeviceEventsExt(IDeviceEventsExt** out) override;
  int registerCallback(IBaseEventsCallback* sink) override;
  int unregisterCallback(IBaseEventsCallback* sink) override;
  int registerCallback(IDeviceEventsExtCallback* sink) override;
  int unregisterCallback(IDeviceEventsExtCallback* sink) override;
  bool getMOCEvents(IMOCEvents** out) override;
  bool getMOCEventsExt(IMOCEventsExt** out) override;
  bool getMobilePresenceEvents(IMobilePresenceEvents** out) override;
  bool getAudioIntelligenceEvents(IAudioIntelligenceEvents** out) override;
  int registerCallback(IMobilePresenceEventsCallback* sink) override;
  int unregisterCallback(IMobilePresenceEventsCallback* sink) override;
  int registerCallback(IAudioIntelligenceEventsCallback* sink) override;
  int unregisterCallback(IAudioIntelligenceEventsCallback* sink) override;

 private:
  SimDevice& m_device;
};

class ListenerFace final : public IDeviceListener, public IDeviceListenerInterfaces, public IDeviceStatus {
 public:
  explicit ListenerFace(SimDevice& device) : m_device(device) {}
  IDeviceListenerInterfaces* getInterfaces() override { return this; }
  int ring(bool ring) override;
  int getAudioState(int* state) override;
  int setAudioState(int state) override;
  int registerCallback(IDeviceListenerCallback* sink) override;
  int unregisterCallback(IDeviceListenerCallback* sink) override;
  bool getDeviceStatus(IDeviceStatus** out) override;
  bool getSoftphonePresence(ISoftphonePresence** out) override;
  int getHoldState(int line, bool* held) override;
  int setStatus(int entry, int value) override;
  int getStatus(int entry, int* value) override;

 private:
  SimDevice& m_device;
};

class ExtFace final : public IDeviceExt {
 public:
  explicit ExtFace(SimDevice& device) : m_device(device) {}
  int release() override { return 0; }
  int getConnectedDevices(IConnectedDeviceList** list) override;
  int getConnectedDevice(IConnectedDeviceRef* reference, IConnectedDeviceInfo** info) override;
  int registerConnectedDeviceCallback(IConnectedDeviceCallback* sink) override;
  int unregisterConnectedDeviceCallback(IConnectedDeviceCallback* sink) override;
  int queryConnectedDevices() override;

 private:
  SimDevice& m_device;
};

class ProviderFace final : public IDeviceExtensionProvider {
 public:
  explicit ProviderFace(SimDevice& device) : m_device(device) {}
  IDeviceBaseExt* getDeviceBaseExt(IDevice* device, int kind) override;

 private:
  SimDevice& m_device;
};

// ---- the device ----

// A headset that connected through an adapter. Each connection gets its own id, so that a
// reference names one connection; the records stay, so that a reference to a headset that has
// left can still be looked up.
struct HeadsetRecord {
  int number = 0;  // the headset's device number in the user interface's requests
  int productId = 0;
  std::u16string name;
  std::string serial;
  int muteAlert = MuteAlertParameter_VisibleReminder;
  SinkSet<IConnectedDeviceCallback> sinks;  // registered on its IConnectedDeviceInfo
};

// What the user interface's requests report of a device beyond its faces (RestApi*.cpp).
struct RestProperties {
  int number = 0;  // the device's number in the requests
  bool supported = true;
  bool canActivate = true;
  bool updatable = true;       // false: listed as a device this system cannot update
  bool dfuAllowed = true;
  bool dfuLanguage = false;    // its language comes with its firmware
  bool languageChange = false; // its language can be chosen among the device settings
  int mobile = -1;             // -1 no mobile-phone link, 0 not connected, 1 connected
  bool wearingSensor = false;
  bool doffGuardSensor = false;
  bool damaged = false;        // its firmware is damaged and must be recovered
  bool hTop = false;           // a headset sits on its headset selector
  bool hciArchive = true;      // the settings archive for its special settings is present
  bool powerReplug = false;    // an interrupted update needs the power replugged
  std::u16string buildCode;
  std::u16string headsetBuildCode;
  // Settings the catalogue does not hold, or holds with other values, by their request name.
  std::map<std::string, std::string> namedSettings;
  std::set<std::string> lockedSettings;
  std::set<std::string> hiddenSettings;
  std::set<std::string> constantSettings;
};

class SimDevice final : public IDevice, public std::enable_shared_from_this<SimDevice> {
 public:
  SimDevice(DeviceKind kind, const Velmora::ProductInfo& product, std::u16string path);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // IDevice
  int release() override;
  int getProductId() override;
  int getVendorId() override;
  int getVersionNumber() override;
  int getDevicePath(char16_t* buffer, int length) override;
  int getInternalName(char16_t* buffer, int length) override;
  int getProductName(char16_t* buffer, int length) override;
  int getManufacturerName(char16_t* buffer, int length) override;
  int getSerialNumber(char16_t* buffer, int length) override;
  bool isAttached() override;
  int open() override;
  int close() override;
  bool hasCapability(int capability) override;
  int getDeviceAttributes(IDeviceAttributes** attributes) override;
  int getHostCommand(IHostCommand** hostCommand) override;
  int getDeviceEvents(IDeviceEvents** events) override;
  int getDeviceListener(IDeviceListener** listener) override;
  bool isAvailable() override;
  IDeviceExtensionProvider* getExtensionProvider() override;
  int registerCallback(IDeviceCallback* callback) override;
  int unregisterCallback(IDeviceCallback* callback) override;
  bool isReady() override;
  bool hasFeature(int feature) override;

  // A new reference for a caller (ModelMutex held).
  IDevice* HandOut();
  bool IsBase() const { return kind == DeviceKind::BluetoothAdapter; }
  bool HasBaseLink() const { return kind != DeviceKind::UsbHeadset; }
  HostCommandFace& Host() { return *m_host; }
  ListenerFace& Listener() { return m_listener; }
  ExtFace& Ext() { return m_ext; }
  MocFaces& Moc() { return m_moc; }
  DeviceInfo Describe() const;
  // The battery record as the battery watcher reports it; false when the device has none.
  bool BatteryRecord(BatteryInfo& out) const;
  // Drops every registered sink (runtime shutdown).
  void ClearSinks();

  // ---- state ----
  int vendorId = VLM_USB_VENDOR_ID;
  // Bare device interfaces (trillo_sim/Hid.h) are known to the device manager only.
  bool bare = false;
  HidUnitPtr hid;  // the HID interface, or null
  const DeviceKind kind;
  const Velmora::ProductInfo& product;
  const std::u16string path;
  std::u16string productName;
  std::u16string manufacturer = u"Velmora";
  std::u16string serialNumber;
  std::map<int, std::u16string> firmware;  // by FirmwareVersionKind
  std::map<int, std::string> settings;     // by setting number
  bool attached = true;
  bool opened = false;
  bool muted = false;
  bool worn = false;
  bool ringing = false;  // rung by a plug-in or by the runtime for an incoming call
  int audioState = 0;
  int baseState = 0;
  bool hasBattery = false;
  BatterySpec battery;
  bool proximityEnabled = false;
  bool near = true;
  std::u16string callerId;
  std::set<std::u16string> callerIds;  // every caller id reported; their texts stay valid
  int atdState = AtdState_Unknown;
  std::array<int, DeviceStatus_EntryCount> status{};
  int headsetType = 0;  // DECT bases: the docked headset's type code
  int serialPending[3] = {0, 0, 0};
  int headsetsInConference = 0;
  std::map<int, HeadsetRecord> headsets;  // adapters: every headset that connected, by id
  int connectedHeadset = 0;               // the id of the one connected now, 0 none
  int nextHeadsetId = 1;
  RestProperties rest;
  MocState moc;

  const HeadsetRecord* Connected() const;

  // Every host-command operation asked of the device, and scripted answers (devices/HostCallLog.h).
  HostCallLog hostCalls;

  // ---- sinks ----
  SinkSet<IDeviceEventsCallback> eventSinks;
  SinkSet<IDeviceEventsExtCallback> eventExtSinks;
  SinkSet<IBaseEventsCallback> baseSinks;
  SinkSet<IMobilePresenceEventsCallback> presenceSinks;
  SinkSet<IAudioIntelligenceEventsCallback> audioSinks;
  SinkSet<IDeviceListenerCallback> listenerSinks;
  SinkSet<IConnectedDeviceCallback> connectedSinks;  // registered on the extension
  SinkSet<IDeviceCallback> dataSinks;               // input reports of the HID interface

 private:
  int m_externalRefs = 0;
  std::shared_ptr<SimDevice> m_self;  // keeps the device while callers hold references
  std::unique_ptr<HostCommandFace> m_host;
  HidAttributes m_attributes{*this};
  EventsFace m_events;
  ListenerFace m_listener;
  ExtFace m_ext;
  ProviderFace m_provider;
  MocFaces m_moc{*this};
};

// Writes up to `length` (at most 16) bytes of a serial number, zero-filled after its end.
void CopySerialBytes(const std::string& serial, std::uint8_t* buffer, int length);

// ---- connected-headset objects of an adapter ----

class ConnectedRef final : public IConnectedDeviceRef {
 public:
  ConnectedRef(DevicePtr adapter, int headsetId) : m_adapter(std::move(adapter)), m_headsetId(headsetId) {}
  int release() override;
  IConnectedDeviceRef* duplicate() override;
  IDevice* getParentDevice() override;
  SimDevice& Adapter() const { return *m_adapter; }
  int HeadsetId() const { return m_headsetId; }

 private:
  DevicePtr m_adapter;
  int m_headsetId;
  std::atomic<int> m_refs{1};
};

// The adapter and connection a connected-headset object of this runtime names; false for any
// other object.
bool DescribeConnectedHeadset(IConnectedDevice* headset, const SimDevice** adapter, int* headsetId);

// ---- the world ----

// A failure the control face injects into one runtime call: the next `times` calls (-1: every
// call until cleared) answer `result` instead of doing their work.
struct InjectedFailure {
  int result = 0;
  int times = 0;
  // With the model lock held: whether this call fails, and with what.
  bool Take(int* answer) {
    if (result == 0 || times == 0) return false;
    if (times > 0) --times;
    *answer = result;
    return true;
  }
};

struct World {
  std::vector<DevicePtr> devices;  // plugged in, in attach order
  std::vector<DevicePtr> interfaces;  // bare device interfaces plugged in, in attach order
  std::map<std::u16string, HidUnitPtr> departed;  // HID devices that left, by their last path
  int nextHidInstance = 1;
  std::u16string activePath;
  std::map<int, std::u16string> processes;  // running softphone processes: id -> lower-case name
  int nextProcessId = 4101;
  bool suspended = false;
  bool updateRunning = false;
  bool shutdownBlocked = false;
  int silentUpdateResult = 0;
  int nextDeviceNumber = 1;
  int nextRestNumber = 1;  // device numbers of the user interface's requests
  InjectedFailure registerSessionFailure;  // ISessionManager(Int)::registerSession
  InjectedFailure callCommandFailure;      // ISession::getCallCommand

  DevicePtr Find(const std::u16string& path) const;
  bool IsRunning(const std::u16string& lowerName) const;
  DevicePtr Active() const { return Find(activePath); }
};

World& TheWorld();

}  // namespace TrilloSim
