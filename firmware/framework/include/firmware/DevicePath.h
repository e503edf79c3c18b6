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

// Whether an update file's name (the part after its last '/') names the product: it holds the
// product id's four hexadecimal digits, in any case, as a token of its own (no hexadecimal digit
// right before or after it), as in "pell30_a355_300.dfu" or "..._vid_1f4b&pid_a355.dfu". Never
// for product id 0 or an id beyond 16 bits.
bool FileNameNamesProduct(std::u16string_view file, int productId);

}  // namespace Velmora::Dfu
