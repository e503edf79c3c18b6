// The HTTP adapter against the UC-One double (which also plays an HTTP proxy).
#include "webcommon/HttpAdapter.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include <stdlib.h>

#include "LogCapture.h"
#include "PacServer.h"
#include "webcommon/AutoProxy.h"
#include "webcommon/ProxyDiscovery.h"
#include "ucone/UcOneDouble.h"
#include "webcommon/SecretMask.h"

namespace {

using Velmora::HTTPRequest;
using Velmora::HTTPResponse;
using Velmora::Sdk::UcOneDouble;
using Velmora::Sdk::UcOneRequest;

constexpr int kGuardMs = 10000;

// With the defaults this is a normal user whose settings read well but name no proxy, so discovery
// goes on to automatic configuration. A test that sets systemAccount and machineList sends its
// requests through that list instead.
class NoProxies : public Velmora::Platform::IProxySettings {
 public:
  bool IsSystemAccount() override { return systemAccount; }
  bool MachineConfig(Velmora::Platform::ProxyConfig& out) override {
    out.proxyList = machineList;
    return !machineList.empty();
  }
  bool UserConfig(Velmora::Platform::ProxyConfig& out) override {
    out = {};
    return true;
  }
  bool systemAccount = false;
  std::string machineList;
};

// Gives three answers: online, offline, or, with answers set to false, unknown. In the last case
// out is left untouched, and the call is still counted in asked.
class FixedConnectivity : public Velmora::IConnectivityProbe {
 public:
  bool IsInternetAccessible(bool& out) override {
    ++asked;
    if (!answers) return false;
    out = accessible;
    return true;
  }
  bool answers = true;
  bool accessible = true;
  int asked = 0;
};

// The adapter gets pointers to m_connectivity and m_proxies, so both are declared before m_adapter
// and outlive it. Tests change these objects after construction to steer the next request.
class HttpAdapterTest : public ::testing::Test {
 protected:
  HttpAdapterTest() {
    Velmora::HTTPAdapterOptions options;
    // A short limit, so that the tests with a silent peer end quickly; the same number appears in
    // the expected log text.
    options.timings.stallTimeoutMs = 300;
    options.connectivity = &m_connectivity;
    options.proxies = &m_proxies;
    m_adapter = std::make_unique<Velmora::CurlHTTPAdapter>(options);
    // Must be set before Connect, so that the session opened there has the id that Command uses by
    // default.
    m_double.SetNextSessionId("s3cr3t-session");
    Connect();
    // Forgets the connect exchange, so the counts of requests and log lines in each test start at
    // zero.
    m_double.ClearRequests();
    m_log.Clear();
  }
  // The secrets are process-wide; left in place, they could mask text in the log of a later test.
  ~HttpAdapterTest() override { Velmora::ClearSecrets(); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_double.Port()); }
  // With wait set to false the request is fire-and-forget, and a time-out then counts as success.
  HTTPResponse Send(const HTTPRequest& request, bool wait = true) {
    HTTPResponse response;
    m_adapter->SendRequest(response, request, wait);
    return response;
  }
  HTTPResponse Connect() {
    HTTPRequest request;
    request.method = Velmora::MethodPost;
    request.url = Base() + "/connect";
    request.body = "{\"uuid\":\"app-secret-0001\"}\n";
    request.logResponseBody = true;
    return Send(request);
  }
  // A session id other than the one set in the constructor makes the double answer 401.
  HTTPRequest Command(const std::string& command, const std::string& session = "s3cr3t-session") {
    HTTPRequest request;
    request.url = Base() + "/api?session_id=" + session + "&cmd=" + command;
    request.logResponseBody = true;
    return request;
  }

  LogCapture m_log;
  FixedConnectivity m_connectivity;
  NoProxies m_proxies;
  UcOneDouble m_double;
  std::unique_ptr<Velmora::CurlHTTPAdapter> m_adapter;
};

// Covers 200 with a body, 204, and 401, where the code and the error body still reach the caller
// of a failed request. Status 201 is checked in the table of SuccessDependsOnTheCodesAndOnWaiting.
TEST_F(HttpAdapterTest, SuccessIsTheStatus200201Or204AndEverythingElseFails) {
  HTTPResponse response = Send(Command("RequestUCVersion"));
  EXPECT_EQ(response.status, Velmora::RequestSuccess);
  EXPECT_EQ(response.httpCode, 200);
  EXPECT_EQ(response.curlCode, 0);
  EXPECT_EQ(response.body, "{\"version\":\"22.9.3\"}");
  EXPECT_EQ(response.url, Command("RequestUCVersion").url);

  response = Send(Command("CallAnswer"));
  EXPECT_EQ(response.status, Velmora::RequestSuccess);
  EXPECT_EQ(response.httpCode, 204);

  response = Send(Command("CallAnswer", "unknown"));
  EXPECT_EQ(response.status, Velmora::RequestFailed);
  EXPECT_EQ(response.httpCode, 401);
  EXPECT_EQ(response.body, "{\"error\":\"unknown session\"}");

  // The same adapter sends a POST after GETs: nothing of an earlier request carries over.
  const auto requests = m_double.Requests();
  // Three requests and not four, because the fixture has cleared its own connect.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.at("accept"), "application/json");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.headers.at("charsets"), "utf-8");
    EXPECT_FALSE(request.viaProxy);
  }
  // The command is only a starting point; the URL and the method are replaced below.
  HTTPRequest post = Command("x");
  post.url = Base() + "/connect";
  post.method = Velmora::MethodPost;
  post.body = "{}";
  post.headers = {"Access-Control-Request-Method: POST"};
  post.compression = 1;
  EXPECT_EQ(Send(post).status, Velmora::RequestSuccess);
  const UcOneRequest sent = m_double.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.headers.at("access-control-request-method"), "POST");
  EXPECT_EQ(sent.headers.at("content-encoding"), "gzip");
  // A GET after the POST must show neither the POST method nor its content-encoding header,
  // although the adapter is the same.
  EXPECT_EQ(Send(Command("CallHangup")).status, Velmora::RequestSuccess);
  EXPECT_EQ(m_double.Requests().back().method, "GET");
  EXPECT_EQ(m_double.Requests().back().headers.count("content-encoding"), 0u);
}

TEST_F(HttpAdapterTest, AFailedProxyIsFollowedByTheNextAndAWorkingOneEndsTheList) {
  // Only a host that is not this machine goes through proxies; the double plays the second proxy.
  m_proxies.systemAccount = true;
  // Port 1 is expected to refuse the connection, the double answers as the second proxy, and the
  // third entry must not be tried once the second has worked.
  m_proxies.machineList = "127.0.0.1:1;127.0.0.1:" + std::to_string(m_double.Port()) + ";127.0.0.1:2";
  HTTPRequest request = Command("CallHangup");
  // The host belongs to a block reserved for documentation, so a success can only have come
  // through the proxy.
  request.url = "http://192.0.2.10:5505/api?session_id=s3cr3t-session&cmd=CallHangup";
  const HTTPResponse response = Send(request);
  EXPECT_EQ(response.status, Velmora::RequestSuccess);
  EXPECT_EQ(response.httpCode, 204);
  ASSERT_EQ(m_double.Requests().size(), 1u);
  EXPECT_TRUE(m_double.Requests()[0].viaProxy);
  // One failure and one response: the refused first proxy is logged, and an attempt at the third
  // entry would have added another failure.
  EXPECT_EQ(m_log.Count("Http request failed"), 1u) << m_log.Joined();
  EXPECT_EQ(m_log.Count("Response from the server"), 1u);

  // A refusal from the UC-One side through every proxy: the codes of the last attempt.
  m_proxies.machineList = "127.0.0.1:" + std::to_string(m_double.Port()) + ";127.0.0.1:" + std::to_string(m_double.Port());
  request.url = "http://192.0.2.10:5505/api?session_id=nobody&cmd=CallHangup";
  const HTTPResponse refused = Send(request);
  EXPECT_EQ(refused.status, Velmora::RequestFailed);
  EXPECT_EQ(refused.httpCode, 401);
  // One request from the first part and two from this one, since a 401 through the first entry is
  // followed by a try through the second.
  EXPECT_EQ(m_double.Requests().size(), 3u);
}

TEST_F(HttpAdapterTest, WhenTheSystemCannotSayWhetherItIsOnlineAFailedProxyIsFollowedByTheNext) {
  // The probe now gives no answer, which must not be taken for being offline.
  m_connectivity.answers = false;
  m_proxies.systemAccount = true;
  m_proxies.machineList = "127.0.0.1:1;127.0.0.1:" + std::to_string(m_double.Port());
  HTTPRequest request = Command("CallHangup");
  request.url = "http://192.0.2.10:5505/api?session_id=s3cr3t-session&cmd=CallHangup";
  const HTTPResponse response = Send(request);
  EXPECT_EQ(response.status, Velmora::RequestSuccess);
  ASSERT_EQ(m_double.Requests().size(), 1u);
  EXPECT_TRUE(m_double.Requests()[0].viaProxy);
  // Once the system says it is offline, nothing is tried.
  m_connectivity.answers = true;
  m_connectivity.accessible = false;
  EXPECT_EQ(Send(request).status, Velmora::NoInternet);
  // Still the one request from before: the offline answer stopped the second Send before it
  // reached a proxy.
  EXPECT_EQ(m_double.Requests().size(), 1u);
}

TEST_F(HttpAdapterTest, AProxyAutoConfigurationScriptChoosesTheProxiesInItsOrder) {
  const std::string proxy = "127.0.0.1:" + std::to_string(m_double.Port());
  // The second branch is a trap: if the session id in the query reached the script, the answer
  // would be the proxy on port 9 and the expected list below would not match. Other URLs get a
  // refusing proxy, then the double, then a direct connection.
  PacServer pac("function FindProxyForURL(url, host) {\n"
                "  if (host == \"direct.example\") return \"DIRECT\";\n"
                "  if (url.indexOf(\"s3cr3t\") >= 0) return \"PROXY 127.0.0.1:9\";\n"
                "  return \"PROXY 127.0.0.1:1; PROXY " + proxy + "; DIRECT\";\n"
                "}\n");
  // Without a running script server the rest of the test means nothing, so it stops here, before
  // the environment is changed.
  ASSERT_NE(pac.Port(), 0);
  ::setenv("http_proxy", pac.Url().c_str(), 1);
  using Proxies = std::vector<std::string>;
  // The environment's "pac+" value is no proxy of its own: the script decides, and it sees no
  // path or query.
  EXPECT_EQ(Velmora::FileTransferUtils::getProxyForURL("http://192.0.2.10:5505/api?session_id=s3cr3t-session", m_proxies),
            (Proxies{"http://127.0.0.1:1", "http://" + proxy, ""}));
  // Only a lower bound, so the test does not depend on how often the script is fetched.
  EXPECT_GE(pac.Served(), 1);
  // Here the script itself answers DIRECT, which arrives as one empty string. The loopback case
  // below has the same result, but from discovery, which adds the empty string when it has found
  // no proxy.
  EXPECT_EQ(Velmora::FileTransferUtils::getProxyForURL("http://direct.example/x", m_proxies), Proxies{""});
  // Loopback never asks the script.
  EXPECT_EQ(Velmora::FileTransferUtils::getProxyForURL("http://127.0.0.1:7/x", m_proxies), Proxies{""});
  // The last entry of the list is empty and is logged as DIRECT.
  EXPECT_TRUE(m_log.Contains("Found automatic proxy configuration for host 192.0.2.10: http://127.0.0.1:1;http://" + proxy + ";DIRECT"))
      << m_log.Joined();

  // The adapter goes through the script's list: the first proxy refuses, the second carries it.
  m_connectivity.answers = false;
  HTTPRequest request = Command("CallHangup");
  request.url = "http://192.0.2.10:5505/api?session_id=s3cr3t-session&cmd=CallHangup";
  // The response is only stored here. The variable is removed before the first ASSERT that could
  // leave the test early, or later tests would still see the script.
  const HTTPResponse response = Send(request);
  ::unsetenv("http_proxy");
  EXPECT_EQ(response.status, Velmora::RequestSuccess);
  ASSERT_EQ(m_double.Requests().size(), 1u);
  EXPECT_TRUE(m_double.Requests()[0].viaProxy);
  // User data, path, query and fragment are dropped while scheme, host and port stay, which is why
  // the script above does not see the session id.
  EXPECT_EQ(Velmora::UrlForDiscovery("https://user:pw@host.example:8443/a?b#c"), "https://host.example:8443/");
}

TEST_F(HttpAdapterTest, NoInternetHoldsBackRemoteRequestsButNeverLoopbackOnes) {
  m_connectivity.accessible = false;
  HTTPRequest remote = Command("CallAnswer");
  remote.url = "http://192.0.2.10:5505/api";
  const HTTPResponse response = Send(remote);
  EXPECT_EQ(response.status, Velmora::NoInternet);
  // The URL stays empty because the request was held back; a request that is sent reports its URL,
  // as the first test shows.
  EXPECT_EQ(response.url, "");
  EXPECT_TRUE(m_log.Contains("2 CurlHTTPAdapter::SendRequest Internet is not accessible (while attempting to request for url: "
                             "http://192.0.2.10:5505/api)."));
  // Reset after the remote request, so the zero below proves that a loopback request does not ask
  // the probe at all.
  m_connectivity.asked = 0;
  EXPECT_EQ(Send(Command("CallAnswer")).status, Velmora::RequestSuccess);
  EXPECT_EQ(m_connectivity.asked, 0);
  // This is the loopback request; the remote one did not reach the double.
  EXPECT_EQ(m_double.Requests().size(), 1u);

  // A failed transfer to another host, where the system cannot say whether it is online: the
  // failure is the transfer's, not a missing internet.
  m_connectivity.answers = false;
  m_proxies.systemAccount = true;
  // The only proxy refuses the connection, so the transfer itself fails.
  m_proxies.machineList = "127.0.0.1:1";
  EXPECT_EQ(Send(remote).status, Velmora::RequestFailed);
  // The same failure to the local machine is an ordinary failure, logged with libcurl's reason.
  HTTPRequest closedPort = Command("CallAnswer");
  closedPort.url = "http://127.0.0.1:1/api";
  const HTTPResponse failed = Send(closedPort);
  EXPECT_EQ(failed.status, Velmora::RequestFailed);
  // Code 7 is libcurl's CURLE_COULDNT_CONNECT.
  EXPECT_EQ(failed.curlCode, 7);
  EXPECT_TRUE(m_log.Contains("curl code = 7, Couldn't connect to server(")) << m_log.Joined();
}

// Uses an adapter of its own, because the fixture's stall limit of 300 ms would end the second
// request, whose answer takes 600 ms.
TEST_F(HttpAdapterTest, AFireAndForgetRequestEndsAfterItsTimeOutAsASuccessAndLeavesNoTimeOutBehind) {
  Velmora::HTTPAdapterOptions options;
  options.timings.fireAndForgetTimeoutMs = 200;
  options.proxies = &m_proxies;
  Velmora::CurlHTTPAdapter adapter(options);
  m_double.SetApiSilent(true);
  HTTPResponse fired;
  adapter.SendRequest(fired, Command("CallAnswer"), false);
  EXPECT_EQ(fired.status, Velmora::RequestSuccess);
  // Code 28 is libcurl's time-out. It counts as success here only because the caller did not wait
  // for an answer.
  EXPECT_EQ(fired.curlCode, 28);
  m_double.SetApiSilent(false);
  // If the 200 ms limit of the first request were still set, this one would end with code 28
  // instead of 204.
  m_double.SetApiDelayMs(600);  // longer than the fire-and-forget limit
  HTTPResponse waited;
  adapter.SendRequest(waited, Command("CallAnswer"), true);
  EXPECT_EQ(waited.status, Velmora::RequestSuccess);
  EXPECT_EQ(waited.httpCode, 204);
}

// The counterpart of the fire-and-forget test: the same code 28 is a failure when the caller
// waits.
TEST_F(HttpAdapterTest, ASilentPeerEndsTheRequestAsAFailure) {
  m_double.SetApiSilent(true);
  const HTTPResponse response = Send(Command("CallAnswer"));
  EXPECT_EQ(response.status, Velmora::RequestFailed);
  EXPECT_EQ(response.curlCode, 28);
  // The 300 is the stall limit set in the fixture's constructor.
  EXPECT_TRUE(m_log.Contains("curl code = 28, Timeout was reached(no data moved for 300 ms)")) << m_log.Joined();
}

TEST_F(HttpAdapterTest, TheLogShowsEachExchangeWithItsSecretsMasked) {
  // Both secrets are registered before the exchanges below, since masking works only on text
  // logged afterwards. The fixture's own connect came earlier, but its log has been cleared.
  Velmora::AddSecret("app-secret-0001", true);
  Velmora::AddSecret("s3cr3t-session");
  EXPECT_EQ(Connect().status, Velmora::RequestSuccess);
  HTTPRequest hidden = Command("RequestUCVersion");
  // This request hides its response body and carries the session id in a header as well as in the
  // URL; the next one is the same command with the body shown.
  hidden.logResponseBody = false;
  hidden.headers = {"X-Session: s3cr3t-session"};
  EXPECT_EQ(Send(hidden).status, Velmora::RequestSuccess);
  EXPECT_EQ(Send(Command("RequestUCVersion")).status, Velmora::RequestSuccess);

  const std::string log = m_log.Joined();
  EXPECT_EQ(log.find("app-secret-0001"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t-session"), std::string::npos) << log;
  EXPECT_NE(log.find("body: {\"uuid\":\"****\"}"), std::string::npos) << log;
  EXPECT_NE(log.find("/api?session_id=****&cmd=RequestUCVersion"), std::string::npos) << log;
  EXPECT_NE(log.find("headers: X-Session: ****, "), std::string::npos) << log;
  // The response body is shown only when the request allows it, in the result line and the trace.
  EXPECT_EQ(m_log.Count("Not logging the response body as it contains sensitive information"), 1u);
  // The " : " in front picks out the result line; in the trace the body follows a line break and
  // is counted separately below.
  EXPECT_EQ(m_log.Count(" : {\"version\":\"22.9.3\"}"), 1u);
  // The body {"version":"22.9.3"} has 20 characters. The size is logged in both cases, and only
  // the content gives way to "(not shown)".
  EXPECT_EQ(m_log.Count("<= Recv data, size: 20\n(not shown)\n"), 1u) << log;
  EXPECT_EQ(m_log.Count("<= Recv data, size: 20\n{\"version\":\"22.9.3\"}\n"), 1u) << log;

  // One record per exchange: the request line, then the result with libcurl's trace.
  const std::regex sending("4 CurlHTTPAdapter::SendRequest Sending request to the server\\. RequestId: "
                           "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}), Size: \\d+, Url: ");
  std::smatch match;
  // Finds the first exchange in the log; its request id is captured so that the result line can be
  // checked for the same id.
  ASSERT_TRUE(std::regex_search(log, match, sending)) << log;
  EXPECT_NE(log.find("4 CurlHTTPAdapter::LogRequestResult Response from the server (RequestId = " + match[1].str() + ") : "),
            std::string::npos);
  EXPECT_NE(log.find("curl code = 0, No error(), http code = 200\nCurl verbose output:\n== Info: "), std::string::npos) << log;
  EXPECT_NE(log.find("=> Send header, size: "), std::string::npos);
  EXPECT_NE(log.find("\nHost: 127.0.0.1:"), std::string::npos) << "a CR LF ends a dump line: " << log;
  // getline splits at the line feed only, so a carriage return left in the dump would show up in a
  // line.
  for (std::istringstream lines(log); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

TEST(HttpHelpersTest, RequestIdsAreRandomVersion4UuidsAndEscapingIsLibcurls) {
  // The third group starts with the version, 4, and the fourth with 8, 9, a or b, which are the
  // values the variant bits of such a UUID allow.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = Velmora::NewRequestId();
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, Velmora::NewRequestId());
  // A space becomes %20 and not '+', while a real '+' is escaped, so the two stay distinct.
  EXPECT_EQ(Velmora::escapeURLComponent("+1 555 0100"), "%2B1%20555%200100");
  EXPECT_EQ(Velmora::escapeURLComponent("a&cmd=x"), "a%26cmd%3Dx");
  EXPECT_EQ(Velmora::escapeURLComponent(""), "");
}

TEST(HttpHelpersTest, SuccessDependsOnTheCodesAndOnWaiting) {
  struct Case {
    long curlCode;
    long httpCode;
    bool wait;
    bool success;
  };
  // Among completed transfers 202 fails although it is a 2xx code. Code 28 succeeds only without
  // waiting, whereas a refused connection, 7, and a status of 500 fail even then.
  const Case cases[] = {{0, 200, true, true},  {0, 201, true, true},  {0, 204, true, true},   {0, 202, true, false},
                        {0, 404, true, false}, {0, 500, false, false}, {28, 0, false, true},  {28, 0, true, false},
                        {7, 0, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Velmora::CurlHTTPAdapter::IsResponseSuccessful(c.curlCode, c.httpCode, c.wait), c.success)
        << c.curlCode << " " << c.httpCode << " " << c.wait;
  }
}

// The texts have the layout of Linux's IPv4 and IPv6 routing tables, so the decision can be tested
// without changing the machine's routes.
TEST(HttpHelpersTest, ConnectivityIsADefaultRouteOutOfTheMachine) {
  const std::string v4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string v4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string v4Subnet = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  // Differs from v4Default only in the flags: 0002 lacks the lowest bit, which marks a route as
  // up, so this default route must not count.
  const std::string v4Down = "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string zero(32, '0');
  const std::string v6Default = zero + " 00 " + zero + " 00 fd000000000000000000000000000001 00000400 00000002 00000000 00000003 eth0\n";
  // It has the all-zero destination and prefix length of a default route, but it is a reject entry
  // on the loopback interface and leads nowhere.
  const std::string v6LoopReject = zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200 lo\n";
  const std::string v6Local = "fe800000000000000000000000000000 40 " + zero + " 00 " + zero + " 00000100 00000002 00000000 00000001 eth0\n";
  struct Case {
    std::string v4;
    std::string v6;
    bool online;
  };
  // The first case is online through IPv4 alone and the second through IPv6 alone. The third has a
  // default entry in each table, but neither is usable. The last two cover a table with only its
  // header and no tables at all.
  const Case cases[] = {
      {v4Header + v4Subnet + v4Default, v6Local, true},
      {v4Header + v4Subnet, v6Local + v6Default, true},
      {v4Header + v4Subnet + v4Down, v6Local + v6LoopReject, false},
      {v4Header, "", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Velmora::HasDefaultRoute(c.v4, c.v6), c.online) << c.v4 << c.v6;
  // Linux always offers the tables: the question has an answer.
  bool accessible = false;
  // Only the return value is checked, because whether the machine running the test is online is
  // not known.
  EXPECT_TRUE(Velmora::isInternetAccessible(accessible));
}

}  // namespace
