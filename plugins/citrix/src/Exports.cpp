// The library's exports: one plug-in, the virtual desktop's, and the watcher of the receiver's processes.
#include "CitrixPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

namespace CitrixBridge {

void ProcWatcher_Callback(int event, const char16_t*, int, void*) {
  if (event != ProcessWatcher_Started && event != ProcessWatcher_Ended) return;
  // A released plug-in is not found (nor made again): its events are dropped.
  Velmora::Singleton<CCitrixVDIPlugin>::WithInstance(
      [&](CCitrixVDIPlugin& plugin) { plugin.OnProcessEvent(event == ProcessWatcher_Started); });
}

}  // namespace CitrixBridge

extern "C" {

int getPluginCount() { return 1; }

PluginProperties* getPluginProperties(PluginProperties* out, int) {
  if (out == nullptr) return nullptr;
  Velmora::PluginDescription description;
  description.pluginId = CitrixBridge::CCitrixVDIPlugin::kPluginId;
  description.displayName = Velmora::kDisplayNameCitrixReceiverVdi;
  description.processName = Velmora::kProcessNameReceiver;
  description.category = Velmora::kCategoryService;
  // Moved in whole: GCC 12 at -O2 misreads the copy of a short literal into the string as
  // overlapping (a false -Werror=restrict inside basic_string::_M_replace).
  description.versionDigit = std::u16string(u"2");
  description.flags = {1, 0, 0, 0};
  return Velmora::FillPluginProperties(out, description);
}

int getPlugin(const char16_t*, IPlugin** out) {
  IPlugin* plugin = Velmora::Singleton<CitrixBridge::CCitrixVDIPlugin>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  CitrixBridge::CCitrixVDIPlugin::Release(Velmora::Singleton<CitrixBridge::CCitrixVDIPlugin>::Detach());
  return 0;
}

}  // extern "C"
