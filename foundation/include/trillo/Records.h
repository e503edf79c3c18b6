// Event records and value enumerations of the Trillo runtime.
//
// The records cross between the runtime and the plug-ins by constant reference and are copied
// byte for byte by the plug-ins' queues, so each has a fixed layout of fixed-width fields:
// little-endian integers, UTF-16 texts zero-terminated inside their fields, narrow texts
// single-byte. The offsets are checked below the declarations.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- value enumerations ----

// Call states: the first field of CallStateEventArgs. To a session's call-event sinks they are
// requests from the headset (accept, terminate, hold, ...); to the session-manager sinks they tell
// what happened in the runtime (a call rings, is in progress, ended; the headset was put on, ...).
enum CallState : std::int32_t {
  CallState_Unknown = 0,
  CallState_AcceptCall = 1,
  CallState_TerminateCall = 2,
  CallState_HoldCall = 3,
  CallState_ResumeCall = 4,
  CallState_Flash = 5,
  CallState_CallInProgress = 6,
  CallState_CallRinging = 7,
  CallState_CallEnded = 8,
  CallState_TransferToHeadset = 9,
  CallState_TransferToSpeaker = 10,
  CallState_MuteOn = 11,
  CallState_MuteOff = 12,
  CallState_MobileCallRinging = 13,
  CallState_MobileCallInProgress = 14,
  CallState_MobileCallEnded = 15,
  CallState_Don = 16,
  CallState_Doff = 17,
  CallState_CallIdle = 18,
  CallState_Play = 19,
  CallState_Pause = 20,
  CallState_Stop = 21,
  CallState_DtmfKey = 22,
  CallState_RejectCall = 23,
  CallState_CallOutgoing = 24,
  CallState_Hook = 25,
  CallState_HookIdle = 26,
  CallState_HookDocked = 27,
  CallState_HookUndocked = 28,
  CallState_BaseEvent = 29,
  CallState_AnsweredAndEnded = 30,
  CallState_UnansweredAndEnded = 31,
  CallState_DeviceChange = 32,
  CallState_DeviceArrived = 33,
  CallState_MakeCall = 34,
};

// DeviceStateEventArgs::state.
enum DeviceChangeState : std::int32_t {
  DeviceState_Unknown = 0,
  DeviceState_Added = 1,    // a device was added or became the active device
  DeviceState_Removed = 2,  // a device went away
};

// Headset buttons of the device listener (DeviceListenerEventArgs::headsetButton).
enum HeadsetButton : std::int32_t {
  HeadsetButton_Unknown = 0,
  HeadsetButton_VolumeUp = 1,
  HeadsetButton_VolumeDown = 2,
  HeadsetButton_VolumeUpHeld = 3,
  HeadsetButton_VolumeDownHeld = 4,
  HeadsetButton_Mute = 5,
  HeadsetButton_MuteHeld = 6,
  HeadsetButton_Talk = 7,
  HeadsetButton_Audio = 8,
  HeadsetButton_Flash = 16,
  HeadsetButton_Smart = 17,
  HeadsetButton_OffHook = 18,
  HeadsetButton_OnHook = 19,
  HeadsetButton_Speaker = 32,
  HeadsetButton_Reject = 33,
};

// Headset states of the device listener (DeviceListenerEventArgs::headsetState), 0 to 32.
enum ListenerHeadsetState : std::int32_t {
  ListenerHeadsetState_Unknown = 0,
  ListenerHeadsetState_MuteOn = 5,
  ListenerHeadsetState_MuteOff = 6,
  ListenerHeadsetState_BatteryLevel = 7,
  ListenerHeadsetState_InRange = 8,
  ListenerHeadsetState_OutRange = 9,
  ListenerHeadsetState_Docked = 10,
  ListenerHeadsetState_Undocked = 11,
  ListenerHeadsetState_InConference = 12,
  ListenerHeadsetState_Don = 13,
  ListenerHeadsetState_Doff = 14,
  ListenerHeadsetState_SerialNumber = 15,
  ListenerHeadsetState_Near = 16,
  ListenerHeadsetState_Far = 17,
  ListenerHeadsetState_DockedCharging = 18,
  ListenerHeadsetState_ProximityUnknown = 19,
  ListenerHeadsetState_ProximityEnabled = 20,
  ListenerHeadsetState_ProximityDisabled = 21,
  ListenerHeadsetState_ProductName = 22,
  ListenerHeadsetState_HeadsetConnected = 29,
  ListenerHeadsetState_HeadsetDisconnected = 30,
  ListenerHeadsetState_Last = 32,
};

// Base states of the device listener (DeviceListenerEventArgs::baseState): 0 to 12, and the
// headset's link to its base.
enum BaseState : std::int32_t {
  BaseState_Unknown = 0,
  BaseState_PstnLinkEstablished = 1,
  BaseState_SerialNumber = 12,
  BASE_STATE_CHANGE_HEADSET_CONNECTED = 18,
  BASE_STATE_CHANGE_HEADSET_DISCONNECTED = 19,
};

// ATD (mobile phone) states of the device listener (DeviceListenerEventArgs::atdState), -1 to 7.
enum AtdState : std::int32_t {
  AtdState_Unknown = -1,
  AtdState_MobileCallEnded = 0,
  AtdState_MobileIncoming = 1,
  AtdState_MobileOutgoing = 2,
  AtdState_MobileOnCall = 3,
  AtdState_PstnIncomingCallRingOn = 4,
  AtdState_PstnIncomingCallRingOff = 5,
  AtdState_DeskphoneHeadset = 6,
  AtdState_MobileCallerId = 7,
};

// Headset states of the device events (HeadsetStateEventArgs::state).
enum DeviceHeadsetState : std::int32_t {
  HeadsetState_Unknown = 0,
  HeadsetState_InRange = 1,
  HeadsetState_OutofRange = 2,
  HeadsetState_Docked = 3,
  HeadsetState_UnDocked = 4,
  HeadsetState_InConference = 5,
  HeadsetState_Don = 6,
  HeadsetState_Doff = 7,
  HeadsetState_BTRFPowerMode = 8,
  HeadsetState_DockedCharging = 9,
  HeadsetState_ProductName = 10,
  HeadsetState_BatteryInfo = 11,
  HeadsetState_SerialNumber = 12,
  HeadsetState_Proximity = 13,
  HeadsetState_Connected = 14,
  HeadsetState_Disconnected = 15,
  HeadsetState_VoiceDetected = 16,
  HeadsetState_SilenceDetected = 17,
  HeadsetState_VisibleMuteAlertOn = 18,
  HeadsetState_VisibleMuteAlertOff = 19,
};

// Host-command registration codes (IHostCommand::RegisterCommand).
enum HostRegisterCommand : std::int32_t {
  HostCommand_Attach = 16,
  HostCommand_Detach = 32,
};

// Device status entries (IDeviceStatus) and the presence values of entry 16.
enum DeviceStatusEntry : std::int32_t {
  DeviceStatus_Presence = 16,
  DeviceStatus_EntryCount = 32,
};
enum DevicePresence : std::int32_t {
  DevicePresence_Available = 1,
  DevicePresence_BeRightBack = 2,
  DevicePresence_Busy = 3,
  DevicePresence_Offline = 6,
};

// Mute-alert values of the settings faces.
enum MuteAlertValue : std::int32_t {
  MuteAlertValue_Disabled = 0,
  MuteAlertParameter_TimeIntervalReminder = 1,
  MuteAlertParameter_VisibleReminder = 2,
  MuteAlertParameter_AudibleReminder = 3,
  MuteAlertParameter_VisibleAndAudibleReminder = 4,
};

// Firmware-version kinds (IHostCommand::getFirmwareVersion).
enum FirmwareVersionKind : std::int32_t {
  FirmwareVersion_Usb = 1,
  FirmwareVersion_Base = 2,
  FirmwareVersion_Remote = 3,
  FirmwareVersion_Bluetooth = 4,
  FirmwareVersion_Tuning = 5,
};

// ---- records ----

// One property of a call event: a narrow name and a narrow value, each zero-terminated.
struct CallProperty {
  char name[64];
  char value[64];
};

inline constexpr int kMaxCallProperties = 32;

// A call-state event, 5160 bytes.
//   0 callState, 4 deviceEvent, 8 propertyCount, 12 properties[32] (the first property's value is
//   at 76: the line type, or the key of a DTMF event), 4108 callId, 4112 conferenceId,
//   4116 inConference, 4124 callSource (the name of the session that owns the call), 4380 callerId,
//   4636 devicePath (the device the call runs on), 4892 reserved.
struct CallStateEventArgs {
  std::int32_t callState;
  std::int32_t deviceEvent;
  std::int32_t propertyCount;
  CallProperty properties[kMaxCallProperties];
  std::int32_t callId;
  std::int32_t conferenceId;
  std::uint8_t inConference;
  std::uint8_t reserved1[7];
  char16_t callSource[128];
  char16_t callerId[128];
  char16_t devicePath[128];
  std::uint8_t reserved2[268];
};

// The contact of a dial request, 1668 bytes.
struct CallRequestEventArgs {
  char16_t name[128];
  char16_t friendlyName[128];
  std::int32_t id;  // the call id the request is for
  char16_t sipUri[256];
  char16_t phone[64];
  char16_t workPhone[64];
  char16_t mobilePhone[64];
  char16_t homePhone[64];
  char16_t email[64];
};

// A device became active or went away, 260 bytes.
struct DeviceStateEventArgs {
  std::int32_t state;  // DeviceChangeState
  char16_t devicePath[128];
};

// An event of a device listener, 540 bytes. `eventType` names the callback (0 headset button,
// 1 headset state, 2 base button, 3 base state, 4 ATD state); each callback reads its own field.
struct DeviceListenerEventArgs {
  std::int32_t eventType;
  std::int32_t headsetButton;
  std::int32_t headsetState;
  std::int32_t baseButton;
  std::int32_t value;  // a value that belongs to the event (a battery level, a conference count)
  std::int32_t baseState;
  std::int32_t atdState;
  char16_t devicePath[256];
};

// An event of a device's events face (buttons, mute, audio), 12 bytes.
struct DeviceEventArgs {
  std::int32_t eventType;  // the headset button or audio state that caused it
  std::int32_t value;
  std::uint8_t mute;       // not 0: muted
  std::uint8_t reserved[3];
};

// A headset state of the device events or of a connected headset, 628 bytes.
struct HeadsetStateEventArgs {
  std::int32_t headsetsInConference;  // HeadsetState_InConference
  char name[64];                      // the headset's name (HeadsetState_InRange, _ProductName)
  std::int32_t state;                 // DeviceHeadsetState
  std::int32_t value;                 // a value that belongs to the state
  std::uint8_t reserved1[28];
  char16_t devicePath[260];           // the reporting device
  std::uint8_t reserved2[4];
};

// A base event (IBaseEventsCallback), 248 bytes: kind 1 carries command ids, kind 2 a text.
struct BaseEventArgs {
  std::int32_t kind;
  std::int32_t count;  // number of command ids (kind 1)
  union {
    std::uint32_t commandIds[32];
    char16_t text[120];
  };
};

// A plug-in's state (ISessionManagerEventsExt), 8 bytes.
struct PluginStateEventArgs {
  std::int32_t pluginId;
  std::int32_t state;  // the plug-in status; 1 and 2 mean running
};

// A soundscape state or request (ISessionManagerIntSoundscapeEvents), 4 bytes.
struct SoundscapeStateEventArgs {
  std::int32_t state;
};

// The user preferences as a configuration-change listener receives them, 148 bytes.
struct UserPreferencesRecord {
  std::int32_t defaultSoftphone;          // 0 plug-in id
  std::int32_t escalateToVoiceSoftphone;  // 4
  std::uint8_t ringPcAndHeadset;          // 8
  std::uint8_t keepLinkUp;                // 9
  std::uint8_t autoPresence;              // 10
  std::uint8_t workstationLock;           // 11
  char16_t donAction[32];                 // 12
  char16_t doffAction[32];                // 76
  std::uint8_t soundscapeAutoPlay;        // 140
  std::uint8_t reserved[3];               // 141
  std::uint8_t soundscapeEnabled;         // 144 not 0: the user enabled the soundscape
  std::uint8_t screenLockEnabled;         // 145
  std::uint8_t callControlEnabled;        // 146
  std::uint8_t reserved2;                 // 147
};

// A device's battery as the battery watcher reports it, 44 bytes.
struct BatteryInfo {
  std::int32_t level;            // 1 (lowest) to 5 (full) with a talk time; 0 none
  std::int32_t chargeState;      // 3, 4 and 5 mean charging
  std::int32_t talkTimeMinutes;
  std::uint8_t hasTalkTime;      // not 0: level and talkTimeMinutes are the reading
  std::uint8_t flag;
  std::uint8_t reserved[2];
  std::int32_t levelIndex;       // 0 (empty) to 4 (full); three-level devices 0 to 2
  std::int32_t step;             // stepped devices: the current level, from 0
  std::int32_t stepCount;        // stepped devices: the number of levels
  std::int32_t value1;
  std::int32_t percent;          // 0 to 100, for bases and adapters
  std::int32_t value2;
  std::int32_t value3;
};

// ---- layout checks ----

static_assert(sizeof(CallProperty) == 128, "CallProperty layout");
static_assert(sizeof(CallStateEventArgs) == 5160, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, deviceEvent) == 4, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, propertyCount) == 8, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, properties) == 12, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, properties) + offsetof(CallProperty, value) == 76,
              "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, callId) == 4108, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, conferenceId) == 4112, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, inConference) == 4116, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, callSource) == 4124, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, callerId) == 4380, "CallStateEventArgs layout");
static_assert(offsetof(CallStateEventArgs, devicePath) == 4636, "CallStateEventArgs layout");

static_assert(sizeof(CallRequestEventArgs) == 1668, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, friendlyName) == 256, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, id) == 512, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, sipUri) == 516, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, phone) == 1028, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, workPhone) == 1156, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, mobilePhone) == 1284, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, homePhone) == 1412, "CallRequestEventArgs layout");
static_assert(offsetof(CallRequestEventArgs, email) == 1540, "CallRequestEventArgs layout");

static_assert(sizeof(DeviceStateEventArgs) == 260, "DeviceStateEventArgs layout");
static_assert(offsetof(DeviceStateEventArgs, devicePath) == 4, "DeviceStateEventArgs layout");

static_assert(sizeof(DeviceListenerEventArgs) == 540, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, headsetButton) == 4, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, headsetState) == 8, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, baseButton) == 12, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, baseState) == 20, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, atdState) == 24, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, devicePath) == 28, "DeviceListenerEventArgs layout");

static_assert(sizeof(DeviceEventArgs) == 12, "DeviceEventArgs layout");
static_assert(offsetof(DeviceEventArgs, mute) == 8, "DeviceEventArgs layout");

static_assert(sizeof(HeadsetStateEventArgs) == 628, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, name) == 4, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, state) == 68, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, devicePath) == 104, "HeadsetStateEventArgs layout");

static_assert(sizeof(BaseEventArgs) == 248, "BaseEventArgs layout");
static_assert(sizeof(PluginStateEventArgs) == 8, "PluginStateEventArgs layout");
static_assert(sizeof(SoundscapeStateEventArgs) == 4, "SoundscapeStateEventArgs layout");

static_assert(sizeof(UserPreferencesRecord) == 148, "UserPreferencesRecord layout");
static_assert(offsetof(UserPreferencesRecord, donAction) == 12, "UserPreferencesRecord layout");
static_assert(offsetof(UserPreferencesRecord, doffAction) == 76, "UserPreferencesRecord layout");
static_assert(offsetof(UserPreferencesRecord, soundscapeEnabled) == 144, "UserPreferencesRecord layout");

static_assert(sizeof(BatteryInfo) == 44, "BatteryInfo layout");
static_assert(offsetof(BatteryInfo, hasTalkTime) == 12, "BatteryInfo layout");
static_assert(offsetof(BatteryInfo, levelIndex) == 16, "BatteryInfo layout");
static_assert(offsetof(BatteryInfo, step) == 20, "BatteryInfo layout");
static_assert(offsetof(BatteryInfo, stepCount) == 24, "BatteryInfo layout");
static_assert(offsetof(BatteryInfo, percent) == 32, "BatteryInfo layout");
