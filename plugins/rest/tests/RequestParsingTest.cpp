#include <gtest/gtest.h>

#include "rest/RequestDispatcher.h"
#include "rest/RequestParsing.h"
#include "rest/WebServiceHandler.h"

namespace Velmora::Rest {
namespace {

TEST(RequestParsing, SplitsTargetAtFirstQuestionMark) {
  std::string path;
  std::string query;
  SplitTarget("/Trillo/CallServices/Events?name=a?b&x", path, query);
  EXPECT_EQ(path, "/Trillo/CallServices/Events");
  EXPECT_EQ(query, "name=a?b&x");
  SplitTarget("/plain", path, query);
  EXPECT_EQ(path, "/plain");
  EXPECT_EQ(query, "");
}

TEST(RequestParsing, UrlDecodeTable) {
  const struct {
    const char* raw;
    std::string decoded;
  } cases[] = {
      {"a+b", "a b"},
      {"%41%62c", "Abc"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"100%", "100%"},        // escape cut short stays as it is
      {"%4", "%4"},
      {"%zz1", "%zz1"},        // not hexadecimal
      {"%%41", "%A"},
      {"%2B+%20", "+  "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.raw), c.decoded) << c.raw;
  EXPECT_EQ(UrlDecode("a%00b"), std::string("a\0b", 3));
}

TEST(RequestParsing, WellFormedEscapes) {
  EXPECT_TRUE(HasWellFormedEscapes("/a?b=%41%4a+c"));
  EXPECT_TRUE(HasWellFormedEscapes(""));
  EXPECT_FALSE(HasWellFormedEscapes("b=%4"));
  EXPECT_FALSE(HasWellFormedEscapes("b=%"));
  EXPECT_FALSE(HasWellFormedEscapes("b=%g0"));
  EXPECT_FALSE(HasWellFormedEscapes("b=%%41"));
}

TEST(RequestParsing, QueryPairsKeepArrivalOrderAndStayEncoded) {
  QueryParameters query;
  ParseUrlEncoded("name=a%20b&flag&&=skipped&name=second&x=1=2", query);
  ASSERT_EQ(query.count("name"), 2u);
  auto range = query.equal_range("name");
  EXPECT_EQ(range.first->second, "a%20b");
  EXPECT_EQ(std::next(range.first)->second, "second");
  EXPECT_EQ(query.find("flag")->second, "");
  EXPECT_EQ(query.find("x")->second, "1=2");
  EXPECT_EQ(query.count(""), 0u);
}

TEST(RequestParsing, FormContentType) {
  EXPECT_TRUE(IsFormContentType("application/x-www-form-urlencoded"));
  EXPECT_TRUE(IsFormContentType("Application/X-WWW-Form-UrlEncoded; charset=UTF-8"));
  EXPECT_TRUE(IsFormContentType(" application/x-www-form-urlencoded ;"));
  EXPECT_FALSE(IsFormContentType("application/json"));
  EXPECT_FALSE(IsFormContentType("multipart/form-data; boundary=x"));
  EXPECT_FALSE(IsFormContentType(""));
}

TEST(RequestParsing, LoopbackHostTable) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},         {"LocalHost:32017", true},  {"127.0.0.1", true},
      {"127.0.0.1:32018", true},   {"[::1]", true},            {"[::1]:80", true},
      {"localhost:", true},        {"evil.example", false},    {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false}, {"127.0.0.2", false},       {"::1", false},
      {"[::2]", false},            {"[::1", false},            {"localhost:99999", false},
      {"localhost:80x", false},    {"", false},                {"localhost:123456", false},
      {"0.0.0.0", false},          {"[::ffff:127.0.0.1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHostHeader(c.host), c.allowed) << c.host;
}

TEST(RequestParsing, JsonpCallbackTable) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"cb", true},
      {"jQuery123_456", true},
      {"$.callbacks._0", true},
      {"a.b.c", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"1cb", false},
      {"a.1b", false},
      {".a", false},
      {"a.", false},
      {"a..b", false},
      {"alert(1);cb", false},
      {"cb</script>", false},
      {"a b", false},
      {"a-b", false},
      {"caf\xC3\xA9", false},
      {"a[0]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeJsonpCallback(c.name), c.safe) << c.name;
}

TEST(RequestParsing, IntegerParsingTable) {
  const struct {
    const char* text;
    bool whole;       // ParseWholeInt32 succeeds
    bool leading;     // ParseLeadingInt32 succeeds
    std::int32_t value;
  } cases[] = {
      {"12", true, true, 12},
      {"-7", true, true, -7},
      {"+3", true, true, 3},
      {"2147483647", true, true, 2147483647},
      {"-2147483648", true, true, INT32_MIN},
      {"2147483648", false, false, 0},
      {"99999999999999999999", false, false, 0},
      {"12a", false, true, 12},
      {"  42 apples", false, true, 42},
      {"", false, false, 0},
      {"abc", false, false, 0},
      {"-", false, false, 0},
      {" 1", false, true, 1},
  };
  for (const auto& c : cases) {
    std::int32_t value = -99;
    std::string problem;
    EXPECT_EQ(ParseWholeInt32(c.text, value, problem), c.whole) << c.text;
    if (c.whole) {
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_FALSE(problem.empty()) << c.text;
    }
    value = -99;
    EXPECT_EQ(ParseLeadingInt32(c.text, value, problem), c.leading) << c.text;
    if (c.leading) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(RequestParsing, ListenerSettingsTable) {
  const struct {
    std::u16string ip;
    std::u16string port;
    int result;
  } cases[] = {
      {u"127.0.0.1", u"32017", 0},
      {u"::1", u"32018", 0},
      {u"127.1.2.3", u"1", 0},
      {u"127.0.0.1", u"65535", 0},
      {u"127.0.0.1", u"0", 2},
      {u"127.0.0.1", u"65536", 2},       // above the port range
      {u"127.0.0.1", u"99999999999", 2},
      {u"127.0.0.1", u"80a", 2},
      {u"127.0.0.1", u"", 2},
      {u"127.0.0.1", u"-1", 2},
      {u"127.0.0.1", u" 80", 2},
      {u"0.0.0.0", u"32017", 1},         // every interface: the service would leave the machine
      {u"192.168.1.10", u"32017", 1},
      {u"::", u"32017", 1},
      {u"::ffff:127.0.0.1", u"32017", 1},
      {u"localhost", u"32017", 1},       // a name, not a literal
      {u"0:0:0:0:0:0:0:0001", u"32017", 1},  // too long for the setting's 15 characters
      {u"127.000.000.001", u"32017", 1},
      {std::u16string(u"127.0.0.1\0x", 11), u"32017", 1},
  };
  for (const auto& c : cases) {
    ListenerEndpoint endpoint;
    std::string problem;
    EXPECT_EQ(CheckListenerSettings(c.ip, c.port, endpoint, problem), c.result)
        << std::string(c.ip.begin(), c.ip.end()) << " " << std::string(c.port.begin(), c.port.end());
    if (c.result != 0) {
      EXPECT_FALSE(problem.empty());
    }
  }
  ListenerEndpoint endpoint;
  std::string problem;
  ASSERT_EQ(CheckListenerSettings(u"127.0.0.1", u"32017", endpoint, problem), 0);
  EXPECT_EQ(endpoint.address, "127.0.0.1");
  EXPECT_EQ(endpoint.port, 32017);
}

// The dispatcher carries a request from its raw parts to the handler's reply.
class DispatcherTest : public ::testing::Test {
 protected:
  static HttpRequest Request(const std::string& target, const std::string& host = "127.0.0.1:1") {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    if (!host.empty()) request.headers.emplace_back("Host", host);
    return request;
  }

  // Registers a resource that replies with its own name and the decoded "v" value.
  void addEcho(const std::string& path) {
    dispatcher.addResource(path, [path](const HttpRequest& request, HttpConnection& connection) {
      connection.send(HttpResponse{200, "OK", "text/plain", path + "|" + getQueryValue(request, "v")});
    });
  }

  std::optional<HttpResponse> handle(HttpRequest request) { return dispatcher.handle(request); }

  RequestDispatcher dispatcher;
};

TEST_F(DispatcherTest, LongestPrefixOnSegmentBoundaries) {
  addEcho("/Trillo/CallServices/Events");
  addEcho("/Trillo/CallServices/EventsAll/");
  addEcho("/Trillo/CallServices");
  const struct {
    const char* target;
    const char* served;  // nullptr: not found
  } cases[] = {
      {"/Trillo/CallServices/Events", "/Trillo/CallServices/Events"},
      {"/Trillo/CallServices/Events/", "/Trillo/CallServices/Events"},
      {"/Trillo/CallServices/Events/more/segments?v=1", "/Trillo/CallServices/Events"},
      {"/Trillo/CallServices/EventsAll", "/Trillo/CallServices/EventsAll/"},
      {"/Trillo/CallServices/EventsX", "/Trillo/CallServices"},  // not a segment of Events
      {"/Trillo/CallServices", "/Trillo/CallServices"},
      {"/Trillo/CallServicesX", nullptr},
      {"/Trillo/callservices/Events", nullptr},  // names are case-sensitive
      {"/Trillo/NoSuchService", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = handle(Request(c.target));
    ASSERT_TRUE(reply) << c.target;
    if (c.served) {
      EXPECT_EQ(reply->status, 200u) << c.target;
      EXPECT_EQ(reply->body.substr(0, reply->body.find('|')), c.served) << c.target;
    } else {
      EXPECT_EQ(reply->status, 404u) << c.target;
      EXPECT_EQ(reply->body, "Not found.");
      EXPECT_EQ(reply->contentType, "text/html; charset=utf-8");
    }
  }
}

TEST_F(DispatcherTest, FirstValueWinsAndFormBodyFollowsQuery) {
  addEcho("/r");
  EXPECT_EQ(handle(Request("/r?v=first&v=second"))->body, "/r|first");

  HttpRequest post = Request("/r?w=1");
  post.method = "POST";
  post.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  post.body = "v=from+form%21&v=later";
  EXPECT_EQ(handle(post)->body, "/r|from form!");

  post.target = "/r?v=query";
  EXPECT_EQ(handle(post)->body, "/r|query");

  // Other bodies are not parameters.
  HttpRequest json = Request("/r");
  json.method = "POST";
  json.headers.emplace_back("Content-Type", "application/json");
  json.body = "v=no";
  EXPECT_EQ(handle(json)->body, "/r|");
}

TEST_F(DispatcherTest, RefusesForeignHostsAndMalformedRequests) {
  addEcho("/r");
  const struct {
    HttpRequest request;
    unsigned status;
  } cases[] = {
      {Request("/r", "evil.example"), 403},
      {Request("/r", ""), 403},  // no Host at all
      {Request("/r?v=%zz"), 400},
      {Request("/r?v=50%"), 400},
      {Request("/r%2"), 400},
      {Request("http://localhost/r"), 400},
      {Request("*"), 400},
  };
  for (const auto& c : cases) {
    const auto reply = handle(c.request);
    ASSERT_TRUE(reply) << c.request.target;
    EXPECT_EQ(reply->status, c.status) << c.request.target;
  }

  HttpRequest twoHosts = Request("/r");
  twoHosts.headers.emplace_back("host", "evil.example");
  EXPECT_EQ(handle(twoHosts)->status, 403u);

  HttpRequest badForm = Request("/r");
  badForm.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  badForm.body = "v=%G1";
  EXPECT_EQ(handle(badForm)->status, 400u);
}

TEST_F(DispatcherTest, HandlerFailureOrSilenceGivesNoReply) {
  dispatcher.addResource("/throws", [](const HttpRequest&, HttpConnection&) { throw std::runtime_error("boom"); });
  dispatcher.addResource("/throwsOther", [](const HttpRequest&, HttpConnection&) { throw 42; });
  dispatcher.addResource("/silent", [](const HttpRequest&, HttpConnection&) {});
  EXPECT_FALSE(handle(Request("/throws")));
  EXPECT_FALSE(handle(Request("/throwsOther")));
  EXPECT_FALSE(handle(Request("/silent")));
}

TEST_F(DispatcherTest, ClearRemovesResourcesButKeepsNotFoundHandler) {
  addEcho("/r");
  dispatcher.setNotFoundHandler([](const HttpRequest&, HttpConnection& connection) {
    connection.send(HttpResponse{404, "Not Found", "text/plain", "custom"});
  });
  dispatcher.clear();
  EXPECT_EQ(handle(Request("/r"))->body, "custom");
}

}  // namespace
}  // namespace Velmora::Rest
