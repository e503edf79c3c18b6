#include "webcommon/AutoProxy.h"

#include <proxy.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace Velmora {

namespace {

// One factory for the process: it keeps the downloaded script between requests. libproxy loads
// its script runner on first use only, so a process that never asks pays nothing.
class Factory {
 public:
  std::vector<std::string> Ask(const std::string& url) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_factory == nullptr) m_factory = px_proxy_factory_new();
    if (m_factory == nullptr) return {};
    char** answer = px_proxy_factory_get_proxies(m_factory, url.c_str());
    std::vector<std::string> proxies;
    for (char** entry = answer; entry != nullptr && *entry != nullptr; ++entry) proxies.emplace_back(*entry);
    px_proxy_factory_free_proxies(answer);
    return proxies;
  }
  ~Factory() {
    if (m_factory != nullptr) px_proxy_factory_free(m_factory);
  }

 private:
  std::mutex m_lock;
  pxProxyFactory* m_factory = nullptr;
};

Factory& TheFactory() {
  static Factory factory;
  return factory;
}

// libproxy's "direct://" is libcurl's empty proxy; its generic "socks://" is SOCKS version 4.
std::string ForCurl(const std::string& entry) {
  if (entry.rfind("direct://", 0) == 0) return {};
  if (entry.rfind("socks://", 0) == 0) return "socks4://" + entry.substr(8);
  return entry;
}

}  // namespace

std::string UrlForDiscovery(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  const std::size_t end = url.find_first_of("/?#", separator + 3);
  std::string_view authority = url.substr(separator + 3, end == std::string_view::npos ? std::string_view::npos : end - separator - 3);
  const std::size_t at = authority.rfind('@');  // no user or password either
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(url.substr(0, separator + 3)) + std::string(authority) + "/";
}

std::vector<std::string> AutoConfiguredProxies(std::string_view url) {
  const std::string asked = UrlForDiscovery(url);
  if (asked.empty()) return {};
  std::vector<std::string> proxies;
  for (const std::string& entry : TheFactory().Ask(asked)) {
    std::string proxy = ForCurl(entry);
    if (std::find(proxies.begin(), proxies.end(), proxy) == proxies.end()) proxies.push_back(std::move(proxy));
  }
  if (proxies.size() == 1 && proxies.front().empty()) return {};
  return proxies;
}

}  // namespace Velmora
