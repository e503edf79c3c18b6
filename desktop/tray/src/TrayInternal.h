// Small helpers the controller's parts share.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/Products.h"
#include "trillo/Trillo.h"

namespace TrayInternal {

// The text of a zero-terminated UTF-16 field (read to its end when it has no terminator).
template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != 0) ++length;
  return std::u16string(field, length);
}

template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != 0) ++length;
  return std::string(field, length);
}

// Holds a runtime object that the caller releases (device, enumerator, list, ...).
template <class T>
std::unique_ptr<T, void (*)(T*)> Holding(T* object) {
  return std::unique_ptr<T, void (*)(T*)>(object, [](T* held) {
    if (held != nullptr) held->release();
  });
}

inline bool InSet(Velmora::ProductSet set, int productId) { return Velmora::IsInProductSet(set, productId); }

// Does nothing: the action of menu entries and balloons that do nothing when chosen.
inline void Nothing() {}

// The soundscape plug-in's id.
inline constexpr int kSoundscapePluginId = 4200;

}  // namespace TrayInternal
