/*
 * Builds the run-time description of the handset's events, one method per DISPID with a single
 * sender argument, and registers it with the COM layer once per process, next to the softphone's
 * interfaces.
 */
#include "HandsetEvents.h"

namespace Cipc {

const DispInterface& HandsetEventsDescription() {
  static const DispInterface description = [] {
    static const char* const names[] = {"OnInitDevice", "OnStartDevice", "OnStopDevice", "OnDeviceOnHook", "OnMuteOff",
                                        "OnMuteOn", "OnMsgWaitOff", "OnMsgWaitOn", "OnRingerOn", "OnRingerOff",
                                        "OnSpeakerOn", "OnSpeakerOff", "OnDeviceOffHook"};
    DispInterface built{"_IVlmHandsetEvents", _IVlmHandsetEvents::kIid, {}, "CiscoHandsetServer", true};
    for (DISPID id = DISPID_OnInitDevice; id <= DISPID_OnDeviceOffHook; ++id) {
      // DISPIDs start at 1 and the names at 0, so the names must keep the enum's order:
      // OnDeviceOffHook, 13, is names[12].
      built.members.push_back(DispMember{id, names[id - 1], DISPATCH_METHOD, VT_EMPTY, {{"sender", VT_DISPATCH}}});
    }
    return built;
  }();
  return description;
}

void RegisterHandsetInterfaces() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterInterfaces();
    RegisterDispInterface(HandsetEventsDescription());
  });
}

}  // namespace Cipc
