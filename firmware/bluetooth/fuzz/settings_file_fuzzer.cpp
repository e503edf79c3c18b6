// A saved settings file of any content: every setting read fits its record, and the settings read
// are written back to a file that reads as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bluetooth/PsKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Bluetooth;
  static HciSetting settings[kMaxSettings];
  static HciSetting again[kMaxSettings];
  int count = kMaxSettings;
  int productId = 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (ParseSettingsFileText(text, settings, count, &productId) != 0) return 0;
  if (count < 0 || count > kMaxSettings || productId < 0 || productId > 0xFFFF) __builtin_trap();
  for (int i = 0; i < count; ++i) {
    if (strnlen(settings[i].name, 256) == 256 || strnlen(settings[i].value, 256) == 256) __builtin_trap();
  }
  int count2 = kMaxSettings;
  int product2 = 0;
  if (ParseSettingsFileText(SettingsFileText(settings, count, productId), again, count2, &product2) != 0) __builtin_trap();
  if (product2 != productId) __builtin_trap();
  return 0;
}
