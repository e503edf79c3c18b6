/*
 * Collects proxy settings from two sources: string values under a machine-wide registry key, and
 * the usual proxy environment variables for the user. SystemProxySettings hands out one shared
 * object that offers both. Environment entries are joined into one list separated by semicolons,
 * with automatic configuration left out.
 */
#include "platform/ProxySettings.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/Registry.h"
#include "platform/Text.h"

namespace Velmora::Platform {

namespace {

constexpr char16_t kMachineProxyKey[] = u"Software\\Velmora\\Trillo3G\\Proxy";

// The lower-case name wins, and a variable that is set but empty counts as not set. A null name is
// skipped.
std::string Lookup(const std::function<const char*(const char*)>& lookup, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// "pac+<url of a script>" and "wpad://" name automatic configuration, not a proxy: proxy
// discovery hands those to its script runner.
bool IsAutoConfiguration(const std::string& value) { return value.rfind("pac+", 0) == 0 || value.rfind("wpad:", 0) == 0; }

std::string ReadText(const RegistryKey& key, std::u16string_view name) {
  RegistryValue value;
  if (key.QueryValue(name, value) != RegistryStatus::Ok || value.type != RegistryValueType::String) return {};
  return ToUtf8(value.text);
}

class SystemSettings final : public IProxySettings {
 public:
  bool IsSystemAccount() override { return ::geteuid() == 0; }

  bool MachineConfig(ProxyConfig& out) override {
    RegistryKey key;
    // Only a key that cannot be opened gives false; a missing value leaves its string empty.
    if (key.Open(HKEY_LOCAL_MACHINE, kMachineProxyKey, KEY_QUERY_VALUE | KEY_WOW64_64KEY) != RegistryStatus::Ok) return false;
    out.proxyList = ReadText(key, u"ProxyServer");
    out.bypassList = ReadText(key, u"ProxyBypass");
    return true;
  }

  bool UserConfig(ProxyConfig& out) override {
    out = ProxyConfigFromEnvironment([](const char* name) { return std::getenv(name); });
    return true;
  }
};

}  // namespace

IProxySettings& SystemProxySettings() {
  static SystemSettings settings;
  return settings;
}

ProxyConfig ProxyConfigFromEnvironment(const std::function<const char*(const char*)>& lookup) {
  ProxyConfig config;
  const auto append = [&config](const std::string& entry) {
    // Looks behind the "http=" prefix. Without a "=", find gives npos, and npos + 1 is 0, so the
    // whole entry is checked.
    if (entry.empty() || IsAutoConfiguration(entry.substr(entry.find('=') + 1))) return;
    if (!config.proxyList.empty()) config.proxyList += ";";
    config.proxyList += entry;
  };
  // HTTP_PROXY is not read, because under CGI that name carries the request's Proxy header.
  const std::string http = Lookup(lookup, "http_proxy", nullptr);
  const std::string https = Lookup(lookup, "https_proxy", "HTTPS_PROXY");
  if (!http.empty()) append("http=" + http);
  if (!https.empty()) append("https=" + https);
  append(Lookup(lookup, "all_proxy", "ALL_PROXY"));
  config.bypassList = Lookup(lookup, "no_proxy", "NO_PROXY");
  return config;
}

}  // namespace Velmora::Platform
