// The system's proxy configuration, in place of WinHTTP's WinHttpGetDefaultProxyConfiguration
// (the machine-wide setting) and WinHttpGetIEProxyConfigForCurrentUser (the user's; on Linux the
// environment's proxies). Automatic configuration (a "pac+<script url>" or "wpad://" value in the
// environment, the desktop's settings, WPAD) is left to proxy discovery's script runner.
//
// Machine-wide: the registry store's HKEY_LOCAL_MACHINE\Software\Velmora\Trillo3G\Proxy, values
// "ProxyServer" (";"-separated entries) and "ProxyBypass" (hosts that go direct).
// User: http_proxy, https_proxy, all_proxy and no_proxy (the lower-case names first, then the
// upper-case ones, except HTTP_PROXY, which a web server may set from a request's header).
#pragma once

#include <functional>
#include <string>

namespace Velmora::Platform {

struct ProxyConfig {
  // ";"-separated entries: "scheme=address" for one scheme, or a bare address for every scheme.
  std::string proxyList;
  // Hosts reached without a proxy, separated by "," ";" or blanks: "*" for every host, a host name
  // (its subdomains included; a leading "." is allowed), or an address literal.
  std::string bypassList;
};

class IProxySettings {
 public:
  virtual ~IProxySettings() = default;
  // True when the process runs as the machine's system account (LocalSystem; root on Linux).
  virtual bool IsSystemAccount() = 0;
  // The machine-wide configuration; false when there is none.
  virtual bool MachineConfig(ProxyConfig& out) = 0;
  // The user's configuration; false when it cannot be read.
  virtual bool UserConfig(ProxyConfig& out) = 0;
};

// The process's own settings: the registry store and the environment.
IProxySettings& SystemProxySettings();

// The user's configuration from an environment lookup (getenv's shape); "" and null are unset.
// http_proxy becomes "http=<it>", https_proxy "https=<it>", all_proxy a bare entry after them.
ProxyConfig ProxyConfigFromEnvironment(const std::function<const char*(const char*)>& lookup);

}  // namespace Velmora::Platform
