// The records of the add-ins as the double builds and reads them. Texts are given and returned as
// UTF-8; in the records they are UTF-16 (or single-byte), cut at a character boundary when too long.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jabber/JabberPipeRecord.h"
#include "pipe_addin/PipeAddin.h"
#include "swyx/SwyxPipeRecord.h"
#include "webexteams/WebexPipeRecord.h"

namespace Velmora::Sdk {

// ---- Swyx ----

// An event of the Swyx add-in (SwyxEvent) about a call.
SwyxPipeRecord SwyxAddinEvent(std::int32_t event, std::int32_t callId, std::string_view name = {},
                              std::string_view number = {});
// The message as a Swyx record, when it has exactly the record's size.
std::optional<SwyxPipeRecord> AsSwyxRecord(const ReceivedMessage& message);
// "kind=0 command=7 call=5 name=\"\" number=\"\"".
std::string Describe(const SwyxPipeRecord& record);

// ---- Jabber and Webex Teams (the same record; Webex sends its first 1168 bytes) ----

// A call event of the add-in (kind 0, JabberEvent).
JabberPipeRecord JabberAddinEvent(std::int32_t event, std::int32_t callId, std::string_view name = {},
                                  std::string_view number = {});
// A device operation (kind 2, command 20): JabberDevice_ActiveRequest, or JabberDevice_SetActive
// with the device id (Jabber) or the serial number in `device` (Webex).
JabberPipeRecord JabberDeviceRequest(std::int32_t parameter, std::int32_t deviceId = 0, std::string_view device = {});
// A restart request (kind 3, command 20, parameter 4).
JabberPipeRecord JabberRestartRequest();
// The message as a record, when it has exactly `size` bytes (kJabberRecordSize or kWebexRecordSize).
std::optional<JabberPipeRecord> AsJabberRecord(const ReceivedMessage& message, std::size_t size);
// "kind=0 command=11 parameter=0 call=5 device=\"/dev/x\" name=\"\" number=\"\" property=\"\"=\"\"".
std::string Describe(const JabberPipeRecord& record);

// ---- the softphone answering the plug-in's call commands by itself ----

// For PipeAddin::Respond: the softphone carries out the plug-in's call command and its add-in
// reports the outcome for the command's call. Swyx: answer or resume (10) -> active, hold (2) ->
// held, end (1) and reject (11) -> terminated. Jabber and Webex Teams (records of `size` bytes):
// answer (6) -> answered, end (7) and reject (14) -> terminated, hold (9) -> held, resume (10) ->
// resumed. Other messages get no answer.
PipeAddin::Responder SwyxCallFollower();
PipeAddin::Responder JabberCallFollower(std::size_t size);

// A call through the headset's buttons with a following add-in: the talk button answers, the flash
// button holds and resumes, the talk button ends. At each step the runtime hears the call command
// that the softphone's report leads to, and shows the call in its state after it.
struct ButtonHost {
  std::function<void(const std::string& button)> press;         // presses the headset's button
  std::function<bool(const std::string& command)> heard;        // waits for "<operation> call=<id>"
  std::function<std::string()> calls;                            // the runtime's calls (trilloctl calls)
};
// "" when every step did what it should; else what went wrong first.
std::string RunAnswerHoldResumeEnd(const ButtonHost& host, const std::string& callId);

// ---- reading what the plug-in sent ----

// The next message from the plug-in, described as a record of its pipe: "nothing" when none came
// within `timeoutMs`, "a message of N bytes" when it does not have the record's size.
std::string NextSwyxRecord(PipeAddin& addin, int timeoutMs);
std::string NextJabberRecord(PipeAddin& addin, std::size_t size, int timeoutMs);

}  // namespace Velmora::Sdk
