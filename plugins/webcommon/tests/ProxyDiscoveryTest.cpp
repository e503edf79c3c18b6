/*
 * Checks how a URL is turned into a list of proxies, with a fake settings source in place of the
 * platform's. A test fills the fake's fields, calls getProxyForURL and compares the returned list;
 * the scheme choice and the URL splitting beneath it also have table tests of their own. Tests
 * that look at log lines create their LogCapture first, because only lines logged during its life
 * are kept.
 */
#include "webcommon/ProxyDiscovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"

namespace {

using Velmora::FileTransferUtils::getProxyForURL;
using Velmora::Platform::ProxyConfig;

// Tests set the public fields directly and may change them between calls. Both config methods copy
// their field out even when they return false, so the flag alone tells the caller whether to use
// it.
class FakeProxySettings : public Velmora::Platform::IProxySettings {
 public:
  bool IsSystemAccount() override { return systemAccount; }
  bool MachineConfig(ProxyConfig& out) override {
    out = machine;
    return hasMachine;
  }
  bool UserConfig(ProxyConfig& out) override {
    out = user;
    return userReadable;
  }

  bool systemAccount = false;
  bool hasMachine = false;
  bool userReadable = true;
  ProxyConfig machine;
  ProxyConfig user;
};

using Proxies = std::vector<std::string>;

TEST(ProxyDiscoveryTest, SelectsTheProxyOfTheUrlsScheme) {
  struct Case {
    std::string url;
    std::string list;
    std::string chosen;
  };
  // An entry without "=" fits any scheme, and the leftmost fitting entry is taken: for an http
  // URL, "https=s:2;bare:3;http=h:1" skips s:2 and stops at bare:3 before h:1 is reached. Without
  // a fitting entry the result is empty.
  const Case cases[] = {
      {"http://a/", "http=h:1;https=s:2", "h:1"},
      {"https://a/", "http=h:1;https=s:2", "s:2"},
      {"ftp://a/", "http=h:1;https=s:2", ""},
      {"http://a/", "bare:3", "bare:3"},
      {"https://a/", "bare:3", "bare:3"},
      {"http://a/", "https=s:2;bare:3;http=h:1", "bare:3"},  // the first choice wins
      {"no-scheme", "=x:1;http=h:1", "x:1"},                // no scheme matches an empty one
      {"http://a/", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Velmora::selectProxyForScheme(c.url, c.list), c.chosen) << c.url << " " << c.list;
}

TEST(ProxyDiscoveryTest, ANormalUserTakesTheProxyOfItsSchemeAndWebsocketsCountAsHttp) {
  LogCapture log;
  FakeProxySettings settings;
  settings.user.proxyList = "http=h:1;https=s:2";
  EXPECT_EQ(getProxyForURL("http://example.org/x", settings), Proxies{"h:1"});
  EXPECT_EQ(getProxyForURL("https://example.org/x", settings), Proxies{"s:2"});
  // The list has no websocket entries: wss takes the https one, s:2, and ws the http one, h:1.
  EXPECT_EQ(getProxyForURL("wss://example.org/x", settings), Proxies{"s:2"});
  EXPECT_EQ(getProxyForURL("ws://example.org/x", settings), Proxies{"h:1"});
  // The line holds the whole configured list, not just the entry chosen for the URL.
  EXPECT_TRUE(log.Contains("3 Velmora::getProxyForNormalUser Found system (IE) proxy setting "
                           "(WinHttpGetIEProxyConfigForCurrentUser call): http=h:1;https=s:2"));
}

TEST(ProxyDiscoveryTest, WithoutAnyProxyTheConnectionIsDirect) {
  LogCapture log;
  FakeProxySettings settings;
  // A direct connection is a list with one empty string, not an empty list.
  EXPECT_EQ(getProxyForURL("http://example.org/", settings), Proxies{""});
  settings.userReadable = false;
  EXPECT_EQ(getProxyForURL("http://example.org/", settings), Proxies{""});
  settings.systemAccount = true;
  EXPECT_EQ(getProxyForURL("http://example.org/", settings), Proxies{""});
  // The first two calls ran as a normal user, once with an empty list and once with unreadable
  // settings, which gives two lines; the third ran as the system account and gives one.
  EXPECT_EQ(log.Count("3 Velmora::getProxyForNormalUser No proxy detected. Using direct connection."), 2u);
  EXPECT_EQ(log.Count("3 Velmora::getProxyForSystemUser No proxy detected. Using direct connection."), 1u);
}

TEST(ProxyDiscoveryTest, TheSystemAccountTakesEveryMachineWideEntryInOrder) {
  FakeProxySettings settings;
  settings.systemAccount = true;
  settings.hasMachine = true;
  settings.machine.proxyList = "http=h:1;p2:2;https=s:3";
  settings.user.proxyList = "u:9";  // not consulted
  // No entry is picked by scheme here: an https URL still gets all three, with prefixes such as
  // "http=" left on. The extra parentheses keep the macro from splitting its arguments at the
  // commas in the braces.
  EXPECT_EQ(getProxyForURL("https://example.org/", settings), (Proxies{"http=h:1", "p2:2", "https=s:3"}));
}

TEST(ProxyDiscoveryTest, LoopbackAndBypassedHostsNeverGoThroughAProxy) {
  LogCapture log;
  FakeProxySettings settings;
  settings.user.proxyList = "bare:3";
  // Comma, blank and semicolon all occur as separators. The leading dot makes .corp.example cover
  // both a.corp.example and corp.example itself.
  settings.user.bypassList = "intranet.example, .corp.example;10.1.2.3";
  settings.hasMachine = true;
  // Gives both account kinds the same lists, so one set of expectations holds for both rounds of
  // the loop.
  settings.machine = settings.user;
  for (const bool system : {false, true}) {
    settings.systemAccount = system;
    // The first six are loopback in different spellings: any 127.x.x.x address, the bracketed IPv6
    // form, names under localhost, and capitals with a trailing dot. The other four match the
    // bypass list.
    for (const std::string url : {"http://localhost:5505/api?session_id=x", "http://127.0.0.1:1/", "http://127.9.9.9/",
                                  "ws://[::1]:5505/channel", "http://ucone.localhost/", "http://LOCALHOST./",
                                  "http://intranet.example/", "http://a.corp.example/", "http://corp.example/",
                                  "http://10.1.2.3/"}) {
      EXPECT_EQ(getProxyForURL(url, settings), Proxies{""}) << url;
    }
    EXPECT_NE(getProxyForURL("http://example.org/", settings), Proxies{""});
    // Near misses must still use the proxy: this host merely ends in the text of a bypass entry,
    // and 127.example is a name, not an address.
    EXPECT_NE(getProxyForURL("http://notintranet.example/", settings), Proxies{""});
    EXPECT_NE(getProxyForURL("http://127.example/", settings), Proxies{""});
  }
  EXPECT_TRUE(log.Contains("Proxy bypassed for host: localhost. Using direct connection."));
  settings.systemAccount = false;
  settings.user.bypassList = "*";
  EXPECT_EQ(getProxyForURL("http://example.org/", settings), Proxies{""});
}

TEST(ProxyDiscoveryTest, SplitsUrlsIntoSchemeAndHost) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme;
    std::string host;
  };
  const Case cases[] = {
      {"HTTP://User:Pw@Host.Example:80/p?q#f", true, "http", "host.example"},
      {"ws://[::1]:5505/channel", true, "ws", "::1"},
      {"http://h?x=@evil", true, "http", "h"},
      {"http://", false, "", ""},
      {"localhost:5505", false, "", ""},
      {"http://[::1", false, "", ""},
  };
  for (const auto& c : cases) {
    Velmora::UrlParts parts;
    EXPECT_EQ(Velmora::SplitUrl(c.url, parts), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
  }
}

}  // namespace
