// What the fuzz targets that feed a program's answers and events one after another share: the
// input read front to back as bytes, numbers and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FuzzInput {

// Reads the input front to back; past its end every read gives zeros.
class Reader {
 public:
  // Numbers below 0xF0 in their first byte are small (below `small`), so that they meet the states,
  // kinds and ids a program uses often; texts are shorter than `longest` units.
  Reader(const std::uint8_t* data, std::size_t size, int small, std::size_t longest)
      : m_data(data), m_size(size), m_small(small), m_longest(longest) {}

  bool More() const { return m_at < m_size; }
  std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  // A small number, or after a first byte of 0xF0 or more any 32-bit value (big-endian).
  std::int32_t Number() {
    const std::uint8_t kind = Byte();
    if (kind < 0xF0) return kind % m_small;
    std::int32_t value = 0;
    for (int i = 0; i < 4; ++i) value = static_cast<std::int32_t>((static_cast<std::uint32_t>(value) << 8) | Byte());
    return value;
  }
  // A length byte, then that many UTF-16 units (little-endian) of any value.
  std::u16string Text() {
    const std::size_t length = Byte() % m_longest;
    std::u16string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char16_t>(Byte() | (Byte() << 8)));
    return text;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  int m_small;
  std::size_t m_longest;
  std::size_t m_at = 0;
};

}  // namespace FuzzInput
