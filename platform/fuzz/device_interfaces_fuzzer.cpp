// Feeds arbitrary text to the device-interface list reader: every input ends in a list or an
// error, never in an exception or a crash, and a list read back from its own text is the same.
#include <cstdint>
#include <string>

#include "platform/DeviceInterfaces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<DeviceInterface> list;
  std::string error;
  if (!ParseDeviceInterfaceList(text, &list, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  std::vector<DeviceInterface> again;
  if (!ParseDeviceInterfaceList(DeviceInterfaceListText(list), &again, &error) || again.size() != list.size()) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (again[i].path != list[i].path || again[i].productId != list[i].productId ||
        again[i].installState != list[i].installState || again[i].interfaceClass != list[i].interfaceClass) {
      __builtin_trap();
    }
  }
  return 0;
}
