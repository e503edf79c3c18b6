// The library's exports: one plug-in, the key ignored.
#include "ZoomBridge.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

// Offers the Zoom plug-in through plain C functions. getPlugin creates the single instance on
// first use and hands out the same one until releasePlugin lets it go; index and key play no part.
int getPluginCount() { return 1; }

PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  description.pluginId = CZoomBridge::kPluginId;
  description.displayName = Velmora::kDisplayNameZoom;
  description.processName = Velmora::kProcessNameZoom;
  description.flags = {1, 0, 1, 1};
  return Velmora::FillPluginProperties(out, description);
}

// A null out still creates the instance; only handing it over is skipped.
int getPlugin(const char16_t* key, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<CZoomBridge>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Velmora::ReleaseSingleton<CZoomBridge>();
  return 0;
}

}  // extern "C"
