// Sessions, calls and the session manager of the Trillo runtime, and the plug-in interface.
//
// A plug-in (IPlugin) is handed the session manager (ISessionManager) and the runtime's host
// object (ISessionManagerInt) in `init`. It registers a session under its name, gets the session's
// call command (ICallCommand) to tell the runtime what its softphone does, and registers sinks:
// ICallEvents on its session for the headset's requests and dial requests, ISessionManagerEvents
// on the session manager for what happens in the runtime. Callbacks arrive on runtime threads.
//
// Ownership: objects answered through an out parameter whose interface has `release` (sessions,
// call commands, devices, call-manager states) are the caller's reference and are given back with
// `release`; every other object belongs to the runtime and lives until ShutDownTrilloRuntime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "trillo/Interface.h"
#include "trillo/Records.h"

class IDevice;
class IDeviceEnumerator;
class ISessionManager;
class ISessionManagerInt;

// ---- value objects handed to the runtime (implemented by the plug-ins) ----

// A call as a softphone names it: valid only during the ICallCommand operation it is passed to.
class TRILLO_INTERFACE ICall {
 public:
  virtual int getId() = 0;                          // 0
  virtual void setId(int id) = 0;                   // 1
  virtual int getConferenceId() = 0;                // 2
  virtual void setConferenceId(int id) = 0;         // 3
  virtual bool getInConference() = 0;               // 4
  virtual void setInConference(bool value) = 0;     // 5
  virtual ~ICall() = default;                       // 6
};

// The remote party of a call: valid only during the ICallCommand operation it is passed to.
// Text getters answer a zero-terminated text (never null) that lives as long as the object.
class TRILLO_INTERFACE IContact {
 public:
  virtual const char16_t* getName() = 0;                       // 0
  virtual void setName(const char16_t* text) = 0;              // 1
  virtual const char16_t* getFriendlyName() = 0;               // 2
  virtual void setFriendlyName(const char16_t* text) = 0;      // 3
  virtual int getId() = 0;                                     // 4
  virtual void setId(int id) = 0;                              // 5
  virtual const char16_t* getSipUri() = 0;                     // 6
  virtual void setSipUri(const char16_t* text) = 0;            // 7
  virtual const char16_t* getPhone() = 0;                      // 8
  virtual void setPhone(const char16_t* text) = 0;             // 9
  virtual const char16_t* getEmail() = 0;                      // 10
  virtual void setEmail(const char16_t* text) = 0;             // 11
  virtual const char16_t* getWorkPhone() = 0;                  // 12
  virtual void setWorkPhone(const char16_t* text) = 0;         // 13
  virtual const char16_t* getMobilePhone() = 0;                // 14
  virtual void setMobilePhone(const char16_t* text) = 0;       // 15
  virtual const char16_t* getHomePhone() = 0;                  // 16
  virtual void setHomePhone(const char16_t* text) = 0;         // 17
  virtual ~IContact() = default;                               // 18
};

// ---- the plug-in ----

class TRILLO_INTERFACE IPlugin {
 public:
  // 0 on success, 1 on failure (the runtime then drops the plug-in).
  virtual int init(ISessionManager* sessionManager, ISessionManagerInt* host) = 0;  // 0
  virtual int exit() = 0;                                                              // 1
  // 0 after writing the name with its terminator; 1, writing nothing, when it does not fit.
  virtual int getPluginName(char16_t* buffer, int length) = 0;                        // 2
  // Deleted by the library's releasePlugin, never by the runtime.
  virtual ~IPlugin() = default;                                                         // 3
};

// ---- sinks (implemented by the plug-ins) ----

// A session's events: requests from the headset for the session's calls, and dial requests.
class TRILLO_INTERFACE ICallEvents {
 public:
  virtual bool OnCallStateChanged(const CallStateEventArgs& args) = 0;  // 0
  virtual bool OnCallRequest(const CallRequestEventArgs& args) = 0;     // 1

 protected:
  ~ICallEvents() = default;
};

// The runtime's events: every session's call states, the headset's wear state, device changes.
class TRILLO_INTERFACE ISessionManagerEvents {
 public:
  virtual bool OnCallStateChanged(const CallStateEventArgs& args) = 0;      // 0
  virtual bool OnDeviceStateChanged(const DeviceStateEventArgs& args) = 0;  // 1

 protected:
  ~ISessionManagerEvents() = default;
};

class TRILLO_INTERFACE ISessionManagerEventsExt {
 public:
  virtual void onPluginStateChanged(const PluginStateEventArgs& args) = 0;  // 0
  virtual void onCallControlChanged(bool enabled) = 0;                      // 1
  // The user chose another default softphone (a plug-in id).
  virtual void onDefaultSoftphoneChanged(int pluginId) = 0;                 // 2

 protected:
  ~ISessionManagerEventsExt() = default;
};

class TRILLO_INTERFACE ISessionManagerIntSoundscapeEvents {
 public:
  // A request to the soundscape player: state 0 play, any other value pause.
  virtual void onSoundscapeChangePlayingState(const SoundscapeStateEventArgs& request) = 0;  // 0
  // The player's state: -1 changing, 0 not playing, 1 playing.
  virtual void onSoundscapeStateChanged(const SoundscapeStateEventArgs& args) = 0;          // 1
  // A theme download: 0 started, 1 completed, 2 failed.
  virtual void onSoundscapeThemeDownloadState(const SoundscapeStateEventArgs& args) = 0;    // 2
  // The user chose another theme (state unused, 0).
  virtual void onSoundscapeThemeChanged(const SoundscapeStateEventArgs& args) = 0;          // 3

 protected:
  ~ISessionManagerIntSoundscapeEvents() = default;
};

// A softphone process of a watched name started (event 0) or ended (event 1): the name as the
// watcher registered it, the process's id (each process has its own, so a start and its end can
// be matched), and a fourth value that is always null.
enum ProcessWatcherEvent : int {
  ProcessWatcher_Started = 0,
  ProcessWatcher_Ended = 1,
};
typedef void (*ProcessWatcherCallback)(int event, const char16_t* processName, int processId, void* reserved);

// ---- the runtime's objects ----

// Results of every operation: 0 done, 3 invalid argument, 5 not supported.
class TRILLO_INTERFACE ICallCommand {
 public:
  virtual int release() = 0;                                                               // 0
  virtual int IncomingCall(ICall* call, IContact* contact, int ringTone, int route) = 0;   // 1
  virtual int OutgoingCall(ICall* call, IContact* contact, int route) = 0;                 // 2
  virtual int TerminateCall(ICall* call) = 0;                                              // 3
  virtual int AnsweredCall(ICall* call) = 0;                                               // 4
  virtual int HoldCall(ICall* call) = 0;                                                   // 5
  virtual int ResumeCall(ICall* call) = 0;                                                 // 6
  virtual int InsertCall(ICall* call, IContact* contact) = 0;                              // 7
  virtual int MuteCall(bool mute) = 0;                                                     // 8
  virtual int SetAudioRoute(ICall* call, int route) = 0;  // route 0 headset, 1 speaker   // 9
  virtual int MakeCall(IContact* contact) = 0;                                             // 10
  virtual int SetConferenceId(ICall* call) = 0;                                            // 11

 protected:
  ~ICallCommand() = default;
};

class TRILLO_INTERFACE ISession {
 public:
  virtual int release() = 0;                                               // 0
  virtual int getSessionId(char16_t* buffer, int length) = 0;              // 1
  virtual int getPluginId(int* pluginId) = 0;                              // 2
  virtual int getPluginName(char16_t* buffer, int length) = 0;             // 3
  virtual int registerCallback(ICallEvents* sink) = 0;                     // 4
  virtual int unregisterCallback(ICallEvents* sink) = 0;                   // 5
  // A new reference the caller releases.
  virtual int getCallCommand(ICallCommand** callCommand) = 0;              // 6
  // The session's media player resumes on its own (1) after the runtime paused it for a call.
  virtual int notifyMediaResume(int resume) { return kTrilloNotSupported; }  // 7
  // The active device, a reference the caller releases; 4 and null when there is none.
  virtual int getActiveDevice(IDevice** device) = 0;                       // 8

 protected:
  ~ISession() = default;
};

// The user's preferences. Text getters answer a zero-terminated text that stays valid on the
// calling thread until that thread asks for the same preference again. Setters answer 0, or 3 for
// a value the preference does not take, or 4 when an administrator locked the preference.
class TRILLO_INTERFACE IUserPreference {
 public:
  virtual const char16_t* getMediaPlayerActionIncomingCall() = 0;           // 0
  virtual const char16_t* getMediaPlayerActionEndedCall() = 0;              // 1
  virtual bool getRingPCAndHS() = 0;                                        // 2
  virtual int getDefaultSoftphone() = 0;                                    // 3 plug-in id
  virtual int getEscalateToVoiceSoftPhone() = 0;                            // 4 plug-in id
  virtual bool getKeepLinkUp() = 0;                                         // 5
  virtual bool getAutoPresence() = 0;                                       // 6
  // "available", "beRightBack", "offline", "busy", "doNotDisturb"
  virtual const char16_t* getDonAction() = 0;                               // 7
  virtual const char16_t* getDoffAction() = 0;                              // 8
  virtual bool workstationLock() = 0;                                       // 9
  virtual int setMediaPlayerActionIncomingCall(const char16_t* value) = 0;  // 10
  virtual int setMediaPlayerActionEndedCall(const char16_t* value) = 0;     // 11
  virtual int setRingPCAndHS(bool value) = 0;                               // 12
  virtual int setDefaultSoftphone(int pluginId) = 0;                        // 13
  virtual int setEscalateToVoiceSoftPhone(int pluginId) = 0;                // 14
  virtual int setKeepLinkUp(bool value) = 0;                                // 15
  virtual int setAutoPresence(bool value) = 0;                              // 16
  virtual int setDonAction(const char16_t* value) = 0;                      // 17
  virtual int setDoffAction(const char16_t* value) = 0;                     // 18
  virtual bool isScreenLockEnabled() = 0;                                   // 19
  virtual int reserved20() { return kTrilloNotSupported; }                  // 20
  virtual int reserved21() { return kTrilloNotSupported; }                  // 21
  virtual int reserved22() { return kTrilloNotSupported; }                  // 22
  virtual int reserved23() { return kTrilloNotSupported; }                  // 23
  virtual int reserved24() { return kTrilloNotSupported; }                  // 24
  virtual bool isSoundscapeAutoPlay() = 0;                                  // 25
  virtual int setSoundscapeAutoPlay(bool value) = 0;                        // 26
  // The file name of the chosen theme; empty when none is chosen.
  virtual const char16_t* getSoundscapeTheme() = 0;                         // 27
  virtual int setSoundscapeTheme(const char16_t* value) = 0;                // 28
  virtual bool isSoundscapeEnabled() = 0;                                   // 29
  virtual int setSoundscapeEnabled(bool value) = 0;                         // 30

 protected:
  ~IUserPreference() = default;
};

// One call of the call manager; belongs to its list.
class TRILLO_INTERFACE ICallInfo {
 public:
  virtual int callId() = 0;                                        // 0
  // The owning session's id, narrow; false when it does not fit.
  virtual bool getSessionId(char* buffer, int length) = 0;         // 1
  // The owning session's name; false when it does not fit.
  virtual bool getCallSource(char16_t* buffer, int length) = 0;    // 2
  virtual bool isCallActive() = 0;                                 // 3

 protected:
  ~ICallInfo() = default;
};

// More of a call, on call objects that keep it (found with dynamic_cast from ICallInfo).
class TRILLO_INTERFACE ICallInfoExt {
 public:
  // Seconds the call rang; false when it never rang.
  virtual bool getRingingDuration(double* seconds) = 0;  // 0
  virtual bool isAnsweredInSoftphone() = 0;              // 1
  virtual bool isIncomingCall() = 0;                     // 2
  // Seconds since the call was answered; false when it was not.
  virtual bool getCallDuration(double* seconds) = 0;     // 3

 protected:
  ~ICallInfoExt() = default;
};

// The calls of a call-manager state; belongs to the state object.
class TRILLO_INTERFACE ICallList {
 public:
  virtual ICallInfo* item(int index) = 0;  // 0 null outside 0..count-1
  virtual int count() = 0;                 // 1

 protected:
  ~ICallList() = default;
};

// A snapshot of the runtime's calls, taken when it is handed out; the caller releases it.
class TRILLO_INTERFACE ICallManagerState {
 public:
  virtual int release() = 0;                  // 0
  virtual bool hasActiveCall() = 0;           // 1
  virtual int numberOfHoldCalls() = 0;        // 2
  virtual bool getCalls(ICallList** list) = 0;  // 3

 protected:
  ~ICallManagerState() = default;
};

// A call-manager state that also finds a call by its id (found with dynamic_cast).
class TRILLO_INTERFACE ICallManagerStateExt : public ICallManagerState {
 public:
  // The call with that id, which belongs to the state object; false when there is none.
  virtual bool getCallById(int callId, ICallInfo** info) = 0;  // 4

 protected:
  ~ICallManagerStateExt() = default;
};

class TRILLO_INTERFACE ISessionManager {
 public:
  // A session for a plug-in that has no id of its own (plug-in id 0).
  virtual int registerSession(const char16_t* name, ISession** session) = 0;        // 0
  virtual int unregisterSession(ISession* session) = 0;                             // 1
  // Status 1 softphone seen, 2 attached, 5 detached.
  virtual int setPluginStatus(int pluginId, int status) = 0;                        // 2
  virtual int getPluginStatus(int pluginId, int* status) = 0;                       // 3
  // Kind 2 the desktop program (1 started, 2 console disconnected); kind 3 soundscape request
  // (0 play, 1 pause); kind 4 soundscape player state (-1 changing, 0 not playing, 1 playing).
  virtual int setClientState(int kind, int state) = 0;                              // 4
  virtual int getClientState(int kind, int* state) = 0;                             // 5
  virtual int registerCallback(ISessionManagerEvents* sink) = 0;                    // 6
  virtual int unregisterCallback(ISessionManagerEvents* sink) = 0;                  // 7
  // Belongs to the runtime; never released.
  virtual int getUserPreference(IUserPreference** preference) = 0;                  // 8
  virtual int getCallManagerState(ICallManagerState** state) = 0;                   // 9
  virtual int getActiveDevice(IDevice** device) = 0;                                // 10
  virtual int getDevice(const char16_t* path, IDevice** device) = 0;                // 11
  // Whether the plug-in's last status is 1 or 2.
  virtual int isPluginActive(int pluginId, bool* active) = 0;                       // 12

 protected:
  ~ISessionManager() = default;
};

// The runtime's host object, the second argument of IPlugin::init.
class TRILLO_INTERFACE ISessionManagerInt {
 public:
  virtual int registerSession(const char16_t* name, int pluginId, ISession** session) = 0;  // 0
  virtual int unregisterSession(ISession* session) = 0;                                      // 1
  virtual int registerCallbackExt(ISessionManagerEventsExt* sink) = 0;                       // 2
  virtual int unregisterCallbackExt(ISessionManagerEventsExt* sink) = 0;                     // 3
  virtual int reserved4() { return kTrilloNotSupported; }                                    // 4
  virtual int reserved5() { return kTrilloNotSupported; }                                    // 5
  // Loads the plug-in libraries (lib*.so) of the folders, in order.
  virtual int loadPlugins(std::vector<std::u16string>& folders) = 0;                         // 6
  virtual int reserved7() { return kTrilloNotSupported; }                                    // 7
  virtual int reserved8() { return kTrilloNotSupported; }                                    // 8
  virtual int reserved9() { return kTrilloNotSupported; }                                    // 9
  // Every attached device; the caller releases the enumerator and each device it answers.
  virtual int enumerateDevices(IDeviceEnumerator** enumerator) = 0;                          // 10
  virtual int reserved11() { return kTrilloNotSupported; }                                   // 11
  virtual int reserved12() { return kTrilloNotSupported; }                                   // 12
  virtual int reserved13() { return kTrilloNotSupported; }                                   // 13
  virtual int reserved14() { return kTrilloNotSupported; }                                   // 14
  virtual int reserved15() { return kTrilloNotSupported; }                                   // 15
  // Makes the first attached device with that product id the active device; 3 when none has it.
  virtual int setActiveDevice(int productId) = 0;                                            // 16
  // 0 when a plug-in or session of that name (exactly) is known.
  virtual int getPluginIdByName(int* pluginId, const char16_t* name) = 0;                    // 17
  // 0 after writing the name; 4 for an unknown id, 3 when the name does not fit.
  virtual int getPluginNameById(int pluginId, char16_t* buffer, int length) = 0;             // 18
  // The virtual desktop session the softphones run in, copied; a zeroed record: none.
  virtual int setVdiInfo(const VDIInfo* info) { return kTrilloNotSupported; }               // 19
  virtual int reserved20() { return kTrilloNotSupported; }                                   // 20
  virtual int reserved21() { return kTrilloNotSupported; }                                   // 21
  virtual int reserved22() { return kTrilloNotSupported; }                                   // 22
  // The runtime's log sink; callable from any thread for the life of the process.
  virtual LogCallback getLogCallback() = 0;                                                  // 23
  virtual int reserved24() { return kTrilloNotSupported; }                                   // 24
  virtual int reserved25() { return kTrilloNotSupported; }                                   // 25
  virtual int registerSoundscapeCallback(ISessionManagerIntSoundscapeEvents* sink) = 0;      // 26
  virtual int unregisterSoundscapeCallback(ISessionManagerIntSoundscapeEvents* sink) = 0;    // 27
  virtual int reserved28() { return kTrilloNotSupported; }                                   // 28
  virtual int reportSoundscapePlayTime(double milliseconds) = 0;                             // 29
  virtual int reserved30() { return kTrilloNotSupported; }                                   // 30
  virtual int reserved31() { return kTrilloNotSupported; }                                   // 31
  virtual int reserved32() { return kTrilloNotSupported; }                                   // 32
  virtual int reserved33() { return kTrilloNotSupported; }                                   // 33
  // Reports the processes of that name (without extension, any letter case) that start and
  // end, one call per process start and one per end. Processes already running are reported as
  // started right after the call; the empty name counts as one process that always runs.
  virtual int addProcessWatcher(const char16_t* processName, ProcessWatcherCallback callback) = 0;     // 34
  virtual int removeProcessWatcher(const char16_t* processName, ProcessWatcherCallback callback) = 0;  // 35

 protected:
  ~ISessionManagerInt() = default;
};
