/*
 * Reads hexadecimal ids out of device paths and update file names without regard to ASCII case.
 * Both public functions rest on ReadHex, which takes a whole run of digits and notes whether it
 * fits 16 bits; the path search first finds its markers with MarkerAt, while the name search tests
 * each run as a token.
 */
#include "firmware/DevicePath.h"

#include <optional>

namespace Velmora::Dfu {

namespace {

char16_t Lower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit; }

int HexDigit(char16_t unit) {
  unit = Lower(unit);
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  return -1;
}

// `at` must not exceed the path's size, or the unsigned subtraction wraps. The marker must be in
// lower case, since only the path is folded.
bool MarkerAt(std::u16string_view path, std::size_t at, std::u16string_view marker) {
  if (path.size() - at < marker.size()) return false;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    if (Lower(path[at + i]) != marker[i]) return false;
  }
  return true;
}

struct HexRun {
  std::uint32_t value = 0;
  std::size_t end = 0;
  bool fits = true;  // at most 16 bits
};

// The hexadecimal digits from `at` on; none when there is no digit.
std::optional<HexRun> ReadHex(std::u16string_view path, std::size_t at) {
  HexRun run;
  run.end = at;
  while (run.end < path.size() && HexDigit(path[run.end]) >= 0) {
    run.value = (run.value << 4) | static_cast<std::uint32_t>(HexDigit(path[run.end]));
    // Masking keeps the shift from overflowing on long runs: 1a101 leaves a101 with fits false,
    // which later digits do not reset.
    if (run.value > 0xFFFF) {
      run.fits = false;
      run.value &= 0xFFFF;
    }
    ++run.end;
  }
  if (run.end == at) return std::nullopt;
  return run;
}

}  // namespace

DevicePathIds IdsOfDevicePath(std::u16string_view path) {
  for (std::size_t vid = 0; vid < path.size(); ++vid) {
    if (!MarkerAt(path, vid, u"vid_")) continue;
    const auto vendor = ReadHex(path, vid + 4);
    if (!vendor || vendor->end >= path.size() || path[vendor->end] != u'&') continue;
    // The last product id after the vendor's "&".
    for (std::size_t pid = path.size(); pid-- > vendor->end + 1;) {
      if (!MarkerAt(path, pid, u"pid_")) continue;
      const auto product = ReadHex(path, pid + 4);
      if (!product) continue;
      // An oversized id rejects the whole path; no earlier pid_ is tried.
      if (!vendor->fits || !product->fits) return {};
      return {static_cast<std::uint16_t>(vendor->value), static_cast<std::uint16_t>(product->value)};
    }
    // A later vendor marker has even less of the path after it.
    return {};
  }
  return {};
}

bool FileNameNamesProduct(std::u16string_view file, int productId) {
  if (productId <= 0 || productId > 0xFFFF) return false;
  const std::size_t slash = file.rfind(u'/');
  const std::u16string_view name = slash == std::u16string_view::npos ? file : file.substr(slash + 1);
  for (std::size_t at = 0; at < name.size();) {
    if (HexDigit(name[at]) < 0) {
      ++at;
      continue;
    }
    const HexRun run = *ReadHex(name, at);
    // The length test demands leading zeros, so 0x12 matches 0012 but not 12. In
    // pell30_a355_300.dfu the runs e, 30 and 300 fail it, and a355 matches 41813.
    if (run.end - at == 4 && static_cast<int>(run.value) == productId) return true;
    // Skipping the whole run prevents a match inside a longer number.
    at = run.end;
  }
  return false;
}

}  // namespace Velmora::Dfu
