/*
 * Runs the client end of a plug-in's pipe with one reader thread per connection. Connect opens the
 * pipe, empties the queue and starts ReadLoop, which stamps and queues messages, wakes waiting
 * callers and sends a responder's answers; Next takes messages out on the caller's thread. The
 * queue, the connected flag and the responder are shared under m_lock, with m_changed signalling
 * arrivals and a lost connection. Disconnect ends the reader before closing the client.
 */
#include "pipe_addin/PipeAddin.h"

namespace Velmora::Sdk {

namespace {
constexpr int kReadSliceMs = 200;   // the reader re-checks whether it should stop this often
constexpr int kWriteTimeoutMs = 5000;
constexpr std::size_t kReadBuffer = 64 * 1024;
}  // namespace

PipeAddin::PipeAddin(std::u16string pipeName, Platform::PipeMode mode) : m_pipeName(std::move(pipeName)), m_client(mode) {}

PipeAddin::~PipeAddin() { Disconnect(); }

bool PipeAddin::Connect(int timeoutMs) {
  // Joins the reader of an earlier connection first: assigning to a thread that is still joinable
  // would terminate the program.
  Disconnect();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    m_lastOpenError = m_client.Open(m_pipeName);
    if (m_lastOpenError == Platform::PipeError::kSuccess) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.clear();
    m_connected = true;
  }
  // Clears the cancel left by StopReader before the new reader's first Read.
  m_client.ResetCancel();
  m_reader = std::thread(&PipeAddin::ReadLoop, this);
  return true;
}

void PipeAddin::Disconnect() {
  // Done before m_lock is taken, since the reader may need that lock to finish and the join would
  // then hang.
  StopReader();
  m_client.Close();
  std::lock_guard<std::mutex> lock(m_lock);
  m_connected = false;
}

void PipeAddin::StopReader() {
  // A reader that ended on a failed read is still joinable and is joined here too.
  if (!m_reader.joinable()) return;
  m_client.Cancel();
  m_reader.join();
}

bool PipeAddin::IsConnected() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connected;
}

bool PipeAddin::SendBytes(const void* bytes, std::size_t size) {
  const Platform::PipeResult result = m_client.Write(bytes, size, kWriteTimeoutMs);
  return result.wait == Platform::PipeWait::Done && result.bytes == size;
}

std::optional<ReceivedMessage> PipeAddin::Next(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_messages.empty(); })) {
    return std::nullopt;
  }
  ReceivedMessage message = std::move(m_messages.front());
  m_messages.pop_front();
  return message;
}

std::size_t PipeAddin::Pending() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_messages.size();
}

bool PipeAddin::WaitForDisconnect(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_connected; });
}

void PipeAddin::ReadLoop() {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  for (;;) {
    const Platform::PipeResult result = m_client.Read(buffer.data(), buffer.size(), kReadSliceMs);
    const auto arrival = std::chrono::steady_clock::now();
    if (result.wait == Platform::PipeWait::Cancelled) return;
    if (result.wait == Platform::PipeWait::TimedOut) continue;
    Responder responder;
    std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + result.bytes);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (result.wait == Platform::PipeWait::Failed) {
        m_connected = false;
        m_changed.notify_all();
        return;
      }
      m_messages.push_back({bytes, arrival});
      m_changed.notify_all();
      // Copied under the lock and called after it is released, so a slow responder does not block
      // Next or Respond.
      responder = m_responder;
    }
    if (!responder) continue;
    for (const auto& answer : responder(bytes)) SendBytes(answer.data(), answer.size());
  }
}

void PipeAddin::Respond(Responder responder) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_responder = std::move(responder);
}

}  // namespace Velmora::Sdk
