// The library's exports: one plug-in, the media player's, and the watcher of its processes.
#include "ITunesPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

namespace ITunesBridge {

void ProcessWatcher(int event, const char16_t*, int processId, void*) {
  // A released plug-in is not found (nor made again): its events are dropped.
  Velmora::Singleton<ITunesPlugin>::WithInstance([&](ITunesPlugin& plugin) { plugin.OnProcessEvent(event, processId); });
}

}  // namespace ITunesBridge

extern "C" {

int getPluginCount() { return 1; }

PluginProperties* getPluginProperties(PluginProperties* out, int) {
  if (out == nullptr) return nullptr;
  Velmora::PluginDescription description;
  description.pluginId = ITunesBridge::ITunesPlugin::kPluginId;
  description.displayName = Velmora::kDisplayNameITunes;
  description.processName = Velmora::kProcessNameITunes;
  description.category = Velmora::kCategoryMedia;
  // Moved in whole: GCC 12 at -O2 misreads the copy of a short literal into the string as
  // overlapping (a false -Werror=restrict inside basic_string::_M_replace).
  description.versionDigit = std::u16string(u"2");
  description.flags = {1, 0, 0, 0};
  return Velmora::FillPluginProperties(out, description);
}

int getPlugin(const char16_t*, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<ITunesBridge::ITunesPlugin>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  ITunesBridge::ITunesPlugin::Release(Velmora::Singleton<ITunesBridge::ITunesPlugin>::Detach());
  return 0;
}

}  // extern "C"
