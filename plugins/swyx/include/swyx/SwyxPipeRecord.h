// The record that the Swyx plug-in and the Swyx add-in exchange on "\\.\pipe\vlm_swyx_pipe", in
// both directions: 780 bytes, little-endian, texts UTF-16 zero-terminated inside their fields.
#pragma once

#include <cstddef>
#include <cstdint>

struct SwyxPipeRecord {
  std::int32_t kind;     // plug-in to add-in: 0 call command, 1 dial-out request; not read from the add-in
  std::int32_t command;  // SwyxCommand (to the add-in) or SwyxEvent (from the add-in)
  std::int32_t callId;
  char16_t name[256];    // the caller's name from the add-in; empty from the plug-in
  char16_t number[128];  // the caller's number from the add-in; the number to dial in a dial-out request
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the pipe records are little-endian");
static_assert(sizeof(SwyxPipeRecord) == 780, "SwyxPipeRecord layout");
static_assert(offsetof(SwyxPipeRecord, callId) == 8, "SwyxPipeRecord layout");
static_assert(offsetof(SwyxPipeRecord, name) == 12, "SwyxPipeRecord layout");
static_assert(offsetof(SwyxPipeRecord, number) == 524, "SwyxPipeRecord layout");

inline constexpr const char16_t* kSwyxPipeName = u"\\\\.\\pipe\\vlm_swyx_pipe";

enum SwyxRecordKind : std::int32_t {
  SwyxKind_CallCommand = 0,
  SwyxKind_DialOut = 1,
};

// Commands from the plug-in to the add-in.
enum SwyxCommand : std::int32_t {
  SwyxCommand_Terminate = 1,
  SwyxCommand_Hold = 2,
  SwyxCommand_MuteOn = 7,
  SwyxCommand_MuteOff = 8,
  SwyxCommand_CallInProgress = 9,  // also the dial tone on hook idle
  SwyxCommand_AnswerOrResume = 10,
  SwyxCommand_Reject = 11,
  SwyxCommand_DialOut = 13,
};

// Events from the add-in to the plug-in.
enum SwyxEvent : std::int32_t {
  SwyxEvent_Ringing = 0,
  SwyxEvent_Terminated = 1,
  SwyxEvent_Held = 2,
  SwyxEvent_Active = 3,
  SwyxEvent_Inactive = 4,
  SwyxEvent_Alerting = 5,
  SwyxEvent_Muted = 7,
  SwyxEvent_Unmuted = 8,
};
