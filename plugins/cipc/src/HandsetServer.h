// CiscoHandsetServer's object, CVlmHandset: the one handset that the Cisco IP Communicator
// softphone and the CIPC plug-in share. The softphone's IHidHandset calls become
// _IVlmHandsetEvents to every subscriber; the plug-in's IHidDeviceManager calls go on to the
// softphone's own device manager, found in the running object table when the softphone starts the
// device. The object keeps no calls and writes no log.
//
// Calls of both clients are serialised by the object's lock (as its single-threaded apartment
// would); events are fired after the state change, outside that lock, one subscriber after the
// other in the order of subscription.
//
// IHidHandset is the object's default face. Its IHidDeviceManager face, whose DISPIDs overlap
// IHidHandset's, is an object of its own (HandsetManagerFace) that shares the handset's state and
// connection points, so that a client reaching it over the session bus by DISPID reaches the
// device-manager methods.
#pragma once

#include <mutex>

#include "HandsetEvents.h"

namespace Cipc {

class CVlmHandset final : public ComObject<CVlmHandset, DispatchImpl<CVlmHandset, IHidHandset>,
                                           ConnectionPointContainerImpl<CVlmHandset>> {
 public:
  CVlmHandset();
  ~CVlmHandset() override;

  static const DispInterface& Description() { return HandsetDescription(); }
  static const DispatchMap<CVlmHandset>& Handlers();
  HRESULT QueryOther(REFIID iid, void** out);

  // IHidHandset
  HRESULT InitDevice() override { return Fire(DISPID_OnInitDevice); }
  HRESULT StartDevice() override;
  HRESULT StopDevice() override;
  HRESULT SetDeviceOnHookOff() override { return Fire(DISPID_OnDeviceOnHook); }
  HRESULT SetMuteOff() override { return Fire(DISPID_OnMuteOff); }
  HRESULT SetMuteOn() override { return Fire(DISPID_OnMuteOn); }
  HRESULT SetMsgWaitOff() override { return Fire(DISPID_OnMsgWaitOff); }
  HRESULT SetMsgWaitOn() override { return Fire(DISPID_OnMsgWaitOn); }
  HRESULT SetRingerOn() override { return Fire(DISPID_OnRingerOn); }
  HRESULT SetRingerOff() override { return Fire(DISPID_OnRingerOff); }
  HRESULT SetSpeakerOn() override { return Fire(DISPID_OnSpeakerOn); }
  HRESULT SetSpeakerOff() override { return Fire(DISPID_OnSpeakerOff); }
  HRESULT SetDeviceOffHook() override { return Fire(DISPID_OnDeviceOffHook); }

  // IHidDeviceManager, by DISPID (the face's calls): Init, SetHandsetRingerOn (1000 ms on the
  // suite's clock, then OnRingerOn), the others forwarded to the bound device manager (E_POINTER
  // without one).
  HRESULT DeviceManagerCall(DISPID id, const std::vector<Variant>& args);

  bool Started();
  bool Bound();

 private:
  HRESULT Fire(DISPID event);

  std::mutex m_lock;  // the apartment: one call at a time
  bool m_started = false;
  ComPtr<IDispatch> m_deviceManager;
  ConnectionPoint* m_events = nullptr;
};

// The IHidDeviceManager face of a CVlmHandset.
class HandsetManagerFace final : public ComObject<HandsetManagerFace, DispatchImpl<HandsetManagerFace, IHidDeviceManager>> {
 public:
  explicit HandsetManagerFace(CVlmHandset* owner) : m_owner(owner) {}
  static const DispInterface& Description() { return DeviceManagerDescription(); }
  static const DispatchMap<HandsetManagerFace>& Handlers();
  HRESULT QueryOther(REFIID iid, void** out);
  CVlmHandset& Owner() { return *m_owner.Get(); }

 private:
  ComPtr<CVlmHandset> m_owner;
};

// The singleton class factory: the first CreateInstance makes the one object; every later one, from
// any client, hands out the same object for the interface asked. A failed first creation is
// remembered and answered from then on.
class HandsetClassFactory final : public ComObject<HandsetClassFactory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT LockServer(bool lock) override;
  // Whether a client holds the object (any reference besides the factory's).
  bool ObjectHeld();
  bool HasObject();

 private:
  std::mutex m_lock;
  ComPtr<CVlmHandset> m_object;
  HRESULT m_failure = S_OK;
};

// The module's factory (made on first use, kept until the module ends).
HandsetClassFactory& TheHandsetFactory();

}  // namespace Cipc
