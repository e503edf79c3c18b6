// One HTTP or HTTPS listener on a loopback address, serving registered resources on its own
// pool of worker threads. The network code (Boost.Beast) stays behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "rest/HttpRequest.h"

namespace Velmora::Rest {

struct HttpListenerOptions {
  std::size_t headerLimit = 8 * 1024;   // request line and header fields, in bytes
  std::size_t bodyLimit = 64 * 1024;    // request body, in bytes
  // The TLS handshake and the whole request must arrive within this time after the connection
  // opens, and the reply must be taken within it; a slower client is disconnected.
  std::chrono::milliseconds readTimeout{30000};
  // Worker threads; each runs its own connections from accept to close, so a connection's steps
  // never move between threads.
  unsigned threadCount = 8;
  // Connections held at once (0: a quarter of the process's descriptor limit, at most 512), and
  // of one peer user (0: three quarters of that). Past either, the connection that has waited
  // longest for its request closes to make room; when every one is busy, the new one is closed.
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerPeer = 0;
  // Serve only peers of this process's user or root (the loopback socket's owner, from the
  // kernel's socket diagnostics); others are answered 403 and logged.
  bool sameUserOnly = true;
};

// The limits above as a listener applies them, given the process's descriptor limit.
std::size_t ConnectionLimit(const HttpListenerOptions& options, std::size_t descriptorLimit);
std::size_t PeerConnectionLimit(const HttpListenerOptions& options, std::size_t descriptorLimit);

// start() found its port taken by another socket.
class AddressInUse : public std::runtime_error {
 public:
  AddressInUse(std::uint16_t port, const std::string& what) : std::runtime_error(what), m_port(port) {}
  std::uint16_t port() const { return m_port; }

 private:
  std::uint16_t m_port;
};

class HttpListener {
 public:
  explicit HttpListener(HttpListenerOptions options = {});
  // Stops the listener (as stop()).
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The address literal and port to listen on (port 0: any free port). Throws
  // std::invalid_argument for a text that is no address literal or not a loopback address.
  // Takes effect at the next start().
  void setEndpoint(const std::string& address, std::uint16_t port);

  // Serves TLS from now on, with the certificate chain and the private key both read from one
  // PEM file. Throws std::runtime_error when the file cannot be loaded.
  void useTls(const std::string& pemFile);
  bool isSecure() const;

  void addResource(const std::string& path, ResourceHandler handler);
  void setNotFoundHandler(ResourceHandler handler);

  // Stops listening and removes every resource.
  void clear();

  // Binds the endpoint, listens and starts the worker threads. Throws an exception derived from
  // std::runtime_error when the endpoint cannot be served (AddressInUse when another socket has
  // the port); nothing runs then. Starting a running listener restarts it.
  void start();

  // Closes the listening socket and every connection and joins the worker threads: when it
  // returns, no handler runs and none will. Requests in progress finish their handler, but
  // their replies are not sent. Must not be called from a handler. Does nothing when stopped.
  void stop();

  bool isListening() const;
  // The port bound by the last start(), 0 while stopped.
  std::uint16_t port() const;
  // Connections held now (tests and benchmarks).
  std::size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Velmora::Rest
