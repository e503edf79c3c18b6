// A local web server that hands out one proxy auto-configuration script, for the tests of
// automatic proxy configuration: libproxy is pointed at it with "pac+http://127.0.0.1:<port>/proxy.pac".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// Serves the same script to each client on a loopback port picked by the system. The constructor
// binds, reads the port back and starts the thread that runs Serve, which handles one connection
// at a time until the destructor raises the stop flag. If the set-up fails, no thread starts and
// Port stays 0.
class PacServer {
 public:
  explicit PacServer(std::string script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The braces leave sin_port zero, so bind picks a free port; getsockname then writes the real
    // one into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~PacServer() {
    // The order matters: the flag ends Serve, the join waits for it, and only then may the socket
    // it polls be closed.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
  }

  int Port() const { return m_port; }
  std::string Url() const { return "pac+http://127.0.0.1:" + std::to_string(m_port) + "/proxy.pac"; }
  int Served() const { return m_served; }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd wait{m_listen, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;  // re-reads the stop flag between waits
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The request ends with an empty line; its content does not matter here.
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // End of stream or an error ends the reading, but the reply is still attempted.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                                std::to_string(m_script.size()) + "\r\nConnection: close\r\n\r\n" + m_script;
      std::size_t sent = 0;
      while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE
        // that would end the test process. send may take only part of the reply, hence the loop.
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
      ++m_served;
    }
  }

  std::string m_script;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_served{0};
  std::thread m_thread;
};
