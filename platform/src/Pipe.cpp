#include "platform/Pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace Velmora::Platform {

namespace {

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";
// One client may wait in the queue at a time: it is the one the instance takes. A second one
// finds the queue full and is told the pipe is busy, as a Windows client is while the one
// instance is taken, instead of being queued behind a client that is served first and then
// losing its connection when the name is withdrawn.
constexpr int kListenBacklog = 0;

int SocketType(PipeMode mode) { return mode == PipeMode::Message ? SOCK_SEQPACKET : SOCK_STREAM; }

// The file name of a pipe name, or "" when the name is not "\\.\pipe\<file name>".
std::string PipeFileName(const std::u16string& pipeName) {
  if (pipeName.size() <= kPipePrefix.size() || pipeName.compare(0, kPipePrefix.size(), kPipePrefix) != 0) return {};
  const std::u16string name = pipeName.substr(kPipePrefix.size());
  if (name == u"." || name == u".." || name.find_first_of(u"/\\", 0) != std::u16string::npos ||
      name.find(u'\0') != std::u16string::npos) {
    return {};
  }
  return ToUtf8(name);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

int ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED: return PipeError::kFileNotFound;
    case EACCES:
    case EPERM: return PipeError::kAccessDenied;
    case EBADF: return PipeError::kInvalidHandle;
    case EPIPE:
    case ECONNRESET: return PipeError::kBrokenPipe;
    case ENOTCONN: return PipeError::kPipeNotConnected;
    case EAGAIN:
    case EADDRINUSE: return PipeError::kPipeBusy;
    case ENAMETOOLONG: return PipeError::kInvalidName;
    default: return PipeError::kGenericFailure;
  }
}

PipeResult Result(PipeWait wait, std::size_t bytes = 0, int error = PipeError::kSuccess) { return {wait, bytes, error}; }

bool PeerOf(int fd, PeerCredentials& peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    peer = PeerCredentials{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return false;
  }
  peer = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
  return true;
}

// True when the peer of a connected socket runs as this process's effective user.
bool SameUser(int fd, PeerCredentials& peer) { return PeerOf(fd, peer) && peer.uid == ::geteuid(); }

// A time-out on the process's clock.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : m_infinite(timeoutMs < 0), m_end(Clock::Deadline(std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))) {}
  // The milliseconds poll may block before it looks at the clock again: -1 without a time-out, 0
  // once passed.
  int Left() const {
    if (m_infinite) return -1;
    const Clock::duration left = m_end - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto real = std::chrono::ceil<std::chrono::milliseconds>(Clock::RealWait(left)).count();
    return static_cast<int>(std::max<std::int64_t>(1, real));
  }
  bool Passed() const { return !m_infinite && Clock::now() >= m_end; }

 private:
  bool m_infinite;
  Clock::time_point m_end;
};

}  // namespace

std::string PipePath(const std::u16string& pipeName) {
  const std::string file = PipeFileName(pipeName);
  if (file.empty()) return {};
  const std::string folder = RunFolder();
  if (folder.empty()) return {};
  sockaddr_un address;
  const std::string path = folder + "/" + file;
  return FillAddress(path, address) ? path : std::string();
}

namespace {

// The socket path of a pipe name into `path`: 0, or why there is none.
int ResolvePipe(const std::u16string& pipeName, std::string& path) {
  if (PipeFileName(pipeName).empty()) return PipeError::kInvalidName;
  path = PipePath(pipeName);
  if (path.empty()) return RunFolder().empty() ? PipeError::kAccessDenied : PipeError::kInvalidName;
  return PipeError::kSuccess;
}

}  // namespace

namespace Internal {

// A connected socket and the wake-up event of the waits on it. The socket is held through a
// shared pointer so that Close on one thread never closes a descriptor another thread is waiting
// on: the waiter keeps it open until it returns, and the shutdown wakes it.
class PipeChannel {
 public:
  explicit PipeChannel(PipeMode mode) : m_mode(mode), m_cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PipeChannel() {
    Close();
    if (m_cancelFd >= 0) ::close(m_cancelFd);
  }
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;

  void Adopt(int fd) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_socket = std::make_shared<Socket>(fd);
    }
    m_opened.notify_all();
  }

  // Waits until a connection is adopted; false after `timeoutMs`.
  bool WaitOpen(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return Clock::WaitFor(lock, m_opened, std::chrono::milliseconds(timeoutMs), [this] { return m_socket != nullptr; });
  }

  bool IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_socket != nullptr;
  }

  void Close() {
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      socket.swap(m_socket);
    }
    if (socket != nullptr) ::shutdown(socket->fd, SHUT_RDWR);
  }

  void Cancel() {
    const std::uint64_t one = 1;
    (void)!::write(m_cancelFd, &one, sizeof one);
  }

  void ResetCancel() {
    std::uint64_t value = 0;
    (void)!::read(m_cancelFd, &value, sizeof value);
  }

  // Waits until `fd` shows one of `events`, the wake-up event fires or the deadline passes.
  PipeWait Wait(int fd, short events, const Deadline& deadline, short* revents) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {m_cancelFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, deadline.Left());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return PipeWait::Failed;
      }
      if (fds[1].revents != 0) return PipeWait::Cancelled;
      if (ready == 0) {
        if (deadline.Passed()) return PipeWait::TimedOut;
        continue;
      }
      *revents = fds[0].revents;
      return PipeWait::Done;
    }
  }

  PipeResult Read(void* buffer, std::size_t capacity, int timeoutMs) {
    const std::shared_ptr<Socket> socket = Current();
    if (socket == nullptr) return Result(PipeWait::Failed, 0, PipeError::kInvalidHandle);
    const Deadline deadline(timeoutMs);
    for (;;) {
      short revents = 0;
      const PipeWait wait = Wait(socket->fd, POLLIN | POLLRDHUP, deadline, &revents);
      if (wait != PipeWait::Done) return Result(wait, 0, wait == PipeWait::Failed ? ErrorFromErrno(errno) : 0);
      const int flags = MSG_DONTWAIT | (m_mode == PipeMode::Message ? MSG_TRUNC : 0);
      const ssize_t got = ::recv(socket->fd, buffer, capacity, flags);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Result(PipeWait::Failed, 0, ErrorFromErrno(errno));
      }
      // A stream ends with a read of 0 bytes; a message socket may also carry an empty message,
      // so there only the hang-up mark tells the end.
      const bool peerGone = (revents & (POLLHUP | POLLRDHUP)) != 0 || m_mode == PipeMode::Byte;
      if (got == 0 && peerGone) return Result(PipeWait::Failed, 0, PipeError::kBrokenPipe);
      const auto length = static_cast<std::size_t>(got);
      if (length > capacity) return Result(PipeWait::Done, capacity, PipeError::kMoreData);
      return Result(PipeWait::Done, length);
    }
  }

  PipeResult Write(const void* bytes, std::size_t size, int timeoutMs) {
    const std::shared_ptr<Socket> socket = Current();
    if (socket == nullptr) return Result(PipeWait::Failed, 0, PipeError::kInvalidHandle);
    const Deadline deadline(timeoutMs);
    const auto* data = static_cast<const char*>(bytes);
    std::size_t written = 0;
    do {
      const ssize_t sent = ::send(socket->fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        written += static_cast<std::size_t>(sent);
        if (m_mode == PipeMode::Message) break;  // a message goes whole or not at all
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return Result(PipeWait::Failed, written, PipeError::kNoData);
      if (errno != EAGAIN) return Result(PipeWait::Failed, written, ErrorFromErrno(errno));
      short revents = 0;
      const PipeWait wait = Wait(socket->fd, POLLOUT, deadline, &revents);
      if (wait != PipeWait::Done) return Result(wait, written, wait == PipeWait::Failed ? ErrorFromErrno(errno) : 0);
    } while (written < size);
    return Result(PipeWait::Done, written);
  }

 private:
  struct Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
  };

  std::shared_ptr<Socket> Current() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_socket;
  }

  PipeMode m_mode;
  int m_cancelFd;
  mutable std::mutex m_lock;
  std::condition_variable m_opened;
  std::shared_ptr<Socket> m_socket;
};

}  // namespace Internal

// ---- PipeServer ----

PipeServer::PipeServer(PipeMode mode) : m_channel(std::make_unique<Internal::PipeChannel>(mode)), m_mode(mode) {}

PipeServer::~PipeServer() { Close(); }

int PipeServer::Create(const std::u16string& pipeName) {
  Close();
  std::string path;
  if (const int error = ResolvePipe(pipeName, path)) return error;

  // The lock file marks the holder of the name for as long as the instance lives; it is never
  // removed, so two servers can never lock two different files of one name.
  const int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return ErrorFromErrno(errno);
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno == EWOULDBLOCK ? PipeError::kPipeBusy : ErrorFromErrno(errno);
    ::close(lockFd);
    return error;
  }
  std::lock_guard<std::mutex> lock(m_listenLock);
  m_path = path;
  if (const int error = ListenLocked(0600)) {
    ::close(lockFd);
    return error;
  }
  m_lockFd = lockFd;
  return PipeError::kSuccess;
}

int PipeServer::ListenLocked(mode_t mode) {
  // Holding the name's lock, any socket file there is a leftover of a server that is gone, or
  // this instance's own listener that took its client.
  ::unlink(m_path.c_str());
  sockaddr_un address;
  FillAddress(m_path, address);
  const int fd = ::socket(AF_UNIX, SocketType(m_mode) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(m_path.c_str(), mode) != 0 || ::listen(fd, kListenBacklog) != 0) {
    const int error = ErrorFromErrno(errno);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(m_path.c_str());
    }
    m_path.clear();
    return error;
  }
  m_listenFd = fd;
  return PipeError::kSuccess;
}

namespace {

// A client that connected and left again without a word: nothing to serve.
bool HungUpSilently(int fd) {
  pollfd peer{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) <= 0 || (peer.revents & (POLLHUP | POLLRDHUP)) == 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

PipeResult PipeServer::WaitForClient(int timeoutMs) {
  if (m_channel->IsOpen()) return Result(PipeWait::Done);
  if (m_listenFd < 0) return Result(PipeWait::Failed, 0, PipeError::kInvalidHandle);
  const Deadline deadline(timeoutMs);
  for (;;) {
    short revents = 0;
    const PipeWait wait = m_channel->Wait(m_listenFd, POLLIN, deadline, &revents);
    if (wait != PipeWait::Done) return Result(wait, 0, wait == PipeWait::Failed ? ErrorFromErrno(errno) : 0);
    // Taking the client and adopting it is one step for Write, which looks at the listener.
    std::lock_guard<std::mutex> lock(m_listenLock);
    // The queue is closed first: a client connecting from now on is refused (kFileNotFound) and
    // none can be queued behind the one taken, to be cut off when the listener goes.
    ::shutdown(m_listenFd, SHUT_RD);
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int acceptError = errno;
    PeerCredentials peer;
    const bool sameUser = fd >= 0 && SameUser(fd, peer);
    if (sameUser && !HungUpSilently(fd)) {
      m_channel->Adopt(fd);
      CloseListenerLocked();
      return Result(PipeWait::Done);
    }
    // Nobody taken: the name is listed again, on a new listener as the old one was, for the next
    // client; the client not taken is let go once it is there.
    struct stat socketFile {};
    const mode_t mode = ::stat(m_path.c_str(), &socketFile) == 0 ? (socketFile.st_mode & 0777) : 0600;
    ::close(m_listenFd);
    m_listenFd = -1;
    const int error = ListenLocked(mode);
    if (fd >= 0) ::close(fd);
    if (fd < 0 && acceptError != EAGAIN && acceptError != EINTR && acceptError != ECONNABORTED) {
      return Result(PipeWait::Failed, 0, ErrorFromErrno(acceptError));
    }
    if (error != PipeError::kSuccess) return Result(PipeWait::Failed, 0, error);
    if (fd >= 0 && !sameUser) {
      m_refused = peer;
      return Result(PipeWait::Refused, 0, PipeError::kAccessDenied);
    }
    // The client gave up before it was taken, or left again without a word.
  }
}

bool PipeServer::IsConnected() const { return m_channel->IsOpen(); }

PipeResult PipeServer::Read(void* buffer, std::size_t capacity, int timeoutMs) {
  return m_channel->Read(buffer, capacity, timeoutMs);
}

PipeResult PipeServer::Write(const void* bytes, std::size_t size, int timeoutMs) {
  bool clientWaiting = false;
  {
    std::lock_guard<std::mutex> lock(m_listenLock);
    if (!m_channel->IsOpen() && m_listenFd >= 0) {
      pollfd pending{m_listenFd, POLLIN, 0};
      clientWaiting = ::poll(&pending, 1, 0) > 0;
      // A write into an instance that still waits for its client, as Windows reports it.
      if (!clientWaiting) return Result(PipeWait::Failed, 0, PipeError::kPipeListening);
    }
  }
  // A client that has connected is connected for Windows too, before the server's thread has
  // taken it: wait for that thread rather than lose the message.
  if (clientWaiting && !m_channel->WaitOpen(timeoutMs)) return Result(PipeWait::Failed, 0, PipeError::kPipeListening);
  return m_channel->Write(bytes, size, timeoutMs);
}

void PipeServer::CloseListener() {
  std::lock_guard<std::mutex> lock(m_listenLock);
  CloseListenerLocked();
}

void PipeServer::CloseListenerLocked() {
  if (m_listenFd < 0) return;
  ::close(m_listenFd);
  m_listenFd = -1;
  ::unlink(m_path.c_str());
  m_path.clear();
}

void PipeServer::Close() {
  m_channel->Close();
  CloseListener();
  if (m_lockFd >= 0) {
    ::close(m_lockFd);
    m_lockFd = -1;
  }
}

void PipeServer::Cancel() { m_channel->Cancel(); }
void PipeServer::ResetCancel() { m_channel->ResetCancel(); }
PeerCredentials PipeServer::LastRefusedPeer() const { return m_refused; }

// ---- PipeClient ----

PipeClient::PipeClient(PipeMode mode) : m_channel(std::make_unique<Internal::PipeChannel>(mode)), m_mode(mode) {}

PipeClient::~PipeClient() { Close(); }

int PipeClient::Open(const std::u16string& pipeName) {
  Close();
  std::string path;
  if (const int error = ResolvePipe(pipeName, path)) return error;
  sockaddr_un address;
  FillAddress(path, address);
  // Non-blocking, so a server whose queue is full answers "busy" instead of stalling the caller.
  const int fd = ::socket(AF_UNIX, SocketType(m_mode) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = ErrorFromErrno(errno);
    ::close(fd);
    return error;
  }
  PeerCredentials peer;
  if (!SameUser(fd, peer)) {
    m_refused = peer;
    ::close(fd);
    return PipeError::kAccessDenied;
  }
  m_channel->Adopt(fd);
  return PipeError::kSuccess;
}

bool PipeClient::IsOpen() const { return m_channel->IsOpen(); }

PipeResult PipeClient::Read(void* buffer, std::size_t capacity, int timeoutMs) {
  return m_channel->Read(buffer, capacity, timeoutMs);
}

PipeResult PipeClient::Write(const void* bytes, std::size_t size, int timeoutMs) {
  return m_channel->Write(bytes, size, timeoutMs);
}

void PipeClient::Close() { m_channel->Close(); }
void PipeClient::Cancel() { m_channel->Cancel(); }
void PipeClient::ResetCancel() { m_channel->ResetCancel(); }
PeerCredentials PipeClient::LastRefusedPeer() const { return m_refused; }

}  // namespace Velmora::Platform
