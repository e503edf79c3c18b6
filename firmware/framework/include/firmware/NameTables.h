// Names of the shared vocabulary that the handler libraries carry besides the setting-name lists
// of foundation/DeviceSettings.h: the events and the internal settings by which the runtime, the
// desktop program and the user interface speak of them. No handler reads them.
#pragma once

#include <string_view>
#include <vector>

namespace Velmora::Dfu {

struct NumberedName {
  int number;
  std::string_view name;  // case-sensitive
};

// The 19 event names, numbers 0 to 18 in order ("userConfigChanged" ... "auvoraThemeDownloadFailed").
const std::vector<NumberedName>& EventNames();
// The 13 internal setting names in their table order (the numbers 0 to 12 are not in sequence).
const std::vector<NumberedName>& InternalSettingNames();

// The name with that number in a table; empty when there is none.
std::string_view NameOf(const std::vector<NumberedName>& table, int number);

}  // namespace Velmora::Dfu
