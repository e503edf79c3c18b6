// The library's exports: one plug-in, the workstation lock.
#include "framework/PluginExports.h"
#include "lockhold/LockHoldAgent.h"

extern "C" {

int getPluginCount() { return 1; }

// The index is ignored: each value gives the description of the one plug-in.
PluginProperties* getPluginProperties(PluginProperties* out, int /*index*/) {
  Velmora::PluginDescription description;
  description.pluginId = LockHoldAgent::kPluginId;
  description.displayName = LockHoldAgent::kPluginName;
  description.category = Velmora::kCategoryService;
  description.versionDigit = u"2";
  description.flags = {1, 0, 0, 0};
  return Velmora::FillPluginProperties(out, description);
}

// The key is ignored, so even null yields the agent. A null out is allowed and merely skips
// handing back the pointer.
int getPlugin(const char16_t* /*key*/, IPlugin** out) {
  LockHoldAgent* plugin = LockHoldAgent::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

// Afterwards, pointers obtained from getPlugin must no longer be used.
int releasePlugin() {
  Velmora::ReleaseSingleton<LockHoldAgent>();
  return 0;
}

}  // extern "C"
