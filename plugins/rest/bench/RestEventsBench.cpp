// How fast the REST service answers event polls: concurrent clients poll the Events resource of
// their own device sessions, each request on a new connection (as web clients do: every reply
// closes its connection), while the simulated headset keeps producing events. The same load then
// goes to a bare Boost.Beast server that answers a fixed JSON text, in the same run, so that the
// service is measured against what the network layer alone costs on this machine.
//
//   rest_events_bench [--clients N] [--seconds S] [--rounds R] [--event-interval-us U]
//
// Rounds alternate between the two servers, first with one client alone, then with N. Reported:
// requests per second and the median and 99th-percentile latency (connect to the server's close)
// of each, and the service's share of the bare server's rate. The goals: with one client, a
// median within 1.5 times the bare server's; with N, at least 0.6 of the bare rate and a 99th
// percentile under 5 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "rest/LocalCertificate.h"
#include "rest/PluginInterface.h"
#include "trillo/Exports.h"
#include "trillo_sim/Control.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr double kGoalShare = 0.6;
constexpr double kGoalP99Ms = 5.0;
constexpr double kGoalSingleP50Ratio = 1.5;
// What an empty poll answers: the bare server's fixed reply.
const char kFixedJson[] =
    "{\"Description\":\"Device Events\",\"Result\":\"\",\"Type\":6,\"Type_Name\":\"DeviceEventArray\","
    "\"isError\":false}\n";

struct Options {
  int clients = 8;
  double seconds = 2.0;
  int rounds = 3;
  int eventIntervalUs = 1000;
};

bool Fail(const std::string& what) {
  std::cerr << "rest_events_bench: " << what << "\n";
  return false;
}

// ---- the bare server: accept, read one request, write the fixed text, close ----

class BareConnection : public std::enable_shared_from_this<BareConnection> {
 public:
  explicit BareConnection(tcp::socket socket) : m_stream(std::move(socket)) {}

  void run() {
    http::async_read(m_stream, m_buffer, m_request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->reply();
    });
  }

 private:
  void reply() {
    m_response.result(http::status::ok);
    m_response.version(m_request.version());
    m_response.set(http::field::content_type, "application/json; charset=utf-8");
    m_response.keep_alive(false);
    m_response.body() = kFixedJson;
    m_response.prepare_payload();
    http::async_write(m_stream, m_response, [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  http::response<http::string_body> m_response;
};

class BareServer {
 public:
  explicit BareServer(unsigned threads) : m_io(static_cast<int>(threads)), m_acceptor(m_io) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(asio::socket_base::max_listen_connections);
    accept();
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
  }
  ~BareServer() {
    m_io.stop();
    for (auto& thread : m_threads) thread.join();
  }

  std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

 private:
  void accept() {
    m_acceptor.async_accept(asio::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<BareConnection>(std::move(socket))->run();
      if (m_acceptor.is_open()) accept();
    });
  }

  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::vector<std::thread> m_threads;
};

// ---- the load ----

// One request on a new connection; its latency in microseconds, or -1 when it failed.
double Exchange(std::uint16_t port, const std::string& request, std::string& reply) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  reply.clear();
  char buffer[8192];
  for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || reply.compare(0, 15, "HTTP/1.1 200 OK") != 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Result {
  std::vector<double> latencies;  // microseconds
  double seconds = 0;
  long failures = 0;

  void add(const Result& other) {
    latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
    seconds += other.seconds;
    failures += other.failures;
  }
  double rate() const { return seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0; }
  double percentileMs(double p) {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    const std::size_t index = std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()));
    return latencies[index] / 1000.0;
  }
};

// `clients` threads send their own request again and again for `seconds`.
Result Load(std::uint16_t port, const std::vector<std::string>& requests, double seconds) {
  std::vector<Result> perClient(requests.size());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string reply;
      while (!stop) {
        const double latency = Exchange(port, requests[i], reply);
        if (latency < 0) {
          ++perClient[i].failures;
        } else {
          perClient[i].latencies.push_back(latency);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  Result total;
  for (const auto& client : perClient) total.add(client);
  total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

std::string Request(const std::string& pathAndQuery) {
  return "GET " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

bool Run(const Options& options) {
  using Velmora::Rest::CPluginInterface;
  TrilloSim::Control& control = *TrilloSimControl();
  if (InitTrilloRuntime() != 0) return Fail("the runtime does not start");
  ISessionManager* sessionManager = nullptr;
  ISessionManagerInt* host = nullptr;
  if (getSessionManager(&sessionManager) != 0 || getSessionManagerInt(&host) != 0) return Fail("no runtime");
  if (!control.AttachDevice(TrilloSim::DeviceSpec{}).ok || !control.WaitForEvents(10000)) {
    return Fail("no simulated headset");
  }
  CPluginInterface& plugin = *CPluginInterface::getInstance();
  if (plugin.init(sessionManager, host) != 0) return Fail("the service does not start");

  // Every client polls a session of its own.
  std::vector<std::string> polls;
  for (int i = 0; i < options.clients; ++i) {
    const std::string id = Velmora::Platform::ToUtf8(plugin.internalAttach());
    if (id.empty()) return Fail("no device session");
    polls.push_back(Request("/Trillo/DeviceServices/Events?sess=" + id));
  }
  const std::uint16_t servicePort = plugin.listenerPort(kRestServiceHttp);
  BareServer bare(8);

  // The headset keeps the queues busy while the clients poll.
  std::atomic<bool> stopEvents{false};
  std::thread feeder([&] {
    while (!stopEvents && options.eventIntervalUs > 0) {
      control.PressButton("", TrilloSim::Button::VolumeUp);
      std::this_thread::sleep_for(std::chrono::microseconds(options.eventIntervalUs));
    }
  });

  std::string reply;
  if (Exchange(servicePort, polls[0], reply) < 0) return Fail("the service does not answer a poll: " + reply);
  Load(servicePort, polls, 0.3);  // warm-up
  Load(bare.port(), polls, 0.3);
  const std::vector<std::string> single(polls.begin(), polls.begin() + 1);
  Result singleService;
  Result singleReference;
  Result service;
  Result reference;
  for (int round = 0; round < options.rounds; ++round) {
    singleReference.add(Load(bare.port(), single, options.seconds));
    singleService.add(Load(servicePort, single, options.seconds));
  }
  for (int round = 0; round < options.rounds; ++round) {
    reference.add(Load(bare.port(), polls, options.seconds));
    service.add(Load(servicePort, polls, options.seconds));
  }
  stopEvents = true;
  feeder.join();
  plugin.exit();
  delete CPluginInterface::Detach();
  ShutDownTrilloRuntime();

  std::printf("%d rounds of %.1f s per case, a headset event every %d us\n", options.rounds, options.seconds,
              options.eventIntervalUs);
  std::printf("%-36s %12s %10s %10s %9s\n", "", "requests/s", "p50 ms", "p99 ms", "failed");
  const auto row = [](const char* label, Result& result) {
    std::printf("%-36s %12.0f %10.3f %10.3f %9ld\n", label, result.rate(), result.percentileMs(0.5), result.percentileMs(0.99),
                result.failures);
  };
  row("1 client: bare Beast, fixed JSON", singleReference);
  row("1 client: REST service, Events poll", singleService);
  const double ratio = singleReference.percentileMs(0.5) > 0 ? singleService.percentileMs(0.5) / singleReference.percentileMs(0.5) : 0;
  std::printf("one client: p50 %.2f times the bare server's (goal at most %.1f): %s\n", ratio, kGoalSingleP50Ratio,
              ratio > 0 && ratio <= kGoalSingleP50Ratio ? "GOAL MET" : "GOAL MISSED");

  const std::string bareLabel = std::to_string(options.clients) + " clients: bare Beast, fixed JSON";
  const std::string serviceLabel = std::to_string(options.clients) + " clients: REST service, Events poll";
  row(bareLabel.c_str(), reference);
  row(serviceLabel.c_str(), service);
  const double share = reference.rate() > 0 ? service.rate() / reference.rate() : 0;
  const double p99 = service.percentileMs(0.99);
  const bool met = share >= kGoalShare && p99 < kGoalP99Ms;
  std::printf("%d clients: share of the bare rate %.2f (goal %.1f), p99 %.3f ms (goal under %.0f ms): %s\n", options.clients,
              share, kGoalShare, p99, kGoalP99Ms, met ? "GOAL MET" : "GOAL MISSED");
  return service.failures == 0 && singleService.failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (name == "--clients" && value >= 1) {
      options.clients = static_cast<int>(value);
    } else if (name == "--seconds" && value > 0) {
      options.seconds = value;
    } else if (name == "--rounds" && value >= 1) {
      options.rounds = static_cast<int>(value);
    } else if (name == "--event-interval-us" && value >= 0) {
      options.eventIntervalUs = static_cast<int>(value);
    } else {
      std::cerr << "usage: rest_events_bench [--clients N] [--seconds S] [--rounds R] [--event-interval-us U]\n";
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::cerr << "usage: rest_events_bench [--clients N] [--seconds S] [--rounds R] [--event-interval-us U]\n";
    return 2;
  }

  // Every folder of the system, the certificate and the listeners move into a scratch folder.
  char pattern[] = "/tmp/vlm-rest-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string scratch = pattern;
  const std::pair<const char*, std::string> moved[] = {
      {"XDG_DATA_HOME", scratch + "/local"},
      {"VLM_COMMON_APPDATA", scratch + "/common"},
      {"VLM_RUN_DIR", scratch + "/run"},
      {"VLM_REGISTRY_ROOT", scratch + "/registry"},
      {Velmora::Rest::kCertificatePathVariable, scratch + "/keys/vlmlocalcert.pem"},
      {Velmora::Rest::kHttpPortVariable, "0"},
      {Velmora::Rest::kHttpsPortVariable, "0"}};
  for (const auto& [name, value] : moved) ::setenv(name, value.c_str(), 1);

  const bool ok = Run(options);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return ok ? 0 : 1;
}
