// Which devices are connected, which one the tray presents (the primary device), and how the
// tray registers with them; the headset connected through the primary base; suspend and resume.
#include <algorithm>
#include <sstream>

#include "TrayInternal.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "tray/SysTrayMenu.h"

using namespace Velmora::Platform;
using TrayInternal::FieldText;
using TrayInternal::Holding;
using TrayInternal::InSet;
using Velmora::ProductSet;

namespace {

constexpr int kPathUnits = 1024;
constexpr int kNameUnits = 256;
constexpr int kRunModeMassUpdate = 2;

// Takes over one reference the caller already holds; the deleter gives it back through release()
// rather than delete.
std::shared_ptr<IDevice> Owned(IDevice* device) {
  return std::shared_ptr<IDevice>(device, [](IDevice* held) { held->release(); });
}

// Folds only A to Z, without regard to locale: "USB" becomes "usb", and other letters stay as they
// are.
std::u16string Lower(std::u16string text) {
  for (char16_t& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return text;
}

// Two success conventions meet here: getDeviceEvents reports success with 0, getDeviceEventsExt
// with true. Any step that fails gives null, so callers need a single test.
IDeviceEventsExt* EventsExt(IDevice* device) {
  IDeviceEvents* events = nullptr;
  if (device->getDeviceEvents(&events) != 0 || events == nullptr) return nullptr;
  IDeviceEventsInterfaces* interfaces = events->getInterfaces();
  IDeviceEventsExt* ext = nullptr;
  if (interfaces == nullptr || !interfaces->getDeviceEventsExt(&ext)) return nullptr;
  return ext;
}

IDeviceListener* Listener(IDevice* device) {
  IDeviceListener* listener = nullptr;
  return device->getDeviceListener(&listener) == 0 ? listener : nullptr;
}

}  // namespace

// Copies at most 127 units and puts the terminating zero behind them, so a path of 200 units is
// cut to its first 127.
DeviceStateEventArgs SysTrayMenu::makeDeviceStateEventArgs(int state, const std::u16string& path) {
  DeviceStateEventArgs args{};
  args.state = state;
  const std::size_t units = std::min<std::size_t>(path.size(), 127);
  std::copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(units), args.devicePath);
  args.devicePath[units] = 0;
  return args;
}

IDeviceExt* SysTrayMenu::BaseExtension(IDevice* device) {
  if (device == nullptr) return nullptr;
  IDeviceExtensionProvider* provider = device->getExtensionProvider();
  if (provider == nullptr) return nullptr;
  // The dynamic_cast gives null both for a null extension and for one of another type, so callers
  // can treat null as "not a base".
  return dynamic_cast<IDeviceExt*>(provider->getDeviceBaseExt(device, 0));
}

// The caller must hold m_deviceLock, as the map is walked here without it. The pointer is only
// compared, never followed, so a device that has since gone may be asked about.
bool SysTrayMenu::IsValid(IDevice* device) {
  if (device == nullptr) return false;
  return std::any_of(m_attachedDevices.begin(), m_attachedDevices.end(),
                     [device](const auto& entry) { return entry.second.second.get() == device; });
}

// Returns a shared reference, so the device stays alive for the caller even if its map entry is
// erased after the lock is released.
SysTrayMenu::DevicePtr SysTrayMenu::AttachedDevice(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  const auto found = m_attachedDevices.find(path);
  return found != m_attachedDevices.end() ? found->second.second : nullptr;
}

bool SysTrayMenu::hasPrimaryDevice() {
  DevicePtr primary;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // The copied reference keeps the device alive while it is asked for its host command outside
    // the lock.
    if (m_primaryDevice != nullptr && IsValid(m_primaryDevice.get())) primary = m_primaryDevice;
  }
  IHostCommand* hostCommand = nullptr;
  return primary != nullptr && primary->getHostCommand(&hostCommand) == 0 && hostCommand != nullptr;
}

// The returned pointer belongs to the device, so the caller must hold on to keeper while using it.
// No lock is taken here, although other methods change m_primaryDevice under m_deviceLock.
IHostCommandExt* SysTrayMenu::getHostCommandExt(DevicePtr& keeper) {
  keeper = m_primaryDevice;
  if (m_primaryDevice == nullptr) return nullptr;
  IHostCommand* hostCommand = nullptr;
  if (m_primaryDevice->getHostCommand(&hostCommand) != 0 || hostCommand == nullptr) return nullptr;
  IHostCommandInterfaces* interfaces = hostCommand->getInterfaces();
  IHostCommandExt* ext = nullptr;
  if (interfaces == nullptr || !interfaces->getHostCommandExt(&ext)) return nullptr;
  return ext;
}

void SysTrayMenu::SendRegisterCommand(IHostCommand* hostCommand, int code) {
  if (hostCommand == nullptr) return;
  // In the mass firmware-update mode the updater owns the devices.
  IConfigurationManager* configManager = m_configManager;
  // Without a configuration manager the run mode is unknown and the command is sent.
  if (configManager == nullptr || configManager->getRunMode() != kRunModeMassUpdate) {
    hostCommand->RegisterCommand(code);
  }
}

void SysTrayMenu::AttachCallbacks(IDevice* device) {
  if (IDeviceEventsExt* ext = EventsExt(device)) ext->registerCallback(static_cast<IDeviceEventsExtCallback*>(this));
  if (IDeviceListener* listener = Listener(device)) {
    listener->registerCallback(static_cast<IDeviceListenerCallback*>(this));
  }
}

// Must be called with m_deviceLock held, and takes over the caller's reference to the device. The
// device is opened before the attach command is sent, and enters the map last; an entry already
// under this path is replaced and its reference given up.
void SysTrayMenu::AttachDeviceLocked(IDevice* device, const std::u16string& path) {
  device->open();
  IHostCommand* hostCommand = nullptr;
  if (device->getHostCommand(&hostCommand) == 0 && hostCommand != nullptr) {
    SendRegisterCommand(hostCommand, HostCommand_Attach);
  }
  AttachCallbacks(device);
  m_attachedDevices[path] = {m_nextDeviceIndex++, Owned(device)};
}

void SysTrayMenu::addBlacklistDevice(const std::u16string& path, int productId) {
  // Keyed by product id, so two devices of the same product share one entry and the later path
  // wins.
  if (InSet(ProductSet::TrayBlacklist, productId)) m_blacklistedDevices[productId] = path;
}

void SysTrayMenu::updateSystrayForBlacklistDevice(IDevice* device, bool remove) {
  if (device == nullptr) return;
  const int productId = device->getProductId();
  // Product id and path are read before the lock is taken, so it covers only the map change.
  // Unlike addBlacklistDevice, this records the product without testing the set.
  const std::u16string path = DeviceDecorator(device).getDevicePath();
  std::lock_guard<std::mutex> lock(m_deviceLock);
  if (remove) {
    m_blacklistedDevices.erase(productId);
  } else {
    m_blacklistedDevices[productId] = path;
  }
}

bool SysTrayMenu::isBlacklisted() {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  // Asks whether the primary's product was recorded as present, whereas IsPrimaryDeviceInBlackList
  // tests the fixed product set alone.
  return m_blacklistedDevices.count(m_primaryDevicePid) != 0;
}

bool SysTrayMenu::IsPrimaryDeviceInBlackList() {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  return InSet(ProductSet::TrayBlacklist, m_primaryDevicePid);
}

// State is changed under m_deviceLock; withdrawing callbacks and refreshing the tray wait until it
// is released, since UpdateSysTrayState and the runtime may need it. A removal counts only for the
// primary's path. An addition ignores the path in args and asks the session manager for the active
// device, which is why callers may pass an empty one.
bool SysTrayMenu::OnDeviceStateChanged(const DeviceStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  const std::u16string path = FieldText(args.devicePath);
  int refreshes = 0;
  PrimaryRelease released;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // Events during suspend are dropped but reported as handled; onSystemResuming looks for the
    // active device again.
    if (m_suspended) return true;
    if (args.state == DeviceState_Removed) {
      if (path == m_primaryDevicePath) {
        VLM_LOG_DEBUG("Removed Device Path: " << Velmora::ToAsciiString(path));
        // The path is cleared here because ResetPrimaryDeviceProperties leaves it alone.
        m_primaryDevicePath.clear();
        released = ResetPrimaryDeviceProperties();
        m_tray->HideBalloon();
        m_tray->SetIcon(TRAY_ICON_NO_DEVICE);
        m_wasCharging = false;
      }
    } else if (args.state == DeviceState_Added) {
      IDevice* active = nullptr;
      ISessionManager* sessionManager = m_sessionManager;
      if (sessionManager != nullptr && sessionManager->getActiveDevice(&active) == 0 && active != nullptr) {
        const auto held = Holding(active);
        // One unit longer than the size passed on and zero-filled, so the text ends in a zero even
        // if all 1024 units are written.
        char16_t buffer[kPathUnits + 1] = {};
        if (active->getDevicePath(buffer, kPathUnits) == 0) {
          // Recorded before the device is known to be attached. If it is not yet, the update below
          // changes nothing, and onDeviceAdded later recognises the device by this path.
          m_primaryDevicePath = buffer;
          VLM_LOG_DEBUG("Added Device Path: " << Velmora::ToAsciiString(m_primaryDevicePath));
          try {
            released = UpdatePrimaryDeviceInfo(m_primaryDevicePath);
          } catch (const DevMgrExc& error) {
            VLM_LOG_WARNING("The primary device could not be followed: " << error.what());
          }
          ++refreshes;
        }
      }
      ++refreshes;
    }
  }
  // Must stay outside the lock, because unregistering may wait for a callback that itself needs
  // m_deviceLock.
  FinishRelease(released);
  for (int i = 0; i < refreshes; ++i) UpdateSysTrayState(true);
  return true;
}

// Makes the attached device at path the primary one. The caller holds m_deviceLock and must pass
// the result to FinishRelease after unlocking. The path is taken by value because
// OnDeviceStateChanged passes m_primaryDevicePath itself, which changes in here.
SysTrayMenu::PrimaryRelease SysTrayMenu::UpdatePrimaryDeviceInfo(std::u16string path) {
  VLM_TRACE_SCOPE();
  PrimaryRelease released;
  const auto found = m_attachedDevices.find(path);
  // A device that is not attached or not available changes nothing, and the present primary stays.
  if (found == m_attachedDevices.end() || !found->second.second->isAvailable()) return released;
  const DevicePtr device = found->second.second;
  // Another device was primary: nothing of it may go on reaching the tray (its mute, its base's
  // headset).
  if (m_primaryDevice != nullptr && m_primaryDevice != device) released = ResetPrimaryDeviceProperties();
  const DeviceDecorator decorator(device.get());
  IHostCommand* hostCommand = decorator.getHostCommand();
  if (hostCommand != nullptr) {
    bool muted = false;
    // If the mute state cannot be read, the former value is kept.
    if (hostCommand->getMute(&muted) == 0) m_primaryMuted = muted;
  }
  if (IDeviceEvents* events = decorator.getDeviceEvents()) {
    events->registerCallback(static_cast<IDeviceEventsCallback*>(this));
  }
  if (IDeviceListener* listener = Listener(device.get())) {
    listener->registerCallback(static_cast<IDeviceListenerCallback*>(this));
  }
  m_primaryDeviceName = decorator.getProductName();
  m_primaryDevicePid = device->getProductId();
  const int productId = m_primaryDevicePid;
  // Only a headset that is the primary itself is asked for its model. An empty answer keeps the
  // product name set above.
  if (hostCommand != nullptr && !InSet(ProductSet::Bases, productId) &&
      !InSet(ProductSet::BluetoothHeadsets, productId) && !InSet(ProductSet::HeadsetTypeExclusion, productId)) {
    const std::u16string model = HeadsetTypeToVelmoraString(
        GetHeadsetType(hostCommand, m_timings.headsetTypePoll, m_timings.headsetTypeLimit), productId);
    if (!model.empty()) m_primaryDeviceName = model;
  }
  // An empty name is presented as "no headset" (the text is looked up outside the device lock).
  if (m_primaryDeviceName.empty()) Velmora::LogDebug("No Device Attached", VLM_FUNC, Velmora::kLogExtra);
  const std::u16string devicePath = decorator.getDevicePath();
  // The device's own path wins; the requested one serves when the device reports none.
  m_primaryDevicePath = devicePath.empty() ? path : devicePath;
  m_primaryDevice = device;
  if (!InSet(ProductSet::BluetoothHeadsets, productId)) {
    if (IDeviceExt* ext = BaseExtension(device.get())) {
      // Registered before the query, so that its answers find the callback in place.
      ext->registerConnectedDeviceCallback(&m_connectedDeviceCallbacks);
      ext->queryConnectedDevices();
      // Left false so that ScanForConnectedDevices may ask once more if this query brings no
      // headset.
      m_connectedDevicesQueried = false;
    }
  }
  return released;
}

// Clears the primary's state under the caller's lock and collects what must be unregistered later
// by FinishRelease. The device has to be in the attached map still, or nothing is reset.
// m_primaryDevicePath stays, so the same device can be adopted when it returns.
SysTrayMenu::PrimaryRelease SysTrayMenu::ResetPrimaryDeviceProperties() {
  VLM_TRACE_SCOPE();
  PrimaryRelease released;
  if (m_primaryDevice == nullptr || !IsValid(m_primaryDevice.get())) return released;
  // This reference keeps the raw event, base and listener pointers collected below usable until
  // FinishRelease is done.
  released.device = m_primaryDevice;
  IDevice* device = m_primaryDevice.get();
  IDeviceEvents* events = nullptr;
  if (device->getDeviceEvents(&events) == 0 && events != nullptr) released.events = events;
  // A device without extensions is still reset below: the tray must not go on presenting it.
  if (IDeviceExt* ext = BaseExtension(device)) {
    released.base = ext;
    // The reference to the connected headset moves into the result and is given up in
    // FinishRelease, not here.
    released.connected = m_connectedDevice;
    m_connectedDevice = nullptr;
    m_connectedDeviceName.clear();
    m_connectedDevicePid = 0;
    m_connectedDevicesQueried = false;
  }
  released.listener = Listener(device);
  m_primaryDevice = nullptr;
  m_primaryMuted = false;
  m_primaryDeviceName.clear();
  // No primary is -1, while no connected headset is 0.
  m_primaryDevicePid = -1;
  return released;
}

// Call it without m_deviceLock. An empty release returns at once, so callers need not check
// whether anything was reset.
void SysTrayMenu::FinishRelease(PrimaryRelease& release) {
  if (release.device == nullptr) return;
  if (release.events != nullptr) release.events->unregisterCallback(static_cast<IDeviceEventsCallback*>(this));
  if (release.base != nullptr) {
    release.base->unregisterConnectedDeviceCallback(&m_connectedDeviceCallbacks);
    // The headset the former primary base carries reports to the tray no more either.
    IConnectedDeviceList* list = nullptr;
    if (release.base->getConnectedDevices(&list) == 0 && list != nullptr) {
      const auto heldList = Holding(list);
      for (int i = 0, count = list->count(); i < count; ++i) {
        if (IConnectedDeviceInfo* info = list->next()) info->unregisterCallback(&m_connectedDeviceCallbacks);
      }
    }
  }
  if (release.connected != nullptr) release.connected->release();
  if (release.listener != nullptr) {
    release.listener->unregisterCallback(static_cast<IDeviceListenerCallback*>(this));
  }
  // Emptied at the end, which drops the device reference and makes a second call do nothing.
  release = PrimaryRelease{};
}

void SysTrayMenu::UpdatePrimaryDeviceName(const std::u16string& path) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(m_deviceLock);
  const auto found = m_attachedDevices.find(path);
  if (found == m_attachedDevices.end() || !found->second.second->isAvailable()) return;
  IHostCommand* hostCommand = DeviceDecorator(found->second.second.get()).getHostCommand();
  if (hostCommand == nullptr || InSet(ProductSet::Bases, m_primaryDevicePid) ||
      InSet(ProductSet::BluetoothHeadsets, m_primaryDevicePid)) {
    return;
  }
  const std::u16string model = HeadsetTypeToVelmoraString(
      GetHeadsetType(hostCommand, m_timings.headsetTypePoll, m_timings.headsetTypeLimit), m_primaryDevicePid);
  // An empty model name leaves the present name in place.
  if (!model.empty()) m_primaryDeviceName = model;
}

// Fills only the name and blacklist maps and opens no device. It takes no lock: onSystemResuming
// calls it with m_deviceLock held.
void SysTrayMenu::getAllAttachedDevice() {
  VLM_TRACE_SCOPE();
  IDeviceManager* deviceManager = m_deviceManager;
  IDeviceEnumerator* enumerator = nullptr;
  if (deviceManager == nullptr || deviceManager->enumerateDevices(&enumerator) != 0 || enumerator == nullptr) return;
  const auto held = Holding(enumerator);
  while (IDevice* device = enumerator->next()) {
    const OwnedDeviceDecorator owned(device);
    const std::u16string path = owned.getDevicePath();
    m_deviceNames[path] = owned.getProductName();
    addBlacklistDevice(path, device->getProductId());
  }
}

// Attaches every device of the vendor and expects the caller to hold m_deviceLock. The decorator
// in the loop does not own the device, because AttachDeviceLocked takes the reference over.
void SysTrayMenu::registerForDeviceEvent() {
  VLM_TRACE_SCOPE();
  IDeviceManager* deviceManager = m_deviceManager;
  IDeviceEnumerator* enumerator = nullptr;
  if (deviceManager == nullptr || deviceManager->enumerateDevicesByVendor(VLM_USB_VENDOR_ID, &enumerator) != 0 ||
      enumerator == nullptr) {
    return;
  }
  const auto held = Holding(enumerator);
  while (IDevice* device = enumerator->next()) {
    const std::u16string path = DeviceDecorator(device).getDevicePath();
    AttachDeviceLocked(device, path);
    if (!m_primaryDevicePath.empty() && path == m_primaryDevicePath) {
      // Sets just the pointer. Name, product id and event callbacks follow when
      // UpdatePrimaryDeviceInfo adopts the device, which on resume AdoptAgain brings about.
      m_primaryDevice = m_attachedDevices[path].second;
    }
  }
}

void SysTrayMenu::unregisterForDeviceEvent() {
  VLM_TRACE_SCOPE();
  DetachAllDevices();
  // Declared outside the locked block, so the references swapped out below are given up only after
  // the lock is released.
  std::map<std::u16string, std::pair<int, DevicePtr>> released;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    released.swap(m_attachedDevices);
    m_primaryDevice = nullptr;
  }
}

void SysTrayMenu::DetachAllDevices() {
  VLM_TRACE_SCOPE();
  std::vector<int> productIds;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // Ids are copied first because each removal takes the lock and erases from the map. Two
    // devices of one product put the id in twice, and each call then removes one of them.
    for (const auto& [path, entry] : m_attachedDevices) productIds.push_back(entry.second->getProductId());
  }
  // The true keeps a removed base from scheduling a reattach while everything is being detached.
  for (const int productId : productIds) EraseDeviceConnectedDirectly(productId, true);
  std::lock_guard<std::mutex> lock(m_deviceLock);
  m_deviceNames.clear();
}

// Removes the first attached device with this product id, in path order, and does nothing if there
// is none. The lock ends before internalDeviceRemoved, which takes it again.
void SysTrayMenu::EraseDeviceConnectedDirectly(int productId, bool noReattach) {
  VLM_TRACE_SCOPE();
  std::u16string path;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    for (const auto& [entryPath, entry] : m_attachedDevices) {
      if (entry.second->getProductId() == productId) {
        path = entryPath;
        found = true;
        break;
      }
    }
  }
  if (found) internalDeviceRemoved(path, noReattach);
}

// Detaches one device in two phases: the maps and the primary state change under the lock, then
// callbacks are withdrawn without it. An unknown path still drops its name entry and refreshes the
// tray.
void SysTrayMenu::internalDeviceRemoved(const std::u16string& path, bool noReattach) {
  VLM_TRACE_SCOPE();
  int productId = 0;
  DevicePtr kept;
  PrimaryRelease released;
  IDeviceEventsExt* eventsExt = nullptr;
  IDeviceListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    const auto found = m_attachedDevices.find(path);
    if (found != m_attachedDevices.end()) {
      kept = found->second.second;
      productId = kept->getProductId();
      eventsExt = EventsExt(kept.get());
      listener = Listener(kept.get());
      if (IDeviceExt* ext = BaseExtension(kept.get())) {
        IConnectedDeviceList* list = nullptr;
        if (ext->getConnectedDevices(&list) == 0 && list != nullptr) {
          const auto heldList = Holding(list);
          for (int i = 0, count = list->count(); i < count; ++i) {
            IConnectedDeviceInfo* info = list->next();
            // The base takes its headset along. With the id cleared, IsConnectedAsBTDevice no
            // longer says the headset is shown through a base, so it can be attached directly.
            if (info != nullptr && info->getProductId() == m_connectedDevicePid) m_connectedDevicePid = 0;
          }
        }
      }
      // Has to come before the erase below, since the reset works only while the device is still
      // in the attached map.
      if (path == m_primaryDevicePath) released = ResetPrimaryDeviceProperties();
      IHostCommand* hostCommand = nullptr;
      if (kept->getHostCommand(&hostCommand) == 0 && hostCommand != nullptr) {
        // Sent while the device is still open, mirroring the attach, where opening comes first.
        SendRegisterCommand(hostCommand, HostCommand_Detach);
      }
      kept->close();
      m_attachedDevices.erase(found);
    }
    m_deviceNames.erase(path);
    m_blacklistedDevices.erase(productId);
  }
  // Withdrawn outside the device lock: the runtime may wait for a callback of these faces that
  // itself waits for the device lock. The kept reference holds the faces until then.
  FinishRelease(released);
  if (eventsExt != nullptr) eventsExt->unregisterCallback(static_cast<IDeviceEventsExtCallback*>(this));
  if (listener != nullptr) listener->unregisterCallback(static_cast<IDeviceListenerCallback*>(this));
  // Drops the last reference kept here once the callbacks are withdrawn, and before the tray is
  // redrawn.
  kept.reset();
  UpdateSysTrayState(true);
  if (InSet(ProductSet::Bases, productId) && !noReattach) {
    {
      std::lock_guard<std::mutex> lock(m_deviceLock);
      // Lets the next scan query whichever base becomes primary.
      m_connectedDevicesQueried = false;
    }
    // A headset that was reached through the base and is still paired with the PC comes back
    // as a direct device.
    PostDelayed(m_timings.reattachDelay, [this] { AttachToDeviceIfPresent(); });
  }
}

void SysTrayMenu::onDeviceRemoved(const char16_t* path) {
  VLM_TRACE_SCOPE();
  if (path == nullptr) return;
  // Copied at once, so the path no longer depends on the caller's buffer.
  const std::u16string removed(path);
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    if (removed == m_agentDevicePath) {
      // The agent device is tracked even with call control off; the rest of the removal is not.
      m_agentDevicePresent = false;
      m_agentDevicePath.clear();
    }
  }
  if (IsCallControlEnabled()) {
    VLM_LOG_DEBUG("Device Removed With Path" << Velmora::ToAsciiString(removed));
    internalDeviceRemoved(removed, false);
  }
}

void SysTrayMenu::onDeviceAdded(IDevice* device, const char16_t* path) {
  VLM_TRACE_SCOPE();
  if (device == nullptr) return;
  // The reference is ours: released here unless the attached map takes it.
  auto held = Holding(device);
  if (path == nullptr || !IsCallControlEnabled()) return;
  const std::u16string eventPath(path);
  const int productId = device->getProductId();
  VLM_LOG_DEBUG("Device Added With PID: " << std::hex << productId);
  device->open();
  // A headset already reached through the base would otherwise be listed a second time.
  if (InSet(ProductSet::BluetoothHeadsets, productId) && IsConnectedAsBTDevice(productId)) {
    // Shown already through its base.
    held.reset();
    UpdateSysTrayState(true);
    return;
  }
  std::u16string name;
  IHostCommand* hostCommand = nullptr;
  if (device->getHostCommand(&hostCommand) == 0 && hostCommand != nullptr) {
    SendRegisterCommand(hostCommand, HostCommand_Attach);
    IHostCommandInterfaces* interfaces = hostCommand->getInterfaces();
    IHostCommandExt* ext = nullptr;
    if (!InSet(ProductSet::Bases, productId) && interfaces != nullptr && interfaces->getHostCommandExt(&ext) &&
        ext != nullptr) {
      char16_t buffer[kNameUnits + 1] = {};
      // The headset's own product name is preferred; the decorator's name further down serves if
      // this one is missing. Bases are left out, as they are not headsets themselves.
      if (ext->getHeadsetProductName(buffer, kNameUnits) == 0) name = buffer;
    }
  }
  AttachCallbacks(device);
  const DeviceDecorator decorator(device);
  const std::u16string devicePath = decorator.getDevicePath();
  if (name.empty()) name = decorator.getProductName();
  bool adopt = false;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // release() hands the reference from the guard to the map, so it is given up once, with the
    // map entry.
    m_attachedDevices[eventPath] = {m_nextDeviceIndex++, Owned(held.release())};
    m_deviceNames[devicePath] = name;
    addBlacklistDevice(devicePath, productId);
    // Decided under the lock but acted on after it, because OnDeviceStateChanged locks the same
    // mutex, which a thread must not lock twice.
    adopt = eventPath == m_primaryDevicePath && m_primaryDevice == nullptr;
    // A newly attached base has not been asked for its headset yet.
    if (InSet(ProductSet::Bases, productId)) m_connectedDevicesQueried = false;
    if (InSet(ProductSet::AgentAudio, productId)) {
      m_agentDevicePresent = true;
      m_agentDevicePath = eventPath;
    }
  }
  // The active device arrived after it was named active: adopt it now that it is attached.
  if (adopt) OnDeviceStateChanged(makeDeviceStateEventArgs(DeviceState_Added, u""));
  UpdateSysTrayState(true);
}

// Runs some time after a base was removed and attaches the Bluetooth headsets that are now present
// directly. Other devices are skipped, and the guard in the loop returns their references.
void SysTrayMenu::AttachToDeviceIfPresent() {
  VLM_TRACE_SCOPE();
  if (!IsRunning()) return;  // a job queued before Exit attaches nothing afterwards
  IDeviceManager* deviceManager = m_deviceManager;
  IDeviceEnumerator* enumerator = nullptr;
  if (deviceManager == nullptr || deviceManager->enumerateDevices(&enumerator) != 0 || enumerator == nullptr) return;
  const auto held = Holding(enumerator);
  bool adopt = false;
  while (IDevice* device = enumerator->next()) {
    auto owned = Holding(device);
    const int productId = device->getProductId();
    if (!InSet(ProductSet::BluetoothHeadsets, productId)) continue;
    const DeviceDecorator decorator(device);
    const std::u16string path = decorator.getDevicePath();
    // Taken anew for each device, so it is not held while the enumerator fetches the next one.
    std::lock_guard<std::mutex> lock(m_deviceLock);
    if (m_deviceNames.count(path) == 0) {
      m_deviceNames[path] = decorator.getProductName();
      addBlacklistDevice(path, productId);
    }
    if (m_attachedDevices.count(path) != 0) continue;
    // The guard lets go of the reference here because the map takes it over.
    AttachDeviceLocked(owned.release(), path);
    adopt = adopt || (path == m_primaryDevicePath && m_primaryDevice == nullptr);
  }
  // The empty path is enough: for an addition the active device comes from the session manager.
  if (adopt) OnDeviceStateChanged(makeDeviceStateEventArgs(DeviceState_Added, u""));
  UpdateSysTrayState(true);
}

bool SysTrayMenu::IsConnectedAsBTDevice(int productId) {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  // Zero means that no headset is connected, so a product id of 0 must not match it.
  return productId != 0 && productId == m_connectedDevicePid;
}

void SysTrayMenu::ScanForConnectedDevices() {
  // One scan at a time, and none after a query has gone through, until a change of base or headset
  // state clears the flag.
  if (m_scanPending || m_connectedDevicesQueried) return;
  m_scanPending = true;
  m_scanWorker->Send([this] {
    // The wait comes before the lock is taken, so other device work is not held up by the delay.
    // If the wait reports false, no query is made.
    const bool waited = SleepFor(m_timings.connectedScanDelay);
    std::lock_guard<std::mutex> lock(m_deviceLock);
    try {
      // Checked after the wait, since the primary may have changed or its headset may have
      // reported by then.
      if (waited && InSet(ProductSet::Bases, m_primaryDevicePid) && m_connectedDevice == nullptr &&
          m_primaryDevice != nullptr && IsValid(m_primaryDevice.get())) {
        if (IDeviceExt* ext = BaseExtension(m_primaryDevice.get())) {
          ext->queryConnectedDevices();
          m_connectedDevicesQueried = true;
        }
      }
    } catch (...) {
      Velmora::LogWarning("The connected-headset query failed", VLM_FUNC, Velmora::kLogExtra);
    }
    // Reached after a failure as well, otherwise no scan could start again. A failed query leaves
    // m_connectedDevicesQueried false, so a later call retries.
    m_scanPending = false;
  });
}

// ---- the headset connected through the primary base ----

void SysTrayMenu::ConnectedDeviceCallbaks::onConnected(IConnectedDeviceRef** reference) {
  if (m_owner == nullptr || reference == nullptr || *reference == nullptr) return;
  IConnectedDeviceRef* duplicate = (*reference)->duplicate();
  if (duplicate == nullptr) return;
  // The job owns the duplicate, also when it is dropped without running.
  std::shared_ptr<IConnectedDeviceRef> owned(duplicate, [](IConnectedDeviceRef* ref) { ref->release(); });
  m_worker.Enqueue([this, owned] { ConnectionJob(owned.get()); });
}

void SysTrayMenu::ConnectedDeviceCallbaks::onDisconnected(IConnectedDeviceRef** reference) {
  if (m_owner == nullptr || reference == nullptr || *reference == nullptr) return;
  IConnectedDeviceRef* duplicate = (*reference)->duplicate();
  if (duplicate == nullptr) return;
  std::shared_ptr<IConnectedDeviceRef> owned(duplicate, [](IConnectedDeviceRef* ref) { ref->release(); });
  m_worker.Enqueue([this, owned] { DisconnectionJob(owned.get()); });
}

// Records the headset that joined a base and shows it in the tray. Locks are taken in the order
// m_lock, then the owner's m_deviceLock, and the device lock is let go before the base is queried.
void SysTrayMenu::ConnectedDeviceCallbaks::ConnectionJob(IConnectedDeviceRef* reference) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(m_lock);
  SysTrayMenu& owner = *m_owner;
  IDevice* parent = reference->getParentDevice();
  {
    std::lock_guard<std::mutex> deviceLock(owner.m_deviceLock);
    // A repeated report of the headset already recorded ends here, so nothing is registered twice.
    if (owner.m_connectedDevice != nullptr && owner.m_connectedDevice->isConnected(reference)) return;
    // The base may have been detached while the job was waiting in the queue.
    if (!owner.IsValid(parent)) return;
  }
  IDeviceExt* ext = BaseExtension(parent);
  IConnectedDeviceInfo* rawInfo = nullptr;
  if (ext == nullptr || ext->getConnectedDevice(reference, &rawInfo) != 0 || rawInfo == nullptr) return;
  const auto info = Holding(rawInfo);
  char16_t buffer[kNameUnits + 1] = {};
  if (info->getName(buffer, kNameUnits) != 0) return;
  const std::u16string name(buffer);
  // An entry named "usb" in any mix of cases is not taken as a headset.
  if (Lower(name) == u"usb") return;
  const int productId = info->getProductId();
  if (!InSet(ProductSet::BluetoothHeadsets, productId)) return;
  m_deviceName = name;
  IConnectedDevice* connected = info->getConnectedDevice();
  {
    std::lock_guard<std::mutex> deviceLock(owner.m_deviceLock);
    // The stored pointer owns a reference: the former headset's is given up before the new one
    // takes its place.
    if (owner.m_connectedDevice != nullptr) owner.m_connectedDevice->release();
    owner.m_connectedDevice = connected;
    owner.m_connectedDeviceName = name;
    owner.m_connectedDevicePid = productId;
  }
  IConnectedDeviceSettings* settings = nullptr;
  if (info->getSettings(&settings) == 0 && settings != nullptr) {
    int value = 0;
    if (settings->getMuteAlert(&value) == 0) {
      // True for the two settings with a visible reminder. If the setting cannot be read, the
      // former value remains.
      m_muteAlert = value == MuteAlertParameter_VisibleReminder || value == MuteAlertParameter_VisibleAndAudibleReminder;
    }
    settings->release();
  }
  info->registerCallback(this);
  // The same headset attached directly is shown once: through its base.
  owner.m_trayWorker->Send([&owner, productId] {
    try {
      // Runs on the tray worker instead of here, where m_lock is held. It does nothing if the
      // headset has no direct connection.
      owner.EraseDeviceConnectedDirectly(productId, false);
    } catch (...) {
      Velmora::LogWarning("A directly attached headset could not be detached", VLM_FUNC, Velmora::kLogExtra);
    }
  });
  owner.UpdateSysTrayState(true);
}

// Clears the headset that left a base. The parent is checked again, because it may have been
// detached since the job was queued.
void SysTrayMenu::ConnectedDeviceCallbaks::DisconnectionJob(IConnectedDeviceRef* reference) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(m_lock);
  SysTrayMenu& owner = *m_owner;
  IDevice* parent = reference->getParentDevice();
  {
    std::lock_guard<std::mutex> deviceLock(owner.m_deviceLock);
    if (!owner.IsValid(parent)) return;
  }
  IDeviceExt* ext = BaseExtension(parent);
  IConnectedDeviceInfo* rawInfo = nullptr;
  if (ext == nullptr || ext->getConnectedDevice(reference, &rawInfo) != 0 || rawInfo == nullptr) return;
  const auto info = Holding(rawInfo);
  bool left = false;
  if (InSet(ProductSet::BluetoothHeadsets, info->getProductId())) {
    std::lock_guard<std::mutex> deviceLock(owner.m_deviceLock);
    // A late report about an earlier headset does not match and must not clear the one connected
    // now.
    if (owner.m_connectedDevice != nullptr && owner.m_connectedDevice->matches(reference)) {
      m_deviceName.clear();
      owner.m_connectedDevice->release();
      owner.m_connectedDevice = nullptr;
      owner.m_connectedDeviceName.clear();
      owner.m_connectedDevicePid = 0;
      left = true;
    }
  }
  if (left) {
    // Done after the device lock is released, and only if the headset shown in the tray was the
    // one that left.
    owner.m_tray->HideBalloon();
    owner.UpdateSysTrayState(true);
  }
  info->unregisterCallback(this);
}

// ---- suspend and resume ----

void SysTrayMenu::onSystemSuspending() {
  VLM_TRACE_SCOPE();
  // Paused first, so that connection jobs queued from now on wait until the system is back.
  m_connectedDeviceCallbacks.m_worker.SetPaused(true);
  std::vector<IDeviceListener*> listeners;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // Makes OnDeviceStateChanged ignore events until onSystemResuming clears it.
    m_suspended = true;
    for (const auto& [path, entry] : m_attachedDevices) {
      if (IDeviceExt* ext = BaseExtension(entry.second.get())) {
        ext->unregisterConnectedDeviceCallback(&m_connectedDeviceCallbacks);
        m_connectedDevicesQueried = false;
      }
      // Only collected here and withdrawn after the lock, since a running callback may be waiting
      // for it. The devices stay in the map until resume detaches them.
      if (IDeviceListener* listener = Listener(entry.second.get())) listeners.push_back(listener);
    }
  }
  for (IDeviceListener* listener : listeners) listener->unregisterCallback(static_cast<IDeviceListenerCallback*>(this));
}

// Rebuilds the device state from nothing: old attachments go first, then the callback state is
// reset, and only then are devices listed and attached again. m_resumeLock keeps two resumes from
// interleaving.
void SysTrayMenu::onSystemResuming() {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> resume(m_resumeLock);
  // Called without m_deviceLock, which it takes itself several times.
  DetachAllDevices();
  {
    std::lock_guard<std::mutex> lock(m_connectedDeviceCallbacks.m_lock);
    // Visible mute reminders are on until ConnectionJob has read the headset's own setting.
    m_connectedDeviceCallbacks.m_muteAlert = true;
    m_connectedDeviceCallbacks.m_deviceName.clear();
  }
  // Resumed only after the old devices are detached and the fields above reset, so waiting jobs
  // meet the fresh state. A job whose base is not attached returns early.
  m_connectedDeviceCallbacks.m_worker.SetPaused(false);
  std::u16string primaryPath;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    if (IsCallControlEnabled()) {
      // This and the next call rely on the lock held here and take none themselves.
      getAllAttachedDevice();
      registerForDeviceEvent();
    }
    // Must be cleared before AdoptAgain, whose call to OnDeviceStateChanged would otherwise return
    // without adopting anything.
    m_suspended = false;
    // The path survived the detaching, as resetting the primary does not clear it.
    primaryPath = m_primaryDevicePath;
  }
  AdoptAgain(primaryPath);
}

void SysTrayMenu::AdoptAgain(const std::u16string& primaryPath) {
  // The path goes along in the event, but an addition follows the session manager's active device,
  // so another device may become primary.
  OnDeviceStateChanged(makeDeviceStateEventArgs(DeviceState_Added, primaryPath));
  bool primary;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // Only noted under the lock, so that UpdateMute and the refresh run without it. With no
    // primary there is no mute state to bring up to date.
    primary = m_primaryDevice != nullptr;
  }
  if (primary) UpdateMute();
  UpdateSysTrayStateCallback();
}
