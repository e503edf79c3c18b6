/*
 * One background thread creates the pipe, waits for a client, reads from it until it goes or Close
 * stops the thread, and then starts over with a new pipe. What it reads passes through a framer
 * into Handle, which parses each message, may answer it at once and queues it for the test. Test
 * threads take from that queue under m_lock and sleep on m_changed, which also signals connecting
 * and disconnecting. Both sides write to the pipe, so SendRaw makes them take turns.
 */
#include "avaya_sdk_pipe/AvayaSdkPipe.h"

#include <chrono>
#include <vector>

#include "avaya/AvayaSdkProtocol.h"
#include "foundation/JsonDeSerializer.h"
#include "pipeclient/MessageFramer.h"
#include "pipeclient/PipeMessages.h"
#include "platform/Sessions.h"

namespace Velmora::Sdk {

namespace {

constexpr int kSliceMs = 100;  // the serving thread re-checks whether it should stop this often
constexpr int kWriteTimeoutMs = 5000;
constexpr std::size_t kReadBuffer = 64 * 1024;

// Only A to Z are folded to lower case; other letters stay as they are, so "JÖrg" gives "jÖrg".
std::u16string UserPipeName() {
  std::u16string user = Platform::CurrentUserName();
  for (char16_t& unit : user) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return AvayaSdk::kPipeNamePrefix + user;
}

}  // namespace

AvayaSdkPipe::AvayaSdkPipe() : AvayaSdkPipe(UserPipeName()) {}

AvayaSdkPipe::AvayaSdkPipe(std::u16string pipeName) : m_pipeName(std::move(pipeName)) {}

AvayaSdkPipe::~AvayaSdkPipe() { Close(); }

// Closing first makes Open work as a restart too. Close leaves the stop flag and the server's
// cancel set, so both are reset before the new thread looks at them.
void AvayaSdkPipe::Open() {
  Close();
  m_stopping = false;
  m_server.ResetCancel();
  m_thread = std::thread(&AvayaSdkPipe::Serve, this);
}

// The flag is set before the cancel, so a wait that is cut short finds it already set. The join
// comes before the server is closed, because the serving thread uses the server until it ends.
// Requests not yet taken stay queued across Close and Open.
void AvayaSdkPipe::Close() {
  if (!m_thread.joinable()) return;
  m_stopping = true;
  m_server.Cancel();
  m_thread.join();
  m_server.Close();
}

void AvayaSdkPipe::Serve() {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  MessageFramer framer(AvayaSdk::kMessageEnd);
  while (!m_stopping) {
    if (m_server.Create(m_pipeName) != Platform::PipeError::kSuccess) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    Platform::PipeResult waited;
    // A slice without a client goes round again; a failed wait leaves the loop, and the pipe is
    // closed and created anew below.
    do {
      waited = m_server.WaitForClient(kSliceMs);
    } while (!m_stopping && waited.wait != Platform::PipeWait::Done && waited.wait != Platform::PipeWait::Failed);
    if (waited.wait == Platform::PipeWait::Done) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connected = true;
      }
      m_changed.notify_all();
      // Half a message left by the last client must not become the start of this client's first
      // one.
      framer.Reset();
      while (!m_stopping) {
        const Platform::PipeResult read = m_server.Read(buffer.data(), buffer.size(), kSliceMs);
        if (read.wait == Platform::PipeWait::Failed) break;
        if (read.wait != Platform::PipeWait::Done) continue;
        framer.Feed(buffer.data(), read.bytes, [this](std::string_view text) { Handle(text); }, [](std::size_t) {});
      }
    }
    // The pipe is closed before m_connected is cleared, so a test that returns from
    // WaitForDisconnect knows this end is already gone.
    m_server.Close();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_connected = false;
    }
    m_changed.notify_all();
  }
}

// Runs on the serving thread. A request is an object with exactly one member whose name starts
// with the namespace prefix; anything else is still queued, with an empty type, a null body and
// its text.
void AvayaSdkPipe::Handle(std::string_view text) {
  AvayaRequest request;
  request.text = std::string(text);
  Json::Value message;
  if (ParseJson(text, message) && message.isObject() && message.size() == 1) {
    const std::string key = message.getMemberNames().front();
    if (key.rfind(AvayaSdk::kNamespacePrefix, 0) == 0) {
      request.type = key.substr(AvayaSdk::kNamespacePrefix.size());
      request.body = message[key];
    }
  }
  const bool answer = request.type == AvayaSdk::kRegisterRequest && m_answerRegistrations;
  Json::Value response(Json::objectValue);
  response["transactionId"] = request.body.isObject() ? request.body["transactionId"] : Json::Value();
  // The answer goes out before the request is seen, so what a test sends after taking the
  // request follows the answer on the pipe.
  if (answer) SendMessage(AvayaSdk::kRegisterResponse, response);
  // The client's report of a call request it carried out comes after the request is seen.
  std::string followed;
  if (m_followCalls && request.body.isObject()) {
    if (request.type == "call.AcceptRequest.v1") followed = "established";
    // Compared as text, so the boolean true and the string "true" both count as held; a missing
    // member gives "established".
    if (request.type == "call.HoldRequest.v1") followed = request.body.get("held", "").asString() == "true" ? "held" : "established";
    if (request.type == "call.TerminateRequest.v1") followed = "ended";
  }
  // Read here because the request is moved into the queue next.
  const std::string callId = request.body.isObject() ? request.body.get("callId", "").asString() : std::string();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_requests.push_back(std::move(request));
  }
  m_changed.notify_all();
  if (!followed.empty()) SendCallEvent(Call(callId, followed));
}

bool AvayaSdkPipe::WaitForClient(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_connected; });
}

bool AvayaSdkPipe::WaitForDisconnect(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_connected; });
}

std::optional<AvayaRequest> AvayaSdkPipe::NextRequest(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_requests.empty(); })) {
    return std::nullopt;
  }
  AvayaRequest request = std::move(m_requests.front());
  m_requests.pop_front();
  return request;
}

// The wait starts anew after each registration passed by: with 1000 ms and a registration after
// 900, it can last 1900 ms. The transactionId is left out, so the text does not depend on it, and
// a message that is not a request shows "?" as its type.
std::string AvayaSdkPipe::NextCallRequest(int timeoutMs) {
  for (;;) {
    std::optional<AvayaRequest> request = NextRequest(timeoutMs);
    if (!request) return "nothing";
    if (request->type == AvayaSdk::kRegisterRequest) continue;
    Json::Value body = request->body;
    if (body.isObject()) body.removeMember("transactionId");
    return (request->type.empty() ? "?" : request->type) + " " + CompactJson(body);
  }
}

std::size_t AvayaSdkPipe::PendingRequests() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests.size();
}

std::string AvayaSdkPipe::Frame(std::string_view type, const Json::Value& body) {
  Json::Value message(Json::objectValue);
  message[AvayaSdk::TypeText(type)] = body;
  std::string text = CompactJson(message) + "\n";
  text.push_back(AvayaSdk::kMessageEnd);
  return text;
}

Json::Value AvayaSdkPipe::Call(const std::string& callId, const std::string& callState, Json::Value muted,
                               Json::Value remote, const std::string& name, const std::string& number) {
  Json::Value call(Json::objectValue);
  call["callId"] = callId;
  call["callState"] = callState;
  call["muted"] = std::move(muted);
  call["remote"] = std::move(remote);
  call["remotePartyName"] = name;
  call["remotePartyNumber"] = number;
  return call;
}

// The type text is used twice: the call sits under its own prefixed name inside the event, and
// Frame wraps that under the event's name.
std::string AvayaSdkPipe::CallEvent(const Json::Value& call) {
  Json::Value event(Json::objectValue);
  event[AvayaSdk::TypeText(AvayaSdk::kCall)] = call;
  return Frame(AvayaSdk::kUpdatedEvent, event);
}

bool AvayaSdkPipe::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_writeLock);
  const Platform::PipeResult result = m_server.Write(bytes.data(), bytes.size(), kWriteTimeoutMs);
  return result.wait == Platform::PipeWait::Done && result.bytes == bytes.size();
}

}  // namespace Velmora::Sdk
