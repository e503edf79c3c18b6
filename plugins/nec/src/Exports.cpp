// The library's exports: its one plug-in, whatever the key.
#include "NecPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

int getPluginCount() { return 1; }

// The index argument has no name because it is not used: each index gets the same description.
PluginProperties* getPluginProperties(PluginProperties* out, int) {
  Velmora::PluginDescription description;
  description.pluginId = 1700;
  description.displayName = Velmora::kDisplayNameNecSp350;
  description.processName = u"clientphone32";
  return Velmora::FillPluginProperties(out, description);
}

// The key is not read. A null out still runs GetOrCreate and returns 0, so the plug-in can be
// created without being handed over.
int getPlugin(const char16_t*, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<Nec::NECPlugin>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Nec::NECPlugin::Release(Velmora::Singleton<Nec::NECPlugin>::Detach());
  return 0;
}

}  // extern "C"
