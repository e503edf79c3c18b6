// The records of the runtime's device database, VelmoraDevices.xml (foundation/FileNames.h): for
// each product the components that serve it and its firmware-update handler libraries, in the
// XML form of a boost.serialization XML archive (the archive format of boost 1.59) whose root
// object is one InstalledDevices.
//
// Writing gives the archive's text; reading takes only what that form allows (the elements in
// their order, the collections' counts matching their items, shared records referred to by their
// object ids) and refuses anything else with a sentence, leaving the records it was given alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Dfu {

// One product that the runtime drives. Its name comes first here, third in the XML.
struct DeviceConfig {
  std::u16string name;                   // "Name"
  std::u16string productId;              // "ProductId": the USB product id
  std::u16string usagePage;              // "UsagePage": the HID usage page
  std::u16string assembly;               // "Assembly": the component that serves the product
  std::u16string deviceEventHandler;     // "DeviceEventHandler"
  std::u16string hostCommandHandler;     // "HostCommandHandler"
  std::u16string deviceListenerHandler;  // "DeviceListenerHandler"
  std::u16string hostCommandDelay;       // "HostCommandDelay"

  bool operator==(const DeviceConfig& other) const;
};

// One product that can be updated: the firmware-update handler for each kind of update.
struct DFUConfig {
  std::u16string productId;              // "ProductID"
  std::u16string usbDfuHandler;          // "USBDFUHandler"
  std::u16string baseDfuHandler;         // "BaseDFUHandler"
  std::u16string headsetDfuHandler;      // "HeadsetDFUHandler"
  std::u16string languageDfuHandler;     // "LanguageDFUHandler"
  std::u16string hsLanguageDfuHandler;   // "HSLanguageDFUHandler"
  std::u16string bc5DfuHandler;          // "BC5DFUHandler"
  std::u16string tuningDfuHandler;       // "TuningDFUHandler"
  std::u16string hsOtaDfuHandler;        // "HSOTADFUHandler"
  std::u16string languageOtaDfuHandler;  // "LanguageOTADFUHandler"
  std::u16string picDfuHandler;          // "PICDFUHandler"

  bool operator==(const DFUConfig& other) const;
};

// The whole file. A list may hold the same record more than once, and null entries.
struct InstalledDevices {
  std::vector<std::shared_ptr<DeviceConfig>> devices;  // "devices"
  std::vector<std::shared_ptr<DFUConfig>> dfu;         // "dfu"
};

// The largest device database read (bytes).
inline constexpr std::size_t kMaxDeviceDatabaseBytes = 16 * 1024 * 1024;

// The archive's text (UTF-8). False, with `error` set, when a field holds a character an XML
// file cannot carry (a control character other than tab, line feed and carriage return, or half
// of a surrogate pair).
bool WriteInstalledDevices(const InstalledDevices& records, std::string* text, std::string* error);
// Reads the archive's text into `out`; false, with `error` set and `out` unchanged, for anything
// that is not such an archive.
bool ReadInstalledDevices(std::string_view text, InstalledDevices& out, std::string* error);

// The same through a file (UTF-8 path); writing replaces the file whole.
bool SaveInstalledDevices(const std::string& path, const InstalledDevices& records, std::string* error);
bool LoadInstalledDevices(const std::string& path, InstalledDevices& out, std::string* error);

}  // namespace Velmora::Dfu
