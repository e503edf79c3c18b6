/*
 * Builds call records, reads them back as text and plays the far end of a call. The follower takes
 * the raw bytes of a plug-in message and returns the messages to send back, possibly none. A
 * record travels as its plain memory image, so size alone decides whether a message is one.
 */
#include "broadsoft_addin/BroadsoftAddin.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Velmora::Sdk {

// The record starts zeroed and at most the field's size less one is copied, so the text always
// ends in a NUL. The cut counts bytes and can split a UTF-8 character.
BroadsoftPipeRecord BroadsoftAddinRecord(std::int32_t kind, std::int32_t signal, std::int32_t callId, std::string_view text) {
  BroadsoftPipeRecord record{};
  record.kind = kind;
  record.signal = signal;
  record.callId = callId;
  if (!text.empty()) std::memcpy(record.text, text.data(), std::min(text.size(), sizeof record.text - 1));
  return record;
}

std::string Describe(const BroadsoftPipeRecord& record) {
  // The length is bounded by the field, since a record read from the pipe may have no NUL in its
  // text.
  const std::size_t length = strnlen(record.text, sizeof record.text);
  return "kind=" + std::to_string(record.kind) + " signal=" + std::to_string(record.signal) +
         " call=" + std::to_string(record.callId) + " text=\"" + std::string(record.text, length) + "\"";
}

std::string NextBroadsoftRecord(PipeAddin& addin, int timeoutMs) {
  const auto message = addin.Next(timeoutMs);
  if (!message) return "nothing";
  if (message->bytes.size() != sizeof(BroadsoftPipeRecord)) {
    return "a message of " + std::to_string(message->bytes.size()) + " bytes";
  }
  BroadsoftPipeRecord record;
  std::memcpy(&record, message->bytes.data(), sizeof record);
  return Describe(record);
}

PipeAddin::Responder BroadsoftCallFollower() {
  return [](const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<std::uint8_t>> answers;
    if (bytes.size() != sizeof(BroadsoftPipeRecord)) return answers;
    BroadsoftPipeRecord command{};
    std::memcpy(&command, bytes.data(), sizeof command);
    if (command.kind != BroadsoftKind_CallEvent) return answers;
    // -1 means no answer, so the signals answered must not be negative.
    std::int32_t signal = -1;
    switch (command.signal) {
      case BroadsoftSignal_Answer:
      case BroadsoftSignal_Hold:
      case BroadsoftSignal_Resume:
      case BroadsoftSignal_End: signal = command.signal; break;
      case BroadsoftSignal_Reject: signal = BroadsoftSignal_End; break;
      default: break;
    }
    if (signal < 0) return answers;
    const BroadsoftPipeRecord answer = BroadsoftAddinRecord(BroadsoftKind_CallEvent, signal, command.callId);
    const auto* answerBytes = reinterpret_cast<const std::uint8_t*>(&answer);
    answers.emplace_back(answerBytes, answerBytes + sizeof answer);
    return answers;
  };
}

}  // namespace Velmora::Sdk
