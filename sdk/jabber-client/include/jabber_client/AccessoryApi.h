// The Cisco Jabber client's accessory interface as its add-ins see it: the query function the
// client hands an add-in, the call-control and logger tables it fills, the callback table an
// add-in registers, and the call-information record the callbacks carry. Shared by JabberAddIn
// and the client's double.
//
// Tables are tables of function pointers; each member's comment gives its position. Positions the
// add-ins do not use are kept as untyped slots so the positions stay as the client has them. All
// texts are narrow and zero-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace JabberClient {

// The interface numbers of the query function.
inline constexpr std::uint32_t kCallControlInterface = 0x10001;
inline constexpr std::uint32_t kLoggerInterface = 0x10002;
inline constexpr std::uint16_t kInterfaceVersion = 0;
// The 16-bit failure result of the query function and of the table entries that return one.
inline constexpr std::int16_t kFailure = -1;

// Fills the table at `table` with the interface's entries; kFailure when the interface is refused.
using QueryFunction = std::int16_t (*)(std::uint32_t interfaceNumber, std::uint16_t version, void* table);

struct CallbackTable;

using Slot = void*;

// Interface 0x10001: call control. `device` is the client's text for the device the command is for.
struct CallControlApi {
  Slot slot0;
  Slot slot1;
  Slot slot2;
  void (*makeCall)(const char* device, const char* number);  // 3: an empty number brings the window to the front
  void (*answerCall)(const char* device);                     // 4
  Slot slot5;
  std::int16_t (*endCall)(const char* device);                // 6
  void (*sendDtmf)(const char* device, char digit);           // 7
  void (*muteMicrophone)(const char* device);                 // 8
  void (*unmuteMicrophone)(const char* device);               // 9
  std::int16_t (*isMicrophoneMuted)();                        // 10: 1 when muted
  Slot slot11;
  Slot slot12;
  Slot slot13;
  Slot slot14;
  Slot slot15;
  Slot slot16;
  Slot slot17;
  void (*holdCall)(const char* device);                       // 18
  void (*resumeCall)(const char* device);                     // 19
  Slot slot20;
  std::int16_t (*setActiveDevice)(const char* device);        // 21
  void (*leaveActiveDevice)(const char* device);              // 22: the previous device, just before 21
  std::int16_t (*registerCallbacks)(const CallbackTable* table);    // 23: kFailure when refused
  std::int32_t (*unregisterCallbacks)(const CallbackTable* table);  // 24: nonzero low 16 bits when refused
  void (*rejectCall)(const char* device);                     // 25
};
static_assert(offsetof(CallControlApi, rejectCall) == 25 * sizeof(Slot), "call-control table positions");

// The client's logger, filled by the logger table's position 0.
struct LoggerRecord {
  void* logger;
};

// Interface 0x10002: the client's own log.
struct LoggerApi {
  std::int16_t (*getLogger)(const char* name, LoggerRecord* record);  // 0: kFailure when refused
  void (*log)(LoggerRecord* record, int level, const char* text);     // 1
};
static_assert(offsetof(LoggerApi, log) == sizeof(Slot), "logger table positions");

// A call as the callbacks report it. The add-ins read the id, the conference flag, the other
// party's number and display name; the texts may fill their fields without a terminator.
struct CallInformation {
  std::int32_t callId;         // 0
  std::int32_t reserved4;
  std::int32_t reserved8;
  std::uint8_t conference;     // 12: nonzero when the call is a conference
  std::uint8_t reserved13[3];
  char number[33];             // 16
  char displayName[128];       // 49
  std::uint8_t reserved177[3];
};
static_assert(offsetof(CallInformation, conference) == 12, "call-information layout");
static_assert(offsetof(CallInformation, number) == 16, "call-information layout");
static_assert(offsetof(CallInformation, displayName) == 49, "call-information layout");
static_assert(sizeof(CallInformation) == 180, "call-information layout");

using Notification = std::int32_t (*)();
using CallNotification = std::int32_t (*)(const CallInformation* call);
using DeviceNotification = std::int32_t (*)(std::int32_t ignored, const char* device);

// The add-in's callbacks, registered with position 23 of the call-control table. The client calls
// them on threads of its own; positions left empty are null.
struct CallbackTable {
  Notification microphoneMuted;          // 0
  Notification microphoneUnmuted;        // 1
  Slot slot2;
  Slot slot3;
  Notification notification4;            // 4
  CallNotification callPlaced;           // 5: an outgoing call
  CallNotification callEnded;            // 6
  CallNotification callRinging;          // 7: an incoming call, when it is new
  CallNotification callOffered;          // 8: an incoming call
  CallNotification callConnected;        // 9
  CallNotification callHeld;             // 10
  CallNotification callRemoved;          // 11
  CallNotification callDialling;         // 12: an outgoing call
  Notification notification13;           // 13
  Slot slot14;
  DeviceNotification activeDeviceChanged;  // 15: the client's active device
  Slot slot16;
  Notification notification17;           // 17
  Notification notification18;           // 18
  Notification notification19;           // 19
  Notification notification20;           // 20
  Slot slot21;
  Slot slot22;
};
static_assert(sizeof(CallbackTable) == 23 * sizeof(Slot), "the callback table has 23 entries");
static_assert(offsetof(CallbackTable, activeDeviceChanged) == 15 * sizeof(Slot), "callback table positions");

// An add-in's exports, looked up by these names.
using InitializeFunction = int (*)(QueryFunction query);
using UninitializeFunction = int (*)();
inline constexpr const char* kInitializeExport = "initialize";
inline constexpr const char* kUninitializeExport = "uninitialize";

}  // namespace JabberClient
