// What happens in the simulated world and how the runtime reports it: the operations behind the
// control face and behind the device faces that change state (mute, buttons, wear, battery, ...),
// and the helpers that post the resulting callbacks to the event thread.
//
// Every function here expects ModelMutex() to be held by the caller; none calls out of the
// runtime. Functions answering std::string return "" on success and the error sentence otherwise.
#pragma once

#include <string>

#include "devices/Devices.h"
#include "Runtime.h"
#include "ConfigStore.h"
#include "trillo_sim/Control.h"

namespace TrilloSim {

// ---- records ----

CallStateEventArgs MakeCallState(int state, int callId, const std::u16string& source, const std::u16string& devicePath);
DeviceListenerEventArgs MakeListenerArgs(const SimDevice& device, int eventType);
HeadsetStateEventArgs MakeHeadsetState(const SimDevice& device, int state);
DeviceEventArgs MakeDeviceEvent(const SimDevice& device, int eventType);

// ---- posting (no effect while the runtime is not running) ----

// Posts `call(sink)` for each sink of `set` registered now; the event thread calls those still
// registered when it gets there. `keep` holds the owner of `set` alive until then (null for the
// runtime's own sets, which live as long as its event thread).
template <class T, class F>
void PostToSinks(std::shared_ptr<const void> keep, const SinkSet<T>& set, F call) {
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr || set.Empty()) return;
  const SinkSet<T>* target = &set;
  runtime->Post([keep = std::move(keep), target, sinks = set.Items(), call = std::move(call)]() mutable {
    Deliver(*target, sinks, call);
  });
}

void PostSessionManagerCallState(const CallStateEventArgs& args);
void PostDeviceState(int state, const std::u16string& path);
void PostSessionCallState(const SessionPtr& session, const CallStateEventArgs& args);
void PostSessionCallRequest(const SessionPtr& session, const CallRequestEventArgs& args);
void PostListener(const DevicePtr& device, const DeviceListenerEventArgs& args);
void PostHeadsetState(const DevicePtr& device, int state);  // device events and carried headset
void PostConnected(const DevicePtr& device, int headsetId, bool connected, IConnectedDeviceCallback* only = nullptr);
// A firmware update starts or ends: to the notification manager's listeners.
void PostFirmwareUpdateEvent(bool starting);

// ---- the world ----

std::string AttachDevice(const DeviceSpec& spec, std::u16string* path);
std::string DetachDevice(const DevicePtr& device);
void MakeActive(const DevicePtr& device);
void ApplyMute(const DevicePtr& device, bool muted, const SimSession* origin);
void ApplyButton(const DevicePtr& device, Button button);
void ApplyWear(const DevicePtr& device, bool worn);
std::string ApplyBaseState(const DevicePtr& device, int state);
std::string ApplyBattery(const DevicePtr& device, const BatterySpec& battery);
std::string ConnectHeadset(const DevicePtr& device, int productId, const std::u16string& name);
std::string DisconnectHeadset(const DevicePtr& device);
void ReportProximity(const DevicePtr& device);
std::string ApplyAtdState(const DevicePtr& device, int state);
std::string RaiseDeviceEvent(const DevicePtr& device, const DeviceEventSpec& event);

// ---- calls (need the running runtime) ----

SimCall* FindCall(SimRuntime& runtime, const SimSession* session, int callId);
// The configuration entry that bounds the live calls of one session, and its default.
inline constexpr const char* kMaxCallsPerSessionKey = "maxCallsPerSession";
inline constexpr std::size_t kDefaultMaxCallsPerSession = 64;
std::size_t MaxCallsPerSession();
// Starts a call of the session in the given phase; "" or the error (also when the session has as
// many live calls as a session may have: the refusals of a burst are logged with one line when it
// begins and one with their count when a call is taken again).
std::string BeginCall(SimRuntime& runtime, const SessionPtr& session, int callId, CallPhase phase,
                      const std::u16string& name, const std::u16string& number, int route);
// Ends the call and reports it; the pointer is invalid afterwards.
void EndCall(SimRuntime& runtime, SimCall* call);
// Ends every call of the session, in time linear in the number of calls.
void EndSessionCalls(SimRuntime& runtime, const SimSession* session);
// The session of the user's default softphone, else the first other session with a plug-in id.
SessionPtr DialTarget(SimRuntime& runtime, const SimSession* caller);

// ---- configuration ----

// The process's configuration store (created and loaded on first use). Must not be written with
// ModelMutex held: its change listener takes it.
ConfigStore& Store();
UserPreferencesRecord MakePreferencesRecord();
// The workstation is locked when the headset goes away: the "doffGuard" preference with the lock
// mode "lock" or "both".
bool ScreenLockEnabled(const ConfigStore& store);
// The soundscape is offered ("enableSoundscaping") and the user switched it on.
bool SoundscapeEnabled(const ConfigStore& store);

}  // namespace TrilloSim
