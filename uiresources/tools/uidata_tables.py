"""Structure of the strings master: page keys, device table, pictures, errors and the settings
catalogue with its option lists and profiles. The texts live in tools/strings/<language>.txt and are
referred to here by their string key.
"""
import products

# The 21 languages in the master's order; en-US is the fallback everywhere.
LANGUAGES = ["en-US", "en-GB", "de-DE", "da-DK", "es-ES", "es-MX", "fr-FR", "it-IT", "ja-JP", "ko-KR",
             "no-NO", "pt-BR", "ru-RU", "sv-SE", "zh-CN", "zh-TW", "fi-FI", "fr-CA", "nl-NL", "pt-PT", "tr-TR"]

# String keys added after the invariant block: their ids follow it, in this order.
LATE_KEYS = ["dialogSelectPlayGreetingFile", "update-nothingToDo_title", "update-nothingToDo_text"]

# Page keys (the ids of the page elements that show a text), in the order of their rows. The last
# two are read by the desktop program's tray only.
PAGE_KEYS = [
    "selectedDevice-NotSelected", "product-name", "product-desc", "connect-device", "aboutDlgVersion",
    "aboutDlgID", "unsuppportedDevice", "cancelUpdate", "cancelButton", "cancelButton_sw", "unsupportedDlgCancel",
    "leavingSettingsDialogCancel", "downloadButton_sw", "menuQuit", "exitTrillo", "closeError", "menuAbout",
    "aboutLink", "aboutLink_2", "updatesTitle", "aboutDlgBuild", "datalabel-manufacturer", "datalabel-buildcode",
    "datalabel-pid", "datalabel-serial", "datalabel-product-description", "datalabel-battery-talktime",
    "hourLabel", "minuteLabel", "datalabel-type", "datalabel-firmware", "noUpdateMessage", "updatesProductLabel",
    "updatesInstalledLabel", "updatesUpdateLabel", "updatesReleaseLabel", "releaseNotes", "startUpdateBtn",
    "strImportantUpdate", "strConfirmDialog_1", "strConfirmDialog_2", "beginUpdate", "beginUpdateAfterLyncQuit",
    "updateTitle-FirmwareUpdating", "aboutDlgOK", "progressDlgOK", "okButton", "settingsAppliedDlgOK",
    "firmwareMessage-completed", "percStatus-completed", "haveUpdateMessage", "haveUpdateNoDeviceMessage",
    "applyButton", "settingsAppliedDlgApply", "helpLink", "helpLabel", "menuOpenClient",
    "updateTitle-FirmwareDownloading", "strUnableToUpdate2", "supportLink", "supportTitle", "strSelectFromOur",
    "contactUsLabel", "knowledgeBaseLabel", "onlineSupportLabel", "knowledgeBaseLink", "knowledgeBaseDescription",
    "onlineSupportDescription", "contactUsDescription", "troubleLabel", "connectionStatusLabel",
    "checkForUpdatesLink", "softwarelogLabel", "softwarelogDescription", "createLogfileBasic",
    "createLogfileSaveAs", "createFullLogfile", "aboutDlgSupportedHeadsets", "allRightsLabel", "eulaLabel",
    "browseBtn", "browseBtnPlayGreeting", "data-battery-talktime-Unknown", "strConfirmDialog_3",
    "strConfirmDialog_Tamsa", "strConfirmDialog_Any", "settingsLink", "settingsTitle", "localfileLabel",
    "localfileDescription", "copyrightLabel", "menuAboutApp", "menuQuitApp", "fullListLink", "fullListString",
    "datalabel-module-name", "datalabel-module-version", "datalabel-enable", "datalabel-connected",
    "firmwareMessage-updated", "primaryDeviceMsg", "makePrimaryDeviceMsg", "strAboutUpdate", "strSWConfirmation",
    "updateLanguageProgressNote", "settingsAppliedDlgDesc", "settingsAppliedDlgDescRestart", "menuBattery",
    "menuNoHeadset", "menuMUTEON", "menuMUTEOFF", "updateProgressNoteTamsa", "updateProgressNote",
    "updateProgressNoteAny", "updateTitle-ModuleDownloading", "datalabel-LockedSetting", "dialogSaveLogFile",
    "dialogSelectUpdateArchive", "dialogSelectPlayGreetingFile", "datalabel-multiple", "battery-Charging", "battery-Recharge",
    "data-battery-talktime-Unavailable", "updateInstructionsLabel", "updatesRemind24hours",
    "updatesRemind60minutes", "updateNotificationsLabel", "updateAvailable", "updateBTinstructionsOff",
    "updateVersionLabel", "updateDescriptionLabel", "updateVersion-unknown", "device-label",
    "velmoraSupportLabel", "settingsChangedHeader", "settingsChangedContent", "privacyLabel",
    "beforeUpdatingLabel", "closeAppsLabel", "softphoneStatus", "installInfoTitle-replug",
    "installInfoTitle-replug-power", "installInfoTitle-inoperable", "installInfoButton-repair",
    "auvoraSoundscapingThemeLearnMoreTitle", "auvoraSoundscapingThemeLearnMoreDescription",
    "datalabel-battery-BatteryLevel", "datadefn-settings-sw-log-level",
    "datadefn-settings-media-player-action-start", "datadefn-settings-media-player-action-end",
    "datadefn-settings-ring-location", "datadefn-settings-PC-radio-link",
    "datadefn-settings-auto-update-presence", "datadefn-settings-don-presence", "datadefn-settings-doff-presence",
    "datadefn-settings-softphone-default", "datadefn-settings-call-control",
    "datadefn-settings-call-control-all-locked", "datalabel-settings-sw-log-level",
    "datalabel-settings-media-player-action-start", "datalabel-settings-media-player-action-end",
    "datalabel-settings-ring-location", "datalabel-settings-PC-radio-link",
    "datalabel-settings-auto-update-presence", "datalabel-settings-don-presence",
    "datalabel-settings-doff-presence", "datalabel-settings-softphone-default", "targetSoftphoneLink",
    "datalabel-settings-call-control", "datadefn-settings-sw-metric-collection",
    "datalabel-settings-sw-metric-collection", "all-components", "viewLabel", "hideLabel", "helpDescription",
    "update-more", "update-less", "label-headset", "clientModeLabel", "liteMode", "proMode", "dfuMode",
    "label-base", "label-bluetooth", "label-tuning", "label-usb", "label-pic", "label-bootloader", "label-setid",
    "label-language", "screenLock", "datalabel-settings-doff-guard", "datadefn-settings-doff-guard",
    "howToPreventScreenLock", "locking", "muteison", "northAmericaPhonesLabel", "nowLocking",
    "headsetConnections", "headsetPrimary", "headsetConferenced", "datalabel-primary-yes", "datalabel-primary-no",
    "datalabel-primary-na", "strPrimaryDeviceHeader", "strMakePrimaryInfo", "strMakePrimaryInfoSelect",
    "cancelMakePrimary", "buttonMakePrimary", "datalabel-primary-edit", "datalabel-primary-tiny-text",
    "buttonMakePrimaryOk", "datalabel-language-edit", "moreDetailsLabel", "tenantIdLabel",
    "authenticationStatusLabel", "clientUsernameLabel", "groupMembershipsLabel", "lastPollSuccessLabel",
    "lastPollSuccessUpdtFoundLabel", "lastPollAttemptLabel", "nextPollAttemptLabel", "authorized",
    "not-authorized", "settingsGeneralLink", "settingsGeneralTitle", "settingsRingtonesLink",
    "settingsRingtonesTitle", "settingsSoftphonesLink", "settingsSoftphonesTitle", "settingsSensorsLink",
    "settingsSensorsTitle", "settingsWirelessLink", "settingsWirelessTitle", "settingsAdvancedLink",
    "settingsAdvancedTitle", "settingsSpecialLink", "settingsSpecialTitle", "settingsLanguageLink",
    "settingsLanguageTitle", "datalabel-settings-system", "datalabel-settings-software",
    "settingsGeneralSubtitle", "settingsRingtonesSubtitle", "settingsSoftphonesSubtitle",
    "settingsSensorsSubtitle", "settingsWirelessSubtitle", "settingsAdvancedSubtitle", "settingsLanguageSubtitle",
    "settingsSpecialSubtitle", "settingsAuvoraSoundscapingSubtitle", "settingsGeneralCancel",
    "settingsRingtonesCancel", "settingsSoftphonesCancel", "settingsSensorsCancel", "settingsWirelessCancel",
    "settingsAdvancedCancel", "settingsLanguageCancel", "settingsAuvoraSoundscapingCancel",
    "settingsGeneralApply", "settingsRingtonesApply", "settingsSoftphonesApply", "settingsSensorsApply",
    "settingsWirelessApply", "settingsAdvancedApply", "settingsLanguageApply", "settingsSpecialApply",
    "settingsAuvoraSoundscapingApply", "settingsSpecialCancel", "settingsAuvoraSoundscapingLink",
    "settingsAuvoraSoundscapingTitle", "leavingSettingsDialogApply", "datalabel-settings-softphone-list",
    "new-device-attached", "optionOn", "optionOff", "optionHigh", "optionLow", "optionMedium", "optionVerbose",
    "optionPause", "menuMute", "optionNoAction", "optionPlay", "optionUnMute", "menuUnMute", "optionHeadsetAndPC",
    "optionHeadsetOnly", "optionActiveOnlyDuringCall", "öptionActiveAlways", "optionDoNothing", "optionAvailable",
    "optionBusy", "optionDoNotDisturb", "optionBeRightBack", "optionOffline", "optionNone",
    "optionEnableSelectedSoftphones", "optionDisableAllSoftphones", "noFileSelected", "restoreDefaultsLink",
    "softwareSettingsTooltip", "defaultSettingsAsterisk", "emptyDeviceSettingsLabel",
    "softwareSettingsSensorsTooltip", "ringNoteDescription", "advancedNoteDescription", "trilloPortfolioTagline",
    "multipleDevicesAttached", "languageMsg", "strLanguageSelectionInfo", "strSelectLanguageHeader",
    "strSelectLanguageWarning", "newHeadset", "subHeadset", "subscribed", "1000", "1100", "1200", "1300", "1400",
    "1500", "1700", "1800", "2000", "2100", "2200", "2300", "3600", "2500", "2900", "3000", "3100", "3200",
    "3500", "3400", "3700", "3800", "3900", "4100", "downloadManual", "restoreDefaultsSettingCapture",
    "restoreDefaultsDialogCancel", "restoreDefaultsDialogOk", "restoreDefaultsSettingDescription1",
    "readMoreOnVLM", "readMoreOnVLMText", "connectViaUSB1", "connectViaUSB2", "connectViaUSB3",
    "connectionLabelMobile", "networkShareStatusLabel", "closeOtherMicrosoftApps", "S4B", "support", "email",
    "tel1", "tel2", "failed", "succeeded", "empty", "low", "medium", "high", "updateButtonLanguage",
    "cancelUpdateLanguage", "ErrorNoDevice", "UnableToUpdateLanguageDialogText",
    "CannotConnectToServerUpdatePage", "TryAgain", "BaseSerial", "HeadsetSerial", "SettingsRestored",
    "SettingsRestoredDescription", "Overview", "strFwUpdateRequired", "strLngConfirmDialog_1",
    "strLngConfirmDialog_2", "updateTitle-LanguageDownloading", "updateTitle-LanguageUpdating",
    "languageMessage-completed", "updateTitle-SoftwareDownloading", "updateTitle-SoftwareUpdating",
    "softwareMessage-completed", "firmwareUpdatesAndRecovery", "productID", "productIDDescription",
    "UnknownProductID", "UnknownProductIDFirstDescription", "UnknownProductIDSecondDescription", "headset",
    "label-pc", "productNameForProductIDConfirmed", "productIDConfirmedFirstDescription",
    "productIDConfirmedSecondDescription", "getUpdateProductIDConfirmed", "productIDConfirmedThirdDescription",
    "installErrorReasonOTA", "installErrorReasonOTA2", "update-interrupted", "installInfoMessageOTA",
    "installUpdateFailed", "batteryLevelLow", "unconfirmedDevice", "strWrongDevice", "specialSettingContinueBtn",
    "specialModeSettingsPageDescription", "specialModeSettingsContinueDescription",
    "linkToSpecialModeSettingPage", "readHCISettingsBtn", "readHCISettingsCaption",
    "readHCISettingsFirstParagraf", "readHCISettingsSecondParagraf", "multipleDevicesDetectedParagraf",
    "noDeviceOrDeviceOnBT", "continueBtn", "applyHCISettingsCaption", "readingSettingsFailed",
    "writtingSettingsFailed", "seePartOfLinkToSpecialModePage", "readingSettingsProgressDialog",
    "writtingSettingsProgressDialog", "cancelButtonHCI", "HCIReadWriteMinutes",
    "multipleDevicesDetectedParagrafHCI", "noConnectionToServerHCI", "troubleshootingModeLabel",
    "troubleshootingModeDetails", "learnMore", "troubleshootingModeDialogON", "troubleshootingModeDialogOFF",
    "enableMode", "disableMode", "troubleshootingHeaderOn", "troubleshootingHeaderOff", "troubleshootingDescOn",
    "troubleshootingDescOn2", "troubleshootingDescOff", "troubleshootingDescOff2", "troubleshootON",
    "downloadingSettings", "forcedUpdateFWNote", "forcedUpdate-completed", "learnMoreLocalUpdateCaption",
    "learnMoreLocalUpdateFirstParagraf", "learnMoreLocalUpdateSecondParagraf", "learnMoreLocalUpdateFirstLI",
    "learnMoreLocalUpdateSecondLI", "learnMoreLocalUpdateThirdLI", "antiStartleDialog-Header",
    "antiStartleDialog-ListBefore", "antiStartleDialog-SimpleValue", "antiStartleDialog-SimpleExplanation",
    "antiStartleDialog-EnhancedValue", "antiStartleDialog-EnhancedExplanation", "antiStartleDialog-OffValue",
    "antiStartleDialog-OffExplanation", "antiStartleDialog-ListAfter", "learnMoreLink",
    "update-interrupted-version_title", "update-interrupted-version_text", "update-nothingToDo_title",
    "update-nothingToDo_text", "settingsSoftphonesTableTitle",
    "settingLockedFromServer", "optionHold", "optionLock", "optionBoth", "sdkThirdPartyAppPluginTitle",
    "languageInfo", "settingsLanguageInfoLink", "reconnectDeviceDescription", "aboutQualityTitle",
    "aboutQualityText", "soundscapePlay", "soundscapePause", "clearLogsDialogText", "clearLogsDialogTitle",
    "clearLogsDialogOkButton", "clearLogsDialogCancelButton", "clearLogButton", "clearLogTitle",
    "clearLogDescription", "auvora-soundscaping-theme", "auvora-soundscaping-theme-description",
    "auvora-soundscaping-activation", "auvora-soundscaping-activation-description", "play-greeting",
    "play-greeting-description", "restartDeviceDescription", "testInProgress",
    "overallResultDescriptionNoIssuesFound", "overallResultDescriptionIssuesFound", "exportResults", "run-test",
    "testEnvironment", "testEnvironmentTitle", "testEnvironmentDescription", "clientHostnameLabel",
    "voiceNotesOn", "voiceNotesOff", "playPCAudioOn", "playPCAudioOff", "4300", "4400", "4600", "4500",
    "callAnnouncement", "volumeChangePromptMode", "independentVolumeControl", "enablePairing",
    "batteryLevelPrompt", "btConnectionIndicator", "configSmartButton", "daisyChainAudio", "muteToneBehavior",
    "muteToneEnabled", "muteReminderSpeakerPhone", "speakerTracking", "speakerTrackingMode",
    "bluetoothPermissions", "bluetoothPermissionMode", "secureBluetooth", "clearTrustedDeviceList",
    "clearDeviceListLink", "clearDeviceListCapture", "clearDeviceListDialogCancel", "clearDeviceListDialogOk",
    "clearDeviceListDescription1", "ListCleared", "ListClearedDescription", "ListClearedDlgOK",
    "datalabel-battery", "updatesAvailable",
]

# Page keys whose element gets the text as an attribute rather than as content.
ATTRIBUTE_KEYS = {"softwareSettingsTooltip": "title", "softwareSettingsSensorsTooltip": "title"}

MANUFACTURER = "Velmora"

# --- device table ------------------------------------------------------------------------------

TYPE_STRINGS = {
    "UsbHeadset": "type.usbHeadset", "Speakerphone": "type.speakerphone", "DectBase": "type.dectBase",
    "BluetoothHeadset": "type.bluetoothHeadset", "BluetoothAdapter": "type.bluetoothAdapter",
    "BluetoothBase": "type.bluetoothBase", "AudioProcessor": "type.audioProcessor",
    "RecordingAdapter": "type.recordingAdapter", "Amplifier": "type.amplifier",
}


def profile_of(p):
    """The settings profile of a product (profiles are defined below)."""
    if p.kind == "UsbHeadset":
        return 3 if p.anc else 2
    if p.kind == "DectBase":
        return 5 if p.series == "Tamsa" else 4
    if p.kind == "BluetoothHeadset":
        return {"Tarnok": 6, "Arvel": 6, "Jx9": 10, "Lumo": 7, "Sefra": 9 if p.name.startswith("Sefra 90") else 8,
                "Pell": 11}.get(p.series, 6)
    if p.kind == "BluetoothAdapter":
        return 12
    if p.kind == "BluetoothBase":
        return 13
    if p.kind == "Speakerphone":
        return 14
    if p.kind == "AudioProcessor":
        return 15
    if p.kind == "RecordingAdapter":
        return 16
    if p.kind == "Amplifier":
        return 17
    return 1


def device_rows():
    """One row per product: (attributes, [pid texts])."""
    rows = []
    pictures = picture_rows()
    picture_id = {filename: pid for pid, filename in pictures}
    for index, p in enumerate(products.load(), start=1):
        wireless = p.kind in ("BluetoothHeadset", "BluetoothAdapter", "BluetoothBase")
        attrs = [
            ("id", str(index)),
            ("name", p.name),
            ("manufacturer", MANUFACTURER),
            ("imgID", str(picture_id[p.picture])),
            ("typeStringID", TYPE_STRINGS[p.kind]),
            ("settingsProfileID", str(profile_of(p))),
            ("isRestoreDefaults", "false" if p.kind in ("RecordingAdapter",) else "true"),
            ("canClearDeviceList", "true" if wireless else "false"),
        ]
        if p.kind == "BluetoothHeadset":
            attrs += [("btName", MANUFACTURER + " " + p.name), ("productName", p.name)]
        rows.append((attrs, [p.pid_text]))
    return rows


def picture_rows():
    """(id, file name) of every product picture, the generic picture first."""
    names = ["vlmdevice.png", "ImagePendingPlaceholder.png"] + [p.picture for p in products.load()]
    return [(i + 1, name) for i, name in enumerate(names)]


# --- errors ------------------------------------------------------------------------------------

ERROR_GROUPS = [
    ("UpdateRequestResults", 0, [
        (1, "tooManyDevices", "err.tooManyDevices"),
        (2, "peripheralDevice", "err.peripheralDevice"),
        (3, "noDevice", "err.noDevice"),
        (4, "filesystemError", "err.filesystemError"),
        (5, "lowBattery", "err.lowBattery"),
        (6, "badMetadata", "err.badMetadata"),
        (7, "busy", "err.busy"),
        (8, "downloadError", "err.downloadError"),
        (9, "transferError", "err.transferError"),
        (10, "updateUnavailable", "err.updateUnavailable"),
        (11, "CannotConnectToServer", "err.cannotConnectToServer"),
        (100, "WirelessUpdateRetry", "err.wirelessUpdateRetry"),
        (103, "wrongDevice", "err.wrongDevice"),
        (105, "lowBatteryOTA", "err.lowBattery"),
    ]),
    ("GeneralErrors", 2, [
        (0, "Download_Failed", "err.downloadError"),
        (1, "Update_Failed", "err.transferError"),
        (2, "Replug_Error", "err.replug"),
        (3, "Corrupted_Error", "err.corrupted"),
    ]),
    ("HCIReadWriteSettingsErrors", 3, [
        (0, "ReadSettingsFailed", "err.readSettings"),
        (1, "WriteSettingsFailed", "err.readSettings"),
        (2, "NoUpdate", "err.updateUnavailable"),
    ]),
]

# --- option lists ------------------------------------------------------------------------------
# id -> [(value, string key)]

ON_OFF = [("true", "optionOn"), ("false", "optionOff")]
VOLUME3 = [("off", "optionOff"), ("low", "optionLow"), ("standard", "opt.standard")]
OPTIONS = {
    "onOff": ON_OFF,
    "enabledDisabled": [("true", "opt.enabled"), ("false", "opt.disabled")],
    "languages": [(tag, "lang." + tag) for tag in LANGUAGES],
    "audioBandwidth": [("narrowband", "opt.narrowband"), ("wideband", "opt.wideband"), ("stereo", "opt.stereo"),
                       ("widebandStereo", "opt.widebandStereo")],
    "audioBandwidth2": [("narrowband", "opt.narrowband"), ("wideband", "opt.wideband")],
    "promptInterval": [("5", "opt.seconds5"), ("15", "opt.seconds15"), ("30", "opt.seconds30"),
                       ("60", "opt.seconds60")],
    "ringTone3": [("sound1", "opt.sound1"), ("sound2", "opt.sound2"), ("sound3", "opt.sound3")],
    "ringTone4": [("sound1", "opt.sound1"), ("sound2", "opt.sound2"), ("sound3", "opt.sound3"),
                  ("off", "optionOff")],
    "twa": [("off", "optionOff"), ("85db", "opt.db85"), ("80db", "opt.db80")],
    "twaPeriod": [("off", "optionOff"), ("2", "opt.hours2"), ("4", "opt.hours4"), ("6", "opt.hours6"),
                  ("8", "opt.hours8")],
    "antiStartle": [("off", "optionOff"), ("simple", "antiStartleDialog-SimpleValue"),
                    ("enhanced", "antiStartleDialog-EnhancedValue")],
    "lowMediumHigh": [("low", "optionLow"), ("medium", "optionMedium"), ("high", "optionHigh")],
    "volume3": VOLUME3,
    "volume4": [("off", "optionOff"), ("low", "optionLow"), ("medium", "optionMedium"), ("high", "optionHigh")],
    "secondCall": [("ignore", "opt.ignore"), ("once", "opt.ringOnce"), ("continuous", "opt.ringContinuously")],
    "lineType": [("pstn", "opt.deskPhone"), ("voip", "label-pc"), ("mobile", "connectionLabelMobile")],
    "lineType2": [("pstn", "opt.deskPhone"), ("voip", "label-pc")],
    "toneControl": [("maxBass", "opt.maxBass"), ("midBass", "opt.midBass"), ("minBass", "opt.minBass"),
                    ("noBoost", "opt.noBoost"), ("minTreble", "opt.minTreble"), ("midTreble", "opt.midTreble"),
                    ("maxTreble", "opt.maxTreble")],
    "earSide": [("right", "opt.rightEar"), ("left", "opt.leftEar")],
    "earSwap": [("leftRight", "opt.standardOrder"), ("leftRightSwapped", "opt.swappedOrder")],
    "htop": [("legacy", "opt.legacy"), ("new", "opt.newMode")],
    "muteAlert": [("off", "optionOff"), ("timed", "opt.timed"), ("voiceVisible", "opt.voiceVisible"),
                  ("voiceAudible", "opt.voiceAudible"), ("voiceVisibleAndAudible", "opt.voiceVisibleAudible")],
    "muteAlert3": [("off", "optionOff"), ("timed", "opt.timed")],
    "reminderFrequency": [("15", "opt.every15s"), ("30", "opt.every30s"), ("60", "opt.every60s"),
                          ("120", "opt.every2min"), ("300", "opt.every5min")],
    "muteAlertMode": [("timed", "opt.timed"), ("voiceActivated", "opt.voiceActivated"), ("off", "optionOff")],
    "muteAlertValue": [("15", "opt.every15s"), ("30", "opt.every30s"), ("60", "opt.every60s"),
                       ("voiceActivated", "opt.voiceActivated")],
    "muteTone": [("voice", "opt.voice"), ("singleTone", "opt.singleTone"), ("doubleTone", "opt.doubleTone")],
    "muteEarcon": [("doubleTone", "opt.doubleTone"), ("singleTone", "opt.singleTone")],
    "volumeLevelTone": [("atEveryLevel", "opt.everyLevel"), ("minMaxOnly", "opt.minMaxOnly")],
    "offOn": [("off", "optionOff"), ("on", "optionOn")],
    "mbex": [("no", "optionOff"), ("moderate", "opt.moderate"), ("aggressive", "opt.aggressive")],
    "mbexNew": [("no", "opt.noReduction"), ("moderate", "opt.someReduction"), ("aggressive", "opt.strongReduction")],
    "dectDensity": [("enterpriseMode", "opt.enterprise"), ("homeMode", "opt.home"), ("overrideMode", "opt.override"),
                    ("mono", "opt.mono"), ("narrowBand", "opt.narrowband")],
    "doffAudio": [("doNothing", "optionDoNothing"), ("transferAudioToMobile", "opt.transferToMobile"),
                  ("muteMic", "opt.muteMic")],
    "ancTimer": [("off", "optionOff"), ("2", "opt.hours2"), ("4", "opt.hours4")],
    "ringMode": [("ring", "opt.ring"), ("vibrate", "opt.vibrate"), ("ringAndVibrate", "opt.ringAndVibrate")],
    "toneOrVoice": [("tone", "opt.tone"), ("voice", "opt.voice")],
    "voiceOrTone": [("voice", "opt.voice"), ("tone", "opt.tone")],
    "smartButton": [("statusCheck", "opt.statusCheck"), ("playPause", "opt.playPause"), ("redial", "opt.redial"),
                    ("clearTrusted", "clearTrustedDeviceList"), ("vpa", "opt.voiceAssistant"),
                    ("holdResume", "opt.holdResume")],
    "daisyChain": [("party", "opt.partyMode"), ("stereo", "opt.stereo")],
    "muteToneBehavior": [("voice", "opt.voice"), ("double", "opt.doubleTone"), ("single", "opt.singleTone")],
    "spkMuteReminder": [("off", "optionOff"), ("visual", "opt.lightRing"), ("onScreen", "opt.onScreen"),
                        ("visualAndOnScreen", "opt.lightAndScreen")],
    "speakerTrackingMode": [("off", "optionOff"), ("direction", "opt.byDirection"), ("level", "opt.byLevel")],
    "permissionMode": [("ask", "opt.askEveryTime"), ("allow", "opt.alwaysAllow")],
    "clearList": [("false", "opt.keep"), ("true", "clearLogsDialogOkButton")],
    "eq": [("bass", "opt.bassBoost"), ("flat", "opt.flat"), ("bright", "opt.bright")],
    "reconnectDistance": [("off", "optionOff"), ("near", "opt.near"), ("far", "opt.far")],
    "notificationTones": [("all", "opt.allTones"), ("callsOnly", "opt.callTonesOnly"), ("off", "optionOff")],
}

# --- setting definitions -----------------------------------------------------------------------
# (id, setID, option list, title key, description key, title note, description note). A title or
# description key of None means "set.<setID>" / "set.<setID>.d".

RING, ADV = "ringNote", "advancedNote"

SETTINGS = [
    ("language", "language", "languages", "label-language", None, None, None),
    ("audioBandwidthMobile", "audioBandwidthMobile", "audioBandwidth", None, None, None, ADV),
    ("audioBandwidthMobile2", "audioBandwidthMobile", "audioBandwidth2", None, None, None, ADV),
    ("extendedRangeMode", "extendedRangeMode", "onOff", None, None, None, None),
    ("A2DP", "A2DP", "onOff", None, None, None, None),
    ("callerAnnouncement", "callerID", "onOff", "callAnnouncement", None, None, None),
    ("muteOffVP", "muteOffVP", "onOff", None, None, None, None),
    ("mutePromptInterval", "mutePromptInterval", "promptInterval", None, None, None, None),
    ("autoAnswerOnDon", "autoAnswerOnDon", "onOff", None, None, None, None),
    ("autoAnswerOnDon2", "autoAnswerOnDon", "enabledDisabled", None, "set.autoAnswerOnDon.d", None, None),
    ("autoPauseMedia", "autoPauseMedia", "onOff", None, None, None, None),
    ("autoLockCallButton", "autoLockCallButton", "onOff", None, None, None, None),
    ("autoLockCallButton2", "autoLockCallButton", "enabledDisabled", None, None, None, None),
    ("autoTransferCall", "autoTransferCall", "onOff", None, None, None, None),
    ("spokenAnswerIgnore", "spokenAnswerIgnore", "onOff", None, None, None, None),
    ("spokenAnswerIgnore2", "spokenAnswerIgnore", "enabledDisabled", None, None, None, None),
    ("spokenAnswerIgnore3", "spokenAnswerIgnore", "onOff", "set.spokenAnswerIgnore3", None, None, None),
    ("answeringCallVP", "answeringCallVP", "onOff", None, None, None, None),
    ("answeringCallVP2", "answeringCallVP", "enabledDisabled", None, None, None, None),
    ("answeringCallVP3", "answeringCallVP", "onOff", "set.answeringCallVP3", None, None, None),
    ("bluetoothEnabled", "bluetoothEnabled", "onOff", None, None, None, None),
    ("vRingToneOnOff", "vRingToneOnOff", "onOff", None, None, RING, None),
    ("vRingToneTarnokOnOff", "vRingToneTarnokOnOff", "onOff", "set.vRingToneOnOff", "set.vRingToneOnOff.d", RING,
     None),
    ("ringToneVoip", "ringToneVoip", "ringTone4", None, None, RING, None),
    ("ringToneVoip2", "ringToneVoip", "ringTone3", None, None, RING, None),
    ("ringToneVoipKeldor", "ringToneVoip", "ringTone4", "set.ringToneVoipKeldor", None, RING, None),
    ("ringToneVoipK5XX", "ringToneVoip", "ringTone3", "set.ringToneVoipKeldor", None, RING, None),
    ("ringTonePstn", "ringTonePstn", "ringTone3", None, None, RING, None),
    ("ringToneMobile", "ringToneMobile", "ringTone4", None, None, RING, None),
    ("ringToneMobile2", "ringToneMobile", "ringTone3", None, None, RING, None),
    ("ringToneMobile3", "ringToneMobile", "ringTone4", "set.ringToneMobile3", None, RING, None),
    ("twa", "twa", "twa", None, None, None, ADV),
    ("dailyNoiseExposureLimiting", "twa", "twa", "set.dailyNoiseExposureLimiting", None, None, ADV),
    ("twaPeriod", "twaPeriod", "twaPeriod", None, None, None, ADV),
    ("twaPeriodSDR", "twaPeriod", "twaPeriod", "set.twaPeriodSDR", None, None, ADV),
    ("G616", "G616", "onOff", None, None, None, ADV),
    ("vAntiStartle", "vAntiStartle", "antiStartle", "antiStartleDialog-Header", None, None, ADV),
    ("powerLevel", "powerLevel", "lowMediumHigh", None, None, None, None),
    ("cradix", "cradix", "onOff", None, None, None, None),
    ("audioBandwidthVoip", "audioBandwidthVoip", "audioBandwidth2", None, None, None, ADV),
    ("audioBandwidthVoip2", "audioBandwidthVoip", "audioBandwidth", None, None, None, ADV),
    ("audioBandwidthPstn", "audioBandwidthPstn", "audioBandwidth2", None, None, None, ADV),
    ("audioBandwidthPstn2", "audioBandwidthPstn", "audioBandwidth", None, None, None, ADV),
    ("muteToneVolume", "muteToneVolume", "volume3", None, None, RING, None),
    ("muteToneVolume2", "muteToneVolume", "volume3", "set.muteToneVolume2", None, RING, None),
    ("ringToneVolumeVoip", "ringToneVolumeVoip", "volume3", None, None, RING, None),
    ("ringToneVolumeVoip2", "ringToneVolumeVoip", "volume3", "set.ringToneVolume2", None, RING, None),
    ("ringToneVolumePstn", "ringToneVolumePstn", "volume3", None, None, RING, None),
    ("ringToneVolumePstn2", "ringToneVolumePstn", "volume3", "set.ringToneVolume2", None, RING, None),
    ("ringToneVolumeMobile", "ringToneVolumeMobile", "volume3", None, None, RING, None),
    ("ringToneVolumeMobile2", "ringToneVolumeMobile", "volume3", "set.ringToneVolume2", None, RING, None),
    ("systemToneVolume", "systemToneVolume", "volume3", None, None, RING, None),
    ("secondInboundCall", "secondInboundCall", "secondCall", None, None, RING, None),
    ("secondInboundCall2", "secondInboundCall", "secondCall", "set.secondInboundCall2", None, RING, None),
    ("defaultLineType", "defaultLineType", "lineType", None, None, None, None),
    ("defaultLineTypeOssilo", "defaultLineType", "lineType2", None, None, None, None),
    ("mobileVoiceCommands", "mobileVoiceCommands", "onOff", None, None, None, None),
    ("autoConnectToMobile", "autoConnectToMobile", "onOff", None, None, None, None),
    ("vAutoConnectToMobile", "vAutoConnectToMobile", "onOff", "set.autoConnectToMobile", "set.autoConnectToMobile.d",
     None, None),
    ("otaSubscription", "otaSubscription", "onOff", None, None, None, None),
    ("toneControlPstn", "toneControlPstn", "toneControl", None, None, None, ADV),
    ("toneControlVoip", "toneControlVoip", "toneControl", None, None, None, ADV),
    ("lyncDialTone", "lyncDialTone", "onOff", None, None, None, None),
    ("lyncDialToneSpeaker", "lyncDialTone", "onOff", "set.lyncDialToneSpeaker", None, None, None),
    ("audioSensing", "audioSensing", "onOff", None, None, None, None),
    ("volumeControlOrientation", "volumeControlOrientation", "earSide", None, None, None, None),
    ("volumeControlOrientation2", "volumeControlOrientation", "earSwap", None, None, None, None),
    ("volumeControlOrientationForFerrow", "volumeControlOrientation", "earSide", None, None, None, None),
    ("wearingSensorEnabled", "wearingStateSensorEnabled", "onOff", None, None, None, None),
    ("wearingSensorEnabled2", "wearingStateSensorEnabled", "enabledDisabled", None, None, None, None),
    ("htopConfiguration", "htopConfiguration", "htop", None, None, None, ADV),
    ("acousticIncidentReporting", "acousticIncidentReporting", "onOff", None, None, None, ADV),
    ("conversationDynamicsReporting", "conversationDynamicsReporting", "onOff", None, None, None, ADV),
    ("autoMute", "autoMuteCall", "onOff", None, None, None, None),
    ("muteAlert", "muteAlert", "muteAlert", None, None, None, None),
    ("muteAlertTimed", "muteAlert", "muteAlert3", None, None, None, None),
    ("muteAlert2", "muteAlert2", "muteAlert", "set.muteAlert", "set.muteAlert.d", None, None),
    ("muteReminderFrequency", "muteReminderFrequency", "reminderFrequency", None, None, None, None),
    ("muteReminderFrequency3", "muteReminderFrequency", "reminderFrequency", None, None, None, None),
    ("muteReminderFrequency2", "muteReminderFrequency2", "reminderFrequency", "set.muteReminderFrequency",
     "set.muteReminderFrequency.d", None, None),
    ("oliLEDIndicator", "enableOLI", "onOff", None, None, None, None),
    ("muteAlertMode", "muteAlertMode", "muteAlertMode", None, None, None, None),
    ("muteAlertMode3", "muteAlertMode", "muteAlertMode", None, None, None, None),
    ("muteAlertMode2", "muteAlertMode2", "muteAlertMode", "set.muteAlertMode", "set.muteAlertMode.d", None, None),
    ("scoTone", "scoTone", "onOff", None, None, None, ADV),
    ("audioChannelTone", "scoTone", "onOff", None, None, None, ADV),
    ("muteTone", "muteTone", "muteTone", None, None, None, None),
    ("muteTransitionPrompt", "muteTone", "muteTone", None, None, None, None),
    ("muteTransitionPromptSpeaker", "muteTone", "muteTone", None, None, None, None),
    ("muteEarcon", "muteEarcon", "muteEarcon", None, None, None, None),
    ("volumeLevelTone", "volumeLevelTone", "volumeLevelTone", None, None, None, None),
    ("volumeLevelToneSpeaker", "volumeLevelTone", "volumeLevelTone", None, None, None, None),
    ("vMutePromptInternalValue", "vMutePromptInternalValue", "promptInterval", None, None, None, None),
    ("vMutePromptInternalValue2", "vMutePromptInternalValue", "reminderFrequency", None, None, None, None),
    ("vMutePromptInternalParent", "vMutePromptInternalParent", "offOn", None, None, None, None),
    ("vMutePromptInternalParent2", "vMutePromptInternalParent", "offOn", None, None, None, None),
    ("vMuteAlertInternalValue", "vMuteAlertInternalValue", "muteAlertValue", None, None, None, None),
    ("vMuteAlertInternalParent", "vMuteAlertInternalParent", "muteAlertMode", None, None, None, None),
    ("vMuteAlertInternalParentSpeaker", "vMuteAlertInternalParent", "muteAlertMode", None, None, None, None),
    ("vMuteAlertInternalValue2", "vMuteAlertInternalValue2", "muteAlertValue", "set.vMuteAlertInternalValue",
     "set.vMuteAlertInternalValue.d", None, None),
    ("vMuteAlertInternalParent2", "vMuteAlertInternalParent2", "muteAlertMode", "set.vMuteAlertInternalParent",
     "set.vMuteAlertInternalParent.d", None, None),
    ("vMuteAlertInternalValue3", "vMuteAlertInternalValue3", "muteAlertValue", "set.vMuteAlertInternalValue",
     "set.vMuteAlertInternalValue.d", None, None),
    ("vMuteAlertInternalParent3", "vMuteAlertInternalParent3", "muteAlertMode", "set.vMuteAlertInternalParent",
     "set.vMuteAlertInternalParent.d", None, None),
    ("mbex", "mbex", "mbex", None, None, None, ADV),
    ("mbexNewLabels", "mbex", "mbexNew", None, None, None, ADV),
    ("dectDensity", "dectDensity", "dectDensity", None, None, None, ADV),
    ("muteOffVPHCI", "muteOffVPHCI", "onOff", "set.muteOffVP", "set.muteOffVP.d", None, None),
    ("activeCallAudioOnDoff", "activeCallAudioOnDoff", "doffAudio", None, None, None, None),
    ("sideToneLevel", "sideToneLevel", "lowMediumHigh", None, None, None, ADV),
    ("ancTimerDuration", "ancTimerDuration", "ancTimer", None, None, None, None),
    ("incomingCallVibration", "incomingCallVibration", "onOff", None, None, RING, None),
    ("chargerPluginVibration", "chargerPluginVibration", "onOff", None, None, None, None),
    ("notificationTonesMode", "notificationTonesMode", "notificationTones", None, None, RING, None),
    ("hushWall", "hushWall", "onOff", None, None, None, None),
    ("ringtoneModeVoip", "ringtoneModeVoip", "ringMode", None, None, RING, None),
    ("ringtoneModeMobile", "ringtoneModeMobile", "ringMode", None, None, RING, None),
    ("callAnnouncement", "callAnnouncement", "onOff", "set.callAnnouncementMode", None, None, None),
    ("volumeChangePromptMode", "volumeChangePromptMode", "toneOrVoice", "volumeChangePromptMode", None, None, None),
    ("independentVolumeControl", "independentVolumeControl", "onOff", "independentVolumeControl", None, None, None),
    ("enablePairing", "enablePairing", "onOff", "enablePairing", None, None, None),
    ("batteryLevelPrompt", "batteryLevelPrompt", "onOff", "batteryLevelPrompt", None, None, None),
    ("btConnectionIndicator", "btConnectionIndicator", "voiceOrTone", "btConnectionIndicator", None, None, None),
    ("configSmartButton", "configSmartButton", "smartButton", "configSmartButton", None, None, None),
    ("daisyChainAudio", "daisyChainAudio", "daisyChain", "daisyChainAudio", None, None, None),
    ("muteToneBehavior", "muteToneBehavior", "muteToneBehavior", "muteToneBehavior", None, None, None),
    ("muteToneEnabled", "muteToneEnabled", "onOff", "muteToneEnabled", None, None, None),
    ("muteReminderSpeakerPhone", "muteReminderSpeakerPhone", "spkMuteReminder", "muteReminderSpeakerPhone", None,
     None, None),
    ("speakerTracking", "speakerTracking", "onOff", "speakerTracking", None, None, None),
    ("speakerTrackingMode", "speakerTrackingMode", "speakerTrackingMode", "speakerTrackingMode", None, None, None),
    ("bluetoothPermissions", "bluetoothPermissions", "onOff", "bluetoothPermissions", None, None, None),
    ("bluetoothPermissionMode", "bluetoothPermissionMode", "permissionMode", "bluetoothPermissionMode", None, None,
     None),
    ("bluetoothPermissionModeOnOff", "bluetoothPermissionMode", "onOff", "bluetoothPermissionMode", None, None,
     None),
    ("secureBluetooth", "secureBluetooth", "onOff", "secureBluetooth", None, None, None),
    ("clearTrustedDeviceList", "clearTrustedDeviceList", "clearList", "clearTrustedDeviceList", None, None, None),
    ("EQ", "EQ", "eq", None, None, None, None),
    ("txAudioLevelMeter", "txAudioLevelMeter", "onOff", None, None, None, ADV),
    ("baseRingerVolume", "baseRingerVolume", "volume4", None, None, RING, None),
    ("reconnectDistance", "reconnectDistance", "reconnectDistance", None, None, None, None),
    ("standbyDisconnectBluetooth", "standbyDisconnectBluetooth", "onOff", None, None, None, None),
    ("autoReconnectDaisyChain", "autoReconnectDaisyChain", "onOff", None, None, None, None),
    ("allCallAnnouncement", "allCallAnnouncement", "onOff", None, None, None, None),
]


def setting_constant(definition_id):
    """The setting's constant name: its id in upper case with underscores between words."""
    out = ""
    for i, ch in enumerate(definition_id):
        if ch.isupper() and i > 0 and (definition_id[i - 1].islower() or definition_id[i - 1].isdigit()):
            out += "_"
        out += ch.upper()
    return "SETTING_" + out


# --- settings profiles -------------------------------------------------------------------------

GROUPS = {
    1: ("General", "settingsGeneralLink", "settingsGeneralTitle", "settingsGeneralSubtitle"),
    2: ("Ringtones & Volume", "settingsRingtonesLink", "settingsRingtonesTitle", "settingsRingtonesSubtitle"),
    3: ("Softphones", "settingsSoftphonesLink", "settingsSoftphonesTitle", "settingsSoftphonesSubtitle"),
    4: ("Sensors & Presence", "settingsSensorsLink", "settingsSensorsTitle", "settingsSensorsSubtitle"),
    5: ("Wireless", "settingsWirelessLink", "settingsWirelessTitle", "settingsWirelessSubtitle"),
    6: ("Advanced", "settingsAdvancedLink", "settingsAdvancedTitle", "settingsAdvancedSubtitle"),
    7: ("Language", "settingsLanguageLink", "settingsLanguageTitle", "settingsLanguageSubtitle"),
    8: ("Special", "settingsSpecialLink", "settingsSpecialTitle", "settingsSpecialSubtitle"),
    9: ("LanguageInfo", "settingsLanguageInfoLink", "languageInfo", "settingsLanguageSubtitle"),
    10: ("My Auvora Soundscaping", "settingsAuvoraSoundscapingLink", "settingsAuvoraSoundscapingTitle",
         "settingsAuvoraSoundscapingSubtitle"),
}

C, C2, C2S, C2A = "Combobox", "Combobox2", "Combobox2-second", "Combobox2-second-alt"
C3, C3S, C4, LM, HCI = "Combobox3", "Combobox3-second", "Combobox4", "ComboboxWithLearnMore", "HCISetting"

_PROTECTION = [("twa", C), ("twaPeriod", C), ("G616", C), ("vAntiStartle", LM)]
_MUTE_BT = [("muteAlertMode", C2), ("muteAlert", C2S), ("muteReminderFrequency", C2A), ("muteOffVP", C),
            ("mutePromptInterval", C)]
_SENSORS = [("wearingSensorEnabled", C), ("autoAnswerOnDon", C), ("autoPauseMedia", C), ("autoLockCallButton", C),
            ("autoTransferCall", C), ("activeCallAudioOnDoff", C)]
_BT_WIRELESS = [("A2DP", C), ("mobileVoiceCommands", C), ("autoConnectToMobile", C), ("bluetoothEnabled", C),
                ("enablePairing", C), ("secureBluetooth", C), ("bluetoothPermissions", C),
                ("bluetoothPermissionMode", C), ("clearTrustedDeviceList", C)]

_SEFRA = [(1, [("answeringCallVP3", C), ("callerAnnouncement", C), ("spokenAnswerIgnore2", C), ("muteTone", C),
               ("volumeLevelTone", C), ("EQ", C), ("ancTimerDuration", C)] + _MUTE_BT),
          (2, [("vRingToneOnOff", C), ("ringToneVoipKeldor", C4), ("ringToneMobile2", C4),
               ("secondInboundCall", C)]),
          (4, _SENSORS),
          (5, _BT_WIRELESS),
          (6, [("audioBandwidthMobile2", C), ("twa", C), ("twaPeriod", C), ("audioChannelTone", C)]),
          (7, [("language", C)])]

# profile id -> [(group id, [(setting definition id, template type)])]
PROFILES = {
    1: [(1, [("systemToneVolume", C)])],
    2: [(1, [("lyncDialTone", C), ("callerAnnouncement", C)]),
        (2, [("ringToneVolumeVoip", C), ("muteToneVolume", C), ("systemToneVolume", C)]),
        (6, [("audioBandwidthVoip", C), ("toneControlVoip", C), ("sideToneLevel", C), ("mbex", C)] + _PROTECTION)],
    3: [(1, [("lyncDialTone", C), ("callerAnnouncement", C), ("ancTimerDuration", C)]),
        (2, [("ringToneVolumeVoip", C), ("muteToneVolume", C), ("systemToneVolume", C)]),
        (6, [("audioBandwidthVoip2", C), ("toneControlVoip", C), ("sideToneLevel", C), ("mbexNewLabels", C)]
         + _PROTECTION)],
    4: [(1, [("secondInboundCall", C), ("defaultLineType", C), ("callerAnnouncement", C), ("muteAlertMode", C2),
             ("muteAlert", C2S), ("muteReminderFrequency", C2A), ("lyncDialTone", C)]),
        (2, [("ringToneVoip", C3), ("ringToneVolumeVoip", C3S), ("ringTonePstn", C3), ("ringToneVolumePstn", C3S),
             ("ringToneMobile", C3), ("ringToneVolumeMobile", C3S), ("baseRingerVolume", C),
             ("muteToneVolume", C), ("systemToneVolume", C)]),
        (4, [("audioSensing", C), ("wearingSensorEnabled", C), ("autoAnswerOnDon", C), ("autoMute", C)]),
        (5, [("powerLevel", C), ("dectDensity", C), ("otaSubscription", C), ("extendedRangeMode", C)]),
        (6, [("audioBandwidthVoip", C), ("audioBandwidthPstn", C), ("toneControlVoip", C), ("toneControlPstn", C),
             ("htopConfiguration", C), ("dailyNoiseExposureLimiting", C), ("twaPeriod", C), ("G616", C),
             ("vAntiStartle", LM), ("mbex", C)]),
        (7, [("language", C)])],
    5: [(1, [("secondInboundCall2", C), ("defaultLineTypeOssilo", C), ("callerAnnouncement", C),
             ("muteAlertMode3", C2), ("muteAlertTimed", C2S), ("muteReminderFrequency3", C2A)]),
        (2, [("ringToneVoip2", C3), ("ringToneVolumeVoip2", C3S), ("ringTonePstn", C3),
             ("ringToneVolumePstn2", C3S), ("muteToneVolume2", C), ("systemToneVolume", C)]),
        (4, [("audioSensing", C), ("wearingSensorEnabled2", C), ("autoAnswerOnDon2", C)]),
        (5, [("powerLevel", C), ("dectDensity", C), ("extendedRangeMode", C)]),
        (6, [("audioBandwidthVoip2", C), ("audioBandwidthPstn2", C), ("toneControlVoip", C),
             ("acousticIncidentReporting", C), ("conversationDynamicsReporting", C), ("twa", C),
             ("twaPeriodSDR", C), ("vAntiStartle", LM)]),
        (8, [("vMutePromptInternalParent2", HCI), ("vMutePromptInternalValue2", HCI),
             ("vMuteAlertInternalParent3", HCI), ("vMuteAlertInternalValue3", HCI)]),
        (9, [("language", C)])],
    6: [(1, [("answeringCallVP", C), ("callerAnnouncement", C), ("spokenAnswerIgnore", C), ("lyncDialTone", C),
             ("volumeControlOrientation", C), ("muteTone", C), ("volumeLevelTone", C)] + _MUTE_BT),
        (2, [("vRingToneOnOff", C), ("ringToneVoip", C4), ("ringToneMobile", C4), ("ringToneVolumeMobile", C),
             ("secondInboundCall", C), ("systemToneVolume", C)]),
        (4, _SENSORS),
        (5, _BT_WIRELESS),
        (6, [("audioBandwidthMobile", C), ("audioBandwidthVoip", C), ("G616", C), ("twa", C), ("twaPeriod", C),
             ("scoTone", C)]),
        (7, [("language", C)])],
    7: [(1, [("answeringCallVP2", C), ("callerAnnouncement", C), ("configSmartButton", C), ("EQ", C),
             ("ancTimerDuration", C), ("volumeChangePromptMode", C), ("independentVolumeControl", C),
             ("batteryLevelPrompt", C), ("btConnectionIndicator", C), ("muteToneEnabled", C),
             ("muteToneBehavior", C)]),
        (2, [("vRingToneTarnokOnOff", C), ("ringToneMobile3", C3), ("ringToneVolumeMobile2", C3S),
             ("incomingCallVibration", C),
             ("notificationTonesMode", C)]),
        (4, [("wearingSensorEnabled2", C), ("autoAnswerOnDon2", C), ("autoPauseMedia", C)]),
        (5, _BT_WIRELESS[:-1] + [("bluetoothPermissionModeOnOff", C)]),
        (7, [("language", C)])],
    8: _SEFRA,
    9: _SEFRA + [(10, [("hushWall", C)])],
    10: [(1, [("answeringCallVP", C), ("callerAnnouncement", C), ("spokenAnswerIgnore3", C),
              ("volumeControlOrientation2", C), ("muteTransitionPrompt", C), ("muteEarcon", C)]),
         (2, [("ringToneVoipK5XX", C4), ("ringToneVolumeVoip", C), ("systemToneVolume", C)]),
         (4, [("wearingSensorEnabled", C), ("autoAnswerOnDon", C), ("autoMute", C)]),
         (5, [("A2DP", C), ("vAutoConnectToMobile", C), ("mobileVoiceCommands", C)]),
         (8, [("language", HCI), ("muteOffVPHCI", HCI), ("vMutePromptInternalParent", HCI),
              ("vMutePromptInternalValue", HCI), ("vMuteAlertInternalParent", HCI),
              ("vMuteAlertInternalValue", HCI), ("vMuteAlertInternalParent2", HCI),
              ("vMuteAlertInternalValue2", HCI)]),
         (9, [("language", C)])],
    11: [(1, [("answeringCallVP", C), ("callerAnnouncement", C), ("muteToneEnabled", C), ("muteToneBehavior", C),
              ("volumeControlOrientationForFerrow", C), ("chargerPluginVibration", C), ("muteAlertMode2", C2),
              ("muteAlert2", C2S), ("muteReminderFrequency2", C2A), ("autoLockCallButton2", C)]),
         (2, [("ringtoneModeVoip", C), ("ringtoneModeMobile", C), ("incomingCallVibration", C),
              ("ringToneVoip", C4), ("ringToneMobile", C4)]),
         (4, [("wearingSensorEnabled", C), ("autoAnswerOnDon", C), ("autoPauseMedia", C)]),
         (5, _BT_WIRELESS),
         (7, [("language", C)])],
    12: [(1, [("callerAnnouncement", C), ("lyncDialTone", C), ("oliLEDIndicator", C)]),
         (2, [("ringToneVoip", C4), ("ringToneVolumeVoip", C), ("systemToneVolume", C)]),
         (5, [("reconnectDistance", C), ("standbyDisconnectBluetooth", C), ("enablePairing", C),
              ("clearTrustedDeviceList", C)])],
    13: [(1, [("callerAnnouncement", C), ("callAnnouncement", C), ("allCallAnnouncement", C),
              ("oliLEDIndicator", C), ("lyncDialTone", C)]),
         (2, [("baseRingerVolume", C), ("ringToneVoip", C4), ("ringToneVolumeVoip", C)]),
         (5, [("reconnectDistance", C), ("standbyDisconnectBluetooth", C), ("enablePairing", C)])],
    14: [(1, [("lyncDialToneSpeaker", C), ("muteTransitionPromptSpeaker", C), ("volumeLevelToneSpeaker", C),
              ("muteReminderSpeakerPhone", C), ("vMuteAlertInternalParentSpeaker", C), ("EQ", C)]),
         (2, [("ringToneVoip", C4), ("ringToneVolumeVoip", C), ("systemToneVolume", C)]),
         (5, [("enablePairing", C), ("btConnectionIndicator", C), ("daisyChainAudio", C),
              ("autoReconnectDaisyChain", C)]),
         (6, [("speakerTracking", C), ("speakerTrackingMode", C), ("txAudioLevelMeter", C)])],
    15: [(1, [("lyncDialTone", C), ("cradix", C)]),
         (2, [("muteToneVolume", C), ("systemToneVolume", C)]),
         (6, [("htopConfiguration", C), ("acousticIncidentReporting", C), ("conversationDynamicsReporting", C),
              ("toneControlPstn", C), ("toneControlVoip", C)] + _PROTECTION)],
    16: [(1, [("cradix", C), ("txAudioLevelMeter", C)])],
    17: [(1, [("muteToneVolume", C), ("systemToneVolume", C)]),
         (6, [("toneControlPstn", C), ("sideToneLevel", C), ("txAudioLevelMeter", C)] + _PROTECTION)],
}
