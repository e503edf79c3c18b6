// The client end of a named pipe: keeps trying to open the pipe until its server exists, reads
// whatever the server writes (at most 2000 bytes a read) into a queue, hands each block to the
// owner's data callback on a dispatcher thread, writes the owner's blocks, and opens the pipe
// again after every broken connection for as long as it runs. It knows nothing of the messages:
// its owner frames and checks them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BlockingQueue.h"
#include "framework/ServerPipe.h"
#include "platform/Pipe.h"

namespace Velmora {

class CClientPipe final : public IPipe {
 public:
  using DataCallback = std::function<int(const std::uint8_t* bytes, int size)>;
  using ConnectedCallback = std::function<void()>;

  static constexpr std::size_t kReadBlock = 2000;

  // `intervalMs`: the pause between attempts to open the pipe and the longest single wait of the
  // read loop. Byte mode reads a stream; the add-ins that talk to a message-mode server pipe pass
  // Message. Starts nothing.
  CClientPipe(std::u16string pipeName, DataCallback onData, ConnectedCallback onConnected, int intervalMs,
              Platform::PipeMode mode = Platform::PipeMode::Byte);
  // Stops first.
  ~CClientPipe();
  CClientPipe(const CClientPipe&) = delete;
  CClientPipe& operator=(const CClientPipe&) = delete;

  // Starts the connect thread and the dispatcher thread, each unless it already runs.
  void Start() override;
  // Ends both threads: returns within about one interval plus the data callback in progress.
  // Must not run on the dispatcher thread. Start may follow.
  void Stop() override;
  // One write of the whole block while connected; otherwise the block is dropped and logged.
  // Any thread; the caller learns nothing of the outcome.
  void Send(const void* bytes, int size) override;
  // The read loop of one connection, run by the connect thread.
  void Receive() override;

  bool IsConnected();
  // Inside the data callback: the number (from 1) of the connection the block being handed over
  // was read from, so an owner can drop what an earlier connection left unfinished.
  std::uint64_t DeliveringConnection() const { return m_delivering; }

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;  // empty: the dispatcher ends
    std::uint64_t connection = 0;
  };

  void PipeConnect();
  void DispatchLoop();
  bool Running();
  // Sleeps the interval, or less when Stop wakes it.
  void PauseBeforeRetry();

  std::mutex m_lock;  // guards the two flags
  Platform::PipeClient m_pipe;
  std::u16string m_pipeName;
  std::thread m_connectThread;
  int m_intervalMs;
  DataCallback m_onData;
  ConnectedCallback m_onConnected;
  bool m_running = false;
  bool m_connected = false;
  std::thread m_dispatcherThread;
  BlockingQueue<Block> m_receiveQueue;

  std::condition_variable m_wake;  // ends a retry pause early when Stop clears the running flag
  std::mutex m_threadLock;         // serialises Start and Stop
  std::uint64_t m_connections = 0;  // connect thread only
  std::uint64_t m_delivering = 0;   // dispatcher thread only
};

}  // namespace Velmora
