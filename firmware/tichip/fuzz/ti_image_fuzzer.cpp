// The TI image file as the handler reads it: its header, then the data reports of every block for
// a few output report lengths (the first byte picks one), and a response check against the last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tichip/TiPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Dfu::Ti;
  const std::vector<std::uint8_t> image(data, data + size);
  ImageHeader header;
  if (!ParseImageHeader(image, &header)) return 0;
  static const std::size_t kLengths[] = {10, 11, 33, 64, 65, 128, 300};
  std::vector<std::uint8_t> report(kLengths[data[0] % (sizeof kLengths / sizeof kLengths[0])]);
  const std::size_t room = BlockRoom(report.size());
  int lastPercent = 0;
  for (std::size_t offset = 0; offset < image.size();) {
    const std::size_t length = std::min(image.size() - offset, room);
    const std::size_t padded = (length + 1) & ~std::size_t{1};
    if (!FillDataReport(report, 5, static_cast<std::uint8_t>(offset), image, offset, padded,
                        static_cast<std::uint32_t>(offset))) {
      __builtin_trap();
    }
    offset += padded;
    const int percent = DownloadPercent(offset, image.size());
    if (percent < lastPercent || percent > 100) __builtin_trap();
    lastPercent = percent;
  }
  const std::vector<std::uint8_t> response(image.begin(), image.begin() + std::min<std::size_t>(image.size(), 128));
  CheckResponse(report, response, true);
  return 0;
}
