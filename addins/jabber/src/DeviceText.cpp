/*
 * Takes the device texts apart and compares host versions. MatchMakerDevice and
 * ProductIdAfterAmpersand cut out eight characters such as "pid_00ab", and DeviceIdOfProductIdText
 * turns them into a number. The functions share no changing state.
 */
#include "DeviceText.h"

#include <cctype>
#include <cstdio>
#include <regex>

#include "foundation/Products.h"

namespace Velmora::Jabber {

std::string MakerVendorPiece() {
  char text[16];
  std::snprintf(text, sizeof text, "VID_%04X&", static_cast<unsigned>(VLM_USB_VENDOR_ID));
  return text;
}

std::string MuteGuardProductIdText() {
  char text[16];
  std::snprintf(text, sizeof text, "pid_%04x", static_cast<unsigned>(kMuteGuardProductId));
  return text;
}

int MatchMakerDevice(std::string_view text, bool& own, std::string& productIdText) {
  own = false;
  productIdText.clear();
  const std::size_t slash = text.find('\\');
  if (slash == std::string_view::npos || slash + 1 >= text.size()) return 0;
  const std::string wanted = MakerVendorPiece();
  // With "VID_1234&" as the wanted piece, "USB\VID_1234&PID_00AB&x" gives own = true and
  // "pid_00ab".
  std::string_view rest = text.substr(slash + 1);
  std::size_t start = 0;
  while (start < rest.size()) {
    const std::size_t end = rest.find('&', start);
    // A last piece without "&" is not compared, so a text ending in the bare vendor id is no
    // match.
    if (end == std::string_view::npos) break;
    if (rest.substr(start, end + 1 - start) == wanted) {
      own = true;
      // Fewer than 8 characters name no product (never a cut id).
      std::string product(rest.size() - end - 1 >= 8 ? rest.substr(end + 1, 8) : std::string_view());
      for (char& c : product) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      productIdText = std::move(product);
      return 0;
    }
    start = end + 1;
  }
  return -1;
}

std::string ProductIdAfterAmpersand(std::string_view text) {
  // Neither checks the vendor nor changes the case: "PID_00AB" stays upper-case, and
  // DeviceIdOfProductIdText finds no id in it.
  const std::size_t ampersand = text.find('&');
  if (ampersand == std::string_view::npos || text.size() - ampersand - 1 < 8) return "";
  return std::string(text.substr(ampersand + 1, 8));
}

int DeviceIdOfProductIdText(const std::string& productIdText) {
  static const std::regex pattern("pid_([0-9a-f]+)");
  std::smatch match;
  if (!std::regex_search(productIdText, match, pattern)) return 0;
  const std::string digits = match[1].str();
  unsigned long value = 0;
  for (char digit : digits) {
    value = value * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : digit - 'a' + 10);
    // "pid_7fffffff" is still accepted, "pid_80000000" gives 0.
    if (value > 0x7FFFFFFF) return 0;
  }
  return static_cast<int>(value);
}

std::string NarrowAscii(std::u16string_view text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t unit : text) {
    if (unit < 128) narrow.push_back(static_cast<char>(unit));
  }
  return narrow;
}

bool HostChangesDevices(const std::string& version) {
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2) return false;
  // 9.5 gives false, 9.6 and 10.0 give true.
  return major > 9 || (major == 9 && minor > 5);
}

}  // namespace Velmora::Jabber
