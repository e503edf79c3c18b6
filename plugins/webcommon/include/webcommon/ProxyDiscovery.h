// Which proxies to try for a URL, from the system's proxy configuration (platform/ProxySettings.h):
// the machine-wide setting when the process runs as the system account, otherwise the user's
// proxies; without a proxy of its own for the URL, automatic configuration (webcommon/AutoProxy.h)
// decides. The list is never empty; an empty text means a direct connection. Loopback hosts and
// hosts of the bypass list always go direct, so nothing meant for the local machine passes a proxy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ProxySettings.h"

namespace Velmora {

// The parts of a URL the proxy choice needs: "scheme://[user@]host[:port]/...", host without the
// brackets of an IPv6 literal, lower-cased. False when the URL has no "://" or no host.
struct UrlParts {
  std::string scheme;
  std::string host;
};
bool SplitUrl(std::string_view url, UrlParts& out);

// localhost and its subdomains, 127.0.0.0/8, ::1, or a name whose every address is one of those.
bool IsLoopbackHost(const std::string& host);
bool IsLoopbackUrl(std::string_view url);

// True when `host` is named by the bypass list (see ProxyConfig::bypassList).
bool IsBypassed(const std::string& host, std::string_view bypassList);

// The one proxy of `proxyList` for the URL's scheme (the text before its first ":"): the first
// entry without "=", or the address of the first "scheme=address" entry of that scheme; "" when none.
std::string selectProxyForScheme(const std::string& url, const std::string& proxyList);

// True when the process runs as the system account.
bool isLocalSystem(Platform::IProxySettings& settings = Platform::SystemProxySettings());

std::vector<std::string> getProxyForSystemUser(const std::string& url,
                                               Platform::IProxySettings& settings = Platform::SystemProxySettings());
std::vector<std::string> getProxyForNormalUser(const std::string& url,
                                               Platform::IProxySettings& settings = Platform::SystemProxySettings());

namespace FileTransferUtils {
std::vector<std::string> getProxyForURL(const std::string& url,
                                        Platform::IProxySettings& settings = Platform::SystemProxySettings());
}  // namespace FileTransferUtils

}  // namespace Velmora
