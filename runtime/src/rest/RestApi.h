// The request object of the user interface (ITrilloRestAPI): every "trilloapi" path that the
// pages send, answered from the simulated world (the paths and reply shapes are listed in
// runtime/README.md, "Requests of the user interface").
//
// This header is what the rest of the runtime sees of it: the object getTrilloRestAPI hands out,
// the hooks through which the world reports what the pages poll for, and the operations behind
// the control face's request-related commands. Functions marked "ModelMutex held" expect the
// caller to hold ModelMutex(); the others take it themselves.
#pragma once

#include <memory>
#include <string>

#include "trillo/Managers.h"
#include "trillo_sim/Control.h"

namespace TrilloSim {

class SimDevice;
struct HeadsetRecord;
using DevicePtr = std::shared_ptr<SimDevice>;

// The process's one request object; it answers while the runtime runs (InitTrilloRuntime to
// ShutDownTrilloRuntime) and refuses otherwise.
ITrilloRestAPI* RestApi();

// The flags of changes/modules, in the order the reply lists them. Each is raised by what
// happens in the world and cleared when changes/modules reports it.
enum class RestChange {
  kActiveDeviceChanged,
  kDeviceReconnectRequired,
  kUserConfigChanged,
  kPluginConfigChanged,
  kDeviceSettingChanged,
  kTonePlayingChanged,
  kThirdPartyAppPluginStateChanged,
  kThemeDownloadDone,
  kThemeDownloadFailed,
  kHeadsetStateChanged,
  kFirmwareVersionChanged,
  kUpdateListChanged,
  kUpdateExecutingChanged,
  kConnectionInfoChanged,
  kCloudValidationInitialized,
  kCloudValidationExited,
  kCloudValidationFinished,
  kCount,
};

// The event name of a flag ("activeDeviceChanged", ...).
const char* RestChangeName(RestChange change);

// ---- hooks of the world (ModelMutex held) ----

void NoteRestChange(RestChange change);
// A base, mobile-link or ATD event that devices/baseevent reports.
void NoteBaseEvent();
// Gives a new device its number in the requests and the properties its product implies.
void InitRestDevice(SimDevice& device);
// Numbers a headset that connected through an adapter.
void InitRestHeadset(HeadsetRecord& headset);
// The settings of the device changed: the pages and the runtime's configuration listeners hear
// of it.
void ReportSettingsChanged(const DevicePtr& device);
// The value a device setting of the catalogue has on a new device and after restoring defaults.
std::string DefaultSettingValue(int setting);
// The desktop program announced a new user interface (client state 2, 1): its first
// devices/status reply lists every device again.
void RestartRestStatus();

// ---- operations of the control face ----

// "" or the error sentence. ModelMutex held.
std::string ApplyDeviceProperty(SimDevice& device, const std::string& key, const std::string& value);
std::string ApplySettingState(SimDevice& device, const std::string& setting, const std::string& flag, bool on);
// "" or the error sentence; take the lock themselves.
std::string RestOfferUpdate(const UpdateOffer& offer, std::string* id);
std::string RestWithdrawUpdate(const std::string& id);
std::string RestFailUpdate(const std::string& reason, int errorType, int errorCode);
std::string RestSetProgressPace(int stepMs);
std::string RestAdvanceProgress(int steps);
std::string RestRaiseChange(const std::string& name);

}  // namespace TrilloSim
