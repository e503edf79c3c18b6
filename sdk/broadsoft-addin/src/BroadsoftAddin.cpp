#include "broadsoft_addin/BroadsoftAddin.h"

#include <algorithm>
#include <cstring>

namespace Velmora::Sdk {

BroadsoftPipeRecord BroadsoftAddinRecord(std::int32_t kind, std::int32_t signal, std::int32_t callId, std::string_view text) {
  BroadsoftPipeRecord record{};
  record.kind = kind;
  record.signal = signal;
  record.callId = callId;
  if (!text.empty()) std::memcpy(record.text, text.data(), std::min(text.size(), sizeof record.text - 1));
  return record;
}

std::string Describe(const BroadsoftPipeRecord& record) {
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

}  // namespace Velmora::Sdk
