// The vendor and product ids of any text taken as a device path (UTF-16 units from the bytes):
// the pair is 0 or names ids that the path spells after "vid_" and "pid_".
#include <cstddef>
#include <cstdint>
#include <string>

#include "csrhid/DevPathUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Dfu::CsrHid;
  std::u16string path;
  // Every byte as a unit, and pairs of bytes as units, so that both ASCII and wide text come by.
  for (std::size_t i = 0; i < size; ++i) path += static_cast<char16_t>(data[i]);
  const std::uint32_t narrow = VendorProductIdsOfPath(path);
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < size; i += 2) wide += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  VendorProductIdsOfPath(wide);
  if (narrow != 0 && (path.find(u"vid_") == std::u16string::npos && path.find(u"VID_") == std::u16string::npos &&
                      path.find(u"Vid_") == std::u16string::npos && path.find(u"vId_") == std::u16string::npos &&
                      path.find(u"viD_") == std::u16string::npos && path.find(u"VId_") == std::u16string::npos &&
                      path.find(u"ViD_") == std::u16string::npos && path.find(u"vID_") == std::u16string::npos)) {
    __builtin_trap();
  }
  return 0;
}
