// The system report: the plain-text diagnostic that support staff read first in a log archive.
// Five sections, each but the last followed by a separator line: the runtime's configuration
// files (without secrets), the installed plug-ins and device handlers with their versions, every
// attached device of the maker, the system and client profiles, and the plug-ins' state.
//
// Lines end with one line feed. Numbers are decimal, except the product id ("PID: 0x" and
// lower-case hexadecimal).
#pragma once

#include <string>
#include <string_view>

class IConfigurationManager;
class IDeviceManager;
class ISessionManager;
class ITrilloRestAPI;

namespace Velmora {

// Whether a configuration line carries a secret and is kept out of the report: it contains,
// in any letter case, authToken, password, passwd, secret, token, apikey, api_key, privatekey or
// credential.
bool IsSecretConfigurationLine(std::string_view line);

class SystemReport {
 public:
  // The runtime's objects are borrowed for the report's life, never released; any may be null.
  SystemReport(IDeviceManager* deviceManager, ISessionManager* sessionManager,
               IConfigurationManager* configurationManager, ITrilloRestAPI* restApi);

  std::u16string compose();

  std::u16string getConfigurationSection();
  std::u16string getInstalledPluginsSection();
  std::u16string getDevicesSection();
  std::u16string getSystemProfileSection();
  std::u16string getPluginStateSection();

 private:
  static std::u16string writeHeading(const std::u16string& title);
  static std::u16string listDirectory(const std::u16string& folder);
  // The configuration file's lines (UTF-8), secrets left out.
  static std::u16string configurationLines(const std::u16string& path);
  // The runtime's reply to `uri`, up to its first NUL.
  std::u16string request(const std::u16string& uri);

  const std::u16string separator;
  IDeviceManager* deviceManager;
  ISessionManager* sessionManager;
  IConfigurationManager* configurationManager;
  ITrilloRestAPI* restApi;
};

}  // namespace Velmora
