// The library's exports: two plug-ins, chosen by key.
#include "JabberPlugins.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

namespace {

// Each key is used twice, listed by getPluginProperties and matched by getPlugin, so a host can
// pass a listed key straight back.
const std::u16string kJabberKey = u"CJabberBridge";
const std::u16string kVxmeKey = u"CVelmoraVXME";

Velmora::PluginDescription Describe(std::int32_t id, const std::u16string& displayName, const std::u16string& key,
                                    const std::u16string& processName) {
  Velmora::PluginDescription description;
  description.pluginId = id;
  description.displayName = displayName;
  description.key = key;
  description.processName = processName;
  return description;
}

}  // namespace

extern "C" {

// Must agree with the index test in getPluginProperties: a count of 3 without a new branch there
// would list Jabber again for index 2.
int getPluginCount() { return 2; }

// Index 1 is the VXME plug-in; every other index the Jabber plug-in.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  if (index == 1) {
    return Velmora::FillPluginProperties(
        out, Describe(CVelmoraVXMEPlugin::kPluginId, Velmora::kDisplayNameCiscoJabberVxmeVdi, kVxmeKey, Velmora::kProcessNameVxc));
  }
  return Velmora::FillPluginProperties(
      out, Describe(CJabberBridgePlugin::kPluginId, Velmora::kDisplayNameCiscoJabber, kJabberKey, Velmora::kProcessNameCiscoJabber));
}

// Keys are compared exactly; an unknown key leaves *out as it is.
int getPlugin(const char16_t* key, IPlugin** out) {
  if (Velmora::KeyEquals(key, kJabberKey)) {
    auto* plugin = Velmora::Singleton<CJabberBridgePlugin>::GetOrCreate();
    // Runs on every request, not just the one that creates the instance. The plug-in gets two
    // process names here, while its listed description carries only the first.
    plugin->Configure({Velmora::kProcessNameCiscoJabber, Velmora::kProcessNameCuciLync}, Velmora::kDisplayNameCiscoJabber,
                      CJabberBridgePlugin::kPluginId, false);
    // With a null out the plug-in is still created and configured, just not handed back.
    if (out != nullptr) *out = plugin;
  } else if (Velmora::KeyEquals(key, kVxmeKey)) {
    auto* plugin = Velmora::Singleton<CVelmoraVXMEPlugin>::GetOrCreate();
    plugin->Configure({Velmora::kProcessNameVxc}, Velmora::kDisplayNameCiscoJabberVxmeVdi, CVelmoraVXMEPlugin::kPluginId, false);
    if (out != nullptr) *out = plugin;
  }
  // An unknown key returns 0 too, so a caller can notice the miss only by presetting *out.
  return 0;
}

// Takes no key: both singletons are released together, whichever getPlugin handed out.
int releasePlugin() {
  Velmora::ReleaseSingleton<CJabberBridgePlugin>();
  Velmora::ReleaseSingleton<CVelmoraVXMEPlugin>();
  return 0;
}

}  // extern "C"
