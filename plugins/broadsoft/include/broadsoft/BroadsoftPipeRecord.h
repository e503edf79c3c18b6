// The record on "\\.\pipe\vml_broadsoft_pipe" between the Broadsoft plug-in and the connector
// add-in inside the UC-One communicator, in both directions: 140 bytes, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char16_t* kBroadsoftPipeName = u"\\\\.\\pipe\\vml_broadsoft_pipe";

enum BroadsoftKind : std::int32_t {
  BroadsoftKind_CallEvent = 0,
  BroadsoftKind_PresenceEvent = 1,
  BroadsoftKind_RequestPresence = 2,
  BroadsoftKind_DialOut = 3,
  BroadsoftKind_ShutDown = 4,
};

// Signals of call events: the add-in reports 0 to 9 but 4; the plug-in sends 3 to 10.
enum BroadsoftSignal : std::int32_t {
  BroadsoftSignal_Incoming = 0,
  BroadsoftSignal_Outgoing = 1,
  BroadsoftSignal_IncomingAlso = 2,
  BroadsoftSignal_Answer = 3,
  BroadsoftSignal_Reject = 4,
  BroadsoftSignal_End = 5,
  BroadsoftSignal_Hold = 6,
  BroadsoftSignal_Resume = 7,
  BroadsoftSignal_Mute = 8,
  BroadsoftSignal_Unmute = 9,
  BroadsoftSignal_Dtmf = 10,
};

// Signals of presence events, both ways.
enum BroadsoftPresence : std::int32_t {
  BroadsoftPresence_Available = 0,
  BroadsoftPresence_Offline = 1,
  BroadsoftPresence_BeRightBack = 2,
  BroadsoftPresence_Busy = 3,
};

struct BroadsoftPipeRecord {
  std::int32_t kind;      // BroadsoftKind
  std::int32_t signal;    // BroadsoftSignal or BroadsoftPresence
  std::int32_t callId;    // 0 where none
  char text[128];         // NUL-terminated: the DTMF key, the number to dial, or empty
};

static_assert(sizeof(BroadsoftPipeRecord) == 140, "BroadsoftPipeRecord layout");
static_assert(offsetof(BroadsoftPipeRecord, signal) == 4, "BroadsoftPipeRecord layout");
static_assert(offsetof(BroadsoftPipeRecord, callId) == 8, "BroadsoftPipeRecord layout");
static_assert(offsetof(BroadsoftPipeRecord, text) == 12, "BroadsoftPipeRecord layout");
