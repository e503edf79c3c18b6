/*
 * Turns call events into JSON lines and passes them through PipeAddin, which owns the connection.
 * Send builds a message and hands it to SendText, which cuts it into pipe messages. Follow
 * installs a responder that answers call commands from their own bytes, while Next hands out
 * received bytes unparsed.
 */
#include "genesys_addin/GenesysAddin.h"

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "genesys/GenesysPipe.h"
#include "pipeclient/PipeMessages.h"

namespace Velmora::Sdk {

std::string GenesysAddinMessage(const std::string& state, const std::string& id, const std::string& name,
                                const std::string& number) {
  // All four keys are present; a value not given is an empty string.
  Json::Value message(Json::objectValue);
  message["id"] = id;
  message["name"] = name;
  message["number"] = number;
  message["state"] = state;
  return CompactJson(message) + "\n";
}

GenesysAddin::GenesysAddin() : m_pipe(kGenesysPipeName) {}

bool GenesysAddin::Connect(int timeoutMs, bool announce) {
  return m_pipe.Connect(timeoutMs) && (!announce || Send("Registered"));
}

bool GenesysAddin::Send(const std::string& state, const std::string& id, const std::string& name,
                        const std::string& number) {
  return SendText(GenesysAddinMessage(state, id, name, number));
}

bool GenesysAddin::SendText(const std::string& text, std::size_t piece) {
  // A piece of 0 would never advance the loop.
  if (piece == 0) return false;
  // Ten bytes with a piece of 4 go out as 4, 4 and 2; with npos one round sends everything. Empty
  // text sends nothing and succeeds.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t length = std::min(piece, text.size() - at);
    if (!m_pipe.SendBytes(text.data() + at, length)) return false;
  }
  return true;
}

void GenesysAddin::Follow(bool follow) {
  if (!follow) {
    // An empty responder ends the automatic answers.
    m_pipe.Respond({});
    return;
  }
  m_pipe.Respond([](const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<std::uint8_t>> answers;
    Json::Value message;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::string text(bytes.begin(), bytes.end());
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Text that is no JSON object gets no answer.
    if (!reader->parse(text.data(), text.data() + text.size(), &message, &errors) || !message.isObject()) return answers;
    const std::string state = message.get("state", "").asString();
    if (state == "AnswerCall" || state == "HoldCall" || state == "ResumeCall" || state == "TerminateCall") {
      // Only the id is carried over; name and number go back empty.
      const std::string answer = GenesysAddinMessage(state, message.get("id", "").asString());
      answers.emplace_back(answer.begin(), answer.end());
    }
    return answers;
  });
}

std::string GenesysAddin::Next(int timeoutMs) {
  const auto message = m_pipe.Next(timeoutMs);
  if (!message) return "nothing";
  return std::string(message->bytes.begin(), message->bytes.end());
}

}  // namespace Velmora::Sdk
