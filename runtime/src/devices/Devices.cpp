/*
 * Implements a simulated headset or base and the interface objects through which a client drives
 * it. A SimDevice holds the state, and its host command, events, listener, extension and provider
 * faces are thin views that check arguments, take ModelMutex and read or change that state.
 * Callers get plain pointers: a device is kept alive by its own count of handed-out references,
 * faces live inside their device, and the small connected-headset objects are created per request
 * and delete themselves on release. Those objects keep the adapter alive but look the headset
 * record up by id on each use, so they outlast the record without dangling. Commands that change
 * what the device does also leave a line in the journal, in most cases before it is known whether
 * the device is attached.
 */
#include "devices/Devices.h"

#include <algorithm>

#include "rest/RestApi.h"
#include "Simulation.h"
#include "devices/HidDevices.h"
#include "foundation/DeviceSettings.h"

namespace TrilloSim {

// Fills at most 16 bytes and adds no terminator. A longer serial is cut, a shorter one is padded
// with zeros, and bytes of the buffer past the sixteenth keep their old content. With serial
// "AB12" and length 20, bytes 0 to 3 hold the text, 4 to 15 become zero and 16 to 19 are
// untouched. A zero or negative length writes nothing.
void CopySerialBytes(const std::string& serial, std::uint8_t* buffer, int length) {
  const int count = std::min(length, 16);
  for (int i = 0; i < count; ++i) {
    buffer[i] = i < static_cast<int>(serial.size()) ? static_cast<std::uint8_t>(serial[i]) : 0;
  }
}

namespace {

std::string PathText(const SimDevice& device) { return U8(device.path); }

std::string OnOff(bool on) { return on ? "on" : "off"; }

// ---- connected-headset objects ----

class ConnectedSettings final : public IConnectedDeviceSettings {
 public:
  // Sharing ownership of the adapter keeps it alive for as long as a client holds this object,
  // even if the device is dropped elsewhere.
  ConnectedSettings(DevicePtr adapter, int headsetId) : m_adapter(std::move(adapter)), m_headsetId(headsetId) {}
  // There is no count here: the first release destroys the object, so each pointer handed out is
  // released exactly once.
  int release() override {
    delete this;
    return 0;
  }
  int getMuteAlert(int* value) override {
    if (value == nullptr) return kTrilloInvalidArgument;
    ModelLock lock(ModelMutex());
    // The record is searched for on each call instead of being kept, because the headset may have
    // been removed since the object was made.
    const auto it = m_adapter->headsets.find(m_headsetId);
    if (it == m_adapter->headsets.end()) return kTrilloNotAvailable;
    *value = it->second.muteAlert;
    return kTrilloOk;
  }

 private:
  DevicePtr m_adapter;
  int m_headsetId;
};

// Identifies one headset on one adapter, without needing its record to exist.
// DescribeConnectedHeadset recognises this class by cast to get the pair back.
class ConnectedHeadsetObject final : public IConnectedDevice {
 public:
  ConnectedHeadsetObject(DevicePtr adapter, int headsetId) : m_adapter(std::move(adapter)), m_headsetId(headsetId) {}
  int release() override {
    delete this;
    return 0;
  }
  // True only if the reference names this same headset and that headset is the current one on an
  // attached adapter. A known headset that is not the current one yields false.
  bool isConnected(IConnectedDeviceRef* reference) override {
    if (!matches(reference)) return false;
    ModelLock lock(ModelMutex());
    return m_adapter->attached && m_adapter->connectedHeadset == m_headsetId;
  }
  // The cast turns down a null reference as well as one of another class. Adapters are compared by
  // address, so the same headset id on a different adapter does not match. It reads just the
  // identities and takes no lock.
  bool matches(IConnectedDeviceRef* reference) override {
    auto* ref = dynamic_cast<ConnectedRef*>(reference);
    return ref != nullptr && &ref->Adapter() == m_adapter.get() && ref->HeadsetId() == m_headsetId;
  }
  int HeadsetId() const { return m_headsetId; }
  const SimDevice& Adapter() const { return *m_adapter; }

 private:
  DevicePtr m_adapter;
  int m_headsetId;
};

// The view a client gets of one headset. It stores only the adapter and the id, and Record() finds
// the data afresh under the lock, so each method has its own answer for a record that is gone.
class ConnectedInfo final : public IConnectedDeviceInfo {
 public:
  ConnectedInfo(DevicePtr adapter, int headsetId) : m_adapter(std::move(adapter)), m_headsetId(headsetId) {}
  int release() override {
    delete this;
    return 0;
  }
  // 0 stands for a headset whose record no longer exists, as there is no separate error code here.
  int getProductId() override {
    ModelLock lock(ModelMutex());
    return Record() != nullptr ? Record()->productId : 0;
  }
  int getName(char16_t* buffer, int length) override {
    ModelLock lock(ModelMutex());
    return Record() != nullptr ? WriteText(Record()->name, buffer, length) : kTrilloFailed;
  }
  // Succeeds even when the record is gone; the missing headset then shows up as
  // kTrilloNotAvailable from the settings object. The caller owns the new object and releases it.
  int getSettings(IConnectedDeviceSettings** settings) override {
    if (settings == nullptr) return kTrilloInvalidArgument;
    *settings = new ConnectedSettings(m_adapter, m_headsetId);
    return kTrilloOk;
  }
  int registerCallback(IConnectedDeviceCallback* sink) override {
    if (sink == nullptr) return kTrilloInvalidArgument;
    ModelLock lock(ModelMutex());
    if (Record() == nullptr) return kTrilloNotAvailable;
    // The sink is stored in the headset's record, not in this object, so it stays registered after
    // this object is released.
    Record()->sinks.Add(sink);
    return kTrilloOk;
  }
  int unregisterCallback(IConnectedDeviceCallback* sink) override {
    if (sink == nullptr) return kTrilloInvalidArgument;
    ModelLock lock(ModelMutex());
    if (Record() == nullptr) return kTrilloNotAvailable;
    // The result is kept before the wait, so the return code tells whether this sink was
    // registered, whatever changes while waiting. The lock is passed along to the wait, so the
    // record pointer is not used again after it.
    const bool removed = Record()->sinks.Remove(sink);
    WaitForDeliveryEnd(lock, sink);
    return removed ? kTrilloOk : kTrilloNotAvailable;
  }
  int getSerialNumber(std::uint8_t* buffer, int length) override {
    if (buffer == nullptr || length <= 0) return kTrilloInvalidArgument;
    ModelLock lock(ModelMutex());
    // Stricter than the name or product id: a record alone is not enough, the headset has to be
    // the one connected now.
    if (Record() == nullptr || m_adapter->connectedHeadset != m_headsetId) return kTrilloNotAvailable;
    CopySerialBytes(Record()->serial, buffer, length);
    return kTrilloOk;
  }
  // On success the pointer leads into the adapter's own over-the-air state. It is not a new object
  // and is not counted, so it is valid only as long as that state exists. Failures after the
  // argument check leave the output null.
  int getRemoteSettings(IRemoteSettings** settings) override {
    if (settings == nullptr) return kTrilloInvalidArgument;
    *settings = nullptr;
    ModelLock lock(ModelMutex());
    // A headset updated over the air through its adapter: the adapter's over-the-air state.
    if (m_adapter->hid == nullptr || m_adapter->hid->ota == nullptr) return kTrilloNotSupported;
    if (m_adapter->connectedHeadset != m_headsetId) return kTrilloNotAvailable;
    *settings = static_cast<IRemoteOtaSettings*>(m_adapter->hid->ota.get());
    return kTrilloOk;
  }
  // Creates a new object on each call, which the caller releases. Two results for the same headset
  // are therefore different pointers, and matches is the way to compare them.
  IConnectedDevice* getConnectedDevice() override { return new ConnectedHeadsetObject(m_adapter, m_headsetId); }

 private:
  // Call with ModelMutex held, and use the pointer only while it stays held, since the record
  // lives in the adapter's map.
  HeadsetRecord* Record() {
    const auto it = m_adapter->headsets.find(m_headsetId);
    return it == m_adapter->headsets.end() ? nullptr : &it->second;
  }

  DevicePtr m_adapter;
  int m_headsetId;
};

// Owns the info objects it was built with. The pointers from next() are borrowed: releasing the
// list releases every item, so a client neither releases an item itself nor uses it afterwards.
class ConnectedList final : public IConnectedDeviceList {
 public:
  explicit ConnectedList(std::vector<ConnectedInfo*> items) : m_items(std::move(items)) {}
  ~ConnectedList() {
    for (auto* item : m_items) item->release();
  }
  int release() override {
    delete this;
    return 0;
  }
  int count() override { return static_cast<int>(m_items.size()); }
  // A single forward pass with no rewind. After the last item it keeps returning null, while
  // count() still gives the full number.
  IConnectedDeviceInfo* next() override { return m_next < m_items.size() ? m_items[m_next++] : nullptr; }

 private:
  std::vector<ConnectedInfo*> m_items;
  std::size_t m_next = 0;
};

}  // namespace

// Null or an object of another class gives false and leaves both outputs untouched. The adapter
// pointer is borrowed and is kept alive by the headset object it came from.
bool DescribeConnectedHeadset(IConnectedDevice* headset, const SimDevice** adapter, int* headsetId) {
  auto* object = dynamic_cast<ConnectedHeadsetObject*>(headset);
  if (object == nullptr) return false;
  *adapter = &object->Adapter();
  *headsetId = object->HeadsetId();
  return true;
}

// ---- ConnectedRef ----

int ConnectedRef::release() {
  // Unlike the connected-headset objects above, a reference is counted and goes away only when the
  // count reaches zero.
  if (--m_refs == 0) delete this;
  return 0;
}

// Makes a separate object with its own count instead of raising this one's, so the copy and the
// original are released independently.
IConnectedDeviceRef* ConnectedRef::duplicate() { return new ConnectedRef(m_adapter, m_headsetId); }

// Returned without HandOut, so it adds no external reference and the caller has no release to pay
// back for it.
IDevice* ConnectedRef::getParentDevice() { return m_adapter.get(); }

// ---- SimDevice ----

SimDevice::SimDevice(DeviceKind deviceKind, const Velmora::ProductInfo& deviceProduct, std::u16string devicePath)
    : kind(deviceKind),
      product(deviceProduct),
      path(std::move(devicePath)),
      productName(deviceProduct.modelName),
      m_events(*this),
      m_listener(*this),
      m_ext(*this),
      m_provider(*this) {
  // Passed on when the host command is made. getAdvanceSettingsExt later tests by cast whether the
  // object that resulted offers the advanced settings.
  const bool advanced = kind == DeviceKind::BaseHeadset || product.has(Velmora::kProductAgentAudio);
  m_host = MakeRecordedHostCommand(*this, advanced);
  // Seeds a value for each setting in the catalogue, so a catalogued setting can be read before
  // anyone has written it.
  for (const auto& entry : Velmora::DeviceSettingCatalog()) settings[entry.first] = DefaultSettingValue(entry.first);
  // What a communicator softphone finds on it starts as the product table says; device properties
  // change it later.
  moc.feature = product.has(Velmora::kProductMoc);
  moc.lineHold = product.has(Velmora::kProductLineHoldState);
  moc.ownMute = product.has(Velmora::kProductOwnMute);
  moc.display = product.has(Velmora::kProductDisplay);
  moc.keyAck = product.has(Velmora::kProductMocKeyAck);
}

SimDevice::~SimDevice() = default;

// Id 0 means no headset is connected, and an id without a record counts as none too, so callers
// test only for null. Call with ModelMutex held and do not keep the pointer past it.
const HeadsetRecord* SimDevice::Connected() const {
  const auto it = headsets.find(connectedHeadset);
  return connectedHeadset == 0 || it == headsets.end() ? nullptr : &it->second;
}

// The first external reference makes the device own itself through m_self, so a client's plain
// pointer stays valid even if all other owners let go. The count is the one release() changes
// under ModelMutex, so hold that lock here. The device must already be owned by a shared_ptr, or
// shared_from_this throws.
IDevice* SimDevice::HandOut() {
  if (m_externalRefs++ == 0) m_self = shared_from_this();
  return this;
}

int SimDevice::release() {
  std::shared_ptr<SimDevice> last;  // destroyed after the lock is released
  ModelLock lock(ModelMutex());
  // A surplus release is refused with the count unchanged; going below zero would make the next
  // HandOut miss its step from 0 to 1 and skip setting m_self.
  if (m_externalRefs <= 0) {
    VLM_LOG_ERROR("A device was released more often than it was handed out: " << PathText(*this));
    return kTrilloFailed;
  }
  // Two HandOut calls need two releases: the first takes the count from 2 to 1, the second to 0
  // and moves the self-reference into the local. If that was the last owner, the device is
  // destroyed on return, so no member may be touched after the unlock.
  if (--m_externalRefs == 0) last = std::move(m_self);
  lock.unlock();
  return kTrilloOk;
}

int SimDevice::getProductId() { return product.productId; }
int SimDevice::getVendorId() { return vendorId; }
// A version of 0 counts as not known, and such a device, like one without a HID unit, reports
// 0x0100. The number is atomic and is read without ModelMutex.
int SimDevice::getVersionNumber() {
  const int version = hid != nullptr ? hid->versionNumber.load() : 0;
  return version != 0 ? version : 0x0100;
}

int SimDevice::getDevicePath(char16_t* buffer, int length) { return WriteText(path, buffer, length); }

// Gives the model name from the product table. The product name below starts out equal to it but
// is separate state read under the lock, so the two can differ.
int SimDevice::getInternalName(char16_t* buffer, int length) {
  return WriteText(std::u16string(product.modelName), buffer, length);
}

int SimDevice::getProductName(char16_t* buffer, int length) {
  ModelLock lock(ModelMutex());
  return WriteText(productName, buffer, length);
}

int SimDevice::getManufacturerName(char16_t* buffer, int length) {
  ModelLock lock(ModelMutex());
  return WriteText(manufacturer, buffer, length);
}

int SimDevice::getSerialNumber(char16_t* buffer, int length) {
  ModelLock lock(ModelMutex());
  return WriteText(serialNumber, buffer, length);
}

bool SimDevice::isAttached() {
  ModelLock lock(ModelMutex());
  return attached;
}

// Opening only sets a flag and needs an attached device. Closing has no such condition, so a
// client can still close after the device has left.
int SimDevice::open() {
  ModelLock lock(ModelMutex());
  if (!attached) return kTrilloNotAvailable;
  opened = true;
  return kTrilloOk;
}

int SimDevice::close() {
  ModelLock lock(ModelMutex());
  opened = false;
  return kTrilloOk;
}

// Answers for a single capability, and only while the HID unit has over-the-air state. Other codes
// are false here; the host command has its own set of capabilities.
bool SimDevice::hasCapability(int capability) {
  ModelLock lock(ModelMutex());
  return capability == kDeviceCapability_OtaFirmwareVersion && hid != nullptr && hid->ota != nullptr;
}

// The result points at a member of the device, so it needs no release and ends with the device.
// The getters below for the host command, events and listener follow the same rule.
int SimDevice::getDeviceAttributes(IDeviceAttributes** attributes) {
  if (attributes == nullptr) return kTrilloInvalidArgument;
  *attributes = nullptr;
  if (hid == nullptr) return kTrilloNotSupported;
  *attributes = &m_attributes;
  return kTrilloOk;
}

int SimDevice::getHostCommand(IHostCommand** hostCommand) {
  if (hostCommand == nullptr) return kTrilloInvalidArgument;
  *hostCommand = m_host.get();
  return kTrilloOk;
}

int SimDevice::getDeviceEvents(IDeviceEvents** events) {
  if (events == nullptr) return kTrilloInvalidArgument;
  *events = &m_events;
  return kTrilloOk;
}

int SimDevice::getDeviceListener(IDeviceListener** listener) {
  if (listener == nullptr) return kTrilloInvalidArgument;
  *listener = &m_listener;
  return kTrilloOk;
}

int SimDevice::registerCallback(IDeviceCallback* callback) { return RegisterSink(dataSinks, callback); }
int SimDevice::unregisterCallback(IDeviceCallback* callback) { return UnregisterSink(dataSinks, callback); }

// Asks for more than isAvailable: an attached device is not ready until the moc state says so as
// well.
bool SimDevice::isReady() {
  ModelLock lock(ModelMutex());
  return attached && moc.ready;
}

bool SimDevice::hasFeature(int feature) {
  ModelLock lock(ModelMutex());
  return feature == DeviceFeature_Moc && moc.feature;
}

bool SimDevice::isAvailable() {
  ModelLock lock(ModelMutex());
  return attached;
}

IDeviceExtensionProvider* SimDevice::getExtensionProvider() { return &m_provider; }

// Copies the state into a value that can be used after the lock is gone. It takes no lock itself,
// so the caller holds ModelMutex. Without a connected headset, the two headset fields keep their
// defaults.
DeviceInfo SimDevice::Describe() const {
  DeviceInfo info;
  info.path = U8(path);
  info.kind = kind;
  info.vendorId = vendorId;
  info.productId = product.productId;
  info.productName = U8(productName);
  info.manufacturer = U8(manufacturer);
  info.serialNumber = U8(serialNumber);
  info.muted = muted;
  info.worn = worn;
  info.ringing = ringing;
  info.audioState = audioState;
  info.baseState = baseState;
  if (const HeadsetRecord* headset = Connected()) {
    info.connectedHeadsetProductId = headset->productId;
    info.connectedHeadsetName = U8(headset->name);
  }
  info.battery = battery;
  return info;
}

// For a base, the battery counts only while a headset is connected, so an empty base reports none
// even if it has battery data. On false the output is left as it was. The caller holds ModelMutex.
bool SimDevice::BatteryRecord(BatteryInfo& out) const {
  if (!hasBattery || (IsBase() && Connected() == nullptr)) return false;
  BatteryInfo record{};
  record.level = battery.level;
  record.chargeState = battery.chargeState;
  record.talkTimeMinutes = battery.talkTimeMinutes;
  record.hasTalkTime = battery.hasTalkTime ? 1 : 0;
  record.levelIndex = battery.levelIndex;
  record.step = battery.step;
  record.stepCount = battery.stepCount;
  record.percent = battery.percent;
  out = record;
  return true;
}

void SimDevice::ClearSinks() {
  eventSinks.Clear();
  eventExtSinks.Clear();
  baseSinks.Clear();
  presenceSinks.Clear();
  audioSinks.Clear();
  listenerSinks.Clear();
  connectedSinks.Clear();
  dataSinks.Clear();
  moc.sinks.Clear();
  moc.displaySinks.Clear();
  // Sinks registered through ConnectedInfo sit in the headset records, not in the device's lists,
  // and would stay behind without this loop.
  for (auto& [id, record] : headsets) record.sinks.Clear();
}

// ---- HostCommandFace ----

int HostCommandFace::setRing(bool ring) { return m_device.Listener().ring(ring); }
// Ringing and audio state go through the listener face, so both routes share the same checks and
// journal lines.
int HostCommandFace::getAudioState(int* state) { return m_device.Listener().getAudioState(state); }
int HostCommandFace::setAudioState(int state) { return m_device.Listener().setAudioState(state); }

int HostCommandFace::getMute(bool* muted) {
  if (muted == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  *muted = m_device.muted;
  return kTrilloOk;
}

// Accepts just the attach and detach codes. The registration is noted in the journal and changes
// nothing in the device.
int HostCommandFace::RegisterCommand(int code) {
  if (code != HostCommand_Attach && code != HostCommand_Detach) return kTrilloInvalidArgument;
  JournalAdd("register-command " + PathText(m_device) + " " + std::to_string(code));
  return kTrilloOk;
}

// Null is the normal answer for a device without a HID unit or without over-the-air state. The
// pointer is borrowed from the device.
ISettingsObject* HostCommandFace::getSettings() {
  ModelLock lock(ModelMutex());
  return m_device.hid != nullptr ? m_device.hid->ota.get() : nullptr;
}

int HostCommandFace::getFirmwareVersion(int kind, char16_t* buffer, int length) {
  if (kind < FirmwareVersion_Usb || kind > FirmwareVersion_Tuning || buffer == nullptr || length <= 0) {
    return kTrilloInvalidArgument;
  }
  ModelLock lock(ModelMutex());
  const auto it = m_device.firmware.find(kind);
  // A kind within the valid range that this device has no version for is "not supported", as
  // opposed to the invalid argument given for a kind outside the range.
  if (it == m_device.firmware.end()) return kTrilloNotSupported;
  return WriteText(it->second, buffer, length);
}

bool HostCommandFace::hasCapability(int capability) {
  ModelLock lock(ModelMutex());
  const MocState& moc = m_device.moc;
  switch (capability) {
    case HostCapability_LineHoldState: return moc.lineHold;
    case HostCapability_OwnMute: return moc.ownMute;
    case HostCapability_Display: return moc.display;
    case HostCapability_MocKeyAck: return moc.keyAck;
    default: return false;
  }
}

// When the feature is off the output is set to null, not left alone, so a pointer from an earlier
// call cannot be mistaken for a current one.
bool HostCommandFace::getMOCCommand(IMOCCommand** out) {
  if (out == nullptr) return false;
  ModelLock lock(ModelMutex());
  *out = m_device.moc.feature ? &m_device.Moc() : nullptr;
  return *out != nullptr;
}

// A negative lyncRunning means there is no state to offer. 0 is a real value, so the interface is
// given out for it.
bool HostCommandFace::getLyncRunningState(ILyncRunningState** out) {
  if (out == nullptr) return false;
  ModelLock lock(ModelMutex());
  *out = m_device.moc.lyncRunning >= 0 ? &m_device.Moc() : nullptr;
  return *out != nullptr;
}

bool HostCommandFace::getDeviceExtendedInfo(IDeviceExtendedInfo** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

bool HostCommandFace::getDeviceSettingsExt(IDeviceSettingsExt** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

bool HostCommandFace::getATDCommand(IATDCommand** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

// The neighbouring getters can return this object directly. This interface depends on the object's
// actual class, so it is found by cast and the call may fail on some devices.
bool HostCommandFace::getAdvanceSettingsExt(IAdvanceSettingsExt** out) {
  if (out == nullptr) return false;
  *out = dynamic_cast<IAdvanceSettingsExt*>(this);
  return *out != nullptr;
}

bool HostCommandFace::getDeviceSettings(IDeviceSettings** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

bool HostCommandFace::getHostCommandExt(IHostCommandExt** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

// The number has one of two scales. With a talk time it is the level, otherwise the level index:
// level 3 and index 7 give 3 with a talk time and 7 without.
int HostCommandFace::getBatteryLevel(int* level) {
  if (level == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  BatteryInfo record{};
  if (!m_device.BatteryRecord(record)) return kTrilloNotSupported;
  *level = record.hasTalkTime ? record.level : record.levelIndex;
  return kTrilloOk;
}

int HostCommandFace::getHeadsetsInConference(int* count) {
  if (count == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  *count = m_device.headsetsInConference;
  return kTrilloOk;
}

int HostCommandFace::setMuteHeadset(bool mute) {
  ModelLock lock(ModelMutex());
  // Journalled before the attached check, so a mute sent to a detached device is recorded although
  // it is refused.
  JournalAdd("mute-headset " + PathText(m_device) + " " + OnOff(mute));
  if (!m_device.attached) return kTrilloNotAvailable;
  ApplyMute(m_device.shared_from_this(), mute, nullptr);
  return kTrilloOk;
}

int HostCommandFace::getHeadsetType(int* type) {
  if (type == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  if (m_device.kind != DeviceKind::BaseHeadset) return kTrilloNotSupported;
  *type = m_device.headsetType;
  return kTrilloOk;
}

// Nothing is left pending by this request: getHeadsetType answers at once with or without it.
int HostCommandFace::requestHeadsetType() {
  ModelLock lock(ModelMutex());
  return m_device.kind == DeviceKind::BaseHeadset ? kTrilloOk : kTrilloNotSupported;
}

// Tries the sources in order: the model table for the headset type, then the connected headset's
// name, then the device's own product name. A base stops before the last step and fails, since its
// own name would be wrong for a headset. A type missing from the table is not an error by itself
// but falls through to the next source.
int HostCommandFace::getHeadsetProductName(char16_t* buffer, int length) {
  ModelLock lock(ModelMutex());
  if (m_device.kind == DeviceKind::BaseHeadset) {
    const auto& models = Velmora::HeadsetTypeModelNames();
    const auto it = models.find(m_device.headsetType);
    if (it != models.end()) return WriteText(it->second.second, buffer, length);
  }
  if (const HeadsetRecord* headset = m_device.Connected()) return WriteText(headset->name, buffer, length);
  if (m_device.IsBase()) return kTrilloFailed;
  return WriteText(m_device.productName, buffer, length);
}

int HostCommandFace::getBatteryInfo(int* status, int* life, int* charge) {
  if (status == nullptr || life == nullptr || charge == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  BatteryInfo record{};
  if (!m_device.BatteryRecord(record)) return kTrilloNotSupported;
  *status = record.chargeState;
  *life = record.talkTimeMinutes;
  *charge = record.percent;
  return kTrilloOk;
}

// Kind 1 is the device's own serial number and kind 2 that of the connected headset. The pending
// mark is set to 1, not added to, so several requests in a row still cost a single pending read.
int HostCommandFace::requestSerialNumber(int kind) {
  if (kind < 1 || kind > 2) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  // The device answers on its next report: the first read after a request is still pending.
  m_device.serialPending[kind] = 1;
  return kTrilloOk;
}

int HostCommandFace::getSerialNumber(int kind, std::uint8_t* buffer, int length) {
  if (kind < 1 || kind > 2 || buffer == nullptr || length <= 0) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  // The mark is used up before the headset is looked for. After a request of kind 2 with no
  // headset connected, the first read gives kTrilloPending and the second kTrilloNotAvailable.
  // Without a request the first read answers directly.
  if (m_device.serialPending[kind] > 0) {
    --m_device.serialPending[kind];
    return kTrilloPending;
  }
  std::string serial = U8(m_device.serialNumber);
  if (kind == 2) {
    const HeadsetRecord* headset = m_device.Connected();
    if (headset == nullptr) return kTrilloNotAvailable;
    serial = headset->serial;
  }
  CopySerialBytes(serial, buffer, length);
  return kTrilloOk;
}

int HostCommandFace::requestProximity() {
  ModelLock lock(ModelMutex());
  JournalAdd("request-proximity " + PathText(m_device));
  if (!m_device.attached) return kTrilloNotAvailable;
  // With proximity switched off the request still succeeds but no report follows, so kTrilloOk
  // does not promise one.
  if (m_device.proximityEnabled) ReportProximity(m_device.shared_from_this());
  return kTrilloOk;
}

int HostCommandFace::enableProximity(bool enable) {
  ModelLock lock(ModelMutex());
  JournalAdd("proximity " + PathText(m_device) + " " + OnOff(enable));
  if (!m_device.attached) return kTrilloNotAvailable;
  m_device.proximityEnabled = enable;
  return kTrilloOk;
}

// Asking again for an unchanged caller id finds the entry already in the set and returns the same
// pointer. The texts belong to the device, so the pointer ends with it.
const char16_t* HostCommandFace::getCallerId() {
  ModelLock lock(ModelMutex());
  // The set keeps every text reported, so the pointer stays valid after a new caller id.
  return m_device.callerIds.insert(m_device.callerId).first->c_str();
}

// ---- EventsFace ----

int EventsFace::registerCallback(IDeviceEventsCallback* sink) { return RegisterSink(m_device.eventSinks, sink); }
int EventsFace::unregisterCallback(IDeviceEventsCallback* sink) { return UnregisterSink(m_device.eventSinks, sink); }

// One object carries several event interfaces, so these getters return it under another type. The
// type of the sink then selects the registerCallback overload and with it the list the sink goes
// into.
bool EventsFace::getBaseEvents(IBaseEvents** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

bool EventsFace::getDeviceEventsExt(IDeviceEventsExt** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

int EventsFace::registerCallback(IBaseEventsCallback* sink) { return RegisterSink(m_device.baseSinks, sink); }
int EventsFace::unregisterCallback(IBaseEventsCallback* sink) { return UnregisterSink(m_device.baseSinks, sink); }
int EventsFace::registerCallback(IDeviceEventsExtCallback* sink) { return RegisterSink(m_device.eventExtSinks, sink); }
int EventsFace::unregisterCallback(IDeviceEventsExtCallback* sink) {
  return UnregisterSink(m_device.eventExtSinks, sink);
}

bool EventsFace::getMobilePresenceEvents(IMobilePresenceEvents** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

bool EventsFace::getAudioIntelligenceEvents(IAudioIntelligenceEvents** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

int EventsFace::registerCallback(IMobilePresenceEventsCallback* sink) { return RegisterSink(m_device.presenceSinks, sink); }
int EventsFace::unregisterCallback(IMobilePresenceEventsCallback* sink) { return UnregisterSink(m_device.presenceSinks, sink); }
int EventsFace::registerCallback(IAudioIntelligenceEventsCallback* sink) { return RegisterSink(m_device.audioSinks, sink); }
int EventsFace::unregisterCallback(IAudioIntelligenceEventsCallback* sink) { return UnregisterSink(m_device.audioSinks, sink); }

bool EventsFace::getMOCEvents(IMOCEvents** out) {
  if (out == nullptr) return false;
  ModelLock lock(ModelMutex());
  *out = m_device.moc.feature ? &m_device.Moc() : nullptr;
  return *out != nullptr;
}

// Needs the display as well as the feature, so a device can offer getMOCEvents and still refuse
// this one.
bool EventsFace::getMOCEventsExt(IMOCEventsExt** out) {
  if (out == nullptr) return false;
  ModelLock lock(ModelMutex());
  *out = m_device.moc.feature && m_device.moc.display ? &m_device.Moc() : nullptr;
  return *out != nullptr;
}

// ---- ListenerFace ----

int ListenerFace::ring(bool ring) {
  ModelLock lock(ModelMutex());
  // The attempt is journalled even if the device turns out to be detached; only the ringing flag
  // depends on that check.
  JournalAdd("ring " + PathText(m_device) + " " + OnOff(ring));
  if (!m_device.attached) return kTrilloNotAvailable;
  m_device.ringing = ring;
  return kTrilloOk;
}

int ListenerFace::getAudioState(int* state) {
  if (state == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  *state = m_device.audioState;
  return kTrilloOk;
}

int ListenerFace::setAudioState(int state) {
  ModelLock lock(ModelMutex());
  JournalAdd("audio-state " + PathText(m_device) + " " + std::to_string(state));
  // The range is tested before attachment, so state 9 on a detached device gives
  // kTrilloNotSupported, while state 3 there gives kTrilloNotAvailable.
  if (state < 0 || state > 6) return kTrilloNotSupported;
  if (!m_device.attached) return kTrilloNotAvailable;
  m_device.audioState = state;
  return kTrilloOk;
}

int ListenerFace::registerCallback(IDeviceListenerCallback* sink) { return RegisterSink(m_device.listenerSinks, sink); }

int ListenerFace::unregisterCallback(IDeviceListenerCallback* sink) {
  return UnregisterSink(m_device.listenerSinks, sink);
}

bool ListenerFace::getDeviceStatus(IDeviceStatus** out) {
  if (out == nullptr) return false;
  *out = this;
  return true;
}

bool ListenerFace::getSoftphonePresence(ISoftphonePresence** out) {
  if (out == nullptr) return false;
  *out = &m_device.Moc();
  return true;
}

int ListenerFace::getHoldState(int line, bool* held) {
  if (held == nullptr || line < 0 || line > 3) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  if (!m_device.moc.lineHold) return kTrilloNotSupported;
  *held = line == 1 && m_device.moc.lineHeld;
  return kTrilloOk;
}

// The entry is checked because it indexes the status array directly. The value is stored as given,
// and the device need not be attached.
int ListenerFace::setStatus(int entry, int value) {
  if (entry < 0 || entry >= DeviceStatus_EntryCount) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  JournalAdd("device-status " + PathText(m_device) + " " + std::to_string(entry) + " " + std::to_string(value));
  m_device.status[static_cast<std::size_t>(entry)] = value;
  return kTrilloOk;
}

int ListenerFace::getStatus(int entry, int* value) {
  if (entry < 0 || entry >= DeviceStatus_EntryCount || value == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  *value = m_device.status[static_cast<std::size_t>(entry)];
  return kTrilloOk;
}

// ---- ExtFace ----

int ExtFace::getConnectedDevices(IConnectedDeviceList** list) {
  if (list == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  std::vector<ConnectedInfo*> items;
  if (m_device.Connected() != nullptr) {
    items.push_back(new ConnectedInfo(m_device.shared_from_this(), m_device.connectedHeadset));
  }
  *list = new ConnectedList(std::move(items));
  return kTrilloOk;
}

int ExtFace::getConnectedDevice(IConnectedDeviceRef* reference, IConnectedDeviceInfo** info) {
  if (info == nullptr) return kTrilloInvalidArgument;
  *info = nullptr;
  auto* ref = dynamic_cast<ConnectedRef*>(reference);
  // A reference made for another device is an invalid argument, even if its headset id also exists
  // here.
  if (ref == nullptr || &ref->Adapter() != &m_device) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  // A record is enough, so a headset that is known but not connected now can still be looked up,
  // unlike in getConnectedDevices.
  if (m_device.headsets.count(ref->HeadsetId()) == 0) return kTrilloNotAvailable;
  *info = new ConnectedInfo(m_device.shared_from_this(), ref->HeadsetId());
  return kTrilloOk;
}

int ExtFace::registerConnectedDeviceCallback(IConnectedDeviceCallback* sink) {
  return RegisterSink(m_device.connectedSinks, sink);
}

int ExtFace::unregisterConnectedDeviceCallback(IConnectedDeviceCallback* sink) {
  return UnregisterSink(m_device.connectedSinks, sink);
}

// Posts the connected notice again for the current headset, so a sink registered after the headset
// arrived can learn of it. With none connected nothing is posted and the call still succeeds.
int ExtFace::queryConnectedDevices() {
  ModelLock lock(ModelMutex());
  if (m_device.Connected() != nullptr) PostConnected(m_device.shared_from_this(), m_device.connectedHeadset, true);
  return kTrilloOk;
}

// ---- ProviderFace ----

IDeviceBaseExt* ProviderFace::getDeviceBaseExt(IDevice* device, int kind) {
  // The device has to be this provider's own and a base, and the kind 0 or 1; both kinds lead to
  // the same extension face.
  if (device != &m_device || (kind != 0 && kind != 1) || !m_device.IsBase()) return nullptr;
  return &m_device.Ext();
}

// ---- World ----

DevicePtr World::Find(const std::u16string& devicePath) const {
  // An empty path means no device, so it must not match an entry whose own path happens to be
  // empty.
  if (devicePath.empty()) return nullptr;
  for (const auto& device : devices) {
    if (device->path == devicePath) return device;
  }
  return nullptr;
}

// The comparison is exact, so the caller passes the name in lower case, in the form the process
// table holds.
bool World::IsRunning(const std::u16string& lowerName) const {
  return std::any_of(processes.begin(), processes.end(),
                     [&](const auto& process) { return process.second == lowerName; });
}

World& TheWorld() {
  // Created on first use, which the language makes thread-safe, and deliberately not deleted: no
  // destructor runs at exit, so code still running then can keep using the world.
  static World* world = new World;
  return *world;
}

}  // namespace TrilloSim
