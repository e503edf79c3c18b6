// The exports of libRestBridge.so: one plug-in, the local REST service, and its settings face.
#include "framework/PluginExports.h"
#include "rest/ConfigSafeServerHost.h"
#include "rest/PluginInterface.h"

using Velmora::Rest::CPluginInterface;

extern "C" {

int getPluginCount() { return 1; }

// The index plays no part, since getPluginCount reports a single plug-in.
PluginProperties* getPluginProperties(PluginProperties* out, int /*index*/) {
  Velmora::PluginDescription description;
  description.pluginId = Velmora::Rest::kRestPluginId;
  description.displayName = Velmora::Rest::kRestPluginName;
  description.key = Velmora::Rest::kRestPluginName;
  description.category = Velmora::Rest::kRestPluginCategory;
  description.versionDigit = u"2";
  description.flags = {1, 0, 1, 0};
  return Velmora::FillPluginProperties(out, description);
}

// Hands out the same shared instance as getConfigSafeServerHost, whatever the key. The instance is
// obtained even when out is null.
int getPlugin(const char16_t* /*key*/, IPlugin** out) {
  CPluginInterface* plugin = CPluginInterface::getInstance();
  if (out != nullptr) *out = plugin;
  return 0;
}

// Destroys the object behind the pointers from both getPlugin and getConfigSafeServerHost, so
// neither may be used afterwards.
int releasePlugin() {
  delete CPluginInterface::Detach();
  return 0;
}

int getConfigSafeServerHost(IConfigSafeServerHost** out) {
  CPluginInterface* plugin = CPluginInterface::getInstance();
  if (out != nullptr) *out = plugin;
  return 0;
}

}  // extern "C"
