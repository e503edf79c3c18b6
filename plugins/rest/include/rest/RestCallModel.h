// Call records of the REST service: what clients send as call and contact texts, and what the
// service reports of the runtime's calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rest/TextSerializer.h"

namespace Velmora::Rest {

// Results of the populate operations.
inline constexpr std::int32_t kPopulateOk = 0;
inline constexpr std::int32_t kPopulateInvalid = 2;

// A call id as clients give it ({"Id":"12","ConferenceId":"0","InConference":"true"}).
class CRestCall final : public ITextSerializable {
 public:
  std::int32_t getId() const { return Id; }
  void setId(std::int32_t id) { Id = id; }
  std::int32_t getConferenceId() const { return ConferenceId; }
  void setConferenceId(std::int32_t id) { ConferenceId = id; }
  bool getInConference() const { return InConference; }
  void setInConference(bool inConference) { InConference = inConference; }

  // Fills the fields present in a JSON object text: ids as strings or integers, InConference as
  // "true"/"false" in any case (or a JSON boolean). Returns kPopulateOk, or kPopulateInvalid
  // (logged) when the text is no JSON object or a value is unusable; the usable values are
  // taken and absent keys leave their fields as they were.
  std::int32_t populateCallFromJsonString(std::string_view text);

  void serialize(ITextSerializer& serializer) const override;

  std::int32_t Id = 0;
  std::int32_t ConferenceId = 0;
  bool InConference = false;
};

// A contact as clients give it, or as the runtime reports it with a call request.
class CRestContact final : public ITextSerializable {
 public:
  const char16_t* getName() const { return Name.c_str(); }
  void setName(const char16_t* text) { Name = Copy(text); }
  const char16_t* getFriendlyName() const { return FriendlyName.c_str(); }
  void setFriendlyName(const char16_t* text) { FriendlyName = Copy(text); }
  std::int32_t getId() const { return Id; }
  void setId(std::int32_t id) { Id = id; }
  const char16_t* getSipUri() const { return SipUri.c_str(); }
  void setSipUri(const char16_t* text) { SipUri = Copy(text); }
  const char16_t* getPhone() const { return Phone.c_str(); }
  void setPhone(const char16_t* text) { Phone = Copy(text); }
  const char16_t* getEmail() const { return Email.c_str(); }
  void setEmail(const char16_t* text) { Email = Copy(text); }
  const char16_t* getWorkPhone() const { return WorkPhone.c_str(); }
  void setWorkPhone(const char16_t* text) { WorkPhone = Copy(text); }
  const char16_t* getMobilePhone() const { return MobilePhone.c_str(); }
  void setMobilePhone(const char16_t* text) { MobilePhone = Copy(text); }
  const char16_t* getHomePhone() const { return HomePhone.c_str(); }
  void setHomePhone(const char16_t* text) { HomePhone = Copy(text); }

  // Replaces every text field with the JSON object's value (UTF-8; absent or null keys give
  // the empty text; numbers and booleans their text) and reads "Id" when present. An empty text
  // empties every text field. Returns kPopulateOk, or kPopulateInvalid (logged) when the text
  // is no JSON object or a value is unusable.
  std::int32_t populateContactFromJsonString(std::string_view text);

  void serialize(ITextSerializer& serializer) const override;

  std::u16string Name;
  std::u16string FriendlyName;
  std::int32_t Id = 0;
  std::u16string SipUri;
  std::u16string Phone;
  std::u16string Email;
  std::u16string WorkPhone;
  std::u16string MobilePhone;
  std::u16string HomePhone;

 private:
  static std::u16string Copy(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }
};

// The values of one runtime call event that the service reports.
struct CallStateValues {
  std::int32_t action = 0;       // the call state
  std::int32_t deviceEvent = 0;
  std::u16string callSource;
  std::int32_t callId = 0;
  std::int32_t conferenceId = 0;
  bool inConference = false;
  std::int32_t propertyCount = 0;  // call properties of the event; only the first one is read
  std::string firstPropertyName;
  std::string firstPropertyValue;
};

class CRestCallState final : public ITextSerializable {
 public:
  explicit CRestCallState(const CallStateValues& values);

  // The key a "DTMFKey" first property names: its leading number, 10 for "#", 11 for "*", else 0.
  static std::int32_t DialedKeyOf(std::int32_t propertyCount, std::string_view name, std::string_view value);

  void serialize(ITextSerializer& serializer) const override;

  std::int32_t Action = 0;
  std::int32_t DeviceEvent = 0;
  std::u16string CallSource;
  std::shared_ptr<CRestCall> CallId;
  std::int32_t DialedKey = 0;
};

// One call of the runtime's call list.
class CRestCallInfo final : public ITextSerializable {
 public:
  // The session id is cut to 63 bytes and the source to 127 characters, as the runtime's
  // buffers hold them.
  CRestCallInfo(std::int32_t callId, std::string_view sessionId, std::u16string_view source, bool isActive);

  void serialize(ITextSerializer& serializer) const override;

  std::int32_t CallId = 0;
  std::string SessionId;
  std::u16string Source;
  bool IsActive = false;
};

using CallInfoList = std::list<std::shared_ptr<CRestCallInfo>>;

class CRestCallManagerState final : public ITextSerializable {
 public:
  CRestCallManagerState(bool hasActiveCall, std::int32_t callOnHold, std::shared_ptr<CallInfoList> calls);

  void serialize(ITextSerializer& serializer) const override;

  bool HasActiveCall = false;
  std::int32_t CallOnHold = 0;
  std::shared_ptr<CallInfoList> Calls;
};

}  // namespace Velmora::Rest
