// The settings a headset or adapter exposes, named once for the whole system, and two device
// constants of the tray. All tables are built on first use and never changed afterwards, so any
// thread may read them without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Velmora {

enum DeviceSettingKind : std::int32_t {
  kSettingSwitch = 0,     // on or off
  kSettingValue = 1,      // a value without a list: intervals, frequencies, periods, the language
  kSettingThreshold = 2,  // a threshold value
  kSettingChoice = 3,     // one of the listed values
};

// The most values a choice setting may list.
inline constexpr std::size_t kMaxDeviceSettingValues = 15;

struct DeviceSettingInfo {
  std::int32_t kind = kSettingSwitch;
  std::vector<std::string> values;  // the allowed values in order; empty unless kSettingChoice
  std::string name;
};

// Every setting by its setting number (0 to 98; 95 is unused).
const std::map<int, DeviceSettingInfo>& DeviceSettingCatalog();

// Settings whose meaning depends on another setting, by the number of that parent.
const std::map<int, std::vector<int>>& DeviceSettingChildren();

// The switch and value vocabularies of the settings requests. They are their own lists, not a
// projection of the catalogue: some names are spelled differently there or are missing.
const std::vector<std::string>& OnOffSettingNames();
const std::vector<std::string>& ValuedSettingNames();

// The line type of a call-state event that the tray treats as a desk-phone call.
inline const std::string kLineTypePstn = "LINE_TYPE_PSTN";

// The two names a DECT headset type goes by: the first as the bases that name their headset by
// the system name show it (the model-map first-column products of Products.h), the second
// everywhere else.
struct HeadsetModelNames {
  std::u16string first;
  std::u16string second;
};

// Headset-type code reported by a DECT base's host command -> the headset's model names. The
// codes are those of the runtime's headset-type enumeration without its "unknown" and ROM members.
const std::map<int, HeadsetModelNames>& HeadsetTypeModelNames();

}  // namespace Velmora
