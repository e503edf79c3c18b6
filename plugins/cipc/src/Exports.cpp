// CipcBridge's exports: one plug-in; the key is ignored.
#include "CipcPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

int getPluginCount() { return 1; }

// The description is rebuilt on each call and holds no state; the index argument is ignored, since
// there is one plug-in to describe.
PluginProperties* getPluginProperties(PluginProperties* out, int) {
  Velmora::PluginDescription description;
  description.pluginId = 1400;
  description.displayName = Velmora::kDisplayNameCiscoIpCommunicator;
  description.processName = Velmora::kProcessNameCommunicatorK9;
  description.flags = {1, 0, 1, 0};
  return Velmora::FillPluginProperties(out, description);
}

// The plug-in is created on the first call even when out is null, and the result is 0 either way.
int getPlugin(const char16_t*, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<Cipc::CCipcPlugin>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  // Detach runs before Release, which may leave the plug-in alive for a while: a worker that is
  // still running keeps it until it ends.
  Cipc::CCipcPlugin::Release(Velmora::Singleton<Cipc::CCipcPlugin>::Detach());
  return 0;
}

}  // extern "C"
