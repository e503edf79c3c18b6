// The control socket of the simulated runtime: a Unix stream socket in the user's run folder
// through which trilloctl (and tests) drive the simulated devices, processes and modes.
//
// Only processes of the same user (or root) are served; the peer is checked with SO_PEERCRED on
// every connection. Each line received is one command; the handler's answer goes back as one
// line. Commands are handled one at a time, in the order they arrive, on the server's thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace TrilloSim {

class ControlServer {
 public:
  // Turns one command line (without its line feed) into one reply line ("OK ..." or
  // "ERROR ..."). Exceptions become an "ERROR" reply.
  using Handler = std::function<std::string(const std::string& line)>;

  ControlServer(std::string socketPath, Handler handler);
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
  void Run();

  const std::string m_path;
  const Handler m_handler;
  std::mutex m_lock;
  std::thread m_thread;
  int m_listenFd = -1;
  int m_wakeFd = -1;
  unsigned long m_socketInode = 0;
};

// True when a peer with this user id may control the runtime: the same user, or root.
bool IsAllowedControlPeer(unsigned peerUid);

}  // namespace TrilloSim
