/*
 * Lists the paths of installed device interfaces, folded to lower case, and packs the vendor and
 * product ids found in a path into one number. The HID function only picks the interface class and
 * leaves the work to the general lister.
 */
#include "csrhid/DevPathUtils.h"

#include "firmware/DevicePath.h"
#include "foundation/Log.h"

namespace Velmora::DevPathUtils {

std::vector<std::u16string> get_all_device_paths(const std::string& interfaceClass) {
  FunctionTracer trace("Velmora::DevPathUtils::get_all_device_paths");
  std::vector<std::u16string> paths;
  for (const Platform::DeviceInterface& entry : Platform::ListDeviceInterfaces(interfaceClass)) {
    // A device that is present but not fully installed is not taken.
    if (entry.installState != 0) continue;
    std::u16string path = entry.path;
    for (char16_t& unit : path) {
      // Only A to Z are folded, so 'V' becomes 'v' while other characters stay as they are; a
      // case-sensitive comparison with these paths needs lower-case text.
      if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace Velmora::DevPathUtils

std::vector<std::u16string> hidal_get_all_paths() {
  Velmora::FunctionTracer trace("hidal_get_all_paths");
  return Velmora::DevPathUtils::get_all_device_paths(Velmora::Platform::kHidInterfaceClass);
}

namespace Velmora::Dfu::CsrHid {

std::uint32_t VendorProductIdsOfPath(std::u16string_view path) {
  const DevicePathIds ids = IdsOfDevicePath(path);
  return MakeIds(ids.vendorId, ids.productId);
}

}  // namespace Velmora::Dfu::CsrHid
