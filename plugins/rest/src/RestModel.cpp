// The REST records: reply envelope parts, call records and device records.
#include <json/reader.h>

#include <memory>
#include <sstream>

#include "foundation/Log.h"
#include "platform/Text.h"
#include "rest/DeviceRecords.h"
#include "rest/RequestParsing.h"
#include "rest/RestCallModel.h"
#include "rest/RestHelpers.h"
#include "rest/RestResponse.h"

namespace Velmora::Rest {
namespace {

const char* const kPopulateCall = "CRestCall::populateCallFromJsonString";
const char* const kPopulateContact = "CRestContact::populateContactFromJsonString";

// Parses a client's JSON text. An empty (or blank) text is the null value; malformed JSON is
// refused rather than half-read.
bool ParseJson(std::string_view text, Json::Value& root) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    root = Json::Value(Json::nullValue);
    return true;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// The text of a scalar JSON value as a client would have written it; false for arrays and
// objects, which have none.
bool ScalarText(const Json::Value& value, std::string& text) {
  // The placeholder is there for the caller's log line, which still needs something to show for a
  // value without a scalar text.
  if (value.isArray() || value.isObject()) {
    text = value.isArray() ? "(array)" : "(object)";
    return false;
  }
  text = value.asString();
  return true;
}

// Builds a line such as "Id: Invalid parameter: abc: not a decimal number"; the last part is left
// out when problem is empty.
void LogInvalidParameter(const char* function, const char* key, const std::string& text, const std::string& problem) {
  std::ostringstream line;
  line << key << ": Invalid parameter: " << text;
  if (!problem.empty()) line << ": " << problem;
  LogStreamError(line, function, kLogExtra);
}

// A 32-bit id given as a JSON integer or as its text. Clients have always sent the text; a JSON
// integer is taken too rather than failing the whole request.
bool ReadId(const Json::Value& value, bool leadingNumber, std::int32_t& id, std::string& text, std::string& problem) {
  // An integer outside the 32-bit range fails isInt and goes on as text, so 3000000000 is reported
  // as out of range by the digit parser.
  if (value.isInt()) {
    id = value.asInt();
    return true;
  }
  if (!ScalarText(value, text)) {
    problem = "not a text or number";
    return false;
  }
  return leadingNumber ? ParseLeadingInt32(text, id, problem) : ParseWholeInt32(text, id, problem);
}

// Reads an id into `field` when the value is usable; logs and returns false when it is not.
bool TakeId(const Json::Value& value, bool leadingNumber, std::int32_t& field, const char* function, const char* key) {
  std::string valueText;
  std::string problem;
  // Parsing goes into a local, so a rejected value leaves the record's field untouched.
  std::int32_t number = 0;
  if (!ReadId(value, leadingNumber, number, valueText, problem)) {
    LogInvalidParameter(function, key, valueText, problem);
    return false;
  }
  field = number;
  return true;
}

// The first `maxUnits` UTF-16 units of a text, never ending inside a surrogate pair.
std::u16string CutWide(std::u16string_view text, std::size_t maxUnits) {
  if (text.size() <= maxUnits) return std::u16string(text);
  std::size_t length = maxUnits;
  // A high surrogate in the last kept place would lose its partner, so the cut moves back one
  // unit. With a limit of 127 and a pair at indexes 126 and 127, the result has 126 units.
  if (length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  return std::u16string(text.substr(0, length));
}

std::u16string HexOf(const std::array<std::uint8_t, 16>& bytes) {
  char16_t text[33];
  BytesToHex(text, bytes.data());
  return std::u16string(text);
}

}  // namespace

// The type number is the index into the table, so the order of the names is part of the mapping: 4
// is "DeviceInfo". Negative or too large numbers give "Unknown".
const char* ResponseTypeName(std::int32_t type) {
  static const char* const kNames[] = {"Unknown",     "Error",       "Bool",           "Integer",         "DeviceInfo",
                                       "DeviceInfoArray", "DeviceEventArray", "SessionHash", "String",
                                       "CallManagerState", "CallStateArray", "ContactArray", "StringArray"};
  if (type < 0 || type >= static_cast<std::int32_t>(sizeof kNames / sizeof kNames[0])) return kNames[0];
  return kNames[type];
}

void CRestError::serialize(ITextSerializer& serializer) const {
  serializer.write("Type", Type);
  serializer.write("Description", Description);
  serializer.write("Error_Code", Error_Code);
}

// Applies a JSON object to the record as a partial update. A bad member does not stop the others:
// usable ones are still stored while the result becomes kPopulateInvalid, so a failed call may
// have changed the record. Empty text parses to null, which is not an object, and is refused here.
std::int32_t CRestCall::populateCallFromJsonString(std::string_view text) {
  Json::Value root;
  if (!ParseJson(text, root) || !root.isObject()) {
    LogError("RestCall: invalid request", kPopulateCall, kLogExtra);
    return kPopulateInvalid;
  }
  std::int32_t result = kPopulateOk;
  const struct {
    const char* key;
    std::int32_t* field;
  } ids[] = {{"Id", &Id}, {"ConferenceId", &ConferenceId}};
  for (const auto& id : ids) {
    // Indexing the non-const root yields null for a missing key, so an absent member and an
    // explicit null are treated alike: the field keeps its value.
    const Json::Value& value = root[id.key];
    if (!value.isNull() && !TakeId(value, false, *id.field, kPopulateCall, id.key)) result = kPopulateInvalid;
  }
  const Json::Value& inConference = root["InConference"];
  if (!inConference.isNull()) {
    std::string valueText;
    const bool scalar = ScalarText(inConference, valueText);
    std::string lower = valueText;
    // Only the comparison copy is lowered; valueText stays as sent for the log. A JSON true
    // arrives here as "true", so booleans and texts such as "TRUE" take the same route, while 1
    // and 0 are refused.
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (scalar && lower == "true") {
      InConference = true;
    } else if (scalar && lower == "false") {
      InConference = false;
    } else {
      LogInvalidParameter(kPopulateCall, "InConference", valueText, std::string());
      result = kPopulateInvalid;
    }
  }
  return result;
}

void CRestCall::serialize(ITextSerializer& serializer) const {
  serializer.write("Id", Id);
  serializer.write("ConferenceId", ConferenceId);
  serializer.write("InConference", InConference);
}

// Replaces the contact's texts rather than merging them: a text member that is missing, null or
// not scalar ends up empty. Empty input is valid here and clears all of them. As with calls, one
// bad member does not stop the rest, and the result reports it at the end.
std::int32_t CRestContact::populateContactFromJsonString(std::string_view text) {
  Json::Value root;
  if (!ParseJson(text, root) || !(root.isNull() || root.isObject())) {
    LogError("RestContact: invalid request", kPopulateContact, kLogExtra);
    return kPopulateInvalid;
  }
  std::int32_t result = kPopulateOk;
  const struct {
    const char* key;
    std::u16string* field;
  } texts[] = {{"Name", &Name},   {"FriendlyName", &FriendlyName}, {"SipUri", &SipUri},
               {"Phone", &Phone}, {"Email", &Email},               {"WorkPhone", &WorkPhone},
               {"MobilePhone", &MobilePhone}, {"HomePhone", &HomePhone}};
  for (const auto& entry : texts) {
    // For empty input the null root stands in for each member, so every field follows the null
    // branch below without root being indexed.
    const Json::Value& value = root.isObject() ? root[entry.key] : root;
    std::string valueText;
    if (value.isNull()) {
      entry.field->clear();
    } else if (ScalarText(value, valueText)) {
      // Clients send UTF-8; decoding it keeps names and numbers with non-ASCII characters whole.
      *entry.field = Platform::ToUtf16(valueText);
    } else {
      entry.field->clear();
      LogInvalidParameter(kPopulateContact, entry.key, valueText, "not a text");
      result = kPopulateInvalid;
    }
  }
  const Json::Value& id = root.isObject() ? root["Id"] : root;
  // Unlike the texts, Id survives when it is missing, null or invalid. The leading-number form is
  // used, so "42 abc" gives 42, where a call's Id would be refused.
  if (!id.isNull() && !TakeId(id, true, Id, kPopulateContact, "Id")) result = kPopulateInvalid;
  return result;
}

void CRestContact::serialize(ITextSerializer& serializer) const {
  serializer.write("Name", Name);
  serializer.write("FriendlyName", FriendlyName);
  serializer.write("Id", Id);
  serializer.write("SipUri", SipUri);
  serializer.write("Phone", Phone);
  serializer.write("Email", Email);
  serializer.write("WorkPhone", WorkPhone);
  serializer.write("MobilePhone", MobilePhone);
  serializer.write("HomePhone", HomePhone);
}

CRestCallState::CRestCallState(const CallStateValues& values)
    : Action(values.action),
      DeviceEvent(values.deviceEvent),
      CallSource(values.callSource),
      CallId(std::make_shared<CRestCall>()),
      DialedKey(DialedKeyOf(values.propertyCount, values.firstPropertyName, values.firstPropertyValue)) {
  // The nested call record was created in the initializer list, so it can be filled here without a
  // null test.
  CallId->setId(values.callId);
  CallId->setConferenceId(values.conferenceId);
  CallId->setInConference(values.inConference);
}

// Maps the first property of an event to a key number: "5" gives 5, "#" gives 10 and "*" gives 11.
// The result 0 is ambiguous: it stands for the key "0" as well as for no properties, another
// property name or an unreadable value.
std::int32_t CRestCallState::DialedKeyOf(std::int32_t propertyCount, std::string_view name, std::string_view value) {
  if (propertyCount <= 0 || name != "DTMFKey") return 0;
  std::int32_t key = 0;
  std::string problem;
  if (ParseLeadingInt32(value, key, problem)) return key;
  if (value == "#") return 10;
  if (value == "*") return 11;
  return 0;
}

void CRestCallState::serialize(ITextSerializer& serializer) const {
  serializer.write("Action", Action);
  serializer.write("DeviceEvent", DeviceEvent);
  serializer.write("CallSource", CallSource);
  // The nested record is passed through its ITextSerializable base and shares ownership with this
  // object; it is not copied.
  serializer.write("CallId", std::shared_ptr<ITextSerializable>(CallId));
  serializer.write("DialedKey", DialedKey);
}

// Source is cut to at most 127 UTF-16 units, or 126 when the limit would split a surrogate pair.
// SessionId is shortened separately, with a limit of 63 given to the UTF-8 helper.
CRestCallInfo::CRestCallInfo(std::int32_t callId, std::string_view sessionId, std::u16string_view source, bool isActive)
    : CallId(callId), SessionId(Platform::Utf8Prefix(sessionId, 63)), Source(CutWide(source, 127)), IsActive(isActive) {}

void CRestCallInfo::serialize(ITextSerializer& serializer) const {
  serializer.write("CallId", CallId);
  serializer.write("SessionId", SessionId);
  serializer.write("Source", Source);
  serializer.write("IsActive", IsActive);
}

CRestCallManagerState::CRestCallManagerState(bool hasActiveCall, std::int32_t callOnHold,
                                             std::shared_ptr<CallInfoList> calls)
    : HasActiveCall(hasActiveCall), CallOnHold(callOnHold), Calls(calls ? std::move(calls) : std::make_shared<CallInfoList>()) {}

void CRestCallManagerState::serialize(ITextSerializer& serializer) const {
  serializer.write("HasActiveCall", HasActiveCall);
  serializer.write("CallOnHold", CallOnHold);
  // The typed list is converted to a SerializableList on each call, so the output reflects the
  // entries Calls holds at that moment.
  auto calls = std::make_shared<SerializableList>(Calls->begin(), Calls->end());
  serializer.write("Calls", calls);
}

CDeviceEvent::CDeviceEvent(std::string logTypeName, std::int32_t logTypeId, std::string eventName, std::int32_t eventId,
                           std::chrono::system_clock::time_point timestamp, std::int32_t age, std::int32_t order)
    : m_logTypeName(std::move(logTypeName)),
      m_logTypeId(logTypeId),
      m_eventName(std::move(eventName)),
      m_eventId(eventId),
      m_timestamp(timestamp),
      m_age(age),
      m_order(order) {}

// The timestamp is held by the event but not written; a client can place the event in time only
// through Age and Order.
void CDeviceEvent::serialize(ITextSerializer& serializer) const {
  serializer.write("Event_Log_Type_Name", m_logTypeName);
  serializer.write("Event_Log_Type_Id", m_logTypeId);
  serializer.write("Event_Name", m_eventName);
  serializer.write("Event_Id", m_eventId);
  serializer.write("Age", m_age);
  serializer.write("Order", m_order);
}

CDeviceInfo::CDeviceInfo(const DeviceDescription& device) {
  // A device that is not attached leaves every field at its declared default, Uid included,
  // whatever else the description contains.
  if (!device.isAttached) return;
  DevicePath = CutWide(device.devicePath, kDevicePathSize - 1);
  // The digest is taken from the shortened DevicePath, so the path must be set first. Two paths
  // that differ only beyond the cut get the same Uid, and changing the limit would change the Uid
  // of devices with long paths.
  Uid = GetMd5HexWide(DevicePath);
  InternalName = CutWide(device.internalName, kNameSize - 1);
  IsAttached = true;
  ManufacturerName = CutWide(device.manufacturerName, kNameSize - 1);
  ProductId = device.productId;
  ProductName = CutWide(device.productName, kNameSize - 1);
  SerialNumber = CutWide(device.serialNumber, kNameSize - 1);
  VendorId = device.vendorId;
  USBVersionNumber = CutWide(device.usbVersionNumber, kNameSize - 1);
  BaseFirmwareVersion = CutWide(device.baseFirmwareVersion, kFirmwareSize - 1);
  BluetoothFirmwareVersion = CutWide(device.bluetoothFirmwareVersion, kFirmwareSize - 1);
  RemoteFirmwareVersion = CutWide(device.remoteFirmwareVersion, kFirmwareSize - 1);
  // A serial number that the device did not report leaves the field at its default. One that is
  // present becomes 32 hex digits, with leading zeros kept.
  if (device.baseSerialNumber) BaseSerialNumber = HexOf(*device.baseSerialNumber);
  if (device.headsetSerialNumber) HeadsetSerialNumber = HexOf(*device.headsetSerialNumber);
}

// The calls fix the order in which the serializer receives the fields. It differs from the
// constructor's order, for example with the remote firmware ahead of the Bluetooth one, so the two
// lists should not be aligned by copying.
void CDeviceInfo::serialize(ITextSerializer& serializer) const {
  serializer.write("Uid", Uid);
  serializer.write("DevicePath", DevicePath);
  serializer.write("InternalName", InternalName);
  serializer.write("IsAttached", IsAttached);
  serializer.write("ManufacturerName", ManufacturerName);
  serializer.write("ProductId", ProductId);
  serializer.write("ProductName", ProductName);
  serializer.write("SerialNumber", SerialNumber);
  serializer.write("VendorId", VendorId);
  serializer.write("USBVersionNumber", USBVersionNumber);
  serializer.write("BaseFirmwareVersion", BaseFirmwareVersion);
  serializer.write("RemoteFirmwareVersion", RemoteFirmwareVersion);
  serializer.write("BluetoothFirmwareVersion", BluetoothFirmwareVersion);
  serializer.write("BaseSerialNumber", BaseSerialNumber);
  serializer.write("HeadsetSerialNumber", HeadsetSerialNumber);
}

}  // namespace Velmora::Rest
