// The add-in double: the softphone-side end of a plug-in's pipe, as the add-in inside a softphone
// would hold it. It connects as the pipe's client (checking that the server runs as the same user),
// collects every message from the plug-in with its arrival time on a reader thread, and sends
// messages of any size, so tests can also send what a broken add-in would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pipe.h"

namespace Velmora::Sdk {

struct ReceivedMessage {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point arrival;
};

class PipeAddin {
 public:
  // What the add-in answers a message of the plug-in with, as the softphone behind it would: the
  // messages to send back (none: it stays silent).
  using Responder = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;

  explicit PipeAddin(std::u16string pipeName, Platform::PipeMode mode = Platform::PipeMode::Message);
  ~PipeAddin();
  PipeAddin(const PipeAddin&) = delete;
  PipeAddin& operator=(const PipeAddin&) = delete;

  // Connects, trying again every few milliseconds (the plug-in may not have created its pipe yet)
  // until `timeoutMs` has passed. Messages of an earlier connection that were not taken are dropped.
  bool Connect(int timeoutMs);
  void Disconnect();
  bool IsConnected();
  // The error of the last failed connection attempt (Platform::PipeError).
  int LastOpenError() const { return m_lastOpenError; }

  bool SendBytes(const void* bytes, std::size_t size);
  // The record's first `size` bytes as one message.
  template <typename Record>
  bool Send(const Record& record, std::size_t size = sizeof(Record)) {
    return size <= sizeof(Record) && SendBytes(&record, size);
  }

  // The oldest message not yet taken, waiting at most `timeoutMs` for one.
  std::optional<ReceivedMessage> Next(int timeoutMs);
  std::size_t Pending();
  // Waits until the plug-in has ended the connection.
  bool WaitForDisconnect(int timeoutMs);
  // From now on each message of the plug-in is also answered by `responder` (on the reader thread,
  // after the message is kept); an empty one stops the answers.
  void Respond(Responder responder);

 private:
  void ReadLoop();
  void StopReader();

  std::u16string m_pipeName;
  Platform::PipeClient m_client;
  std::thread m_reader;
  int m_lastOpenError = 0;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<ReceivedMessage> m_messages;
  bool m_connected = false;
  Responder m_responder;
};

}  // namespace Velmora::Sdk
