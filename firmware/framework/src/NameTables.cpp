/*
 * Holds two fixed tables that pair numbers with names, built on first use and then shared by
 * reference, and a lookup that walks a given table for a number. The lookup compares the number
 * stored in the row, so a row's position carries no meaning.
 */
#include "firmware/NameTables.h"

#include <algorithm>

namespace Velmora::Dfu {

const std::vector<NumberedName>& EventNames() {
  static const std::vector<NumberedName> names{
      {0, "userConfigChanged"},
      {1, "updateListChanged"},
      {2, "pluginConfigChanged"},
      {3, "pluginStateChanged"},
      {4, "deviceSettingChanged"},
      {5, "activeDeviceChanged"},
      {6, "callStateChanged"},
      {7, "headsetStateChanged"},
      {8, "connectionInfoChanged"},
      {9, "updateExecutingChanged"},
      {10, "tonePlayingChanged"},
      {11, "thirdPartyAppPluginStateChanged"},
      {12, "deviceReconnectRequired"},
      {13, "firmwareVersionChanged"},
      {14, "cloudValidationFinished"},
      {15, "cloudValidationInitialized"},
      {16, "cloudValidationExited"},
      {17, "auvoraThemeDownloadDone"},
      {18, "auvoraThemeDownloadFailed"},
  };
  return names;
}

const std::vector<NumberedName>& InternalSettingNames() {
  // Rows are not in number order (2 stands before 1, and 9 after 11), so indexing by number or a
  // binary search would give wrong names.
  static const std::vector<NumberedName> names{
      {0, "vAutoConnectToMobile"},
      {2, "vMutePromptInternalParent"},
      {1, "vMutePromptInternalValue"},
      {4, "vMuteAlertInternalParent"},
      {3, "vMuteAlertInternalValue"},
      {6, "vMuteAlertInternalParent2"},
      {5, "vMuteAlertInternalValue2"},
      {8, "vMuteAlertInternalParent3"},
      {7, "vMuteAlertInternalValue3"},
      {10, "vAntiStartle"},
      {11, "vRingToneOnOff"},
      {9, "muteOffVPHCI"},
      {12, "vRingToneTarnokOnOff"},
  };
  return names;
}

std::string_view NameOf(const std::vector<NumberedName>& table, int number) {
  const auto found =
      std::find_if(table.begin(), table.end(), [number](const NumberedName& entry) { return entry.number == number; });
  // An unknown number gives an empty view rather than an error, for example 19 in the event table.
  return found != table.end() ? found->name : std::string_view();
}

}  // namespace Velmora::Dfu
