/*
 * Carries update operations to a headset, over its own USB connection or through the Bluetooth
 * adapter it is connected to. MakeOtaOperations picks the class from the product id in the path;
 * Prepare must then succeed before forwarded calls reach the device, and Release undoes it.
 * Results are integers with 0 for success, and 1 where a device or interface is missing. Device
 * reports arrive by callback and leave a write error's offset in shared NAK state, read with
 * GetNAKOffset and reset with ClearNAK. The Bluetooth class also shares the connected headset
 * between callbacks and callers, under m_connectedLock.
 */
#include "ota/OtaOperations.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "firmware/DevicePath.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Products.h"
#include "ota/SdrPacket.h"
#include "platform/Clock.h"

namespace Velmora::Dfu {

namespace {

constexpr int kOtaUsagePage = 0xFFA2;
constexpr int kOtaUsage = 0xBE;
constexpr int kSerialCapacity = 512;
constexpr int kVersionCapacity = 256;
// The runtime's firmware-version kinds the two classes ask for.
constexpr int kUsbVersionKind = 2;
constexpr int kBluetoothVersionKind = 3;
// How often the wait for a connected headset looks whether it is to stop.
constexpr auto kStopLookMs = std::chrono::milliseconds(100);

void LogLine(int level, const std::string& text, const char* function) {
  if (level <= kLogError) {
    LogError(text.c_str(), function, kLogExtra);
  } else {
    LogInfo(text.c_str(), function, kLogExtra);
  }
}

// A headset behind an adapter is checked against the same USB product group that marks a headset
// on its own cable.
bool AcceptedHeadset(OtaFamily family, int productId) {
  return IsInProductGroup(family == OtaFamily::Vesk ? ProductGroup::VeskUsb : ProductGroup::ZylUsb, productId);
}

}  // namespace

// A Zyl adapter counts as a USB target only if the configured product is an adapter too, that is,
// when the adapter itself is to be updated. With a headset configured, the same adapter path gives
// false and leads to the Bluetooth class.
bool IsUsbOtaDevice(OtaFamily family, int productId, int configuredProductId) {
  if (family == OtaFamily::Vesk) return IsInProductGroup(ProductGroup::VeskUsb, productId);
  if (IsInProductGroup(ProductGroup::ZylUsb, productId)) return true;
  return IsInProductGroup(ProductGroup::ZylAdapters, productId) &&
         IsInProductGroup(ProductGroup::ZylAdapters, configuredProductId);
}

// The choice rests on the path and the configured product alone; no device is opened until Prepare
// is called on the result.
std::unique_ptr<IOTADFUOperations> MakeOtaOperations(OtaFamily family, IDeviceManager* manager,
                                                     const std::u16string& devicePath, int configuredProductId) {
  const int productId = IdsOfDevicePath(devicePath).productId;
  // Both handlers name the Vesk family in these lines.
  if (IsUsbOtaDevice(family, productId, configuredProductId)) {
    LogInfo("Searching for USB connected Vesk device", VLM_FUNC, kLogExtra);
    if (family == OtaFamily::Vesk) return std::make_unique<USBVeskFTOperations>(manager);
    return std::make_unique<USBZylFTOperations>(manager);
  }
  LogInfo("Searching for BT connected Vesk device", VLM_FUNC, kLogExtra);
  if (family == OtaFamily::Vesk) return std::make_unique<BTVeskFTOperations>(manager);
  return std::make_unique<BTZylFTOperations>(manager);
}

// ---- FTOperationsBase ----

FTOperationsBase::FTOperationsBase(OtaFamily family, IDeviceManager* manager, const char* className)
    : m_family(family), m_manager(manager), m_className(className) {}

// The joined string is a temporary that ends with this statement, so the name is interned to give
// tracers and log calls a pointer they can keep using.
const char* FTOperationsBase::Name(const char* operation) const {
  return InternLogName(m_className + "::" + operation);
}

// Returns 0 when the report id cannot be found, whichever step failed. The report is created for
// this one question and released again here.
std::uint8_t FTOperationsBase::FindInputReportId(IDevice* device) {
  IDeviceAttributes* attributes = nullptr;
  if (device->getDeviceAttributes(&attributes) != 0 || attributes == nullptr) return 0;
  IHidReport* report = attributes->createReport(HidReport_Input);
  if (report == nullptr) return 0;
  std::uint8_t id = 0;
  if (report->getReportId(kOtaUsagePage, kOtaUsage, &id) != 0) id = 0;
  report->release();
  return id;
}

ISettingsObject* FTOperationsBase::SettingsOf(IDevice* device) {
  IHostCommand* hostCommand = nullptr;
  if (device == nullptr || device->getHostCommand(&hostCommand) != 0 || hostCommand == nullptr) return nullptr;
  IHostCommandInterfaces* accessor = hostCommand->getInterfaces();
  // A dynamic_cast of a null pointer gives null, so a missing accessor needs no test of its own.
  auto* face = dynamic_cast<IHostSettings*>(accessor);
  return face != nullptr ? face->getSettings() : nullptr;
}

// The version is written only on success. An error code from the device is passed on as it is,
// while a missing capability, an exception or unusable text gives 1.
int FTOperationsBase::ReadFirmwareVersion(IDevice* device, int kind, int& version) {
  if (device == nullptr || !device->hasCapability(kDeviceCapability_OtaFirmwareVersion)) return 1;
  char16_t text[kVersionCapacity] = {};
  try {
    DeviceDecorator decorator(device);
    const int answer = decorator.getHostCommand()->getFirmwareVersion(kind, text, kVersionCapacity);
    if (answer != 0) return answer;
  } catch (const DevMgrExc& error) {
    LogError(error.what(), Name("GetFirmwareVersion"), kLogExtra);
    return 1;
  }
  text[kVersionCapacity - 1] = 0;
  std::string digits;
  for (const char16_t* unit = text; *unit != 0; ++unit) {
    // Only plain decimal digits are accepted, so "1.2" fails. At most nine are taken, because
    // 999999999 still fits an int and std::stoi then cannot overflow.
    if (*unit < u'0' || *unit > u'9' || digits.size() >= 9) return 1;
    digits += static_cast<char>(*unit);
  }
  if (digits.empty()) return 1;
  version = std::stoi(digits);
  return 0;
}

// Returns 4 and leaves the offset alone when no write error is pending. Reading does not clear the
// state, so the caller has to call ClearNAK before a new offset can be recorded.
int FTOperationsBase::GetNAKOffset(std::uint32_t& offset) {
  FunctionTracer trace(Name("GetNAKOffset"));
  std::lock_guard<std::mutex> lock(m_nakLock);
  if (!m_nakPending) return 4;
  offset = m_nakOffset;
  return 0;
}

// Until this is called, further write errors are logged but their offsets are not stored.
int FTOperationsBase::ClearNAK() {
  FunctionTracer trace(Name("ClearNAK"));
  std::lock_guard<std::mutex> lock(m_nakLock);
  m_nakPending = false;
  return 0;
}

// Accepts a report whose first byte is the input report id and whose next two are both 1; the rest
// is unpacked as a packet. Kind 3 is looked at, with the code in element 0 and, for a write error,
// the offset in element 2. Everything else is ignored with 0.
int FTOperationsBase::onDataReceived(const DeviceDataReport& report) {
  FunctionTracer trace(Name("onDataReceived"));
  // The record's own count is not trusted beyond the bytes it can hold, and a report too short
  // for its three leading bytes carries nothing.
  const int length = std::min<int>(report.length, static_cast<int>(sizeof report.data));
  if (length < 4) return 0;
  if (report.data[0] != m_inputReportId || report.data[1] != 1 || report.data[2] != 1) return 0;
  ByteQueue queue(report.data + 3, report.data + length);
  SDRPacket packet;
  packet.deserialize(queue);
  if (packet.kind() != 3) return 0;
  const std::uint16_t id = elementAsU16(packet.element(0));
  if (id == kSdrWriteErrorNak || id == kSdrWriteErrorNakAlt) {
    const std::uint32_t offset = elementAsU32(packet.element(2));
    LogLine(kLogError,
            "Write error NAK received. NAK code = " + std::to_string(id) + " offset = " + std::to_string(offset),
            Name("onDataReceived"));
    std::lock_guard<std::mutex> lock(m_nakLock);
    // The first offset reported since the last ClearNAK wins. If errors come for 1020 and then
    // 1122, GetNAKOffset gives 1020.
    if (!m_nakPending) {
      m_nakPending = true;
      m_nakOffset = offset;
    }
  } else if ((id & kSdrNakBit) != 0) {
    // Other NAK codes are logged without setting the pending state, so GetNAKOffset does not
    // report them.
    LogLine(kLogInfo, "NAK is received. Nak code is: " + std::to_string(id), Name("onDataReceived"));
  }
  return 0;
}

// ---- USB ----

USBFTOperations::~USBFTOperations() {
  FunctionTracer trace(Name(("~" + m_className).c_str()));
  // This also gives back a device that a Prepare obtained before failing at a later step.
  Release();
}

// Starts with Release, so it may be called again on the same object. When a step after getDevice
// fails, the device stays in m_device until the next Release. The timeout has no use here, as
// there is no headset to wait for.
int USBFTOperations::Prepare(const std::u16string& devicePath, int) {
  FunctionTracer trace(Name("Prepare"));
  Release();
  IDevice* device = nullptr;
  if (m_manager == nullptr || m_manager->getDevice(devicePath.c_str(), &device) != 0 || device == nullptr) return 1;
  m_device = device;
  m_inputReportId = FindInputReportId(device);
  if (!device->isAttached()) device->open();
  IHostCommand* hostCommand = nullptr;
  if (device->getHostCommand(&hostCommand) != 0 || hostCommand == nullptr) return 1;
  IHostCommandInterfaces* accessor = hostCommand->getInterfaces();
  if (accessor == nullptr) return 1;
  m_settings = dynamic_cast<IHostSettings*>(accessor);
  if (m_settings == nullptr) return 1;
  // Registered last, when the report id that onDataReceived compares with is already set.
  device->registerCallback(this);
  return 0;
}

int USBFTOperations::Release() {
  FunctionTracer trace(Name("Release"));
  if (m_device != nullptr) {
    if (m_device->isAttached()) m_device->close();
    // The callback is unregistered while the reference is still held; after release the device may
    // no longer exist.
    m_device->unregisterCallback(this);
    m_device->release();
  }
  m_device = nullptr;
  m_settings = nullptr;
  return 0;
}

ISettingsOperations* USBFTOperations::Operations() {
  // The settings object is fetched anew for each call, and is null before a successful Prepare.
  ISettingsObject* settings = m_settings != nullptr ? m_settings->getSettings() : nullptr;
  return settings;
}

// Gives the same settings object as Operations, seen through its file interface, which the
// Zyl-only calls use.
ISettingsFileFace* USBFTOperations::OwnFace() {
  ISettingsObject* settings = m_settings != nullptr ? m_settings->getSettings() : nullptr;
  return settings;
}

// Expands to a whole function body, with a local variable and a return, so it can stand once per
// method and nothing after it would run. Without a settings object the method answers 1.
#define VLM_USB_FORWARD(call)                  \
  ISettingsOperations* operations = Operations(); \
  return operations != nullptr ? operations->call : 1
// The family is tested first, so a Vesk object answers kTrilloNotSupported whether or not it is
// prepared.
#define VLM_USB_OWN_FORWARD(call)                                   \
  if (!IsZyl()) return kTrilloNotSupported;                         \
  ISettingsFileFace* own = OwnFace();                               \
  return own != nullptr ? own->call : 1

int USBFTOperations::QueryRebootTime(const int& rebootType, std::uint16_t& time) {
  VLM_USB_FORWARD(queryRebootTime(rebootType, time));
}
int USBFTOperations::Reboot(const int& rebootType) { VLM_USB_FORWARD(reboot(rebootType)); }
int USBFTOperations::QueryUpdateReady(bool& ready) { VLM_USB_FORWARD(queryUpdateReady(ready)); }
int USBFTOperations::RemovePartition(const std::uint16_t& partition) { VLM_USB_FORWARD(removePartition(partition)); }
int USBFTOperations::GetPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version,
                                      std::uint16_t& number) {
  VLM_USB_FORWARD(getPartitionInfo(index, contentId, version, number));
}
int USBFTOperations::SetTargetPartition(const std::uint16_t& partition) {
  VLM_USB_FORWARD(setTargetPartition(partition));
}
int USBFTOperations::QueryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version) {
  VLM_USB_FORWARD(queryStackVersion(kind, build, version));
}
// The runtime's operation number depends on the route: 104 here, 99 in the Bluetooth class.
int USBFTOperations::ForwardedOperation10(std::uint32_t& value) { VLM_USB_FORWARD(operation104(value)); }
int USBFTOperations::MountPartition(const std::uint16_t& partition, const int& language, const std::uint16_t& version) {
  VLM_USB_FORWARD(mountPartition(partition, language, version));
}
int USBFTOperations::SetLanguage(int language) { VLM_USB_FORWARD(setLanguage(language)); }
int USBFTOperations::QueryLanguage(std::uint16_t& language) { VLM_USB_FORWARD(queryLanguage(language)); }
int USBFTOperations::OpenFile(const char* name, int mode, int flags, std::uint32_t& handle) {
  VLM_USB_FORWARD(openFile(name, mode, flags, handle));
}
int USBFTOperations::OpenFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) {
  VLM_USB_OWN_FORWARD(openFileForWrite(name, mode, size, handle));
}
int USBFTOperations::OpenFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) {
  VLM_USB_OWN_FORWARD(openFileForRead(name, mode, size, handle));
}
int USBFTOperations::WriteWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data,
                                  std::uint32_t length) {
  VLM_USB_FORWARD(writeWithAck(handle, offset, data, length));
}
int USBFTOperations::WriteBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data,
                                       std::uint32_t length) {
  VLM_USB_OWN_FORWARD(writeBlockWithAck(size, offset, data, length));
}
int USBFTOperations::GetChecksum(std::uint32_t handle, std::uint32_t& checksum) {
  VLM_USB_FORWARD(getChecksum(handle, checksum));
}
int USBFTOperations::WriteNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data,
                                std::uint32_t length) {
  VLM_USB_FORWARD(writeNoAck(handle, offset, data, length));
}
int USBFTOperations::ForwardedOperation18(std::uint32_t& value) { VLM_USB_FORWARD(operation97(value)); }
int USBFTOperations::CloseTransfer(std::uint32_t size) { VLM_USB_OWN_FORWARD(closeTransfer(size)); }
int USBFTOperations::CloseFile(std::uint32_t handle, std::uint32_t crc) { VLM_USB_FORWARD(closeFile(handle, crc)); }
// The family test is written out because this call goes through Operations and not through the
// file interface that VLM_USB_OWN_FORWARD uses.
int USBFTOperations::EnableSetIdWrite(bool enable) {
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_USB_FORWARD(enableSetIdWrite(enable));
}
int USBFTOperations::WriteSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth) {
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_USB_FORWARD(writeSetId(first, second, third, fourth));
}

#undef VLM_USB_FORWARD
#undef VLM_USB_OWN_FORWARD

int USBFTOperations::GetFirmwareVersion(int& version) {
  return ReadFirmwareVersion(m_device, kUsbVersionKind, version);
}

// The serial is the device's own text, unlike the Bluetooth class, which builds hex digits from
// bytes. On failure the caller's string is unchanged.
int USBFTOperations::GetSerialNumber(std::u16string& serial) {
  FunctionTracer trace(Name("GetSerialNumber"));
  if (m_device == nullptr) return 1;
  char16_t text[kSerialCapacity] = {};
  if (m_device->getSerialNumber(text, kSerialCapacity) != 0) return 1;
  text[kSerialCapacity - 1] = 0;
  serial = text;
  return 0;
}

// Succeeds without touching the device, so a caller can set and clear the lock the same way on
// either route.
int USBFTOperations::SetSingleRemoteLock(const bool&) {
  FunctionTracer trace(Name("SetSingleRemoteLock"));
  return 0;
}

// The reference is not written even when the answer is 0, so a caller should give it a value
// beforehand.
int USBFTOperations::GetConnectedProductId(int&) { return IsZyl() ? 0 : kTrilloNotSupported; }

// ---- Bluetooth ----

BTFTOperations::~BTFTOperations() {
  FunctionTracer trace(Name(("~" + m_className).c_str()));
  Release();
}

// Opens the adapter, asks it for connected headsets and waits up to timeoutMs for onConnected to
// supply one of the right family. The remote settings of that headset then carry the forwarded
// calls. A failure leaves what was obtained so far to the next Release.
int BTFTOperations::Prepare(const std::u16string& devicePath, int timeoutMs) {
  FunctionTracer trace(Name("Prepare"));
  Release();
  IDevice* adapter = nullptr;
  if (m_manager == nullptr || m_manager->getDevice(devicePath.c_str(), &adapter) != 0 || adapter == nullptr) return 1;
  m_device = adapter;
  m_inputReportId = FindInputReportId(adapter);
  if (!adapter->isAttached()) adapter->open();
  adapter->registerCallback(this);
  m_ext = dynamic_cast<IDeviceExt*>(m_manager->getDeviceBaseExt(adapter, 1));
  if (m_ext != nullptr) {
    m_ext->registerConnectedDeviceCallback(this);
    // This runtime reports a headset that is already connected only when asked.
    m_ext->queryConnectedDevices();
    m_ext->release();
  }
  // The lock is taken only after the query, since onConnected needs it and may run during that
  // call. A headset reported before this point is not missed, because the loop tests m_connected
  // before it waits.
  std::unique_lock<std::mutex> lock(m_connectedLock);
  const auto stopped = [this] { return m_stopped != nullptr && m_stopped(); };
  // A negative timeout counts as zero, in which case only a headset already reported is accepted.
  const Platform::Clock::time_point end = Platform::Clock::Deadline(std::chrono::milliseconds(std::max(timeoutMs, 0)));
  // In slices, so that a stop is seen soon whatever the clock does.
  while (!m_connected && !stopped() && Platform::Clock::now() < end) {
    // A stop request does not signal the condition, so each wait lasts at most 100 ms before the
    // test is repeated. A timeout of 250 ms is waited out in slices ending at about 100, 200 and
    // 250 ms.
    Platform::Clock::WaitUntil(lock, m_connectedSignal, std::min(end, Platform::Clock::Deadline(kStopLookMs)),
                               [&] { return m_connected || stopped(); });
  }
  if (!m_connected) {
    LogError(stopped() ? "The wait for a connected device was stopped." : "No connected device found", Name("Prepare"),
             kLogExtra);
    return 1;
  }
  if (m_connectedDevice == nullptr) {
    LogError("Connected device pointer is nullptr. This should not happen.", Name("Prepare"), kLogExtra);
    return 1;
  }
  // The lock is still held, so onConnected cannot replace the headset while its settings are being
  // fetched.
  const int answer = m_connectedDevice->getRemoteSettings(&m_remote);
  // This is a second view of m_remote and holds no reference of its own; Release gives back
  // m_remote and merely clears this one.
  if (answer == 0 && m_remote != nullptr) m_remoteOta = dynamic_cast<IRemoteOtaSettings*>(m_remote);
  return answer;
}

// Gives back the remote settings first, then the callbacks and the adapter, and the headset last.
// The stop test is kept, so it still applies if Prepare is called again.
int BTFTOperations::Release() {
  FunctionTracer trace(Name("Release"));
  if (m_remote != nullptr) m_remote->release();
  m_remote = nullptr;
  m_remoteOta = nullptr;
  if (m_ext != nullptr) m_ext->unregisterConnectedDeviceCallback(this);
  m_ext = nullptr;
  if (m_device != nullptr) {
    if (m_device->isAttached()) m_device->close();
    m_device->unregisterCallback(this);
    m_device->release();
  }
  m_device = nullptr;
  // Taken only after the callbacks are unregistered, as a callback still running needs the same
  // lock to finish.
  std::lock_guard<std::mutex> lock(m_connectedLock);
  if (m_connectedDevice != nullptr) m_connectedDevice->release();
  m_connectedDevice = nullptr;
  m_connected = false;
  return 0;
}

// Looks up the headset through the adapter that reported it and takes over its reference, which is
// released when another headset replaces it or in Release.
void BTFTOperations::onConnected(IConnectedDeviceRef** reference) {
  FunctionTracer trace(Name("onConnected"));
  std::lock_guard<std::mutex> lock(m_connectedLock);
  IDevice* reporter = reference != nullptr && *reference != nullptr ? (*reference)->getParentDevice() : nullptr;
  if (reporter == nullptr || m_manager == nullptr) return;
  auto* ext = dynamic_cast<IDeviceExt*>(m_manager->getDeviceBaseExt(reporter, 0));
  if (ext == nullptr) return;
  IConnectedDeviceInfo* headset = nullptr;
  if (ext->getConnectedDevice(*reference, &headset) != 0 || headset == nullptr) return;
  const int productId = headset->getProductId();
  // A headset of the wrong family is given back without ending the wait in Prepare, so a fitting
  // one can still arrive before the timeout.
  if (!AcceptedHeadset(m_family, productId)) {
    LogError(IsZyl() ? "Some other device is attached to dongle but it is not a Zyl platform device"
                     : "Somethnig is attached to dongle but it is not Vesk device.",
             Name("onConnected"), kLogExtra);
    headset->release();
    return;
  }
  if (m_connectedDevice != nullptr) m_connectedDevice->release();
  m_connectedDevice = headset;
  m_connected = true;
  // Wakes the wait in Prepare at once, without letting its current slice run out.
  m_connectedSignal.notify_all();
}

void BTFTOperations::onDisconnected(IConnectedDeviceRef**) {
  FunctionTracer trace(Name("onDisconnected"));
  std::lock_guard<std::mutex> lock(m_connectedLock);
  // Only the flag is cleared. The headset object stays until Release or a replacement, so its
  // serial number can still be asked for while writes are refused.
  m_connected = false;
}

// Has to be set before Prepare to cover its wait. The test is called with m_connectedLock held, so
// it must not call methods of this object that take that lock.
void BTFTOperations::StopWaitsWhen(std::function<bool()> stopped) {
  std::lock_guard<std::mutex> lock(m_connectedLock);
  m_stopped = std::move(stopped);
}

// The answer is a snapshot; the headset may disconnect right after the lock is released.
bool BTFTOperations::Connected() {
  std::lock_guard<std::mutex> lock(m_connectedLock);
  return m_connected;
}

// Needs the remote interface obtained by Prepare and answers 1 without it. It does not look at the
// connection flag, so such a call is still passed on after onDisconnected.
#define VLM_BT_FORWARD(call) return m_remoteOta != nullptr ? m_remoteOta->call : 1
// Data writes also require a live connection, so a dropped headset ends a transfer with 1 without
// a call into the runtime for each remaining block.
#define VLM_BT_WRITE(call)      \
  if (!Connected()) return 1; \
  VLM_BT_FORWARD(call)

int BTFTOperations::QueryRebootTime(const int& rebootType, std::uint16_t& time) {
  VLM_BT_FORWARD(queryRebootTime(rebootType, time));
}
int BTFTOperations::Reboot(const int& rebootType) { VLM_BT_FORWARD(reboot(rebootType)); }
int BTFTOperations::QueryUpdateReady(bool& ready) { VLM_BT_FORWARD(queryUpdateReady(ready)); }
int BTFTOperations::RemovePartition(const std::uint16_t& partition) { VLM_BT_FORWARD(removePartition(partition)); }
int BTFTOperations::GetPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version,
                                     std::uint16_t& number) {
  VLM_BT_FORWARD(getPartitionInfo(index, contentId, version, number));
}
int BTFTOperations::SetTargetPartition(const std::uint16_t& partition) {
  VLM_BT_FORWARD(setTargetPartition(partition));
}
int BTFTOperations::QueryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version) {
  VLM_BT_FORWARD(queryStackVersion(kind, build, version));
}
int BTFTOperations::ForwardedOperation10(std::uint32_t& value) { VLM_BT_FORWARD(operation99(value)); }
int BTFTOperations::MountPartition(const std::uint16_t& partition, const int& language, const std::uint16_t& version) {
  VLM_BT_FORWARD(mountPartition(partition, language, version));
}
int BTFTOperations::SetLanguage(int language) { VLM_BT_FORWARD(setLanguage(language)); }
int BTFTOperations::QueryLanguage(std::uint16_t& language) { VLM_BT_FORWARD(queryLanguage(language)); }
int BTFTOperations::OpenFile(const char* name, int mode, int flags, std::uint32_t& handle) {
  VLM_BT_FORWARD(openFile(name, mode, flags, handle));
}
int BTFTOperations::OpenFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) {
  // Tested before the forward, so a Vesk object reports an unsupported operation and not a missing
  // connection.
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_BT_FORWARD(openFileForWrite(name, mode, size, handle));
}
int BTFTOperations::OpenFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) {
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_BT_FORWARD(openFileForRead(name, mode, size, handle));
}
int BTFTOperations::WriteWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data,
                                 std::uint32_t length) {
  VLM_BT_WRITE(writeWithAck(handle, offset, data, length));
}
int BTFTOperations::WriteBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data,
                                      std::uint32_t length) {
  // The family answer comes ahead of the connection test inside VLM_BT_WRITE.
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_BT_WRITE(writeBlockWithAck(size, offset, data, length));
}
int BTFTOperations::GetChecksum(std::uint32_t handle, std::uint32_t& checksum) {
  VLM_BT_FORWARD(getChecksum(handle, checksum));
}
int BTFTOperations::WriteNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data,
                               std::uint32_t length) {
  VLM_BT_WRITE(writeNoAck(handle, offset, data, length));
}
// As with operation 10, the number differs by route: 107 here, 97 over USB.
int BTFTOperations::ForwardedOperation18(std::uint32_t& value) { VLM_BT_FORWARD(operation107(value)); }
int BTFTOperations::CloseTransfer(std::uint32_t size) {
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_BT_FORWARD(closeTransfer(size));
}
int BTFTOperations::CloseFile(std::uint32_t handle, std::uint32_t crc) { VLM_BT_FORWARD(closeFile(handle, crc)); }
int BTFTOperations::EnableSetIdWrite(bool enable) {
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_BT_FORWARD(enableSetIdWrite(enable));
}
int BTFTOperations::WriteSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth) {
  if (!IsZyl()) return kTrilloNotSupported;
  VLM_BT_FORWARD(writeSetId(first, second, third, fourth));
}

#undef VLM_BT_FORWARD
#undef VLM_BT_WRITE

int BTFTOperations::GetFirmwareVersion(int& version) {
  // The question goes to m_device, which is the adapter, with the Bluetooth version kind.
  return ReadFirmwareVersion(m_device, kBluetoothVersionKind, version);
}

int BTFTOperations::GetSerialNumber(std::u16string& serial) {
  FunctionTracer trace(Name("GetSerialNumber"));
  std::uint8_t bytes[16] = {};
  {
    // The lock covers just the use of the headset pointer; the formatting below works on the local
    // copy.
    std::lock_guard<std::mutex> lock(m_connectedLock);
    if (m_connectedDevice == nullptr || m_connectedDevice->getSerialNumber(bytes, 16) != 0) return 1;
  }
  static const char16_t kDigits[] = u"0123456789abcdef";
  serial.clear();
  // Each byte gives two lowercase digits with leading zeros kept, so 0x0A becomes "0a" and the
  // serial has 32 characters.
  for (std::uint8_t byte : bytes) {
    serial += kDigits[byte >> 4];
    serial += kDigits[byte & 15];
  }
  return 0;
}

int BTFTOperations::SetSingleRemoteLock(const bool& lock) {
  FunctionTracer trace(Name("SetSingleRemoteLock"));
  // The lock is set through the adapter's own settings, not through the remote settings of the
  // headset.
  ISettingsOperations* operations = SettingsOf(m_device);
  return operations != nullptr ? operations->setSingleRemoteLock(lock) : 1;
}

int BTFTOperations::GetConnectedProductId(int& productId) {
  if (!IsZyl()) return kTrilloNotSupported;
  // Held while the id is read, so that onConnected cannot release the headset in the middle of the
  // call.
  std::lock_guard<std::mutex> lock(m_connectedLock);
  if (m_connectedDevice == nullptr) return 1;
  productId = m_connectedDevice->getProductId();
  return 0;
}

}  // namespace Velmora::Dfu
