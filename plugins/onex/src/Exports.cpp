// The library's exports: five plug-ins chosen by key, and the COM module's entry points (no class
// is served).
#include <cstring>

#include "OneXPlugin.h"
#include "framework/PluginExports.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"

namespace OneXBridge {
namespace {

template <class T>
IPlugin* Named() {
  return Velmora::Singleton<T>::GetOrCreate();
}

template <class T>
void Release() {
  CAvayaOneX::Release(Velmora::Singleton<T>::Detach());
}

// The module's type library (it describes the client's event interface, which the receiver's sink
// table carries itself).
Velmora::Com::Bus::TypeLibraryRegistration TypeLibrary() {
  Velmora::Com::Bus::TypeLibraryRegistration library;
  library.libid = Velmora::Com::MakeGuid("1B5CB799-4349-4B7D-8C89-D73CDA5D1CD6");
  library.helpString = u"Avaya Plug-in Library";
  library.path = Velmora::Platform::ToUtf16(Velmora::Platform::ModulePath(reinterpret_cast<const void*>(&TypeLibrary)));
  return library;
}

}  // namespace
}  // namespace OneXBridge

extern "C" {

int getPluginCount() { return 5; }

// Rows 0 to 4; any other index gives a record of zeros.
PluginProperties* getPluginProperties(PluginProperties* out, int index) {
  const OneXBridge::PluginRow* row = OneXBridge::RowAt(index);
  if (row == nullptr) {
    if (out != nullptr) std::memset(static_cast<void*>(out), 0, sizeof *out);
    return out;
  }
  Velmora::PluginDescription description;
  description.pluginId = row->id;
  description.displayName = row->displayName;
  description.key = row->key;
  description.processName = row->processName;
  return Velmora::FillPluginProperties(out, description);
}

// The receiver exists from the first request on. Keys are compared exactly; an unknown key
// answers 1 with a null face.
int getPlugin(const char16_t* key, IPlugin** out) {
  using namespace OneXBridge;
  Receiver();
  IPlugin* plugin = nullptr;
  if (Velmora::KeyEquals(key, RowAt(0)->key)) {
    plugin = Named<CAvayaOneXAgent>();
  } else if (Velmora::KeyEquals(key, RowAt(1)->key)) {
    plugin = Named<CAvayaOneXCommunicator>();
  } else if (Velmora::KeyEquals(key, RowAt(2)->key)) {
    plugin = Named<CAvayaAuraAgent>();
  } else if (Velmora::KeyEquals(key, RowAt(3)->key)) {
    plugin = Named<CAvayaCommunicator>();
  } else if (Velmora::KeyEquals(key, RowAt(4)->key)) {
    plugin = Named<CAvayaACA>();
  }
  if (out != nullptr) *out = plugin;
  return plugin != nullptr ? 0 : 1;
}

int releasePlugin() {
  using namespace OneXBridge;
  Release<CAvayaOneXAgent>();
  Release<CAvayaOneXCommunicator>();
  Release<CAvayaAuraAgent>();
  Release<CAvayaCommunicator>();
  Release<CAvayaACA>();
  return 0;
}

// The COM module serves no class; its lock count says whether it can be unloaded.
TRILLO_EXPORT Velmora::Com::HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

TRILLO_EXPORT Velmora::Com::HRESULT DllGetClassObject(Velmora::Com::REFCLSID, Velmora::Com::REFIID, void** out) {
  if (out != nullptr) *out = nullptr;
  return Velmora::Com::CLASS_E_CLASSNOTAVAILABLE;
}

TRILLO_EXPORT Velmora::Com::HRESULT DllRegisterServer() {
  return Velmora::Com::Bus::RegisterTypeLibrary(OneXBridge::TypeLibrary());
}

TRILLO_EXPORT Velmora::Com::HRESULT DllUnregisterServer() {
  return Velmora::Com::Bus::UnregisterTypeLibrary(OneXBridge::TypeLibrary());
}

}  // extern "C"
