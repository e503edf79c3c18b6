// What a plug-in library's four exports share: the properties record of a plug-in and the
// creation and release of the plug-in singletons.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/SoftphoneNames.h"
#include "framework/Singleton.h"
#include "trillo/PluginExports.h"

namespace Velmora {

struct PluginDescription {
  std::int32_t pluginId = 0;
  std::u16string displayName;
  std::u16string key;  // empty in libraries that ignore the key
  std::u16string processName;
  std::u16string category = kCategorySoftphone;
  std::u16string versionDigit = u"3";
  std::array<std::uint8_t, 4> flags{1, 0, 1, 0};
};

// Builds the 520-byte record in a local and copies it whole to `out`; returns `out`. A text too
// long for its field (with its terminator) is not written: the field stays empty.
PluginProperties* FillPluginProperties(PluginProperties* out, const PluginDescription& description);

// True when `key` (zero-terminated, may be null) is exactly `expected`.
bool KeyEquals(const char16_t* key, const std::u16string& expected);

// Destroys the singleton of T, if any, and leaves its pointer null. A plug-in that is still
// started is stopped first, so no runtime callback can reach it after it is gone.
template <typename T>
void ReleaseSingleton() {
  T* plugin = Singleton<T>::Detach();
  if (plugin == nullptr) return;
  if (plugin->IsStarted()) plugin->exit();
  delete plugin;
}

}  // namespace Velmora
