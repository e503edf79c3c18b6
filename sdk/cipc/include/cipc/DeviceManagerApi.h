// The Cisco IP Communicator softphone's HID interfaces as the handset server, the CIPC plug-in and
// the softphone's double share them: the interface identities, the softphone's device-manager
// class registered in the running object table, the DISPIDs (the same numbers as the interfaces'
// method order) and one DISPID table per interface. Over the session bus both interfaces are
// reached through IDispatch by DISPID.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Runtime.h"

namespace Cipc {

using namespace Velmora::Com;

// The softphone's own device manager, registered in the running object table under this class.
inline constexpr CLSID CLSID_SoftphoneDeviceManager = MakeGuid("430BB3DA-A796-45C5-8B9E-6813CB689622");
// The softphone's type library (DEVICEMANAGERLib), which names both interfaces' library.
inline constexpr GUID LIBID_DeviceManagerLib = MakeGuid("C72CE17C-93FA-400C-9228-2A5419FBB8D7");

// What the softphone calls on a HID handset when its phone state changes.
struct IHidHandset : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("80607B78-F20A-423A-802C-8D2E75183893");
  virtual HRESULT InitDevice() = 0;
  virtual HRESULT StartDevice() = 0;
  virtual HRESULT StopDevice() = 0;
  virtual HRESULT SetDeviceOnHookOff() = 0;
  virtual HRESULT SetMuteOff() = 0;
  virtual HRESULT SetMuteOn() = 0;
  virtual HRESULT SetMsgWaitOff() = 0;
  virtual HRESULT SetMsgWaitOn() = 0;
  virtual HRESULT SetRingerOn() = 0;
  virtual HRESULT SetRingerOff() = 0;
  virtual HRESULT SetSpeakerOn() = 0;
  virtual HRESULT SetSpeakerOff() = 0;
  virtual HRESULT SetDeviceOffHook() = 0;

 protected:
  ~IHidHandset() = default;
};

// The softphone's HID device manager: the handset's buttons pressed in the softphone.
struct IHidDeviceManager : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("10315D60-2CE6-467F-B77C-276FC8E0E79A");

 protected:
  ~IHidDeviceManager() = default;
};

enum HandsetDispid : DISPID {
  DISPID_InitDevice = 1,
  DISPID_StartDevice,
  DISPID_StopDevice,
  DISPID_SetDeviceOnHookOff,
  DISPID_SetMuteOff,
  DISPID_SetMuteOn,
  DISPID_SetMsgWaitOff,
  DISPID_SetMsgWaitOn,
  DISPID_SetRingerOn,
  DISPID_SetRingerOff,
  DISPID_SetSpeakerOn,
  DISPID_SetSpeakerOff,
  DISPID_SetDeviceOffHook,
};

enum DeviceManagerDispid : DISPID {
  DISPID_Init = 1,
  DISPID_SetHandsetMuteOff,
  DISPID_SetHandsetMuteOn,
  DISPID_SetHandsetMsgWaitOn,
  DISPID_SetHandsetMsgWaitOff,
  DISPID_SetHandsetRingerOn,
  DISPID_SetHandsetRingerOff,
  DISPID_LoadHidDevices,
  DISPID_CloseHidDevices,
  DISPID_DtmfKeyDown,  // ([in] char key)
  DISPID_DtmfKeyUp,    // ([in] char key)
  DISPID_HookSwitchDown,
  DISPID_HookSwitchUp,
  DISPID_SpeakerOn,
  DISPID_SpeakerOff,
  DISPID_MuteOn,
  DISPID_MuteOff,
  DISPID_NavUp,
  DISPID_NavDown,
  DISPID_NavLeft,
  DISPID_NavRight,
  DISPID_NavSelect,
  DISPID_SpeedDial,  // ([in] int key)
  DISPID_ReDial,
  DISPID_RingerOff,
  DISPID_VolumeUp,
  DISPID_VolumeDown,
  DISPID_SetHandsetSpeakerOff,
  DISPID_SetHandsetSpeakerOn,
  DISPID_SetHandsetOnHook,
  DISPID_SetHandsetOffHook,
  DISPID_EndCall,
  DISPID_DeviceManagerLast = DISPID_EndCall,
};

// The tables (library "DEVICEMANAGERLib"). Both are registered as reached by DISPID only: a proxy
// of another process's object stands for them. A char argument travels as VT_UI1.
const DispInterface& HandsetDescription();
const DispInterface& DeviceManagerDescription();
// Registers both tables with the COM layer (once per process).
void RegisterInterfaces();
// The method name of a device-manager DISPID ("" for none).
std::string DeviceManagerMethodName(DISPID id);

// A device manager that records every call as "<method>" or "<method> <argument>" (the key of the
// DTMF methods as its character) and hands it to `observer`; every call answers S_OK. The
// softphone's double serves one; tests put one in the running object table.
class RecordingDeviceManager final
    : public ComObject<RecordingDeviceManager, DispatchImpl<RecordingDeviceManager, IHidDeviceManager>> {
 public:
  using Observer = std::function<void(const std::string& call)>;
  explicit RecordingDeviceManager(Observer observer = {}) : m_observer(std::move(observer)) {}

  static const DispInterface& Description() { return DeviceManagerDescription(); }
  static const DispatchMap<RecordingDeviceManager>& Handlers();

  std::vector<std::string> Calls();
  void Clear();

 private:
  HRESULT Record(const DispCall& call);

  Observer m_observer;
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

}  // namespace Cipc
