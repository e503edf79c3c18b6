// The virtual-desktop receiver's ICA client object as CitrixBridge and its double share it: the
// class, interface and event identities and the DISPID tables. The client's interface is reached
// over the session bus through IDispatch, so the methods the plug-in calls by their vtable position
// are named members here, each DISPID being that position (counted from IUnknown's first method).
#pragma once

#include "platform/com/Runtime.h"

namespace IcaClient {

using namespace Velmora::Com;

inline constexpr CLSID CLSID_ICAClient = MakeGuid("238F6F83-B8B4-11CF-8771-00A024541EE3");

struct IICAClient : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("238F6F81-B8B4-11CF-8771-00A024541EE3");
};
struct _IICAClientEvents : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("238F6F82-B8B4-11CF-8771-00A024541EE3");
};

enum : DISPID {
  DISPID_IsConnected = 25,          // out VARIANT_BOOL
  DISPID_ClientName = 26,           // out BSTR
  DISPID_ClientAddress = 27,        // out BSTR
  DISPID_GetSessionString = 28,     // int32 index (0 the server, 1 the user, 2 the domain), out BSTR
  DISPID_GetEnumNameCount = 61,     // enumeration handle, out int32
  DISPID_GetEnumNameByIndex = 62,   // enumeration handle, int32 index, out BSTR
  DISPID_CloseEnumHandle = 63,      // enumeration handle, out int32
  DISPID_ServerName = 199,          // out BSTR
  DISPID_PublishedName = 200,       // out BSTR
  DISPID_SessionId = 243,           // out int32
  DISPID_EnumerateCCMSessions = 400,    // out enumeration handle
  DISPID_StartMonitoringCCMSession = 401,  // BSTR name, int32 0
  DISPID_StopMonitoringCCMSession = 402,   // BSTR name

  DISPID_OnLogon = 5,
  DISPID_OnDisconnect = 7,
  DISPID_OnWindowCreated = 20,   // five int32
  DISPID_OnWindowDestroyed = 21,  // int32
  DISPID_OnSessionAttach = 37,   // int32 session
  DISPID_OnSessionDetach = 38,   // int32 session
};

const DispInterface& ClientDescription();
const DispInterface& EventsDescription();
// Registers both tables with the COM layer (once per process).
void RegisterInterfaces();

}  // namespace IcaClient
