// The device interfaces present on the machine, by device-interface class, in place of the
// SetupAPI device-information sets (SetupDiGetClassDevsW with DIGCF_PRESENT and
// DIGCF_DEVICEINTERFACE, SetupDiEnumDeviceInterfaces, SetupDiGetDeviceInterfaceDetailW,
// SPDRP_INSTALL_STATE, SPDRP_BUSREPORTEDDEVICEDESC) and of HidD_GetHidGuid.
//
// The simulated runtime publishes the list as a JSON file that any process of the user can read
// (an add-in running outside the runtime's process, a handler): <run folder>/device-interfaces.json,
// or the file VLM_DEVICE_INTERFACES names. The file is replaced atomically, so a reader sees
// either the old list or the new one:
//
//   {"version":1,"interfaces":[{"path":"\\\\?\\hid#vid_1f4b&pid_a101#...","class":"{4d1e55b2-...}",
//     "installState":0,"vendorId":8011,"productId":41217,"product":"Corvin 100 Mono"}]}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Platform {

// Interface classes, lower case with braces.
inline constexpr char kHidInterfaceClass[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
// Devices stuck in their chip's programming mode.
inline constexpr char kBrickedCsrInterfaceClass[] = "{f12d3cf8-b11d-457e-8641-be2af2d6d204}";

struct DeviceInterface {
  std::u16string path;
  std::string interfaceClass;      // lower case with braces
  std::uint32_t installState = 0;  // 0 installed
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::u16string product;          // the product string
};

// The published file: VLM_DEVICE_INTERFACES when set to an absolute path, else
// <run folder>/device-interfaces.json; "" when neither can be had.
std::string DeviceInterfaceListPath();

// The interfaces of a class (compared without regard to letter case), present installed or not,
// in the published order. Empty when nothing is published or the file cannot be read; entries
// that are not well formed are passed by. `error`, when given, receives why nothing was read.
std::vector<DeviceInterface> ListDeviceInterfaces(const std::string& interfaceClass, std::string* error = nullptr);

// The published file's text for a list, and the list of a text (false and `error` for a text that
// is not such a list; single bad entries are passed by).
std::string DeviceInterfaceListText(const std::vector<DeviceInterface>& interfaces);
bool ParseDeviceInterfaceList(const std::string& text, std::vector<DeviceInterface>* interfaces, std::string* error);

// Replaces the published file atomically (mode 0600); false and `error` when it cannot be
// written.
bool PublishDeviceInterfaces(const std::vector<DeviceInterface>& interfaces, std::string* error);
// Removes it (nothing is present while no runtime runs).
void WithdrawDeviceInterfaces();

// An open HID interface, in place of CreateFileW on a HID device path with HidD_GetAttributes,
// HidD_GetProductString and CloseHandle. A path opens while it is in the published list as an
// installed interface of the HID class (the path compared without regard to letter case); the
// handle keeps what the device told when it was opened. Handles are process-wide numbers, never 0.
using HidHandle = std::uintptr_t;
inline constexpr HidHandle kInvalidHidHandle = 0;

HidHandle OpenHidInterface(const std::u16string& path);
// False for a handle that is not open.
bool HidGetAttributes(HidHandle handle, std::uint16_t* vendorId, std::uint16_t* productId);
// The product string as the device gives it into a buffer of `bufferBytes` bytes (UTF-16 with its
// terminator): cut to fit. False for a handle that is not open or a buffer without room.
bool HidGetProductString(HidHandle handle, std::size_t bufferBytes, std::u16string* product);
// False for a handle that is not open.
bool CloseHidInterface(HidHandle handle);
// The number of handles open in the process (diagnostics, tests).
std::size_t OpenHidInterfaceCount();

}  // namespace Velmora::Platform
