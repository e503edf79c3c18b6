/*
 * Sends one command line over a Unix stream socket and collects the one-line reply, with a new
 * connection for each call.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "zoomsdk/ZoomSdkControl.h"

namespace ZoomSdkStandIn {

std::string SendZoomSdkControl(const std::string& socketPath, const std::string& command, int timeoutMs) {
  // sun_path must hold the terminating zero as well, so a path that would fill it exactly is
  // refused.
  if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) return "ERROR socket path too long";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "ERROR no socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  std::string reply = "ERROR the kit cannot be reached";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      std::string received;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      char c = 0;
      for (;;) {
        // The deadline covers the whole reply, so each wait gets only the time still left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        // A closed connection or a failed read ends the reply as a newline does, with what has
        // arrived; on a timeout that text is dropped and the ERROR reply stays.
        if (::read(fd, &c, 1) != 1 || c == '\n') {
          reply = received;
          break;
        }
        received.push_back(c);
      }
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace ZoomSdkStandIn
