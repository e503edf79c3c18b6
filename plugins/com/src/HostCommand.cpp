/*
 * Runs the members of a device's host command, spread over seven COM interfaces, from one table of
 * rows. A late-bound call enters Run, which finds the row, unpacks and logs the arguments, fetches
 * the runtime face from the held device, and hands over to a common set, get or plain pattern or
 * to a handwritten runner before packing the results. The vtable members rebuild their arguments
 * as a late-bound call on the object's own face. Rows reach their operation by name, and a name
 * found in neither table answers E_NOTIMPL. The lookup tables are built on first use and only read
 * afterwards.
 */
#include "HostCommand.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "EventArgs.h"
#include "platform/Text.h"
#include "trillo/HostCommand.h"

namespace Velmora::ComBridge {

using namespace Com;

namespace {

// Only the headset product name and battery members look for this result and repeat the call.
// Elsewhere it goes to the result mapping like any other code.
constexpr int kAsk = 6;            // the runtime asked the device; ask again
// The buffers are declared one unit longer and zeroed, so the text stays terminated even when the
// runtime fills all 100 units.
constexpr int kBufferUnits = 100;  // text buffers of the runtime's host command
// Counts elements, not bytes: the language buffer holds 256 numbers of 16 bits. It is also the
// most a tattoo write accepts.
constexpr int kCapacity = 256;     // byte and language buffers
constexpr int kSerialBytes = 16;

// ---- arguments and results ----

std::int64_t NumberOf(const VARIANT& value) {
  // Widens any of the listed integer types to 64 bits, so an unsigned 32-bit value such as
  // 4294967295 stays positive. Every other type, texts and empty values among them, reads as 0.
  switch (value.vt) {
    case VT_I4: return value.lVal;
    case VT_I2: return value.iVal;
    case VT_UI2: return value.uiVal;
    case VT_UI4: return value.ulVal;
    case VT_UI1: return value.bVal;
    // VARIANT_TRUE comes out as -1, not 1. Code that wants a truth value uses FlagOf.
    case VT_BOOL: return value.boolVal;
    default: return 0;
  }
}

// Both the type and the value must fit: a VT_I4 of 1 is false here, because only a VT_BOOL can be
// true.
bool FlagOf(const VARIANT& value) { return value.vt == VT_BOOL && IsVariantTrue(value.boolVal); }

// A number of the member's declared automation type.
Variant Typed(std::int64_t value, VARTYPE type) {
  // Narrows by plain casts with no range check, so 300 as VT_UI1 becomes 44 and -1 as VT_UI2
  // becomes 65535. Types not listed fall back to a 32-bit integer.
  switch (type) {
    case VT_BOOL: return Variant::Bool(value != 0);
    case VT_I2: return Variant::Int16(static_cast<std::int16_t>(value));
    case VT_UI1: return Variant::UInt8(static_cast<std::uint8_t>(value));
    case VT_UI2: return Variant::UInt16(static_cast<std::uint16_t>(value));
    case VT_UI4: return Variant::UInt32(static_cast<std::uint32_t>(value));
    default: return Variant::Int32(static_cast<std::int32_t>(value));
  }
}

// The length is taken from the string, so callers first cut a fixed buffer at its terminator with
// ReadFieldText.
Variant Text(const std::u16string& text) {
  Variant value;
  value.vt = VT_BSTR;
  value.bstrVal = NewBstr(text);
  return value;
}

// When the array cannot be made, the answer is an empty Variant and not an error code.
Variant Bytes(const std::uint8_t* bytes, std::size_t size) {
  Variant value;
  if (FAILED(ByteArray(bytes, size, &value))) return Variant();
  return value;
}

// Like Bytes, for 16-bit elements. A count of zero still gives an array, one without elements, so
// a client can tell "none" from "no value".
Variant Shorts(const std::uint16_t* items, std::size_t count) {
  Variant value;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI2, 0, static_cast<std::uint32_t>(count));
  if (array == nullptr) return value;
  void* data = nullptr;
  if (count > 0 && SUCCEEDED(SafeArrayAccessData(array, &data))) {
    // The copy length is in bytes: three elements take six.
    std::memcpy(data, items, count * sizeof(std::uint16_t));
    SafeArrayUnaccessData(array);
  }
  value.vt = static_cast<VARTYPE>(VT_ARRAY | VT_UI2);
  value.parray = array;
  return value;
}

// A one-dimensional array of one-byte elements: its bytes, or false.
bool ReadByteArray(const VARIANT& value, std::vector<std::uint8_t>& bytes, std::size_t most) {
  // The flag bits must be VT_ARRAY alone. An array of VT_UI1 has type 0x2011 and passes, while the
  // same array by reference has 0x6011 and is refused. Signed bytes are accepted and copied bit
  // for bit.
  if ((value.vt & ~VT_TYPEMASK) != VT_ARRAY || ((value.vt & VT_TYPEMASK) != VT_UI1 && (value.vt & VT_TYPEMASK) != VT_I1)) return false;
  SAFEARRAY* array = value.parray;
  // The descriptor is checked as well as the variant's type, because the copy below trusts one
  // dimension and one byte per element.
  if (array == nullptr || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return false;
  std::int32_t low = 0, high = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high))) return false;
  // Any lower bound works: 0 to 15 and 1 to 16 both give 16, and an empty array with bounds 0 to
  // -1 gives 0. The sum is done in 64 bits so that extreme bounds cannot overflow.
  const std::int64_t count = static_cast<std::int64_t>(high) - low + 1;
  // The limit is applied before anything is copied, so an oversized array costs no memory.
  if (count < 0 || static_cast<std::uint64_t>(count) > most) return false;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return false;
  bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
  SafeArrayUnaccessData(array);
  return true;
}

// A record travels as a byte array of exactly its size.
template <class Record>
bool ReadRecord(const VARIANT& value, Record& record) {
  std::vector<std::uint8_t> bytes;
  // The reader refuses arrays longer than the record, and the second test refuses shorter ones.
  // The record is left unchanged in either case.
  if (!ReadByteArray(value, bytes, sizeof(Record)) || bytes.size() != sizeof(Record)) return false;
  std::memcpy(&record, bytes.data(), sizeof(Record));
  return true;
}

// The counterpart of ReadRecord: the whole structure, padding included, becomes the byte array, so
// both ends must use the same layout.
template <class Record>
Variant RecordBytes(const Record& record) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(&record), sizeof(Record));
}

// Serves both directions, for values on their way to the runtime and for values coming back.
// Unconverted numbers pass through 32 bits, yet unsigned ones survive: 4294967295 becomes -1 here,
// and Typed turns it back into 4294967295 for a VT_UI4 result.
std::int32_t ConvertValue(const HostMember& row, std::int64_t value) {
  if (row.conversion == Conversion::Enum) return Convert(row.converter, static_cast<std::int32_t>(value));
  if (row.conversion == Conversion::Bool) return value != 0;
  return static_cast<std::int32_t>(value);
}

// Goes through FlagOf, so the log shows the same truth value that the runtime is given.
std::string TrueFalse(const VARIANT& value) { return FlagOf(value) ? "True" : "False"; }

// ---- one call ----

struct HostCall {
  // What one call needs, mostly as references to locals of Run. It must not be kept beyond that
  // call.
  const HostMember& row;
  IHostCommand& host;
  void* face;  // the runtime face of the row (IHostCommand*, IHostCommandExt*, ...)
  DispCall& call;
  // False when the caller passed no place for the result. Result then drops the value, so runners
  // need not ask.
  bool wantsResult;

  // An unchecked cast from void*. F must be the very type FaceOf stored for the row's face; naming
  // another interface would compile and then call through the wrong table.
  template <class F>
  F& Face() const {
    return *static_cast<F*>(face);
  }
  // The index is not checked here. It must be one of the parameters the row declares, which
  // UnpackDispParams has filled.
  const VARIANT& Arg(std::size_t index) const { return call.args[index]; }
  void Result(Variant value) {
    if (wantsResult) call.result = std::move(value);
  }
};

// The runtime operations of the rows run by the common pattern: a value in, a value out, or none.
struct Operation {
  // The builders below fill exactly one of the three functions and leave the others null.
  // RunCommon picks the pattern by testing which one is set.
  std::function<int(void*, std::int64_t)> set;
  std::function<int(void*, std::int64_t*)> get;
  std::function<int(void*)> run;
};

// Both the interface and the parameter type are deduced from the method pointer. The 64-bit value
// is cast to that parameter type, so for a bool parameter anything but zero is true.
template <class F, class T>
Operation Setter(int (F::*op)(T)) {
  return {[op](void* face, std::int64_t value) { return (static_cast<F*>(face)->*op)(static_cast<T>(value)); }, nullptr, nullptr};
}
template <class F, class T>
Operation Getter(int (F::*op)(T*)) {
  // The method writes into a variable of its own type, which is then widened. Passing the 64-bit
  // pointer itself would let a narrower method fill only part of it.
  return {nullptr, [op](void* face, std::int64_t* out) {
            T value{};
            // Zeroed first, because a failing method may write nothing and the value is copied out
            // whatever the result.
            const int result = (static_cast<F*>(face)->*op)(&value);
            *out = static_cast<std::int64_t>(value);
            return result;
          },
          nullptr};
}
template <class F>
Operation Plain(int (F::*op)()) {
  return {nullptr, nullptr, [op](void* face) { return (static_cast<F*>(face)->*op)(); }};
}

// The method's name becomes the map key as written, so a row must spell its operation exactly like
// the runtime method. The method must not be overloaded, or its address would be ambiguous.
#define VLM_OP(kind, face, op) {#op, kind(&face::op)}

// The methods that need no more than one value in, one value out, or neither. Adding such a member
// takes an entry here and a row naming it. Members with several arguments, texts or arrays belong
// in Runners instead.
const std::map<std::string, Operation>& Operations() {
  static const std::map<std::string, Operation> operations{
      VLM_OP(Setter, IHostCommand, setRing), VLM_OP(Getter, IHostCommand, getAudioState), VLM_OP(Setter, IHostCommand, setAudioState),
      VLM_OP(Getter, IHostCommand, getMute), VLM_OP(Setter, IHostCommand, RegisterCommand),
      VLM_OP(Getter, IHostCommandExt, getBatteryLevel), VLM_OP(Getter, IHostCommandExt, getHeadsetsInConference),
      VLM_OP(Setter, IHostCommandExt, setMuteHeadset), VLM_OP(Getter, IHostCommandExt, getHeadsetType),
      VLM_OP(Getter, IHostCommandExt, getAudioLinkState), VLM_OP(Getter, IHostCommandExt, getHeadsetDocked),
      VLM_OP(Getter, IHostCommandExt, getAudioLocation), VLM_OP(Setter, IHostCommandExt, requestSerialNumber),
      VLM_OP(Plain, IHostCommandExt, requestProximity), VLM_OP(Setter, IHostCommandExt, enableProximity),
      VLM_OP(Getter, IHostCommandExt, getHeadsetState),
      VLM_OP(Getter, IDeviceSettings, getVOIPRing), VLM_OP(Setter, IDeviceSettings, setVOIPRing),
      VLM_OP(Getter, IDeviceSettings, getVOIPBandwidth), VLM_OP(Setter, IDeviceSettings, setVOIPBandwidth),
      VLM_OP(Getter, IDeviceSettings, getVOIPRingVolume), VLM_OP(Setter, IDeviceSettings, setVOIPRingVolume),
      VLM_OP(Getter, IDeviceSettings, getVOIPToneLevel), VLM_OP(Setter, IDeviceSettings, setVOIPToneLevel),
      VLM_OP(Getter, IDeviceSettings, getPSTNRing), VLM_OP(Setter, IDeviceSettings, setPSTNRing),
      VLM_OP(Getter, IDeviceSettings, getPSTNBandwidth), VLM_OP(Setter, IDeviceSettings, setPSTNBandwidth),
      VLM_OP(Getter, IDeviceSettings, getPSTNRingVolume), VLM_OP(Setter, IDeviceSettings, setPSTNRingVolume),
      VLM_OP(Getter, IDeviceSettings, getPSTNToneLevel), VLM_OP(Setter, IDeviceSettings, setPSTNToneLevel),
      VLM_OP(Getter, IDeviceSettings, getMobileRing), VLM_OP(Setter, IDeviceSettings, setMobileRing),
      VLM_OP(Getter, IDeviceSettings, getMobileBandwidth), VLM_OP(Setter, IDeviceSettings, setMobileBandwidth),
      VLM_OP(Getter, IDeviceSettings, getMobileRingVolume), VLM_OP(Setter, IDeviceSettings, setMobileRingVolume),
      VLM_OP(Getter, IDeviceSettings, getMuteTone), VLM_OP(Setter, IDeviceSettings, setMuteTone),
      VLM_OP(Getter, IDeviceSettings, getToneVolume), VLM_OP(Setter, IDeviceSettings, setToneVolume),
      VLM_OP(Getter, IDeviceSettings, getMuteToneVolume), VLM_OP(Setter, IDeviceSettings, setMuteToneVolume),
      VLM_OP(Getter, IDeviceSettings, getActiveCallRing), VLM_OP(Setter, IDeviceSettings, setActiveCallRing),
      VLM_OP(Getter, IDeviceSettings, getAntiStartleEnabled), VLM_OP(Setter, IDeviceSettings, setAntiStartleEnabled),
      VLM_OP(Getter, IDeviceSettings, getAudioLimit), VLM_OP(Setter, IDeviceSettings, setAudioLimit),
      VLM_OP(Getter, IDeviceSettings, getG616Enabled), VLM_OP(Setter, IDeviceSettings, setG616Enabled),
      VLM_OP(Getter, IDeviceSettings, getOTAEnabled), VLM_OP(Setter, IDeviceSettings, setOTAEnabled),
      VLM_OP(Getter, IDeviceSettings, getCradixEnabled), VLM_OP(Setter, IDeviceSettings, setCradixEnabled),
      VLM_OP(Getter, IDeviceSettings, getPowerMode), VLM_OP(Setter, IDeviceSettings, setPowerMode),
      VLM_OP(Getter, IDeviceSettings, getPasswordProtected), VLM_OP(Getter, IDeviceSettings, getDECTMode),
      VLM_OP(Getter, IDeviceSettings, getTWAPeriod), VLM_OP(Setter, IDeviceSettings, setTWAPeriod),
      VLM_OP(Getter, IDeviceSettings, getPhoneLine), VLM_OP(Setter, IDeviceSettings, setPhoneLine),
      VLM_OP(Getter, IDeviceSettings, getBTInterfaceEnabled), VLM_OP(Setter, IDeviceSettings, setBTInterfaceEnabled),
      VLM_OP(Getter, IDeviceSettings, getBTAutoConnectEnabled), VLM_OP(Setter, IDeviceSettings, setBTAutoConnectEnabled),
      VLM_OP(Plain, IDeviceSettings, restoreDefaultSettings),
      VLM_OP(Getter, IDeviceSettings, getACLPollingEnabled), VLM_OP(Setter, IDeviceSettings, setACLPollingEnabled),
      VLM_OP(Getter, IDeviceSettings, getBTVoiceCommandEnabled), VLM_OP(Setter, IDeviceSettings, setBTVoiceCommandEnabled),
      VLM_OP(Getter, IAdvanceSettingsExt, getDialTone), VLM_OP(Setter, IAdvanceSettingsExt, setDialTone),
      VLM_OP(Getter, IAdvanceSettingsExt, getAudioSensing), VLM_OP(Setter, IAdvanceSettingsExt, setAudioSensing),
      VLM_OP(Getter, IAdvanceSettingsExt, getDialToneActive),
      VLM_OP(Getter, IAdvanceSettingsExt, getAnswerOnDon), VLM_OP(Setter, IAdvanceSettingsExt, setAnswerOnDon),
      VLM_OP(Getter, IAdvanceSettingsExt, getAutoTransfer), VLM_OP(Setter, IAdvanceSettingsExt, setAutoTransfer),
      VLM_OP(Getter, IAdvanceSettingsExt, getAutoDisconnect), VLM_OP(Setter, IAdvanceSettingsExt, setAutoDisconnect),
      VLM_OP(Getter, IAdvanceSettingsExt, getAutoReject), VLM_OP(Setter, IAdvanceSettingsExt, setAutoReject),
      VLM_OP(Getter, IAdvanceSettingsExt, getLockHookSwitch), VLM_OP(Setter, IAdvanceSettingsExt, setLockHookSwitch),
      VLM_OP(Getter, IAdvanceSettingsExt, getAutoPause), VLM_OP(Setter, IAdvanceSettingsExt, setAutoPause),
      VLM_OP(Getter, IAdvanceSettingsExt, getVoicePrompt), VLM_OP(Setter, IAdvanceSettingsExt, setVoicePrompt),
      VLM_OP(Plain, IATDCommand, answerMobileCall), VLM_OP(Plain, IATDCommand, endMobileCall), VLM_OP(Plain, IATDCommand, redial),
      VLM_OP(Plain, IATDCommand, requestMobileCallStatus), VLM_OP(Setter, IATDCommand, muteMobileCall),
      VLM_OP(Getter, IDeviceSettingsExt, getTWAReportingPeriod), VLM_OP(Setter, IDeviceSettingsExt, setTWAReportingPeriod),
      VLM_OP(Getter, IDeviceSettingsExt, getConversationDynamicsPeriod),
      VLM_OP(Setter, IDeviceSettingsExt, setConversationDynamicsPeriod),
      VLM_OP(Setter, IDeviceSettingsExt, setLanguage), VLM_OP(Getter, IDeviceSettingsExt, getLanguage),
      VLM_OP(Getter, IDeviceSettingsExt, getAnswerIgnoreVoiceCommand), VLM_OP(Setter, IDeviceSettingsExt, setAnswerIgnoreVoiceCommand),
      VLM_OP(Getter, IDeviceSettingsExt, getCallerNameAnnouncement), VLM_OP(Setter, IDeviceSettingsExt, setCallerNameAnnouncement),
      VLM_OP(Getter, IDeviceSettingsExt, getMuteOffVoicePrompt), VLM_OP(Setter, IDeviceSettingsExt, setMuteOffVoicePrompt),
      VLM_OP(Getter, IDeviceSettingsExt, getMutePromptInterval), VLM_OP(Setter, IDeviceSettingsExt, setMutePromptInterval),
      VLM_OP(Getter, IDeviceSettingsExt, getCallButtonLock), VLM_OP(Setter, IDeviceSettingsExt, setCallButtonLock),
      VLM_OP(Setter, IDeviceSettingsExt, setPairingMode), VLM_OP(Getter, IDeviceSettingsExt, getPairingMode),
      VLM_OP(Getter, IDeviceSettingsExt, getSCOTone), VLM_OP(Setter, IDeviceSettingsExt, setSCOTone),
      VLM_OP(Setter, IDeviceSettingsExt, setFindHeadsetLEDAlert), VLM_OP(Getter, IDeviceSettingsExt, getFindHeadsetLEDAlert),
      VLM_OP(Setter, IDeviceSettingsExt, setAudioTransmitGain),
      VLM_OP(Getter, IDeviceSettingsExt, getWearingSensorEnabled), VLM_OP(Setter, IDeviceSettingsExt, setWearingSensorEnabled),
      VLM_OP(Setter, IDeviceSettingsExt, setVRCallRejectAnswer), VLM_OP(Getter, IDeviceSettingsExt, getVRCallRejectAnswer),
      VLM_OP(Getter, IDeviceSettingsExt, getHeadsetConnectedState),
      VLM_OP(Getter, IDeviceSettingsExt, getHTopSelector), VLM_OP(Setter, IDeviceSettingsExt, setHTopSelector),
      VLM_OP(Setter, IDeviceSettingsExt, setAutoMuteCall), VLM_OP(Getter, IDeviceSettingsExt, getAutoMuteCall),
      VLM_OP(Setter, IDeviceSettingsExt, setMuteAlert), VLM_OP(Getter, IDeviceSettingsExt, getMuteAlert),
      VLM_OP(Getter, IDeviceSettingsExt, getVoiceSilenceDetectionMode),
      VLM_OP(Setter, IDeviceSettingsExt, setOLIFeature), VLM_OP(Getter, IDeviceSettingsExt, getOLIFeature),
  };
  return operations;
}

#undef VLM_OP

// A row run by the common pattern: convert the one value, call, map, convert the out value back.
HRESULT RunCommon(HostCall& c) {
  // A row naming an operation absent from the table answers E_NOTIMPL, and nothing is called.
  const auto found = Operations().find(c.row.operation);
  if (found == Operations().end()) return E_NOTIMPL;
  const Operation& op = found->second;
  int result = 0;
  if (op.get) {
    std::int64_t value = 0;
    result = op.get(c.face, &value);
    // The value is converted from the runtime's numbering first and then given the type the row
    // declares. A runtime 1 in a VT_BOOL row thus reaches the client as VARIANT_TRUE. On a nonzero
    // result no value is set.
    if (result == 0) c.Result(Typed(ConvertValue(c.row, value), c.row.member.result));
  } else if (op.set) {
    // The value to set is the last argument, as in a property put. The row must declare at least
    // one parameter, since an empty list would make this index wrap round.
    const VARIANT& given = c.Arg(c.call.args.size() - 1);
    // Boolean rows go through FlagOf, so only a real VARIANT_TRUE switches something on. Running
    // them through NumberOf would let any nonzero VT_BOOL count as true.
    const std::int64_t value = c.row.conversion == Conversion::Bool ? FlagOf(given) : ConvertValue(c.row, NumberOf(given));
    result = op.set(c.face, value);
  } else {
    result = op.run(c.face);
  }
  // The runtime's own result codes become HRESULTs here, once for all three patterns.
  return DeviceResult(result);
}

// ---- the members run by hand ----

using Runner = std::function<HRESULT(HostCall&)>;

// Shared by the two tattoo getters, which differ only in the runtime method they call.
HRESULT ReadTattoo(HostCall& c, int (IDeviceExtendedInfo::*read)(int, std::uint8_t*, int*)) {
  std::array<std::uint8_t, kCapacity> buffer{};
  // In and out: the runtime is told the room in the buffer and answers how much it used.
  int length = kCapacity;
  const int result = (c.Face<IDeviceExtendedInfo>().*read)(1, buffer.data(), &length);
  // The answered length is held to the buffer, so 300 gives 256 bytes and a negative length gives
  // an empty array.
  if (result == 0) c.Result(Bytes(buffer.data(), static_cast<std::size_t>(std::clamp(length, 0, kCapacity))));
  return DeviceResult(result);
}

// Empty, or a one-dimensional byte array of at most the buffer's 256 bytes; anything else is
// refused before the runtime is called.
HRESULT WriteTattoo(HostCall& c, int (IDeviceExtendedInfo::*write)(int, const std::uint8_t*, int)) {
  std::array<std::uint8_t, kCapacity> buffer{};
  std::vector<std::uint8_t> bytes;
  const VARIANT& given = c.Arg(0);
  // An empty variant skips the read and leaves no bytes, so it writes a tattoo of length zero.
  if (given.vt != VT_EMPTY && !ReadByteArray(given, bytes, kCapacity)) return E_INVALIDARG;
  // Fits, because the read above was limited to the buffer's size.
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  // The runtime gets the buffer, not the vector, so it has a valid pointer even when the length is
  // zero.
  return DeviceResult((c.Face<IDeviceExtendedInfo>().*write)(1, buffer.data(), static_cast<int>(bytes.size())));
}

// The rows marked custom, by operation name. Each runner converts its own arguments, calls the
// face, sets results only on success and returns an HRESULT. Further out values are written into
// the call's arguments, from where Run packs them for the caller.
const std::map<std::string, Runner>& Runners() {
  static const std::map<std::string, Runner> runners{
      {"getFirmwareVersion",
       [](HostCall& c) {
         char16_t buffer[kBufferUnits + 1] = {};
         const int result =
             c.Face<IHostCommand>().getFirmwareVersion(Convert(Converter::FirmwareVersionType, NumberOf(c.Arg(0))), buffer, kBufferUnits);
         if (result == 0) c.Result(Text(ReadFieldText(buffer, kBufferUnits)));
         return DeviceResult(result);
       }},
      {"setActiveLink",
       [](HostCall& c) {
         // The line type goes through its converter, while the switch is taken by FlagOf and is
         // true only for VARIANT_TRUE.
         return DeviceResult(c.Face<IHostCommandExt>().setActiveLink(Convert(Converter::LineType, NumberOf(c.Arg(0))), FlagOf(c.Arg(1))));
       }},
      {"isLineActive",
       [](HostCall& c) {
         bool active = false;
         const int result = c.Face<IHostCommandExt>().isLineActive(Convert(Converter::LineType, NumberOf(c.Arg(0))), &active);
         // Set only after success, so a line whose state could not be read is not reported as
         // inactive.
         if (result == 0) c.Result(Variant::Bool(active));
         return DeviceResult(result);
       }},
      {"setLinkHoldState",
       [](HostCall& c) {
         return DeviceResult(c.Face<IHostCommandExt>().setLinkHoldState(Convert(Converter::LineType, NumberOf(c.Arg(0))), FlagOf(c.Arg(1))));
       }},
      {"getLinkHoldState",
       [](HostCall& c) {
         // Starts as false in case the runtime succeeds without writing the state.
         bool held = false;
         const int result = c.Face<IHostCommandExt>().getLinkHoldState(Convert(Converter::LineType, NumberOf(c.Arg(0))), &held);
         if (result == 0) c.Result(Variant::Bool(held));
         return DeviceResult(result);
       }},
      {"getHeadsetProductName",
       [](HostCall& c) {
         // While the device has not answered yet, asked again at once: six calls at most.
         char16_t buffer[kBufferUnits + 1] = {};
         // Starting with the "ask again" code lets the loop run the first call too. Any other
         // result, success or failure, ends it at once. If the sixth call still asks, that code
         // goes to the result mapping.
         int result = kAsk;
         for (int calls = 0; calls < 6 && result == kAsk; ++calls) result = c.Face<IHostCommandExt>().getHeadsetProductName(buffer, kBufferUnits);
         if (result == 0) c.Result(Text(ReadFieldText(buffer, kBufferUnits)));
         return DeviceResult(result);
       }},
      {"getBatteryInfo",
       [](HostCall& c) {
         int status = 0, lifetime = 0, charging = 0;
         int result = c.Face<IHostCommandExt>().getBatteryInfo(&status, &lifetime, &charging);
         // One second try only, unlike the product name; a repeated "ask again" is then reported
         // as it stands.
         if (result == kAsk) result = c.Face<IHostCommandExt>().getBatteryInfo(&status, &lifetime, &charging);
         if (result != 0) return DeviceResult(result);
         // Made only after the device has answered, so a failed read creates no object.
         ComPtr<CCOMBatteryInfo> info = CCOMBatteryInfo::Make();
         if (!info) return E_OUTOFMEMORY;
         // The runtime call lists lifetime second, but Set takes it last. The raw numbers are
         // stored, since the battery object converts them when read, and the lifetime is cut to 16
         // bits.
         info->Set(status, charging, static_cast<std::int16_t>(lifetime));
         c.Result(Variant::Dispatch(static_cast<ICOMBatteryInfo*>(info.Get())));
         return S_OK;
       }},
      {"setData",
       [](HostCall& c) {
         // The array was checked before the face was looked up (SetDataRefused).
         std::vector<std::uint8_t> bytes;
         const std::int64_t kind = NumberOf(c.Arg(0));
         // Read a second time because the earlier check keeps no copy. No limit is set on the
         // length here.
         if (!ReadByteArray(c.Arg(1), bytes, SIZE_MAX)) return E_INVALIDARG;
         return DeviceResult(c.Face<IDeviceSettings>().setData(Convert(Converter::CustomDataType, static_cast<std::int32_t>(kind)),
                                                              bytes.data(), static_cast<int>(bytes.size())));
       }},
      {"getSerialNumber",
       [](HostCall& c) {
         // The runtime reports no length, so the client receives all 16 bytes, with zeros where
         // nothing was written.
         std::uint8_t buffer[kSerialBytes] = {};
         const int result = c.Face<IHostCommandExt>().getSerialNumber(Convert(Converter::DeviceType, NumberOf(c.Arg(0))), buffer, kSerialBytes);
         if (result == 0) c.Result(Bytes(buffer, kSerialBytes));
         return DeviceResult(result);
       }},
      {"getCallerId",
       [](HostCall& c) {
         // A text rather than a result: S_OK whenever the face was reached.
         const char16_t* id = c.Face<IATDCommand>().getCallerId();
         Variant value;
         value.vt = VT_BSTR;
         // No caller id gives a null BSTR, which COM clients read as an empty text. Otherwise the
         // runtime's text is copied, so the client's string does not depend on that buffer.
         value.bstrVal = id == nullptr ? nullptr : NewBstr(std::u16string(id));
         c.Result(std::move(value));
         return S_OK;
       }},
      {"makeMobileCall",
       [](HostCall& c) {
         // Run has already refused a null number. The text is copied to have a terminated string
         // for the call, and the length passed is that of the whole BSTR, embedded zeros included.
         const std::u16string number(BstrView(c.Arg(0).bstrVal));
         return DeviceResult(c.Face<IATDCommand>().makeMobileCall(number.c_str(), static_cast<int>(number.size())));
       }},
      {"getTattooSerialNumber", [](HostCall& c) { return ReadTattoo(c, &IDeviceExtendedInfo::getTattooSerialNumber); }},
      {"getTattooBuildCode", [](HostCall& c) { return ReadTattoo(c, &IDeviceExtendedInfo::getTattooBuildCode); }},
      {"setTattooSerialNumber", [](HostCall& c) { return WriteTattoo(c, &IDeviceExtendedInfo::setTattooSerialNumber); }},
      {"setTattooBuildCode", [](HostCall& c) { return WriteTattoo(c, &IDeviceExtendedInfo::setTattooBuildCode); }},
      {"getModelID",
       [](HostCall& c) {
         // Unlike the tattoo reads, this one has a fixed-size answer and needs no buffer or
         // length.
         std::uint16_t id = 0;
         const int result = c.Face<IDeviceExtendedInfo>().getModelID(1, &id);
         if (result == 0) c.Result(Variant::UInt16(id));
         return DeviceResult(result);
       }},
      {"getAcousticsReporting",
       [](HostCall& c) {
         bool on = false;
         // The report type selects which of the device's reports is asked about; it is converted
         // before the call like a line type.
         const int result = c.Face<IDeviceSettingsExt>().getAcousticsReporting(Convert(Converter::AcousticsReportType, NumberOf(c.Arg(0))), &on);
         if (result == 0) c.Result(Variant::Bool(on));
         return DeviceResult(result);
       }},
      {"setAcousticsReporting",
       [](HostCall& c) {
         return DeviceResult(
             c.Face<IDeviceSettingsExt>().setAcousticsReporting(Convert(Converter::AcousticsReportType, NumberOf(c.Arg(0))), FlagOf(c.Arg(1))));
       }},
      {"getAALReportingThreshold",
       [](HostCall& c) {
         AALReportingThreshold threshold{};
         const int result = c.Face<IDeviceSettingsExt>().getAALReportingThreshold(&threshold);
         // Copied field by field into the COM record, so clients depend on that layout and not on
         // the runtime's own structure.
         if (result == 0) c.Result(RecordBytes(COMAALReportingThreshold{threshold.gain, threshold.time}));
         return DeviceResult(result);
       }},
      {"setAALReportingThreshold",
       [](HostCall& c) {
         COMAALReportingThreshold given{};
         // An array that is not exactly the record's size is refused before the runtime is called.
         if (!ReadRecord(c.Arg(0), given)) return E_INVALIDARG;
         return DeviceResult(c.Face<IDeviceSettingsExt>().setAALReportingThreshold(AALReportingThreshold{given.gain, given.time}));
       }},
      {"getPartitionInfo",
       [](HostCall& c) {
         std::uint16_t partition = 0, position = 0, version = 0, number = 0;
         const int result = c.Face<IDeviceSettingsExt>().getPartitionInfo(&partition, &position, &version, &number);
         if (result != 0) return DeviceResult(result);
         // The first three numbers are out parameters and the fourth is the return value. They are
         // written only after the failure test, so a failed call leaves the arguments alone.
         c.call.args[0] = Variant::UInt16(partition);
         c.call.args[1] = Variant::UInt16(position);
         c.call.args[2] = Variant::UInt16(version);
         c.Result(Variant::UInt16(number));
         return S_OK;
       }},
      {"removePartition",
       [](HostCall& c) {
         // The runtime wants a pointer, so the number needs a variable of its own. It is cut to 16
         // bits and lives only for this call.
         const std::uint16_t partition = static_cast<std::uint16_t>(NumberOf(c.Arg(0)));
         return DeviceResult(c.Face<IDeviceSettingsExt>().removePartition(&partition));
       }},
      {"getSupportedLanguages",
       [](HostCall& c) {
         std::array<std::uint16_t, kCapacity> buffer{};
         // Counts elements, not bytes, on the way in and on the way out.
         int count = kCapacity;
         const int result = c.Face<IDeviceSettingsExt>().getSupportedLanguages(buffer.data(), &count);
         // A count beyond the buffer is cut to the buffer.
         if (result == 0) c.Result(Shorts(buffer.data(), static_cast<std::size_t>(std::clamp(count, 0, kCapacity))));
         return DeviceResult(result);
       }},
      {"setSignalStrengthEvents",
       [](HostCall& c) {
         COMSignalStrengthParams given{};
         if (!ReadRecord(c.Arg(0), given)) return E_INVALIDARG;
         // The COM record is translated field by field because its flags are automation booleans.
         // IsVariantTrue turns each into a plain truth value, where a copied -1 would not fit the
         // runtime's convention.
         SignalStrengthConfig config{};
         // Only the low byte is kept, as with the sensitivity and near threshold below. The
         // timeout is passed on at its own width.
         config.connectionId = static_cast<std::uint8_t>(given.Id);
         config.enable = IsVariantTrue(given.enable);
         config.donOnly = IsVariantTrue(given.dononly);
         config.trend = IsVariantTrue(given.trend);
         config.reportRssiAudio = IsVariantTrue(given.report_rssi_audio);
         config.reportNearFarAudio = IsVariantTrue(given.report_near_far_audio);
         config.reportNearFarBase = IsVariantTrue(given.report_near_far_base);
         config.sensitivity = static_cast<std::uint8_t>(given.sensitiviy);
         config.nearThreshold = static_cast<std::uint8_t>(given.near_treshold);
         config.maxTimeout = given.max_timeout;
         return DeviceResult(c.Face<IDeviceSettingsExt>().setSignalStrengthEvents(config));
       }},
      {"getConnectionStatus",
       [](HostCall& c) {
         std::array<std::uint8_t, kCapacity> down{}, connected{};
         // Each buffer has its own length, given as its room and answered as the bytes used.
         int downLength = kCapacity, connectedLength = kCapacity;
         std::uint8_t original = 0;
         const int result = c.Face<IDeviceSettingsExt>().getConnectionStatus(down.data(), &downLength, connected.data(), &connectedLength, &original);
         if (result != 0) return DeviceResult(result);
         // Both lengths are held to their buffers before the arrays are built. The arrays take the
         // places of the first two arguments, and the single byte becomes the return value.
         c.call.args[0] = Bytes(down.data(), static_cast<std::size_t>(std::clamp(downLength, 0, kCapacity)));
         c.call.args[1] = Bytes(connected.data(), static_cast<std::size_t>(std::clamp(connectedLength, 0, kCapacity)));
         c.Result(Variant::UInt8(original));
         return S_OK;
       }},
      {"getSignalStrengthConfiguration",
       [](HostCall& c) {
         SignalStrengthConfig config{};
         // The connection number is passed as the client gave it, with no converter.
         const int result = c.Face<IDeviceSettingsExt>().getSignalStrengthConfiguration(static_cast<int>(NumberOf(c.Arg(0))), &config);
         if (result != 0) return DeviceResult(result);
         // The reverse of setSignalStrengthEvents: each nonzero flag becomes VARIANT_TRUE, so a
         // client can change a field and send the same record back.
         COMSignalStrengthParams params{};
         params.Id = config.connectionId;
         params.enable = ToVariantBool(config.enable != 0);
         params.dononly = ToVariantBool(config.donOnly != 0);
         params.trend = ToVariantBool(config.trend != 0);
         params.report_rssi_audio = ToVariantBool(config.reportRssiAudio != 0);
         params.report_near_far_audio = ToVariantBool(config.reportNearFarAudio != 0);
         params.report_near_far_base = ToVariantBool(config.reportNearFarBase != 0);
         params.sensitiviy = config.sensitivity;
         params.near_treshold = config.nearThreshold;
         params.max_timeout = config.maxTimeout;
         c.Result(RecordBytes(params));
         return S_OK;
       }},
      {"getAudioStatus",
       [](HostCall& c) {
         // The runtime answers in bytes, but the values go out as 16-bit numbers, three as out
         // parameters and the microphone gain as the return value.
         std::uint8_t codec = 0, port = 0, speakerGain = 0, micGain = 0;
         const int result = c.Face<IDeviceSettingsExt>().getAudioStatus(&codec, &port, &speakerGain, &micGain);
         if (result != 0) return DeviceResult(result);
         c.call.args[0] = Variant::UInt16(codec);
         c.call.args[1] = Variant::UInt16(port);
         c.call.args[2] = Variant::UInt16(speakerGain);
         c.Result(Variant::UInt16(micGain));
         return S_OK;
       }},
      {"setSpeakerVolume",
       [](HostCall& c) {
         // The first argument is a flag and the second the volume, which is cut to 16 bits.
         return DeviceResult(c.Face<IDeviceSettingsExt>().setSpeakerVolume(FlagOf(c.Arg(0)), static_cast<std::uint16_t>(NumberOf(c.Arg(1)))));
       }},
      {"getCurrentSignalStrengthEvents",
       [](HostCall& c) {
         std::uint8_t connection = 0, strength = 0;
         int type = 0;
         const int result = c.Face<IDeviceSettingsExt>().getCurrentSignalStrengthEvents(static_cast<int>(NumberOf(c.Arg(0))), &connection,
                                                                                        &strength, &type);
         if (result != 0) return DeviceResult(result);
         // Argument 0 is the input and stays untouched, so the out values start at index 1. Both
         // bytes are widened to 16 bits.
         c.call.args[1] = Variant::UInt16(connection);
         c.call.args[2] = Variant::UInt16(strength);
         // Only the type is an enumeration, so it alone goes through a converter on the way back.
         c.Result(Variant::Int32(Convert(Converter::SignalStrengthType, type)));
         return S_OK;
       }},
  };
  return runners;
}

// SetData's arguments, checked right after the log line and before the device is reached: one
// dimension of one-byte elements whose bounds and data can be had, and a data type of the
// enumeration (any other is refused rather than taken for a password).
bool SetDataRefused(const DispCall& call) {
  // Filled only to prove the array can be read, then dropped. The setData runner reads the array
  // again when the call goes ahead.
  std::vector<std::uint8_t> bytes;
  const std::int64_t kind = NumberOf(call.args[0]);
  return !ReadByteArray(call.args[1], bytes, SIZE_MAX) || kind < 1 || kind > 9;
}

}  // namespace

// ---- the object ----

namespace {

// The runtime face of a row, null when the device has none.
void* FaceOf(HostFace face, IHostCommand& host) {
  // The plain host command is its own face, so the device is not asked for its further interfaces.
  if (face == HostFace::HostCommand) return &host;
  IHostCommandInterfaces* faces = host.getInterfaces();
  if (faces == nullptr) return nullptr;
  void* found = nullptr;
  bool has = false;
  switch (face) {
    // Each case hands the runtime a pointer of the exact interface type and only then stores it as
    // void*. HostCall::Face casts back to that same type, and a new face needs a case here as well
    // as one in FaceDispatch.
    case HostFace::HostCommandExt: {
      IHostCommandExt* ext = nullptr;
      has = faces->getHostCommandExt(&ext);
      found = ext;
      break;
    }
    case HostFace::DeviceSettings: {
      IDeviceSettings* settings = nullptr;
      has = faces->getDeviceSettings(&settings);
      found = settings;
      break;
    }
    case HostFace::AdvanceSettings: {
      IAdvanceSettingsExt* advance = nullptr;
      has = faces->getAdvanceSettingsExt(&advance);
      found = advance;
      break;
    }
    case HostFace::ATDCommand: {
      IATDCommand* atd = nullptr;
      has = faces->getATDCommand(&atd);
      found = atd;
      break;
    }
    case HostFace::DeviceExtendedInfo: {
      IDeviceExtendedInfo* info = nullptr;
      has = faces->getDeviceExtendedInfo(&info);
      found = info;
      break;
    }
    case HostFace::DeviceSettingsExt: {
      IDeviceSettingsExt* ext = nullptr;
      has = faces->getDeviceSettingsExt(&ext);
      found = ext;
      break;
    }
    // Answered at the top already; listed so that the switch names every face.
    case HostFace::HostCommand: break;
  }
  // Both signs must agree: a face reported as absent is null whatever the pointer holds, and a
  // null pointer stays null even when the runtime says it has the face.
  return has ? found : nullptr;
}

// The member's log line: its text, then what its mark appends, and the two-argument members'
// second part.
void LogMember(const HostMember& row, const DispCall& call) {
  std::ostringstream line;
  line << row.log;
  const std::string operation = row.operation;
  if (operation == "makeMobileCall") {
    // The logged number ends at the first zero character, while the call itself gets the full
    // text. Without a zero, find gives npos and the whole number is kept. The argument is not null
    // here, as Run checks that first.
    const std::u16string number(BstrView(call.args[0].bstrVal));
    line << Platform::ToUtf8(number.substr(0, number.find(u'\0')));
  } else if (row.mark == LogMark::Value && !call.args.empty()) {
    // The number as the client sent it, before conversion, so it can differ from what the runtime
    // receives.
    line << NumberOf(call.args[0]);
  } else if (row.mark == LogMark::TrueFalse && !call.args.empty()) {
    line << TrueFalse(call.args[0]);
  }
  // The row's mark covers only the first argument. These two members take a second one, appended
  // as for example " active:True".
  if (operation == "setActiveLink") line << " active:" << TrueFalse(call.args[1]);
  if (operation == "setLinkHoldState") line << " bHold: " << TrueFalse(call.args[1]);
  LogCom(line.str(), ("CCOMHostCommand::" + row.Implementation()).c_str());
}

using RowKey = std::tuple<HostFace, DISPID, std::uint16_t>;

// Finds a row by face, id and kind. The kind belongs to the key because reading and writing a
// property share one id.
const std::map<RowKey, const HostMember*>& Rows() {
  static const std::map<RowKey, const HostMember*> rows = [] {
    std::map<RowKey, const HostMember*> map;
    // Keeps pointers into the list that HostMembers returns, so that list must outlive the map and
    // must not be rebuilt. Two rows with the same key would leave only the later one reachable.
    for (const HostMember& row : HostMembers()) map[{row.face, row.member.id, row.member.kind}] = &row;
    return map;
  }();
  return rows;
}

// Whether an out value the caller gave cannot be written (a null reference), for out values that
// are not VARIANTs: a VARIANT out may be left out, as byte-array outs always could.
bool NullOut(const DispMember& member, const DISPPARAMS* params, const VARIANT* result) {
  // A member with a typed result needs somewhere to put it. Members without a result, or with a
  // VARIANT result, may be called with none.
  if (member.result != VT_EMPTY && member.result != VT_VARIANT && result == nullptr) return true;
  const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
  for (std::size_t i = 0; i < member.params.size() && i < count; ++i) {
    const VARTYPE type = member.params[i].type;
    if ((type & VT_BYREF) == 0 || (type & ~VT_BYREF) == VT_VARIANT) continue;
    // COM passes arguments in reverse: with three given, parameter 0 is rgvarg[2] and parameter 2
    // is rgvarg[0].
    const VARIANT& given = params->rgvarg[count - 1 - i];
    // An out parameter passed by value counts as unwritable too, not only a null reference.
    if ((given.vt & VT_BYREF) == 0 || given.byref == nullptr) return true;
  }
  return false;
}

}  // namespace

// The path of a late-bound call. The checks come in a fixed order: member, argument types, out
// pointers, then the log line, and only after that the device. A call refused before the log
// leaves no trace in it.
HRESULT CCOMHostCommand::Run(HostFace face, DISPID id, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                             std::uint32_t* argumentError) {
  const DispInterface& table = DispatchTable(HostFaceName(face));
  const DispMember* described = table.Find(id, flags);
  if (described == nullptr) return DISP_E_MEMBERNOTFOUND;
  // Looked up with the kind of the member found, not with the caller's flags: a caller may combine
  // method and property get, and that sum is no key in the map.
  const auto found = Rows().find({face, described->id, described->kind});
  if (found == Rows().end()) return DISP_E_MEMBERNOTFOUND;
  const HostMember& row = *found->second;
  DispCall call;
  HRESULT hr = UnpackDispParams(*described, params, call, argumentError);
  if (FAILED(hr)) return hr;
  // Checked before the runtime is touched, so a command is not carried out when its answer could
  // not be delivered.
  if (NullOut(*described, params, result)) return E_POINTER;
  if (std::string(row.operation) == "makeMobileCall" && call.args[0].bstrVal == nullptr) return E_INVALIDARG;  // before the log

  // 1. Log. 2. Host command. 3. The face. 4-6. Convert, call, map, convert back.
  LogMember(row, call);
  // After the log, so the refused call is recorded, and before the device, so bad data answers
  // E_INVALIDARG even when no device is bound.
  if (std::string(row.operation) == "setData" && SetDataRefused(call)) return E_INVALIDARG;
  if (!m_device) return E_FAIL;
  IHostCommand* host = nullptr;
  // Success is judged by the pointer alone, which starts as null.
  m_device->getHostCommand(&host);
  if (host == nullptr) return E_FAIL;
  void* runtimeFace = FaceOf(face, *host);
  if (runtimeFace == nullptr) return E_FAIL;
  // The last value records whether the caller gave a place for the result, so runners can set one
  // without asking.
  HostCall run{row, *host, runtimeFace, call, result != nullptr};
  if (row.custom) {
    const auto runner = Runners().find(row.operation);
    // A row marked custom without a runner of its name is not tried with the common pattern.
    hr = runner == Runners().end() ? E_NOTIMPL : runner->second(run);
  } else {
    hr = RunCommon(run);
  }
  // Results are packed only after success, so a failed call does not write the caller's out
  // variables.
  if (FAILED(hr)) return hr;
  const HRESULT packed = PackDispResults(call, params, result);
  // A packing error replaces the member's success; otherwise the member's own success code is
  // kept.
  return FAILED(packed) ? packed : hr;
}

// ---- the vtable members ----

CCOMHostCommand::VtIn CCOMHostCommand::InNumber(VARTYPE type, std::int64_t value) {
  // Wraps a vtable number as the argument a late-bound caller would send. Booleans bypass Typed,
  // which would turn any nonzero value into VARIANT_TRUE: a given 1 stays 1 and later counts as
  // false.
  VtIn in;
  if (type == VT_BOOL) {
    in.value.vt = VT_BOOL;
    in.value.boolVal = static_cast<VARIANT_BOOL>(value);  // as given: only VARIANT_TRUE counts as true
  } else {
    in.value = Typed(value, type);
  }
  return in;
}

CCOMHostCommand::VtIn CCOMHostCommand::InText(BSTR text) {
  VtIn in;
  in.value.vt = VT_BSTR;
  // The string is copied by length, which keeps embedded zeros, and the caller keeps its own. Null
  // stays null and does not become an empty text, so Run can still refuse a missing number.
  in.value.bstrVal = text == nullptr ? nullptr : SysAllocStringLen(text, SysStringLen(text));
  return in;
}

// The variant keeps its type, so an empty one arrives as VT_EMPTY, which the tattoo setters take
// as zero bytes.
CCOMHostCommand::VtIn CCOMHostCommand::InVariant(const VARIANT& value) {
  VtIn in;
  in.value = Variant(value);
  return in;
}

CCOMHostCommand::VtIn CCOMHostCommand::InArray(SAFEARRAY* array) {
  VtIn in;
  VARTYPE type = VT_EMPTY;
  SAFEARRAY* copy = nullptr;
  // The array is copied because the argument owns what it holds and frees it later, while the
  // caller's array stays the caller's. A null array or a failed copy leaves the argument empty.
  if (array != nullptr && SUCCEEDED(SafeArrayGetVartype(array, &type)) && SUCCEEDED(SafeArrayCopy(array, &copy))) {
    in.value.vt = static_cast<VARTYPE>(VT_ARRAY | type);
    in.value.parray = copy;
  }
  return in;
}

CCOMHostCommand::VtIn CCOMHostCommand::InRecord(const void* record, std::size_t size) {
  VtIn in;
  if (record == nullptr) {
    // Only marked here, since this helper has no way to answer an error. Vtable turns the mark
    // into E_POINTER.
    in.missing = true;
  } else {
    // The structure becomes a byte array of exactly its size, the form ReadRecord demands.
    in.value = Bytes(static_cast<const std::uint8_t*>(record), size);
  }
  return in;
}

// The object has an IDispatch in each of its interfaces, so the cast must name the one meant; a
// direct conversion to IDispatch would be ambiguous. No reference is added for the caller.
IDispatch* CCOMHostCommand::FaceDispatch(HostFace face) {
  switch (face) {
    case HostFace::HostCommand: return static_cast<ICOMHostCommand*>(this);
    case HostFace::HostCommandExt: return static_cast<ICOMHostCommandExt*>(this);
    case HostFace::DeviceSettings: return static_cast<ICOMDeviceSettings*>(this);
    case HostFace::AdvanceSettings: return static_cast<ICOMAdvanceSettings*>(this);
    case HostFace::ATDCommand: return static_cast<ICOMATDCommand*>(this);
    case HostFace::DeviceExtendedInfo: return static_cast<ICOMDeviceExtendedInfo*>(this);
    case HostFace::DeviceSettingsExt: return static_cast<ICOMDeviceSettingsExt*>(this);
  }
  return nullptr;
}

namespace {

// A value the member gave back, into the caller's variable of the declared type.
HRESULT Store(const VARIANT& value, VARTYPE type, void* pointer, std::size_t record) {
  // Variants and records are handled before the typed values. A nonzero record size means that the
  // pointer is a structure of that size and the value its byte array.
  if (type == VT_VARIANT) {
    if (record != 0) {
      std::vector<std::uint8_t> bytes;
      // The size must match exactly, since the structure is filled with a single copy.
      if (!ReadByteArray(value, bytes, record) || bytes.size() != record) return E_UNEXPECTED;
      std::memcpy(pointer, bytes.data(), record);
      return S_OK;
    }
    auto* out = static_cast<VARIANT*>(pointer);
    // Frees what the caller's variant held, so that variant must be initialised, unlike the out
    // value of ByteArray.
    VariantClear(out);
    return VariantCopy(out, &value);
  }
  Variant converted;
  // The member may answer in another automation type than the vtable signature has, for instance a
  // 16-bit number for a LONG. Reading the wrong union field would give a wrong value, so it is
  // converted first.
  const HRESULT hr = VariantChangeType(&converted, &value, 0, type);
  if (FAILED(hr)) return hr;
  switch (type) {
    case VT_I4: *static_cast<LONG*>(pointer) = converted.lVal; break;
    case VT_BOOL: *static_cast<VARIANT_BOOL*>(pointer) = converted.boolVal; break;
    case VT_I2: *static_cast<std::int16_t*>(pointer) = converted.iVal; break;
    case VT_UI1: *static_cast<std::uint8_t*>(pointer) = converted.bVal; break;
    case VT_UI2: *static_cast<std::uint16_t*>(pointer) = converted.uiVal; break;
    case VT_UI4: *static_cast<std::uint32_t*>(pointer) = converted.ulVal; break;
    // Detached, so that the local variant does not free the string the caller now owns. The
    // interface pointer below is handed over in the same way.
    case VT_BSTR: *static_cast<BSTR*>(pointer) = converted.Detach().bstrVal; break;
    case VT_DISPATCH: *static_cast<IDispatch**>(pointer) = converted.Detach().pdispVal; break;
    default: return E_UNEXPECTED;
  }
  return S_OK;
}

}  // namespace

HRESULT CCOMHostCommand::Vtable(HostFace face, DISPID id, std::uint16_t kind, std::vector<VtIn> ins, std::vector<VtOut> outs) {
  // Carries a vtable call over to the late-bound path, so both kinds of caller get the same
  // checks, log line and conversions. The kind must be exact here, since no flags are resolved.
  const auto found = Rows().find({face, id, kind});
  if (found == Rows().end()) return E_UNEXPECTED;
  const DispMember& member = found->second->member;
  // Out values nobody can receive are refused, as a record passed as null.
  for (const VtOut& out : outs) {
    // A plain VARIANT may be left out, but a record may not, although it carries the same type.
    if (out.pointer == nullptr && (out.type != VT_VARIANT || out.record != 0)) return E_POINTER;
  }
  for (const VtIn& in : ins) {
    if (in.missing) return E_POINTER;
  }
  // The call as a late-bound caller makes it: ins in order, out parameters as references.
  std::vector<Variant> holders(member.params.size());
  std::vector<Variant> args;
  // Remembers which parameter position belongs to which out value, for the copy after the call.
  std::vector<std::pair<std::size_t, const VtOut*>> written;
  // Two running positions, because inputs and outputs come in separate lists. Each list must
  // follow the order of the declared parameters and be long enough, with the return value last
  // among the outs.
  std::size_t nextIn = 0, nextOut = 0;
  for (std::size_t i = 0; i < member.params.size(); ++i) {
    // For getCurrentSignalStrengthEvents this sends parameter 0 to the first input and parameters
    // 1 and 2 to the first two outs, which leaves the third out for the return value.
    if ((member.params[i].type & VT_BYREF) != 0) {
      Variant reference;
      // Each out parameter is passed as a reference to a variant, whatever its declared type.
      // Store converts it to the caller's type afterwards.
      reference.vt = VT_BYREF | VT_VARIANT;
      // The holders are sized before the loop and must not grow, or the references handed out here
      // would dangle.
      reference.pvarVal = &holders[i];
      args.push_back(reference);
      written.emplace_back(i, &outs[nextOut++]);
    } else {
      // The value moves into the argument list, so each input can be used once only.
      args.push_back(std::move(ins[nextIn++].value));
    }
  }
  Variant result;
  const HRESULT hr = InvokeDispatch(FaceDispatch(face), id, kind, std::move(args), &result);
  if (FAILED(hr)) return hr;
  for (const auto& [position, out] : written) {
    // Reached only after success. An out value the caller left null, allowed for plain variants,
    // is skipped.
    if (out->pointer != nullptr) Store(holders[position], out->type, out->pointer, out->record);
  }
  // When the member has a result, the first out value not taken by a parameter is the place for
  // it.
  if (member.result != VT_EMPTY && nextOut < outs.size() && outs[nextOut].pointer != nullptr) {
    const VtOut& retval = outs[nextOut];
    // An empty result is not forced into a typed variable, which keeps its old content; a VARIANT
    // receives the empty value itself.
    if (result.vt != VT_EMPTY || retval.type == VT_VARIANT) Store(result, retval.type, retval.pointer, retval.record);
  }
  return hr;
}

HRESULT CCOMHostCommand::IdsOfNames(HostFace face, OLECHAR** names, std::uint32_t count, DISPID* ids) {
  // The name lookup is borrowed from the device object's dispatch base, but it is given this
  // face's own table, so the names are searched among the members of that face.
  return DispatchImpl<CCOMDevice, ICOMDevice>::IdsOfNames(DispatchTable(HostFaceName(face)), names, count, ids);
}

// Makes the object behind a device's HostCommand property. It shares the caller's hold, so the
// runtime device is not released while a client still keeps the host command.
HRESULT CreateHostCommandObject(const DeviceHold& device, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<CCOMHostCommand> object = CCOMHostCommand::Make();
  if (!object) return E_OUTOFMEMORY;
  // Bound before the object is handed out, because Run answers E_FAIL to every member that gets as
  // far as needing the device.
  object->Bind(device);
  *out = static_cast<ICOMHostCommand*>(object.Detach());
  return S_OK;
}

}  // namespace Velmora::ComBridge
