/*
 * Supplies three fixed lists of UTF-16 strings: softphone display names, process names and plugin
 * categories. Each function builds its list from named constants on the first call and returns a
 * reference to that same vector afterwards. The lists are independent of one another, and nothing
 * here links an entry of one to an entry of another.
 */
#include "foundation/SoftphoneNames.h"

namespace Velmora {

// The function-local static is initialised once, even when several threads make the first call
// together, and callers share it by const reference without a copy.
const std::vector<std::u16string>& SoftphoneDisplayNames() {
  static const std::vector<std::u16string> names{
      kDisplayNameAvayaIpAgent,
      kDisplayNameAvayaIpSoftphone,
      kDisplayNameAvayaOneXAgent,
      kDisplayNameAvayaOneXCommunicator,
      kDisplayNameAvayaEquinox,
      kDisplayNameCiscoIpCommunicator,
      kDisplayNameCiscoUcClients,
      kDisplayNameMicrosoftLyncSkypeForBusiness,
      kDisplayNameMicrosoftTeams,
      kDisplayNameNecSp350,
      kDisplayNameRest,
      kDisplayNameComServer,
      kDisplayNameShoreTelCommunicator,
      kDisplayNameSkype,
      kDisplayNameMicrosoftLync2013,
      kDisplayNameCiscoWebExConnect,
      kDisplayNameITunes,
      kDisplayNameWindowsMediaPlayer,
      kDisplayNameSwyxItSoftphone,
      kDisplayNameAvayaAuraAgentDesktop,
      kDisplayNameCiscoJabber,
      kDisplayNameDoffGuardHold,
      kDisplayNameAvayaCommunicator,
      kDisplayNameAvayaCommunicatorForLync,
      kDisplayNameBroadSoftUcOne,
      kDisplayNameBroadSoftUcOneHttp,
      kDisplayNameGenesys,
      kDisplayNameSkypeForBusinessVdi,
      kDisplayNameCiscoJabberVxmeVdi,
      kDisplayNameCitrixReceiverVdi,
      kDisplayNameAuvoraSoundScape,
      kDisplayNameZoom,
      kDisplayNameAvayaIxWorkplace,
      kDisplayNameWebExTeams,
  };
  return names;
}

// Holds 34 entries, as the display names do, but the two lists must not be paired by index:
// counting from 0, kDisplayNameITunes sits at 16 while kProcessNameITunes sits at 15.
const std::vector<std::u16string>& SoftphoneProcessNames() {
  static const std::vector<std::u16string> names{
      kProcessNameIpAgent,
      kProcessNameIpSoftphone,
      kProcessNameOneXAgentUi,
      kProcessNameOneXcUi,
      kProcessNameAvayaEquinox,
      kProcessNameCommunicatorK9,
      kProcessNameCucsf,
      kProcessNameCommunicatorLower,
      kProcessNameTeams,
      kProcessNameClientPhone32,
      kProcessNameShoreTel,
      kProcessNameSkype,
      kProcessNameLync,
      kProcessNameMediaEngineService,
      kProcessNameConnect,
      kProcessNameITunes,
      kProcessNameWmPlayer,
      kProcessNameClMgr,
      kProcessNameCcad,
      kProcessNameCiscoJabber,
      kProcessNameVxc,
      kProcessNameCuciLync,
      kProcessNameAvayaCommunicator,
      kProcessNameLyncAddin,
      kProcessNameLync2013Addin,
      kProcessNameCommunicatorForLync2010,
      kProcessNameCommunicatorForLync2013,
      kProcessNameCommunicator1,
      kProcessNameCommunicator2,
      kProcessNameInteractionWorkspace,
      kProcessNameReceiver,
      kProcessNameZoom,
      kProcessNameAvayaIxWorkplace,
      kProcessNameCiscoCollabHost,
  };
  return names;
}

// Built on first use like the lists above, so the reference can be kept until static objects are
// destroyed at program exit.
const std::vector<std::u16string>& PluginCategories() {
  static const std::vector<std::u16string> names{
      kCategorySoftphone,
      kCategoryMedia,
      kCategoryService,
  };
  return names;
}

}  // namespace Velmora
