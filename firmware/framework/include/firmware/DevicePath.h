// The vendor and product ids written in a device path, such as
// \\?\hid#vid_1f4b&pid_a101#8&1d2e3f4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}.
#pragma once

#include <cstdint>
#include <string_view>

namespace Velmora::Dfu {

struct DevicePathIds {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

// "vid_<hex>&" and, after it, "pid_<hex>" (the last one when there are several), in any case.
// Both ids are 0 when the path carries no such pair or either id does not fit 16 bits.
DevicePathIds IdsOfDevicePath(std::u16string_view path);

}  // namespace Velmora::Dfu
