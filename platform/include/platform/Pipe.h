// Named pipes as Unix-domain sockets in the user's run folder, in place of CreateNamedPipeW,
// ConnectNamedPipe, CreateFileW on "\\.\pipe\<name>", overlapped ReadFile/WriteFile, CancelIo and
// DisconnectNamedPipe.
//
// "\\.\pipe\<name>" is the socket "<run folder>/<name>" (Folders.h; the folder is the user's own,
// 0700). A message-mode pipe is a SOCK_SEQPACKET socket, which keeps message boundaries; a
// byte-mode pipe is a SOCK_STREAM socket. What the Windows pipes give and the callers rely on:
// - one instance per name: a second server of the same name is refused (kPipeBusy) while the
//   first holds it, connected or not (a lock file "<name>.lock" beside the socket marks the
//   holder; a socket file left by a crashed server is replaced);
// - one client per instance: once a client is connected the name is withdrawn, so a later client
//   finds nothing (kFileNotFound) until the server creates the instance again; while one client
//   waits to be taken, another is told the pipe is busy (kPipeBusy). A client is served or
//   refused when it connects, never connected and then cut off; one that connected and left
//   again without a word before it was taken is dropped, and the instance waits on;
// - every wait is bounded by the caller's time-out and can be woken early by Cancel from any
//   thread;
// - both ends check that the peer runs as the same user (SO_PEERCRED). A server drops a client of
//   another user and keeps waiting for the right one; a client refuses a server of another user.
//   Either way the caller learns who was refused, to log it.
//
// Errors are reported with the Windows error numbers the callers log (PipeError below), so log
// lines read the same on every platform.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace Velmora::Platform {

enum class PipeMode {
  Message,  // whole messages, as PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
  Byte,     // a byte stream, as PIPE_TYPE_BYTE
};

// Windows error numbers of the pipe operations.
namespace PipeError {
inline constexpr int kSuccess = 0;
inline constexpr int kFileNotFound = 2;       // no instance of that name waits for a client
inline constexpr int kAccessDenied = 5;       // the peer runs as another user, or the folder is not ours
inline constexpr int kInvalidHandle = 6;      // no instance, or no connection
inline constexpr int kBrokenPipe = 109;       // the other end closed
inline constexpr int kInvalidName = 123;      // not "\\.\pipe\<name>", or too long for a socket path
inline constexpr int kPipeBusy = 231;         // another server holds the name
inline constexpr int kNoData = 232;           // the pipe is being closed (write after the peer left)
inline constexpr int kPipeNotConnected = 233;
inline constexpr int kMoreData = 234;         // a message longer than the read buffer
inline constexpr int kGenericFailure = 31;    // anything else
inline constexpr int kPipeListening = 536;    // a write while the instance waits for its client
}  // namespace PipeError

enum class PipeWait {
  Done,       // the operation completed
  TimedOut,   // the time-out passed first
  Cancelled,  // Cancel woke the wait
  Refused,    // a peer of another user was dropped (LastRefusedPeer tells who)
  Failed,     // see the error
};

struct PipeResult {
  PipeWait wait = PipeWait::Failed;
  std::size_t bytes = 0;  // bytes read or written
  int error = PipeError::kSuccess;
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The socket path of a pipe name "\\.\pipe\<name>" in the run folder; "" when the name is not of
// that form, holds "/" or NUL, is "." or "..", the run folder cannot be used, or the path is too
// long for a socket.
std::string PipePath(const std::u16string& pipeName);

namespace Internal {
class PipeChannel;
}

// The server end: one instance of a name, one client at a time. Create, WaitForClient, Read and
// Close belong to one thread at a time; Write, Cancel and IsConnected may come from any thread.
class PipeServer {
 public:
  explicit PipeServer(PipeMode mode = PipeMode::Message);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the instance: 0, or kInvalidName, kAccessDenied (run folder unusable), kPipeBusy
  // (another server holds the name) or another error. An instance already held is closed first.
  int Create(const std::u16string& pipeName);
  // Waits up to `timeoutMs` (0: only looks) for a client. Done: connected, and the name is
  // withdrawn. Refused: a client of another user was dropped; the instance still waits.
  PipeResult WaitForClient(int timeoutMs);
  bool IsConnected() const;

  // Waits up to `timeoutMs` for data and reads it: one whole message in message mode (a longer
  // message gives its first `capacity` bytes, error kMoreData, and its rest is discarded), the
  // bytes available (at most `capacity`) in byte mode. The peer's end: Failed with kBrokenPipe.
  PipeResult Read(void* buffer, std::size_t capacity, int timeoutMs);
  // Writes all `size` bytes (one message in message mode), waiting at most `timeoutMs` for room.
  // Any thread, also while another thread reads. A client that has connected but that the
  // waiting thread has not taken yet counts as connected: the write waits for it.
  PipeResult Write(const void* bytes, std::size_t size, int timeoutMs);

  // Ends the connection and the instance; the name is free again.
  void Close();
  // Wakes a wait of another thread (it answers Cancelled) and every later wait until ResetCancel.
  void Cancel();
  void ResetCancel();

  // The peer most recently refused.
  PeerCredentials LastRefusedPeer() const;

 private:
  // Lists the name (m_path) on a new listening socket of that mode: 0, or the error (m_path is
  // then "").
  int ListenLocked(mode_t mode);
  void CloseListener();
  void CloseListenerLocked();

  std::unique_ptr<Internal::PipeChannel> m_channel;
  PipeMode m_mode;
  std::mutex m_listenLock;  // Write on other threads looks at the listener; guards its closing
  std::atomic<int> m_listenFd{-1};
  int m_lockFd = -1;
  std::string m_path;  // the socket while it is listed, "" once withdrawn
  PeerCredentials m_refused;
};

// The client end.
class PipeClient {
 public:
  explicit PipeClient(PipeMode mode = PipeMode::Message);
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Connects to the instance of that name: 0, or kInvalidName, kFileNotFound (no instance waits),
  // kAccessDenied (the server runs as another user; LastRefusedPeer tells who) or another error.
  int Open(const std::u16string& pipeName);
  bool IsOpen() const;
  PipeResult Read(void* buffer, std::size_t capacity, int timeoutMs);
  PipeResult Write(const void* bytes, std::size_t size, int timeoutMs);
  void Close();
  void Cancel();
  void ResetCancel();
  PeerCredentials LastRefusedPeer() const;

 private:
  std::unique_ptr<Internal::PipeChannel> m_channel;
  PipeMode m_mode;
  PeerCredentials m_refused;
};

}  // namespace Velmora::Platform
