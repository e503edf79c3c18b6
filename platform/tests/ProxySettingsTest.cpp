/*
 * Checks how a proxy list and a bypass list are formed from two sources. Environment variables are
 * read through a lookup function, which lets a map replace the real environment. The machine-wide
 * setting comes from the registry store, redirected to a scratch folder.
 */
#include "platform/ProxySettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ScratchFolder.h"
#include "platform/Registry.h"

namespace {

using namespace Velmora::Platform;

// Null stands for an unset variable, while an empty one is passed on as an empty string. The
// pointers lead into the caller's map, which outlives the call.
ProxyConfig FromEnvironment(const std::map<std::string, std::string>& variables) {
  return ProxyConfigFromEnvironment([&variables](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found != variables.end() ? found->second.c_str() : nullptr;
  });
}

TEST(ProxySettingsTest, TheEnvironmentBecomesAProxyListAndABypassList) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string proxyList;
    std::string bypassList;
  };
  // Entries for one scheme get a prefix such as "http=", all_proxy follows without one, and
  // semicolons join them. The bypass list is passed on unchanged.
  const Case cases[] = {
      {{}, "", ""},
      {{{"http_proxy", "http://p:3128"}, {"https_proxy", "http://s:3129"}, {"all_proxy", "socks5://a:1080"},
        {"no_proxy", "localhost,.corp"}},
       "http=http://p:3128;https=http://s:3129;socks5://a:1080", "localhost,.corp"},
      // Upper-case names count, except HTTP_PROXY; the lower-case name wins; empty is unset.
      {{{"HTTP_PROXY", "http://evil:1"}, {"HTTPS_PROXY", "http://s:2"}, {"https_proxy", ""}, {"NO_PROXY", "*"}},
       "https=http://s:2", "*"},
      {{{"ALL_PROXY", "http://a:1"}, {"all_proxy", "http://b:2"}}, "http://b:2", ""},
      // Automatic configuration is no proxy of its own.
      {{{"http_proxy", "pac+http://127.0.0.1:8080/proxy.pac"}, {"https_proxy", "wpad://"}, {"all_proxy", "http://b:2"}},
       "http://b:2", ""},
  };
  for (const auto& c : cases) {
    const ProxyConfig config = FromEnvironment(c.variables);
    EXPECT_EQ(config.proxyList, c.proxyList);
    EXPECT_EQ(config.bypassList, c.bypassList);
  }
}

TEST(ProxySettingsTest, TheMachineWideSettingComesFromTheRegistryStore) {
  Velmora::Testing::ScratchFolder scratch;
  Velmora::Testing::ScopedEnvironment environment;
  environment.Set("VLM_REGISTRY_ROOT", scratch.Path());
  ProxyConfig config;
  // With nothing stored yet, false says that there is no machine setting.
  EXPECT_FALSE(SystemProxySettings().MachineConfig(config));

  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Trillo3G\\Proxy", KEY_ALL_ACCESS), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"ProxyServer", RegistryValue::String(u"http://m1:80;m2:81")), RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"ProxyBypass", RegistryValue::String(u"intranet")), RegistryStatus::Ok);
  // A newly made object must see the values just written.
  ASSERT_TRUE(SystemProxySettings().MachineConfig(config));
  EXPECT_EQ(config.proxyList, "http://m1:80;m2:81");
  EXPECT_EQ(config.bypassList, "intranet");
}

}  // namespace
