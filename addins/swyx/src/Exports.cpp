// The COM server exports of libSwyxAddIn.so.
#include <cstdint>

#include "AudioDevices.h"
#include "SwyxAddIn.h"

using Velmora::Com::HRESULT;
using Velmora::Com::REFCLSID;
using Velmora::Com::REFIID;
using Velmora::Com::FAILED;

namespace {

// What the registrar answers when the library has no registration script: the library carries
// none, so registration is the installer's.
constexpr HRESULT kNoRegistrationScript = Velmora::Com::MakeHresult(0x80070715);

// Registration to the user's classes instead of the machine's (DllInstall with "user").
bool g_perUserRegistration = false;

// Matches the whole text without regard to ASCII case: "USER" passes, "use" stops at its
// terminator, and "users" fails the final check for the end. Null is no match.
bool IsUserCommand(const char16_t* text) {
  if (text == nullptr) return false;
  const char16_t* expected = u"user";
  for (; *expected != 0; ++text, ++expected) {
    const char16_t unit = *text >= u'A' && *text <= u'Z' ? static_cast<char16_t>(*text + 32) : *text;
    if (unit != *expected) return false;
  }
  return *text == 0;
}

}  // namespace

extern "C" {

// The library may be unloaded only while the module's lock count is 0; S_FALSE asks the host to
// keep it loaded.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount().load() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  // Cleared first, so an unknown class or a failed factory leaves the caller with null.
  if (out == nullptr) return Velmora::Com::E_POINTER;
  *out = nullptr;
  Velmora::Com::ClassFactory::Creator create;
  if (clsid == SwyxAddIn::CLSID_ClientLineMgrEventsImpl) {
    create = &Velmora::Com::CreateObject<SwyxAddIn::CClientLineMgrEventsImpl>;
  } else if (clsid == SwyxAddIn::CLSID_VlmAudioDeviceCollection) {
    // This is the collection the client starts from. A device created directly by the branch below
    // has not been through SetUp, so it has no controls, no name and no open handle.
    create = &Velmora::Com::CreateObject<SwyxAddIn::CVlmAudioDeviceCollection>;
  } else if (clsid == SwyxAddIn::CLSID_VlmAudioDevice) {
    create = &Velmora::Com::CreateObject<SwyxAddIn::CVlmAudioDevice>;
  } else {
    return Velmora::Com::CLASS_E_CLASSNOTAVAILABLE;
  }
  auto factory = Velmora::Com::ClassFactory::Make(std::move(create));
  if (!factory) return Velmora::Com::E_OUTOFMEMORY;
  // The local pointer drops its reference on return, so the factory lives on only through the one
  // QueryInterface hands to the caller.
  return factory->QueryInterface(iid, out);
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() { return kNoRegistrationScript; }

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return kNoRegistrationScript; }

// Registration answers a failure here, so an install also runs the unregistering step and drops
// its result. The caller receives the code from the registration itself.
__attribute__((visibility("default"))) HRESULT DllInstall(bool install, const char16_t* command) {
  if (IsUserCommand(command)) g_perUserRegistration = true;
  if (!install) return DllUnregisterServer();
  const HRESULT registered = DllRegisterServer();
  if (FAILED(registered)) (void)DllUnregisterServer();
  return registered;
}

}  // extern "C"
