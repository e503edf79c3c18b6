// The library's exports: one plug-in, the key ignored.
#include "Broadsoft.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

int getPluginCount() { return 1; }

// Fills the caller's record; index is not read. The key and the process name are the same text, so
// the two change together.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  description.pluginId = CBroadsoft::kPluginId;
  description.displayName = Velmora::kDisplayNameBroadSoftUcOne;
  description.key = Velmora::kProcessNameCommunicator1;
  description.processName = Velmora::kProcessNameCommunicator1;
  return Velmora::FillPluginProperties(out, description);
}

// Hands out one shared object until releasePlugin destroys it. A null out still creates the
// plug-in.
int getPlugin(const char16_t* key, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<CBroadsoft>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Velmora::ReleaseSingleton<CBroadsoft>();
  return 0;
}

}  // extern "C"
