#include "pipeclient/ClientPipe.h"

#include <chrono>
#include <exception>

#include "framework/PluginLog.h"
#include "platform/Clock.h"

namespace Velmora {

namespace {

constexpr const char* kPipeConnect = "CClientPipe::PipeConnect";
constexpr const char* kReceive = "CClientPipe::Receive";
constexpr const char* kSend = "CClientPipe::Send";
constexpr const char* kDispatchLoop = "CClientPipe::DispatchLoop";

// Windows' code for a wait that ran out, kept in the log lines.
constexpr int kWaitTimeout = 258;

// Runs an owner's callback on one of the pipe's threads: an exception is logged, so it can end
// neither the thread nor the process.
template <typename Callback>
void RunCallback(const char* function, Callback&& callback) {
  try {
    callback();
  } catch (const std::exception& error) {
    LogLine(kLogError, function) << "Client Pipe callback failed: " << error.what();
  } catch (...) {
    LogLine(kLogError, function) << "Client Pipe callback failed with an unknown exception";
  }
}

}  // namespace

CClientPipe::CClientPipe(std::u16string pipeName, DataCallback onData, ConnectedCallback onConnected, int intervalMs,
                         Platform::PipeMode mode)
    : m_pipe(mode),
      m_pipeName(std::move(pipeName)),
      m_intervalMs(intervalMs > 0 ? intervalMs : 1),
      m_onData(std::move(onData)),
      m_onConnected(std::move(onConnected)) {}

CClientPipe::~CClientPipe() { Stop(); }

void CClientPipe::Start() {
  std::lock_guard<std::mutex> threads(m_threadLock);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_running = true;
  }
  if (!m_connectThread.joinable()) {
    m_pipe.ResetCancel();
    m_connectThread = std::thread(&CClientPipe::PipeConnect, this);
  }
  if (!m_dispatcherThread.joinable()) m_dispatcherThread = std::thread(&CClientPipe::DispatchLoop, this);
}

void CClientPipe::Stop() {
  std::lock_guard<std::mutex> threads(m_threadLock);
  if (m_connectThread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_running = false;
      m_connected = false;
    }
    // The loops re-read the flags after each bounded wait; the wake-ups only spare the rest of it.
    m_wake.notify_all();
    m_pipe.Cancel();
    m_connectThread.join();
  }
  if (m_dispatcherThread.joinable()) {
    m_receiveQueue.Enqueue(Block{});
    m_dispatcherThread.join();
  }
}

bool CClientPipe::Running() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_running;
}

bool CClientPipe::IsConnected() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connected;
}

void CClientPipe::PauseBeforeRetry() {
  std::unique_lock<std::mutex> lock(m_lock);
  Platform::Clock::WaitFor(lock, m_wake, std::chrono::milliseconds(m_intervalMs), [this] { return !m_running; });
}

void CClientPipe::PipeConnect() {
  SetThreadName(0xFFFFFFFF, "PipeClientConnect");
  while (Running()) {
    const int error = m_pipe.Open(m_pipeName);
    if (error != Platform::PipeError::kSuccess) {
      const Platform::PeerCredentials peer = m_pipe.LastRefusedPeer();
      if (error == Platform::PipeError::kAccessDenied && peer.pid != 0) {
        LogLine(kLogError, kPipeConnect) << "Client Pipe refused a server of another user, uid " << peer.uid << ", pid "
                                         << peer.pid;
      }
      LogLine(kLogError, kPipeConnect) << "Client Pipe creating failed with error: " << error;
      PauseBeforeRetry();
      continue;
    }
    ++m_connections;
    {
      // Marked connected before the owner hears of the connection, so that the owner can write
      // from its connected callback (an owner that registers with its server on every new
      // connection does). A Stop that came first ends the loop instead.
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_running) break;
      m_connected = true;
    }
    if (m_onConnected) RunCallback(kPipeConnect, m_onConnected);
    Receive();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_connected = false;
    }
    m_pipe.Close();  // the next attempt follows at once
  }
  m_pipe.Close();
}

void CClientPipe::Receive() {
  std::vector<std::uint8_t> buffer(kReadBlock);
  while (IsConnected()) {
    const Platform::PipeResult result = m_pipe.Read(buffer.data(), buffer.size(), m_intervalMs);
    if (result.wait == Platform::PipeWait::Failed) {
      // The socket is of no further use whatever the reason; the connect loop opens a new one.
      LogLine(kLogError, kReceive) << "Client Pipe in Receive error: " << result.error;
      return;
    }
    if (result.wait != Platform::PipeWait::Done || result.bytes == 0) continue;  // re-read the flag
    if (result.error == Platform::PipeError::kMoreData) {
      LogLine(kLogWarning, kReceive) << "Client Pipe in Receive: message longer than the read block cut, error: "
                                     << result.error;
    }
    m_receiveQueue.Enqueue(Block{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + result.bytes), m_connections});
  }
}

void CClientPipe::DispatchLoop() {
  SetThreadName(0xFFFFFFFF, "PipeClientDispatch");
  for (;;) {
    Block block;
    m_receiveQueue.Dequeue(block);
    if (block.bytes.empty()) return;
    m_delivering = block.connection;
    if (m_onData) {
      RunCallback(kDispatchLoop, [&] { m_onData(block.bytes.data(), static_cast<int>(block.bytes.size())); });
    }
  }
}

void CClientPipe::Send(const void* bytes, int size) {
  if (!IsConnected()) {
    LogLine(kLogError, kSend) << "Skipping Send, pipe is not connected.";
    return;
  }
  const std::size_t length = size > 0 && bytes != nullptr ? static_cast<std::size_t>(size) : 0;
  const Platform::PipeResult result = m_pipe.Write(bytes, length, m_intervalMs);
  if (result.wait != Platform::PipeWait::Done) {
    LogLine(kLogError, kSend) << "Client Pipe in Send: WriteFile failed with error: "
                              << (result.wait == Platform::PipeWait::Failed ? result.error : kWaitTimeout);
  } else if (result.bytes != static_cast<std::size_t>(size > 0 ? size : 0)) {
    LogLine(kLogError, kSend) << "Client Pipe in Send: WriteFile numberBytesWritten different than size.";
  }
}

}  // namespace Velmora
