/*
 * Fills a DeviceDescription in three stages, each needing more from the device than the one
 * before: the texts and ids of the device itself, the firmware versions of its host command, and
 * the serial numbers of the extended host command. A stage that is not available ends the work,
 * and what was read so far is returned. The serial numbers are asked for first and then polled, so
 * this last stage may pause the calling thread.
 */
#include "rest/DeviceReading.h"

#include <chrono>

#include "platform/Clock.h"

namespace Velmora::Rest {
namespace {

// A text getter's answer: up to its terminator, never past the buffer.
template <int Capacity, class Getter>
std::u16string ReadText(Getter&& getter) {
  char16_t buffer[Capacity] = {};
  getter(buffer, Capacity);
  buffer[Capacity - 1] = u'\0';
  return std::u16string(buffer);
}

IHostCommand* HostCommandOf(IDevice& device) {
  IHostCommand* hostCommand = nullptr;
  if (!device.isAttached() || device.getHostCommand(&hostCommand) != kTrilloOk) return nullptr;
  return hostCommand;
}

// The cast of a null pointer is null, so one check by the caller covers a detached device, a
// failed query and a host command without the extended interface.
IHostCommandExt* ExtendedHostCommandOf(IDevice& device) {
  return dynamic_cast<IHostCommandExt*>(HostCommandOf(device));
}

}  // namespace

DeviceDescription DescribeDevice(IDevice* device, const std::function<void()>& pause) {
  DeviceDescription description;
  if (device == nullptr || !device->isAttached()) return description;

  description.devicePath = ReadText<CDeviceInfo::kDevicePathSize>(
      [&](char16_t* buffer, int capacity) { device->getDevicePath(buffer, capacity); });
  description.internalName = ReadText<CDeviceInfo::kNameSize>(
      [&](char16_t* buffer, int capacity) { device->getInternalName(buffer, capacity); });
  description.isAttached = device->isAttached();
  description.manufacturerName = ReadText<CDeviceInfo::kNameSize>(
      [&](char16_t* buffer, int capacity) { device->getManufacturerName(buffer, capacity); });
  description.productId = device->getProductId();
  description.productName = ReadText<CDeviceInfo::kNameSize>(
      [&](char16_t* buffer, int capacity) { device->getProductName(buffer, capacity); });
  description.serialNumber = ReadText<CDeviceInfo::kNameSize>(
      [&](char16_t* buffer, int capacity) { device->getSerialNumber(buffer, capacity); });
  description.vendorId = device->getVendorId();

  IHostCommand* hostCommand = HostCommandOf(*device);
  if (hostCommand == nullptr) return description;
  const auto firmware = [&](int kind) {
    return [hostCommand, kind](char16_t* buffer, int capacity) { hostCommand->getFirmwareVersion(kind, buffer, capacity); };
  };
  description.usbVersionNumber = ReadText<CDeviceInfo::kNameSize>(firmware(1));
  description.baseFirmwareVersion = ReadText<CDeviceInfo::kFirmwareSize>(firmware(2));
  description.remoteFirmwareVersion = ReadText<CDeviceInfo::kFirmwareSize>(firmware(3));
  description.bluetoothFirmwareVersion = ReadText<CDeviceInfo::kFirmwareSize>(firmware(4));

  IHostCommandExt* extended = ExtendedHostCommandOf(*device);
  if (extended == nullptr) return description;
  // Both requests go out before the first read, so the second answer can arrive while the loop
  // below still waits for the first.
  extended->requestSerialNumber(1);
  extended->requestSerialNumber(2);

  // One budget of retries for both serial numbers: a device that never answers costs at most
  // kSerialNumberRetries pauses.
  int budget = kSerialNumberRetries;
  for (const int kind : {1, 2}) {
    auto& target = kind == 1 ? description.baseSerialNumber : description.headsetSerialNumber;
    for (;;) {
      // Looked up again on each pass, because the device may be detached during a pause; the
      // number then keeps its default.
      IHostCommandExt* face = ExtendedHostCommandOf(*device);
      if (face == nullptr) break;
      std::array<std::uint8_t, 16> bytes{};
      const int result = face->getSerialNumber(kind, bytes.data(), static_cast<int>(bytes.size()));
      if (result == kTrilloOk) {
        target = bytes;
        break;
      }
      // The budget is tested after the read. If kind 1 uses up all the pauses, kind 2 still gets
      // one read, and only a pending answer then leaves it unset.
      if (result != kTrilloPending || budget == 0) break;
      if (pause) {
        pause();
      } else {
        Velmora::Platform::Clock::SleepFor(std::chrono::milliseconds(kSerialNumberRetryPauseMs));
      }
      --budget;
    }
  }
  return description;
}

}  // namespace Velmora::Rest
