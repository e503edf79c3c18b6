// The only translation unit that sees the network library: it is slow to compile, so the rest
// of the service reaches it through HttpListener.h alone.
#include "rest/HttpListener.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/BurstCounter.h"
#include "foundation/Log.h"
#include "rest/RequestDispatcher.h"
#include "rest/SocketOwners.h"

namespace Velmora::Rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;

const char* const kFunction = "HttpListener";
// The listener whose worker this thread is: a stop from there would wait for itself.
thread_local const void* t_workerOf = nullptr;
// After the reply, what the client still sends is read and dropped up to this much, so that
// closing does not reset the connection before the client has read the reply.
const std::size_t kDrainLimit = 1024 * 1024;

// A failed accept (out of descriptors, say) is tried again after a pause that doubles up to this.
const std::chrono::milliseconds kFirstAcceptPause{10};
const std::chrono::milliseconds kLongestAcceptPause{1000};
// The peer user of a connection whose owner could not be learnt.
const uid_t kUnknownPeer = static_cast<uid_t>(-1);

void LogFailure(const char* what, const std::string& detail) {
  std::ostringstream line;
  line << what << detail;
  LogStreamError(line, kFunction, kLogExtra);
}

void LogWarningLine(const std::string& text) { LogWarning(text.c_str(), kFunction, kLogExtra); }

std::size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// What the connection table may do to a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection from its own thread.
  virtual void abort() = 0;
};

// Every connection a listener holds, in accept order, with its peer user and whether it is idle
// (waiting for its request, or for the client to go after the reply) or busy (being served).
class ConnectionTable {
 public:
  void setLimits(std::size_t total, std::size_t perPeer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_limit = std::max<std::size_t>(total, 1);
    m_peerLimit = std::max<std::size_t>(perPeer, 1);
  }

  // Takes a new connection in; false when the table is full of busy connections. Otherwise the
  // idle connection that has waited longest may have to make room: it is handed back to abort.
  bool admit(std::uint64_t& id, std::shared_ptr<Connection>& evicted) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.size() >= m_limit && !evictLocked(kUnknownPeer, false, evicted)) return false;
    id = ++m_next;
    m_entries.emplace(id, Entry{});
    m_peers[kUnknownPeer] += 1;
    return true;
  }
  // The connection's peer user is known: false when that user holds too many connections and
  // none of them is idle.
  bool setPeer(std::uint64_t id, uid_t peer, std::shared_ptr<Connection> connection, std::shared_ptr<Connection>& evicted) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_entries.find(id);
    if (found == m_entries.end()) return false;  // made room for another meanwhile
    found->second.connection = connection;
    moveLocked(found->second, peer);
    if (m_peers[peer] <= m_peerLimit) return true;
    return evictLocked(peer, true, evicted);
  }
  void setIdle(std::uint64_t id, bool idle) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_entries.find(id);
    if (found != m_entries.end()) found->second.idle = idle;
  }
  void remove(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_entries.find(id);
    if (found == m_entries.end()) return;
    dropLocked(found);
  }
  std::size_t size() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
  }

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    uid_t peer = kUnknownPeer;
    bool idle = true;
  };

  void moveLocked(Entry& entry, uid_t peer) {
    if (--m_peers[entry.peer] == 0) m_peers.erase(entry.peer);
    entry.peer = peer;
    m_peers[peer] += 1;
  }
  void dropLocked(std::map<std::uint64_t, Entry>::iterator entry) {
    if (--m_peers[entry->second.peer] == 0) m_peers.erase(entry->second.peer);
    m_entries.erase(entry);
  }
  // The oldest idle connection (of `peer` only when `samePeer`) leaves the table.
  bool evictLocked(uid_t peer, bool samePeer, std::shared_ptr<Connection>& evicted) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (!it->second.idle || (samePeer && it->second.peer != peer)) continue;
      evicted = it->second.connection.lock();
      dropLocked(it);
      return true;
    }
    return false;
  }

  std::mutex m_lock;
  std::size_t m_limit = 256;
  std::size_t m_peerLimit = 192;
  std::uint64_t m_next = 0;
  std::map<std::uint64_t, Entry> m_entries;
  std::map<uid_t, std::size_t> m_peers;
};

// One worker thread's own context and the number of connections it runs.
struct Worker {
  std::atomic<std::size_t> connections{0};  // before the context, whose end destroys connections
  asio::io_context io{1};
};

}  // namespace

std::size_t ConnectionLimit(const HttpListenerOptions& options, std::size_t descriptorLimit) {
  if (options.maxConnections > 0) return options.maxConnections;
  return std::clamp<std::size_t>(descriptorLimit / 4, 8, 512);
}

std::size_t PeerConnectionLimit(const HttpListenerOptions& options, std::size_t descriptorLimit) {
  if (options.maxConnectionsPerPeer > 0) return options.maxConnectionsPerPeer;
  return std::max<std::size_t>(ConnectionLimit(options, descriptorLimit) * 3 / 4, 1);
}

struct HttpListener::Impl {
  explicit Impl(HttpListenerOptions listenerOptions) : options(listenerOptions) {
    if (options.threadCount == 0) options.threadCount = 1;
  }

  void accept();
  void acceptFailed(const beast::error_code& ec);
  void serve(tcp::socket socket, Worker& worker);
  // The worker for a new connection: the one with the fewest connections, in turn.
  Worker& pickWorker();
  void stopLocked();

  HttpListenerOptions options;
  RequestDispatcher dispatcher;
  ConnectionTable connections;

  std::mutex control;  // start, stop and the settings below
  asio::ip::address address = asio::ip::make_address_v4("127.0.0.1");
  std::uint16_t requestedPort = 0;
  std::shared_ptr<ssl::context> tls;

  // While running. The acceptor has a thread of its own, so that a handler that takes its time
  // never holds up new connections.
  std::unique_ptr<asio::io_context> acceptIo;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptPause;
  std::chrono::milliseconds nextPause = kFirstAcceptPause;
  std::shared_ptr<ssl::context> activeTls;
  std::atomic<std::uint16_t> boundPort{0};
  std::size_t nextWorker = 0;  // the accepting thread's only

  // One log line when a burst of failed accepts, refused peers or turned-away connections
  // begins, one with the count when it is over.
  BurstCounter failedAccepts;
  BurstCounter refusedPeers;
  BurstCounter fullTable;
  BurstCounter evictions;
};

namespace {

// What a connection shares with its listener.
struct SessionContext {
  const HttpListenerOptions& options;
  const RequestDispatcher& dispatcher;
  ConnectionTable& table;
  BurstCounter& refusedPeers;
  BurstCounter& evictions;
};

// One line when connections begin to make room for others, one with the count when that is over.
void CountEviction(BurstCounter& evictions, bool evicted) {
  if (evicted) {
    if (evictions.Hit()) {
      LogWarningLine("Connections at the limit: the idle ones that waited longest are closed to make room");
    }
  } else if (const std::size_t closed = evictions.End()) {
    LogWarningLine(std::to_string(closed) + " idle connections were closed to make room");
  }
}

// One connection: read one request, hand it to the dispatcher, write the reply, close. All of it
// runs on the thread of the worker that took the connection.
template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;

  Session(const SessionContext& context, Worker& worker, std::uint64_t id, tcp::socket socket,
          std::shared_ptr<ssl::context> tls)
      : m_options(context.options),
        m_dispatcher(context.dispatcher),
        m_table(context.table),
        m_refusedPeers(context.refusedPeers),
        m_evictions(context.evictions),
        m_worker(worker),
        m_id(id),
        m_tls(std::move(tls)),
        m_stream(MakeStream(std::move(socket), m_tls)) {
    m_worker.connections += 1;
  }

  ~Session() override {
    m_table.remove(m_id);
    m_worker.connections -= 1;
  }

  void abort() override {
    asio::post(m_stream.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  void run() {
    if (!admitPeer()) return close();
    // One deadline for the handshake and the whole request: a client that trickles bytes
    // cannot hold the connection longer than this.
    beast::get_lowest_layer(m_stream).expires_after(m_options.readTimeout);
    if constexpr (kSecure) {
      m_stream.async_handshake(ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (ec) return self->close();
                                 self->afterHandshake();
                               });
    } else {
      afterHandshake();
    }
  }

 private:
  static Stream MakeStream(tcp::socket socket, const std::shared_ptr<ssl::context>& tls) {
    if constexpr (kSecure) {
      return Stream(std::move(socket), *tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  // Learns whose the connection is and takes it into the peer's share of the table; false when
  // it has to go at once (its peer holds too many busy connections).
  bool admitPeer() {
    uid_t peer = kUnknownPeer;
    beast::error_code ec;
    const tcp::endpoint local = beast::get_lowest_layer(m_stream).socket().local_endpoint(ec);
    const tcp::endpoint remote = ec ? tcp::endpoint() : beast::get_lowest_layer(m_stream).socket().remote_endpoint(ec);
    if (!ec) {
      sockaddr_storage localAddress{};
      sockaddr_storage remoteAddress{};
      std::memcpy(&localAddress, local.data(), local.size());
      std::memcpy(&remoteAddress, remote.data(), remote.size());
      if (const std::optional<uid_t> owner = TcpPeerUid(localAddress, remoteAddress)) peer = *owner;
    }
    m_refused = m_options.sameUserOnly && (peer == kUnknownPeer || !IsTrustedPeerUser(peer));
    if (m_refused) {
      if (m_refusedPeers.Hit()) {
        LogWarningLine("Connection refused: its peer is " + (peer == kUnknownPeer ? std::string("unknown") : DescribeUser(peer)) +
                       ", not this user; further refusals are counted");
      }
    } else if (const std::size_t refused = m_refusedPeers.End()) {
      LogWarningLine(std::to_string(refused) + " connections of other users were refused");
    }
    std::shared_ptr<Connection> evicted;
    const bool kept = m_table.setPeer(m_id, peer, this->shared_from_this(), evicted);
    if (evicted) {
      CountEviction(m_evictions, true);
      evicted->abort();
    }
    return kept;
  }

  void afterHandshake() {
    if (m_refused) {
      return reply(ErrorResponse(403, "Forbidden", "Forbidden: the service serves its own user only."));
    }
    readHeader();
  }

  void readHeader() {
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(m_options.headerLimit, UINT32_MAX)));
    m_parser->body_limit(m_options.bodyLimit);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->readFailed(ec);
                              self->afterHeader();
                            });
  }

  void afterHeader() {
    const auto& header = m_parser->get();
    if (beast::iequals(header[http::field::expect], "100-continue") && !m_parser->is_done()) {
      m_continue.emplace(http::status::continue_, header.version());
      http::async_write(m_stream, *m_continue, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(m_stream, m_buffer, *m_parser, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->serve();
    });
  }

  void readFailed(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return reply(ErrorResponse(431, "Request Header Fields Too Large", "Request header too large."));
    }
    if (ec == http::error::body_limit) {
      return reply(ErrorResponse(413, "Payload Too Large", "Request body too large."));
    }
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return reply(ErrorResponse(400, "Bad Request", "Bad request: " + ec.message() + "."));
    // The client went away or was too slow: nothing to answer.
    close();
  }

  void serve() {
    m_table.setIdle(m_id, false);
    std::optional<HttpResponse> answer;
    try {
      auto& message = m_parser->get();
      HttpRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());
      request.secure = kSecure;
      answer = m_dispatcher.handle(request);
    } catch (const std::exception& error) {
      LogFailure("Request failed: ", error.what());
    } catch (...) {
      LogFailure("Request failed: ", "unknown error");
    }
    if (!answer) return close();
    reply(*answer);
  }

  void reply(const HttpResponse& answer) {
    m_response.emplace();
    m_response->version(m_parser && m_parser->get().version() == 10 ? 10 : 11);
    m_response->result(answer.status);
    m_response->reason(answer.reason);
    if (!answer.contentType.empty()) m_response->set(http::field::content_type, answer.contentType);
    m_response->keep_alive(false);
    m_response->body() = answer.body;
    m_response->prepare_payload();
    // A fresh deadline: the handler's time does not count against the write.
    beast::get_lowest_layer(m_stream).expires_after(m_options.readTimeout);
    http::async_write(m_stream, *m_response, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->finish();
    });
  }

  // Every reply closes the connection; until the client has gone the connection is idle again.
  void finish() {
    m_table.setIdle(m_id, true);
    if constexpr (kSecure) {
      m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
    } else {
      beast::error_code ignored;
      m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    m_stream.async_read_some(asio::buffer(m_drainBuffer),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t count) {
                               self->m_drained += count;
                               if (ec || self->m_drained > kDrainLimit) return self->close();
                               self->drain();
                             });
  }

  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(m_stream).socket().close(ignored);
  }

  // The listener's, which destroys every connection before them.
  const HttpListenerOptions& m_options;
  const RequestDispatcher& m_dispatcher;
  ConnectionTable& m_table;
  BurstCounter& m_refusedPeers;
  BurstCounter& m_evictions;
  Worker& m_worker;
  const std::uint64_t m_id;
  bool m_refused = false;
  std::shared_ptr<ssl::context> m_tls;  // outlives the stream that uses it
  Stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::optional<http::response<http::empty_body>> m_continue;
  std::optional<http::response<http::string_body>> m_response;
  std::array<char, 4096> m_drainBuffer{};
  std::size_t m_drained = 0;
};

}  // namespace

Worker& HttpListener::Impl::pickWorker() {
  Worker* chosen = nullptr;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    Worker* candidate = workers[(nextWorker + i) % workers.size()].get();
    if (chosen == nullptr || candidate->connections < chosen->connections) chosen = candidate;
  }
  nextWorker = (nextWorker + 1) % workers.size();
  return *chosen;
}

void HttpListener::Impl::accept() {
  Worker& worker = pickWorker();
  acceptor->async_accept(worker.io, [this, &worker](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) return acceptFailed(ec);
    if (const std::size_t failed = failedAccepts.End()) {
      LogWarningLine("Accepting connections again after " + std::to_string(failed) + " failed attempts");
    }
    nextPause = kFirstAcceptPause;
    serve(std::move(socket), worker);
    accept();
  });
}

// Out of descriptors, say: accepting pauses, longer each time it fails again, instead of spinning
// on a socket that stays readable; the burst is logged once.
void HttpListener::Impl::acceptFailed(const beast::error_code& ec) {
  if (failedAccepts.Hit()) {
    LogFailure("Accepting a connection failed, retrying with pauses: ", ec.message());
  }
  acceptPause->expires_after(nextPause);
  nextPause = std::min(nextPause * 2, kLongestAcceptPause);
  acceptPause->async_wait([this](beast::error_code waitError) {
    if (!waitError) accept();
  });
}

void HttpListener::Impl::serve(tcp::socket socket, Worker& worker) {
  std::uint64_t id = 0;
  std::shared_ptr<Connection> evicted;
  if (!connections.admit(id, evicted)) {
    if (fullTable.Hit()) LogWarningLine("Every connection is busy: new connections are closed until one ends");
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (const std::size_t turnedAway = fullTable.End()) {
    LogWarningLine(std::to_string(turnedAway) + " connections were closed while every connection was busy");
  }
  CountEviction(evictions, evicted != nullptr);
  if (evicted) evicted->abort();
  try {
    const SessionContext context{options, dispatcher, connections, refusedPeers, evictions};
    if (activeTls) {
      auto secure = std::make_shared<Session<SecureStream>>(context, worker, id, std::move(socket), activeTls);
      asio::post(worker.io, [secure] { secure->run(); });
    } else {
      auto plain = std::make_shared<Session<PlainStream>>(context, worker, id, std::move(socket), nullptr);
      asio::post(worker.io, [plain] { plain->run(); });
    }
  } catch (const std::exception& error) {
    connections.remove(id);
    LogFailure("A connection could not be served: ", error.what());
  }
}

void HttpListener::Impl::stopLocked() {
  if (workers.empty()) return;
  acceptIo->stop();
  for (auto& worker : workers) worker->io.stop();
  for (auto& thread : threads) thread.join();
  threads.clear();
  beast::error_code ignored;
  acceptor->close(ignored);
  acceptor.reset();
  acceptPause.reset();
  acceptIo.reset();
  // Connections still waiting for data go with their contexts.
  workers.clear();
  activeTls.reset();
  boundPort = 0;
}

HttpListener::HttpListener(HttpListenerOptions options) : m_impl(std::make_unique<Impl>(options)) {}

HttpListener::~HttpListener() {
  try {
    stop();
  } catch (const std::exception& error) {
    LogFailure("Stopping the listener failed: ", error.what());
  }
}

void HttpListener::setEndpoint(const std::string& address, std::uint16_t port) {
  beast::error_code ec;
  const asio::ip::address parsed = asio::ip::make_address(address, ec);
  if (ec || address.find('\0') != std::string::npos) throw std::invalid_argument("not an address literal: " + address);
  if (!parsed.is_loopback()) throw std::invalid_argument("not a loopback address: " + address);
  std::lock_guard<std::mutex> lock(m_impl->control);
  m_impl->address = parsed;
  m_impl->requestedPort = port;
}

void HttpListener::useTls(const std::string& pemFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  try {
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    context->use_certificate_chain_file(pemFile);
    context->use_private_key_file(pemFile, ssl::context::pem);
  } catch (const std::exception& error) {
    throw std::runtime_error("certificate file " + pemFile + " cannot be loaded: " + error.what());
  }
  std::lock_guard<std::mutex> lock(m_impl->control);
  m_impl->tls = std::move(context);
}

bool HttpListener::isSecure() const {
  std::lock_guard<std::mutex> lock(m_impl->control);
  return m_impl->tls != nullptr;
}

void HttpListener::addResource(const std::string& path, ResourceHandler handler) {
  m_impl->dispatcher.addResource(path, std::move(handler));
}

void HttpListener::setNotFoundHandler(ResourceHandler handler) {
  m_impl->dispatcher.setNotFoundHandler(std::move(handler));
}

void HttpListener::clear() {
  stop();
  m_impl->dispatcher.clear();
}

void HttpListener::start() {
  if (t_workerOf == m_impl.get()) throw std::logic_error("a listener cannot be restarted from its own worker thread");
  std::lock_guard<std::mutex> lock(m_impl->control);
  Impl& impl = *m_impl;
  impl.stopLocked();
  if (!impl.address.is_loopback()) throw std::invalid_argument("not a loopback address");

  impl.connections.setLimits(ConnectionLimit(impl.options, DescriptorLimit()), PeerConnectionLimit(impl.options, DescriptorLimit()));
  for (unsigned i = 0; i < impl.options.threadCount; ++i) impl.workers.push_back(std::make_unique<Worker>());
  impl.acceptIo = std::make_unique<asio::io_context>(1);
  impl.acceptor = std::make_unique<tcp::acceptor>(*impl.acceptIo);
  impl.acceptPause = std::make_unique<asio::steady_timer>(*impl.acceptIo);
  try {
    const tcp::endpoint endpoint(impl.address, impl.requestedPort);
    impl.acceptor->open(endpoint.protocol());
    impl.acceptor->set_option(asio::socket_base::reuse_address(true));
    beast::error_code bindError;
    impl.acceptor->bind(endpoint, bindError);
    if (bindError == asio::error::address_in_use) {
      throw AddressInUse(endpoint.port(), "port " + std::to_string(endpoint.port()) + " is in use");
    }
    if (bindError) throw beast::system_error(bindError);
    impl.acceptor->listen(asio::socket_base::max_listen_connections);
    impl.boundPort = impl.acceptor->local_endpoint().port();
  } catch (...) {
    impl.acceptor.reset();
    impl.acceptPause.reset();
    impl.acceptIo.reset();
    impl.workers.clear();
    throw;
  }
  impl.activeTls = impl.tls;
  impl.nextPause = kFirstAcceptPause;
  impl.accept();
  std::vector<asio::io_context*> contexts{impl.acceptIo.get()};
  for (auto& worker : impl.workers) contexts.push_back(&worker->io);
  for (asio::io_context* io : contexts) {
    // Each context keeps running while it has nothing to do, until stop.
    impl.threads.emplace_back([io, owner = m_impl.get()] {
      auto idle = asio::make_work_guard(*io);
      t_workerOf = owner;
      SetThreadName(0xFFFFFFFF, "RestWorker");
      // A failure outside the request guard must not take a worker away from the pool.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& error) {
          LogFailure("Worker thread caught: ", error.what());
        } catch (...) {
          LogFailure("Worker thread caught: ", "unknown error");
        }
      }
    });
  }
}

void HttpListener::stop() {
  if (t_workerOf == m_impl.get()) throw std::logic_error("a listener cannot be stopped from its own worker thread");
  std::lock_guard<std::mutex> lock(m_impl->control);
  m_impl->stopLocked();
}

bool HttpListener::isListening() const {
  std::lock_guard<std::mutex> lock(m_impl->control);
  return !m_impl->workers.empty();
}

std::uint16_t HttpListener::port() const { return m_impl->boundPort; }

std::size_t HttpListener::connectionCount() const { return m_impl->connections.size(); }

}  // namespace Velmora::Rest
