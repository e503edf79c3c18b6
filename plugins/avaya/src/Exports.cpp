// The library's exports: two plug-ins, chosen by key.
#include "AvayaComm3.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

namespace {

const std::u16string kEquinoxKey = u"CAvayaEquinoxPlugin";
const std::u16string kWorkplaceKey = u"CAvayaIXWorkspacePlugin";

}  // namespace

extern "C" {

int getPluginCount() { return 2; }

// Index 1 is the IX Workplace plug-in; the runtime asks for no index but 0 and 1.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  if (index == 1) {
    description.pluginId = CAvayaIXWorkspacePlugin::kPluginId;
    description.displayName = Velmora::kDisplayNameAvayaIxWorkplace;
    description.key = kWorkplaceKey;
    description.processName = Velmora::kProcessNameAvayaIxWorkplace;
  } else {
    description.pluginId = CAvayaEquinoxPlugin::kPluginId;
    description.displayName = Velmora::kDisplayNameAvayaEquinox;
    description.key = kEquinoxKey;
    description.processName = Velmora::kProcessNameAvayaEquinox;
  }
  return Velmora::FillPluginProperties(out, description);
}

// Keys are compared exactly; an unknown key leaves *out as it is.
int getPlugin(const char16_t* key, IPlugin** out) {
  IPlugin* plugin = nullptr;
  if (Velmora::KeyEquals(key, kEquinoxKey)) {
    plugin = Velmora::Singleton<CAvayaEquinoxPlugin>::GetOrCreate(AvayaTimings::FromEnvironment());
  } else if (Velmora::KeyEquals(key, kWorkplaceKey)) {
    plugin = Velmora::Singleton<CAvayaIXWorkspacePlugin>::GetOrCreate(AvayaTimings::FromEnvironment());
  }
  if (plugin != nullptr && out != nullptr) *out = plugin;
  return 0;
}

int releasePlugin() {
  Velmora::ReleaseSingleton<CAvayaEquinoxPlugin>();
  Velmora::ReleaseSingleton<CAvayaIXWorkspacePlugin>();
  return 0;
}

}  // extern "C"
