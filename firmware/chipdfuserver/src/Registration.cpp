/*
 * Writes and removes the entries through which COM clients find and start the CDfu local server.
 * Both directions build their class and type library records with the same two helpers, so removal
 * aims at what registration wrote, provided the caller passes the same path and scope.
 * Registration carries one HRESULT through its steps: the first failure skips the steps after it
 * and is what the caller gets. Removal goes through its steps whatever the earlier ones returned.
 */
#include "Registration.h"

#include "chipdfuserver/DfuApi.h"
#include "platform/Text.h"

namespace Velmora::ChipDfu {

namespace {

using Scope = Com::Bus::ClassRegistration::Scope;

Com::Bus::ClassRegistration ClassEntry(const std::string& server, Scope scope) {
  Com::Bus::ClassRegistration entry;
  entry.clsid = CLSID_CDfu;
  entry.friendlyName = kFriendlyName;
  entry.progId = kProgId;
  entry.independentProgId = kIndependentProgId;
  entry.localServer = true;
  entry.server = Platform::ToUtf16(server);
  entry.threadingModel = u"";
  entry.typeLib = GuidToString16(LIBID_ChipDfuServer);
  entry.version = u"";
  entry.scope = scope;
  return entry;
}

// The type library (the executable carries it).
Com::Bus::TypeLibraryRegistration TypeLibrary(const std::u16string& exe, Scope scope) {
  Com::Bus::TypeLibraryRegistration library;
  library.libid = LIBID_ChipDfuServer;
  library.helpString = u"ChipDfuServer 1.0 Type Library";
  library.path = exe;
  library.scope = scope;
  return library;
}
std::u16string InterfaceKey(const IID& iid) { return u"Interface\\" + GuidToString16(iid); }

}  // namespace

HRESULT RegisterServer(const std::string& server, Scope scope) {
  const std::u16string appId = GuidToString16(APPID_ChipDfuServer);
  const std::u16string exe = Platform::ToUtf16(server);
  const std::u16string clsidKey = u"CLSID\\" + GuidToString16(CLSID_CDfu);
  Com::Bus::RegistrationBatch batch;  // every key below in one write of the store
  HRESULT hr = Com::Bus::RegisterClass(ClassEntry(server, scope));
  // Does nothing once `hr` holds a failure, so the calls below need no checks of their own.
  const auto write = [&](const std::u16string& key, const std::u16string& name, const std::u16string& value) {
    if (SUCCEEDED(hr)) hr = Com::Bus::WriteClassesValue(scope, key, name, value);
  };
  // The AppID.
  write(u"AppID\\" + appId, u"", kAppName);
  write(std::u16string(u"AppID\\") + kExecutableName, u"AppID", appId);
  write(clsidKey, u"AppID", appId);
  // The type library (the executable carries it) and its two interfaces.
  if (SUCCEEDED(hr)) hr = Com::Bus::RegisterTypeLibrary(TypeLibrary(exe, scope));
  // UnregisterServer walks the same two descriptions; an interface added here has to be added
  // there too, or its key stays behind.
  for (const DispInterface* description : {&DfuDescription(), &DfuEventsDescription()}) {
    const std::u16string key = InterfaceKey(description->iid);
    write(key, u"", Platform::ToUtf16(description->name));
    write(key + u"\\TypeLib", u"", GuidToString16(LIBID_ChipDfuServer));
    write(key + u"\\TypeLib", u"Version", u"1.0");
  }
  const HRESULT written = batch.Commit();
  // Commit runs even after a failed step, and that step's code then takes precedence over the
  // commit's own.
  return FAILED(hr) ? hr : written;
}

HRESULT UnregisterServer(const std::string& server, Scope scope) {
  Com::Bus::RegistrationBatch batch;
  // Only this result reaches the caller; whatever the deletions below return is dropped.
  const HRESULT hr = Com::Bus::UnregisterClass(ClassEntry(server, scope));
  Com::Bus::DeleteClassesKey(scope, u"AppID\\" + GuidToString16(APPID_ChipDfuServer));
  Com::Bus::DeleteClassesKey(scope, std::u16string(u"AppID\\") + kExecutableName);
  Com::Bus::UnregisterTypeLibrary(TypeLibrary(Platform::ToUtf16(server), scope));
  for (const DispInterface* description : {&DfuDescription(), &DfuEventsDescription()}) {
    Com::Bus::DeleteClassesKey(scope, InterfaceKey(description->iid));
  }
  return hr;
}

}  // namespace Velmora::ChipDfu
