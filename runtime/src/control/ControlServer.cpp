/*
 * Serves the control socket from one polling thread, which accepts connections, cuts their input
 * into lines and sends back the handler's replies. A line that may wait long gets its own thread;
 * its client is marked busy and is neither read nor served until that thread reports through
 * m_longLock and the m_doneFd event. The client list belongs to the polling thread alone, so it
 * needs no lock, while m_lock keeps Start and Stop apart. Stop wakes the thread through m_wakeFd
 * and joins it before closing the descriptors it uses.
 */
#include "control/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include "control/ControlProtocol.h"
#include "foundation/BurstCounter.h"
#include "foundation/Log.h"

namespace TrilloSim {

namespace {

constexpr std::size_t kMaxClients = 16;
// A client that does not take its reply within this time is dropped rather than stalling others.
constexpr int kSendTimeoutMs = 2000;
// After a failed accept (out of descriptors, say) the socket is left alone for a pause that
// doubles up to the longest, instead of being polled again at once: it stays readable, and the
// thread would spin.
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Fails for a path that would leave no room for the closing zero byte in sun_path, instead of
// cutting it short and binding elsewhere.
bool MakeAddress(const std::string& path, sockaddr_un* address, std::string* error) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    *error = path.empty() ? "no run folder for the control socket"
                          : "the control socket path is too long: " + path;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void LogLine(int level, const std::string& text) {
  const char* function = "TrilloSim::ControlServer";
  if (level <= Velmora::kLogWarning) {
    Velmora::LogWarning(text.c_str(), function, Velmora::kLogExtra);
  } else {
    Velmora::LogDebug(text.c_str(), function, Velmora::kLogExtra);
  }
}

}  // namespace

// Holds a plain descriptor without closing it on destruction, so Client can be moved between
// vectors; Run closes it wherever it lets a client go.
struct ControlServer::Client {
  std::uint64_t id = 0;
  int fd = -1;
  std::string buffer;
  bool discarding = false;  // inside a line that was too long: skip up to its line feed
  bool busy = false;        // a long command of its own runs on its thread
  bool ended = false;       // the peer has shut its side: answer what is left, then close
  std::chrono::steady_clock::time_point lastActive;
};

// Compares with the effective user, and also admits root.
bool IsAllowedControlPeer(unsigned peerUid) { return peerUid == ::geteuid() || peerUid == 0; }

ControlServer::ControlServer(std::string socketPath, Handler handler, Waits waits)
    : m_path(std::move(socketPath)), m_handler(std::move(handler)), m_waits(std::move(waits)) {}

ControlServer::~ControlServer() { Stop(); }

// Returns true without touching anything when the thread already exists. On failure, what was
// opened so far is released again and the members keep their closed state.
bool ControlServer::Start(std::string* error) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_thread.joinable()) return true;
  sockaddr_un address{};
  if (!MakeAddress(m_path, &address, error)) return false;

  struct stat existing {};
  // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and is
  // left alone.
  if (::lstat(m_path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = m_path + " exists and is not a socket";
      return false;
    }
    // A socket file outlives the process that bound it. Connecting tells the cases apart: a
    // listening server takes the connection, while a leftover file refuses it and can be removed
    // so that bind succeeds.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool alive =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (alive) {
      *error = "another runtime already serves " + m_path;
      return false;
    }
    ::unlink(m_path.c_str());
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot create the control socket: ") + std::strerror(errno);
    return false;
  }
  // The run folder admits nobody else, so the moment before the chmod exposes nothing.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // listen comes last, so no connection can be made before the file mode is set. The error text is
  // built before close, which could change errno.
  if (!bound || ::chmod(m_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    *error = "cannot listen on " + m_path + ": " + std::strerror(errno);
    ::close(fd);
    // When bind failed, the file at the path is not ours and has to stay.
    if (bound) ::unlink(m_path.c_str());
    return false;
  }
  // Remembered so that Stop can recognize this very file.
  struct stat mine {};
  if (::stat(m_path.c_str(), &mine) == 0) m_socketInode = static_cast<unsigned long>(mine.st_ino);

  // Non-blocking, so that Run can drain the done event even when nothing was signalled.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int done = wake < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done < 0) {
    *error = std::string("cannot create the wake-up event: ") + std::strerror(errno);
    if (wake >= 0) ::close(wake);
    ::close(fd);
    ::unlink(m_path.c_str());
    return false;
  }
  m_listenFd = fd;
  m_wakeFd = wake;
  m_doneFd = done;
  // Started last, since Run reads the three descriptors without taking m_lock.
  m_thread = std::thread([this] { Run(); });
  LogLine(Velmora::kLogDebug, "Control socket listening at " + m_path);
  return true;
}

// A handler must not call this: the join waits for commands in progress, including the caller's
// own.
void ControlServer::Stop() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_thread.joinable()) return;
  // Run does not read this event back, so it stays readable and is seen at the next poll even if
  // the thread is busy now.
  const std::uint64_t one = 1;
  while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  m_thread.join();
  ::close(m_listenFd);
  ::close(m_wakeFd);
  ::close(m_doneFd);
  m_listenFd = -1;
  m_wakeFd = -1;
  m_doneFd = -1;
  // Only our own socket file is removed: a newer runtime may have replaced it.
  struct stat now {};
  if (::lstat(m_path.c_str(), &now) == 0 && static_cast<unsigned long>(now.st_ino) == m_socketInode) {
    ::unlink(m_path.c_str());
  }
}

// An exception leaving a thread would end the whole process, so it becomes an error reply. This
// runs on the polling thread and on long-command threads at the same time, so the handler has to
// bear concurrent calls.
std::string ControlServer::Handle(const std::string& line) const {
  try {
    return m_handler(line);
  } catch (const std::exception& e) {
    return ControlError(std::string("internal error: ") + e.what());
  } catch (...) {
    return ControlError("internal error");
  }
}

// Answers the complete lines in the buffer and keeps the rest: from "a\nb\nc" it serves a and b
// and leaves c. It stops early at a long command. False means that a reply could not be sent and
// the client is to be dropped.
bool ControlServer::ServeLines(Client& client) {
  std::size_t start = 0;
  bool alive = true;
  while (alive && !client.busy) {
    const std::size_t end = client.buffer.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = client.buffer.substr(start, end - start);
    start = end + 1;
    // This is the tail of a line already answered with an error; normal service resumes after it.
    if (client.discarding) {
      client.discarding = false;
      continue;
    }
    // Lines ending in carriage return and line feed are taken too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A complete line can still be too long here: 4000 bytes left in the buffer plus a chunk of up
    // to 4096 may close a line of 5000.
    if (line.size() > kMaxControlLine) {
      alive = SendControlLine(client.fd, ControlError("the command is longer than " + std::to_string(kMaxControlLine) + " bytes"));
    } else if (m_waits && m_waits(line)) {
      // Its own thread answers it; the client's next lines wait for that answer.
      client.busy = true;
      // The lock is held until the thread is stored in its entry. The thread needs the same lock
      // to set finished, so CollectFinished cannot find a finished entry that has no thread to
      // join yet. The reference stays valid because list elements do not move.
      std::lock_guard<std::mutex> guard(m_longLock);
      m_long.emplace_back();
      LongCommand& command = m_long.back();
      command.client = client.id;
      const int fd = client.fd;
      command.thread = std::thread([this, &command, fd, line] {
        const bool sent = SendControlLine(fd, Handle(line));
        {
          std::lock_guard<std::mutex> done(m_longLock);
          command.finished = true;
          command.sent = sent;
        }
        // Signalled after finished is set, so that the woken polling thread finds the entry.
        const std::uint64_t one = 1;
        while (::write(m_doneFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
      });
    } else {
      alive = SendControlLine(client.fd, Handle(line));
    }
  }
  client.buffer.erase(0, start);
  // A busy client is exempt, because its buffer may hold several complete lines that merely wait
  // their turn.
  if (alive && !client.busy && client.buffer.size() > kMaxControlLine) {
    // Answer a runaway line once, then skip the rest of it.
    client.buffer.clear();
    if (!client.discarding) {
      client.discarding = true;
      alive = SendControlLine(client.fd, ControlError("the command is longer than " + std::to_string(kMaxControlLine) + " bytes"));
    }
  }
  client.lastActive = std::chrono::steady_clock::now();
  return alive;
}

// Takes the finished commands out of m_long, joins their threads and returns client id and send
// result for each. The joins happen outside the lock, so other commands can finish meanwhile.
std::vector<std::pair<std::uint64_t, bool>> ControlServer::CollectFinished() {
  std::vector<std::pair<std::uint64_t, bool>> finished;
  std::list<LongCommand> ended;
  {
    std::lock_guard<std::mutex> guard(m_longLock);
    for (auto it = m_long.begin(); it != m_long.end();) {
      // Fetched before the splice, after which the iterator would walk on in the other list.
      const auto next = std::next(it);
      if (it->finished) {
        finished.emplace_back(it->client, it->sent);
        ended.splice(ended.end(), m_long, it);
      }
      it = next;
    }
  }
  for (auto& command : ended) command.thread.join();
  return finished;
}

void ControlServer::Run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Client> clients;
  std::uint64_t nextId = 1;
  Velmora::BurstCounter failedAccepts;
  std::chrono::milliseconds pause = kFirstAcceptPause;
  Clock::time_point resumeAccepting{};

  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool accepting = now >= resumeAccepting;
    // Rounded up, so 9.4 ms left becomes 10: rounding down would wake poll before the deadline and
    // spin through the last fraction. -1 waits without limit.
    const int timeoutMs =
        accepting ? -1 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(resumeAccepting - now).count());
    std::vector<pollfd> fds;
    // Fixed slots: 0 wake, 1 done, 2 listening socket; client i sits at i + 3. Poll skips a
    // descriptor of -1 and reports no events for it.
    fds.push_back({m_wakeFd, POLLIN, 0});
    fds.push_back({m_doneFd, POLLIN, 0});
    fds.push_back({m_listenFd, static_cast<short>(accepting ? POLLIN : 0), 0});
    // A busy client is not read (nor its hang-up seen) until its long command has answered.
    for (const auto& client : clients) fds.push_back({client.busy || client.ended ? -1 : client.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      LogLine(Velmora::kLogWarning, std::string("Control socket poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[2].revents & (POLLERR | POLLNVAL)) {
      LogLine(Velmora::kLogWarning, "The control socket failed; no more commands are taken");
      break;
    }

    // Clients first: the indexes of `fds` match `clients` only until a new one is accepted.
    std::vector<bool> drop(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 3].revents == 0) continue;
      Client& client = clients[i];
      char buffer[4096];
      const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is the peer's orderly end; a remaining negative result is a broken connection and is
      // treated alike.
      client.ended = n <= 0;
      if (!client.ended) client.buffer.append(buffer, static_cast<std::size_t>(n));
      // At the end of the stream a last line without its line feed still counts.
      if (client.ended && !client.buffer.empty()) client.buffer += '\n';
      // A client that ended while its long command runs is kept, since that thread still writes to
      // its descriptor.
      if (!ServeLines(client) || (client.ended && !client.busy)) drop[i] = true;
    }
    if (fds[1].revents & POLLIN) {
      // One read resets the counter, however many commands signalled, so all finished ones are
      // collected together.
      std::uint64_t count = 0;
      while (::read(m_doneFd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      for (const auto& [id, sent] : CollectFinished()) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
          if (clients[i].id != id) continue;
          // Cleared first, because ServeLines does nothing for a busy client.
          clients[i].busy = false;
          // What the client sent meanwhile is answered now, in order.
          if (!sent || !ServeLines(clients[i]) || (clients[i].ended && !clients[i].busy)) drop[i] = true;
        }
      }
    }
    // Removal waits until both passes are done, since drop and fds are matched by index.
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (drop[i]) {
        ::close(clients[i].fd);
      } else {
        kept.push_back(std::move(clients[i]));
      }
    }
    clients = std::move(kept);

    if (fds[2].revents & POLLIN) {
      const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Passing conditions, such as a peer that gave up before being accepted, call for no
        // pause.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (failedAccepts.Hit()) {
          LogLine(Velmora::kLogWarning, std::string("Accepting a control connection failed, retrying with pauses: ") +
                                            std::strerror(errno));
        }
        // Repeated failures wait 10, 20, 40 ms and so on to 640, then 1000.
        resumeAccepting = Clock::now() + pause;
        pause = std::min(pause * 2, kLongestAcceptPause);
        continue;
      }
      if (const std::size_t failed = failedAccepts.End()) {
        LogLine(Velmora::kLogWarning,
                "Accepting control connections again after " + std::to_string(failed) + " failed attempts");
      }
      pause = kFirstAcceptPause;
      ucred peer{};
      socklen_t length = sizeof peer;
      // Checked before a byte is read from the peer; when the credentials cannot be had, the
      // connection is refused as well.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
          !IsAllowedControlPeer(static_cast<unsigned>(peer.uid))) {
        std::ostringstream text;
        text << "Control connection refused: peer user " << peer.uid << " is not this user";
        LogLine(Velmora::kLogWarning, text.str());
        ::close(fd);
        continue;
      }
      if (clients.size() >= kMaxClients) {
        // Room is made by closing the connection idle for longest; only when every one runs a
        // long command is the newcomer turned away.
        auto idlest = clients.end();
        for (auto it = clients.begin(); it != clients.end(); ++it) {
          // Busy clients are passed over because their threads still use the descriptor.
          if (!it->busy && (idlest == clients.end() || it->lastActive < idlest->lastActive)) idlest = it;
        }
        if (idlest == clients.end()) {
          SendControlLine(fd, ControlError("too many control connections"));
          ::close(fd);
          continue;
        }
        ::close(idlest->fd);
        clients.erase(idlest);
      }
      // 2000 ms splits into 2 s and 0 µs. An expired timeout makes send fail, which reaches Run as
      // a false result from ServeLines or as sent == false.
      timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      Client client;
      // Ids are not reused, unlike descriptor numbers and positions in the vector, so a finished
      // command finds its own client.
      client.id = nextId++;
      client.fd = fd;
      client.lastActive = Clock::now();
      clients.push_back(std::move(client));
    }
  }
  // Long commands still running end first (their waits are bounded): their descriptors are theirs.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_longLock);
      if (m_long.empty()) break;
    }
    // The 100 ms limit makes the loop look at m_long again even without a signal.
    pollfd done{m_doneFd, POLLIN, 0};
    ::poll(&done, 1, 100);
    std::uint64_t count = 0;
    while (::read(m_doneFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    CollectFinished();
  }
  // Closed last: an earlier close could hand the number to another file while a long command still
  // writes its reply to it.
  for (const auto& client : clients) ::close(client.fd);
}

}  // namespace TrilloSim
