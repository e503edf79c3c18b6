// Runtime call ids of softphones that name their calls by text: the 32-bit FNV-1a hash of the
// text's bytes, read as a signed number and made non-negative. The one hash with only the top bit
// set has no positive counterpart and stays -2147483648.
#pragma once

#include <cstdint>
#include <string_view>

namespace Velmora {

// FNV-1a over the bytes: start 2166136261; per byte XOR it in, then multiply by 16777619 (mod 2^32).
std::uint32_t Fnv1a32(std::string_view bytes);

// The hash as a non-negative call id, computed without signed overflow.
std::int32_t CallIdOfHash(std::uint32_t hash);
std::int32_t CallIdOfText(std::string_view text);

}  // namespace Velmora
