// Device records of the REST service: one queued device event, and the description of a device.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "rest/TextSerializer.h"

namespace Velmora::Rest {

class CDeviceEvent final : public ITextSerializable {
 public:
  CDeviceEvent(std::string logTypeName, std::int32_t logTypeId, std::string eventName, std::int32_t eventId,
               std::chrono::system_clock::time_point timestamp, std::int32_t age, std::int32_t order);

  // Set once, by the poll that delivers the event.
  void setAge(std::int32_t age) { m_age = age; }

  const std::string& logTypeName() const { return m_logTypeName; }
  std::int32_t logTypeId() const { return m_logTypeId; }
  const std::string& eventName() const { return m_eventName; }
  std::int32_t eventId() const { return m_eventId; }
  std::chrono::system_clock::time_point timestamp() const { return m_timestamp; }
  std::int32_t age() const { return m_age; }
  std::int32_t order() const { return m_order; }

  void serialize(ITextSerializer& serializer) const override;

 private:
  std::string m_logTypeName;
  std::int32_t m_logTypeId;
  std::string m_eventName;
  std::int32_t m_eventId;
  std::chrono::system_clock::time_point m_timestamp;
  std::int32_t m_age;
  std::int32_t m_order;
};

// What is read from a device to describe it. Serial numbers are the 16 bytes the device
// delivered, or none when it did not deliver them.
struct DeviceDescription {
  bool isAttached = false;
  std::u16string devicePath;
  std::u16string internalName;
  std::u16string manufacturerName;
  std::int32_t productId = 0;
  std::u16string productName;
  std::u16string serialNumber;
  std::int32_t vendorId = 0;
  std::u16string usbVersionNumber;
  std::u16string baseFirmwareVersion;
  std::u16string bluetoothFirmwareVersion;
  std::u16string remoteFirmwareVersion;
  std::optional<std::array<std::uint8_t, 16>> baseSerialNumber;
  std::optional<std::array<std::uint8_t, 16>> headsetSerialNumber;
};

class CDeviceInfo final : public ITextSerializable {
 public:
  // Capacities of the texts in characters, terminator included.
  static constexpr std::size_t kUidSize = 33;
  static constexpr std::size_t kDevicePathSize = 260;
  static constexpr std::size_t kNameSize = 128;
  static constexpr std::size_t kFirmwareSize = 16;

  // A record that describes no device.
  CDeviceInfo() = default;
  // A detached device gives the empty record too. Texts are cut to their capacities; Uid is the
  // MD5 of the device path's low bytes.
  explicit CDeviceInfo(const DeviceDescription& device);

  void serialize(ITextSerializer& serializer) const override;

  std::u16string Uid;
  std::u16string DevicePath;
  std::u16string InternalName;
  bool IsAttached = false;
  std::u16string ManufacturerName;
  std::int32_t ProductId = 0;
  std::u16string ProductName;
  std::u16string SerialNumber;
  std::int32_t VendorId = 0;
  std::u16string USBVersionNumber;
  std::u16string BaseFirmwareVersion;
  std::u16string BluetoothFirmwareVersion;
  std::u16string RemoteFirmwareVersion;
  std::u16string BaseSerialNumber;
  std::u16string HeadsetSerialNumber;
};

}  // namespace Velmora::Rest
