/*
 * Serves one client at a time over a message pipe, with two threads. The connection thread creates
 * the pipe, waits for a client and queues what it reads; the dispatcher thread takes the queue in
 * order and runs the data and client-left callbacks, so a slow handler does not hold up reading.
 * The connection thread ends with its client, and the next one needs RestartConnect or Start.
 * m_threadLock guards starting and stopping that thread, m_mutex the flags its loops re-read. Send
 * writes on its caller's thread.
 */
#include "framework/ServerPipe.h"

#include <chrono>

#include "foundation/HopTrace.h"
#include "framework/PluginLog.h"
#include "platform/Clock.h"

namespace Velmora {

namespace {

constexpr const char* kCreateConnect = "CServerPipe::PipeCreateConnect";
constexpr const char* kReceive = "CServerPipe::Receive";
constexpr const char* kSend = "CServerPipe::Send";

// Windows' codes for the two outcomes of an overlapped connect, kept in the log lines.
constexpr int kPipeConnected = 535;
constexpr int kIoPending = 997;
// A write that found no room before the time-out (the client stopped reading).
constexpr int kWaitTimeout = 258;

}  // namespace

CServerPipe::CServerPipe(std::u16string pipeName, DataCallback onData, ConnectedCallback onConnected,
                         PipeTimings timings)
    : m_pipe(Platform::PipeMode::Message),
      m_pipeName(std::move(pipeName)),
      m_timings(timings),
      m_onData(std::move(onData)),
      m_onConnected(std::move(onConnected)) {}

CServerPipe::~CServerPipe() { Stop(); }

void CServerPipe::Start() {
  // Called before m_threadLock is taken, because Stop locks it too and a std::mutex cannot be
  // locked twice by one thread.
  Stop();
  std::lock_guard<std::mutex> threads(m_threadLock);
  m_stopping = false;
  StartConnectionLocked();
  m_dispatcherThread = std::thread(&CServerPipe::DispatchLoop, this);
}

void CServerPipe::Stop() {
  {
    std::lock_guard<std::mutex> threads(m_threadLock);
    m_stopping = true;
    StopConnectLocked();
  }
  // m_threadLock is free again here: a callback still running on the dispatcher may be waiting for
  // it in RestartConnect, and joining with the lock held would then never end.
  if (m_dispatcherThread.joinable()) {
    // What the client sent and nobody handled yet is not waited for: the end comes next.
    m_receiveQueue.Clear();
    // The connection thread has been joined, so it can queue nothing behind this item, on which
    // DispatchLoop returns.
    m_receiveQueue.Enqueue(Dispatched{});
    m_dispatcherThread.join();
  }
}

// The dispatcher reads this callback without a lock, so set it before Start.
void CServerPipe::OnClientLeft(ClientLeftCallback callback) { m_onClientLeft = std::move(callback); }

void CServerPipe::StopConnect() {
  std::lock_guard<std::mutex> threads(m_threadLock);
  StopConnectLocked();
}

void CServerPipe::RestartConnect() {
  std::lock_guard<std::mutex> threads(m_threadLock);
  // Keeps a callback that asks for a restart during Stop from starting a thread that Stop would no
  // longer join.
  if (m_stopping) return;
  StopConnectLocked();
  StartConnectionLocked();
}

void CServerPipe::StopConnectLocked() {
  if (!m_connectionThread.joinable()) return;
  {
    // m_mutex has to be free again before the join, since the connection thread locks it to read
    // the flags.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connecting = false;
    m_receiving = false;
  }
  // The loops re-read the flags after each bounded wait; the wake-up only spares the rest of it.
  m_pipe.Cancel();
  m_connectionThread.join();
}

void CServerPipe::StartConnectionLocked() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connecting = true;
    m_receiving = true;
  }
  // The drop mark and the cancel belong to the previous connection and are reset before the new
  // thread can see them.
  m_dropClient = false;
  m_pipe.ResetCancel();
  m_connectionThread = std::thread(&CServerPipe::PipeCreateConnect, this);
}

bool CServerPipe::Connecting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connecting;
}

bool CServerPipe::Receiving() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_receiving;
}

bool CServerPipe::IsConnected() const { return m_pipe.IsConnected(); }

void CServerPipe::PipeCreateConnect() {
  SetThreadName(0xFFFFFFFF, "PipeConnection");
  const int created = m_pipe.Create(m_pipeName);
  // Without a pipe the thread just ends: no callback runs, and another try takes RestartConnect or
  // Start.
  if (created != Platform::PipeError::kSuccess) {
    LogLine(kLogDebug, kCreateConnect) << "Server Pipe in PipeCreateConnect failed to create named pipe with error: " << created;
    return;
  }
  LogLine(kLogInfo, kCreateConnect) << "Server pipe created, waiting for client... ";

  // A client that connected before the wait is taken at once; otherwise wait in bounded steps,
  // re-reading the flag in between.
  Platform::PipeResult result = m_pipe.WaitForClient(0);
  if (result.wait == Platform::PipeWait::Done) {
    LogLine(kLogDebug, kCreateConnect) << "Server Pipe: Pipe already connected: " << kPipeConnected;
  }
  // A time-out or a refused client only leads to another wait; a client, a failure or a cleared
  // flag ends the loop.
  while (result.wait != Platform::PipeWait::Done && result.wait != Platform::PipeWait::Failed) {
    if (result.wait == Platform::PipeWait::Refused && m_refused.Hit()) {
      // One line for a burst of refusals, the count when it is over.
      const Platform::PeerCredentials peer = m_pipe.LastRefusedPeer();
      LogLine(kLogError, kCreateConnect) << "Server Pipe refused a client of another user, uid " << peer.uid << ", pid "
                                         << peer.pid;
    }
    if (!Connecting()) break;
    LogLine(kLogDebug, kCreateConnect) << "Server Pipe: Pipe creation pending " << kIoPending;
    result = m_pipe.WaitForClient(m_timings.timeoutMs);
    if (result.wait == Platform::PipeWait::Done) LogLine(kLogDebug, kCreateConnect) << "Server Pipe: Pipe connected! ";
  }

  if (const std::size_t refused = m_refused.End()) {
    LogLine(kLogError, kCreateConnect) << "Server Pipe refused " << refused << " clients of another user";
  }

  // Runs on the connection thread before the first read, so the callback must not stop or restart
  // the connection: the thread would join itself.
  if (m_onConnected) m_onConnected();
  const bool connected = result.wait == Platform::PipeWait::Done;
  Receive();
  EndBursts();
  // The pipe is closed before ClientLeft is queued, so the callback may call RestartConnect at
  // once. The item goes in behind the client's last messages and is not subject to
  // kMaxQueuedMessages.
  m_pipe.Close();
  // The client went (or was dropped) while the owner still wanted it.
  if (connected && (Receiving() || m_dropClient)) m_receiveQueue.Enqueue(Dispatched{Dispatched::ClientLeft, {}});
}

// Reports the counts still open when reading ends, since no later message will close them.
void CServerPipe::EndBursts() {
  EndOverlongBurst();
  EndDroppedBurst();
}

void CServerPipe::EndOverlongBurst() {
  if (const std::size_t overlong = m_overlong.End()) {
    LogLine(kLogWarning, kReceive) << "Server Pipe in Receive: " << overlong
                                   << " messages longer than the read buffer were dropped";
  }
}

void CServerPipe::EndDroppedBurst() {
  if (const std::size_t dropped = m_dropped.End()) {
    LogLine(kLogWarning, kReceive) << "Server Pipe in Receive: " << dropped << " messages were dropped";
  }
}

// Lets a sender give up the client without joining a thread. The mark and the cancel make Receive
// return, and PipeCreateConnect then closes the pipe and reports the client as gone. Checking the
// mark under m_mutex makes several senders that time out together log and cancel once.
void CServerPipe::DropClient() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_receiving || m_dropClient) return;
  LogLine(kLogError, kSend) << "Server Pipe in Send: the client does not read its messages; it is dropped";
  m_dropClient = true;
  m_pipe.Cancel();
}

void CServerPipe::Receive() {
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  while (Receiving() && !m_dropClient) {
    const Platform::PipeResult result = m_pipe.Read(buffer.data(), buffer.size(), m_timings.timeoutMs);
    if (result.wait == Platform::PipeWait::Failed) {
      LogLine(kLogError, kReceive) << "Server Pipe in Receive error: " << result.error;
      return;
    }
    if (result.wait != Platform::PipeWait::Done) continue;  // timed out or woken: re-read the flag
    // What was read of an overlong message is not queued, so the data callback does not get a
    // truncated one.
    if (result.error == Platform::PipeError::kMoreData) {
      if (m_overlong.Hit()) {
        LogLine(kLogWarning, kReceive) << "Server Pipe in Receive: message longer than the read buffer dropped, error: "
                                       << result.error;
      }
      continue;
    }
    EndOverlongBurst();
    if (result.bytes == 0) continue;
    // During Receive only this thread adds to the queue, so the count can only fall between this
    // check and Enqueue, and the limit holds.
    if (m_receiveQueue.getCount() >= kMaxQueuedMessages) {
      if (m_dropped.Hit()) {
        LogLine(kLogWarning, kReceive) << "Server Pipe in Receive: the client sends faster than its messages are handled; "
                                       << "messages are dropped";
      }
      continue;
    }
    EndDroppedBurst();
    m_receiveQueue.Enqueue(Dispatched{Dispatched::Message, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + result.bytes)});
  }
}

// Callbacks run here with no lock of this class held, so they may call Send or RestartConnect, but
// not Stop, which would join the thread it runs on.
void CServerPipe::DispatchLoop() {
  SetThreadName(0xFFFFFFFF, "PipeDispatcher");
  for (;;) {
    Dispatched item;
    m_receiveQueue.Dequeue(item);
    if (item.kind == Dispatched::End) return;
    if (item.kind == Dispatched::ClientLeft) {
      LogLine(kLogInfo, kReceive) << "Server Pipe: the client has left";
      if (m_onClientLeft) m_onClientLeft();
    } else if (m_onData) {
      m_onData(item.bytes.data(), static_cast<int>(item.bytes.size()));
    }
  }
}

// Blocks its caller for the write, bounded by timeoutMs, and then for sendPauseMs, even after a
// failure. The caller gets no result; failures are only logged. A negative size is written as
// length 0.
void CServerPipe::Send(const void* bytes, int size) {
  const std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 0;
  MarkHop(Hop::PipeWrite);
  const Platform::PipeResult result = m_pipe.Write(bytes, length, m_timings.timeoutMs);
  if (result.wait == Platform::PipeWait::Done) {
    LogLine(kLogDebug, kSend) << "Server Pipe in Send: WriteFile success!";
  } else {
    LogLine(kLogError, kSend) << "Server Pipe in Send: WriteFile failed with error: "
                              << (result.wait == Platform::PipeWait::Failed ? result.error : kWaitTimeout);
  }
  // Only a time-out on a pipe that is still connected counts as a client that stopped reading;
  // after a failed write Send leaves the connection as it is.
  if (result.wait == Platform::PipeWait::TimedOut && m_pipe.IsConnected()) DropClient();
  if (result.bytes != length) LogLine(kLogError, kSend) << "Server Pipe in Send: WriteFile numberBytesWritten different than size.";
  Platform::Clock::SleepFor(std::chrono::milliseconds(m_timings.sendPauseMs));
  LogLine(kLogDebug, kSend) << "Sending in pipe finished.";
}

}  // namespace Velmora
