/*
 * Composes the text of a diagnostic report in UTF-16. compose joins five sections with separator
 * lines: configuration, plugin files, attached devices, profiles and plugin state. Each section
 * method gathers its own data from files, the device and session managers or the REST interface,
 * and a missing manager shortens its section instead of stopping the report. Text that comes from
 * files or file names passes through BytesToReportText, since its encoding is not known. Lines end
 * in a bare '\n' throughout.
 */
#include "diagnostics/SystemReport.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <vector>

#include "diagnostics/MachineRoot.h"
#include "diagnostics/ReportText.h"
#include "diagnostics/SystemInfo.h"
#include "diagnostics/SystemProfile.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Products.h"
#include "foundation/Strings.h"
#include "platform/Text.h"
#include "trillo/Device.h"
#include "trillo/Managers.h"
#include "trillo/Session.h"

namespace Velmora {

namespace {

using Platform::ToUtf16;
using Platform::ToUtf8;

// Counted in UTF-16 units, not bytes, and includes the terminating null.
constexpr int kReplyCapacity = 16384;
// Includes the terminating null, so at most 24 characters of a version are shown.
constexpr int kFirmwareVersionLength = 25;

std::u16string Number(long long value) { return ToUtf16(std::to_string(value)); }

std::u16string LowerHex(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  std::u16string text;
  // The loop body runs before the test so that 0 gives "0". Digits come out lowest first and are
  // inserted at the front: 171 gives 'b', then 'a', hence "ab".
  do {
    text.insert(text.begin(), static_cast<char16_t>(digits[value % 16]));
    value /= 16;
  } while (value != 0);
  return text;
}

// Gives the enumerator back however the devices' block ends.
struct EnumeratorRelease {
  void operator()(IDeviceEnumerator* enumerator) const { enumerator->release(); }
};

}  // namespace

// Looks for the words anywhere in the line, in keys and values alike and in any letter case.
// "ProxyPassword=x" is caught, and so is a harmless line that merely mentions a token; dropping
// too much is accepted here.
bool IsSecretConfigurationLine(std::string_view line) {
  // The profile salt too: with it, the host-name digest in the system profile could be reversed
  // by trying likely names, so it never leaves the machine.
  static const char* const kSecretWords[] = {"authtoken", "password", "passwd", "secret", "token",
                                             "apikey", "api_key", "privatekey", "credential", "salt"};
  std::string lower(line);
  // tolower is undefined for negative values other than EOF, so a char above 0x7F has to become
  // unsigned first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Any of the four pointers may be null. The section methods test the ones they use, and
// ReadProfileSettings does so for the configuration manager.
SystemReport::SystemReport(IDeviceManager* deviceManager, ISessionManager* sessionManager,
                           IConfigurationManager* configurationManager, ITrilloRestAPI* restApi)
    : separator(50, u'='),
      deviceManager(deviceManager),
      sessionManager(sessionManager),
      configurationManager(configurationManager),
      restApi(restApi) {}

// Each section ends with a line end, so the separator starts on a line of its own. A new section
// has to do the same.
std::u16string SystemReport::compose() {
  VLM_TRACE_SCOPE();
  const std::u16string separatorLine = separator + u"\n";
  return getConfigurationSection() + separatorLine + getInstalledPluginsSection() + separatorLine +
         getDevicesSection() + separatorLine + getSystemProfileSection() + separatorLine + getPluginStateSection();
}

std::u16string SystemReport::writeHeading(const std::u16string& title) {
  const std::u16string stars(20, u'*');
  return stars + u"\n" + title + u"\n" + stars + u"\n";
}

std::u16string SystemReport::configurationLines(const std::u16string& path) {
  std::u16string text;
  std::ifstream file(ToUtf8(path), std::ios::binary);
  // A file that cannot be opened adds nothing, so its heading stands alone in the report.
  if (!file) return text;
  std::string line;
  while (std::getline(file, line)) {
    // The report's own line ends are added when it is written.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The test sees the raw bytes, before conversion, and a line that matches is left out whole
    // with no mark in its place.
    if (IsSecretConfigurationLine(line)) continue;
    text += BytesToReportText(line) + u"\n";
  }
  return text;
}

std::u16string SystemReport::getConfigurationSection() {
  // Both files can hold credentials (the per-user file the sign-in token, the all-users file
  // proxy and server passwords), and the archive leaves the machine: filter both.
  return writeHeading(u"Default system configuration: ") + configurationLines(GetDefaultConfigFilePath()) +
         writeHeading(u"User configuration: ") + configurationLines(GetUserConfigFilePath());
}

std::u16string SystemReport::listDirectory(const std::u16string& folder) {
  std::u16string text = u"Directory " + folder + u"\n";
  // Without this return an empty folder would make the paths below start at "/", the root of the
  // file system.
  if (folder.empty()) return text;
  const std::string path = ToUtf8(folder);
  for (const std::string& name : ListFolder(path)) {
    const std::string file = path + "/" + name;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is listed, while subfolders and
    // dangling links are not.
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string version;
    GetFileVersion(version, file.c_str(), "");
    text += u"File " + BytesToReportText(name) + u" version: " + ToUtf16(version) + u"\n";
  }
  return text;
}

std::u16string SystemReport::getInstalledPluginsSection() {
  return u"Installed plugin list: \n" + listDirectory(GetPluginsFolder()) + listDirectory(GetDevicesFolder());
}

// restApi must not be null; both callers check it before they call.
std::u16string SystemReport::request(const std::u16string& uri) {
  std::vector<char16_t> reply(kReplyCapacity, u'\0');
  // The result is not examined. The buffer starts zeroed, so a call that writes nothing gives an
  // empty string.
  restApi->request(uri.c_str(), nullptr, reply.data(), kReplyCapacity);
  reply.back() = u'\0';  // a reply that filled the buffer is cut, never read past its end
  return std::u16string(reply.data());
}

std::u16string SystemReport::getDevicesSection() {
  std::u16string text = u"Currently attached device info: \n";
  if (deviceManager == nullptr) return text;
  IDeviceEnumerator* found = nullptr;
  if (deviceManager->enumerateDevicesByVendor(VLM_USB_VENDOR_ID, &found) != 0 || found == nullptr) return text;
  // Takes over the enumerator only after the null test, and from here on every way out releases
  // it.
  const std::unique_ptr<IDeviceEnumerator, EnumeratorRelease> enumerator(found);

  // Stays empty when there is no session manager or no active device; the comparison in the loop
  // relies on this.
  std::u16string activePath;
  if (sessionManager != nullptr) {
    IDevice* active = nullptr;
    if (sessionManager->getActiveDevice(&active) == 0 && active != nullptr) {
      activePath = OwnedDeviceDecorator(active).getDevicePath();
    }
  }

  // Indexed by kind - FirmwareVersion_Usb, so the labels must follow the order of the enumerators
  // from FirmwareVersion_Usb to FirmwareVersion_Tuning, without gaps.
  static const char16_t* const kVersionLabels[] = {u"Usb Version: ", u"Base Version: ", u"Remote Version: ",
                                                   u"BT Version: ", u"Tuning Version: "};
  while (IDevice* next = enumerator->next()) {
    OwnedDeviceDecorator device(next);
    // Lines already written stay when a query fails half-way; the next device follows.
    try {
      const std::u16string path = device.getDevicePath();
      // Each statement builds its whole line before appending it, so an exception in a query
      // leaves no half-written line behind.
      text += u"Product Name: " + device.getProductName() + u"\n";
      text += u"Device Path: " + path + u"\n";
      text += u"Manufacturer Name: " + device.getManufacturerName() + u"\n";
      text += u"PID: 0x" + LowerHex(static_cast<unsigned>(next->getProductId())) + u"\n";
      text += u"Serial ID:" + device.getSerialNumber() + u"\n";
      // The test for an empty path keeps a device without one from matching an empty activePath
      // and being shown as active.
      text += u"Active: " + std::u16string(!path.empty() && path == activePath ? u"true" : u"false") + u"\n";

      if (IHostCommand* hostCommand = device.getHostCommand()) {
        for (int kind = FirmwareVersion_Usb; kind <= FirmwareVersion_Tuning; ++kind) {
          std::array<char16_t, kFirmwareVersionLength> version{};
          // A version that cannot be read loses only its own line; the remaining kinds are still
          // asked.
          if (hostCommand->getFirmwareVersion(kind, version.data(), kFirmwareVersionLength) != 0) continue;
          version.back() = u'\0';
          text += kVersionLabels[kind - FirmwareVersion_Usb] + std::u16string(version.data()) + u"\n";
        }
        // Battery data belongs to an optional interface, so devices whose command object lacks it
        // get no battery lines. The two queries are judged separately, and either line can appear
        // alone.
        if (auto* extension = dynamic_cast<IHostCommandExt*>(hostCommand)) {
          int status = 0, life = 0, charge = 0, level = 0;
          if (extension->getBatteryInfo(&status, &life, &charge) == 0) {
            text += u"Battery Info: life(" + Number(life) + u") status (" + Number(status) + u") charge (" +
                    Number(charge) + u")\n";
          }
          if (extension->getBatteryLevel(&level) == 0) text += u"Battery level: " + Number(level) + u"\n";
        }
      }
      text += u"Settings\n";
      if (restApi != nullptr) {
        // The path goes into a query string, where a raw '&' or '#' would end the parameter early.
        const std::u16string escaped = ToUtf16(UrlEscape(ToUtf8(path)));
        text += request(u"trilloapi/devices/getallsettings?path=" + escaped) + u"\n";
      }
    } catch (const std::exception& error) {
      LogDebug(error.what(), VLM_FUNC, kLogExtra);
    }
  }
  return text;
}

std::u16string SystemReport::getSystemProfileSection() {
  // The settings are used twice: the salt and the anonymise flag when the profile is gathered, the
  // detail switches when it is written as JSON.
  const ProfileSettings settings = ReadProfileSettings(configurationManager);
  std::shared_ptr<ISystemProfileProvider> provider = std::make_shared<SystemProfileProviderImpl<SystemInfo>>();
  SystemProfile systemProfile;
  provider->getSystemProfile(systemProfile, settings.anonymise, settings.salt);
  ClientProfile clientProfile;
  provider->getClientProfile(clientProfile);
  Json::Value system(Json::objectValue);
  SystemProfileToJson(system, systemProfile, settings);
  Json::Value client(Json::objectValue);
  ClientProfileToJson(client, clientProfile, settings);
  return u"System profile: \n" + ToUtf16(ToCompactJsonLine(system)) + u"ClientProfile: \n" +
         ToUtf16(ToCompactJsonLine(client));
}

std::u16string SystemReport::getPluginStateSection() {
  std::u16string text = u"Plugin State: \n";
  if (restApi != nullptr) text += request(u"trilloapi/plugins/getsoftphonelist") + u"\n";
  return text;
}

}  // namespace Velmora
