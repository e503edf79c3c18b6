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

// A device became active or went away, 264 bytes.
struct DeviceStateEventArgs {
  std::int32_t state;  // DeviceChangeState
  char16_t devicePath[128];
  std::uint8_t keepCalls;  // 260 not 0: a softphone letting the device go keeps its connected calls
  std::uint8_t reserved[3];
};

// An event of a device listener, 540 bytes. `eventType` names the callback (0 headset button,
// 1 headset state, 2 base button, 3 base state, 4 ATD state); each callback reads its own field.
struct DeviceListenerEventArgs {
  std::int32_t eventType;
  std::int32_t headsetButton;
  std::int32_t headsetState;
  std::int32_t baseButton;
  std::int16_t dialedKey;  // 16: the key dialled on the device
  std::uint8_t reserved1[2];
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
  std::int32_t value;                 // a value that belongs to the state; the proximity
  std::int32_t batteryStatus;         // 76 (HeadsetState_BatteryInfo)
  std::int32_t chargingStatus;        // 80
  std::int16_t batteryLifetime;       // 84
  std::uint8_t reserved1[2];
  std::uint8_t serialNumber[16];      // 88 (HeadsetState_SerialNumber)
  char16_t devicePath[260];           // the reporting device
  std::uint8_t reserved2[4];
};

// A base event (IBaseEventsCallback), 248 bytes. Its event type is its kind: a base event of kind 1
// carries up to 32 command ids (the device's feature-lock values) at 120, one of kind 2 a text
// there instead.
struct BaseEventArgs {
  std::int32_t count;                // 0: the number of command ids (at most 32 are used)
  std::uint8_t report[64];           // 4
  std::uint8_t password[30];         // 68
  std::uint8_t serialNumber[16];     // 98
  std::uint8_t reserved[2];          // 114
  std::int32_t kind;                 // 116: the event type
  union {
    std::uint32_t commandIds[32];    // 120: the feature-lock values
    char16_t text[64];               // 120: kind 2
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

// The mobile phone's caller and call state (IMobilePresenceEventsCallback), 68 bytes.
struct MobilePresenceEventArgs {
  char callerId[64];             // narrow, zero-terminated
  std::int32_t mobileCallState;  // 1 to 4
};

// An acoustic incident the headset's limiter reported (IAudioIntelligenceEventsCallback slot 0),
// 20 bytes.
struct AALAcousticIncidentReport {
  float gainThreshold;
  std::uint16_t durationThreshold;
  std::uint16_t activeLimiters;
  std::uint32_t incidentDuration;
  float preLimiterSplEstimate;
  float gainReduction;
};

// A time-weighted average of the sound level (slot 1), 20 bytes.
struct AALTWAReport {
  std::uint32_t periodicity;
  std::uint32_t duration;
  float threshold;
  float preLimiterLongTermSplEstimate;
  float postLimiterLongTermSplEstimate;
};

// Talk and level statistics of a period (slot 2), 68 bytes.
struct ConversationDynamicsReport {
  std::uint16_t timePeriod;
  std::uint16_t farEndDuration;
  std::uint16_t nearEndDuration;
  std::uint16_t crosstalkDuration;
  float txLevelIn, txLevelOut, rxLevelIn, rxLevelOut;
  float txNoiseIn, txNoiseOut, rxNoiseIn, rxNoiseOut;
  float txPeakIn, txPeakOut, rxPeakIn, rxPeakOut;
  float txVolume, rxVolume, sideToneVolume;
};

// Device features (IDevice::hasFeature).
enum DeviceFeature : std::int32_t {
  DeviceFeature_Moc = 210,  // the device follows a communicator softphone through its MOC faces
};

// MOC event numbers (MOCEventArgs::event).
enum MOCEvent : std::int32_t {
  MOCEvent_Flag0 = 0,
  MOCEvent_Mute = 1,
  MOCEvent_Hook = 2,
  MOCEvent_Ring = 4,
  MOCEvent_Speaker = 8,
  MOCEvent_Flag16 = 16,
  MOCEvent_Hold = 32,
  MOCEvent_Flag64 = 64,
  MOCEvent_Flag128 = 128,
  MOCEvent_KeyAck = 4096,
};

// One MOC state change, 8 bytes.
struct MOCEventArgs {
  std::uint8_t value;  // 0 or 1
  std::uint8_t reserved[3];
  std::int32_t event;  // MOCEvent
};

// MOC display data kinds and call states.
enum MOCDisplayKind : std::int32_t {
  MOCDisplay_CallStates = 1,
  MOCDisplay_CallerNames = 2,
  MOCDisplay_FriendlyNames = 3,
};
enum MOCCallState : std::int32_t {
  MOCCall_Ended = 1,
  MOCCall_IncomingRinging = 2,
  MOCCall_OutgoingRinging = 3,
  MOCCall_Connected = 4,
  MOCCall_Held = 5,
};

inline constexpr int kMaxMOCDisplayCalls = 4;

// One softphone call on a display device, 540 bytes.
struct MOCCallRecord {
  std::uint8_t reserved1[16];
  std::int32_t callId;        // 16 the softphone's call id
  std::int32_t state;         // 20 MOCCallState
  std::uint8_t reserved2[4];
  char16_t callerId[128];     // 28
  char16_t friendlyName[128]; // 284
};

// The softphone's calls as the display device shows them (IMOCEventsExtCallback), 2168 bytes.
struct MOCDisplayData {
  std::int32_t kind;   // MOCDisplayKind
  std::int32_t count;  // records that follow, at most 4
  MOCCallRecord calls[kMaxMOCDisplayCalls];
};

// The virtual desktop session a softphone runs in (ISessionManagerInt::setVdiInfo), 2308 bytes.
// Texts are narrow, zero-terminated, at most 255 characters; all zero: no session.
struct VDIInfo {
  char kind[256];        // 0 "Citrix"
  char user[256];        // 256
  char domain[256];      // 512
  char session[256];     // 768
  char property1[256];   // 1024
  char property2[256];   // 1280
  char property3[256];   // 1536
  char property4[256];   // 1792
  char reserved[256];    // 2048
  std::int32_t value;    // 2304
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

static_assert(sizeof(DeviceStateEventArgs) == 264, "DeviceStateEventArgs layout");
static_assert(offsetof(DeviceStateEventArgs, devicePath) == 4, "DeviceStateEventArgs layout");
static_assert(offsetof(DeviceStateEventArgs, keepCalls) == 260, "DeviceStateEventArgs layout");

static_assert(sizeof(DeviceListenerEventArgs) == 540, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, headsetButton) == 4, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, headsetState) == 8, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, baseButton) == 12, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, dialedKey) == 16, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, baseState) == 20, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, atdState) == 24, "DeviceListenerEventArgs layout");
static_assert(offsetof(DeviceListenerEventArgs, devicePath) == 28, "DeviceListenerEventArgs layout");

static_assert(sizeof(DeviceEventArgs) == 12, "DeviceEventArgs layout");
static_assert(offsetof(DeviceEventArgs, mute) == 8, "DeviceEventArgs layout");

static_assert(sizeof(HeadsetStateEventArgs) == 628, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, name) == 4, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, state) == 68, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, value) == 72, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, batteryStatus) == 76, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, chargingStatus) == 80, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, batteryLifetime) == 84, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, serialNumber) == 88, "HeadsetStateEventArgs layout");
static_assert(offsetof(HeadsetStateEventArgs, devicePath) == 104, "HeadsetStateEventArgs layout");

static_assert(sizeof(BaseEventArgs) == 248, "BaseEventArgs layout");
static_assert(offsetof(BaseEventArgs, report) == 4, "BaseEventArgs layout");
static_assert(offsetof(BaseEventArgs, password) == 68, "BaseEventArgs layout");
static_assert(offsetof(BaseEventArgs, serialNumber) == 98, "BaseEventArgs layout");
static_assert(offsetof(BaseEventArgs, kind) == 116, "BaseEventArgs layout");
static_assert(offsetof(BaseEventArgs, commandIds) == 120, "BaseEventArgs layout");
static_assert(offsetof(BaseEventArgs, text) == 120, "BaseEventArgs layout");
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

static_assert(sizeof(MobilePresenceEventArgs) == 68, "MobilePresenceEventArgs layout");
static_assert(offsetof(MobilePresenceEventArgs, mobileCallState) == 64, "MobilePresenceEventArgs layout");

static_assert(sizeof(AALAcousticIncidentReport) == 20, "AALAcousticIncidentReport layout");
static_assert(offsetof(AALAcousticIncidentReport, durationThreshold) == 4, "AALAcousticIncidentReport layout");
static_assert(offsetof(AALAcousticIncidentReport, activeLimiters) == 6, "AALAcousticIncidentReport layout");
static_assert(offsetof(AALAcousticIncidentReport, incidentDuration) == 8, "AALAcousticIncidentReport layout");
static_assert(offsetof(AALAcousticIncidentReport, preLimiterSplEstimate) == 12, "AALAcousticIncidentReport layout");
static_assert(offsetof(AALAcousticIncidentReport, gainReduction) == 16, "AALAcousticIncidentReport layout");

static_assert(sizeof(AALTWAReport) == 20, "AALTWAReport layout");
static_assert(offsetof(AALTWAReport, duration) == 4, "AALTWAReport layout");
static_assert(offsetof(AALTWAReport, threshold) == 8, "AALTWAReport layout");
static_assert(offsetof(AALTWAReport, preLimiterLongTermSplEstimate) == 12, "AALTWAReport layout");
static_assert(offsetof(AALTWAReport, postLimiterLongTermSplEstimate) == 16, "AALTWAReport layout");

static_assert(sizeof(ConversationDynamicsReport) == 68, "ConversationDynamicsReport layout");
static_assert(offsetof(ConversationDynamicsReport, crosstalkDuration) == 6, "ConversationDynamicsReport layout");
static_assert(offsetof(ConversationDynamicsReport, txLevelIn) == 8, "ConversationDynamicsReport layout");
static_assert(offsetof(ConversationDynamicsReport, txVolume) == 56, "ConversationDynamicsReport layout");
static_assert(offsetof(ConversationDynamicsReport, sideToneVolume) == 64, "ConversationDynamicsReport layout");

static_assert(sizeof(MOCEventArgs) == 8, "MOCEventArgs layout");
static_assert(offsetof(MOCEventArgs, event) == 4, "MOCEventArgs layout");

static_assert(sizeof(MOCCallRecord) == 540, "MOCCallRecord layout");
static_assert(offsetof(MOCCallRecord, callId) == 16, "MOCCallRecord layout");
static_assert(offsetof(MOCCallRecord, state) == 20, "MOCCallRecord layout");
static_assert(offsetof(MOCCallRecord, callerId) == 28, "MOCCallRecord layout");
static_assert(offsetof(MOCCallRecord, friendlyName) == 284, "MOCCallRecord layout");
static_assert(sizeof(MOCDisplayData) == 2168, "MOCDisplayData layout");
static_assert(offsetof(MOCDisplayData, count) == 4, "MOCDisplayData layout");
static_assert(offsetof(MOCDisplayData, calls) == 8, "MOCDisplayData layout");

static_assert(sizeof(VDIInfo) == 2308, "VDIInfo layout");
static_assert(offsetof(VDIInfo, user) == 256, "VDIInfo layout");
static_assert(offsetof(VDIInfo, domain) == 512, "VDIInfo layout");
static_assert(offsetof(VDIInfo, session) == 768, "VDIInfo layout");
static_assert(offsetof(VDIInfo, property1) == 1024, "VDIInfo layout");
static_assert(offsetof(VDIInfo, property2) == 1280, "VDIInfo layout");
static_assert(offsetof(VDIInfo, property3) == 1536, "VDIInfo layout");
static_assert(offsetof(VDIInfo, property4) == 1792, "VDIInfo layout");
static_assert(offsetof(VDIInfo, reserved) == 2048, "VDIInfo layout");
static_assert(offsetof(VDIInfo, value) == 2304, "VDIInfo layout");
