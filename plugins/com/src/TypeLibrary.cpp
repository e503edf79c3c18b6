/*
 * Turns the library's interface and coclass data into what the COM layer consumes: dispatch
 * tables, ProgIDs and registration records. Small builders make the members, Table joins them to
 * the IID found by name, and DispatchTables builds the whole set once, on first use, and keeps it
 * for the life of the process. RegisterTables and DispatchTable both read that one set, so a table
 * missing from its final list can be neither registered nor looked up. Registration is a separate
 * path: RegistrationEntries walks the coclasses, skips those without a script and derives the
 * ProgIDs from the class names.
 */
#include "TypeLibraryData.h"

#include "HostCommandTable.h"

#include <cstring>
#include <stdexcept>

#include "platform/Text.h"

namespace Velmora::ComBridge {

using namespace Com;

// Linear, case-sensitive search by text. An unknown name gives null, which callers must check; a
// hit points into the vector behind Interfaces(), so the caller does not own it.
const InterfaceEntry* FindInterface(const std::string& name) {
  for (const InterfaceEntry& entry : Interfaces()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Works as FindInterface does, over the coclasses: null for an unknown name, otherwise a pointer
// into the vector behind Coclasses() that must not be deleted.
const CoclassEntry* FindCoclass(const std::string& name) {
  for (const CoclassEntry& entry : Coclasses()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

namespace {

// The name serves twice, as the key for the IID and as the name DispatchTable later searches for,
// so it must be spelled exactly as in Interfaces().
DispInterface Table(const char* name, std::vector<DispMember> members) {
  const InterfaceEntry* entry = FindInterface(name);
  // An unlisted name does not stop the build: the table is still made, with IID_NULL as its
  // identity. When adding a table, add its interface entry as well.
  return DispInterface{name, entry != nullptr ? entry->iid : IID_NULL, std::move(members), kLibraryName};
}

}  // namespace

namespace {

// A getter carries the property's type as its result and takes no parameters.
DispMember Get(DISPID id, const char* name, VARTYPE type) { return {id, name, DISPATCH_PROPERTYGET, type, {}}; }
// A setter mirrors the getter: the result is VT_EMPTY and the property's type moves to the single
// parameter, the value being assigned.
DispMember Put(DISPID id, const char* name, VARTYPE type) { return {id, name, DISPATCH_PROPERTYPUT, VT_EMPTY, {{"", type}}}; }
// VT_EMPTY as `result` means the call yields no value. A COM out parameter that acts as the return
// value goes in `result` and not in `params`: GetCallCommand(IDispatch**) is listed as returning
// kObject with an empty parameter list.
DispMember Method(DISPID id, const char* name, VARTYPE result, std::vector<DispParam> params) {
  return {id, name, DISPATCH_METHOD, result, std::move(params)};
}
// Read-only properties from `first` on, in order.
std::vector<DispMember> Getters(DISPID first, std::vector<std::pair<const char*, VARTYPE>> properties) {
  std::vector<DispMember> members;
  // `first` is this function's own copy and moves on by one per name, so the position in the list
  // decides the DISPID. Getters(5, four names) yields 5, 6, 7 and 8. Inserting a name anywhere but
  // at the end renumbers those after it and breaks clients that bound to the old numbers.
  for (const auto& [name, type] : properties) members.push_back(Get(first++, name, type));
  return members;
}
// Properties with a getter and a setter each, from `first` on.
std::vector<DispMember> Properties(DISPID first, std::vector<std::pair<const char*, VARTYPE>> properties) {
  std::vector<DispMember> members;
  for (const auto& [name, type] : properties) {
    // The getter must use `first` before it is advanced, because both halves of a property share
    // one DISPID and differ only in the invoke kind.
    members.push_back(Get(first, name, type));
    // Advancing here, after the second half, moves on to the next property. For ICOMCall the
    // result is Id get and put at 1, ConferenceId at 2 and InConference at 3: six members over
    // three DISPIDs.
    members.push_back(Put(first++, name, type));
  }
  return members;
}

// Also combined with flags below: VT_BYREF | kObject is an IDispatch** the callee fills in, and
// VT_ARRAY | kObject is a SAFEARRAY of IDispatch pointers.
constexpr VARTYPE kObject = VT_DISPATCH;
constexpr VARTYPE kBytes = VT_VARIANT;  // a VARIANT holding a one-dimensional VT_UI1 array

}  // namespace

// The tables are function-local statics, so the first caller builds them in the order written,
// other threads wait for it, and the addresses stay valid until exit. Code run while they are
// being built, such as HostFaceTable, must not call back into this function, since re-entering a
// static's initialisation is undefined. A new table needs both its own static here and its address
// in `tables` at the end.
const std::vector<const DispInterface*>& DispatchTables() {
  // Register hands the new session back through a by-reference parameter and not as a result, so a
  // caller must pass a variable for the second argument. DISPIDs here and below are scoped to
  // their interface; the same number means something else in another table.
  static const DispInterface sessionManager = Table(
      "ICOMSessionManager", {
                                Method(1, "Register", VT_EMPTY, {{"name", VT_BSTR}, {"session", VT_BYREF | kObject}}),
                                Method(2, "Unregister", VT_EMPTY, {{"session", kObject}}),
                                Get(3, "UserPreference", kObject),
                                Get(4, "CallManagerState", kObject),
                            });
  // Event interfaces describe methods that the client's sink implements. Each of these two passes
  // one object, from which the sink reads the details.
  static const DispInterface sessionManagerEvents = Table(
      "ICOMSessionManagerEvents", {
                                      Method(1, "onDeviceStateChanged", VT_EMPTY, {{"args", kObject}}),
                                      Method(2, "onCallStateChanged", VT_EMPTY, {{"args", kObject}}),
                                  });
  static const DispInterface session = Table("ICOMSession", {
                                                                Method(1, "GetCallCommand", kObject, {}),
                                                                Get(2, "SessionId", VT_BSTR),
                                                                Get(3, "PluginName", VT_BSTR),
                                                                Method(4, "GetActiveDevice", kObject, {}),
                                                                Method(5, "Unregister", VT_EMPTY, {}),
                                                            });
  static const DispInterface callEvents = Table("ICOMCallEvents", {
                                                                      Method(1, "onCallRequested", VT_EMPTY, {{"args", kObject}}),
                                                                      Method(2, "onCallStateChanged", VT_EMPTY, {{"args", kObject}}),
                                                                  });
  // Nine names give eighteen members, a getter and a setter for each of DISPIDs 1 to 9;
  // MediaPlayerActionIncomingCall is 1 and DoffAction is 9.
  static const DispInterface userPreference =
      Table("ICOMUserPreference", Properties(1, {{"MediaPlayerActionIncomingCall", VT_BSTR},
                                                 {"MediaPlayerActionEndedCall", VT_BSTR},
                                                 {"RingPCAndHS", VT_BOOL},
                                                 {"DefaultSoftphone", VT_BSTR},
                                                 {"EscalateToVoiceSoftPhone", VT_BSTR},
                                                 {"KeepLinkUp", VT_BOOL},
                                                 {"AutoPresence", VT_BOOL},
                                                 {"DonAction", VT_BSTR},
                                                 {"DoffAction", VT_BSTR}}));
  // Parameter order is part of the contract for positional callers, and the same parameter sits at
  // different places: audioRoute is fourth in IncomingCall, after ringTone, third in OutgoingCall
  // and second in SetAudioRoute.
  static const DispInterface callCommand = Table(
      "ICOMCallCommand", {
                             Method(1, "IncomingCall", VT_EMPTY, {{"call", kObject}, {"contact", kObject}, {"ringTone", VT_I4}, {"audioRoute", VT_I4}}),
                             Method(2, "OutgoingCall", VT_EMPTY, {{"call", kObject}, {"contact", kObject}, {"audioRoute", VT_I4}}),
                             Method(3, "TerminateCall", VT_EMPTY, {{"call", kObject}}),
                             Method(4, "AnsweredCall", VT_EMPTY, {{"call", kObject}}),
                             Method(5, "HoldCall", VT_EMPTY, {{"call", kObject}}),
                             Method(6, "ResumeCall", VT_EMPTY, {{"call", kObject}}),
                             Method(7, "InsertCall", VT_EMPTY, {{"call", kObject}, {"contact", kObject}}),
                             Method(8, "MuteCall", VT_EMPTY, {{"call", kObject}, {"mute", VT_BOOL}}),
                             Method(9, "SetAudioRoute", VT_EMPTY, {{"call", kObject}, {"audioRoute", VT_I4}}),
                             Method(10, "MakeCall", VT_EMPTY, {{"call", kObject}}),
                             Method(11, "SetConferenceId", VT_EMPTY, {{"call", kObject}}),
                         });
  static const DispInterface call = Table("ICOMCall", Properties(1, {{"Id", VT_I4}, {"ConferenceId", VT_I4}, {"InConference", VT_BOOL}}));
  // Id, at DISPID 3, is the one integer among strings, so the nine properties cannot all be
  // handled as VT_BSTR.
  static const DispInterface contact = Table(
      "ICOMContact", Properties(1, {{"Name", VT_BSTR}, {"FriendlyName", VT_BSTR}, {"Id", VT_I4}, {"SipUri", VT_BSTR}, {"Phone", VT_BSTR},
                                    {"Email", VT_BSTR}, {"WorkPhone", VT_BSTR}, {"MobilePhone", VT_BSTR}, {"HomePhone", VT_BSTR}}));
  static const DispInterface callInfo =
      Table("ICOMCallInfo", Getters(1, {{"CallId", VT_I4}, {"SessionId", VT_BSTR}, {"CallSource", VT_BSTR}, {"CallActive", VT_BOOL}}));
  // Numbering starts at 5 to carry on from ICOMCallInfo, which ends at 4, so the two ranges do not
  // overlap. A fifth property added to ICOMCallInfo would take 5, the number RingingDuration has
  // here.
  static const DispInterface callInfoExt = Table(
      "ICOMCallInfoExt",
      Getters(5, {{"RingingDuration", VT_R8}, {"AnsweredInSoftphone", VT_BOOL}, {"IncomingCall", VT_BOOL}, {"CallDuration", VT_R8}}));
  // Calls is delivered as an array of objects, not as a collection object, so a client indexes the
  // SAFEARRAY directly.
  static const DispInterface callManagerState = Table(
      "ICOMCallManagerState", Getters(1, {{"HasActiveCall", VT_BOOL}, {"NumberOfHoldCalls", VT_I2}, {"Calls", VT_ARRAY | kObject}}));
  // Unlike ICOMCallInfoExt, this extension starts again at 1: DISPID 1 is GetCallById here but
  // HasActiveCall in ICOMCallManagerState. A number has to be resolved against the interface it
  // was asked on.
  static const DispInterface callManagerStateExt =
      Table("ICOMCallManagerStateExt", {Method(1, "GetCallById", kObject, {{"CallId", VT_I4}})});
  // Written out member by member because GetOptions, a method with an argument, holds DISPID 3
  // between properties, and Getters can produce only properties.
  static const DispInterface callEventArgs = Table("ICOMCallEventArgs", {
                                                                             Get(1, "CallState", VT_I4),
                                                                             Get(2, "DeviceEventKind", VT_I4),
                                                                             Method(3, "GetOptions", VT_BSTR, {{"option", VT_BSTR}}),
                                                                             Get(4, "call", kObject),
                                                                             Get(5, "CallSource", VT_BSTR),
                                                                             Get(6, "CallerIdentity", VT_BSTR),
                                                                         });
  static const DispInterface callRequestEventArgs = Table("ICOMCallRequestEventArgs", Getters(1, {{"contact", kObject}}));
  static const DispInterface stateDeviceEventArgs = Table("ICOMStateDeviceEventArgs", Getters(1, {{"DeviceState", VT_I4}}));
  static const DispInterface deviceEventArgs =
      Table("ICOMDeviceEventArgs", Getters(1, {{"ButtonPressed", VT_I4}, {"mute", VT_BOOL}, {"AudioState", VT_I4}}));
  static const DispInterface batteryLevelEventArgs = Table("ICOMBatteryLevelEventArgs", Getters(1, {{"BatteryLevel", VT_I4}}));
  // SerialNumber is a byte array here, while ICOMDevice publishes a property of the same name as
  // VT_BSTR; code that reads one cannot be reused unchanged for the other. BatteryInfo is a nested
  // object.
  static const DispInterface headsetStateEventArgs =
      Table("ICOMHeadsetStateEventArgs", Getters(1, {{"HeadsetState", VT_I4},
                                                     {"NumHeadsetsInConference", VT_I2},
                                                     {"Proximity", VT_I4},
                                                     {"HeadsetName", VT_BSTR},
                                                     {"BatteryInfo", kObject},
                                                     {"SerialNumber", kBytes}}));
  static const DispInterface batteryInfo =
      Table("ICOMBatteryInfo", Getters(1, {{"Lifetime", VT_I2}, {"BatteryStatus", VT_I4}, {"ChargingStatus", VT_I4}}));
  static const DispInterface mobilePresenceEventArgs =
      Table("ICOMMobilePresenceEventArgs", Getters(1, {{"CallerId", VT_BSTR}, {"MobileCallState", VT_I4}}));
  // The last three properties, DISPIDs 3 to 5, are byte arrays inside a VARIANT and need
  // unpacking, unlike the two plain integers before them.
  static const DispInterface baseEventArgs = Table(
      "ICOMBaseEventArgs",
      Getters(1, {{"EventType", VT_I4}, {"FeatureLock", VT_I4}, {"report", kBytes}, {"Password", kBytes}, {"SerialNumber", kBytes}}));
  // Widths differ between related values: IncidentDuration is 32-bit unsigned while
  // DurationThreshold is 16-bit unsigned. The declared VARTYPE must match what the getter really
  // returns.
  static const DispInterface incidentReport = Table("ICOMAALAcousticIncidentReportEventArgs",
                                                    Getters(1, {{"ActiveLimiters", VT_UI2},
                                                                {"IncidentDuration", VT_UI4},
                                                                {"PreLimiterSPLEstimate", VT_R4},
                                                                {"GainReduction", VT_R4},
                                                                {"GainThreshold", VT_R4},
                                                                {"DurationThreshold", VT_UI2}}));
  static const DispInterface twaReport = Table("ICOMAALTWAReportEventArgs", Getters(1, {{"Periodicity", VT_UI4},
                                                                                         {"PreLimiterLongTermSPLEstimate", VT_R4},
                                                                                         {"PostLimiterLongTermSPLEstimate", VT_R4},
                                                                                         {"Duration", VT_UI4},
                                                                                         {"Threshold", VT_R4}}));
  // The four 16-bit time values take DISPIDs 1 to 4 and the fifteen floats follow as 5 to 19. The
  // rows are only layout; numbering runs straight across them, so TxNoiseIn is 9 and
  // SideToneVolume is 19.
  static const DispInterface dynamicsReport = Table(
      "ICOMConversationDynamicsReportEventArgs",
      Getters(1, {{"TimePeriod", VT_UI2}, {"FarEndDuration", VT_UI2}, {"NearEndDuration", VT_UI2}, {"CrosstalkDuration", VT_UI2},
                  {"TxLevelIn", VT_R4},   {"TxLevelOut", VT_R4},     {"RxLevelIn", VT_R4},       {"RxLevelOut", VT_R4},
                  {"TxNoiseIn", VT_R4},   {"TxNoiseOut", VT_R4},     {"RxNoiseIn", VT_R4},       {"RxNoiseOut", VT_R4},
                  {"TxPeakIn", VT_R4},    {"TxPeakOut", VT_R4},      {"RxPeakIn", VT_R4},        {"RxPeakOut", VT_R4},
                  {"TxVolume", VT_R4},    {"RxVolume", VT_R4},       {"SideToneVolume", VT_R4}}));
  static const DispInterface listenerEventArgs = Table("ICOMDeviceListenerEventArgs", Getters(1, {{"DeviceEventType", VT_I4},
                                                                                                   {"HeadsetButton", VT_I4},
                                                                                                   {"HeadsetStateChange", VT_I4},
                                                                                                   {"BaseButton", VT_I4},
                                                                                                   {"BaseStateChange", VT_I4},
                                                                                                   {"ATDStateChange", VT_I4},
                                                                                                   {"DialedKey", VT_I2}}));
  // The first three are unsigned 16-bit: as VT_I2, an id above 32767 would reach the client as a
  // negative number. HostCommand and DeviceListener, at 8 and 9, return further objects to call
  // on.
  static const DispInterface device = Table("ICOMDevice", Getters(1, {{"ProductId", VT_UI2},
                                                                      {"VendorId", VT_UI2},
                                                                      {"VersionNumber", VT_UI2},
                                                                      {"InternalName", VT_BSTR},
                                                                      {"ProductName", VT_BSTR},
                                                                      {"ManufacturerName", VT_BSTR},
                                                                      {"SerialNumber", VT_BSTR},
                                                                      {"HostCommand", kObject},
                                                                      {"DeviceListener", kObject}}));
  // onDataReceived breaks the pattern of the other six: its argument is the bytes themselves in a
  // VARIANT, not an object with properties.
  static const DispInterface deviceEvents = Table("ICOMDeviceEvents", {
                                                                          Method(1, "onTalkButtonPressed", VT_EMPTY, {{"args", kObject}}),
                                                                          Method(2, "onButtonPressed", VT_EMPTY, {{"args", kObject}}),
                                                                          Method(3, "onMuteStateChanged", VT_EMPTY, {{"args", kObject}}),
                                                                          Method(4, "onAudioStateChanged", VT_EMPTY, {{"args", kObject}}),
                                                                          Method(5, "onFlashButtonPressed", VT_EMPTY, {{"args", kObject}}),
                                                                          Method(6, "onSmartButtonPressed", VT_EMPTY, {{"args", kObject}}),
                                                                          Method(7, "onDataReceived", VT_EMPTY, {{"report", kBytes}}),
                                                                      });
  // Numbered from 1 again, so DISPID 1 is onBatteryLevelChanged here and onTalkButtonPressed in
  // ICOMDeviceEvents. An event must be fired at a sink of the matching interface, or it lands in
  // the wrong handler.
  static const DispInterface deviceEventsExt = Table("ICOMDeviceEventsExt", {
                                                                                Method(1, "onBatteryLevelChanged", VT_EMPTY, {{"args", kObject}}),
                                                                                Method(2, "onHeadsetStateChanged", VT_EMPTY, {{"args", kObject}}),
                                                                            });
  static const DispInterface presenceEvents =
      Table("ICOMMobilePresenceEvents", {Method(1, "onPresenceChanged", VT_EMPTY, {{"args", kObject}})});
  static const DispInterface baseEvents = Table("ICOMBaseEvents", {Method(1, "onBaseEventReceived", VT_EMPTY, {{"args", kObject}})});
  // Late-bound clients find members by these exact strings, so the spelling of the names is part
  // of the interface and changing it would break them.
  static const DispInterface audioEvents =
      Table("ICOMAudioIntelligenceEvents", {
                                               Method(1, "onAALAcousticIncidentReportRecieved", VT_EMPTY, {{"args", kObject}}),
                                               Method(2, "onAALTWAReportRecieved", VT_EMPTY, {{"args", kObject}}),
                                               Method(3, "onConversationDynamicsReportRecieved", VT_EMPTY, {{"args", kObject}}),
                                           });
  // Built by hand because the kinds are mixed. DISPIDs 2 to 6 are read-write, so each appears
  // twice with the same number, once as Get and once as Put; 12 and 13 have a getter only.
  // IsLineActive and GetHoldState are methods and not properties because they need a lineType
  // argument.
  static const DispInterface listener = Table(
      "ICOMDeviceListener", {
                                Method(1, "Ring", VT_EMPTY, {{"enable", VT_BOOL}}),
                                Get(2, "AudioState", VT_I4), Put(2, "AudioState", VT_I4),
                                Get(3, "mute", VT_BOOL), Put(3, "mute", VT_BOOL),
                                Get(4, "Cradix", VT_BOOL), Put(4, "Cradix", VT_BOOL),
                                Get(5, "AudioMixerState", VT_I4), Put(5, "AudioMixerState", VT_I4),
                                Get(6, "DefaultLine", VT_I4), Put(6, "DefaultLine", VT_I4),
                                Method(7, "InCall", VT_EMPTY, {{"bOn", VT_BOOL}}),
                                Method(8, "SetActiveLink", VT_EMPTY, {{"lineType", VT_I4}, {"bActive", VT_BOOL}}),
                                Method(9, "IsLineActive", VT_BOOL, {{"lineType", VT_I4}}),
                                Method(10, "Hold", VT_EMPTY, {{"lineType", VT_I4}, {"bHold", VT_BOOL}}),
                                Method(11, "GetHoldState", VT_BOOL, {{"lineType", VT_I4}}),
                                Get(12, "AudioLinkState", VT_I4),
                                Get(13, "AudioLocation", VT_I4),
                            });
  static const DispInterface listenerEvents =
      Table("ICOMDeviceListenerEvents", {
                                            Method(1, "onHeadsetButtonPressed", VT_EMPTY, {{"args", kObject}}),
                                            Method(2, "onHeadsetStateChanged", VT_EMPTY, {{"args", kObject}}),
                                            Method(3, "onBaseButtonPressed", VT_EMPTY, {{"args", kObject}}),
                                            Method(4, "onBaseStateChanged", VT_EMPTY, {{"args", kObject}}),
                                            Method(5, "onATDStateChanged", VT_EMPTY, {{"args", kObject}}),
                                        });
  // The host command's seven faces, from its member table.
  static const DispInterface hostFaces[kHostFaceCount] = {
      HostFaceTable(HostFace::HostCommand),     HostFaceTable(HostFace::HostCommandExt),     HostFaceTable(HostFace::DeviceSettings),
      HostFaceTable(HostFace::AdvanceSettings), HostFaceTable(HostFace::ATDCommand),         HostFaceTable(HostFace::DeviceExtendedInfo),
      HostFaceTable(HostFace::DeviceSettingsExt)};
  // Only what is listed here is registered or found by name. The host faces are indexed one by
  // one, so a larger kHostFaceCount needs a new initialiser above and a new address here; neither
  // follows from the constant.
  static const std::vector<const DispInterface*> tables{
      &sessionManager, &sessionManagerEvents, &session, &callEvents, &userPreference, &callCommand, &call, &contact,
      &callInfo, &callInfoExt, &callManagerState, &callManagerStateExt, &callEventArgs, &callRequestEventArgs,
      &stateDeviceEventArgs, &deviceEventArgs, &batteryLevelEventArgs, &headsetStateEventArgs, &batteryInfo,
      &mobilePresenceEventArgs, &baseEventArgs, &incidentReport, &twaReport, &dynamicsReport, &listenerEventArgs,
      &device, &deviceEvents, &deviceEventsExt, &presenceEvents, &baseEvents, &audioEvents, &listener, &listenerEvents,
      &hostFaces[0], &hostFaces[1], &hostFaces[2], &hostFaces[3], &hostFaces[4], &hostFaces[5], &hostFaces[6]};
  return tables;
}

// For callers that name a table they know exists. Being listed in Interfaces() is not enough, as
// an interface may have no table. The reference is to a static table and may be kept.
const DispInterface& DispatchTable(const std::string& name) {
  for (const DispInterface* table : DispatchTables()) {
    if (table->name == name) return *table;
  }
  // Throwing lets the function return a reference, with no null to check for, unlike
  // FindInterface.
  throw std::logic_error("no dispatch table " + name);
}

// Walks the shared set in list order, building it first if nothing has asked for it yet. The COM
// layer is given the static tables themselves, which outlive this call.
void RegisterTables() {
  for (const DispInterface* table : DispatchTables()) RegisterDispInterface(*table);
}

// The general rule is the prefix plus the coclass name, COM included: a scripted class named
// COMCall would become Velmora.COMCall. The exceptions must be tested before that rule applies.
std::u16string IndependentProgId(const CoclassEntry& coclass) {
  if (coclass.script == 0) return u"";
  // Copied into a std::string so that the comparisons below compare text; == on two const char*
  // would compare addresses.
  const std::string name = coclass.name;
  // This class and COMBatteryInfo drop the leading COM from their ProgIDs. Clients look classes up
  // by these strings, so folding the two cases into the general rule would change COMBatteryInfo
  // from Velmora.BatteryInfo to Velmora.COMBatteryInfo and break such lookups.
  if (name == "COMDeviceListenerEventArgs") return u"Velmora.DeviceListenerEventArgs";
  if (name == "COMBatteryInfo") return u"Velmora.BatteryInfo";
  return u"Velmora." + Platform::ToUtf16(name);
}

std::u16string VersionedProgId(const CoclassEntry& coclass) {
  // Has to come before the suffix is added; otherwise a class without a script would end up with a
  // bare ".1" as its ProgID.
  if (coclass.script == 0) return u"";
  // The one class whose two ProgIDs differ by more than the suffix: the versioned form ends in
  // EventArg.1, while the independent form keeps the final s. Neither can therefore be derived
  // from the other by adding or cutting ".1".
  if (std::strcmp(coclass.name, "COMMobilePresenceEventArgs") == 0) return u"Velmora.COMMobilePresenceEventArg.1";
  // Reuses the independent form, so its exceptions carry over: COMBatteryInfo becomes
  // Velmora.BatteryInfo.1.
  return IndependentProgId(coclass) + u".1";
}

// Only builds the records, one per coclass with a script and in the order of Coclasses(); writing
// them anywhere is left to the caller. Both paths are copied in as given, without checking that
// they are empty or exist.
std::vector<Bus::ClassRegistration> RegistrationEntries(const std::u16string& module, const std::u16string& localServer) {
  std::vector<Bus::ClassRegistration> entries;
  for (const CoclassEntry& coclass : Coclasses()) {
    if (coclass.script == 0) continue;  // registered by script 111 (COMDeviceEventArgs's) only
    Bus::ClassRegistration entry;
    entry.clsid = coclass.clsid;
    // The std::string is needed for the + to join text, since two C strings cannot be added.
    // COMBatteryInfo gives "COMBatteryInfo Class".
    entry.friendlyName = Platform::ToUtf16(std::string(coclass.name) + " Class");
    entry.progId = VersionedProgId(coclass);
    entry.independentProgId = IndependentProgId(coclass);
    // COMSessionManager is the only class served from a separate host process; the others load in
    // process. The test is on the exact name, so renaming the coclass would silently turn it into
    // an in-process class.
    entry.localServer = std::strcmp(coclass.name, "COMSessionManager") == 0;
    // Depends on the flag set just above, so the order matters: the flag and the path must agree
    // on which kind of server the entry describes.
    entry.server = entry.localServer ? localServer : module;
    // "Both" lets an in-process object be created directly in a single-threaded or a multithreaded
    // apartment, so these classes have to cope with calls from several threads.
    entry.threadingModel = u"Both";
    // The same library id for each class, in text form; it ties the class to the type library that
    // describes its interfaces.
    entry.typeLib = GuidToString16(kLibid);
    // The class version, in step with the ".1" of the versioned ProgIDs. It is separate from the
    // type library's version, which is 3.0.
    entry.version = u"1.0";
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace Velmora::ComBridge
