// The record that the Jabber plug-ins and the Jabber add-in exchange on
// "\\.\pipe\vlm_jabber_pipe", in both directions: 1172 bytes, little-endian; wide texts UTF-16,
// narrow texts single-byte; every text zero-terminated inside its field. The Webex Teams pipe
// carries the same record without its last field (1168 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

struct JabberPipeRecord {
  std::int32_t kind;          // JabberRecordKind
  std::int32_t command;       // JabberCommand or JabberEvent; 20 in kinds 1, 2 and 3
  std::int32_t parameter;     // kind 2: JabberDeviceParameter; kind 3: 4; otherwise 0
  std::int32_t callId;        // -1 in hook and device-change commands, 0 in device operations
  char16_t device[128];       // from the plug-in: the event's device (path, or serial for Webex)
  char16_t contactName[256];  // from the add-in: the remote party's name
  char16_t number[128];       // from the add-in: the remote party's number; from the plug-in: the number to dial
  char propertyName[64];      // "deviceName" in device changes; the first property's name in DTMF commands
  char propertyValue[64];     // the product name in device changes; the first property's value in DTMF commands
  std::int32_t deviceId;      // from the add-in in a set-active-device request (Jabber only)
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the pipe records are little-endian");
static_assert(sizeof(JabberPipeRecord) == 1172, "JabberPipeRecord layout");
static_assert(offsetof(JabberPipeRecord, callId) == 12, "JabberPipeRecord layout");
static_assert(offsetof(JabberPipeRecord, device) == 16, "JabberPipeRecord layout");
static_assert(offsetof(JabberPipeRecord, contactName) == 272, "JabberPipeRecord layout");
static_assert(offsetof(JabberPipeRecord, number) == 784, "JabberPipeRecord layout");
static_assert(offsetof(JabberPipeRecord, propertyName) == 1040, "JabberPipeRecord layout");
static_assert(offsetof(JabberPipeRecord, propertyValue) == 1104, "JabberPipeRecord layout");
static_assert(offsetof(JabberPipeRecord, deviceId) == 1168, "JabberPipeRecord layout");

inline constexpr const char16_t* kJabberPipeName = u"\\\\.\\pipe\\vlm_jabber_pipe";
inline constexpr std::size_t kJabberRecordSize = sizeof(JabberPipeRecord);

enum JabberRecordKind : std::int32_t {
  JabberKind_Call = 0,
  JabberKind_DialOut = 1,
  JabberKind_Device = 2,
  JabberKind_Restart = 3,
};

// The command of kinds 1, 2 and 3, and the parameter of a restart request.
inline constexpr std::int32_t kJabberOperationCommand = 20;
inline constexpr std::int32_t kJabberRestartParameter = 4;

enum JabberDeviceParameter : std::int32_t {
  JabberDevice_Added = 0,  // also the answer to an active-device request
  JabberDevice_Removed = 1,
  JabberDevice_ActiveRequest = 2,
  JabberDevice_SetActive = 3,
};

// Commands from the plug-in to the add-in (kind 0).
enum JabberCommand : std::int32_t {
  JabberCommand_CallIdle = 0,
  JabberCommand_HookUndocked = 1,
  JabberCommand_HookDocked = 2,
  JabberCommand_HookIdle = 3,
  JabberCommand_BaseEvent = 4,
  JabberCommand_Hook = 5,
  JabberCommand_AcceptCall = 6,
  JabberCommand_TerminateCall = 7,
  JabberCommand_CallEnded = 8,
  JabberCommand_HoldCall = 9,
  JabberCommand_ResumeCall = 10,
  JabberCommand_MuteOn = 11,
  JabberCommand_MuteOff = 12,
  JabberCommand_DtmfKey = 13,
  JabberCommand_RejectCall = 14,
  JabberCommand_DeviceChange = 19,
};

// Events from the add-in to the plug-in (any kind but 2 and 3).
enum JabberEvent : std::int32_t {
  JabberEvent_Terminate = 7,
  JabberEvent_Hold = 9,
  JabberEvent_Resume = 10,
  JabberEvent_MuteOn = 11,
  JabberEvent_MuteOff = 12,
  JabberEvent_Incoming = 15,
  JabberEvent_Outgoing = 16,
  JabberEvent_Answered = 17,
  JabberEvent_Insert = 18,
};
