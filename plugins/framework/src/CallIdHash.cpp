/*
 * Hashes a text with 32-bit FNV-1a and folds the hash's sign away, so equal texts give equal ids.
 */
#include "framework/CallIdHash.h"

namespace Velmora {

std::uint32_t Fnv1a32(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (const char byte : bytes) {
    // The cast keeps bytes from 0x80 up from sign-extending into the upper bits.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 16777619u;
  }
  return hash;
}

std::int32_t CallIdOfHash(std::uint32_t hash) {
  // Negating in unsigned arithmetic wraps; 0x80000000 maps to itself.
  const std::uint32_t magnitude = (hash & 0x80000000u) != 0 ? 0u - hash : hash;
  return static_cast<std::int32_t>(magnitude);
}

std::int32_t CallIdOfText(std::string_view text) { return CallIdOfHash(Fnv1a32(text)); }

}  // namespace Velmora
