// What a runtime plug-in library exports, and the record that describes each of its plug-ins.
//
// The runtime loads a plug-in library, calls getPluginCount, reads one PluginProperties record
// per index with getPluginProperties, asks getPlugin for each plug-in by the record's key, calls
// IPlugin::init, later IPlugin::exit, and at the end releasePlugin, which destroys the library's
// plug-in objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trillo/Interface.h"
#include "trillo/Session.h"

// One plug-in of a library, 520 bytes. Texts are UTF-16, each zero-terminated inside its field;
// only the units up to the terminator carry meaning.
//   0 pluginId, 4 displayName[64], 132 key[64], 260 category[32] ("Softphone", "Service",
//   "Media"), 324 versionDigit[32] (one digit), 388 processName[64] (the softphone's process, no
//   extension), 516 flags[4].
struct PluginProperties {
  std::int32_t pluginId;
  char16_t displayName[64];
  char16_t key[64];  // what getPlugin expects; empty in libraries that ignore the key
  char16_t category[32];
  char16_t versionDigit[32];
  char16_t processName[64];
  std::uint8_t flags[4];
};

static_assert(sizeof(PluginProperties) == 520, "PluginProperties layout");
static_assert(offsetof(PluginProperties, displayName) == 4, "PluginProperties layout");
static_assert(offsetof(PluginProperties, key) == 132, "PluginProperties layout");
static_assert(offsetof(PluginProperties, category) == 260, "PluginProperties layout");
static_assert(offsetof(PluginProperties, versionDigit) == 324, "PluginProperties layout");
static_assert(offsetof(PluginProperties, processName) == 388, "PluginProperties layout");
static_assert(offsetof(PluginProperties, flags) == 516, "PluginProperties layout");

extern "C" {

// The number of plug-ins in the library.
typedef int (*GetPluginCountFunction)();
// Fills the 520 bytes at `out` for the plug-in at `index` and returns `out`.
typedef PluginProperties* (*GetPluginPropertiesFunction)(PluginProperties* out, int index);
// The plug-in with that key into *out (created on first use); 0.
typedef int (*GetPluginFunction)(const char16_t* key, IPlugin** out);
// Destroys the library's plug-ins; 0.
typedef int (*ReleasePluginFunction)();

// A plug-in library defines these four.
TRILLO_EXPORT int getPluginCount();
TRILLO_EXPORT PluginProperties* getPluginProperties(PluginProperties* out, int index);
TRILLO_EXPORT int getPlugin(const char16_t* key, IPlugin** out);
TRILLO_EXPORT int releasePlugin();

}  // extern "C"

// The exported names, as the runtime looks them up.
inline constexpr const char* kGetPluginCountName = "getPluginCount";
inline constexpr const char* kGetPluginPropertiesName = "getPluginProperties";
inline constexpr const char* kGetPluginName = "getPlugin";
inline constexpr const char* kReleasePluginName = "releasePlugin";
