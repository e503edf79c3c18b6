// The control socket of the simulated runtime: a Unix stream socket in the user's run folder
// through which trilloctl (and tests) drive the simulated devices, processes and modes.
//
// Only processes of the same user (or root) are served; the peer is checked with SO_PEERCRED on
// every connection. Each line received is one command; the handler's answer goes back as one
// line. A client's commands are handled one at a time, in the order they arrive: on the server's
// thread, except those that may wait long (`Waits`), which run on a thread of their own while the
// other clients are served. At most 16 connections are kept; when a new one comes beyond that, the
// one that has been idle longest (no command running) is closed to make room.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TrilloSim {

class ControlServer {
 public:
  // Turns one command line (without its line feed) into one reply line ("OK ..." or
  // "ERROR ..."). Exceptions become an "ERROR" reply.
  using Handler = std::function<std::string(const std::string& line)>;
  // True for a command line that may wait long (for events, a journal line, a run's progress).
  using Waits = std::function<bool(const std::string& line)>;

  ControlServer(std::string socketPath, Handler handler, Waits waits = nullptr);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket (0600) and starts the server thread. A stale socket file left by a dead
  // runtime is replaced; a live one is an error.
  bool Start(std::string* error);
  // Stops the thread, closes every connection and removes the socket file. Idempotent.
  void Stop();

  const std::string& SocketPath() const { return m_path; }

 private:
  struct Client;
  void Run();
  std::string Handle(const std::string& line) const;
  // Answers the client's complete lines until one is handed to a thread of its own; false when
  // the client can no longer be written to.
  bool ServeLines(Client& client);
  // Ends the threads of the long commands that have answered; the ids of their clients, each
  // with whether its reply went out.
  std::vector<std::pair<std::uint64_t, bool>> CollectFinished();

  const std::string m_path;
  const Handler m_handler;
  const Waits m_waits;
  std::mutex m_lock;
  std::thread m_thread;
  int m_listenFd = -1;
  int m_wakeFd = -1;
  int m_doneFd = -1;  // a long command's thread has answered
  unsigned long m_socketInode = 0;

  struct LongCommand {
    std::uint64_t client = 0;
    std::thread thread;
    bool finished = false;
    bool sent = false;
  };
  std::mutex m_longLock;
  std::list<LongCommand> m_long;
};

// True when a peer with this user id may control the runtime: the same user, or root.
bool IsAllowedControlPeer(unsigned peerUid);

}  // namespace TrilloSim
