// The handset server's identities and its event interface, _IVlmHandsetEvents, as the server fires
// it and the CIPC plug-in hears it: one DISPID per event, each with the firing object as `sender`.
#pragma once

#include "cipc/DeviceManagerApi.h"

namespace Cipc {

inline constexpr CLSID CLSID_VlmHandset = MakeGuid("921843A6-46AF-4EF8-8096-BF8F36B15654");
// The server's type library; the same GUID is its AppID.
inline constexpr GUID LIBID_CiscoHandsetServer = MakeGuid("27488DC0-3224-4837-B77B-E33339C0D49C");
// The CIPC plug-in's own type library, which repeats the event interface.
inline constexpr GUID LIBID_CiscoIpcPlugin = MakeGuid("4EB0B4FE-2C9B-402C-8B81-CB09C0E03BB7");
inline constexpr IID IID_IPropertyNotifySink = MakeGuid("9BFBBC02-EFF1-101A-84ED-00AA00341D07");

struct _IVlmHandsetEvents : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("C21F8966-6E09-482A-8A8D-653BF46E29DF");
};

enum HandsetEventDispid : DISPID {
  DISPID_OnInitDevice = 1,
  DISPID_OnStartDevice,
  DISPID_OnStopDevice,
  DISPID_OnDeviceOnHook,
  DISPID_OnMuteOff,
  DISPID_OnMuteOn,
  DISPID_OnMsgWaitOff,
  DISPID_OnMsgWaitOn,
  DISPID_OnRingerOn,
  DISPID_OnRingerOff,
  DISPID_OnSpeakerOn,
  DISPID_OnSpeakerOff,
  DISPID_OnDeviceOffHook,
};

const DispInterface& HandsetEventsDescription();
// Registers the softphone's interfaces and the event interface with the COM layer (once).
void RegisterHandsetInterfaces();

}  // namespace Cipc
