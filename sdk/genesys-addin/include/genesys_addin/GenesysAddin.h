// The Genesys add-in double: the agent desktop's end of the Genesys plug-in's pipe. It connects
// as the pipe's client, announces itself with "Registered" as the add-in does, sends the desktop's
// call events as JSON messages (also cut into several pipe messages, or malformed, as a broken
// add-in would) and hands out the plug-in's messages as their exact texts.
#pragma once

#include <cstddef>
#include <string>

#include "pipe_addin/PipeAddin.h"

namespace Velmora::Sdk {

// The add-in's form of a message: {"id":..,"name":..,"number":..,"state":..} and a line feed.
std::string GenesysAddinMessage(const std::string& state, const std::string& id = {}, const std::string& name = {},
                                const std::string& number = {});

class GenesysAddin {
 public:
  GenesysAddin();

  // Connects (trying until `timeoutMs`), then sends "Registered" when `announce` is set.
  bool Connect(int timeoutMs, bool announce = true);
  void Disconnect() { m_pipe.Disconnect(); }
  bool WaitForDisconnect(int timeoutMs) { return m_pipe.WaitForDisconnect(timeoutMs); }

  // A call event of the desktop as one pipe message.
  bool Send(const std::string& state, const std::string& id = {}, const std::string& name = {},
            const std::string& number = {});
  // Any text, in pipe messages of at most `piece` bytes each.
  bool SendText(const std::string& text, std::size_t piece = std::string::npos);

  // Whether the desktop carries out the plug-in's call commands by itself (off at the start): an
  // AnswerCall, HoldCall, ResumeCall or TerminateCall message is answered with the same state for
  // its call, as the add-in reports the desktop's call once it has changed.
  void Follow(bool follow);

  // The text of the next message from the plug-in; "nothing" when none came within `timeoutMs`.
  std::string Next(int timeoutMs);
  std::size_t Pending() { return m_pipe.Pending(); }

 private:
  PipeAddin m_pipe;
};

}  // namespace Velmora::Sdk
