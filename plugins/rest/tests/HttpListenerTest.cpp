#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TestClient.h"
#include "rest/HttpListener.h"
#include "rest/RestResponse.h"
#include "rest/SocketOwners.h"
#include "rest/WebServiceHandler.h"

namespace Velmora::Rest {
namespace {

using Testing::Fetch;
using Testing::Fetched;
using Testing::RawExchange;

// What the blocking resource shares with the test.
struct InFlight {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int running = 0;
};
InFlight g_inFlight;

// A service as the plug-in's services are built: a table of resources below "/Test".
class TestService final : public CWebServiceHandler {
 public:
  explicit TestService(const std::string& resourcePath) : CWebServiceHandler(resourcePath) {
    servicePath += "/Test";
    handlerTable = kTable;
  }

 private:
  static void Echo(const HttpRequest& request, HttpConnection& connection) {
    auto value = std::make_shared<std::string>(getQueryValue(request, "v"));
    sendJsonResponse(request, connection, std::make_shared<CRestResponse<std::string>>(kTypeString, value, "Echo"));
  }
  static void Throw(const HttpRequest&, HttpConnection&) { throw std::runtime_error("handler failed"); }
  // Holds its worker thread for a moment, so that a stop finds it running.
  static void Block(const HttpRequest& request, HttpConnection& connection) {
    {
      std::unique_lock<std::mutex> lock(g_inFlight.mutex);
      ++g_inFlight.entered;
      ++g_inFlight.running;
      g_inFlight.changed.notify_all();
      g_inFlight.changed.wait_for(lock, std::chrono::milliseconds(200));
      --g_inFlight.running;
    }
    Echo(request, connection);
  }

  static const HandlerTableEntry kTable[];
};

const HandlerTableEntry TestService::kTable[] = {
    {"Echo", &TestService::Echo},
    {"Throw", &TestService::Throw},
    {"Block", &TestService::Block},
    {"", nullptr},
};

class HttpListenerTest : public ::testing::Test {
 protected:
  void Start(HttpListenerOptions options = {}) {
    listener = std::make_unique<HttpListener>(options);
    listener->setEndpoint("127.0.0.1", 0);
    service.addHandlerToServer(*listener);
    listener->start();
    ASSERT_NE(listener->port(), 0);
  }

  std::string Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(listener->port()) + pathAndQuery;
  }

  std::string Raw(const std::string& request) const { return RawExchange(listener->port(), request).data; }

  void ExpectStillServing() {
    const Fetched echo = Fetch(Url("/Trillo/Test/Echo?v=alive"));
    EXPECT_EQ(echo.status, 200);
    EXPECT_NE(echo.body.find("\"Result\":\"alive\""), std::string::npos) << echo.body;
  }

  TestService service{"/Trillo"};
  std::unique_ptr<HttpListener> listener;
};

TEST_F(HttpListenerTest, ServesRegisteredResourcesAndNotFound) {
  Start();
  const Fetched echo = Fetch(Url("/Trillo/Test/Echo?v=caf%C3%A9+au+lait&v=second"));
  EXPECT_EQ(echo.code, CURLE_OK);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(echo.body,
            "{\"Description\":\"Echo\",\"Result\":\"caf\xC3\xA9 au lait\",\"Type\":8,\"Type_Name\":\"String\","
            "\"isError\":false}\n");

  EXPECT_EQ(Fetch(Url("/Trillo/Test/Echo/extra/segments?v=x")).status, 200);
  for (const char* path : {"/Trillo/NoSuchService", "/Trillo/Test/EchoX", "/Trillo/Test", "/"}) {
    const Fetched missing = Fetch(Url(path));
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "Not found.") << path;
    EXPECT_EQ(missing.contentType, "text/html; charset=utf-8") << path;
  }
}

TEST_F(HttpListenerTest, EveryReplyClosesTheConnection) {
  Start();
  for (const char* target : {"/Trillo/Test/Echo?v=1", "/nothing", "/Trillo/Test/Throw"}) {
    const auto reply = RawExchange(listener->port(), std::string("GET ") + target +
                                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(reply.closed) << target;
    if (std::string(target) == "/Trillo/Test/Throw") {
      EXPECT_EQ(reply.data, "") << "a failed handler sends no reply";
    } else {
      EXPECT_NE(reply.data.find("Connection: close\r\n"), std::string::npos) << reply.data;
    }
  }
  ExpectStillServing();
}

TEST_F(HttpListenerTest, FormBodyIsMergedAfterTheQuery) {
  Start();
  const Fetched posted = Fetch(Url("/Trillo/Test/Echo?other=1"), [](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "v=from+the%20form");  // sent as a form body
  });
  EXPECT_EQ(posted.status, 200);
  EXPECT_NE(posted.body.find("\"Result\":\"from the form\""), std::string::npos) << posted.body;

  const Fetched queryFirst = Fetch(Url("/Trillo/Test/Echo?v=query"), [](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "v=form");
  });
  EXPECT_NE(queryFirst.body.find("\"Result\":\"query\""), std::string::npos) << queryFirst.body;
}

TEST_F(HttpListenerTest, JsonpWrapsOnlySafeCallbacks) {
  Start();
  const std::string plain = Fetch(Url("/Trillo/Test/Echo?v=1")).body;
  const struct {
    const char* query;
    std::string body;
  } cases[] = {
      {"&callback=cb", "cb(" + plain + ")"},
      {"&callback=my%5Fcb", "my_cb(" + plain + ")"},  // decoded before use
      {"&callback=jQuery.cb_1", "jQuery.cb_1(" + plain + ")"},
      {"&callback=", plain},
      {"&callback=alert(1)%3Bcb", plain},
      {"&callback=a+b", plain},
      {"&callback=%3Cscript%3E", plain},
  };
  for (const auto& c : cases) {
    const Fetched reply = Fetch(Url(std::string("/Trillo/Test/Echo?v=1") + c.query));
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  EXPECT_EQ(plain.back(), '\n');
}

TEST_F(HttpListenerTest, HostMustNameTheLoopbackInterface) {
  Start();
  const std::string port = std::to_string(listener->port());
  const struct {
    std::string host;
    long status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"localhost", 200},  {"[::1]:" + port, 200},
      {"evil.example", 403},      {"evil.example:" + port, 403}, {"127.0.0.1.evil.example", 403},
      {"192.168.1.2:" + port, 403},
  };
  for (const auto& c : cases) {
    const Fetched reply = Fetch(Url("/Trillo/Test/Echo?v=1"), {}, {"Host: " + c.host});
    EXPECT_EQ(reply.status, c.status) << c.host;
  }
  // The not-found reply is refused too: a foreign page learns nothing.
  EXPECT_NE(Raw("GET /nothing HTTP/1.1\r\nHost: evil.example\r\n\r\n").find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(Raw("GET /Trillo/Test/Echo HTTP/1.0\r\n\r\n").find(" 403 "), std::string::npos);  // no Host at all
}

TEST_F(HttpListenerTest, MalformedRequestsGetClearErrorsAndServiceGoesOn) {
  HttpListenerOptions options;
  options.headerLimit = 4096;
  options.bodyLimit = 1024;
  Start(options);
  const std::string bigHeader = "GET /Trillo/Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(6000, 'a') +
                                "\r\n\r\n";
  const struct {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {bigHeader, "HTTP/1.1 431 "},
      {"GET /Trillo/Test/Echo?v=" + std::string(5000, 'b') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /Trillo/Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /Trillo/Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"GET /Trillo/Test/Echo?v=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /Trillo/Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 4\r\n\r\nv=%4",
       "HTTP/1.1 400 "},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    const auto reply = RawExchange(listener->port(), c.request);
    EXPECT_EQ(reply.data.compare(0, std::string(c.statusLine).size(), c.statusLine), 0)
        << c.request.substr(0, 60) << "\n=> " << reply.data.substr(0, 80);
    EXPECT_TRUE(reply.closed);
  }
  // A body within the limit is served, also when the client waits for "100 Continue".
  const std::string body = "v=ok&pad=" + std::string(900, 'p');
  const Fetched withinLimit = Fetch(
      Url("/Trillo/Test/Echo"), [&body](CURL* curl) { curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str()); },
      {"Expect: 100-continue"});
  EXPECT_EQ(withinLimit.status, 200);
  EXPECT_NE(withinLimit.body.find("\"Result\":\"ok\""), std::string::npos);
  ExpectStillServing();
}

TEST_F(HttpListenerTest, SlowClientIsDisconnected) {
  HttpListenerOptions options;
  options.readTimeout = std::chrono::milliseconds(150);
  Start(options);
  // Half a request, then silence: the server gives up and closes without a reply.
  const auto partial = RawExchange(listener->port(), "GET /Trillo/Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(partial.closed);
  EXPECT_EQ(partial.data, "");
  const auto silent = RawExchange(listener->port(), "");
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(silent.data, "");
  ExpectStillServing();
}

TEST_F(HttpListenerTest, StopWithRequestsInFlight) {
  Start();
  {
    std::lock_guard<std::mutex> lock(g_inFlight.mutex);
    g_inFlight.entered = 0;
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([url = Url("/Trillo/Test/Block?v=" + std::to_string(i))] { Fetch(url); });
  }
  // Clients that have sent only part of their request are pending too.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([port = listener->port()] { RawExchange(port, "GET /Trillo/Test/Echo HTTP/1.1\r\nHo"); });
  }
  {
    std::unique_lock<std::mutex> lock(g_inFlight.mutex);
    ASSERT_TRUE(g_inFlight.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_inFlight.entered > 0; }));
  }
  listener->stop();
  {
    std::lock_guard<std::mutex> lock(g_inFlight.mutex);
    EXPECT_EQ(g_inFlight.running, 0) << "a handler still runs after stop returned";
  }
  EXPECT_FALSE(listener->isListening());
  EXPECT_EQ(listener->port(), 0);
  for (auto& client : clients) client.join();

  // The same listener starts again and serves.
  listener->start();
  ExpectStillServing();
  listener->stop();
  listener->stop();  // stopping twice is harmless
}

TEST_F(HttpListenerTest, ClearRemovesResources) {
  Start();
  listener->clear();
  EXPECT_FALSE(listener->isListening());
  listener->start();
  EXPECT_EQ(Fetch(Url("/Trillo/Test/Echo")).status, 404);
}

TEST_F(HttpListenerTest, StopFromAHandlerIsRefused) {
  Start();
  std::atomic<bool> refused{false};
  listener->addResource("/stop", [this, &refused](const HttpRequest& request, HttpConnection& connection) {
    try {
      listener->stop();
    } catch (const std::logic_error&) {
      refused = true;
    }
    CWebServiceHandler::sendResponse(request, connection, "{}\n");
  });
  EXPECT_EQ(Fetch(Url("/stop")).status, 200);
  EXPECT_TRUE(refused);
  ExpectStillServing();
}

TEST_F(HttpListenerTest, OnlyLoopbackEndpoints) {
  Start();
  const std::string refused[] = {"0.0.0.0",          "192.168.1.10", "::", "localhost", "not an address",
                                 "::ffff:127.0.0.1", std::string("127.0.0.1\0junk", 14)};
  for (const std::string& address : refused) {
    EXPECT_THROW(listener->setEndpoint(address, 0), std::invalid_argument) << address;
  }
  // The refused settings changed nothing: a restart comes back on loopback.
  listener->start();
  EXPECT_TRUE(listener->isListening());
  ExpectStillServing();
  EXPECT_NO_THROW(listener->setEndpoint("::1", 0));
  EXPECT_NO_THROW(listener->setEndpoint("127.0.0.5", 0));
}

TEST_F(HttpListenerTest, BusyPortFailsToStart) {
  Start();
  HttpListener second;
  second.setEndpoint("127.0.0.1", listener->port());
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_FALSE(second.isListening());
  ExpectStillServing();
}

// A loopback connection to `port` that sends nothing; -1 when it cannot be made.
int IdleConnection(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

TEST_F(HttpListenerTest, HeldConnectionsMakeRoomForClientsThatAskSomething) {
  HttpListenerOptions options;
  options.maxConnections = 16;
  options.maxConnectionsPerPeer = 12;
  Start(options);
  // Far more connections than the limit, all silent, all held open by the client.
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    const int fd = IdleConnection(listener->port());
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  // Every legitimate client is answered while the flood stays connected.
  for (int i = 0; i < 20; ++i) ExpectStillServing();
  EXPECT_LE(listener->connectionCount(), 12u);
  // The server closed the idle ones that made room: most of the flood reads its end.
  int closedByServer = 0;
  for (const int fd : held) {
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) ++closedByServer;
    close(fd);
  }
  EXPECT_GE(closedByServer, 300 - 16);
}

TEST_F(HttpListenerTest, LimitsFollowTheDescriptorLimit) {
  const HttpListenerOptions defaults;
  EXPECT_EQ(ConnectionLimit(defaults, 1024), 256u);
  EXPECT_EQ(PeerConnectionLimit(defaults, 1024), 192u);
  EXPECT_EQ(ConnectionLimit(defaults, 1 << 20), 512u);
  EXPECT_EQ(ConnectionLimit(defaults, 16), 8u);
  HttpListenerOptions chosen;
  chosen.maxConnections = 40;
  chosen.maxConnectionsPerPeer = 10;
  EXPECT_EQ(ConnectionLimit(chosen, 1024), 40u);
  EXPECT_EQ(PeerConnectionLimit(chosen, 1024), 10u);
}

TEST_F(HttpListenerTest, TheKernelNamesThePeerOfALoopbackConnection) {
  Start();
  const int fd = IdleConnection(listener->port());
  ASSERT_GE(fd, 0);
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  length = sizeof peer;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  // Seen from the server, this socket is the peer and the server's address the local end.
  const std::optional<uid_t> owner = TcpPeerUid(peer, local);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, geteuid());
  EXPECT_EQ(TcpListenerUid(AF_INET, listener->port()), std::optional<uid_t>(geteuid()));
  close(fd);
  EXPECT_FALSE(TcpListenerUid(AF_INET, 1).has_value());
  EXPECT_TRUE(IsTrustedPeerUser(geteuid()));
  EXPECT_TRUE(IsTrustedPeerUser(0));
  EXPECT_EQ(DescribeUser(0), "user 0 (root)");
}

TEST_F(HttpListenerTest, AnotherUsersClientIsRefusedWith403) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  Start();
  const std::uint16_t port = listener->port();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the child of a threaded process.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = IdleConnection(port);
    if (fd < 0) _exit(11);
    const char request[] = "GET /Trillo/Test/Echo?v=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) _exit(12);
    char reply[64] = {};
    std::size_t got = 0;
    while (got < sizeof reply - 1) {
      const ssize_t n = recv(fd, reply + got, sizeof reply - 1 - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    _exit(std::strncmp(reply, "HTTP/1.1 403 Forbidden", 22) == 0 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The service's own user is served as before.
  ExpectStillServing();
}

}  // namespace
}  // namespace Velmora::Rest
