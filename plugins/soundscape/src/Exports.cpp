// The library's exports: one plug-in, the soundscape player.
#include "framework/PluginExports.h"
#include "soundscape/SoundScapePlugin.h"

extern "C" {

int getPluginCount() { return 1; }

PluginProperties* getPluginProperties(PluginProperties* out, int /*index*/) {
  Velmora::PluginDescription description;
  description.pluginId = CSoundScapePlugin::kPluginId;
  description.displayName = CSoundScapePlugin::kName;
  description.category = Velmora::kCategoryService;
  description.versionDigit = u"2";
  description.flags = {1, 0, 0, 0};
  return Velmora::FillPluginProperties(out, description);
}

int getPlugin(const char16_t* /*key*/, IPlugin** out) {
  CSoundScapePlugin* plugin = CSoundScapePlugin::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  // The destructor stops the player without a fade.
  Velmora::ReleaseSingleton<CSoundScapePlugin>();
  return 0;
}

}  // extern "C"
