// The system profile and the client profile: two small records that describe the machine and the
// running desktop program, each written into the system report as one line of JSON. Which members
// appear is decided by the runtime's configuration (ProfileSettings).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "diagnostics/SystemInfo.h"
#include "foundation/Strings.h"
#include "platform/Text.h"

class IConfigurationManager;

namespace Velmora {

// Texts are UTF-8.
struct SystemProfile {
  std::string hostName;
  bool anonymizedHostName = false;
  std::string platform;
  std::string model;
  std::string os;
  std::string osVer;
  std::string processorInfo;
  std::string soundCardInfo;
  std::string defaultAudioDevice;  // no source: always empty
  std::string defaultCommDevice;   // no source: always empty
  std::int64_t lastReboot = 0;     // milliseconds since 1970-01-01 00:00 UTC
};

struct ClientProfile {
  std::string appName;
  std::string appVersion;
  std::string displayVersion;
  std::string permissionLevel;  // "Administrator" or "User"
  std::string locale;
};

class ISystemProfileProvider {
 public:
  virtual void getSystemProfile(SystemProfile& out, bool anonymise, std::string salt) = 0;
  virtual void getClientProfile(ClientProfile& out) = 0;
  virtual ~ISystemProfileProvider() = default;
};

// The provider over the static queries of T (SystemInfo, or a test's stand-in with the same
// operations).
template <class T>
class SystemProfileProviderImpl : public ISystemProfileProvider {
 public:
  void getSystemProfile(SystemProfile& out, bool anonymise, std::string salt) override {
    out = SystemProfile();
    std::u16string model, platform, os, osVer, processor, soundCard, hostName;
    if (T::getComputerModel(model, platform)) {
      out.model = Platform::ToUtf8(model);
      out.platform = Platform::ToUtf8(platform);
    }
    if (T::getOsInfo(os, osVer)) {
      out.os = Platform::ToUtf8(os);
      out.osVer = Platform::ToUtf8(osVer);
    }
    if (T::getProcessorInfo(processor)) out.processorInfo = Platform::ToUtf8(processor);
    if (T::getSoundCardInfo(soundCard)) out.soundCardInfo = Platform::ToUtf8(soundCard);
    if (T::getHostName(hostName)) {
      out.hostName = Platform::ToUtf8(hostName);
      if (anonymise) {
        std::string digest;
        Sha512Hex(digest, out.hostName, salt);
        out.hostName = digest;
      }
    }
    out.anonymizedHostName = anonymise;
    T::getLastRebootTime(out.lastReboot);
  }

  void getClientProfile(ClientProfile& out) override {
    out = ClientProfile();
    out.appName = "Velmora Pivra";
    T::getAppVersion(out.appVersion, "3.4");
    T::getDisplayVersion(out.displayVersion, "");
    out.locale = Platform::ToUtf8(GetUserLocaleName());
    out.permissionLevel = T::isUserAdministrator() ? "Administrator" : "User";
  }
};

// What the runtime's configuration allows in the profiles. Without a configuration manager the
// records' own defaults hold: the host name is anonymised, nothing of detail level 1 is written.
struct ProfileSettings {
  bool anonymise = true;
  std::string salt;
  int detailLevel = 0;          // 1 allows "lastReboot" and "permissionLevel"
  bool processorInfo = false;   // allows "processorInfo" (so does detail level 1)
};

ProfileSettings ReadProfileSettings(IConfigurationManager* configurationManager);

void SystemProfileToJson(Json::Value& object, const SystemProfile& profile, const ProfileSettings& settings);
void ClientProfileToJson(Json::Value& object, const ClientProfile& profile, const ProfileSettings& settings);

// One line of compact JSON, members sorted by name, followed by a line feed.
std::string ToCompactJsonLine(const Json::Value& value);

}  // namespace Velmora
