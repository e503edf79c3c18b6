/*
 * Turns a URL into the ordered list of proxies to try for it, in which an empty string stands for
 * a direct connection. The account decides whose settings are read; a proxy list set there comes
 * first, and automatic configuration is asked when there is none or, for a normal user, when it
 * yields nothing. Loopback and bypassed hosts get no proxy on either path. Both paths end in
 * DirectWhenEmpty, so the result has at least one entry. Nothing is cached here: each call reads
 * the settings again and may resolve the host name.
 */
#include "webcommon/ProxyDiscovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "foundation/Log.h"
#include "webcommon/AutoProxy.h"

namespace Velmora {

namespace {

constexpr const char* kGetProxyForUrl = "Velmora::FileTransferUtils::getProxyForURL";
constexpr const char* kGetProxyForSystemUser = "Velmora::getProxyForSystemUser";
constexpr const char* kGetProxyForNormalUser = "Velmora::getProxyForNormalUser";
constexpr const char* kNoProxy = "No proxy detected. Using direct connection.";

void Warn(const std::string& text, const char* function) { LogWarning(text.c_str(), function, kLogExtra); }

std::string Lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Empty parts between separators are kept, while a trailing separator adds none: "a;;b;" gives
// "a", "" and "b". Empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // The address is in network order; after ntohl its first byte is on top, so 0x7F000101 >> 24
    // gives 127 and the whole 127 block counts.
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // An IPv4 loopback address mapped into IPv6.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test must come first, or the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A proxy when neither loopback nor bypassed; otherwise the reason is logged and false returned.
bool MayUseProxy(const std::string& url, const std::string& bypassList, const char* function) {
  UrlParts parts;
  // With no host to check, the configured proxy stays in use; AutoConfigured returns nothing for
  // such a URL.
  if (!SplitUrl(url, parts)) return true;
  if (!IsLoopbackHost(parts.host) && !IsBypassed(parts.host, bypassList)) return true;
  Warn("Proxy bypassed for host: " + parts.host + ". Using direct connection.", function);
  return false;
}

// The proxies of automatic configuration, when the URL may use a proxy at all.
std::vector<std::string> AutoConfigured(const std::string& url, const std::string& bypassList, const char* function) {
  UrlParts parts;
  // Refuses without a log line; when a proxy list was set, MayUseProxy has already logged the
  // bypass for a normal user.
  if (!SplitUrl(url, parts) || IsLoopbackHost(parts.host) || IsBypassed(parts.host, bypassList)) return {};
  std::vector<std::string> proxies = AutoConfiguredProxies(url);
  if (!proxies.empty()) {
    std::string list;
    for (const std::string& proxy : proxies) list += (list.empty() ? "" : ";") + (proxy.empty() ? std::string("DIRECT") : proxy);
    Warn("Found automatic proxy configuration for host " + parts.host + ": " + list, function);
  }
  return proxies;
}

std::vector<std::string> DirectWhenEmpty(std::vector<std::string> proxies, const char* function) {
  if (!proxies.empty()) return proxies;
  Warn(kNoProxy, function);
  // This is a list of one empty string, not an empty list, so the caller still has one direct
  // attempt to make.
  return {std::string()};
}

}  // namespace

bool SplitUrl(std::string_view url, UrlParts& out) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  std::string_view rest = url.substr(separator + 3);
  // Path, query and fragment are cut first, so an '@' or ':' inside them is not taken for the end
  // of user data or the start of a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // An IPv6 literal contains colons itself, so the text between the brackets is taken before any
  // port is looked for.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return false;
  out.scheme = Lower(std::string(url.substr(0, separator)));
  out.host = Lower(std::string(host));
  return true;
}

// Localhost names are answered at once; anything else goes through getaddrinfo, which also parses
// numeric addresses and may block on a name lookup.
bool IsLoopbackHost(const std::string& hostText) {
  std::string host = Lower(hostText);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost" || EndsWith(host, ".localhost")) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve counts as not loopback, so a proxy may still be used for it.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool loopback = true;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // One address outside loopback is enough to make the answer false.
    loopback = loopback && entry->ai_addr != nullptr && IsLoopbackAddress(entry->ai_addr);
  }
  ::freeaddrinfo(found);
  return loopback;
}

bool IsLoopbackUrl(std::string_view url) {
  UrlParts parts;
  return SplitUrl(url, parts) && IsLoopbackHost(parts.host);
}

// The entry "example.com", with or without a leading dot, matches that host and "a.example.com"
// but not "badexample.com". A lone "*" matches every host.
bool IsBypassed(const std::string& hostText, std::string_view bypassList) {
  const std::string host = Lower(hostText);
  std::string list(bypassList);
  std::replace_if(list.begin(), list.end(), [](char c) { return c == ';' || c == ' ' || c == '\t'; }, ',');
  for (std::string entry : Split(list, ',')) {
    entry = Lower(entry);
    // Neighbouring separators, as in "a; b", leave empty entries, and front() below needs at least
    // one character.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry || EndsWith(host, "." + entry)) return true;
  }
  return false;
}

// For an https URL, "http=a:80;https=b:443" gives "b:443". An entry without '=' serves every
// scheme and ends the search, even when a matching one follows. No match gives an empty string.
std::string selectProxyForScheme(const std::string& url, const std::string& proxyList) {
  const std::size_t colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (const std::string& entry : Split(proxyList, ';')) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) return entry;
    if (entry.compare(0, equals, scheme) == 0 && equals == scheme.size()) return entry.substr(equals + 1);
  }
  return {};
}

bool isLocalSystem(Platform::IProxySettings& settings) { return settings.IsSystemAccount(); }

std::vector<std::string> getProxyForSystemUser(const std::string& url, Platform::IProxySettings& settings) {
  FunctionTracer trace(kGetProxyForSystemUser);
  std::vector<std::string> proxies;
  Platform::ProxyConfig config;
  if (settings.MachineConfig(config) && !config.proxyList.empty()) {
    Warn("Found system proxy setting (WinHttpGetProxyForUrl call): " + config.proxyList, kGetProxyForSystemUser);
    // The whole list is kept in its order, with no choice by scheme. A bypassed host leaves it
    // empty and goes direct without asking automatic configuration.
    if (MayUseProxy(url, config.bypassList, kGetProxyForSystemUser)) proxies = Split(config.proxyList, ';');
  } else {
    proxies = AutoConfigured(url, config.bypassList, kGetProxyForSystemUser);
  }
  return DirectWhenEmpty(std::move(proxies), kGetProxyForSystemUser);
}

std::vector<std::string> getProxyForNormalUser(const std::string& urlText, Platform::IProxySettings& settings) {
  FunctionTracer trace(kGetProxyForNormalUser);
  std::string url = urlText;
  // WebSocket URLs are looked up as their HTTP counterparts, since an "https=" entry would not
  // match the scheme "wss".
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"wss://", "https://"}, {"ws://", "http://"}}) {
    const std::size_t at = url.find(from);
    if (at != std::string::npos) url.replace(at, from.size(), to);
  }
  std::vector<std::string> proxies;
  Platform::ProxyConfig config;
  if (!settings.UserConfig(config)) {
    Warn("WinHttpGetIEProxyConfigForCurrentUser() failed. No automatic proxy discovery on this system", kGetProxyForNormalUser);
  } else if (!config.proxyList.empty()) {
    Warn("Found system (IE) proxy setting (WinHttpGetIEProxyConfigForCurrentUser call): " + config.proxyList,
         kGetProxyForNormalUser);
    if (MayUseProxy(url, config.bypassList, kGetProxyForNormalUser)) {
      std::string chosen = selectProxyForScheme(url, config.proxyList);
      if (!chosen.empty()) proxies.push_back(std::move(chosen));
    }
  }
  // No proxy of its own for this scheme: the script of automatic configuration decides.
  if (proxies.empty()) proxies = AutoConfigured(url, config.bypassList, kGetProxyForNormalUser);
  return DirectWhenEmpty(std::move(proxies), kGetProxyForNormalUser);
}

std::vector<std::string> FileTransferUtils::getProxyForURL(const std::string& url, Platform::IProxySettings& settings) {
  FunctionTracer trace(kGetProxyForUrl);
  return isLocalSystem(settings) ? getProxyForSystemUser(url, settings) : getProxyForNormalUser(url, settings);
}

}  // namespace Velmora
