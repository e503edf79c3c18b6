// The library's exports: one plug-in, the key ignored.
#include "BroadsoftWeb.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

int getPluginCount() { return 1; }

// Gives the same description whatever the index. Its id, display name and process name have to
// stay equal to those the CBroadsoftWeb constructor sets.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  description.pluginId = CBroadsoftWeb::kPluginId;
  description.displayName = Velmora::kDisplayNameBroadSoftUcOneHttp;
  description.processName = Velmora::kProcessNameCommunicator1;
  description.flags = {1, 0, 1, 0};
  return Velmora::FillPluginProperties(out, description);
}

int getPlugin(const char16_t* key, IPlugin** out) {
  // The plug-in is fetched, and created if need be, even when `out` is null; the result is 0
  // either way.
  IPlugin* plugin = Velmora::Singleton<CBroadsoftWeb>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Velmora::ReleaseSingleton<CBroadsoftWeb>();
  return 0;
}

}  // extern "C"
