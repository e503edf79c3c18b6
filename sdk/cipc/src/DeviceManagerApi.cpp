/*
 * Builds the DISPID tables of both interfaces and implements a device manager that turns incoming
 * calls into text lines. The device-manager side is driven by the enum's range: one loop fills the
 * description, another the handler map, and both rely on the name list keeping the enum's order.
 * An incoming call reaches Record through that map, is stored under the lock and is then passed to
 * the observer.
 */
#include "cipc/DeviceManagerApi.h"

namespace Cipc {

namespace {

DispMember Method(DISPID id, const char* name, std::vector<DispParam> params = {}) {
  return DispMember{id, name, DISPATCH_METHOD, VT_EMPTY, std::move(params)};
}

}  // namespace

const DispInterface& HandsetDescription() {
  static const DispInterface description{
      "IHidHandset",
      IHidHandset::kIid,
      {
          Method(DISPID_InitDevice, "InitDevice"),
          Method(DISPID_StartDevice, "StartDevice"),
          Method(DISPID_StopDevice, "StopDevice"),
          Method(DISPID_SetDeviceOnHookOff, "SetDeviceOnHookOff"),
          Method(DISPID_SetMuteOff, "SetMuteOff"),
          Method(DISPID_SetMuteOn, "SetMuteOn"),
          Method(DISPID_SetMsgWaitOff, "SetMsgWaitOff"),
          Method(DISPID_SetMsgWaitOn, "SetMsgWaitOn"),
          Method(DISPID_SetRingerOn, "SetRingerOn"),
          Method(DISPID_SetRingerOff, "SetRingerOff"),
          Method(DISPID_SetSpeakerOn, "SetSpeakerOn"),
          Method(DISPID_SetSpeakerOff, "SetSpeakerOff"),
          Method(DISPID_SetDeviceOffHook, "SetDeviceOffHook"),
      },
      "DEVICEMANAGERLib", true};
  return description;
}

const DispInterface& DeviceManagerDescription() {
  static const DispInterface description = [] {
    DispInterface built{"IHidDeviceManager", IHidDeviceManager::kIid, {}, "DEVICEMANAGERLib", true};
    // Each number in the range becomes a member, so the enum must stay without gaps and
    // DISPID_DeviceManagerLast must move when a method is appended.
    for (DISPID id = DISPID_Init; id <= DISPID_DeviceManagerLast; ++id) {
      std::vector<DispParam> params;
      if (id == DISPID_DtmfKeyDown || id == DISPID_DtmfKeyUp) params.push_back({"key", VT_UI1});
      if (id == DISPID_SpeedDial) params.push_back({"key", VT_I4});
      built.members.push_back(Method(id, DeviceManagerMethodName(id).c_str(), std::move(params)));
    }
    return built;
  }();
  return description;
}

std::string DeviceManagerMethodName(DISPID id) {
  // Entry 0 belongs to DISPID_Init, so DISPID 10 (DtmfKeyDown) reads names[9]. A method added to
  // the enum needs its name at the same place here.
  static const char* const names[] = {
      "Init", "SetHandsetMuteOff", "SetHandsetMuteOn", "SetHandsetMsgWaitOn", "SetHandsetMsgWaitOff",
      "SetHandsetRingerOn", "SetHandsetRingerOff", "LoadHidDevices", "CloseHidDevices", "DtmfKeyDown",
      "DtmfKeyUp", "HookSwitchDown", "HookSwitchUp", "SpeakerOn", "SpeakerOff", "MuteOn", "MuteOff", "NavUp",
      "NavDown", "NavLeft", "NavRight", "NavSelect", "SpeedDial", "ReDial", "RingerOff", "VolumeUp",
      "VolumeDown", "SetHandsetSpeakerOff", "SetHandsetSpeakerOn", "SetHandsetOnHook", "SetHandsetOffHook",
      "EndCall"};
  if (id < DISPID_Init || id > DISPID_DeviceManagerLast) return "";
  return names[id - DISPID_Init];
}

void RegisterInterfaces() {
  // A call that arrives while the first is still registering waits for it to finish.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDispInterface(HandsetDescription());
    RegisterDispInterface(DeviceManagerDescription());
  });
}

// ---- RecordingDeviceManager ----

const DispatchMap<RecordingDeviceManager>& RecordingDeviceManager::Handlers() {
  static const DispatchMap<RecordingDeviceManager> handlers = [] {
    DispatchMap<RecordingDeviceManager> built;
    for (DISPID id = DISPID_Init; id <= DISPID_DeviceManagerLast; ++id) {
      // One handler serves the whole range; Record tells the methods apart by call.member.
      built[{id, DISPATCH_METHOD}] = [](RecordingDeviceManager& self, DispCall& call) { return self.Record(call); };
    }
    return built;
  }();
  return handlers;
}

HRESULT RecordingDeviceManager::Record(const DispCall& call) {
  const DISPID member = call.member->id;
  std::string line = call.member->name;
  if (member == DISPID_DtmfKeyDown || member == DISPID_DtmfKeyUp) {
    line += ' ';
    // The key is a character code, so bVal 53 gives "DtmfKeyDown 5", while SpeedDial writes its
    // number in decimal.
    line += static_cast<char>(call.args[0].bVal);
  } else if (member == DISPID_SpeedDial) {
    line += " " + std::to_string(call.args[0].lVal);
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(line);
  }
  // Called with the lock released, so the observer may use Calls or Clear without blocking on the
  // same mutex.
  if (m_observer) m_observer(line);
  return S_OK;
}

std::vector<std::string> RecordingDeviceManager::Calls() {
  std::lock_guard<std::mutex> guard(m_lock);
  // The copy is made under the lock, so later calls don't change the caller's list.
  return m_calls;
}

void RecordingDeviceManager::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_calls.clear();
}

}  // namespace Cipc
