// CipcBridge as a COM module: it serves no class (its class objects are never available, and it
// can be unloaded while nothing holds the module); its registration is that of its type library,
// which repeats the handset server's event interface.
#include "HandsetEvents.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"
#include "platform/com/Object.h"
#include "trillo/Interface.h"

namespace {

Velmora::Com::Bus::TypeLibraryRegistration TypeLibrary() {
  Velmora::Com::Bus::TypeLibraryRegistration library;
  library.libid = Cipc::LIBID_CiscoIpcPlugin;
  library.helpString = u"CIPC Plugin Library";
  library.path = Velmora::Platform::ToUtf16(Velmora::Platform::ModulePath(reinterpret_cast<const void*>(&TypeLibrary)));
  return library;
}

}  // namespace

extern "C" {

TRILLO_EXPORT Velmora::Com::HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

TRILLO_EXPORT Velmora::Com::HRESULT DllGetClassObject(Velmora::Com::REFCLSID, Velmora::Com::REFIID, void** out) {
  if (out != nullptr) *out = nullptr;
  return Velmora::Com::CLASS_E_CLASSNOTAVAILABLE;
}

TRILLO_EXPORT Velmora::Com::HRESULT DllRegisterServer() { return Velmora::Com::Bus::RegisterTypeLibrary(TypeLibrary()); }

TRILLO_EXPORT Velmora::Com::HRESULT DllUnregisterServer() { return Velmora::Com::Bus::UnregisterTypeLibrary(TypeLibrary()); }

}  // extern "C"
