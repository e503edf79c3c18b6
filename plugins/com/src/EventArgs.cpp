/*
 * Turns the raw bytes of an event record into the values COM clients read. The macros below write
 * getters that refuse a null pointer, read one field at a fixed byte offset of the record copy and
 * pass it through a converter where the runtime's numbers differ from the COM ones. The dispatch
 * tables bind the same getters to their dispatch ids, so late-bound and vtable callers share one
 * path. Getters that hand out an object build a new one from the record on each read. Apart from
 * the record, the one piece of state is the feature-lock cursor, which moves on with each
 * successful read.
 */
#include "EventArgs.h"

#include "CallObjects.h"
#include "Converters.h"

namespace Velmora::ComBridge {

using namespace Com;

// A getter answering one converted field of the record.
#define VLM_FIELD(Class, Member, Type, Expression) \
  HRESULT Class::Member(Type* value) {             \
    if (value == nullptr) return E_POINTER;        \
    *value = (Expression);                         \
    return S_OK;                                   \
  }

// Writes the two static functions a class needs for late binding: the interface description,
// looked up by its name, and the handler map. The map is a local static, so it is built on first
// use and shared by every object of the class. The alias T exists for the entries, which name the
// class through it. The variable argument list lets entries hold commas, as the braced pairs and
// the handwritten lambda do.
#define VLM_TABLE(Class, Interface, ...)                                                 \
  const DispInterface& Class::Description() { return DispatchTable(Interface); }          \
  const DispatchMap<Class>& Class::Handlers() {                                          \
    using T = Class;                                                                     \
    static const DispatchMap<T> handlers{__VA_ARGS__};                                   \
    return handlers;                                                                     \
  }

// One property-get entry, usable only inside the table macro because it relies on T. The type
// given here must be the one the getter's pointer parameter has, otherwise the member pointer does
// not fit the template argument.
#define VLM_GET(id, Type, member) {{id, DISPATCH_PROPERTYGET}, &GetHandler<T, Type, &T::member>}

// Puts raw bytes into a zero-based array of VT_UI1 inside `out`. The host command object uses it
// too, for its byte results and records. On failure `out` is left untouched.
HRESULT ByteArray(const std::uint8_t* bytes, std::size_t size, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  // The upper bound is size minus one, so a 16-byte serial number arrives with bounds 0 to 15.
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<std::uint32_t>(size));
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
    std::memcpy(data, bytes, size);
    SafeArrayUnaccessData(array);
  }
  // The variant is initialised, not cleared: an out value may hold garbage, and clearing it would
  // try to free whatever that garbage points to. A caller that passes a variant already holding
  // something must clear it first.
  VariantInit(out);
  out->vt = static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
  out->parray = array;
  return S_OK;
}

namespace {

// The narrow zero-terminated text of `size` bytes at `offset`, in the system's code page.
template <std::size_t N>
BSTR NarrowField(const std::uint8_t (&record)[N], std::size_t offset, std::size_t size) {
  // Taking the record by array reference ties the helper to the byte array itself. The offset and
  // size must lie inside it, since neither is checked here.
  return NewBstrFromNarrow(ReadFieldText(reinterpret_cast<const char*>(record + offset), size));
}

// Like the narrow reader, but its length counts 16-bit units, not bytes: 128 units cover 256 bytes
// of the record.
template <std::size_t N>
BSTR WideField(const std::uint8_t (&record)[N], std::size_t offset, std::size_t units) {
  std::u16string text(units, u'\0');
  // The units are copied into a real char16_t buffer because the record is a plain byte array;
  // reading it through a cast pointer would depend on its alignment and break the aliasing rules.
  std::memcpy(text.data(), record + offset, units * sizeof(char16_t));
  return NewBstr(ReadFieldText(text.data(), units));
}

}  // namespace

// ---- call state ------------------------------------------------------------------------------------

VLM_FIELD(CCOMCallEventArgs, get_CallState, LONG, Convert(Converter::CallState, At<std::int32_t>(0)))
VLM_FIELD(CCOMCallEventArgs, get_DeviceEventKind, LONG, Convert(Converter::DeviceEventKind, At<std::int32_t>(4)))

HRESULT CCOMCallEventArgs::GetOptions(BSTR option, BSTR* value) {
  // Searches the record's property list for a name. The count is at byte 8 and the entries follow
  // from byte 12, each with 64 bytes of name and then 64 bytes of value. The first entry that
  // matches wins, so a later duplicate is not reached.
  if (value == nullptr) return E_POINTER;
  *value = nullptr;
  // Names are compared as UTF-16, so the wanted name is held once in that form and each narrow
  // entry name is converted to it.
  const std::u16string wanted(BstrView(option));
  // The count comes from the record and is held to the list's capacity so the loop stays inside
  // the entries. A zero or negative count skips the loop and ends in E_FAIL.
  const std::int32_t count = std::min(At<std::int32_t>(8), kMaxCallProperties);
  for (std::int32_t i = 0; i < count; ++i) {
    // For the first entry this gives byte 12, with its value at 12 + 64 = 76; each further entry
    // lies one CallProperty later.
    const std::size_t entry = 12 + static_cast<std::size_t>(i) * sizeof(CallProperty);
    const auto* name = reinterpret_cast<const char*>(m_record + entry);
    // The whole name must be equal, upper and lower case included.
    if (Platform::ToUtf16(ReadFieldText(name, 64)) != wanted) continue;
    *value = NewBstrFromNarrow(ReadFieldText(name + 64, 64));
    return S_OK;
  }
  // An unknown option is an error, not an empty text; the out value stays null as set at the
  // start.
  return E_FAIL;
}

// Builds a call object from two numbers and a flag in the record. Each read makes another object,
// so two reads give distinct objects describing the same call. The reference passes to the caller.
HRESULT CCOMCallEventArgs::get_call(IDispatch** value) {
  if (value == nullptr) return E_POINTER;
  // The flag is read as a byte and compared with zero, so any nonzero byte counts as true; reading
  // it straight as a bool would be undefined for bytes other than 0 and 1.
  ComPtr<CCOMCall> call = CCOMCall::Make(At<std::int32_t>(4108), At<std::int32_t>(4112), At<std::uint8_t>(4116) != 0);
  if (!call) return E_OUTOFMEMORY;
  *value = static_cast<ICOMCall*>(call.Detach());
  return S_OK;
}

// The two texts lie back to back: 128 units from byte 4124 take 256 bytes and end at 4380, where
// the second begins; that one ends at 4636.
VLM_FIELD(CCOMCallEventArgs, get_CallSource, BSTR, WideField(m_record, 4124, 128))
VLM_FIELD(CCOMCallEventArgs, get_CallerIdentity, BSTR, WideField(m_record, 4380, 128))

VLM_TABLE(CCOMCallEventArgs, "ICOMCallEventArgs", VLM_GET(1, LONG, get_CallState), VLM_GET(2, LONG, get_DeviceEventKind),
          {{3, DISPATCH_METHOD},
           [](T& self, DispCall& call) {
             // The text becomes the call's result only after a successful lookup, so an unknown
             // option leaves the result as it was and passes the error on.
             BSTR value = nullptr;
             const HRESULT hr = self.GetOptions(call.args[0].bstrVal, &value);
             if (SUCCEEDED(hr)) call.result = ResultOf(value, VT_BSTR);
             return hr;
           }},
          VLM_GET(4, IDispatch*, get_call), VLM_GET(5, BSTR, get_CallSource), VLM_GET(6, BSTR, get_CallerIdentity))

// ---- call request, device state --------------------------------------------------------------------

HRESULT CCOMCallRequestEventArgs::get_contact(IDispatch** value) {
  // Rebuilds the typed request from the record bytes, since the contact is made from the structure
  // and not from single fields. The record is sized by that structure, so the copy reads exactly
  // all of it.
  if (value == nullptr) return E_POINTER;
  CallRequestEventArgs request;
  std::memcpy(&request, m_record, sizeof request);
  // The contact is handed over through a unique pointer, so the COM object becomes its owner.
  ComPtr<CCOMContact> contact = CCOMContact::Make(std::make_unique<Contact>(request));
  if (!contact) return E_OUTOFMEMORY;
  *value = static_cast<ICOMContact*>(contact.Detach());
  return S_OK;
}
VLM_TABLE(CCOMCallRequestEventArgs, "ICOMCallRequestEventArgs", VLM_GET(1, IDispatch*, get_contact))

VLM_FIELD(CCOMStateDeviceEventArgs, get_DeviceState, LONG, Convert(Converter::ThreeValued, At<std::int32_t>(0)))
VLM_TABLE(CCOMStateDeviceEventArgs, "ICOMStateDeviceEventArgs", VLM_GET(1, LONG, get_DeviceState))

// ---- device events ---------------------------------------------------------------------------------

VLM_FIELD(CCOMDeviceEventArgs, get_ButtonPressed, LONG, Convert(Converter::HeadsetButton, At<std::int32_t>(0)))
VLM_FIELD(CCOMDeviceEventArgs, get_mute, VARIANT_BOOL, ToVariantBool(At<std::uint8_t>(8) != 0))
VLM_FIELD(CCOMDeviceEventArgs, get_AudioState, LONG, Convert(Converter::AudioStateAndToneLevel, At<std::int32_t>(4)))
VLM_TABLE(CCOMDeviceEventArgs, "ICOMDeviceEventArgs", VLM_GET(1, LONG, get_ButtonPressed), VLM_GET(2, VARIANT_BOOL, get_mute),
          VLM_GET(3, LONG, get_AudioState))

VLM_FIELD(CCOMBatteryLevelEventArgs, get_BatteryLevel, LONG, Convert(Converter::FourValued, At<std::int32_t>(0)))
VLM_TABLE(CCOMBatteryLevelEventArgs, "ICOMBatteryLevelEventArgs", VLM_GET(1, LONG, get_BatteryLevel))

VLM_FIELD(CCOMHeadsetStateEventArgs, get_HeadsetState, LONG, Convert(Converter::HeadsetState, At<std::int32_t>(68)))
VLM_FIELD(CCOMHeadsetStateEventArgs, get_NumHeadsetsInConference, std::int16_t, At<std::int16_t>(0))
VLM_FIELD(CCOMHeadsetStateEventArgs, get_Proximity, LONG, Convert(Converter::FourValued, At<std::int32_t>(72)))
VLM_FIELD(CCOMHeadsetStateEventArgs, get_HeadsetName, BSTR, NarrowField(m_record, 4, 64))
HRESULT CCOMHeadsetStateEventArgs::get_BatteryInfo(IDispatch** value) {
  // Copies the three battery fields into a separate object. That object keeps its own bytes and
  // stays usable after these arguments are released.
  if (value == nullptr) return E_POINTER;
  ComPtr<CCOMBatteryInfo> info = CCOMBatteryInfo::Make();
  if (!info) return E_OUTOFMEMORY;
  // The order is battery status, charging status, lifetime. The values go in unconverted; the
  // battery object's getters convert them, and converting here as well would do it twice.
  info->Set(At<std::int32_t>(76), At<std::int32_t>(80), At<std::int16_t>(84));
  *value = static_cast<ICOMBatteryInfo*>(info.Detach());
  return S_OK;
}
// The serial number is binary, so all 16 bytes are passed on, zeros included, and no terminator is
// looked for.
HRESULT CCOMHeadsetStateEventArgs::get_SerialNumber(VARIANT* value) { return ByteArray(m_record + 88, 16, value); }
// The ids here are what late-bound clients use, and they need not follow the record's layout: id 1
// reads byte 68, while id 2 reads byte 0.
VLM_TABLE(CCOMHeadsetStateEventArgs, "ICOMHeadsetStateEventArgs", VLM_GET(1, LONG, get_HeadsetState),
          VLM_GET(2, std::int16_t, get_NumHeadsetsInConference), VLM_GET(3, LONG, get_Proximity), VLM_GET(4, BSTR, get_HeadsetName),
          VLM_GET(5, IDispatch*, get_BatteryInfo), VLM_GET(6, VARIANT, get_SerialNumber))

void CCOMBatteryInfo::Set(std::int32_t batteryStatus, std::int32_t chargingStatus, std::int16_t lifetime) {
  // These offsets are the ones the getters below read. The last write covers bytes 8 and 9, which
  // fills the ten-byte record exactly, so another field would need a larger record size in the
  // class declaration.
  std::memcpy(m_record, &batteryStatus, 4);
  std::memcpy(m_record + 4, &chargingStatus, 4);
  std::memcpy(m_record + 8, &lifetime, 2);
}
// Lifetime is passed on as a plain number, while the two statuses go through converters. Battery
// status shares its converter with the audio state and the listener's event type, so a change to
// that table reaches all three.
VLM_FIELD(CCOMBatteryInfo, get_Lifetime, std::int16_t, At<std::int16_t>(8))
VLM_FIELD(CCOMBatteryInfo, get_BatteryStatus, LONG, Convert(Converter::AudioStateAndToneLevel, At<std::int32_t>(0)))
VLM_FIELD(CCOMBatteryInfo, get_ChargingStatus, LONG, Convert(Converter::ChargingStatus, At<std::int32_t>(4)))
VLM_TABLE(CCOMBatteryInfo, "ICOMBatteryInfo", VLM_GET(1, std::int16_t, get_Lifetime), VLM_GET(2, LONG, get_BatteryStatus),
          VLM_GET(3, LONG, get_ChargingStatus))

VLM_FIELD(CCOMMobilePresenceEventArgs, get_CallerId, BSTR, NarrowField(m_record, 0, 64))
VLM_FIELD(CCOMMobilePresenceEventArgs, get_MobileCallState, LONG, Convert(Converter::FourValued, At<std::int32_t>(64)))
VLM_TABLE(CCOMMobilePresenceEventArgs, "ICOMMobilePresenceEventArgs", VLM_GET(1, BSTR, get_CallerId),
          VLM_GET(2, LONG, get_MobileCallState))

// ---- base events -----------------------------------------------------------------------------------

VLM_FIELD(CCOMBaseEventArgs, get_EventType, LONG, Convert(Converter::BaseEventType, At<std::int32_t>(116)))
HRESULT CCOMBaseEventArgs::get_FeatureLock(LONG* value) {
  // Hands out the feature-lock values one per read. With a count of 3, three reads give the
  // entries at bytes 120, 124 and 128, and the fourth answers E_FAIL. The cursor never goes back,
  // so a client that wants the values twice must keep them.
  if (value == nullptr) return E_POINTER;
  // Held to the 32 slots of the record: the last one starts at 120 + 31 * 4 = 244 and ends at 248,
  // the record's size.
  const std::int32_t count = std::min(At<std::int32_t>(0), 32);
  int cursor = m_cursor.load();
  do {
    // Tested again on each turn, because a failed exchange reloads the cursor with the value
    // another thread has stored. Each slot is thus claimed by one reader, and the cursor cannot
    // pass the count. A negative count fails on the first test.
    if (cursor >= count) return E_FAIL;
  } while (!m_cursor.compare_exchange_weak(cursor, cursor + 1));
  *value = Convert(Converter::FeatureLock, At<std::int32_t>(120 + static_cast<std::size_t>(cursor) * 4));
  return S_OK;
}
// The three byte fields adjoin: 4 + 64 = 68, 68 + 30 = 98, and 98 + 16 = 114. The event type
// follows at 116, the next multiple of four. Each field is handed out at its full length.
HRESULT CCOMBaseEventArgs::get_report(VARIANT* value) { return ByteArray(m_record + 4, 64, value); }
HRESULT CCOMBaseEventArgs::get_Password(VARIANT* value) { return ByteArray(m_record + 68, 30, value); }
HRESULT CCOMBaseEventArgs::get_SerialNumber(VARIANT* value) { return ByteArray(m_record + 98, 16, value); }
// Id 2 goes through the same getter as a vtable read, so late-bound and direct reads of the
// feature locks advance one common cursor.
VLM_TABLE(CCOMBaseEventArgs, "ICOMBaseEventArgs", VLM_GET(1, LONG, get_EventType), VLM_GET(2, LONG, get_FeatureLock),
          VLM_GET(3, VARIANT, get_report), VLM_GET(4, VARIANT, get_Password), VLM_GET(5, VARIANT, get_SerialNumber))

// ---- audio intelligence ----------------------------------------------------------------------------

VLM_FIELD(CCOMAALAcousticIncidentReportEventArgs, get_GainThreshold, float, At<float>(0))
VLM_FIELD(CCOMAALAcousticIncidentReportEventArgs, get_DurationThreshold, std::uint16_t, At<std::uint16_t>(4))
VLM_FIELD(CCOMAALAcousticIncidentReportEventArgs, get_ActiveLimiters, std::uint16_t, At<std::uint16_t>(6))
VLM_FIELD(CCOMAALAcousticIncidentReportEventArgs, get_IncidentDuration, std::uint32_t, At<std::uint32_t>(8))
VLM_FIELD(CCOMAALAcousticIncidentReportEventArgs, get_PreLimiterSPLEstimate, float, At<float>(12))
VLM_FIELD(CCOMAALAcousticIncidentReportEventArgs, get_GainReduction, float, At<float>(16))
VLM_TABLE(CCOMAALAcousticIncidentReportEventArgs, "ICOMAALAcousticIncidentReportEventArgs",
          VLM_GET(1, std::uint16_t, get_ActiveLimiters), VLM_GET(2, std::uint32_t, get_IncidentDuration),
          VLM_GET(3, float, get_PreLimiterSPLEstimate), VLM_GET(4, float, get_GainReduction), VLM_GET(5, float, get_GainThreshold),
          VLM_GET(6, std::uint16_t, get_DurationThreshold))

VLM_FIELD(CCOMAALTWAReportEventArgs, get_Periodicity, std::uint32_t, At<std::uint32_t>(0))
VLM_FIELD(CCOMAALTWAReportEventArgs, get_Duration, std::uint32_t, At<std::uint32_t>(4))
VLM_FIELD(CCOMAALTWAReportEventArgs, get_Threshold, float, At<float>(8))
VLM_FIELD(CCOMAALTWAReportEventArgs, get_PreLimiterLongTermSPLEstimate, float, At<float>(12))
VLM_FIELD(CCOMAALTWAReportEventArgs, get_PostLimiterLongTermSPLEstimate, float, At<float>(16))
VLM_TABLE(CCOMAALTWAReportEventArgs, "ICOMAALTWAReportEventArgs", VLM_GET(1, std::uint32_t, get_Periodicity),
          VLM_GET(2, float, get_PreLimiterLongTermSPLEstimate), VLM_GET(3, float, get_PostLimiterLongTermSPLEstimate),
          VLM_GET(4, std::uint32_t, get_Duration), VLM_GET(5, float, get_Threshold))

// Four 16-bit durations from byte 0, then fifteen levels from byte 8, in the interface's order.
#define VLM_DURATION(member, index) \
  VLM_FIELD(CCOMConversationDynamicsReportEventArgs, member, std::uint16_t, At<std::uint16_t>((index) * 2))
#define VLM_LEVEL(member, index) VLM_FIELD(CCOMConversationDynamicsReportEventArgs, member, float, At<float>(8 + (index) * 4))
VLM_DURATION(get_TimePeriod, 0)
VLM_DURATION(get_FarEndDuration, 1)
VLM_DURATION(get_NearEndDuration, 2)
VLM_DURATION(get_CrosstalkDuration, 3)
VLM_LEVEL(get_TxLevelIn, 0)
VLM_LEVEL(get_TxLevelOut, 1)
VLM_LEVEL(get_RxLevelIn, 2)
VLM_LEVEL(get_RxLevelOut, 3)
VLM_LEVEL(get_TxNoiseIn, 4)
VLM_LEVEL(get_TxNoiseOut, 5)
VLM_LEVEL(get_RxNoiseIn, 6)
VLM_LEVEL(get_RxNoiseOut, 7)
VLM_LEVEL(get_TxPeakIn, 8)
VLM_LEVEL(get_TxPeakOut, 9)
VLM_LEVEL(get_RxPeakIn, 10)
VLM_LEVEL(get_RxPeakOut, 11)
VLM_LEVEL(get_TxVolume, 12)
VLM_LEVEL(get_RxVolume, 13)
VLM_LEVEL(get_SideToneVolume, 14)
#undef VLM_DURATION
#undef VLM_LEVEL
VLM_TABLE(CCOMConversationDynamicsReportEventArgs, "ICOMConversationDynamicsReportEventArgs",
          VLM_GET(1, std::uint16_t, get_TimePeriod), VLM_GET(2, std::uint16_t, get_FarEndDuration),
          VLM_GET(3, std::uint16_t, get_NearEndDuration), VLM_GET(4, std::uint16_t, get_CrosstalkDuration),
          VLM_GET(5, float, get_TxLevelIn), VLM_GET(6, float, get_TxLevelOut), VLM_GET(7, float, get_RxLevelIn),
          VLM_GET(8, float, get_RxLevelOut), VLM_GET(9, float, get_TxNoiseIn), VLM_GET(10, float, get_TxNoiseOut),
          VLM_GET(11, float, get_RxNoiseIn), VLM_GET(12, float, get_RxNoiseOut), VLM_GET(13, float, get_TxPeakIn),
          VLM_GET(14, float, get_TxPeakOut), VLM_GET(15, float, get_RxPeakIn), VLM_GET(16, float, get_RxPeakOut),
          VLM_GET(17, float, get_TxVolume), VLM_GET(18, float, get_RxVolume), VLM_GET(19, float, get_SideToneVolume))

// ---- device listener -------------------------------------------------------------------------------

VLM_FIELD(CCOMDeviceListenerEventArgs, get_DeviceEventType, LONG, Convert(Converter::AudioStateAndToneLevel, At<std::int32_t>(0)))
VLM_FIELD(CCOMDeviceListenerEventArgs, get_HeadsetButton, LONG, Convert(Converter::HeadsetButton, At<std::int32_t>(4)))
VLM_FIELD(CCOMDeviceListenerEventArgs, get_HeadsetStateChange, LONG, Convert(Converter::HeadsetStateChange, At<std::int32_t>(8)))
VLM_FIELD(CCOMDeviceListenerEventArgs, get_BaseButton, LONG, Convert(Converter::BaseButton, At<std::int32_t>(12)))
VLM_FIELD(CCOMDeviceListenerEventArgs, get_DialedKey, std::int16_t, At<std::int16_t>(16))
VLM_FIELD(CCOMDeviceListenerEventArgs, get_BaseStateChange, LONG, Convert(Converter::BaseStateChange, At<std::int32_t>(20)))
VLM_FIELD(CCOMDeviceListenerEventArgs, get_ATDStateChange, LONG, Convert(Converter::AtdState, At<std::int32_t>(24)))
VLM_TABLE(CCOMDeviceListenerEventArgs, "ICOMDeviceListenerEventArgs", VLM_GET(1, LONG, get_DeviceEventType),
          VLM_GET(2, LONG, get_HeadsetButton), VLM_GET(3, LONG, get_HeadsetStateChange), VLM_GET(4, LONG, get_BaseButton),
          VLM_GET(5, LONG, get_BaseStateChange), VLM_GET(6, LONG, get_ATDStateChange), VLM_GET(7, std::int16_t, get_DialedKey))

}  // namespace Velmora::ComBridge
