// Wrappers around a runtime device (IDevice) in the style of the rest of the system: texts come
// back as strings, and a sub-object the device cannot hand out becomes a DevMgrExc that the
// calling operation catches and logs at its boundary. DeviceDecorator borrows the device;
// OwnedDeviceDecorator owns one reference and gives it back when it is destroyed.
#pragma once

#include <stdexcept>
#include <string>

#include "trillo/Device.h"

namespace Velmora {

// A device interface could not be obtained. The code is always 1.
class DevMgrExc : public std::runtime_error {
 public:
  explicit DevMgrExc(const std::string& message, int code = 1) : std::runtime_error(message), m_code(code) {}
  int code() const { return m_code; }

 private:
  int m_code;
};

class DeviceDecorator {
 public:
  // The device must outlive the decorator; it is neither kept alive nor released here.
  explicit DeviceDecorator(IDevice* device) : m_device(device) {}
  virtual ~DeviceDecorator() = default;
  DeviceDecorator(const DeviceDecorator&) = delete;
  DeviceDecorator& operator=(const DeviceDecorator&) = delete;

  // Texts: empty when the device has none (or there is no device). Never throw.
  std::u16string getDevicePath() const;
  std::u16string getProductName() const;
  std::u16string getManufacturerName() const;
  std::u16string getSerialNumber() const;

  // The device's objects, which belong to the device. Throw DevMgrExc when it cannot hand one out.
  IDeviceAttributes* getDeviceAttributes() const;  // "Failed to get Device Attributes"
  IHostCommand* getHostCommand() const;            // "Failed to get Host Command"
  IDeviceEvents* getDeviceEvents() const;          // "Failed to get Device Events"
  IDeviceListener* getDeviceListener() const;      // "Failed to get Device Listener"

  IDevice* device() const { return m_device; }

 protected:
  IDevice* m_device;
};

class OwnedDeviceDecorator : public DeviceDecorator {
 public:
  // The base-events receiver of an owned device; it ignores the events.
  class BaseDeviceEventsReceiver : public IBaseEventsCallback {
   public:
    explicit BaseDeviceEventsReceiver(OwnedDeviceDecorator* owner) : m_owner(owner) {}
    virtual ~BaseDeviceEventsReceiver() = default;
    void onBaseEventReceived(const BaseEventArgs& args) override;
    OwnedDeviceDecorator* owner() const { return m_owner; }

   private:
    OwnedDeviceDecorator* m_owner;
  };

  // Takes over one reference to the device (which may be null).
  explicit OwnedDeviceDecorator(IDevice* device);
  // Withdraws the receiver from the device's base events, then releases the device. Never throws.
  ~OwnedDeviceDecorator() override;

  BaseDeviceEventsReceiver* receiver() const { return m_receiver; }

 private:
  void UnregisterReceiver() noexcept;

  BaseDeviceEventsReceiver* m_receiver;
};

// A base-events callback that does nothing.
class NullBaseDeviceEventsReceiver : public IBaseEventsCallback {
 public:
  virtual ~NullBaseDeviceEventsReceiver() = default;
  void onBaseEventReceived(const BaseEventArgs& args) override;
};

struct BatteryWatcher {
  // Whether a battery state of the runtime's battery information means charging (3, 4 and 5).
  static bool isCharging(int batteryState);
};

}  // namespace Velmora

// The system's code names the wrappers without the namespace.
using Velmora::BatteryWatcher;
using Velmora::DeviceDecorator;
using Velmora::DevMgrExc;
using Velmora::NullBaseDeviceEventsReceiver;
using Velmora::OwnedDeviceDecorator;
