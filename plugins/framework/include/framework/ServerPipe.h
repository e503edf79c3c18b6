// The pipe interface of the plug-ins and its server side: one message-mode pipe instance that
// waits for one client, reads whole messages on a connection thread and hands each to the owner's
// data callback on a dispatcher thread, in arrival order. One connection per start: when the client
// leaves (or is dropped because it stopped reading), the owner hears it on the dispatcher thread
// and a later client needs a new Start or RestartConnect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BlockingQueue.h"
#include "foundation/BurstCounter.h"
#include "platform/Pipe.h"

namespace Velmora {

class IPipe {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Send(const void* bytes, int size) = 0;
  virtual void Receive() = 0;

  // Callbacks some pipe ends take from their owner after construction; the server takes its
  // callbacks in the constructor and leaves these empty.
  std::function<int(const std::uint8_t* bytes, int size)> dataCallback;
  std::function<void()> connectedCallback;

 protected:
  ~IPipe() = default;
};

// The waits of a pipe: every owner passes the defaults; tests shorten them.
struct PipeTimings {
  int timeoutMs = 2000;   // one wait of the connect and read loops
  int sendPauseMs = 50;   // the pause after each Send
};

class CServerPipe final : public IPipe {
 public:
  using DataCallback = std::function<int(const std::uint8_t* bytes, int size)>;
  using ConnectedCallback = std::function<void()>;
  using ClientLeftCallback = std::function<void()>;

  // No pipe exists and no thread runs until Start.
  CServerPipe(std::u16string pipeName, DataCallback onData, ConnectedCallback onConnected,
              PipeTimings timings = PipeTimings());
  // Stops first.
  ~CServerPipe();
  CServerPipe(const CServerPipe&) = delete;
  CServerPipe& operator=(const CServerPipe&) = delete;

  // Stops, then creates the instance and starts the connection and dispatcher threads.
  void Start() override;
  // Ends both threads. Returns within about one time-out plus a callback in progress; must not
  // run on the dispatcher thread.
  void Stop() override;
  // Writes one message, logs the outcome, then pauses. Any thread; nothing is queued or retried. A
  // client that leaves no room for the message within one time-out has stopped reading: it is
  // dropped (its connection ends as if it had left), so no later send waits for it again.
  void Send(const void* bytes, int size) override;
  // The read loop of the connection thread.
  void Receive() override;

  // Ends the connection thread only.
  void StopConnect();
  // Ends the current connection and waits for a new client; the dispatcher and its queue stay.
  // May run on the dispatcher thread.
  void RestartConnect();

  // True while a client is connected.
  bool IsConnected() const;

  // Called on the dispatcher thread, after the last message of the client, when a connected client
  // left or was dropped; not when the owner ends the connection (Stop, StopConnect, RestartConnect,
  // Start). The callback may call RestartConnect. Set before Start.
  void OnClientLeft(ClientLeftCallback callback);

 private:
  static constexpr std::size_t kReadBufferSize = 2000;

 public:
  // Messages read and not yet dispatched; past this a client that floods the pipe loses the
  // newest ones (one log line when the dropping begins, one with the count when it ends).
  static constexpr int kMaxQueuedMessages = 512;

 private:

  // What the connection thread hands to the dispatcher.
  struct Dispatched {
    enum Kind { Message, ClientLeft, End } kind = End;
    std::vector<std::uint8_t> bytes;
  };

  void PipeCreateConnect();
  void DispatchLoop();
  // Log the end of a burst of overlong or of dropped messages, with its count (connection thread).
  void EndBursts();
  void EndOverlongBurst();
  void EndDroppedBurst();
  // Ends the connection of a client that does not read (any thread).
  void DropClient();
  // Expect m_threadLock to be held.
  void StopConnectLocked();
  void StartConnectionLocked();
  // True while the connection thread may keep waiting for its client, respectively reading.
  bool Connecting();
  bool Receiving();

  std::mutex m_mutex;  // guards the two flags
  Platform::PipeServer m_pipe;
  std::u16string m_pipeName;
  PipeTimings m_timings;
  bool m_connecting = false;
  bool m_receiving = false;
  DataCallback m_onData;
  ConnectedCallback m_onConnected;
  ClientLeftCallback m_onClientLeft;
  std::thread m_connectionThread;
  std::thread m_dispatcherThread;
  BlockingQueue<Dispatched> m_receiveQueue;
  BurstCounter m_dropped;   // connection thread only
  BurstCounter m_overlong;  // connection thread only
  BurstCounter m_refused;   // connection thread only
  // Set by a send that timed out: the connection thread ends the connection.
  std::atomic<bool> m_dropClient{false};

  // Serialises starting and ending the connection thread between the owner (Start, Stop) and the
  // dispatcher (RestartConnect); once Stop has begun, a restart does nothing.
  std::mutex m_threadLock;
  bool m_stopping = false;
};

}  // namespace Velmora
