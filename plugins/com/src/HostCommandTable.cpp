/*
 * Builds one list of rows describing the members of the host command interfaces, and cuts from it
 * the table of a single interface. A row joins the COM side of a member (DISPID, kind, name,
 * types) to the runtime side (operation, slot, log text, conversion). Get, Put and Method make the
 * COM half, Table adds the rest and appends the row, and MakeMembers does this face by face.
 * HostMembers builds the list on first use and then keeps it unchanged; HostFaceTable filters it
 * by face and adds the interface id.
 */
#include "HostCommandTable.h"

#include <cctype>

#include "TypeLibraryData.h"

namespace Velmora::ComBridge {

using namespace Com;

// The names are keys as well as text: HostFaceTable finds the interface id by them, so they have
// to be spelt as in the type library data. Without a default case, a compiler that checks switches
// can point out a face that was added to the enum and forgotten here.
const char* HostFaceName(HostFace face) {
  switch (face) {
    case HostFace::HostCommand: return "ICOMHostCommand";
    case HostFace::HostCommandExt: return "ICOMHostCommandExt";
    case HostFace::DeviceSettings: return "ICOMDeviceSettings";
    case HostFace::AdvanceSettings: return "ICOMAdvanceSettings";
    case HostFace::ATDCommand: return "ICOMATDCommand";
    case HostFace::DeviceExtendedInfo: return "ICOMDeviceExtendedInfo";
    case HostFace::DeviceSettingsExt: return "ICOMDeviceSettingsExt";
  }
  // Reached only by a value outside the cases above, such as an integer cast to HostFace.
  return "";
}

// Gives the C++ name of the override that belongs to the row: AudioState as a property put becomes
// put_AudioState, while the method RequestProximity stays as it is.
std::string HostMember::Implementation() const {
  // Methods leave before the first letter is touched, so removePartition keeps its small r, as the
  // interface declares it.
  if (member.kind == DISPATCH_METHOD) return member.name;
  std::string name = member.name;
  // The cast to unsigned char is needed because toupper is undefined for a negative char value.
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));  // `mute` is get_Mute
  // Whatever is neither a method nor a getter counts as a setter. The rows come from Get, Put and
  // Method alone, so no fourth kind occurs.
  return (member.kind == DISPATCH_PROPERTYGET ? "get_" : "put_") + name;
}

namespace {

constexpr VARTYPE kBytes = VT_VARIANT;  // a VARIANT holding a one-dimensional array (or a record's bytes)
constexpr VARTYPE kObject = VT_DISPATCH;
// VT_BYREF is the flag 0x4000 on top of the base type, which makes kOutShort 0x4012 and
// kOutVariant 0x400C. Params of these types are outputs into the caller's storage, beside the
// member's own result.
constexpr VARTYPE kOutShort = VT_BYREF | VT_UI2;
constexpr VARTYPE kOutVariant = VT_BYREF | VT_VARIANT;

// The type is that of the result. params stays empty for a plain property and otherwise holds
// index or output arguments, such as reportType.
DispMember Get(DISPID id, const char* name, VARTYPE type, std::vector<DispParam> params = {}) {
  return {id, name, DISPATCH_PROPERTYGET, type, std::move(params)};
}
DispMember Put(DISPID id, const char* name, VARTYPE type, std::vector<DispParam> params = {}) {
  // The new value goes last and has no name, in line with COM's rule for property puts. For
  // SpeakerVolume the list {action} becomes {action, unnamed VT_UI2}, so an index stays in front.
  // The result type is VT_EMPTY, since a setter returns only its HRESULT.
  params.push_back({"", type});
  return {id, name, DISPATCH_PROPERTYPUT, VT_EMPTY, std::move(params)};
}
DispMember Method(DISPID id, const char* name, VARTYPE result = VT_EMPTY, std::vector<DispParam> params = {}) {
  return {id, name, DISPATCH_METHOD, result, std::move(params)};
}

// Writes the rows of one face into a list it does not own. The Table objects in MakeMembers all
// refer to the same vector, so rows land in the order of the calls, and a Table must not outlive
// that vector.
struct Table {
  HostFace face;
  std::vector<HostMember>& rows;

  // The defaults suit a member with no argument and no result, such as Redial. The converter has a
  // meaning only with Conversion::Enum; other rows hold ThreeValued as a filler, so do not read it
  // alone.
  void Row(DispMember member, const char* operation, int slot, const char* log, LogMark mark = LogMark::None,
           Conversion conversion = Conversion::None, Converter converter = Converter::ThreeValued, bool custom = false) {
    // The braces fill HostMember by position, so a change in the order of its fields has to be
    // made here too.
    rows.push_back({face, std::move(member), operation, slot, log, mark, conversion, converter, custom});
  }
  // For members that a single conversion does not describe, for instance text, bytes, objects or
  // two arguments of different kinds. As conversion stays None, the custom flag is what tells such
  // a row from one with nothing to convert.
  void Custom(DispMember member, const char* operation, int slot, const char* log, LogMark mark = LogMark::None) {
    Row(std::move(member), operation, slot, log, mark, Conversion::None, Converter::ThreeValued, true);
  }
  // A property's two halves in declaration order: getter first, or setter first.
  template <class GetRow, class PutRow>
  static void Halves(GetRow get, PutRow put, bool setterFirst) {
    // Of the two tests exactly one fires, so the setter runs once, before or after the getter.
    // This changes the order of the rows only, not their DISPIDs or slots.
    if (setterFirst) put();
    get();
    if (!setterFirst) put();
  }
  // A VARIANT_BOOL property: getter, setter (or the setter first).
  void Bool(DISPID id, const char* name, const char* getter, int getSlot, const char* getLog, const char* setter, int setSlot,
            const char* setLog, bool setterFirst = false) {
    const auto get = [&] { Row(Get(id, name, VT_BOOL), getter, getSlot, getLog, LogMark::None, Conversion::Bool); };
    // Only the setter has an incoming value to log, hence TrueFalse here and None for the getter.
    const auto put = [&] { Row(Put(id, name, VT_BOOL), setter, setSlot, setLog, LogMark::TrueFalse, Conversion::Bool); };
    Halves(get, put, setterFirst);
  }
  // For a property without a setter, because Bool adds both rows.
  void BoolGet(DISPID id, const char* name, const char* getter, int slot, const char* log) {
    Row(Get(id, name, VT_BOOL), getter, slot, log, LogMark::None, Conversion::Bool);
  }
  // An enumeration property (VT_I4), the same converter both ways.
  void Enum(DISPID id, const char* name, Converter converter, const char* getter, int getSlot, const char* getLog,
            const char* setter, int setSlot, const char* setLog, LogMark setMark = LogMark::Value, bool setterFirst = false) {
    const auto get = [&] { Row(Get(id, name, VT_I4), getter, getSlot, getLog, LogMark::None, Conversion::Enum, converter); };
    // One converter serves both directions, so a property that needs two, like PhoneLine, cannot
    // be written with Enum.
    const auto put = [&] { Row(Put(id, name, VT_I4), setter, setSlot, setLog, setMark, Conversion::Enum, converter); };
    Halves(get, put, setterFirst);
  }
  // A number copied both ways.
  void Copy(DISPID id, const char* name, VARTYPE type, const char* getter, int getSlot, const char* getLog, const char* setter,
            int setSlot, const char* setLog, bool setterFirst = false) {
    const auto get = [&] { Row(Get(id, name, type), getter, getSlot, getLog, LogMark::None, Conversion::Copy); };
    // The setter's mark is fixed at None, whereas Bool and, by default, Enum give their setters a
    // mark.
    const auto put = [&] { Row(Put(id, name, type), setter, setSlot, setLog, LogMark::None, Conversion::Copy); };
    Halves(get, put, setterFirst);
  }
};

// Within a face a DISPID stands once for a method or a one-way property and twice for a property
// with both halves. The pair of DISPID and kind has to stay unique, or a search by them would have
// two candidates.
std::vector<HostMember> MakeMembers() {
  std::vector<HostMember> rows;
  using C = Converter;
  constexpr auto kBool = Conversion::Bool;
  constexpr auto kEnum = Conversion::Enum;
  constexpr auto kValue = LogMark::Value;
  constexpr auto kTrueFalse = LogMark::TrueFalse;

  // ---- ICOMHostCommand: the runtime's IHostCommand itself ----
  Table host{HostFace::HostCommand, rows};
  // Slots are independent of DISPIDs: RegisterCommand has 5 for both, but GetFirmwareVersion has
  // DISPID 4 and slot 6. One number belongs to the COM interface and the other to the runtime's,
  // so neither may be changed to bring them into line.
  host.Row(Put(1, "SetRing", VT_BOOL), "setRing", 1, "COM HostCommand::put_SetRing:", kTrueFalse, kBool);
  host.Row(Get(2, "AudioState", VT_I4), "getAudioState", 2, "COM HostCommand::get_AudioState:", LogMark::None, kEnum, C::AudioStateAndToneLevel);
  host.Row(Put(2, "AudioState", VT_I4), "setAudioState", 3, "COM HostCommand::put_AudioState:", kValue, kEnum, C::AudioStateAndToneLevel);
  host.Row(Get(3, "mute", VT_BOOL), "getMute", 4, "COM HostCommand::get_Mute:", LogMark::None, kBool);
  // A number goes in and a string comes out, which Bool, Enum and Copy do not cover, so the row is
  // Custom.
  host.Custom(Method(4, "GetFirmwareVersion", VT_BSTR, {{"versionType", VT_I4}}), "getFirmwareVersion", 6,
              "COM HostCommand::GetFirmwareVersion:", kValue);
  host.Row(Method(5, "RegisterCommand", VT_EMPTY, {{"registrationType", VT_I4}}), "RegisterCommand", 5,
           "COM HostCommand::RegisterCommand  registrationType: ", kValue, kEnum, C::RegistrationType);

  // ---- ICOMHostCommandExt: IHostCommandExt ----
  Table ext{HostFace::HostCommandExt, rows};
  // The slots of this face have gaps: 4, 7, 14, 15 and 19 have no row. Do not close them when
  // adding a member, or the later numbers would point at other operations.
  ext.Row(Get(1, "BatteryLevel", VT_I4), "getBatteryLevel", 0, "COM HostCommandExt::get_BatteryLevel", LogMark::None, kEnum, C::FourValued);
  // A plain number, copied without a converter. VT_I2 agrees with the 16-bit pointer of the
  // override.
  ext.Row(Get(2, "NumHeadsetInConf", VT_I2), "getHeadsetsInConference", 1, "COM HostCommandExt::get_NumHeadsetInConf", LogMark::None,
          Conversion::Copy);
  ext.Row(Put(3, "MuteHeadset", VT_BOOL), "setMuteHeadset", 2, "COM HostCommandExt::put_MuteHeadset: ", kTrueFalse, kBool);
  ext.Row(Get(4, "HeadsetType", VT_I4), "getHeadsetType", 3, "COM HostCommandExt::get_HeadsetType: ", LogMark::None, kEnum, C::HeadsetType);
  // Two arguments of different kinds, while a row has room for one conversion, hence Custom.
  // IsLineActive below is in the same position, with a number going in and a Boolean coming back.
  ext.Custom(Method(5, "SetActiveLink", VT_EMPTY, {{"lineType", VT_I4}, {"bActive", VT_BOOL}}), "setActiveLink", 5,
             "COM HostCommandExt::SetActiveLink lineType: ", kValue);
  ext.Custom(Method(6, "IsLineActive", VT_BOOL, {{"lineType", VT_I4}}), "isLineActive", 6, "COM HostCommandExt::IsLineActive lineType: ",
             kValue);
  ext.Custom(Method(7, "SetLinkHoldState", VT_EMPTY, {{"lineType", VT_I4}, {"bHold", VT_BOOL}}), "setLinkHoldState", 8,
             "COM HostCommandExt::SetLinkHoldState lineType: ", kValue);
  ext.Custom(Method(8, "GetLinkHoldState", VT_BOOL, {{"lineType", VT_I4}}), "getLinkHoldState", 9,
             "COM HostCommandExt::GetLinkHoldState lineType: ", kValue);
  ext.Row(Get(9, "AudioLinkState", VT_I4), "getAudioLinkState", 10, "COM HostCommandExt::get_AudioLinkState", LogMark::None, kEnum,
          C::AudioLinkState);
  ext.BoolGet(10, "HeadsetDocked", "getHeadsetDocked", 11, "COM HostCommandExt::get_HeadsetDocked");
  ext.Custom(Get(11, "HeadsetProductName", VT_BSTR), "getHeadsetProductName", 12, "COM HostCommand::get_HeadsetProductName");
  ext.Row(Get(12, "AudioLocation", VT_I4), "getAudioLocation", 13, "COM HostCommandExt::get_AudioLocation", LogMark::None, kEnum,
          C::TwoValued);
  ext.Custom(Get(13, "BatteryInfo", kObject), "getBatteryInfo", 16, "COM HostCommandExt::get_BatteryInfo");
  // A plain row is enough, as the one argument has a converter and nothing comes back.
  // GetSerialNumber below is Custom because bytes are returned as well.
  ext.Row(Method(14, "RequestSerialNumber", VT_EMPTY, {{"deviceType", VT_I4}}), "requestSerialNumber", 17,
          "COM HostCommandExt::RequestSerialNumber  deviceType: ", kValue, kEnum, C::DeviceType);
  ext.Custom(Method(15, "GetSerialNumber", kBytes, {{"deviceType", VT_I4}}), "getSerialNumber", 18,
             "COM HostCommandExt::GetSerialNumber  deviceType: ", kValue);
  ext.Row(Method(16, "RequestProximity"), "requestProximity", 20, "COM HostCommandExt::RequestProximity");
  ext.Row(Method(17, "EnableProximity", VT_EMPTY, {{"bEnable", VT_BOOL}}), "enableProximity", 21, "COM HostCommandExt::EnableProximity bEnable:",
          kTrueFalse, kBool);
  ext.Row(Get(18, "HeadsetState", VT_I4), "getHeadsetState", 22, "COM HostCommandExt::get_HeadsetState ", LogMark::None, kEnum,
          C::HeadsetState);

  // ---- ICOMDeviceSettings: IDeviceSettings ----
  Table settings{HostFace::DeviceSettings, rows};
  // Up to PowerMode the slots follow the DISPIDs: the getter is at 2 * (id - 1) and the setter one
  // higher. VOIPRing, 1, has 0 and 1; MuteTone, 12, has 22 and 23; PowerMode, 21, has 40 and 41.
  settings.Enum(1, "VOIPRing", C::ThreeValued, "getVOIPRing", 0, "COM DeviceSettings::get_VOIPRing ", "setVOIPRing", 1,
                "COM DeviceSettings::put_VOIPRing RingTone:");
  settings.Enum(2, "VOIPBandwidth", C::ThreeValued, "getVOIPBandwidth", 2, "COM DeviceSettings::get_VOIPBandwidth ", "setVOIPBandwidth", 3,
                "COM DeviceSettings::put_VOIPBandwidth audioBandwidth: ");
  settings.Enum(3, "VOIPRingVolume", C::ThreeValued, "getVOIPRingVolume", 4, "COM DeviceSettings::get_VOIPRingVolume", "setVOIPRingVolume", 5,
                "COM DeviceSettings::put_VOIPRingVolume volumeLevel ");
  // Tone levels share the converter of AudioState, whereas the ring volumes use ThreeValued. A row
  // copied from a ring volume for a new tone level would therefore carry the wrong converter.
  settings.Enum(4, "VOIPToneLevel", C::AudioStateAndToneLevel, "getVOIPToneLevel", 6, "COM DeviceSettings::get_VOIPToneLevel",
                "setVOIPToneLevel", 7, "COM DeviceSettings::put_VOIPToneLevel volumeLevel ");
  settings.Enum(5, "PSTNRing", C::ThreeValued, "getPSTNRing", 8, "COM DeviceSettings::get_PSTNRing ", "setPSTNRing", 9,
                "COM DeviceSettings::put_PSTNRing ringTome ");
  settings.Enum(6, "PSTNBandwidth", C::ThreeValued, "getPSTNBandwidth", 10, "COM DeviceSettings::get_PSTNBandwidth", "setPSTNBandwidth", 11,
                "COM DeviceSettings::put_PSTNBandwidth audioBandwidth ");
  settings.Enum(7, "PSTNRingVolume", C::ThreeValued, "getPSTNRingVolume", 12, "COM DeviceSettings::get_PSTNRingVolume ", "setPSTNRingVolume",
                13, "COM DeviceSettings::put_PSTNRingVolume volumeLevel ");
  settings.Enum(8, "PSTNToneLevel", C::AudioStateAndToneLevel, "getPSTNToneLevel", 14, "COM DeviceSettings::get_PSTNToneLevel ",
                "setPSTNToneLevel", 15, "COM DeviceSettings::put_PSTNToneLevel volumeLevel ");
  settings.Enum(9, "MobileRing", C::ThreeValued, "getMobileRing", 16, "COM DeviceSettings::get_MobileRing ", "setMobileRing", 17,
                "COM DeviceSettings::put_MobileRing ringTone ");
  settings.Enum(10, "MobileBandwidth", C::ThreeValued, "getMobileBandwidth", 18, "COM DeviceSettings::get_MobileBandwidth ",
                "setMobileBandwidth", 19, "COM DeviceSettings::put_MobileBandwidth audioBandwidth ");
  settings.Enum(11, "MobileRingVolume", C::ThreeValued, "getMobileRingVolume", 20, "COM DeviceSettings::get_MobileRingVolume ",
                "setMobileRingVolume", 21, "COM DeviceSettings::put_MobileRingVolume volumeLevel ");
  settings.Enum(12, "MuteTone", C::ThreeValued, "getMuteTone", 22, "COM DeviceSettings::get_MuteTone ", "setMuteTone", 23,
                "COM DeviceSettings::put_MuteTone ringTone ");
  settings.Enum(13, "ToneVolume", C::ThreeValued, "getToneVolume", 24, "COM DeviceSettings::get_ToneVolume ", "setToneVolume", 25,
                "COM DeviceSettings::put_ToneVolume volumeLevel ");
  settings.Enum(14, "MuteToneVolume", C::ThreeValued, "getMuteToneVolume", 26, "COM DeviceSettings::get_MuteToneVolume ",
                "setMuteToneVolume", 27, "COM DeviceSettings::put_MuteToneVolume volumeLevel ");
  settings.Enum(15, "ActiveCallRing", C::ThreeValued, "getActiveCallRing", 28, "COM DeviceSettings::get_ActiveCallRing ",
                "setActiveCallRing", 29, "COM DeviceSettings::put_ActiveCallRing activeCallRing ");
  settings.Bool(16, "AntiStartleEnabled", "getAntiStartleEnabled", 30, "COM DeviceSettings::get_AntiStartleEnabled ", "setAntiStartleEnabled",
                31, "COM DeviceSettings::put_AntiStartleEnabled val ");
  settings.Enum(17, "AudioLimit", C::ThreeValued, "getAudioLimit", 32, "COM DeviceSettings::get_AudioLimit ", "setAudioLimit", 33,
                "COM DeviceSettings::put_AudioLimit audioLimit ");
  settings.Bool(18, "G616Enabled", "getG616Enabled", 34, "COM DeviceSettings::get_G616Enabled ", "setG616Enabled", 35,
                "COM DeviceSettings::put_G616Enabled val ");
  settings.Bool(19, "OTAEnabled", "getOTAEnabled", 36, "COM DeviceSettings::get_OTAEnabled ", "setOTAEnabled", 37,
                "COM DeviceSettings::put_OTAEnabled val ");
  settings.Bool(20, "CradixEnabled", "getCradixEnabled", 38, "COM DeviceSettings::get_CradixEnabled ", "setCradixEnabled", 39,
                "COM DeviceSettings::put_CradixEnabled val ");
  settings.Enum(21, "PowerMode", C::ThreeValued, "getPowerMode", 40, "COM DeviceSettings::get_PowerMode ", "setPowerMode", 41,
                "COM DeviceSettings::put_PowerMode powerLevel ");
  // The regular numbering breaks here, with slot 44 where 42 would be next. Slot 43 belongs to
  // SetData at the end of this face, and 42 has no row.
  settings.BoolGet(22, "PasswordProtected", "getPasswordProtected", 44, "COM DeviceSettings::get_PasswordProtected ");
  settings.BoolGet(23, "DECTMode", "getDECTMode", 45, "COM DeviceSettings::get_DECTMode ");
  settings.Enum(24, "TWAPeriod", C::FourValued, "getTWAPeriod", 46, "COM DeviceSettings::get_TWAPeriod ", "setTWAPeriod", 47,
                "COM DeviceSettings::put_TWAPeriod twaPeriod ");
  // The line reads back 1 and 2, anything else as 0; a COM value other than 0, 1, 2 goes out as 3.
  settings.Row(Get(25, "PhoneLine", VT_I4), "getPhoneLine", 48, "COM DeviceSettings::get_PhoneLine ", LogMark::None, kEnum, C::ThreeValued);
  settings.Row(Put(25, "PhoneLine", VT_I4), "setPhoneLine", 49, "COM DeviceSettings::put_PhoneLine  lineType ", kValue, kEnum, C::LineType);
  settings.Bool(26, "BTInterfaceEnabled", "getBTInterfaceEnabled", 50, "COM DeviceSettings::get_BTInterfaceEnabled ",
                "setBTInterfaceEnabled", 51, "COM DeviceSettings::put_BTInterfaceEnabled val ");
  settings.Bool(27, "BTAutoConnectEnabled", "getBTAutoConnectEnabled", 52, "COM DeviceSettings::get_BTAutoConnectEnabled ",
                "setBTAutoConnectEnabled", 53, "COM DeviceSettings::put_BTAutoConnectEnabled val ");
  settings.Row(Method(28, "RestoreDefaultSettings"), "restoreDefaultSettings", 54, "COM DeviceSettings::RestoreDefaultSettings");
  settings.Bool(29, "ACLPollingEnabled", "getACLPollingEnabled", 55, "COM DeviceSettings::get_ACLPollingEnabled", "setACLPollingEnabled", 56,
                "COM DeviceSettings::put_ACLPollingEnabled val ");
  // Written as two rows and not with Bool, because the setter's mark is None here and Bool would
  // make it TrueFalse.
  settings.Row(Get(30, "BTVoiceCommandEnabled", VT_BOOL), "getBTVoiceCommandEnabled", 57, "COM DeviceSettings::get_BTVoiceCommandEnabled",
               LogMark::None, kBool);
  settings.Row(Put(30, "BTVoiceCommandEnabled", VT_BOOL), "setBTVoiceCommandEnabled", 58, "COM DeviceSettings::put_BTVoiceCommandEnabled",
               LogMark::None, kBool);
  // The one Custom row of this face: a number and an array in a VARIANT do not fit a single
  // conversion.
  settings.Custom(Method(31, "SetData", VT_EMPTY, {{"dataType", VT_I4}, {"buffer", kBytes}}), "setData", 43, "COM DeviceSettings::SetData");

  // ---- ICOMAdvanceSettings: IAdvanceSettingsExt ----
  Table advance{HostFace::AdvanceSettings, rows};
  // Getters have even slots until DialToneActive takes slot 4 alone. After it each pair starts on
  // an odd one: AnswerOnDon has 5 and 6, VoicePrompt 17 and 18.
  advance.Bool(1, "DialTone", "getDialTone", 0, "COM AdvanceSettings::get_DialTone", "setDialTone", 1, "COM AdvanceSettings::put_DialTone val ");
  advance.Bool(2, "AudioSensing", "getAudioSensing", 2, "COM AdvanceSettings::get_AudioSensing ", "setAudioSensing", 3,
               "COM AdvanceSettings::put_AudioSensing val ");
  advance.BoolGet(3, "DialToneActive", "getDialToneActive", 4, "COM AdvanceSettings::get_DialToneActive val ");
  advance.Bool(4, "AnswerOnDon", "getAnswerOnDon", 5, "COM AdvanceSettings::get_AnswerOnDon ", "setAnswerOnDon", 6,
               "COM AdvanceSettings::put_AnswerOnDon val ");
  // From here to VoicePrompt six properties share the SensorControl converter, so a change to it
  // affects all of them.
  advance.Enum(5, "AutoTransfer", C::SensorControl, "getAutoTransfer", 7, "COM AdvanceSettings::get_AutoTransfer", "setAutoTransfer", 8,
               "COM AdvanceSettings::put_AutoTransfer sensorControl ");
  advance.Enum(6, "AutoDisconnect", C::SensorControl, "getAutoDisconnect", 9, "COM AdvanceSettings::get_AutoDisconnect", "setAutoDisconnect",
               10, "COM AdvanceSettings::put_AutoDisconnect sensorControl ");
  advance.Enum(7, "AutoReject", C::SensorControl, "getAutoReject", 11, "COM AdvanceSettings::get_AutoReject", "setAutoReject", 12,
               "COM AdvanceSettings::put_AutoReject sensorControl ");
  advance.Enum(8, "LockHookSwitch", C::SensorControl, "getLockHookSwitch", 13, "COM AdvanceSettings::get_LockHookSwitch", "setLockHookSwitch",
               14, "COM AdvanceSettings::put_LockHookSwitch sensorControl ");
  advance.Enum(9, "AutoPause", C::SensorControl, "getAutoPause", 15, "COM AdvanceSettings::get_AutoPause", "setAutoPause", 16,
               "COM AdvanceSettings::put_AutoPause sensorControl ");
  advance.Enum(10, "VoicePrompt", C::SensorControl, "getVoicePrompt", 17, "COM AdvanceSettings::get_VoicePrompt", "setVoicePrompt", 18,
               "COM AdvanceSettings::put_VoicePrompt sensorControl ");

  // ---- ICOMATDCommand: IATDCommand (the caller id at slot 5, mute at 6) ----
  Table atd{HostFace::ATDCommand, rows};
  atd.Row(Method(1, "AnswerMobileCall"), "answerMobileCall", 0, "COM ATDCommand::AnswerMobileCall");
  atd.Row(Method(2, "EndMobileCall"), "endMobileCall", 1, "COM ATDCommand::EndMobileCall");
  atd.Row(Method(3, "Redial"), "redial", 2, "COM ATDCommand::Redial");
  // Text has no conversion of its own, so this row and CallerId below are Custom, while the
  // commands without arguments are plain rows.
  atd.Custom(Method(4, "MakeMobileCall", VT_EMPTY, {{"CallerId", VT_BSTR}}), "makeMobileCall", 3, "COM ATDCommand::MakeMobileCall ");
  atd.Row(Method(5, "RequestMobileCallStatus"), "requestMobileCallStatus", 4, "COM ATDCommand::RequestMobileCallStatus");
  atd.Row(Method(6, "MuteMobileCall", VT_EMPTY, {{"bMute", VT_BOOL}}), "muteMobileCall", 6, "COM ATDCommand::MuteMobileCall muteVal ",
          kTrueFalse, kBool);
  atd.Custom(Get(7, "CallerId", VT_BSTR), "getCallerId", 5, "COM ATDCommand::get_CallerId");

  // ---- ICOMDeviceExtendedInfo: IDeviceExtendedInfo (first argument 1) ----
  Table info{HostFace::DeviceExtendedInfo, rows};
  // The two sides use different names: COM clients see ProductSerialNumber, while the operation
  // and the log text say TattooSerialNumber. Implementation works from the COM name and gives
  // get_ProductSerialNumber.
  info.Custom(Get(1, "ProductSerialNumber", kBytes), "getTattooSerialNumber", 0, "COM DeviceExtendedInfo::get_TattooSerialNumber");
  info.Custom(Put(1, "ProductSerialNumber", kBytes), "setTattooSerialNumber", 1, "COM DeviceExtendedInfo::put_TattooSerialNumber");
  info.Custom(Get(2, "ProductBuildCode", kBytes), "getTattooBuildCode", 2, "COM DeviceExtendedInfo::get_TattooBuildCode");
  info.Custom(Put(2, "ProductBuildCode", kBytes), "setTattooBuildCode", 3, "COM DeviceExtendedInfo::put_TattooBuildCode");
  info.Custom(Get(3, "ModelID", VT_UI2), "getModelID", 4, "COM IDeviceExtendedInfo::get_ModelID");

  // ---- ICOMDeviceSettingsExt: IDeviceSettingsExt ----
  Table sx{HostFace::DeviceSettingsExt, rows};
  // This face uses each slot from 0 to 49 once, but not in DISPID order: the last row, DISPID 31,
  // has slot 24. The row is Custom because a number index goes with a Boolean value.
  sx.Custom(Get(1, "AcousticsReporting", VT_BOOL, {{"reportType", VT_I4}}), "getAcousticsReporting", 0,
            "COM IDeviceSettingsExt::get_AcousticsReporting");
  sx.Custom(Put(1, "AcousticsReporting", VT_BOOL, {{"reportType", VT_I4}}), "setAcousticsReporting", 1,
            "COM IDeviceSettingsExt::put_AcousticsReporting");
  sx.Custom(Get(2, "AALReportingThreshold", kBytes), "getAALReportingThreshold", 2, "COM IDeviceSettingsExt::get_AALReportingThreshold");
  sx.Custom(Put(2, "AALReportingThreshold", kBytes), "setAALReportingThreshold", 3, "COM IDeviceSettingsExt::put_AALReportingThreshold");
  sx.Copy(3, "TWAReportingPeriod", VT_UI4, "getTWAReportingPeriod", 4, "COM IDeviceSettingsExt::get_TWAReportingPeriod",
          "setTWAReportingPeriod", 5, "COM IDeviceSettingsExt::put_TWAReportingPeriod ");
  sx.Copy(4, "ConversationDynamicsPeriod", VT_UI2, "getConversationDynamicsPeriod", 6,
          "COM IDeviceSettingsExt::get_ConversationDynamicsPeriod", "setConversationDynamicsPeriod", 7,
          "COM IDeviceSettingsExt::put_ConversationDynamicsPeriod ");
  // Three values leave through by-reference params and the fourth as the property's result, which
  // makes this a property get with arguments. The params stand in the order of a0, a1 and a2 in
  // the override.
  sx.Custom(Get(5, "PartitionInfo", VT_UI2, {{"partition", kOutShort}, {"position", kOutShort}, {"version", kOutShort}}), "getPartitionInfo",
            8, "COM IDeviceSettingsExt::get_PartitionInfo");
  sx.Custom(Method(6, "removePartition", VT_EMPTY, {{"partition", VT_UI2}}), "removePartition", 9, "COM DeviceSettingsExt::removePartition");
  // The closing true puts the setter's row first. In this face it goes with a setter slot one
  // below the getter's: Language has 10 and 11, PairingMode 25 and 26, OLIFeature 48 and 49. The
  // getter's name and slot are still passed first, so the slots read downwards here.
  sx.Copy(7, "Language", VT_UI2, "getLanguage", 11, "COM IDeviceSettingsExt::get_Language", "setLanguage", 10,
          "COM IDeviceSettingsExt::put_Language ", true);
  sx.Bool(8, "AnswerIgnoreVoiceCommand", "getAnswerIgnoreVoiceCommand", 12, "COM IDeviceSettingsExt::get_AnswerIgnoreVoiceCommand",
          "setAnswerIgnoreVoiceCommand", 13, "COM IDeviceSettingsExt::put_AnswerIgnoreVoiceCommand val ");
  sx.Bool(9, "CallerNameAnnouncement", "getCallerNameAnnouncement", 14, "COM IDeviceSettingsExt::get_CallerNameAnnouncement",
          "setCallerNameAnnouncement", 15, "COM IDeviceSettingsExt::put_CallerNameAnnouncement val ");
  sx.Bool(10, "MuteOffVoicePrompt", "getMuteOffVoicePrompt", 16, "COM IDeviceSettingsExt::get_MuteOffVoicePrompt", "setMuteOffVoicePrompt",
          17, "COM IDeviceSettingsExt::put_MuteOffVoicePrompt val ");
  sx.Copy(11, "MutePromptInterval", VT_UI2, "getMutePromptInterval", 18, "COM IDeviceSettingsExt::get_MutePromptInterval",
          "setMutePromptInterval", 19, "COM IDeviceSettingsExt::put_MutePromptInterval");
  sx.Bool(12, "CallButtonLock", "getCallButtonLock", 20, "COM IDeviceSettingsExt::get_CallButtonLock", "setCallButtonLock", 21,
          "COM IDeviceSettingsExt::put_CallButtonLock val ");
  sx.Custom(Get(13, "SupportedLanguages", kBytes), "getSupportedLanguages", 22, "COM DeviceExtendedInfo::get_SupportedLanguages");
  // A late-bound caller passes a VARIANT, as declared here; a vtable caller passes a pointer to
  // COMSignalStrengthParams, which the override hands on with its size.
  sx.Custom(Put(14, "SignalStrengthEvents", kBytes), "setSignalStrengthEvents", 23, "COM IDeviceSettingsExt::put_SignalStrengthEvents");
  sx.Bool(15, "PairingMode", "getPairingMode", 26, "COM IDeviceSettingsExt::get_PairingMode", "setPairingMode", 25,
          "COM IDeviceSettingsExt::put_PairingMode val ", true);
  sx.Custom(Get(16, "ConnectionStatus", VT_UI1, {{"downPort", kOutVariant}, {"connectedPort", kOutVariant}}), "getConnectionStatus", 27,
            "COM IDeviceSettingsExt::get_ConnectionStatus");
  sx.Custom(Get(17, "SignalStrengthConfiguration", kBytes, {{"connId", VT_I4}}), "getSignalStrengthConfiguration", 28,
            "COM IDeviceSettingsExt::get_SignalStrengthConfiguration");
  sx.Custom(Get(18, "AudioStatus", VT_UI2, {{"codec", kOutShort}, {"port", kOutShort}, {"speakerGain", kOutShort}}), "getAudioStatus", 29,
            "COM IDeviceSettingsExt::get_AudioStatus");
  sx.Bool(19, "SCOTone", "getSCOTone", 30, "COM IDeviceSettingsExt::get_SCOTone", "setSCOTone", 31, "COM IDeviceSettingsExt::put_SCOTone val ");
  sx.Bool(20, "FindHeadsetLEDAlert", "getFindHeadsetLEDAlert", 33, "COM IDeviceSettingsExt::get_FindHeadsetLEDAlert",
          "setFindHeadsetLEDAlert", 32, "COM IDeviceSettingsExt::put_FindHeadsetLEDAlert val ", true);
  // There is no getter, so this is a single Row; Copy would add one.
  sx.Row(Put(21, "AudioTransmitGain", VT_UI2), "setAudioTransmitGain", 34, "COM IDeviceSettingsExt::put_AudioTransmitGain", LogMark::None,
         Conversion::Copy);
  // Put adds the volume after action, which gives the two arguments of put_SpeakerVolume. The
  // TrueFalse mark fits the action, the argument named at the end of the log text.
  sx.Custom(Put(22, "SpeakerVolume", VT_UI2, {{"action", VT_BOOL}}), "setSpeakerVolume", 35, "COM IDeviceSettingsExt::put_SpeakerVolume action ",
            kTrueFalse);
  sx.Bool(23, "WearingSensorEnabled", "getWearingSensorEnabled", 36, "COM IDeviceSettingsExt::get_WearingSensorEnabled",
          "setWearingSensorEnabled", 37, "COM IDeviceSettingsExt::put_WearingSensorEnabled val ");
  sx.Bool(24, "VRCallRejectAnswer", "getVRCallRejectAnswer", 39, "COM IDeviceSettingsExt::get_VRCallRejectAnswer", "setVRCallRejectAnswer",
          38, "COM IDeviceSettingsExt::put_VRCallRejectAnswer val ", true);
  sx.BoolGet(25, "HeadsetConnectedState", "getHeadsetConnectedState", 40, "COM IDeviceSettingsExt::get_HeadsetConnnectedState");
  // None replaces Enum's default mark of Value for the setter.
  sx.Enum(26, "HTopSelector", C::TwoValued, "getHTopSelector", 41, "COM IDeviceSettingsExt::get_HTopSelector", "setHTopSelector", 42,
          "COM IDeviceSettingsExt::put_HTopSelector", LogMark::None);
  sx.Bool(27, "AutoMuteCall", "getAutoMuteCall", 44, "COM IDeviceSettingsExt::get_AutoMuteCall", "setAutoMuteCall", 43,
          "COM IDeviceSettingsExt::put_AutoMuteCall val ", true);
  // The mark has to be written out in any case, because setterFirst is the argument after it.
  sx.Enum(28, "MuteAlert", C::FourValued, "getMuteAlert", 46, "COM IDeviceSettingsExt::get_MuteAlert", "setMuteAlert", 45,
          "COM IDeviceSettingsExt::put_MuteAlert", LogMark::None, true);
  sx.Row(Get(29, "VoiceSilenceDetectionMode", VT_I4), "getVoiceSilenceDetectionMode", 47,
         "COM IDeviceSettingsExt::get_VoiceSilenceDetectionMode", LogMark::None, kEnum, C::ThreeValued);
  sx.Bool(30, "OLIFeature", "getOLIFeature", 49, "COM IDeviceSettingsExt::get_OLIFeature", "setOLIFeature", 48,
          "COM IDeviceSettingsExt::put_OLIFeature val ", true);
  sx.Custom(Get(31, "CurrentSignalStrengthEvents", VT_I4, {{"id", VT_I4}, {"conId", kOutShort}, {"strength", kOutShort}}),
            "getCurrentSignalStrengthEvents", 24, "COM DeviceExtendedInfo::get_CurrentSignalStrengthEvents");
  return rows;
}

}  // namespace

const std::vector<HostMember>& HostMembers() {
  // Built once, on the first call. C++ makes the initialisation of a local static thread-safe, so
  // threads that call at the same time get the same list. Being const, it is not changed later,
  // and references to its rows stay good until statics are destroyed at exit.
  static const std::vector<HostMember> members = MakeMembers();
  return members;
}

// Makes a new table on each call and returns it by value with copies of the matching rows, so the
// caller can keep or change it without touching the shared list.
DispInterface HostFaceTable(HostFace face) {
  const char* name = HostFaceName(face);
  const InterfaceEntry* entry = FindInterface(name);
  // A name without an entry yields IID_NULL and no failure. The members are filled in all the
  // same, so the null id is the only sign of it in the result.
  DispInterface table{name, entry != nullptr ? entry->iid : IID_NULL, {}, kLibraryName};
  for (const HostMember& row : HostMembers()) {
    // A property with both halves gives two entries with one DISPID, told apart by kind.
    // HostCommand yields six entries for five DISPIDs, as AudioState can be read and written. The
    // order of the list is kept.
    if (row.face == face) table.members.push_back(row.member);
  }
  return table;
}

}  // namespace Velmora::ComBridge
