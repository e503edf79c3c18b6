// Device paths of the CSR HID handler libraries: the device interfaces present by interface class
// (the machine's device-interface list, platform/DeviceInterfaces.h), the HID ones among them, and
// the USB vendor and product id a path names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DeviceInterfaces.h"

namespace Velmora::DevPathUtils {

// The paths of the present device interfaces of a class ("{...}", any letter case) whose device is
// installed (install state 0), in the listed order, lower case. Empty when nothing can be read.
std::vector<std::u16string> get_all_device_paths(const std::string& interfaceClass);

}  // namespace Velmora::DevPathUtils

// The paths of the HID device interfaces present.
std::vector<std::u16string> hidal_get_all_paths();

namespace Velmora::Dfu::CsrHid {

// Any device interface of this class is a device stuck in its CSR chip's mode.
inline constexpr const char* kBrickedCsrInterfaceGuid = Velmora::Platform::kBrickedCsrInterfaceClass;

// The vendor id (low 16 bits) and product id (high 16 bits) a path names ("vid_<hex>&" and after
// it "pid_<hex>", in any letter case); 0 when it names none.
std::uint32_t VendorProductIdsOfPath(std::u16string_view path);
inline std::uint16_t VendorOf(std::uint32_t ids) { return static_cast<std::uint16_t>(ids & 0xFFFF); }
inline std::uint16_t ProductOf(std::uint32_t ids) { return static_cast<std::uint16_t>(ids >> 16); }
inline std::uint32_t MakeIds(std::uint16_t vendorId, std::uint16_t productId) {
  return static_cast<std::uint32_t>(vendorId) | static_cast<std::uint32_t>(productId) << 16;
}

}  // namespace Velmora::Dfu::CsrHid
