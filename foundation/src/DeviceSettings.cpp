/*
 * Holds the fixed lookup tables for headset settings and models. Setting ids join the first two:
 * every key and child in the child table is an id that the catalogue resolves to a kind, a choice
 * list and a name. Two further lists sort setting names into on/off and valued ones, and the model
 * table stands apart, keyed by headset type. Each function builds its table on the first call and
 * hands out the same const object from then on, so the functions can be called in any order.
 */
#include "foundation/DeviceSettings.h"

namespace Velmora {

// The kind tells how to read an entry. Only kSettingChoice entries carry a list of choices;
// switches, values and the one threshold (id 60) leave it empty, so code must look at the kind
// before indexing the list. The choices are text even where they look numeric: twaPeriod offers
// "2" to "8" as strings.
const std::map<int, DeviceSettingInfo>& DeviceSettingCatalog() {
  // The order of choices belongs to each setting and does not carry over to another. "off" is at
  // index 0 for ringToneVolumePstn (id 0), at index 3 for ringToneVoip (id 4), and missing for
  // ringTonePstn (id 3). Reordering a list changes what every index into it means. Ids must also
  // stay unique, because a std::map built from a list keeps one entry per key and drops the other
  // without an error.
  static const std::map<int, DeviceSettingInfo> catalog{
      {0, {kSettingChoice, {"off", "low", "standard"}, "ringToneVolumePstn"}},
      {1, {kSettingChoice, {"off", "low", "standard"}, "ringToneVolumeVoip"}},
      {2, {kSettingChoice, {"off", "low", "standard"}, "ringToneVolumeMobile"}},
      {3, {kSettingChoice, {"sound1", "sound2", "sound3"}, "ringTonePstn"}},
      {4, {kSettingChoice, {"sound1", "sound2", "sound3", "off"}, "ringToneVoip"}},
      {5, {kSettingChoice, {"sound1", "sound2", "sound3", "off"}, "ringToneMobile"}},
      {6,
       {kSettingChoice,
        {"maxBass", "midBass", "minBass", "noBoost", "minTreble", "midTreble", "maxTreble"},
        "toneControlPstn"}},
      {7,
       {kSettingChoice,
        {"maxBass", "midBass", "minBass", "noBoost", "minTreble", "midTreble", "maxTreble"},
        "toneControlVoip"}},
      {8, {kSettingSwitch, {}, "autoAnswerOnDon"}},
      {9, {kSettingSwitch, {}, "autoTransferCall"}},
      {10, {kSettingSwitch, {}, "autoLockCallButton"}},
      {11, {kSettingSwitch, {}, "autoPauseMedia"}},
      {12, {kSettingSwitch, {}, "audioSensing"}},
      {13, {kSettingSwitch, {}, "cradix"}},
      {14, {kSettingChoice, {"pstn", "voip", "mobile"}, "defaultLineType"}},
      {15, {kSettingSwitch, {}, "lyncDialTone"}},
      {16, {kSettingChoice, {"off", "low", "standard"}, "muteToneVolume"}},
      {17, {kSettingChoice, {"off", "low", "standard"}, "systemToneVolume"}},
      {18, {kSettingChoice, {"ignore", "once", "continuous"}, "secondInboundCall"}},
      {19, {kSettingSwitch, {}, "autoConnectToMobile"}},
      {20, {kSettingSwitch, {}, "stopAutoConnectOnDock"}},
      {21, {kSettingSwitch, {}, "bluetoothEnabled"}},
      {22, {kSettingSwitch, {}, "mobileVoiceCommands"}},
      {23, {kSettingSwitch, {}, "otaSubscription"}},
      {24, {kSettingChoice, {"low", "medium", "high"}, "powerLevel"}},
      {25, {kSettingChoice, {"narrowband", "wideband", "stereo", "widebandStereo"}, "audioBandwidthPstn"}},
      {26, {kSettingChoice, {"narrowband", "wideband", "stereo", "widebandStereo"}, "audioBandwidthVoip"}},
      {27,
       {kSettingChoice,
        {"narrowband", "wideband", "stereo", "widebandStereo"},
        "audioBandwidthMobile"}},
      {28, {kSettingChoice, {"off", "85db", "80db"}, "twa"}},
      {29, {kSettingSwitch, {}, "antiStartle"}},
      {30, {kSettingSwitch, {}, "G616"}},
      {31, {kSettingChoice, {"off", "2", "4", "6", "8"}, "twaPeriod"}},
      {32,
       {kSettingChoice,
        {"unknown", "right", "left", "leftRight", "leftRightSwapped"},
        "volumeControlOrientation"}},
      {33, {kSettingSwitch, {}, "A2DP"}},
      {34, {kSettingSwitch, {}, "spokenAnswerIgnore"}},
      {35, {kSettingSwitch, {}, "answeringCallVP"}},
      {36, {kSettingSwitch, {}, "wearingStateSensorEnabled"}},
      {37, {kSettingSwitch, {}, "muteOffVP"}},
      {38, {kSettingValue, {}, "mutePromptInterval"}},
      {39, {kSettingSwitch, {}, "acousticIncidentReporting"}},
      {40, {kSettingSwitch, {}, "conversationDynamicsReporting"}},
      {41, {kSettingChoice, {"legacy", "new"}, "htopConfiguration"}},
      {42, {kSettingSwitch, {}, "autoMuteCall"}},
      {43,
       {kSettingChoice,
        {"off", "timed", "voiceVisible", "voiceAudible", "voiceVisibleAndAudible"},
        "muteAlert"}},
      {44,
       {kSettingChoice,
        {"off", "timed", "voiceVisible", "voiceAudible", "voiceVisibleAndAudible"},
        "muteAlert2"}},
      {45, {kSettingValue, {}, "muteReminderFrequency"}},
      {46, {kSettingValue, {}, "muteReminderFrequency2"}},
      {47, {kSettingSwitch, {}, "callerID"}},
      {48, {kSettingSwitch, {}, "enableOLI"}},
      {49, {kSettingChoice, {"timed", "voiceActivated", "off"}, "muteAlertMode"}},
      {50, {kSettingChoice, {"timed", "voiceActivated", "off"}, "muteAlertMode2"}},
      {51, {kSettingValue, {}, "language"}},
      {52, {kSettingSwitch, {}, "scoTone"}},
      {53, {kSettingChoice, {"voice", "singleTone", "doubleTone"}, "muteTone"}},
      {54, {kSettingChoice, {"atEveryLevel", "minMaxOnly"}, "volumeLevelTone"}},
      {55, {kSettingChoice, {"doubleTone", "singleTone"}, "muteEarcon"}},
      {56, {kSettingSwitch, {}, "extendedRangeMode"}},
      {57, {kSettingSwitch, {}, "aalTwaReporting"}},
      {58, {kSettingValue, {}, "aalTwaReportingTimePeriod"}},
      {59, {kSettingValue, {}, "conversationDynamicsReportingTimePeriod"}},
      {60, {kSettingThreshold, {}, "aalReportingThreshold"}},
      {61, {kSettingChoice, {"no", "moderate", "aggressive"}, "mbex"}},
      {62,
       {kSettingChoice,
        {"enterpriseMode", "homeMode", "overrideMode", "mono", "narrowBand"},
        "dectDensity"}},
      {63, {kSettingChoice, {"doNothing", "transferAudioToMobile", "muteMic"}, "activeCallAudioOnDoff"}},
      {64, {kSettingChoice, {"low", "medium", "high"}, "sideToneLevel"}},
      {65, {kSettingSwitch, {}, "linkQualityReporting"}},
      {66, {kSettingValue, {}, "linkQualityReportingTimePeriod"}},
      {67, {kSettingChoice, {"off", "2", "4"}, "ancTimerDuration"}},
      {68, {kSettingSwitch, {}, "incomingCallVibration"}},
      {69, {kSettingSwitch, {}, "chargerPluginVibration"}},
      {70, {kSettingSwitch, {}, "notificationTonesMode"}},
      {71, {kSettingSwitch, {}, "hushWall"}},
      {72, {kSettingSwitch, {}, "ringtoneModeVoip"}},
      {73, {kSettingSwitch, {}, "ringtoneModeMobile"}},
      {74, {kSettingSwitch, {}, "callAnnouncement"}},
      {75, {kSettingChoice, {"tone", "voice"}, "volumeChangePromptMode"}},
      {76, {kSettingSwitch, {}, "independentVolumeControl"}},
      {77, {kSettingSwitch, {}, "batteryLevelPrompt"}},
      {78, {kSettingChoice, {"unknown", "voice", "tone"}, "btConnectionIndicator"}},
      {79,
       {kSettingChoice,
        {"statusCheck", "playPause", "redial", "clearTrusted", "vpa", "holdResume"},
        "configSmartButton"}},
      {80, {kSettingChoice, {"unknown", "party", "stereo"}, "daisyChainAudio"}},
      {81, {kSettingChoice, {"voice", "double", "single"}, "muteToneBehavior"}},
      {82, {kSettingSwitch, {}, "muteToneEnabled"}},
      {83,
       {kSettingChoice,
        {"off", "visual", "onScreen", "visualAndOnScreen"},
        "muteReminderSpeakerPhone"}},
      {84, {kSettingSwitch, {}, "speakerTracking"}},
      {85, {kSettingChoice, {"unknown", "off", "direction", "level"}, "speakerTrackingMode"}},
      {86, {kSettingSwitch, {}, "bluetoothPermissions"}},
      {87, {kSettingSwitch, {}, "bluetoothPermissionMode"}},
      {88, {kSettingSwitch, {}, "secureBluetooth"}},
      {89, {kSettingSwitch, {}, "clearTrustedDeviceList"}},
      {90, {kSettingSwitch, {}, "enablePairing"}},
      {91, {kSettingChoice, {"bass", "flat", "bright"}, "EQ"}},
      {92, {kSettingSwitch, {}, "txAudioLevelMeter"}},
      {93, {kSettingChoice, {"off", "low", "medium", "high"}, "baseRingerVolume"}},
      {94, {kSettingChoice, {"off", "near", "far"}, "reconnectDistance"}},
      {96, {kSettingSwitch, {}, "standbyDisconnectBluetooth"}},
      {97, {kSettingSwitch, {}, "autoReconnectDaisyChain"}},
      {98, {kSettingSwitch, {}, "allCallAnnouncement"}},
  };
  // The ids are not contiguous: 94 is followed by 96. Looping from 0 up to the size would
  // therefore go wrong, and at(95) throws std::out_of_range. Use find for an id that comes from
  // elsewhere; operator[] does not compile on a const map.
  return catalog;
}

// Maps a parent setting id to the ids that hang under it. The trailing comments name the parent;
// the children's names come from the catalogue.
const std::map<int, std::vector<int>>& DeviceSettingChildren() {
  // A child can be a parent as well, and can have more than one parent. muteAlertMode (49) lists
  // both muteAlert (43) and muteReminderFrequency (45), although 43 already leads to 45. One
  // lookup on 49 thus yields both, while a recursive walk from 49 meets 45 twice and has to cope
  // with the repeat. The same holds for 50, 44 and 46.
  static const std::map<int, std::vector<int>> children{
      {19, {20}},                     // autoConnectToMobile
      {28, {31}},                     // twa
      {36, {63, 8, 42, 11, 10, 9}},   // wearingStateSensorEnabled
      {43, {45}},                     // muteAlert
      {44, {46}},                     // muteAlert2
      {49, {43, 45}},                 // muteAlertMode
      {50, {44, 46}},                 // muteAlertMode2
      {82, {81}},                     // muteToneEnabled
  };
  // Settings without children have no key, rather than an empty vector. Looking up 20, which
  // appears only as a child of 19, finds nothing, and that means "no children".
  return children;
}

// Names in this list stand for settings that are simply on or off. No name is in both this list
// and the valued one, so membership alone decides between the two groups.
const std::vector<std::string>& OnOffSettingNames() {
  // The names overlap with the catalogue's switches but do not mirror them. "hushWall" is in both,
  // "muteOffPrompt" is only here, and "callAnnouncement" is only in the catalogue. A name taken
  // from one table may therefore be missing from the other, and a join on names has to handle a
  // miss.
  static const std::vector<std::string> names{
      "autoAnswerOnDon", "autoTransferCall", "autoLockCallButton", "autoPauseMedia",
      "spokenAnswerIgnore", "answeringCallVP", "audioSensing", "cradix", "lyncDialTone",
      "autoConnectToMobile", "stopAutoConnectOnDock", "bluetoothEnabled", "mobileVoiceCommands",
      "otaSubscription", "antiStartle", "G616", "A2DP", "extendedRangeMode",
      "acousticIncidentReporting", "conversationDynamicsReporting", "autoMuteCall",
      "wearingStateSensorEnabled", "callerID", "enableOLI", "muteOffPrompt", "scoTone",
      "aalTwaReporting", "linkQualityReporting", "chargerPluginVibration", "incomingCallVibration",
      "enableNotificationTones", "hushWall", "ringTone", "incomingCallVP", "enablePairing",
      "batteryInfoPrompt", "muteToneEnabled", "speakerTracking", "btPermission",
      "btSecureConnection", "txAudioLevelMeter", "clearTrustedDeviceList", "bluetoothPermissions",
      "batteryLevelPrompt", "bluetoothPermissionMode", "standbyDisconnectBluetooth",
      "autoReconnectDaisyChain", "allCallAnnouncement",
  };
  // The vector keeps the order written above, which is not alphabetical, so a binary search would
  // not work; search it from end to end.
  return names;
}

// Counterpart of the on/off list for settings that hold something other than a plain on or off.
// Where such a name is also in the catalogue, its kind there is a choice or a value, not a switch.
const std::vector<std::string>& ValuedSettingNames() {
  // Here too the match with the catalogue is partial: "twaPeriod" is in both, "volumeToneMinMax"
  // is only here, and "language" is only in the catalogue. Spelling matters, as
  // "btConnectionIndication" and "btConnectionIndicator" are separate entries.
  static const std::vector<std::string> names{
      "ringToneVolumePstn", "ringToneVolumeMobile", "ringToneVolumeVoip", "ringTonePstn",
      "ringToneMobile", "ringToneVoip", "toneControlPstn", "toneControlVoip", "defaultLineType",
      "muteToneVolume", "systemToneVolume", "secondInboundCall", "powerLevel", "audioBandwidthPstn",
      "audioBandwidthMobile", "audioBandwidthVoip", "twa", "twaPeriod", "volumeControlOrientation",
      "htopConfiguration", "muteAlert", "muteReminderFrequency", "mutePromptInterval", "muteAlert2",
      "muteReminderFrequency2", "muteTone", "volumeLevelTone", "aalTwaReportingTimePeriod",
      "conversationDynamicsReportingTimePeriod", "acousticIncidentReportingThresholds",
      "muteEarcon", "mbex", "dectDensity", "activeCallAudioOnDoff", "sideToneLevel",
      "linkQualityReportingTimePeriod", "ancTimerDuration", "volumeToneMinMax",
      "btConnectionIndication", "daisyChainAudio", "smartButtonBehavior", "muteToneBehavior",
      "spkphMuteReminderMode", "speakerTrackingMode", "btPermissionMode", "EQ", "baseRingerVolume",
      "reconnectDistance", "muteReminderSpeakerPhone", "btConnectionIndicator", "configSmartButton",
  };
  // A name found in neither list is unclassified, so not finding it here does not prove that it is
  // an on/off setting.
  return names;
}

// Gives two spellings of a model name for each headset type. They are UTF-16 text, unlike the
// narrow strings in the setting tables, so comparing across the two needs a conversion.
const std::map<int, HeadsetModelNames>& HeadsetTypeModelNames() {
  // The second spelling drops the K in front of the number: type 1 pairs "Kiro K12" with "Kiro
  // 12". Both are written out in full, since stripping every K would also damage "Kiro". A new row
  // needs both forms in this same order.
  static const std::map<int, HeadsetModelNames> models{
      {1, {u"Kiro K12", u"Kiro 12"}},
      {2, {u"Vanu K12", u"Vanu 12"}},
      {3, {u"Brask K30 Mono", u"Brask 30 Mono"}},
      {4, {u"Brask K30 Duo", u"Brask 30 Duo"}},
      {5, {u"Kiro K30", u"Kiro 30"}},
      {6, {u"Vanu K30", u"Vanu 30"}},
      {7, {u"K30 Headset", u"30 Headset"}},
      {8, {u"Oskel K30", u"Oskel 30"}},
      {9, {u"Oskel Lite K30", u"Oskel Lite 30"}},
      {10, {u"Oskel K30 4MM", u"Oskel 30 4MM"}},
      {11, {u"Oskel Lite K30 4MM", u"Oskel Lite 30 4MM"}},
      {13, {u"Quov K30", u"Quov 30"}},
      {14, {u"Quov K55 Mono", u"Quov 55 Mono"}},
      {15, {u"Quov K55 Stereo", u"Quov 55 Stereo"}},
      {16, {u"Oskel 2 K50", u"Oskel 2 50"}},
      {17, {u"Oskel 2 Lite K50", u"Oskel 2 Lite 50"}},
  };
  // Types run from 1 to 17 with no entry for 12, so a lookup must allow for a type that has no
  // model names.
  return models;
}

}  // namespace Velmora
