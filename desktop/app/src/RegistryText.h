// A registry value read as text the way a program reads it into a zeroed buffer of fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"

// The value's text up to its first NUL; nullopt when it cannot be read or its bytes do not fit
// `bufferBytes`. The value's type is not looked at.
inline std::optional<std::u16string> ReadRegistryText(const Velmora::Platform::RegistryKey& key,
                                                      const std::u16string& name, std::size_t bufferBytes) {
  Velmora::Platform::RegistryValue value;
  if (key.QueryValue(name, value) != Velmora::Platform::RegistryStatus::Ok) return std::nullopt;
  const std::vector<std::uint8_t> bytes = value.Bytes();
  if (bytes.size() > bufferBytes) return std::nullopt;
  std::u16string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint8_t high = i + 1 < bytes.size() ? bytes[i + 1] : 0;  // the zeroed buffer's next byte
    const auto unit = static_cast<char16_t>(bytes[i] | (high << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}
