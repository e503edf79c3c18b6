/*
 * Answers settings calls from a simulated device's own state: the text values in its settings map,
 * its serial number, build code and firmware versions. A typical call goes from a one-line face
 * method to a typed helper (switch, choice, number or sensor control), which takes ModelMutex,
 * looks the setting up with Value and converts the text, or passes new text to Write. An entry in
 * the map is what marks a setting as supported, so these lookups come before conversion or
 * storing. Reads through the helpers also work on a detached device, while Write refuses one.
 * Component versions and set ids are handed to the device's TiChip unit when it has one, and a few
 * calls leave just a journal line.
 */
#include "devices/SettingsFaces.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "devices/Devices.h"
#include "rest/RestApi.h"
#include "foundation/DeviceSettings.h"

namespace TrilloSim {

namespace {

// Setting numbers of the catalogue (foundation/DeviceSettings.h).
enum Setting : int {
  // These numbers are the keys of both the catalogue and a device's settings map, so each must
  // stay equal to its catalogue entry. The gaps are numbers this code does not use.
  kRingVolumePstn = 0,
  kRingVolumeVoip = 1,
  kRingVolumeMobile = 2,
  kRingTonePstn = 3,
  kRingToneVoip = 4,
  kRingToneMobile = 5,
  kToneControlPstn = 6,
  kToneControlVoip = 7,
  kAnswerOnDon = 8,
  kAutoTransfer = 9,
  kCallButtonLock = 10,
  kAutoPause = 11,
  kAudioSensing = 12,
  kCradix = 13,
  kDefaultLine = 14,
  kDialTone = 15,
  kMuteToneVolume = 16,
  kSystemToneVolume = 17,
  kSecondInboundCall = 18,
  kAutoConnectToMobile = 19,
  kBluetooth = 21,
  kMobileVoiceCommands = 22,
  kOtaSubscription = 23,
  kPowerLevel = 24,
  kBandwidthPstn = 25,
  kBandwidthVoip = 26,
  kBandwidthMobile = 27,
  kTwa = 28,
  kAntiStartle = 29,
  kG616 = 30,
  kTwaPeriod = 31,
  kSpokenAnswerIgnore = 34,
  kWearingSensor = 36,
  kMuteOffPrompt = 37,
  kMutePromptInterval = 38,
  kAcousticIncidentReporting = 39,
  kConversationDynamicsReporting = 40,
  kHTopConfiguration = 41,
  kAutoMuteCall = 42,
  kMuteAlert = 43,
  kOli = 48,
  kLanguage = 51,
  kScoTone = 52,
  kMuteTone = 53,
  kAalTwaReporting = 57,
  kAalTwaPeriod = 58,
  kConversationDynamicsPeriod = 59,
  kCallAnnouncement = 74,
  kPairing = 90,
};

// The voice-prompt languages as the settings face numbers them (Windows language ids).
const std::pair<const char*, std::uint16_t> kLanguageIds[] = {
    {"en-US", 0x0409}, {"en-GB", 0x0809}, {"de-DE", 0x0407}, {"da-DK", 0x0406}, {"es-ES", 0x0C0A},
    {"es-MX", 0x080A}, {"fr-FR", 0x040C}, {"it-IT", 0x0410}, {"ja-JP", 0x0411}, {"ko-KR", 0x0412},
    {"no-NO", 0x0414}, {"pt-BR", 0x0416}, {"ru-RU", 0x0419}, {"sv-SE", 0x041D}, {"zh-CN", 0x0804},
    {"zh-TW", 0x0404}, {"fi-FI", 0x040B}, {"fr-CA", 0x0C0C}, {"nl-NL", 0x0413}, {"pt-PT", 0x0816},
    {"tr-TR", 0x041F},
};

// Null for a number the catalogue lacks. Write, GetChoice and SetChoice use the result without
// testing it, so a setting constant passed to them must have a catalogue entry.
const Velmora::DeviceSettingInfo* Info(int setting) {
  const auto& catalog = Velmora::DeviceSettingCatalog();
  const auto it = catalog.find(setting);
  return it == catalog.end() ? nullptr : &it->second;
}

// The setting's present value, or null when the device does not have it (ModelMutex held).
const std::string* Value(const SimDevice& device, int setting) {
  // find rather than operator[], which would insert an empty value and so make an unsupported
  // setting look supported. The returned pointer refers into the map, so it is good only while the
  // caller holds ModelMutex.
  const auto it = device.settings.find(setting);
  return it == device.settings.end() ? nullptr : &it->second;
}

// Writes one setting as the user interface would (ModelMutex held).
int Write(SimDevice& device, int setting, const std::string& value) {
  // Tested before the map is touched, so a refused write leaves neither a new value nor a journal
  // line. Callers test for support first, so a detached device without the setting answers not
  // supported rather than not available.
  if (!device.attached) return kTrilloNotAvailable;
  device.settings[setting] = value;
  JournalAdd("device-setting " + U8(device.path) + " " + Info(setting)->name + " " + value);
  // Comes after the store, so whoever is told finds the new value in place. There is no comparison
  // with the old value: writing the same value again is journalled and reported too.
  // shared_from_this needs the device to be owned by a shared_ptr.
  ReportSettingsChanged(device.shared_from_this());
  return kTrilloOk;
}

// Exactly "true" reads as on and any other text as off, so a malformed switch value gives false
// and not an error. *on is left alone on failure.
int GetSwitch(SimDevice& device, int setting, bool* on) {
  if (on == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  const std::string* value = Value(device, setting);
  if (value == nullptr) return kTrilloNotSupported;
  *on = *value == "true";
  return kTrilloOk;
}

// Stores the same "true" and "false" texts that GetSwitch compares with. The lock spans the
// support test and the write, so the setting cannot disappear in between.
int SetSwitch(SimDevice& device, int setting, bool on) {
  ModelLock lock(ModelMutex());
  if (Value(device, setting) == nullptr) return kTrilloNotSupported;
  return Write(device, setting, on ? "true" : "false");
}

// A choice setting as its position in the setting's list.
int GetChoice(SimDevice& device, int setting, int* index) {
  // The null test needs no model state, so it runs before the lock and wins over the not-supported
  // answer.
  if (index == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  const std::string* value = Value(device, setting);
  if (value == nullptr) return kTrilloNotSupported;
  const auto& values = Info(setting)->values;
  const auto it = std::find(values.begin(), values.end(), *value);
  // The stored text is not one of the catalogue's values, so it has no position to return. This is
  // kept apart from not supported, which means the device has no such setting.
  if (it == values.end()) return kTrilloFailed;
  *index = static_cast<int>(it - values.begin());
  return kTrilloOk;
}

// The inverse of GetChoice: the caller's position picks the text to store. Reordering a catalogue
// list therefore changes what an index means to callers, while values already stored keep their
// text.
int SetChoice(SimDevice& device, int setting, int index) {
  ModelLock lock(ModelMutex());
  if (Value(device, setting) == nullptr) return kTrilloNotSupported;
  const auto& values = Info(setting)->values;
  // With three values, 0 to 2 pass and -1 or 3 are refused; an empty list refuses every index. The
  // negative test must come before the subscript, where -1 would turn into a huge unsigned
  // position.
  if (index < 0 || index >= static_cast<int>(values.size())) return kTrilloInvalidArgument;
  return Write(device, setting, values[index]);
}

// T is deduced from the caller's pointer, so the width of the interface's out parameter sets the
// accepted range: 0 to 65535 for a 16-bit period, 0 to 4294967295 for a 32-bit one.
template <typename T>
int GetNumber(SimDevice& device, int setting, T* out) {
  if (out == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  const std::string* value = Value(device, setting);
  if (value == nullptr) return kTrilloNotSupported;
  long long number = 0;
  try {
    // stoll throws on text that does not start with a number and on one too large for long long;
    // both end as failed instead of an exception leaving the interface. Trailing text is ignored,
    // so "30 s" reads as 30.
    number = std::stoll(*value);
  } catch (...) {
    return kTrilloFailed;
  }
  // Compared as long long before narrowing, so a value outside T fails instead of wrapping. For a
  // 16-bit T, 70000 would otherwise come out as 4464, and -1 as 65535.
  if (number < static_cast<long long>(std::numeric_limits<T>::min()) ||
      number > static_cast<long long>(std::numeric_limits<T>::max())) {
    return kTrilloFailed;
  }
  *out = static_cast<T>(number);
  return kTrilloOk;
}

// long long holds every value of the 16-bit and 32-bit unsigned types passed in here, so nothing
// is lost before the conversion to decimal text. The number is not checked against the catalogue.
int SetNumber(SimDevice& device, int setting, long long number) {
  ModelLock lock(ModelMutex());
  if (Value(device, setting) == nullptr) return kTrilloNotSupported;
  return Write(device, setting, std::to_string(number));
}

// A switch as a sensor control: 3 enabled, 2 disabled; only those two can be set.
int GetSensorControl(SimDevice& device, int setting, int* control) {
  bool on = false;
  // A null control is passed on as a null switch pointer, so GetSwitch makes the argument check
  // and control is dereferenced only after a successful read.
  const int result = GetSwitch(device, setting, control != nullptr ? &on : nullptr);
  if (result == kTrilloOk) *control = on ? SensorControl_Enabled : SensorControl_Disabled;
  return result;
}

int SetSensorControl(SimDevice& device, int setting, int control) {
  // Checked here because the conversion to bool below would quietly take any other control value
  // as off.
  if (control != SensorControl_Enabled && control != SensorControl_Disabled) return kTrilloInvalidArgument;
  return SetSwitch(device, setting, control == SensorControl_Enabled);
}

// Maps the caller's reporting kind to a setting number. The result -1 means an unknown kind; it
// cannot clash with a setting, since their numbers start at 0, and callers must test for it before
// using the result as a key.
int AcousticsSetting(int kind) {
  switch (kind) {
    case 1: return kAalTwaReporting;
    case 2: return kAcousticIncidentReporting;
    case 3: return kConversationDynamicsReporting;
    default: return -1;
  }
}

// Bytes of a text into a caller's buffer whose capacity *length gives.
int WriteBytes(const std::string& bytes, std::uint8_t* buffer, int* length) {
  // *length is read as the capacity and later overwritten with the byte count, so it must be set
  // before each call. A buffer is required even when there is nothing to copy.
  if (buffer == nullptr || length == nullptr || *length < 0) return kTrilloInvalidArgument;
  // Nothing is written in this case: buffer and *length stay as they were, so the caller does not
  // learn the needed size. Ten bytes into a capacity of ten fit; no terminating zero is added or
  // counted.
  if (static_cast<int>(bytes.size()) > *length) return kTrilloBufferTooSmall;
  std::copy(bytes.begin(), bytes.end(), buffer);
  *length = static_cast<int>(bytes.size());
  return kTrilloOk;
}

}  // namespace

// ---- IDeviceSettings ----

int SettingsFaces::getVOIPRing(int* tone) { return GetChoice(m_owner, kRingToneVoip, tone); }
// This tone and the bandwidth, volume and level values below are choice positions, not physical
// units: passing 2 stores the third text of the setting's catalogue list.
int SettingsFaces::setVOIPRing(int tone) { return SetChoice(m_owner, kRingToneVoip, tone); }
int SettingsFaces::getVOIPBandwidth(int* bandwidth) { return GetChoice(m_owner, kBandwidthVoip, bandwidth); }
int SettingsFaces::setVOIPBandwidth(int bandwidth) { return SetChoice(m_owner, kBandwidthVoip, bandwidth); }
int SettingsFaces::getVOIPRingVolume(int* level) { return GetChoice(m_owner, kRingVolumeVoip, level); }
int SettingsFaces::setVOIPRingVolume(int level) { return SetChoice(m_owner, kRingVolumeVoip, level); }
int SettingsFaces::getVOIPToneLevel(int* level) { return GetChoice(m_owner, kToneControlVoip, level); }
int SettingsFaces::setVOIPToneLevel(int level) { return SetChoice(m_owner, kToneControlVoip, level); }
int SettingsFaces::getPSTNRing(int* tone) { return GetChoice(m_owner, kRingTonePstn, tone); }
int SettingsFaces::setPSTNRing(int tone) { return SetChoice(m_owner, kRingTonePstn, tone); }
int SettingsFaces::getPSTNBandwidth(int* bandwidth) { return GetChoice(m_owner, kBandwidthPstn, bandwidth); }
int SettingsFaces::setPSTNBandwidth(int bandwidth) { return SetChoice(m_owner, kBandwidthPstn, bandwidth); }
int SettingsFaces::getPSTNRingVolume(int* level) { return GetChoice(m_owner, kRingVolumePstn, level); }
int SettingsFaces::setPSTNRingVolume(int level) { return SetChoice(m_owner, kRingVolumePstn, level); }
int SettingsFaces::getPSTNToneLevel(int* level) { return GetChoice(m_owner, kToneControlPstn, level); }
int SettingsFaces::setPSTNToneLevel(int level) { return SetChoice(m_owner, kToneControlPstn, level); }
int SettingsFaces::getMobileRing(int* tone) { return GetChoice(m_owner, kRingToneMobile, tone); }
int SettingsFaces::setMobileRing(int tone) { return SetChoice(m_owner, kRingToneMobile, tone); }
int SettingsFaces::getMobileBandwidth(int* bandwidth) { return GetChoice(m_owner, kBandwidthMobile, bandwidth); }
int SettingsFaces::setMobileBandwidth(int bandwidth) { return SetChoice(m_owner, kBandwidthMobile, bandwidth); }
int SettingsFaces::getMobileRingVolume(int* level) { return GetChoice(m_owner, kRingVolumeMobile, level); }
int SettingsFaces::setMobileRingVolume(int level) { return SetChoice(m_owner, kRingVolumeMobile, level); }
int SettingsFaces::getMuteTone(int* tone) { return GetChoice(m_owner, kMuteTone, tone); }
int SettingsFaces::setMuteTone(int tone) { return SetChoice(m_owner, kMuteTone, tone); }
// The general tone volume is kept under the system-tone setting; the mute tone has a volume
// setting of its own below.
int SettingsFaces::getToneVolume(int* level) { return GetChoice(m_owner, kSystemToneVolume, level); }
int SettingsFaces::setToneVolume(int level) { return SetChoice(m_owner, kSystemToneVolume, level); }
int SettingsFaces::getMuteToneVolume(int* level) { return GetChoice(m_owner, kMuteToneVolume, level); }
int SettingsFaces::setMuteToneVolume(int level) { return SetChoice(m_owner, kMuteToneVolume, level); }
// The ring during an active call is the second-inbound-call setting, a choice and not a switch.
int SettingsFaces::getActiveCallRing(int* ring) { return GetChoice(m_owner, kSecondInboundCall, ring); }
int SettingsFaces::setActiveCallRing(int ring) { return SetChoice(m_owner, kSecondInboundCall, ring); }
int SettingsFaces::getAntiStartleEnabled(bool* on) { return GetSwitch(m_owner, kAntiStartle, on); }
int SettingsFaces::setAntiStartleEnabled(bool on) { return SetSwitch(m_owner, kAntiStartle, on); }
// The audio limit is a choice stored under kTwa. It is separate from the anti-startle and G616
// switches around it, and setting one leaves the others unchanged.
int SettingsFaces::getAudioLimit(int* limit) { return GetChoice(m_owner, kTwa, limit); }
int SettingsFaces::setAudioLimit(int limit) { return SetChoice(m_owner, kTwa, limit); }
int SettingsFaces::getG616Enabled(bool* on) { return GetSwitch(m_owner, kG616, on); }
int SettingsFaces::setG616Enabled(bool on) { return SetSwitch(m_owner, kG616, on); }
int SettingsFaces::getOTAEnabled(bool* on) { return GetSwitch(m_owner, kOtaSubscription, on); }
int SettingsFaces::setOTAEnabled(bool on) { return SetSwitch(m_owner, kOtaSubscription, on); }
int SettingsFaces::getCradixEnabled(bool* on) { return GetSwitch(m_owner, kCradix, on); }
int SettingsFaces::setCradixEnabled(bool on) { return SetSwitch(m_owner, kCradix, on); }
int SettingsFaces::getPowerMode(int* level) { return GetChoice(m_owner, kPowerLevel, level); }
int SettingsFaces::setPowerMode(int level) { return SetChoice(m_owner, kPowerLevel, level); }

int SettingsFaces::setData(int kind, const std::uint8_t* data, int length) {
  // Null data is accepted when length is 0, which is an empty payload. The arguments are checked
  // before the device, so a bad kind gives invalid argument even when it is detached.
  if (kind < CustomData_Password || kind > CustomData_Last || length < 0 || (data == nullptr && length > 0)) {
    return kTrilloInvalidArgument;
  }
  ModelLock lock(ModelMutex());
  if (!m_owner.attached) return kTrilloNotAvailable;
  // The payload is the device's business; the journal keeps its kind and size, never its bytes
  // (a password may be among them).
  JournalAdd("set-data " + U8(m_owner.path) + " " + std::to_string(kind) + " " + std::to_string(length));
  return kTrilloOk;
}

// This period is a position in a list of choices, unlike getTWAReportingPeriod, which reads a
// different setting as a plain number.
int SettingsFaces::getTWAPeriod(int* period) { return GetChoice(m_owner, kTwaPeriod, period); }
int SettingsFaces::setTWAPeriod(int period) { return SetChoice(m_owner, kTwaPeriod, period); }
int SettingsFaces::getPhoneLine(int* line) { return GetChoice(m_owner, kDefaultLine, line); }
int SettingsFaces::setPhoneLine(int line) { return SetChoice(m_owner, kDefaultLine, line); }
int SettingsFaces::getBTInterfaceEnabled(bool* on) { return GetSwitch(m_owner, kBluetooth, on); }
int SettingsFaces::setBTInterfaceEnabled(bool on) { return SetSwitch(m_owner, kBluetooth, on); }
int SettingsFaces::getBTAutoConnectEnabled(bool* on) { return GetSwitch(m_owner, kAutoConnectToMobile, on); }
int SettingsFaces::setBTAutoConnectEnabled(bool on) { return SetSwitch(m_owner, kAutoConnectToMobile, on); }

int SettingsFaces::restoreDefaultSettings() {
  ModelLock lock(ModelMutex());
  if (!m_owner.attached) return kTrilloNotAvailable;
  // Goes straight to the map instead of through Write, which would journal and report once per
  // setting. The lock is held over the whole loop, so no reader that takes it sees a half-restored
  // set.
  for (const auto& entry : Velmora::DeviceSettingCatalog()) m_owner.settings[entry.first] = DefaultSettingValue(entry.first);
  JournalAdd("restore-default-settings " + U8(m_owner.path));
  // One report covers the whole restore and is sent after the last value is in place.
  ReportSettingsChanged(m_owner.shared_from_this());
  return kTrilloOk;
}

int SettingsFaces::getBTVoiceCommandEnabled(bool* on) { return GetSwitch(m_owner, kMobileVoiceCommands, on); }
int SettingsFaces::setBTVoiceCommandEnabled(bool on) { return SetSwitch(m_owner, kMobileVoiceCommands, on); }

// ---- IDeviceSettingsExt ----

int SettingsFaces::getAcousticsReporting(int kind, bool* on) {
  // A kind outside 1 to 3 is refused before GetSwitch, so -1 does not reach the settings map.
  const int setting = AcousticsSetting(kind);
  return setting < 0 ? kTrilloInvalidArgument : GetSwitch(m_owner, setting, on);
}

// A registration for reports rather than a change the user makes: the setting follows it, and
// nobody is told of a settings change.
int SettingsFaces::setAcousticsReporting(int kind, bool enable) {
  const int setting = AcousticsSetting(kind);
  if (setting < 0) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  // Journalled before the attached test, so a request to a detached device also leaves a line
  // although it returns not available. Write does it the other way round.
  JournalAdd("acoustics-reporting " + U8(m_owner.path) + " " + std::to_string(kind) + " " + (enable ? "on" : "off"));
  if (!m_owner.attached) return kTrilloNotAvailable;
  // Stored directly, because Write would send the settings-changed report. The entry is created if
  // it was absent, after which getAcousticsReporting finds it.
  m_owner.settings[setting] = enable ? "true" : "false";
  return kTrilloOk;
}

// A plain number stored as decimal text, so its range comes from the 32-bit type and not from a
// catalogue list.
int SettingsFaces::getTWAReportingPeriod(std::uint32_t* period) { return GetNumber(m_owner, kAalTwaPeriod, period); }
int SettingsFaces::setTWAReportingPeriod(std::uint32_t period) { return SetNumber(m_owner, kAalTwaPeriod, period); }
int SettingsFaces::getConversationDynamicsPeriod(std::uint16_t* period) {
  // The pointer type selects the 16-bit range check in GetNumber, so stored text such as "70000"
  // fails here although it would fit the 32-bit period above.
  return GetNumber(m_owner, kConversationDynamicsPeriod, period);
}
int SettingsFaces::setConversationDynamicsPeriod(std::uint16_t period) {
  return SetNumber(m_owner, kConversationDynamicsPeriod, period);
}

// Returns 0 for an unknown tag; no table row uses 0, so callers can tell it from a real id. The
// comparison is exact, case included: "de-DE" gives 0x0407 and "de-de" gives 0.
std::uint16_t VoicePromptLanguageId(const std::string& tag) {
  for (const auto& [each, id] : kLanguageIds) {
    if (tag == each) return id;
  }
  return 0;
}

// The reverse lookup over the same table, with an empty string for an unknown id.
std::string VoicePromptLanguageTag(std::uint16_t id) {
  for (const auto& [tag, each] : kLanguageIds) {
    if (id == each) return tag;
  }
  return {};
}

// The setting holds the tag while callers use the id: 0x0407 is stored as "de-DE". An id outside
// the table is refused without taking the lock or looking at the device.
int SettingsFaces::setLanguage(std::uint16_t language) {
  for (const auto& [tag, id] : kLanguageIds) {
    if (id != language) continue;
    ModelLock lock(ModelMutex());
    // Tested before Write, which would otherwise add the language setting to a device that has
    // none.
    if (Value(m_owner, kLanguage) == nullptr) return kTrilloNotSupported;
    return Write(m_owner, kLanguage, tag);
  }
  return kTrilloInvalidArgument;
}

// Converts the stored tag back through the table setLanguage uses. A tag with no row there gives
// failed, and *language is then not written.
int SettingsFaces::getLanguage(std::uint16_t* language) {
  if (language == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  const std::string* value = Value(m_owner, kLanguage);
  if (value == nullptr) return kTrilloNotSupported;
  for (const auto& [tag, id] : kLanguageIds) {
    if (*value != tag) continue;
    *language = id;
    return kTrilloOk;
  }
  return kTrilloFailed;
}

int SettingsFaces::getAnswerIgnoreVoiceCommand(bool* on) { return GetSwitch(m_owner, kSpokenAnswerIgnore, on); }
int SettingsFaces::setAnswerIgnoreVoiceCommand(bool on) { return SetSwitch(m_owner, kSpokenAnswerIgnore, on); }
int SettingsFaces::getCallerNameAnnouncement(bool* on) { return GetSwitch(m_owner, kCallAnnouncement, on); }
int SettingsFaces::setCallerNameAnnouncement(bool on) { return SetSwitch(m_owner, kCallAnnouncement, on); }
int SettingsFaces::getMuteOffVoicePrompt(bool* on) { return GetSwitch(m_owner, kMuteOffPrompt, on); }
int SettingsFaces::setMuteOffVoicePrompt(bool on) { return SetSwitch(m_owner, kMuteOffPrompt, on); }
// Read as a number and not a list position, so a stored "15" comes back as 15.
int SettingsFaces::getMutePromptInterval(std::uint16_t* seconds) { return GetNumber(m_owner, kMutePromptInterval, seconds); }
int SettingsFaces::setMutePromptInterval(std::uint16_t seconds) { return SetNumber(m_owner, kMutePromptInterval, seconds); }
int SettingsFaces::getCallButtonLock(bool* on) { return GetSwitch(m_owner, kCallButtonLock, on); }
int SettingsFaces::setCallButtonLock(bool on) { return SetSwitch(m_owner, kCallButtonLock, on); }
int SettingsFaces::setPairingMode(bool on) { return SetSwitch(m_owner, kPairing, on); }
int SettingsFaces::getPairingMode(bool* on) { return GetSwitch(m_owner, kPairing, on); }
int SettingsFaces::getSCOTone(bool* on) { return GetSwitch(m_owner, kScoTone, on); }
int SettingsFaces::setSCOTone(bool on) { return SetSwitch(m_owner, kScoTone, on); }
int SettingsFaces::getWearingSensorEnabled(bool* on) { return GetSwitch(m_owner, kWearingSensor, on); }
int SettingsFaces::setWearingSensorEnabled(bool on) { return SetSwitch(m_owner, kWearingSensor, on); }

int SettingsFaces::getHeadsetConnectedState(bool* connected) {
  if (connected == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  // Only a base can answer. A base without a headset succeeds with false, whereas any other device
  // gets not supported, so callers must check the result before the flag.
  if (!m_owner.IsBase()) return kTrilloNotSupported;
  *connected = m_owner.Connected() != nullptr;
  return kTrilloOk;
}

int SettingsFaces::getHTopSelector(int* selector) { return GetChoice(m_owner, kHTopConfiguration, selector); }
int SettingsFaces::setHTopSelector(int selector) { return SetChoice(m_owner, kHTopConfiguration, selector); }
int SettingsFaces::setAutoMuteCall(bool on) { return SetSwitch(m_owner, kAutoMuteCall, on); }
int SettingsFaces::getAutoMuteCall(bool* on) { return GetSwitch(m_owner, kAutoMuteCall, on); }
// The mute-alert setting lists its values in MuteAlertValue order.
int SettingsFaces::setMuteAlert(int value) { return SetChoice(m_owner, kMuteAlert, value); }
// Gives the position in the setting's list unchanged. AdvanceMuteAlert reads the same setting but
// renumbers it, so the two results must not be compared: position 1 is 1 here and 2 there.
int SettingsFaces::SettingsMuteAlert(int* value) { return GetChoice(m_owner, kMuteAlert, value); }
int SettingsFaces::setOLIFeature(bool on) { return SetSwitch(m_owner, kOli, on); }
int SettingsFaces::getOLIFeature(bool* on) { return GetSwitch(m_owner, kOli, on); }

// ---- IDeviceExtendedInfo ----

int SettingsFaces::getTattooSerialNumber(int store, std::uint8_t* buffer, int* length) {
  // Store 1 is the only one answered, here and for the build code.
  if (store != 1) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  // The lock is still held while the text is converted and copied. An empty serial number succeeds
  // with length 0, unlike an empty build code, which is reported as not supported.
  return WriteBytes(U8(m_owner.serialNumber), buffer, length);
}

int SettingsFaces::getTattooBuildCode(int store, std::uint8_t* buffer, int* length) {
  if (store != 1) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  if (m_owner.rest.buildCode.empty()) return kTrilloNotSupported;
  return WriteBytes(U8(m_owner.rest.buildCode), buffer, length);
}

int SettingsFaces::getComponentVersion(std::uint8_t* kind, std::uint16_t* version, std::uint32_t* value) {
  // All three pointers are required up front, whichever way the version is then found.
  if (kind == nullptr || version == nullptr || value == nullptr) return kTrilloInvalidArgument;
  // A device with a TiChip unit gets its answer from there, and its firmware table is not
  // consulted. This happens before ModelMutex is taken below.
  if (const TiChipUnitPtr chip = TiChipOf(m_owner)) return chip->ComponentVersion(*kind, version);
  // 0 stands for a component with no firmware entry to look in, so kinds other than USB and tuning
  // end as not supported.
  int firmwareKind = 0;
  if (*kind == Component_Usb) firmwareKind = FirmwareVersion_Usb;
  if (*kind == Component_Tuning) firmwareKind = FirmwareVersion_Tuning;
  if (firmwareKind == 0) return kTrilloNotSupported;
  ModelLock lock(ModelMutex());
  const auto it = m_owner.firmware.find(firmwareKind);
  if (it == m_owner.firmware.end()) return kTrilloNotSupported;
  // The version as one number: its digits, the separators left out ("1.23" is 123).
  std::uint32_t number = 0;
  // Tells a real version 0, as in "0.0", from text without a digit; both leave number at 0.
  bool digits = false;
  for (char16_t c : it->second) {
    if (c < u'0' || c > u'9') continue;
    digits = true;
    // For "1.23" number goes 1, 12, 123. Separators carry no weight, so "12.3" also gives 123, and
    // leading zeros vanish: "0.05" gives 5.
    number = number * 10 + static_cast<std::uint32_t>(c - u'0');
    // Checked after each digit, so number is at most 65535 before the next step and 65535 * 10 + 9
    // still fits 32 bits. "6.55.36" becomes 65536 and fails instead of being cut to 0.
    if (number > 0xFFFF) return kTrilloFailed;
  }
  if (!digits) return kTrilloFailed;
  *version = static_cast<std::uint16_t>(number);
  return kTrilloOk;
}

int SettingsFaces::setSetID(std::uint32_t part1, std::uint32_t part2, std::uint32_t part3, std::uint32_t part4) {
  // Set ids exist only on devices with a TiChip unit. The four parts go to it in the caller's
  // order, and its result is returned unchanged.
  const TiChipUnitPtr chip = TiChipOf(m_owner);
  return chip != nullptr ? chip->SetSetId(part1, part2, part3, part4) : kTrilloNotSupported;
}

// Follows the same route as setSetID, with enable passed on as the integer received.
int SettingsFaces::enableSetIDWrite(int enable) {
  const TiChipUnitPtr chip = TiChipOf(m_owner);
  return chip != nullptr ? chip->EnableSetIdWrite(enable) : kTrilloNotSupported;
}

// ---- IAdvanceSettingsExt ----

int AdvanceSettings::getDialTone(bool* on) { return GetSwitch(m_owner, kDialTone, on); }
int AdvanceSettings::setDialTone(bool on) { return SetSwitch(m_owner, kDialTone, on); }
int AdvanceSettings::getAudioSensing(bool* on) { return GetSwitch(m_owner, kAudioSensing, on); }
int AdvanceSettings::setAudioSensing(bool on) { return SetSwitch(m_owner, kAudioSensing, on); }
int AdvanceSettings::getAnswerOnDon(bool* on) { return GetSwitch(m_owner, kAnswerOnDon, on); }
int AdvanceSettings::setAnswerOnDon(bool on) { return SetSwitch(m_owner, kAnswerOnDon, on); }
// The setting is an ordinary switch in the map; this face shows it as a sensor control, so "true"
// reads as 3 and "false" as 2.
int AdvanceSettings::getAutoTransfer(int* control) { return GetSensorControl(m_owner, kAutoTransfer, control); }
int AdvanceSettings::setAutoTransfer(int control) { return SetSensorControl(m_owner, kAutoTransfer, control); }
int AdvanceSettings::getAutoPause(int* control) { return GetSensorControl(m_owner, kAutoPause, control); }
int AdvanceSettings::setAutoPause(int control) { return SetSensorControl(m_owner, kAutoPause, control); }

// Uses a local index so that value is written once, after the renumbering, and stays untouched on
// failure. Positions 0 to 4 become 0, 2, 1, 4, 3, so the fourth list entry is returned as 4; the
// modulo keeps the subscript inside the five-entry table.
int AdvanceSettings::AdvanceMuteAlert(int* value) {
  int index = 0;
  const int result = GetChoice(m_owner, kMuteAlert, value != nullptr ? &index : nullptr);
  if (result != kTrilloOk) return result;
  // This face counts a visible reminder as 1 (voice, visible) or 3 (visible and audible).
  static const int kAdvanceEncoding[] = {0, 2, 1, 4, 3};
  *value = kAdvanceEncoding[index % 5];
  return kTrilloOk;
}

// This and the two methods below journal the request and succeed. They change no settings entry
// and send no settings-changed report, so the journal is where their effect can be seen.
int AdvanceSettings::setVoiceNotes(bool on) {
  JournalAdd("voice-notes " + U8(m_owner.path) + " " + (on ? "on" : "off"));
  return kTrilloOk;
}

int AdvanceSettings::setPlayPcAudio(bool on) {
  JournalAdd("play-pc-audio " + U8(m_owner.path) + " " + (on ? "on" : "off"));
  return kTrilloOk;
}

int AdvanceSettings::setThirdAudioControl(bool on) {
  JournalAdd("third-audio-control " + U8(m_owner.path) + " " + (on ? "on" : "off"));
  return kTrilloOk;
}

}  // namespace TrilloSim
