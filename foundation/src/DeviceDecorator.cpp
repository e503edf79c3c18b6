/*
 * Wraps an IDevice's status-returning getters so that callers get plain values: text reads fall
 * back to an empty string, while object reads throw DevMgrExc. Nothing is cached here, so each
 * getter asks the device again. The owning variant also holds a receiver for base events and takes
 * it off the device when destroyed.
 */
#include "foundation/DeviceDecorator.h"

namespace Velmora {

namespace {

// The device writes at most 200 units into a buffer of 201 that starts all zero, so the text is
// always terminated.
constexpr int kTextUnits = 200;

using TextGetter = int (IDevice::*)(char16_t*, int);

// A null device and a getter result of 1 both read as empty, so callers cannot tell either from a
// blank name.
std::u16string ReadText(IDevice* device, TextGetter getter) {
  if (device == nullptr) return {};
  char16_t buffer[kTextUnits + 1] = {};
  if ((device->*getter)(buffer, kTextUnits) == 1) return {};
  return std::u16string(buffer);
}

// The null test comes first, so the getter is not called through a null device. No reference is
// taken on the object here.
template <class T>
T* ReadObject(IDevice* device, int (IDevice::*getter)(T**), const char* failure) {
  T* object = nullptr;
  if (device == nullptr || (device->*getter)(&object) != 0) throw DevMgrExc(failure, 1);
  return object;
}

}  // namespace

std::u16string DeviceDecorator::getDevicePath() const { return ReadText(m_device, &IDevice::getDevicePath); }
std::u16string DeviceDecorator::getProductName() const { return ReadText(m_device, &IDevice::getProductName); }
std::u16string DeviceDecorator::getManufacturerName() const {
  return ReadText(m_device, &IDevice::getManufacturerName);
}
std::u16string DeviceDecorator::getSerialNumber() const { return ReadText(m_device, &IDevice::getSerialNumber); }

IDeviceAttributes* DeviceDecorator::getDeviceAttributes() const {
  return ReadObject(m_device, &IDevice::getDeviceAttributes, "Failed to get Device Attributes");
}

IHostCommand* DeviceDecorator::getHostCommand() const {
  return ReadObject(m_device, &IDevice::getHostCommand, "Failed to get Host Command");
}

IDeviceEvents* DeviceDecorator::getDeviceEvents() const {
  return ReadObject(m_device, &IDevice::getDeviceEvents, "Failed to get Device Events");
}

IDeviceListener* DeviceDecorator::getDeviceListener() const {
  return ReadObject(m_device, &IDevice::getDeviceListener, "Failed to get Device Listener");
}

void OwnedDeviceDecorator::BaseDeviceEventsReceiver::onBaseEventReceived(const BaseEventArgs&) {}

OwnedDeviceDecorator::OwnedDeviceDecorator(IDevice* device)
    : DeviceDecorator(device), m_receiver(new BaseDeviceEventsReceiver(this)) {}

// Unregistering still needs m_device, and the receiver must outlive its registration, so release
// and delete come afterwards.
OwnedDeviceDecorator::~OwnedDeviceDecorator() {
  UnregisterReceiver();
  if (m_device != nullptr) m_device->release();
  delete m_receiver;
}

// The getters used here throw on failure, and an exception leaving a noexcept function would end
// the program.
void OwnedDeviceDecorator::UnregisterReceiver() noexcept {
  if (m_device == nullptr) return;
  try {
    // Only devices with a settings face carry base events.
    if (dynamic_cast<IDeviceSettings*>(getHostCommand()) == nullptr) return;
    if (auto* baseEvents = dynamic_cast<IBaseEvents*>(getDeviceEvents())) baseEvents->unregisterCallback(m_receiver);
  } catch (...) {
    // Destruction goes on whatever the device answers.
  }
}

void NullBaseDeviceEventsReceiver::onBaseEventReceived(const BaseEventArgs&) {}

// Both ends count: 3 and 5 are charging, 2 and 6 are not.
bool BatteryWatcher::isCharging(int batteryState) { return batteryState >= 3 && batteryState <= 5; }

}  // namespace Velmora
