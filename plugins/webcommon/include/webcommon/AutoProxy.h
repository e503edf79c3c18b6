// Proxies from automatic configuration, through libproxy and its JavaScript runner: a PAC script
// named by the environment ("pac+http://host/proxy.pac" in http_proxy or https_proxy) or by the
// desktop's proxy settings, or found through WPAD ("wpad://").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Velmora {

// The proxies the configuration names for `url`, in its order, as libcurl takes them ("" for a
// direct connection); empty when nothing is configured automatically (or it says only "direct").
// Only "scheme://host[:port]/" of the URL is handed over: no path or query (which may carry
// session ids) reaches a script or the network.
std::vector<std::string> AutoConfiguredProxies(std::string_view url);

// The part of a URL that automatic configuration sees: "scheme://host[:port]/"; "" when the URL
// has no "://".
std::string UrlForDiscovery(std::string_view url);

}  // namespace Velmora
