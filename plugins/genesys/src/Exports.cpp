// The library's exports: one plug-in, the key ignored.
#include "GenesysBridge.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

int getPluginCount() { return 1; }

// The index is not looked at, so any index gets this same description.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  description.pluginId = CGenesysBridge::kPluginId;
  description.displayName = Velmora::kDisplayNameGenesys;
  description.processName = Velmora::kProcessNameInteractionWorkspace;
  return Velmora::FillPluginProperties(out, description);
}

// Timings are read from the environment on each call. The plug-in is fetched before out is tested,
// so a null out skips only the assignment, and the result is 0 either way.
int getPlugin(const char16_t* key, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<CGenesysBridge>::GetOrCreate(GenesysTimings::FromEnvironment());
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Velmora::ReleaseSingleton<CGenesysBridge>();
  return 0;
}

}  // extern "C"
