/*
 * Collects the client's address, the application id and the waits, and builds the two URLs from
 * them. Load starts from the defaults, lays the registry values over them and applies the
 * environment last; a value that is absent or fails its check leaves the earlier one standing.
 * Host and port are checked on loading because the URL builders paste them in unescaped.
 */
#include "BroadsoftWebSettings.h"

#include <cstdlib>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

constexpr const char* kLoad = "BroadsoftWebSettings::Load";
constexpr char16_t kSettingsKey[] = u"Software\\Velmora\\Trillo3G\\BroadsoftWeb";
// The id every installation registers with unless the machine's settings name another.
constexpr const char* kDefaultApplicationId = "6f1d2c8e-3b4a-4f7e-9a5c-2e8b7d1f0c93";

// A host name or an address literal: nothing that could carry a path, a user or a query into the URL.
bool IsPlainHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    // The colon admits IPv6 literals, written without brackets: "::1" passes, "[::1]" and "uc/x"
    // do not.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

// Accepts a value only when the number runs to the end of the text and lies in 1..3600000. "30"
// gives 30, while "30ms", "0" and "3600001" give the fallback; a number too big for long comes
// back from strtol as LONG_MAX and fails the upper bound.
long MillisecondsFromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != nullptr && *end == '\0' && value > 0 && value <= 3600000 ? value : fallback;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port's: "::1" with 5505 gives "[::1]:5505", "localhost" gives "localhost:5505".
std::string Authority(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

}  // namespace

std::string BroadsoftWebSettings::BaseUrl() const { return "http://" + Authority(host, port); }
std::string BroadsoftWebSettings::ChannelUrl() const { return "ws://" + Authority(host, port) + "/channel"; }

BroadsoftWebSettings BroadsoftWebSettings::Defaults() {
  BroadsoftWebSettings settings;
  settings.applicationId = kDefaultApplicationId;
  return settings;
}

BroadsoftWebSettings BroadsoftWebSettings::Load() {
  BroadsoftWebSettings settings = Defaults();
  std::u16string text;
  if (Velmora::ReadRegistryString(kSettingsKey, u"Host", text) == 0) {
    const std::string host = Velmora::Platform::ToUtf8(text);
    if (IsPlainHost(host)) {
      settings.host = host;
    } else {
      Velmora::LogWarning("The UC-One host setting is not a host name; using the default", kLoad, Velmora::kLogExtra);
    }
  }
  Velmora::Platform::RegistryKey key;
  std::uint32_t port = 0;
  // The port is read from the registry's 64-bit view, and only if the key opened; the key is moved
  // into the read and must not be used afterwards.
  if (key.Open(Velmora::Platform::HKEY_LOCAL_MACHINE, kSettingsKey,
               Velmora::Platform::KEY_QUERY_VALUE | Velmora::Platform::KEY_WOW64_64KEY) == Velmora::Platform::RegistryStatus::Ok &&
      Velmora::ReadRegistryDword(u"Port", &port, std::move(key)) == 0) {
    // Checked while still unsigned, before the cast: 0 and 70000 both leave the default port in
    // place.
    if (port >= 1 && port <= 65535) {
      settings.port = static_cast<int>(port);
    } else {
      Velmora::LogWarning("The UC-One port setting is outside 1..65535; using the default", kLoad, Velmora::kLogExtra);
    }
  }
  // `text` may still hold the host from the read above, so it counts only when this read
  // succeeded. An empty id keeps the default one.
  if (Velmora::ReadRegistryString(kSettingsKey, u"ApplicationId", text) == 0 && !text.empty()) {
    settings.applicationId = Velmora::Platform::ToUtf8(text);
  }
  // The current value is the fallback, so an unset variable changes nothing; the upper limit of
  // 3600000 makes the cast to int lossless.
  settings.retryMs = static_cast<int>(MillisecondsFromEnvironment("VLM_BROADSOFTWEB_RETRY_MS", settings.retryMs));
  settings.http.stallTimeoutMs = MillisecondsFromEnvironment("VLM_BROADSOFTWEB_STALL_MS", settings.http.stallTimeoutMs);
  settings.handshakeTimeoutMs = MillisecondsFromEnvironment("VLM_BROADSOFTWEB_HANDSHAKE_MS", settings.handshakeTimeoutMs);
  return settings;
}
