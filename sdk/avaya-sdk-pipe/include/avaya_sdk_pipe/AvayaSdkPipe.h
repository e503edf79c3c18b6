// The double of the Avaya client's SDK pipe: the server end of "\\.\pipe\AvayaCSDK-<user>" (a
// byte stream) that the Avaya plug-ins connect to. It serves one client after another, reads the
// plug-in's requests (each ended by a NUL, however the reads cut them), answers registrations as
// the Avaya client does, and sends what a test tells it to: call events, errors, any bytes (two
// messages in one write, a message longer than the plug-in's reads, broken ones). Closing and
// opening it again plays an Avaya client that restarts.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Pipe.h"

namespace Velmora::Sdk {

// A message the double read.
struct AvayaRequest {
  std::string type;  // the message name without the namespace prefix ("call.MuteRequest.v1"); "" when not a request
  Json::Value body;
  std::string text;  // the bytes before the NUL
};

class AvayaSdkPipe {
 public:
  // The pipe of the user this process runs as.
  AvayaSdkPipe();
  explicit AvayaSdkPipe(std::u16string pipeName);
  ~AvayaSdkPipe();
  AvayaSdkPipe(const AvayaSdkPipe&) = delete;
  AvayaSdkPipe& operator=(const AvayaSdkPipe&) = delete;

  // Creates the pipe and serves it until Close.
  void Open();
  // Drops the client and withdraws the pipe, as an Avaya client that ends.
  void Close();
  bool WaitForClient(int timeoutMs);
  bool WaitForDisconnect(int timeoutMs);

  // Whether register requests are answered with "RegisterResponse.v1" (at first they are).
  void AnswerRegistrations(bool answer) { m_answerRegistrations = answer; }

  // Whether the client carries out the plug-in's call requests by itself (off at first), reporting
  // the call's new state as its call event: accept -> established, hold -> held (or established
  // again when the hold is taken back), terminate -> ended.
  void FollowCalls(bool follow) { m_followCalls = follow; }
  // The oldest request not yet taken, waiting at most `timeoutMs`.
  std::optional<AvayaRequest> NextRequest(int timeoutMs);
  // The next request that is not a registration; its type and body as "type {body}", or
  // "nothing". Registrations before it are passed by.
  std::string NextCallRequest(int timeoutMs);
  std::size_t PendingRequests();

  // A message as the Avaya client writes it: {"<prefix><type>":body}, a line feed and a NUL.
  static std::string Frame(std::string_view type, const Json::Value& body);
  // The call object of a call.UpdatedEvent.v1; `muted` and `remote` as given (a boolean, a text,
  // or anything a broken client might send).
  static Json::Value Call(const std::string& callId, const std::string& callState, Json::Value muted = false,
                          Json::Value remote = false, const std::string& name = {}, const std::string& number = {});
  static std::string CallEvent(const Json::Value& call);

  bool SendRaw(const std::string& bytes);
  bool SendMessage(std::string_view type, const Json::Value& body) { return SendRaw(Frame(type, body)); }
  bool SendCallEvent(const Json::Value& call) { return SendRaw(CallEvent(call)); }

 private:
  void Serve();
  void Handle(std::string_view text);

  std::u16string m_pipeName;
  Platform::PipeServer m_server{Platform::PipeMode::Byte};
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_answerRegistrations{true};
  std::atomic<bool> m_followCalls{false};
  // One writer at a time, so the answers of the serving thread never cut into a test's message.
  std::mutex m_writeLock;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<AvayaRequest> m_requests;
  bool m_connected = false;
};

}  // namespace Velmora::Sdk
