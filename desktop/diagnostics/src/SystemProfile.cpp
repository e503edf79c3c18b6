/*
 * Reads the settings that govern the profile and writes system and client profiles as JSON.
 * ReadProfileSettings runs first; its result decides which optional fields the two ToJson
 * functions add, and ToCompactJsonLine then turns each object into a line of text.
 */
#include "diagnostics/SystemProfile.h"

#include "trillo/Managers.h"

namespace Velmora {

ProfileSettings ReadProfileSettings(IConfigurationManager* configurationManager) {
  ProfileSettings settings;
  if (configurationManager == nullptr) return settings;
  PrivacyConfiguration privacy;
  // Values are read through the returned pointer; a null one leaves the defaults of
  // ProfileSettings in place, here and in the two blocks below.
  if (const PrivacyConfiguration* filled = configurationManager->getPrivacyConfiguration(&privacy)) {
    settings.anonymise = filled->anonymise != 0;
  }
  ProfileConfiguration profile;
  if (const ProfileConfiguration* filled = configurationManager->getProfileConfiguration(&profile)) {
    settings.salt = filled->salt;
    settings.detailLevel = filled->detailLevel;
  }
  HardwareInfoConfiguration hardware;
  if (const HardwareInfoConfiguration* filled = configurationManager->getHardwareInfoConfiguration(&hardware)) {
    settings.processorInfo = filled->processorInfo != 0;
  }
  return settings;
}

// Does not look at settings.anonymise: the host name is written as the profile holds it, so any
// anonymising must be done before this call.
void SystemProfileToJson(Json::Value& object, const SystemProfile& profile, const ProfileSettings& settings) {
  object["platform"] = profile.platform;
  object["model"] = profile.model;
  object["os"] = profile.os;
  object["osVer"] = profile.osVer;
  object["hostName"] = profile.hostName;
  object["anonymizedHostName"] = profile.anonymizedHostName;
  // Either switch is enough for the processor, whereas the boot time below needs detail level 1.
  if (settings.detailLevel == 1 || settings.processorInfo) object["processorInfo"] = profile.processorInfo;
  if (settings.detailLevel == 1) object["lastReboot"] = Json::Int64(profile.lastReboot);
  object["soundCardInfo"] = profile.soundCardInfo;
  object["defaultAudioDevice"] = profile.defaultAudioDevice;
  object["defaultCommDevice"] = profile.defaultCommDevice;
}

void ClientProfileToJson(Json::Value& object, const ClientProfile& profile, const ProfileSettings& settings) {
  object["appName"] = profile.appName;
  object["appVersion"] = profile.appVersion;
  object["displayVersion"] = profile.displayVersion;
  if (settings.detailLevel == 1) object["permissionLevel"] = profile.permissionLevel;
  object["locale"] = profile.locale;
}

std::string ToCompactJsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Empty indentation makes the writer put the whole value on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

}  // namespace Velmora
