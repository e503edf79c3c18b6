/*
 * Copies the runtime's fixed-size call records into the objects that the REST service serializes
 * into replies. FieldText bounds a text by its array, and both converters build a fresh object, so
 * the result stays valid once the record is gone. CUserPlugin's pop operations run them on the
 * queued records.
 */
#include "rest/RuntimeRecords.h"

#include <cstring>
#include <string>

namespace Velmora::Rest {
namespace {

// A runtime record's text field: up to its terminator, never past the field.
template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != u'\0') ++length;
  // A field without a terminator gives its full N characters: with N = 4, {a, b, 0, x} yields
  // length 2 and {a, b, c, d} yields 4.
  return std::u16string(field, length);
}

template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

std::shared_ptr<CRestContact> ContactFromRequest(const CallRequestEventArgs& request) {
  auto contact = std::make_shared<CRestContact>();
  contact->Name = FieldText(request.name);
  contact->FriendlyName = FieldText(request.friendlyName);
  contact->Id = request.id;
  contact->SipUri = FieldText(request.sipUri);
  contact->Phone = FieldText(request.phone);
  contact->WorkPhone = FieldText(request.workPhone);
  contact->MobilePhone = FieldText(request.mobilePhone);
  contact->HomePhone = FieldText(request.homePhone);
  contact->Email = FieldText(request.email);
  return contact;
}

std::shared_ptr<CRestCallState> CallStateFromEvent(const CallStateEventArgs& event) {
  CallStateValues values;
  values.action = event.callState;
  values.deviceEvent = event.deviceEvent;
  values.callSource = FieldText(event.callSource);
  values.callId = event.callId;
  values.conferenceId = event.conferenceId;
  values.inConference = event.inConference != 0;
  values.propertyCount = event.propertyCount;
  // Just the first property's texts are carried over, while propertyCount keeps the number that
  // came with the event.
  values.firstPropertyName = FieldText(event.properties[0].name);
  values.firstPropertyValue = FieldText(event.properties[0].value);
  return std::make_shared<CRestCallState>(values);
}

}  // namespace Velmora::Rest
