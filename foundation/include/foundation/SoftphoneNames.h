// Names of every integration that the runtime's plug-ins offer: the text the user interface shows
// for it, the process name of its client program, and the plug-in categories. Each plug-in pairs
// its own display name, process name and category when it fills its properties record.
#pragma once

#include <string>
#include <vector>

namespace Velmora {

// An empty name; nothing reads it.
inline const std::u16string kSoftphoneNameEmpty = u"";

// Display names.
inline const std::u16string kDisplayNameAvayaIpAgent = u"Avaya IP Agent";
// Being inline, each name is one object shared by every source file that includes the header, and
// it is a real string built at start-up. A namespace-scope object defined below the include in its
// own source file can already read it while it is being initialised.
inline const std::u16string kDisplayNameAvayaIpSoftphone = u"Avaya IP Softphone";
inline const std::u16string kDisplayNameAvayaOneXAgent = u"Avaya one-X Agent";
inline const std::u16string kDisplayNameAvayaOneXCommunicator = u"Avaya one-X Communicator";
inline const std::u16string kDisplayNameAvayaEquinox = u"Avaya Equinox";
inline const std::u16string kDisplayNameCiscoIpCommunicator = u"Cisco IP Communicator";
inline const std::u16string kDisplayNameCiscoUcClients = u"Cisco UC Clients (CSF)";
// The "&" is part of the text. Put unescaped into a request query, it would end the parameter:
// ParseUrlQuery would give the value "Microsoft Lync " and a second parameter " Skype for
// Business" with an empty value. UrlEscape turns it into %26, and since ParseUrlQuery unescapes
// nothing, the reader has to undo that itself.
inline const std::u16string kDisplayNameMicrosoftLyncSkypeForBusiness = u"Microsoft Lync & Skype for Business";
inline const std::u16string kDisplayNameMicrosoftTeams = u"Microsoft Teams";
inline const std::u16string kDisplayNameNecSp350 = u"NEC SP350";
inline const std::u16string kDisplayNameRest = u"Rest";
inline const std::u16string kDisplayNameComServer = u"COM Server";
inline const std::u16string kDisplayNameShoreTelCommunicator = u"ShoreTel Communicator";
inline const std::u16string kDisplayNameSkype = u"Skype";
inline const std::u16string kDisplayNameMicrosoftLync2013 = u"Microsoft Lync 2013";
inline const std::u16string kDisplayNameCiscoWebExConnect = u"Cisco WebEx Connect";
inline const std::u16string kDisplayNameITunes = u"iTunes";
inline const std::u16string kDisplayNameWindowsMediaPlayer = u"Windows Media Player";
inline const std::u16string kDisplayNameSwyxItSoftphone = u"SwyxIt! Softphone";
inline const std::u16string kDisplayNameAvayaAuraAgentDesktop = u"Avaya Aura Agent Desktop";
inline const std::u16string kDisplayNameCiscoJabber = u"Cisco Jabber";
// The "/" makes this text unfit as a single path segment or file name; UrlEscape writes it as %2F.
inline const std::u16string kDisplayNameDoffGuardHold = u"Doff Guard/Hold";
inline const std::u16string kDisplayNameAvayaCommunicator = u"Avaya Communicator";
inline const std::u16string kDisplayNameAvayaCommunicatorForLync = u"Avaya Communicator for Microsoft Lync";
inline const std::u16string kDisplayNameBroadSoftUcOne = u"BroadSoft UC-One";
// The plain "BroadSoft UC-One" is a prefix of this name, so the two are told apart only by
// comparing the whole text. "Avaya Communicator" and its Lync variant above are in the same
// position.
inline const std::u16string kDisplayNameBroadSoftUcOneHttp = u"BroadSoft UC-One (HTTP)";
inline const std::u16string kDisplayNameGenesys = u"Genesys";
inline const std::u16string kDisplayNameSkypeForBusinessVdi = u"Microsoft Skype for Business (VDI)";
inline const std::u16string kDisplayNameCiscoJabberVxmeVdi = u"Cisco Jabber VXME (VDI)";
inline const std::u16string kDisplayNameCitrixReceiverVdi = u"Citrix Receiver (VDI)";
inline const std::u16string kDisplayNameAuvoraSoundScape = u"Auvora SoundScape";
inline const std::u16string kDisplayNameZoom = u"Zoom";
inline const std::u16string kDisplayNameAvayaIxWorkplace = u"Avaya IX Workplace";
inline const std::u16string kDisplayNameWebExTeams = u"WebEx Teams";

// Process names of the client programs, letter case as the processes report it. "Communicator"
// is held twice (two integrations use a program of that name); "communicator" is a third name.
inline const std::u16string kProcessNameIpAgent = u"IpAgent";
// GetRunningProcessesByName compares exactly, against names cut at their first ".". A constant
// here must therefore carry no extension and no dot: a process "ipsoftphone.exe" is stored as
// "ipsoftphone" and matches, while a constant "ipsoftphone.exe" would match nothing.
inline const std::u16string kProcessNameIpSoftphone = u"ipsoftphone";
inline const std::u16string kProcessNameOneXAgentUi = u"OneXAgentUI";
inline const std::u16string kProcessNameOneXcUi = u"onexcui";
// The same text as the display name, space included, so the text alone does not tell which group a
// string came from.
inline const std::u16string kProcessNameAvayaEquinox = u"Avaya Equinox";
inline const std::u16string kProcessNameCommunicatorK9 = u"communicatork9";
inline const std::u16string kProcessNameCucsf = u"cucsf";
inline const std::u16string kProcessNameCommunicatorLower = u"communicator";
inline const std::u16string kProcessNameTeams = u"Teams";
inline const std::u16string kProcessNameClientPhone32 = u"ClientPhone32";
inline const std::u16string kProcessNameShoreTel = u"ShoreTel";
inline const std::u16string kProcessNameSkype = u"Skype";
// Equality covers the whole name, so "lync" finds neither "LyncAddin" nor "Lync2013Addin".
inline const std::u16string kProcessNameLync = u"lync";
inline const std::u16string kProcessNameMediaEngineService = u"MediaEngineService";
inline const std::u16string kProcessNameConnect = u"connect";
inline const std::u16string kProcessNameITunes = u"iTunes";
inline const std::u16string kProcessNameWmPlayer = u"wmplayer";
inline const std::u16string kProcessNameClMgr = u"CLMgr";
inline const std::u16string kProcessNameCcad = u"CCAD";
inline const std::u16string kProcessNameCiscoJabber = u"CiscoJabber";
inline const std::u16string kProcessNameVxc = u"vxc";
inline const std::u16string kProcessNameCuciLync = u"CUCILync";
inline const std::u16string kProcessNameAvayaCommunicator = u"AvayaCommunicator";
inline const std::u16string kProcessNameLyncAddin = u"LyncAddin";
inline const std::u16string kProcessNameLync2013Addin = u"Lync2013Addin";
inline const std::u16string kProcessNameCommunicatorForLync2010 = u"CommunicatorForLync2010";
inline const std::u16string kProcessNameCommunicatorForLync2013 = u"CommunicatorForLync2013";
inline const std::u16string kProcessNameCommunicator1 = u"Communicator";
// Equal in text to kProcessNameCommunicator1, so a search for either finds the same processes, and
// a map keyed by process name would keep one entry for both. "communicator" differs in its first
// letter and stays a separate key.
inline const std::u16string kProcessNameCommunicator2 = u"Communicator";
inline const std::u16string kProcessNameInteractionWorkspace = u"InteractionWorkspace";
inline const std::u16string kProcessNameReceiver = u"Receiver";
inline const std::u16string kProcessNameZoom = u"Zoom";
inline const std::u16string kProcessNameAvayaIxWorkplace = u"Avaya IX Workplace";
inline const std::u16string kProcessNameCiscoCollabHost = u"CiscoCollabHost";

// Plug-in categories; a plug-in reports exactly one.
inline const std::u16string kCategorySoftphone = u"Softphone";
// Categories are plain text, so a comparison depends on the exact letter case.
inline const std::u16string kCategoryMedia = u"Media";
inline const std::u16string kCategoryService = u"Service";

// The groups above, each in the order of its declarations.
const std::vector<std::u16string>& SoftphoneDisplayNames();
// This list does not run parallel to the display names, although both groups declare 34 entries:
// at index 10 the display names have "Rest" and the process names "ShoreTel". An index into one
// must not be used in the other. "Communicator" occurs twice, so a search by text stops at the
// first.
const std::vector<std::u16string>& SoftphoneProcessNames();
// Declaring a constant above does not add it to these lists; their definitions have to be extended
// as well, at the matching position to keep declaration order.
const std::vector<std::u16string>& PluginCategories();

}  // namespace Velmora
