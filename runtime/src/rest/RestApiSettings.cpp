// devices/ settings: reading and writing a device's settings by the ids of the pages' settings
// profiles, defaults, option filtering, and the special (HCI) settings read and written over
// several steps.
//
// The pages name settings by profile ids ("ringToneVoip2", "wearingSensorEnabled"); the runtime
// knows them by name ("ringToneVoip", "wearingStateSensorEnabled"), and keeps most of them in the
// device setting catalogue. Settings the catalogue lacks, or holds with other values, the runtime
// keeps by name beside it.
#include <algorithm>
#include <map>

#include "rest/RestApiInternal.h"
#include "Simulation.h"
#include "foundation/DeviceSettings.h"
#include "foundation/Products.h"

namespace TrilloSim {

namespace {

// Catalogue number of the language setting, compared in CheckValue and filterOptions.
// DefaultSettingValue's table spells the same number out as 51, so a change here has to be made
// there too.
constexpr int kLanguageSetting = 51;
// StepHciJob calls a special read or write takes before it finishes; StartHci loads the count and
// the fifth call does the work.
constexpr int kHciSteps = 5;
// An object with 200 members passes and one with 201 is refused. The count is of the ids sent,
// before unknown ones are dropped.
constexpr std::size_t kMaxSettingsPerRequest = 200;

// Profile ids whose setting goes by another name.
const std::map<std::string, std::string>& Aliases() {
  // Resolve looks here once and does not follow chains, so each right-hand side has to be the
  // final name. Several ids may share one name: ringToneVoip2 and ringToneVoipK5XX both read and
  // write ringToneVoip.
  static const std::map<std::string, std::string> aliases{
      {"answeringCallVP2", "answeringCallVP"},
      {"answeringCallVP3", "answeringCallVP"},
      {"audioBandwidthMobile2", "audioBandwidthMobile"},
      {"audioBandwidthPstn2", "audioBandwidthPstn"},
      {"audioBandwidthVoip2", "audioBandwidthVoip"},
      {"audioChannelTone", "scoTone"},
      {"autoAnswerOnDon2", "autoAnswerOnDon"},
      {"autoLockCallButton2", "autoLockCallButton"},
      {"autoMute", "autoMuteCall"},
      {"bluetoothPermissionModeOnOff", "bluetoothPermissionMode"},
      {"callerAnnouncement", "callerID"},
      {"dailyNoiseExposureLimiting", "twa"},
      {"defaultLineTypeOssilo", "defaultLineType"},
      {"lyncDialToneSpeaker", "lyncDialTone"},
      {"mbexNewLabels", "mbex"},
      {"muteAlertMode3", "muteAlertMode"},
      {"muteAlertTimed", "muteAlert"},
      {"muteReminderFrequency3", "muteReminderFrequency"},
      {"muteToneVolume2", "muteToneVolume"},
      {"muteTransitionPrompt", "muteTone"},
      {"muteTransitionPromptSpeaker", "muteTone"},
      {"oliLEDIndicator", "enableOLI"},
      {"ringToneMobile2", "ringToneMobile"},
      {"ringToneMobile3", "ringToneMobile"},
      {"ringToneVoip2", "ringToneVoip"},
      {"ringToneVoipK5XX", "ringToneVoip"},
      {"ringToneVoipKeldor", "ringToneVoip"},
      {"ringToneVolumeMobile2", "ringToneVolumeMobile"},
      {"ringToneVolumePstn2", "ringToneVolumePstn"},
      {"ringToneVolumeVoip2", "ringToneVolumeVoip"},
      {"secondInboundCall2", "secondInboundCall"},
      {"spokenAnswerIgnore2", "spokenAnswerIgnore"},
      {"spokenAnswerIgnore3", "spokenAnswerIgnore"},
      {"twaPeriodSDR", "twaPeriod"},
      {"vMuteAlertInternalParentSpeaker", "vMuteAlertInternalParent"},
      {"vMutePromptInternalParent2", "vMutePromptInternalParent"},
      {"vMutePromptInternalValue2", "vMutePromptInternalValue"},
      {"volumeControlOrientation2", "volumeControlOrientation"},
      {"volumeControlOrientationForFerrow", "volumeControlOrientation"},
      {"volumeLevelToneSpeaker", "volumeLevelTone"},
      {"wearingSensorEnabled", "wearingStateSensorEnabled"},
      {"wearingSensorEnabled2", "wearingStateSensorEnabled"},
  };
  // The map is static, so the reference and the iterators taken from it in Resolve stay valid.
  return aliases;
}

// A setting the runtime keeps by name.
struct OwnSetting {
  // Key of the stored value in namedSettings, and the name under which locks and other marks are
  // kept.
  const char* name;
  // Accepted values as exact text. CheckValue compares whole strings, so "True" is refused where
  // "true" is listed.
  std::vector<const char*> values;
  // What Read gives while nothing is stored. It is returned without a check, so it has to be one
  // of `values`.
  const char* defaultValue;
  const char* parent;  // "" none
};

// By id or name; looked up by the id first, so that a profile id can choose this store over the
// catalogue's setting of the same name.
const std::vector<OwnSetting>& OwnSettings() {
  // A parent must be spelled exactly like another entry's name in this table, as ChildNames finds
  // children by comparing the two. An own setting cannot have a parent in the catalogue.
  static const std::vector<OwnSetting> settings{
      {"vRingToneOnOff", {"true", "false"}, "true", ""},
      {"vRingToneTarnokOnOff", {"true", "false"}, "true", ""},
      {"vAntiStartle", {"off", "simple", "enhanced"}, "off", ""},
      {"vAutoConnectToMobile", {"true", "false"}, "true", ""},
      {"vMutePromptInternalParent", {"off", "on"}, "off", ""},
      {"vMutePromptInternalValue", {"5", "15", "30", "60", "120", "300"}, "15", "vMutePromptInternalParent"},
      {"vMuteAlertInternalParent", {"timed", "voiceActivated", "off"}, "off", ""},
      {"vMuteAlertInternalValue", {"15", "30", "60", "voiceActivated"}, "30", "vMuteAlertInternalParent"},
      {"vMuteAlertInternalParent2", {"timed", "voiceActivated", "off"}, "off", ""},
      {"vMuteAlertInternalValue2", {"15", "30", "60", "voiceActivated"}, "30", "vMuteAlertInternalParent2"},
      {"vMuteAlertInternalParent3", {"timed", "voiceActivated", "off"}, "off", ""},
      {"vMuteAlertInternalValue3", {"15", "30", "60", "voiceActivated"}, "30", "vMuteAlertInternalParent3"},
      {"muteOffVPHCI", {"true", "false"}, "true", ""},
      // The catalogue holds these four as switches; the pages offer them with these words.
      {"notificationTonesMode", {"all", "callsOnly", "off"}, "all", ""},
      {"ringtoneModeVoip", {"ring", "vibrate", "ringAndVibrate"}, "ring", ""},
      {"ringtoneModeMobile", {"ring", "vibrate", "ringAndVibrate"}, "ring", ""},
      {"bluetoothPermissionMode", {"ask", "allow"}, "ask", ""},
  };
  // The vector is built once and not changed afterwards; SettingRef holds pointers to its
  // elements, which would dangle if it ever grew.
  return settings;
}

// Compares exact names without going through the aliases; null when this store has no such
// setting. The pointer stays good for the life of the program.
const OwnSetting* FindOwn(const std::string& name) {
  for (const auto& setting : OwnSettings()) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

// The catalogue is keyed by number, so this builds the reverse index that Resolve needs, once, on
// first use.
const std::map<std::string, int>& CatalogueByName() {
  static const std::map<std::string, int> names = [] {
    std::map<std::string, int> built;
    // With emplace, the first number met keeps a name if two catalogue entries should share it.
    for (const auto& [number, info] : Velmora::DeviceSettingCatalog()) built.emplace(info.name, number);
    return built;
  }();
  return names;
}

// Settings that mean something for wireless devices only.
bool IsWirelessSetting(const std::string& name) {
  // Holds the runtime's names, not profile ids, so callers pass the resolved name:
  // bluetoothPermissionModeOnOff counts as wireless because it resolves to
  // bluetoothPermissionMode.
  static const std::set<std::string> names{
      "autoConnectToMobile", "stopAutoConnectOnDock", "bluetoothEnabled", "mobileVoiceCommands", "otaSubscription",
      "powerLevel", "extendedRangeMode", "dectDensity", "bluetoothPermissions", "bluetoothPermissionMode",
      "secureBluetooth", "clearTrustedDeviceList", "enablePairing", "reconnectDistance", "standbyDisconnectBluetooth",
      "vAutoConnectToMobile"};
  return names.count(name) != 0;
}

// Settings the device takes only after it has been switched off and on.
bool NeedsRestart(const std::string& name) {
  // Compares resolved names as well. ApplyChanges asks this only for a value that really changes.
  return name == "dectDensity" || name == "extendedRangeMode" || name == "secureBluetooth";
}

// Every language IsKnownLanguage accepts. The order does not show in replies, since filterOptions
// keeps the order of the options it was sent.
const std::vector<std::string>& AllLanguages() {
  static const std::vector<std::string> languages{"en-US", "en-GB", "de-DE", "da-DK", "es-ES", "es-MX", "fr-FR",
                                                  "it-IT", "ja-JP", "ko-KR", "no-NO", "pt-BR", "ru-RU", "sv-SE",
                                                  "zh-CN", "zh-TW", "fi-FI", "fr-CA", "nl-NL", "pt-PT", "tr-TR"};
  return languages;
}

// The voice-prompt languages of the headsets that take their language with their firmware.
const std::vector<std::string>& FirmwareLanguages() {
  // A subset of AllLanguages, used only to filter the options offered. Writing checks against the
  // full list, so da-DK is absent here yet passes CheckValue.
  static const std::vector<std::string> languages{"en-US", "en-GB", "de-DE", "es-ES", "fr-FR",
                                                  "it-IT", "ja-JP", "zh-CN"};
  return languages;
}

// A setting as the runtime keeps it.
struct SettingRef {
  // The resolved name. Locks, marks, journal lines and parent links all use it, so they hold for
  // every id that leads to the same setting.
  std::string name;
  // Resolve fills either this or `own`, never both; with both unset the reference converts to
  // false and stands for an unknown setting.
  int number = -1;                 // catalogue number, or -1
  const OwnSetting* own = nullptr;  // or kept by name

  // Tests for 0 or more because 0 is a usable catalogue number: DefaultSettingValue has an entry
  // for it.
  explicit operator bool() const { return number >= 0 || own != nullptr; }
};

// Tries the id in the own store, then the aliased name in the catalogue, then that name in the own
// store. The order matters: "bluetoothPermissionMode" is found at once with the values ask and
// allow, while "bluetoothPermissionModeOnOff" misses the first step and reaches the catalogue's
// switch of that name.
SettingRef Resolve(const std::string& id) {
  if (const OwnSetting* own = FindOwn(id)) return {own->name, -1, own};
  const auto alias = Aliases().find(id);
  // An id without an alias goes on unchanged as the name.
  const std::string name = alias != Aliases().end() ? alias->second : id;
  const auto number = CatalogueByName().find(name);
  if (number != CatalogueByName().end()) return {name, number->second, nullptr};
  // Serves an alias whose target is kept only by name. Without this step such an id would count as
  // unknown, since the first lookup saw just the id.
  if (const OwnSetting* own = FindOwn(name)) return {own->name, -1, own};
  // The empty reference tests false. Callers choose whether that is an error, as in
  // RequireSetting, or an id to skip, as in RequestedSettings.
  return {};
}

// For requests where an unknown id must be refused; the error repeats the id as the page sent it.
SettingRef RequireSetting(const std::string& id) {
  SettingRef setting = Resolve(id);
  if (!setting) throw RestError{"there is no device setting \"" + id + "\""};
  return setting;
}

// Gives the stored value or, failing that, the default, without storing it. A device's maps
// therefore hold only values that were put there, and getallsettings lists no others. The
// reference must be a resolved one.
std::string Read(const SimDevice& device, const SettingRef& setting) {
  if (setting.own != nullptr) {
    const auto it = device.rest.namedSettings.find(setting.name);
    return it != device.rest.namedSettings.end() ? it->second : setting.own->defaultValue;
  }
  const auto it = device.settings.find(setting.number);
  // DefaultSettingValue takes any number, but an empty reference would pass -1 and get an empty
  // string.
  return it != device.settings.end() ? it->second : DefaultSettingValue(setting.number);
}

// Takes one to nine digits without sign or spaces: "0" and "007" pass, "-5" and "" do not. The
// limit keeps the largest value, 999999999, within a 32-bit int.
bool IsWholeNumber(const std::string& text) {
  return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "" when `value` is one the setting takes, else the error sentence.
std::string CheckValue(const SettingRef& setting, const std::string& value) {
  // Filled by the branches that work from a fixed list; the language and whole-number branches
  // return on their own.
  std::vector<std::string> values;
  if (setting.own != nullptr) {
    values.assign(setting.own->values.begin(), setting.own->values.end());
  } else {
    // `at` relies on the number having come from the catalogue through Resolve.
    const auto& info = Velmora::DeviceSettingCatalog().at(setting.number);
    // The kind is looked at before the number and the name, so the special cases below apply only
    // to settings that are neither switches nor choices.
    if (info.kind == Velmora::kSettingSwitch) {
      values = {"true", "false"};
    } else if (info.kind == Velmora::kSettingChoice) {
      values = info.values;
    } else if (setting.number == kLanguageSetting) {
      if (IsKnownLanguage(value)) return {};
      return "the setting language takes a language such as en-US, not \"" + value + "\"";
    } else if (setting.name == "mutePromptInterval") {
      // These intervals are numbers to the catalogue, but only certain ones are accepted; without
      // these branches any whole number, such as 7, would pass.
      values = {"5", "15", "30", "60"};
    } else if (setting.name == "muteReminderFrequency" || setting.name == "muteReminderFrequency2") {
      values = {"15", "30", "60", "120", "300"};
    } else {
      // The fallback for the remaining settings: any whole number goes, with no range check.
      if (IsWholeNumber(value)) return {};
      return "the setting " + setting.name + " takes a whole number, not \"" + value + "\"";
    }
  }
  // The text must match a list entry exactly. For mutePromptInterval, "15" returns the empty
  // string, while "20" gives the sentence ending in: takes one of 5, 15, 30, 60, not "20".
  if (std::find(values.begin(), values.end(), value) != values.end()) return {};
  std::string list;
  // The comma goes before every choice except the first, which is the one met while the list is
  // still empty.
  for (const auto& choice : values) list += (list.empty() ? "" : ", ") + choice;
  return "the setting " + setting.name + " takes one of " + list + ", not \"" + value + "\"";
}

// Stores without any check, report or journal line. CheckValue and the lock test come first, and
// ApplyChanges adds the rest.
void Write(SimDevice& device, const SettingRef& setting, const std::string& value) {
  if (setting.own != nullptr) {
    device.rest.namedSettings[setting.name] = value;
  } else {
    device.settings[setting.number] = value;
  }
}

// The names of a setting's parent and children.
std::string ParentName(const SettingRef& setting) {
  // For an own setting the parent is a name from the same table, or "" for none.
  if (setting.own != nullptr) return setting.own->parent;
  // The catalogue's links run from a parent to its children, so finding a parent means searching
  // every list. The first parent that lists the number is taken.
  for (const auto& [parent, children] : Velmora::DeviceSettingChildren()) {
    if (std::find(children.begin(), children.end(), setting.number) != children.end()) {
      return Velmora::DeviceSettingCatalog().at(parent).name;
    }
  }
  // No parent. DescribeSettings passes this on as an empty parent id.
  return {};
}

// The reverse of ParentName, with own settings and catalogue settings kept apart: neither kind
// lists children of the other.
std::vector<std::string> ChildNames(const SettingRef& setting) {
  std::vector<std::string> names;
  if (setting.own != nullptr) {
    for (const auto& own : OwnSettings()) {
      // Entries without a parent hold "", which matches no setting's name, so they are never
      // listed as children.
      if (setting.name == own.parent) names.push_back(own.name);
    }
    return names;
  }
  // A setting without children has no entry here, hence the lookup with find and the empty result.
  const auto children = Velmora::DeviceSettingChildren().find(setting.number);
  if (children == Velmora::DeviceSettingChildren().end()) return names;
  for (const int child : children->second) names.push_back(Velmora::DeviceSettingCatalog().at(child).name);
  return names;
}

// The requested ids that the runtime knows, each with its setting; a malformed list throws.
std::vector<std::pair<std::string, SettingRef>> RequestedSettings(const Json::Value& settings) {
  // Throws rather than cutting the list short, so a page never gets a partial answer without
  // knowing it.
  if (settings.size() > kMaxSettingsPerRequest) throw RestError{"too many settings in one request"};
  std::vector<std::pair<std::string, SettingRef>> known;
  // Unknown ids are left out of the result, unlike in CheckChanges, so one page can ask for
  // settings that some devices lack.
  for (const auto& id : settings.getMemberNames()) {
    SettingRef setting = Resolve(id);
    if (setting) known.emplace_back(id, setting);
  }
  return known;
}

// {id: {value, locked, isConstant, isWireless, hidden, name, parent, children}} for the known
// ids; parent and children are given as ids among those requested.
Json::Value DescribeSettings(const SimDevice& device, const std::vector<std::pair<std::string, SettingRef>>& requested,
                             bool full) {
  // Maps the runtime's names back to the ids the page used. Should two requested ids lead to one
  // name, such as ringToneVoip and ringToneVoip2, both get an entry but parent and child links use
  // the first.
  std::map<std::string, std::string> idOfName;
  for (const auto& [id, setting] : requested) idOfName.emplace(setting.name, id);
  // Gives "" for a setting that was not requested. Asked for vMutePromptInternalValue alone, the
  // reply has an empty parent; asked for together with vMutePromptInternalParent, each names the
  // other.
  const auto idOf = [&idOfName](const std::string& name) {
    const auto it = idOfName.find(name);
    return it != idOfName.end() ? it->second : std::string();
  };
  const RestProperties& rest = device.rest;
  Json::Value out(Json::objectValue);
  for (const auto& [id, setting] : requested) {
    Json::Value entry(Json::objectValue);
    entry["value"] = Read(device, setting);
    // Only getsettings asks for the full form; a special read leaves these two members out
    // altogether rather than sending false.
    if (full) {
      entry["locked"] = rest.lockedSettings.count(setting.name) != 0;
      entry["hidden"] = rest.hiddenSettings.count(setting.name) != 0;
    }
    entry["isConstant"] = rest.constantSettings.count(setting.name) != 0;
    entry["isWireless"] = IsWirelessSetting(setting.name);
    entry["name"] = setting.name;
    entry["parent"] = idOf(ParentName(setting));
    Json::Value children(Json::arrayValue);
    for (const auto& child : ChildNames(setting)) {
      const std::string childId = idOf(child);
      // Children the page did not request are dropped, as it would have no id for them.
      if (!childId.empty()) children.append(childId);
    }
    entry["children"] = children;
    // Keyed by the id as requested, so the page finds its own spelling again.
    out[id] = entry;
  }
  return out;
}

// Checks every change of a {id: {value}} object against `device`; returns the changes in order.
// Nothing is written: a bad entry refuses the whole request.
std::vector<std::pair<SettingRef, std::string>> CheckChanges(const SimDevice& device, const Json::Value& settings) {
  // Counted before the loop, so an oversized request is refused before any of its entries is
  // resolved.
  if (settings.size() > kMaxSettingsPerRequest) throw RestError{"too many settings in one request"};
  // Several ids may lead to one setting. All are kept in member order and ApplyChanges writes them
  // in turn, so the last one wins.
  std::vector<std::pair<SettingRef, std::string>> changes;
  for (const auto& id : settings.getMemberNames()) {
    const SettingRef setting = RequireSetting(id);
    const Json::Value& entry = settings[id];
    // Takes both {"id": {"value": x}} and the short form {"id": x}.
    const auto value = JsonScalarText(entry.isObject() ? entry["value"] : entry);
    if (!value) throw RestError{"the setting \"" + id + "\" has no value"};
    // Marks are kept under the resolved name, so a lock cannot be passed by using another id of
    // the same setting. Constant settings are refused with the same message.
    if (device.rest.lockedSettings.count(setting.name) || device.rest.constantSettings.count(setting.name)) {
      throw RestError{"the setting " + setting.name + " is locked"};
    }
    const std::string problem = CheckValue(setting, *value);
    if (!problem.empty()) throw RestError{problem};
    changes.emplace_back(setting, *value);
  }
  return changes;
}

// Writes changes that were already checked and tells whether any of them needs a restart. The
// journal gets a line for every change, even one that leaves the value as it was.
bool ApplyChanges(const DevicePtr& device, const std::vector<std::pair<SettingRef, std::string>>& changes) {
  bool restart = false;
  for (const auto& [setting, value] : changes) {
    // Has to come before Write, since afterwards the stored value would equal the new one. Sending
    // the current dectDensity again therefore asks for no restart.
    if (Read(*device, setting) != value && NeedsRestart(setting.name)) restart = true;
    Write(*device, setting, value);
    JournalAdd("device-setting " + U8(device->path) + " " + setting.name + " " + value);
  }
  // One report for the whole batch, after the last write, so listeners see all new values
  // together. An empty batch reports nothing.
  if (!changes.empty()) ReportSettingsChanged(device);
  return restart;
}

// The error code counts only on failure: HciResult(false, 1) gives ErrorType 3 and ErrorCode 1,
// while a success gives 0 for both.
Json::Value HciResult(bool success, int errorCode) {
  Json::Value reply(Json::objectValue);
  reply["success"] = success;
  reply["ErrorType"] = success ? 0 : 3;
  reply["ErrorCode"] = success ? 0 : errorCode;
  return reply;
}

// Starts a special read or write; false when one runs already.
bool StartHci(const SimDevice& device, bool write, const Json::Value& requested) {
  // There is one job for the whole runtime, not one per device, so a job on one device also holds
  // off reads and writes on another.
  HciJob& job = TheRestState().hci;
  if (job.active) return false;
  // Clears the outcome of the previous job, which getHCIprogress would otherwise go on reporting
  // while this one runs.
  job = HciJob{};
  job.active = true;
  job.write = write;
  job.stepsLeft = kHciSteps;
  // Keeps the path rather than the device, which may be detached before the job ends; StepHciJob
  // looks it up again.
  job.devicePath = device.path;
  // The ids and values are kept as sent and resolved only in the last step.
  job.requested = requested;
  JournalAdd(std::string(write ? "hci-write " : "hci-read ") + U8(device.path));
  // Called once the job is fully set up, so whatever steps it finds all its fields in place.
  WakeProgress();
  return true;
}

}  // namespace

// An exact comparison: "en-us" and "en" are not known.
bool IsKnownLanguage(const std::string& text) {
  return std::find(AllLanguages().begin(), AllLanguages().end(), text) != AllLanguages().end();
}

// The REST change is noted in any case; the listeners are told only while a runtime is running.
void ReportSettingsChanged(const DevicePtr& device) {
  NoteRestChange(RestChange::kDeviceSettingChanged);
  if (SimRuntime* runtime = RunningRuntime()) {
    // The lambda holds its own copy of the device pointer, so it does not depend on the caller's
    // reference when the sink is called.
    PostToSinks(device, runtime->configurationSinks, [device](IConfigurationChangedListener* sink) {
      sink->OnDeviceConfigurationChanged(device->path.c_str());
    });
  }
}

// Looks in the fixed table first, then goes by kind: "false" for a switch, the first value for a
// choice, "0" for the rest. The table is for settings where that rule would give the wrong start,
// such as 21, which begins as "true", or 51, which begins as "en-US".
std::string DefaultSettingValue(int setting) {
  static const std::map<int, std::string> defaults{
      {0, "standard"}, {1, "standard"}, {2, "standard"},  {16, "standard"}, {17, "standard"},
      {21, "true"},    {24, "high"},    {25, "wideband"}, {26, "wideband"}, {27, "wideband"},
      {36, "true"},    {38, "15"},      {45, "30"},       {46, "30"},       {51, "en-US"},
      {93, "medium"},
  };
  const auto fixed = defaults.find(setting);
  if (fixed != defaults.end()) return fixed->second;
  const auto& catalog = Velmora::DeviceSettingCatalog();
  const auto info = catalog.find(setting);
  // A number found in neither place gives an empty string, not an error.
  if (info == catalog.end()) return {};
  switch (info->second.kind) {
    case Velmora::kSettingSwitch: return "false";
    // The check for an empty list is needed because front() on an empty vector is undefined.
    case Velmora::kSettingChoice: return info->second.values.empty() ? "" : info->second.values.front();
    default: return "0";
  }
}

// Sets or clears one mark and returns "" on success, else the error sentence. It does not throw,
// and the setting's value stays as it is.
std::string ApplySettingState(SimDevice& device, const std::string& id, const std::string& flag, bool on) {
  const SettingRef setting = Resolve(id);
  if (!setting) return "there is no device setting \"" + id + "\"";
  // Picks the set to change; an unknown flag leaves the pointer null and is refused before
  // anything is touched.
  std::set<std::string>* marks = flag == "locked"     ? &device.rest.lockedSettings
                                 : flag == "hidden"   ? &device.rest.hiddenSettings
                                 : flag == "constant" ? &device.rest.constantSettings
                                                      : nullptr;
  if (marks == nullptr) return "a setting is marked locked, hidden or constant, not \"" + flag + "\"";
  if (on) {
    // Stored under the resolved name: locking ringToneVoip2 locks ringToneVoip for every id.
    // Marking twice, or clearing a mark that is not there, does no harm.
    marks->insert(setting.name);
  } else {
    marks->erase(setting.name);
  }
  NoteRestChange(RestChange::kDeviceSettingChanged);
  return {};
}

// Moves the running job on by one step and does its work in the last. Results go into the job,
// where getHCIprogress finds them until the next StartHci.
void StepHciJob(RestState& state) {
  HciJob& job = state.hci;
  // An idle job returns before the decrement. From 5, the first four calls leave 4, 3, 2 and 1 and
  // return; the fifth reaches 0 and goes on.
  if (!job.active || --job.stepsLeft > 0) return;
  // Marked as ended before the outcome is known, so every return below, failures included, frees
  // the job for the next StartHci.
  job.active = false;
  job.completed = true;
  const DevicePtr device = TheWorld().Find(job.devicePath);
  // The device was detached while the job ran. The codes match those HciResult gives when a job
  // cannot start: type 3, with code 1 for a write and 0 for a read.
  if (device == nullptr) {
    job.success = false;
    job.errorType = 3;
    job.errorCode = job.write ? 1 : 0;
    return;
  }
  if (job.write) {
    // Checked when the write started; a setting locked since then is left as it is.
    std::vector<std::pair<SettingRef, std::string>> changes;
    // Here an unusable entry is skipped and the others are still written, unlike in CheckChanges,
    // which refuses them all.
    for (const auto& id : job.requested.getMemberNames()) {
      const SettingRef setting = Resolve(id);
      const auto value = JsonScalarText(job.requested[id].isObject() ? job.requested[id]["value"] : job.requested[id]);
      if (setting && value && CheckValue(setting, *value).empty() && device->rest.lockedSettings.count(setting.name) == 0) {
        changes.emplace_back(setting, *value);
      }
    }
    // The restart answer is dropped, as the job has no field set for it here.
    ApplyChanges(device, changes);
    job.success = true;
    return;
  }
  // A missing archive counts as success with psmapNotFound set, and no settings are filled in; the
  // page tells the cases apart by that flag.
  if (!device->rest.hciArchive) {
    // The device's settings map is not here yet: the pages download the archive and read again.
    job.success = true;
    job.psmapNotFound = true;
    return;
  }
  job.success = true;
  // RequestedSettings can throw on too many ids, which is why gethcisettings checks the count
  // before it starts the job.
  job.settings = DescribeSettings(*device, RequestedSettings(job.requested), false);
}

void AddSettingRoutes(RestRoutes& routes) {
  // A reference, so the entries below are added to the table itself and not to a copy.
  auto& devices = routes["devices"];
  devices.push_back({"getsettings", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "deviceid");
                       Json::Value reply(Json::objectValue);
                       reply["deviceid"] = device.Number();
                       // Ids unknown to the runtime are simply missing from the reply.
                       reply["settings"] =
                           DescribeSettings(*device.device, RequestedSettings(request.Object("settings")), true);
                       return reply;
                     }});
  devices.push_back({"setsettings", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "deviceid");
                       // Everything is checked before ApplyChanges runs, the language below
                       // included, so a bad language leaves the other settings unwritten as well.
                       auto changes = CheckChanges(*device.device, request.Object("settings"));
                       if (request.Has("language")) {
                         const std::string language = request.Text("language");
                         if (!IsKnownLanguage(language)) throw RestError{"\"" + language + "\" is not a language"};
                         // Added last, so it overrides a language also sent within the settings.
                         changes.emplace_back(Resolve("language"), language);
                       }
                       Json::Value reply(Json::objectValue);
                       reply["shouldRestart"] = ApplyChanges(device.device, changes);
                       return reply;
                     }});
  devices.push_back({"getsettingbyid", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "id");
                       // An unknown id is an error here, whereas getdefaultsetting answers it with
                       // an empty value.
                       const SettingRef setting = RequireSetting(request.Text("setID"));
                       Json::Value entry(Json::objectValue);
                       entry["value"] = Read(*device.device, setting);
                       entry["locked"] = device.device->rest.lockedSettings.count(setting.name) != 0;
                       Json::Value reply(Json::objectValue);
                       reply["setting"] = entry;
                       return reply;
                     }});
  devices.push_back({"getdefaultsetting", true, [](const RestRequest& request) {
                       // Called for its check alone; the result is not used, since defaults do not
                       // differ between devices.
                       RequireDevice(request, "id");
                       const std::string id = request.Text("settingname");
                       const SettingRef setting = Resolve(id);
                       Json::Value reply(Json::objectValue);
                       reply["settingId"] = id;
                       if (!setting) {
                         reply["settingValue"] = "";
                       } else {
                         // Both kinds of setting have their default in a different place; the
                         // std::string makes the two branches one type.
                         reply["settingValue"] = setting.own != nullptr ? std::string(setting.own->defaultValue)
                                                                        : DefaultSettingValue(setting.number);
                       }
                       return reply;
                     }});
  devices.push_back({"filterOptions", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "deviceid");
                       const std::string id = request.Text("settingId");
                       const SettingRef setting = Resolve(id);
                       // Stays empty when there is no list to filter by: for unknown settings, own
                       // settings and catalogue settings without values. Every option with a
                       // scalar value is then kept.
                       std::vector<std::string> supported;
                       if (setting && setting.number == kLanguageSetting) {
                         // Only a base that is not itself the headset gets the full list; for
                         // other devices da-DK, for example, is filtered out.
                         const bool everyLanguage = device.device->kind == DeviceKind::BaseHeadset && !device.IsHeadset();
                         supported = everyLanguage ? AllLanguages() : FirmwareLanguages();
                       } else if (setting && setting.number >= 0) {
                         supported = Velmora::DeviceSettingCatalog().at(setting.number).values;
                       }
                       Json::Value kept(Json::arrayValue);
                       if (request.Has("values")) {
                         const Json::Value& values = request.params["values"];
                         if (!values.isArray()) throw RestError{"the parameter \"values\" must be a list"};
                         for (const auto& option : values) {
                           // An option may be a bare value or an object with a "value" member; one
                           // without a scalar value is dropped.
                           const auto value = JsonScalarText(option.isObject() ? option["value"] : option);
                           if (!value) continue;
                           if (supported.empty() ||
                               std::find(supported.begin(), supported.end(), *value) != supported.end()) {
                             // The whole option goes back, not just its value, so labels and other
                             // members survive, in the order they were sent.
                             kept.append(option);
                           }
                         }
                       }
                       Json::Value reply(Json::objectValue);
                       reply["settingId"] = id;
                       // Echoed for the page to match the answer to its question; 0 when it sent
                       // none.
                       reply["settingIndex"] = request.params.get("settingIndex", Json::Value(0));
                       reply["values"] = kept;
                       return reply;
                     }});
  devices.push_back({"restoredefaults", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "id");
                       SimDevice& target = *device.device;
                       // Only stored values need resetting, as Read already gives the default for
                       // the others. Entries stay in the map with their default, so getallsettings
                       // still lists them.
                       for (auto& [number, value] : target.settings) {
                         if (target.rest.lockedSettings.count(Velmora::DeviceSettingCatalog().at(number).name) == 0) {
                           value = DefaultSettingValue(number);
                         }
                       }
                       // Own settings are removed instead of overwritten, and Read then falls back
                       // to their default. The loop steps on through the iterator erase returns,
                       // because the erased one is no longer valid.
                       for (auto it = target.rest.namedSettings.begin(); it != target.rest.namedSettings.end();) {
                         it = target.rest.lockedSettings.count(it->first) ? std::next(it) : target.rest.namedSettings.erase(it);
                       }
                       JournalAdd("restore-defaults " + U8(target.path));
                       // Sent once after both stores are reset, even if no value changed.
                       ReportSettingsChanged(device.device);
                       return Json::Value(Json::objectValue);
                     }});
  devices.push_back({"clearDeviceList", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "id");
                       JournalAdd("clear-device-list " + U8(device.device->path));
                       return Json::Value(Json::objectValue);
                     }});
  devices.push_back({"getallsettings", true, [](const RestRequest& request) {
                       const std::string path = request.Text("path");
                       // Finds the device by its path, not by a device id as the neighbouring
                       // routes do.
                       const DevicePtr device = TheWorld().Find(U16(path));
                       if (device == nullptr) throw RestError{"no device with that path is attached"};
                       Json::Value settings(Json::objectValue);
                       // Lists stored values only, under the runtime's names and not the pages'
                       // ids.
                       for (const auto& [number, value] : device->settings) {
                         settings[Velmora::DeviceSettingCatalog().at(number).name] = value;
                       }
                       // Comes second, so where both stores hold a name, such as
                       // notificationTonesMode, the own value replaces the catalogue's.
                       for (const auto& [name, value] : device->rest.namedSettings) settings[name] = value;
                       Json::Value reply(Json::objectValue);
                       reply["path"] = path;
                       reply["settings"] = settings;
                       return reply;
                     }});
  devices.push_back({"gethcisettings", true, [](const RestRequest& request) {
                       const Json::Value& settings = request.Object("settings");
                       // Checked now, while an error can still reach the page; the ids are not
                       // resolved until the job's last step.
                       if (settings.size() > kMaxSettingsPerRequest) throw RestError{"too many settings in one request"};
                       const RestDevice device = FindRestDeviceByProduct(request.ProductId("pid"));
                       // No device for the product gives the same reply as a job already running:
                       // ErrorType 3 with ErrorCode 0.
                       if (!device) return HciResult(false, 0);
                       return HciResult(StartHci(*device.device, false, settings), 0);
                     }});
  devices.push_back({"sethcisettings", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "deviceid");
                       // A copy, because the language is added to it below and the job keeps the
                       // result.
                       Json::Value settings = request.Object("settings");
                       // Called only for the errors it throws. The list it returns is not kept, as
                       // StepHciJob builds its own from the ids when the job ends.
                       CheckChanges(*device.device, settings);
                       if (request.Has("language")) {
                         const std::string language = request.Text("language");
                         if (!IsKnownLanguage(language)) throw RestError{"\"" + language + "\" is not a language"};
                         settings["language"]["value"] = language;
                       }
                       // A reply of success means only that the write has started; the page learns
                       // the outcome from getHCIprogress.
                       return HciResult(StartHci(*device.device, true, settings), 1);
                     }});
  devices.push_back({"getHCIprogress", true, [](const RestRequest&) {
                       // Reads the shared job without changing it, so the pages may ask as often
                       // as they like. The answer concerns the latest job, whichever device it was
                       // for.
                       const HciJob& job = TheRestState().hci;
                       Json::Value reply(Json::objectValue);
                       reply["completed"] = job.completed && !job.active;
                       reply["inprogress"] = job.active;
                       reply["success"] = job.success;
                       reply["psmapnotfound"] = job.psmapNotFound;
                       reply["settings"] = job.settings;
                       reply["ErrorType"] = job.errorType;
                       reply["ErrorCode"] = job.errorCode;
                       return reply;
                     }});
}

}  // namespace TrilloSim
