// The library's exports: three plug-in records, of which the ShoreTel Communicator is the one
// that attaches; the two other keys the library answers give no plug-in.
#include "TapiSoftphone.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"

extern "C" {

int getPluginCount() { return 3; }

// Index 2 the ShoreTel Communicator; 0, 1 and negative indexes a record with id 0 and no names;
// 3 and above a zeroed record.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  if (out == nullptr) return nullptr;
  if (index >= 3) {
    const PluginProperties zeroed{};
    *out = zeroed;
    return out;
  }
  Velmora::PluginDescription description;
  description.versionDigit = u"2";
  description.flags = {1, 0, 0, 0};
  if (index == 2) {
    description.pluginId = 2000;
    description.displayName = Velmora::kDisplayNameShoreTelCommunicator;
    description.key = u"CShoreTelCommunicator";
    description.processName = Velmora::kProcessNameShoreTel;
  }
  return Velmora::FillPluginProperties(out, description);
}

int getPlugin(const char16_t* key, IPlugin** out) {
  if (Velmora::KeyEquals(key, u"CShoreTelCommunicator")) {
    IPlugin* plugin = Velmora::Singleton<TapiBridge::CShoreTelCommunicator>::GetOrCreate();
    if (out != nullptr) *out = plugin;
    return 0;
  }
  if (out != nullptr) *out = nullptr;
  return Velmora::KeyEquals(key, u"CAvayaIPAgent") || Velmora::KeyEquals(key, u"CAvayaIPSoftphone") ? 0 : 1;
}

int releasePlugin() {
  TapiBridge::CTapiSoftphone::Release(Velmora::Singleton<TapiBridge::CShoreTelCommunicator>::Detach());
  return 0;
}

}  // extern "C"
