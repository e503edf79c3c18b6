// The library's exports: one plug-in, the key ignored.
#include "SwyxTrilloPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

int getPluginCount() { return 1; }

// index is not read: with one plug-in, each index gets the same description.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  description.pluginId = CSwyxTrilloPlugin::kPluginId;
  description.displayName = Velmora::kDisplayNameSwyxItSoftphone;
  description.processName = Velmora::kProcessNameClMgr;
  return Velmora::FillPluginProperties(out, description);
}

// The plug-in is fetched or created even when out is null, and the result is 0 either way. The
// caller gets a plain pointer; releasePlugin releases the singleton.
int getPlugin(const char16_t* key, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<CSwyxTrilloPlugin>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Velmora::ReleaseSingleton<CSwyxTrilloPlugin>();
  return 0;
}

}  // extern "C"
