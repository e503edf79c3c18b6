/*
 * Builds add-in records from UTF-8 texts, reads them back from received bytes and prints them as
 * one line of text. Incoming bytes pass through AsRecord, which checks the size before copying;
 * the two followers then map the record's command to an event and return the answer's bytes for
 * sending. NextSwyxRecord and NextJabberRecord take a message from a PipeAddin's queue and
 * describe it. RunAnswerHoldResumeEnd works apart from the records, through its host's callbacks.
 */
#include "pipe_addin/AddinRecords.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/Text.h"

namespace Velmora::Sdk {

namespace {

template <std::size_t N>
void SetText(char16_t (&field)[N], std::string_view utf8) {
  std::u16string text = Platform::ToUtf16(utf8);
  std::size_t length = std::min(text.size(), N - 1);
  // A cut must not leave half a surrogate pair. With N = 4, two letters and an emoji make 4 units,
  // so the length starts at 3; text[2] is a high surrogate, and the length drops to 2.
  if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  // The zeros run to the end of the field, so the text is terminated and nothing of an earlier,
  // longer text remains.
  std::fill(std::copy(text.begin(), text.begin() + length, field), field + N, u'\0');
}

template <std::size_t N>
std::string Text(const char16_t (&field)[N]) {
  // Without a zero in the field, find returns its end: the text is then all N units and the read
  // stays inside the field.
  return Platform::ToUtf8(std::u16string(field, std::find(field, field + N, u'\0')));
}

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, std::find(field, field + N, '\0'));
}

template <typename Record>
std::optional<Record> AsRecord(const ReceivedMessage& message, std::size_t size) {
  // The second test keeps the copy below inside the record when a caller passes too large a size.
  if (message.bytes.size() != size || size > sizeof(Record)) return std::nullopt;
  // Zeroed first, because a shorter size, as for Webex, leaves the end of the record unwritten.
  Record record{};
  std::memcpy(&record, message.bytes.data(), size);
  return record;
}

template <typename Record>
std::vector<std::uint8_t> Bytes(const Record& record, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  return std::vector<std::uint8_t>(bytes, bytes + std::min(size, sizeof(Record)));
}

}  // namespace

PipeAddin::Responder SwyxCallFollower() {
  return [](const std::vector<std::uint8_t>& message) {
    std::vector<std::vector<std::uint8_t>> answers;
    const auto command = AsSwyxRecord({message, {}});
    if (!command || command->kind != SwyxKind_CallCommand) return answers;
    // Stays -1 for a command without an answer; the check after the switch relies on real events
    // being 0 or above.
    std::int32_t event = -1;
    switch (command->command) {
      case SwyxCommand_AnswerOrResume: event = SwyxEvent_Active; break;
      case SwyxCommand_Hold: event = SwyxEvent_Held; break;
      case SwyxCommand_Terminate:
      case SwyxCommand_Reject: event = SwyxEvent_Terminated; break;
      default: break;
    }
    if (event >= 0) answers.push_back(Bytes(SwyxAddinEvent(event, command->callId), sizeof(SwyxPipeRecord)));
    return answers;
  };
}

PipeAddin::Responder JabberCallFollower(std::size_t size) {
  // Captures the size by value, as the responder outlives this call; it governs both the accepted
  // message and the answer's length.
  return [size](const std::vector<std::uint8_t>& message) {
    std::vector<std::vector<std::uint8_t>> answers;
    const auto command = AsJabberRecord({message, {}}, size);
    if (!command || command->kind != JabberKind_Call) return answers;
    std::int32_t event = -1;
    switch (command->command) {
      case JabberCommand_AcceptCall: event = JabberEvent_Answered; break;
      case JabberCommand_TerminateCall:
      case JabberCommand_RejectCall: event = JabberEvent_Terminate; break;
      case JabberCommand_HoldCall: event = JabberEvent_Hold; break;
      case JabberCommand_ResumeCall: event = JabberEvent_Resume; break;
      default: break;
    }
    if (event >= 0) answers.push_back(Bytes(JabberAddinEvent(event, command->callId), size));
    return answers;
  };
}

std::string RunAnswerHoldResumeEnd(const ButtonHost& host, const std::string& callId) {
  struct Step {
    const char* button;
    const char* operation;
    const char* callState;  // "": no call left
  };
  // The order matters: the flash button appears twice, and its second press resumes because the
  // first has put the call on hold.
  const Step steps[] = {{"talk", "AnsweredCall", "active"}, {"flash", "HoldCall", "held"}, {"flash", "ResumeCall", "active"},
                        {"talk", "TerminateCall", ""}};
  for (const Step& step : steps) {
    host.press(step.button);
    const std::string command = std::string(step.operation) + " call=" + callId;
    if (!host.heard(command)) return "the runtime did not hear " + command;
    // The calls are read once, straight after the command is heard, without a retry; the host must
    // show the new state by then.
    const std::string calls = host.calls();
    // The end of the call needs exactly an empty list; the other steps search the whole text for a
    // piece such as "state":"held", so its spacing matters.
    const bool shown = *step.callState == '\0' ? calls == "[]" : calls.find(std::string("\"state\":\"") + step.callState) != std::string::npos;
    if (!shown) return std::string("after ") + step.operation + " the runtime's calls are " + calls;
  }
  return {};
}

SwyxPipeRecord SwyxAddinEvent(std::int32_t event, std::int32_t callId, std::string_view name, std::string_view number) {
  // kind keeps the 0 from this initialisation.
  SwyxPipeRecord record{};
  record.command = event;
  record.callId = callId;
  SetText(record.name, name);
  SetText(record.number, number);
  return record;
}

std::optional<SwyxPipeRecord> AsSwyxRecord(const ReceivedMessage& message) {
  return AsRecord<SwyxPipeRecord>(message, sizeof(SwyxPipeRecord));
}

std::string Describe(const SwyxPipeRecord& record) {
  std::ostringstream text;
  text << "kind=" << record.kind << " command=" << record.command << " call=" << record.callId << " name=\""
       << Text(record.name) << "\" number=\"" << Text(record.number) << "\"";
  return text.str();
}

JabberPipeRecord JabberAddinEvent(std::int32_t event, std::int32_t callId, std::string_view name, std::string_view number) {
  JabberPipeRecord record{};
  record.kind = JabberKind_Call;
  record.command = event;
  record.callId = callId;
  SetText(record.contactName, name);
  SetText(record.number, number);
  return record;
}

JabberPipeRecord JabberDeviceRequest(std::int32_t parameter, std::int32_t deviceId, std::string_view device) {
  JabberPipeRecord record{};
  record.kind = JabberKind_Device;
  record.command = kJabberOperationCommand;
  record.parameter = parameter;
  record.deviceId = deviceId;
  SetText(record.device, device);
  return record;
}

JabberPipeRecord JabberRestartRequest() {
  JabberPipeRecord record{};
  record.kind = JabberKind_Restart;
  record.command = kJabberOperationCommand;
  record.parameter = kJabberRestartParameter;
  return record;
}

std::optional<JabberPipeRecord> AsJabberRecord(const ReceivedMessage& message, std::size_t size) {
  return AsRecord<JabberPipeRecord>(message, size);
}

std::string Describe(const JabberPipeRecord& record) {
  std::ostringstream text;
  text << "kind=" << record.kind << " command=" << record.command << " parameter=" << record.parameter
       << " call=" << record.callId << " device=\"" << Text(record.device) << "\" name=\"" << Text(record.contactName)
       << "\" number=\"" << Text(record.number) << "\" property=\"" << Text(record.propertyName) << "\"=\""
       << Text(record.propertyValue) << "\"";
  return text.str();
}

std::string NextSwyxRecord(PipeAddin& addin, int timeoutMs) {
  const auto message = addin.Next(timeoutMs);
  if (!message) return "nothing";
  const auto record = AsSwyxRecord(*message);
  // A message of the wrong size has already left the queue, so the next call goes on to the one
  // after it.
  return record ? Describe(*record) : "a message of " + std::to_string(message->bytes.size()) + " bytes";
}

std::string NextJabberRecord(PipeAddin& addin, std::size_t size, int timeoutMs) {
  const auto message = addin.Next(timeoutMs);
  if (!message) return "nothing";
  const auto record = AsJabberRecord(*message, size);
  return record ? Describe(*record) : "a message of " + std::to_string(message->bytes.size()) + " bytes";
}

}  // namespace Velmora::Sdk
