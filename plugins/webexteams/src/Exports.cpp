// The library's exports: one plug-in, chosen by key.
#include "WebexTeamsPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

namespace {
const std::u16string kWebexKey = u"CWebexTeamsBridge";
}  // namespace

extern "C" {

int getPluginCount() { return 1; }

PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  description.pluginId = CWebexTeamsBridgePlugin::kPluginId;
  description.displayName = Velmora::kDisplayNameWebExTeams;
  description.key = kWebexKey;
  description.processName = Velmora::kProcessNameCiscoCollabHost;
  return Velmora::FillPluginProperties(out, description);
}

// The key is compared exactly; an unknown key leaves *out as it is.
int getPlugin(const char16_t* key, IPlugin** out) {
  if (!Velmora::KeyEquals(key, kWebexKey)) return 0;
  auto* plugin = Velmora::Singleton<CWebexTeamsBridgePlugin>::GetOrCreate();
  // The client's process name twice: the runtime reports each of its starts and ends twice.
  plugin->Configure({Velmora::kProcessNameCiscoCollabHost, Velmora::kProcessNameCiscoCollabHost},
                    Velmora::kDisplayNameWebExTeams, CWebexTeamsBridgePlugin::kPluginId, false);
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Velmora::ReleaseSingleton<CWebexTeamsBridgePlugin>();
  return 0;
}

}  // extern "C"
