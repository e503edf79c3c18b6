#include "TypeLibraryData.h"

#include <cstring>

#include "platform/Text.h"

namespace Velmora::ComBridge {

using namespace Com;

const InterfaceEntry* FindInterface(const std::string& name) {
  for (const InterfaceEntry& entry : Interfaces()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

const CoclassEntry* FindCoclass(const std::string& name) {
  for (const CoclassEntry& entry : Coclasses()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

namespace {

DispInterface Table(const char* name, std::vector<DispMember> members) {
  const InterfaceEntry* entry = FindInterface(name);
  return DispInterface{name, entry != nullptr ? entry->iid : IID_NULL, std::move(members), kLibraryName};
}

}  // namespace

const std::vector<const DispInterface*>& DispatchTables() {
  static const DispInterface sessionManager = Table(
      "ICOMSessionManager", {
                                {1, "Register", DISPATCH_METHOD, VT_EMPTY, {{"name", VT_BSTR}, {"session", VT_BYREF | VT_DISPATCH}}},
                                {2, "Unregister", DISPATCH_METHOD, VT_EMPTY, {{"session", VT_DISPATCH}}},
                                {3, "UserPreference", DISPATCH_PROPERTYGET, VT_DISPATCH, {}},
                                {4, "CallManagerState", DISPATCH_PROPERTYGET, VT_DISPATCH, {}},
                            });
  static const DispInterface sessionManagerEvents = Table(
      "ICOMSessionManagerEvents", {
                                      {1, "onDeviceStateChanged", DISPATCH_METHOD, VT_EMPTY, {{"args", VT_DISPATCH}}},
                                      {2, "onCallStateChanged", DISPATCH_METHOD, VT_EMPTY, {{"args", VT_DISPATCH}}},
                                  });
  static const DispInterface session = Table("ICOMSession", {
                                                                {1, "GetCallCommand", DISPATCH_METHOD, VT_DISPATCH, {}},
                                                                {2, "SessionId", DISPATCH_PROPERTYGET, VT_BSTR, {}},
                                                                {3, "PluginName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
                                                                {4, "GetActiveDevice", DISPATCH_METHOD, VT_DISPATCH, {}},
                                                                {5, "Unregister", DISPATCH_METHOD, VT_EMPTY, {}},
                                                            });
  static const DispInterface callEvents = Table("ICOMCallEvents", {
                                                                      {1, "onCallRequested", DISPATCH_METHOD, VT_EMPTY, {{"args", VT_DISPATCH}}},
                                                                      {2, "onCallStateChanged", DISPATCH_METHOD, VT_EMPTY, {{"args", VT_DISPATCH}}},
                                                                  });
  static const std::vector<const DispInterface*> tables{&sessionManager, &sessionManagerEvents, &session, &callEvents};
  return tables;
}

void RegisterTables() {
  for (const DispInterface* table : DispatchTables()) RegisterDispInterface(*table);
}

std::u16string IndependentProgId(const CoclassEntry& coclass) {
  if (coclass.script == 0) return u"";
  const std::string name = coclass.name;
  if (name == "COMDeviceListenerEventArgs") return u"Velmora.DeviceListenerEventArgs";
  if (name == "COMBatteryInfo") return u"Velmora.BatteryInfo";
  return u"Velmora." + Platform::ToUtf16(name);
}

std::u16string VersionedProgId(const CoclassEntry& coclass) {
  if (coclass.script == 0) return u"";
  if (std::strcmp(coclass.name, "COMMobilePresenceEventArgs") == 0) return u"Velmora.COMMobilePresenceEventArg.1";
  return IndependentProgId(coclass) + u".1";
}

std::vector<Bus::ClassRegistration> RegistrationEntries(const std::u16string& module, const std::u16string& localServer) {
  std::vector<Bus::ClassRegistration> entries;
  for (const CoclassEntry& coclass : Coclasses()) {
    if (coclass.script == 0) continue;  // registered by script 111 (COMDeviceEventArgs's) only
    Bus::ClassRegistration entry;
    entry.clsid = coclass.clsid;
    entry.friendlyName = Platform::ToUtf16(std::string(coclass.name) + " Class");
    entry.progId = VersionedProgId(coclass);
    entry.independentProgId = IndependentProgId(coclass);
    entry.localServer = std::strcmp(coclass.name, "COMSessionManager") == 0;
    entry.server = entry.localServer ? localServer : module;
    entry.threadingModel = u"Both";
    entry.typeLib = GuidToString16(kLibid);
    entry.version = u"1.0";
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace Velmora::ComBridge
