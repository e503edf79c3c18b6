/*
 * Runs a device's text getter on a zeroed buffer and returns the text up to its first zero, or
 * nothing if the getter fails.
 */
#include "framework/DeviceTexts.h"

#include <vector>

#include "framework/RecordText.h"

namespace Velmora {

std::u16string ReadDeviceText(IDevice* device, int (IDevice::*getter)(char16_t*, int), int capacity) {
  if (device == nullptr || capacity <= 0) return {};
  std::vector<char16_t> buffer(static_cast<std::size_t>(capacity), u'\0');
  if ((device->*getter)(buffer.data(), capacity) != 0) return {};
  return ReadFieldText(buffer.data(), buffer.size());
}

}  // namespace Velmora
