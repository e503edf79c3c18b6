// How fast the REST service answers event polls: concurrent clients poll the Events resource of
// their own device sessions, each request on a new connection (as web clients do: every reply
// closes its connection), while the simulated headset keeps producing events. The same load then
// goes to the best plain Boost.Beast server of the service's thread count that answers a fixed
// JSON text (one io_context, thread and acceptor per thread on one SO_REUSEPORT port, so that no
// thread waits for another), in the same run, so that the service is measured against what the
// network layer alone costs on this machine.
//
//   rest_events_bench [--clients N] [--seconds S] [--rounds R] [--event-interval-us U]
//
// Rounds alternate between the two servers, first with one client alone, then with N. Reported
// per round and as the median and range over the rounds: requests per second and the median and
// 99th-percentile latency (connect to the server's close), and the service's share of the bare
// server's rate. The goals (on the medians): with one client, a median latency within 1.5 times
// the bare server's; with N, at least the bare server's rate and a 99th percentile under 5 ms.
// The exit status is 1 when a goal is missed or a request failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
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
#include <tuple>
#include <utility>
#include <vector>

#include "platform/BenchSpread.h"
#include "platform/Text.h"
#include "rest/HttpListener.h"
#include "rest/LocalCertificate.h"
#include "rest/PluginInterface.h"
#include "trillo/Exports.h"
#include "trillo_sim/Control.h"

namespace {

using Velmora::Platform::Spread;
using Velmora::Platform::SpreadOf;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr double kGoalShare = 1.0;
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

// The service's listener threads (HttpListener's default), and so the bare server's.
constexpr unsigned kServerThreads = Velmora::Rest::HttpListenerOptions{}.threadCount;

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
  explicit BareServer(unsigned threads) {
    std::uint16_t port = 0;
    for (unsigned i = 0; i < threads; ++i) {
      auto lane = std::make_unique<Lane>();
      const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
      lane->acceptor.open(endpoint.protocol());
      lane->acceptor.set_option(asio::socket_base::reuse_address(true));
      lane->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
      lane->acceptor.bind(endpoint);
      lane->acceptor.listen(asio::socket_base::max_listen_connections);
      port = lane->acceptor.local_endpoint().port();
      m_lanes.push_back(std::move(lane));
    }
    m_port = port;
    for (auto& lane : m_lanes) {
      accept(*lane);
      Lane* raw = lane.get();
      m_threads.emplace_back([raw] { raw->io.run(); });
    }
  }
  ~BareServer() {
    for (auto& lane : m_lanes) lane->io.stop();
    for (auto& thread : m_threads) thread.join();
  }

  std::uint16_t port() const { return m_port; }

 private:
  // One thread's own context and acceptor: the kernel spreads the connections over them.
  struct Lane {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
  };

  void accept(Lane& lane) {
    lane.acceptor.async_accept(lane.io, [this, &lane](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<BareConnection>(std::move(socket))->run();
      if (lane.acceptor.is_open()) accept(lane);
    });
  }

  std::vector<std::unique_ptr<Lane>> m_lanes;
  std::vector<std::thread> m_threads;
  std::uint16_t m_port = 0;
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
  BareServer bare(kServerThreads);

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
  std::vector<Result> singleService(options.rounds), singleReference(options.rounds);
  std::vector<Result> service(options.rounds), reference(options.rounds);
  for (int round = 0; round < options.rounds; ++round) {
    singleReference[round] = Load(bare.port(), single, options.seconds);
    singleService[round] = Load(servicePort, single, options.seconds);
  }
  for (int round = 0; round < options.rounds; ++round) {
    reference[round] = Load(bare.port(), polls, options.seconds);
    service[round] = Load(servicePort, polls, options.seconds);
  }
  stopEvents = true;
  feeder.join();
  plugin.exit();
  delete CPluginInterface::Detach();
  ShutDownTrilloRuntime();

  std::printf("%d rounds of %.1f s per case, interleaved; a headset event every %d us; %u server threads\n", options.rounds,
              options.seconds, options.eventIntervalUs, kServerThreads);
  std::printf("%-38s %26s %26s %26s %7s\n", "median [min..max] over the rounds", "requests/s", "p50 ms", "p99 ms", "failed");
  const auto row = [](const std::string& label, std::vector<Result>& rounds) {
    std::vector<double> rates, p50s, p99s;
    long failures = 0;
    for (auto& round : rounds) {
      rates.push_back(round.rate());
      p50s.push_back(round.percentileMs(0.5));
      p99s.push_back(round.percentileMs(0.99));
      failures += round.failures;
    }
    const Spread rate = SpreadOf(rates), p50 = SpreadOf(p50s), p99 = SpreadOf(p99s);
    std::printf("%-38s %8.0f [%7.0f..%7.0f] %8.3f [%6.3f..%6.3f] %8.3f [%6.3f..%6.3f] %7ld\n", label.c_str(), rate.median, rate.low,
                rate.high, p50.median, p50.low, p50.high, p99.median, p99.low, p99.high, failures);
    return std::make_tuple(rate, p50, p99, failures);
  };
  const auto [singleBareRate, singleBareP50, singleBareP99, singleBareFailures] = row("1 client: bare Beast, fixed JSON", singleReference);
  const auto [singleRate, singleP50, singleP99, singleFailures] = row("1 client: REST service, Events poll", singleService);
  const double ratio = singleBareP50.median > 0 ? singleP50.median / singleBareP50.median : 0;
  const bool singleMet = ratio > 0 && ratio <= kGoalSingleP50Ratio;
  std::printf("one client: p50 %.2f times the bare server's (goal at most %.1f): %s\n", ratio, kGoalSingleP50Ratio,
              singleMet ? "GOAL MET" : "GOAL MISSED");

  const auto [bareRate, bareP50, bareP99, bareFailures] =
      row(std::to_string(options.clients) + " clients: bare Beast, fixed JSON", reference);
  const auto [rate, p50, p99, failures] = row(std::to_string(options.clients) + " clients: REST service, Events poll", service);
  const double share = bareRate.median > 0 ? rate.median / bareRate.median : 0;
  const bool met = share >= kGoalShare && p99.median < kGoalP99Ms;
  std::printf("%d clients: share of the bare rate %.2f (goal at least %.1f), p99 %.3f ms (goal under %.0f ms): %s\n", options.clients,
              share, kGoalShare, p99.median, kGoalP99Ms, met ? "GOAL MET" : "GOAL MISSED");
  if (failures != 0 || singleFailures != 0) std::printf("requests to the service failed\n");
  return singleMet && met && failures == 0 && singleFailures == 0;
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
    } else if (name == "--rounds" && value >= 3) {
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
