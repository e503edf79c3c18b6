// The library's exports: three plug-ins chosen by key, the process watchers that find them, and
// the COM module's exports (no classes; the registration of its empty type library).
#include "LyncPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginExports.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"

namespace Lync {

namespace {

struct PluginRecord {
  int id;
  const std::u16string& displayName;
  std::u16string key;
  const std::u16string& processName;
};

const PluginRecord& RecordAt(int index) {
  static const PluginRecord records[] = {
      {2100, Velmora::kDisplayNameMicrosoftLyncSkypeForBusiness, u"Lync2010Plugin", Velmora::kProcessNameCommunicatorLower},
      {3800, Velmora::kDisplayNameSkypeForBusinessVdi, u"CitrixVDIS4B", Velmora::kProcessNameMediaEngineService},
      {4400, Velmora::kDisplayNameMicrosoftTeams, u"MicrosoftTeams", Velmora::kProcessNameTeams},
  };
  return records[index];
}

Velmora::Com::Bus::TypeLibraryRegistration TypeLibrary() {
  Velmora::Com::Bus::TypeLibraryRegistration library;
  Velmora::Com::GuidFromString("{24312C74-CE68-4DBA-A491-51EB6C6EF701}", library.libid);
  library.helpString = u"Lync Plug-in Library";
  library.path = Velmora::Platform::ToUtf16(Velmora::Platform::ModulePath(reinterpret_cast<const void*>(&TypeLibrary)));
  return library;
}

template <class T>
void Watch(int event, const char16_t* processName, bool lyncSide) {
  // Released plug-ins are not found: their events are dropped.
  Velmora::Singleton<T>::WithInstance([&](T& plugin) { plugin.OnProcessEvent(event, processName, lyncSide); });
}

template <class T>
void CommonWatcher(int event, const char16_t* processName, int, void*) {
  Watch<T>(event, processName, false);
}
void TeamsWatcher(int event, const char16_t* processName, int, void*) { Watch<MicrosoftTeams>(event, processName, false); }
void TeamsLyncWatcher(int event, const char16_t* processName, int, void*) { Watch<MicrosoftTeams>(event, processName, true); }

template <class T>
IPlugin* Named(int index) {
  T* plugin = Velmora::Singleton<T>::GetOrCreate();
  const PluginRecord& record = RecordAt(index);
  plugin->SetPluginInfo(record.id, record.displayName);
  return plugin;
}

template <class T>
void Release() {
  LyncPluginCore::Release(Velmora::Singleton<T>::Detach());
}

}  // namespace

void LyncPlugin::AddProcessWatchers() {
  Host()->addProcessWatcher(Velmora::kProcessNameCommunicatorLower.c_str(), &CommonWatcher<LyncPlugin>);
  Host()->addProcessWatcher(Velmora::kProcessNameLync.c_str(), &CommonWatcher<LyncPlugin>);
}
void LyncPlugin::RemoveProcessWatchers() {
  if (Host() == nullptr) return;
  Host()->removeProcessWatcher(Velmora::kProcessNameCommunicatorLower.c_str(), &CommonWatcher<LyncPlugin>);
  Host()->removeProcessWatcher(Velmora::kProcessNameLync.c_str(), &CommonWatcher<LyncPlugin>);
}

void CitrixVDIS4B::AddProcessWatchers() {
  Host()->addProcessWatcher(Velmora::kProcessNameMediaEngineService.c_str(), &CommonWatcher<CitrixVDIS4B>);
}
void CitrixVDIS4B::RemoveProcessWatchers() {
  if (Host() == nullptr) return;
  Host()->removeProcessWatcher(Velmora::kProcessNameMediaEngineService.c_str(), &CommonWatcher<CitrixVDIS4B>);
}

void MicrosoftTeams::AddProcessWatchers() {
  ResetTeamsCount();
  Host()->addProcessWatcher(Velmora::kProcessNameTeams.c_str(), &TeamsWatcher);
  Host()->addProcessWatcher(Velmora::kProcessNameLync.c_str(), &TeamsLyncWatcher);
  Host()->addProcessWatcher(Velmora::kProcessNameCommunicatorLower.c_str(), &TeamsLyncWatcher);
}
void MicrosoftTeams::RemoveProcessWatchers() {
  if (Host() == nullptr) return;
  Host()->removeProcessWatcher(Velmora::kProcessNameTeams.c_str(), &TeamsWatcher);
  Host()->removeProcessWatcher(Velmora::kProcessNameLync.c_str(), &TeamsLyncWatcher);
  Host()->removeProcessWatcher(Velmora::kProcessNameCommunicatorLower.c_str(), &TeamsLyncWatcher);
}

}  // namespace Lync

extern "C" {

int getPluginCount() { return 3; }

// Index 0 Lync and Skype for Business, 1 Skype for Business in a VDI session, 2 Teams; any other
// index gives a record with id 0 and no names. The fourth flag byte is 1.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  Velmora::PluginDescription description;
  if (index >= 0 && index < 3) {
    const Lync::PluginRecord& record = Lync::RecordAt(index);
    description.pluginId = record.id;
    description.displayName = record.displayName;
    description.key = record.key;
    description.processName = record.processName;
  }
  description.flags = {1, 0, 1, 1};
  return Velmora::FillPluginProperties(out, description);
}

// Keys are compared exactly; an unknown key answers 1 with a null face.
int getPlugin(const char16_t* key, IPlugin** out) {
  IPlugin* plugin = nullptr;
  if (Velmora::KeyEquals(key, Lync::RecordAt(1).key)) {
    plugin = Lync::Named<Lync::CitrixVDIS4B>(1);
  } else if (Velmora::KeyEquals(key, Lync::RecordAt(0).key)) {
    plugin = Lync::Named<Lync::LyncPlugin>(0);
  } else if (Velmora::KeyEquals(key, Lync::RecordAt(2).key)) {
    plugin = Lync::Named<Lync::MicrosoftTeams>(2);
  }
  if (out != nullptr) *out = plugin;
  return plugin != nullptr ? 0 : 1;
}

int releasePlugin() {
  Lync::Release<Lync::LyncPlugin>();
  Lync::Release<Lync::CitrixVDIS4B>();
  Lync::Release<Lync::MicrosoftTeams>();
  return 0;
}

// The COM module: no class is served; the module's lock count says whether it can be unloaded.
TRILLO_EXPORT Velmora::Com::HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

TRILLO_EXPORT Velmora::Com::HRESULT DllGetClassObject(Velmora::Com::REFCLSID, Velmora::Com::REFIID, void** out) {
  if (out != nullptr) *out = nullptr;
  return Velmora::Com::CLASS_E_CLASSNOTAVAILABLE;
}

// The module's type library, which holds no types.
TRILLO_EXPORT Velmora::Com::HRESULT DllRegisterServer() { return Velmora::Com::Bus::RegisterTypeLibrary(Lync::TypeLibrary()); }

TRILLO_EXPORT Velmora::Com::HRESULT DllUnregisterServer() { return Velmora::Com::Bus::UnregisterTypeLibrary(Lync::TypeLibrary()); }

}  // extern "C"
