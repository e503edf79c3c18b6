// The only translation unit that sees the network library: it is slow to compile, so the rest
// of the service reaches it through HttpListener.h alone.
#include "rest/HttpListener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/Log.h"
#include "rest/RequestDispatcher.h"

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

void LogFailure(const char* what, const std::string& detail) {
  std::ostringstream line;
  line << what << detail;
  LogStreamError(line, kFunction, kLogExtra);
}

}  // namespace

struct HttpListener::Impl {
  explicit Impl(HttpListenerOptions listenerOptions) : options(listenerOptions) {
    if (options.threadCount == 0) options.threadCount = 1;
  }

  void accept();
  void stopLocked();

  HttpListenerOptions options;
  RequestDispatcher dispatcher;

  std::mutex control;  // start, stop and the settings below
  asio::ip::address address = asio::ip::make_address_v4("127.0.0.1");
  std::uint16_t requestedPort = 0;
  std::shared_ptr<ssl::context> tls;

  // While running; touched by the worker threads only through the accept loop.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ssl::context> activeTls;
  std::vector<std::thread> workers;
  std::atomic<std::uint16_t> boundPort{0};
};

namespace {

// One connection: read one request, hand it to the dispatcher, write the reply, close.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;

  Session(const HttpListenerOptions& options, const RequestDispatcher& dispatcher, tcp::socket socket,
          std::shared_ptr<ssl::context> tls)
      : m_options(options), m_dispatcher(dispatcher), m_tls(std::move(tls)), m_stream(MakeStream(std::move(socket), m_tls)) {}

  void run() {
    // One deadline for the handshake and the whole request: a client that trickles bytes
    // cannot hold the connection longer than this.
    beast::get_lowest_layer(m_stream).expires_after(m_options.readTimeout);
    if constexpr (kSecure) {
      m_stream.async_handshake(ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (ec) return self->close();
                                 self->readHeader();
                               });
    } else {
      readHeader();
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

  // Every reply closes the connection.
  void finish() {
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

  // Both belong to the listener, which destroys every connection before them.
  const HttpListenerOptions& m_options;
  const RequestDispatcher& m_dispatcher;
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

void HttpListener::Impl::accept() {
  acceptor->async_accept(asio::make_strand(*io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of spinning.
      LogFailure("Accepting a connection failed: ", ec.message());
      auto pause = std::make_shared<asio::steady_timer>(*io, std::chrono::milliseconds(50));
      pause->async_wait([this, pause](beast::error_code waitError) {
        if (!waitError) accept();
      });
      return;
    }
    try {
      if (activeTls) {
        std::make_shared<Session<SecureStream>>(options, dispatcher, std::move(socket), activeTls)->run();
      } else {
        std::make_shared<Session<PlainStream>>(options, dispatcher, std::move(socket), nullptr)->run();
      }
    } catch (const std::exception& error) {
      LogFailure("A connection could not be served: ", error.what());
    }
    accept();
  });
}

void HttpListener::Impl::stopLocked() {
  if (!io) return;
  io->stop();
  for (auto& worker : workers) worker.join();
  workers.clear();
  beast::error_code ignored;
  acceptor->close(ignored);
  acceptor.reset();
  // Connections still waiting for data go with their context.
  io.reset();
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

  impl.io = std::make_unique<asio::io_context>(static_cast<int>(impl.options.threadCount));
  impl.acceptor = std::make_unique<tcp::acceptor>(*impl.io);
  try {
    const tcp::endpoint endpoint(impl.address, impl.requestedPort);
    impl.acceptor->open(endpoint.protocol());
    impl.acceptor->set_option(asio::socket_base::reuse_address(true));
    impl.acceptor->bind(endpoint);
    impl.acceptor->listen(asio::socket_base::max_listen_connections);
    impl.boundPort = impl.acceptor->local_endpoint().port();
  } catch (...) {
    impl.acceptor.reset();
    impl.io.reset();
    throw;
  }
  impl.activeTls = impl.tls;
  impl.accept();
  asio::io_context* io = impl.io.get();
  for (unsigned i = 0; i < impl.options.threadCount; ++i) {
    impl.workers.emplace_back([io, owner = m_impl.get()] {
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
  return m_impl->io != nullptr;
}

std::uint16_t HttpListener::port() const { return m_impl->boundPort; }

}  // namespace Velmora::Rest
