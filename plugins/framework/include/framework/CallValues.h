// The call and contact values the plug-ins hand to the runtime's call command. A caller builds
// them for one ICallCommand operation and destroys them when it returns; the runtime reads them
// during the call only.
#pragma once

#include <cstdint>
#include <string>

#include "trillo/Session.h"

namespace Velmora {

class CallID : public ICall {
 public:
  // Conference id 0, not in a conference.
  explicit CallID(std::int32_t callId) : id(callId) {}

  int getId() override { return id; }
  void setId(int value) override { id = value; }
  int getConferenceId() override { return conferenceId; }
  void setConferenceId(int value) override { conferenceId = value; }
  bool getInConference() override { return inConference; }
  void setInConference(bool value) override { inConference = value; }
  ~CallID() override = default;

 private:
  std::int32_t id;
  std::int32_t conferenceId = 0;
  bool inConference = false;
};

// Text getters answer the object's own zero-terminated copy (never null); setters copy the whole
// text, a null pointer as the empty text.
class Contact : public IContact {
 public:
  Contact() = default;
  // From a dial request: each text up to its first zero and never beyond its field.
  explicit Contact(const CallRequestEventArgs& request);

  const char16_t* getName() override { return name.c_str(); }
  void setName(const char16_t* text) override { Assign(name, text); }
  const char16_t* getFriendlyName() override { return friendlyName.c_str(); }
  void setFriendlyName(const char16_t* text) override { Assign(friendlyName, text); }
  int getId() override { return id; }
  void setId(int value) override { id = value; }
  const char16_t* getSipUri() override { return sipUri.c_str(); }
  void setSipUri(const char16_t* text) override { Assign(sipUri, text); }
  const char16_t* getPhone() override { return phone.c_str(); }
  void setPhone(const char16_t* text) override { Assign(phone, text); }
  const char16_t* getEmail() override { return email.c_str(); }
  void setEmail(const char16_t* text) override { Assign(email, text); }
  const char16_t* getWorkPhone() override { return workPhone.c_str(); }
  void setWorkPhone(const char16_t* text) override { Assign(workPhone, text); }
  const char16_t* getMobilePhone() override { return mobilePhone.c_str(); }
  void setMobilePhone(const char16_t* text) override { Assign(mobilePhone, text); }
  const char16_t* getHomePhone() override { return homePhone.c_str(); }
  void setHomePhone(const char16_t* text) override { Assign(homePhone, text); }
  ~Contact() override = default;

 private:
  static void Assign(std::u16string& field, const char16_t* text) { field = text != nullptr ? text : u""; }

  std::int32_t id = 0;
  std::u16string name;
  std::u16string friendlyName;
  std::u16string sipUri;
  std::u16string email;
  std::u16string phone;
  std::u16string workPhone;
  std::u16string mobilePhone;
  std::u16string homePhone;
};

}  // namespace Velmora
