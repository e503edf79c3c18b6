/*
 * Describes the client's interface and its event interface as tables that the COM layer uses for
 * calls by DISPID. Each table is a function-local static, built on first use and handed out by
 * reference. RegisterInterfaces passes both to the COM layer and has to run in a process before it
 * relies on them there.
 */
#include "ica_client/IcaClientApi.h"

#include <mutex>

namespace IcaClient {

// A row gives the DISPID, name, kind of call, result type and parameters. What the header lists as
// an out value is the result here: GetEnumNameByIndex takes a handle and an index and returns a
// VT_BSTR.
const DispInterface& ClientDescription() {
  static const DispInterface description{
      "IICAClient",
      IICAClient::kIid,
      {
          {DISPID_IsConnected, "IsConnected", DISPATCH_METHOD, VT_BOOL, {}},
          {DISPID_ClientName, "ClientName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_ClientAddress, "ClientAddress", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_GetSessionString, "GetSessionString", DISPATCH_METHOD, VT_BSTR, {{"index", VT_I4}}},
          {DISPID_GetEnumNameCount, "GetEnumNameCount", DISPATCH_METHOD, VT_I4, {{"handle", VT_I4}}},
          {DISPID_GetEnumNameByIndex, "GetEnumNameByIndex", DISPATCH_METHOD, VT_BSTR, {{"handle", VT_I4}, {"index", VT_I4}}},
          {DISPID_CloseEnumHandle, "CloseEnumHandle", DISPATCH_METHOD, VT_I4, {{"handle", VT_I4}}},
          {DISPID_ServerName, "ServerName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_PublishedName, "PublishedName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_SessionId, "SessionId", DISPATCH_PROPERTYGET, VT_I4, {}},
          {DISPID_EnumerateCCMSessions, "EnumerateCCMSessions", DISPATCH_METHOD, VT_I4, {}},
          {DISPID_StartMonitoringCCMSession, "StartMonitoringCCMSession", DISPATCH_METHOD, VT_EMPTY,
           {{"name", VT_BSTR}, {"flags", VT_I4}}},
          {DISPID_StopMonitoringCCMSession, "StopMonitoringCCMSession", DISPATCH_METHOD, VT_EMPTY, {{"name", VT_BSTR}}},
      },
      "ICAClientLib", true};
  return description;
}

// Events return nothing, and their arguments are fired in the order of the row.
const DispInterface& EventsDescription() {
  static const DispInterface description{
      "_IICAClientEvents",
      _IICAClientEvents::kIid,
      {
          {DISPID_OnLogon, "OnLogon", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_OnDisconnect, "OnDisconnect", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_OnWindowCreated, "OnWindowCreated", DISPATCH_METHOD, VT_EMPTY,
           {{"type", VT_I4}, {"x", VT_I4}, {"y", VT_I4}, {"width", VT_I4}, {"height", VT_I4}}},
          {DISPID_OnWindowDestroyed, "OnWindowDestroyed", DISPATCH_METHOD, VT_EMPTY, {{"type", VT_I4}}},
          {DISPID_OnSessionAttach, "OnSessionAttach", DISPATCH_METHOD, VT_EMPTY, {{"session", VT_I4}}},
          {DISPID_OnSessionDetach, "OnSessionDetach", DISPATCH_METHOD, VT_EMPTY, {{"session", VT_I4}}},
      },
      "ICAClientLib", true};
  return description;
}

void RegisterInterfaces() {
  static std::once_flag once;
  // A concurrent caller waits until both tables are registered, so none returns with only one in
  // place.
  std::call_once(once, [] {
    RegisterDispInterface(ClientDescription());
    RegisterDispInterface(EventsDescription());
  });
}

}  // namespace IcaClient
