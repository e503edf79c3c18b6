// The call, contact, call-information and call-manager-state objects: a call as a client describes
// it, a COM view of a contact the plug-in owns, and views of the runtime's call information and
// call-manager state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ObjectSupport.h"
#include "framework/CallValues.h"

namespace Velmora::ComBridge {

class CCOMCall final : public Com::ComObject<CCOMCall, Com::DispatchImpl<CCOMCall, ICOMCall>> {
 public:
  CCOMCall() = default;
  CCOMCall(std::int32_t id, std::int32_t conferenceId, bool inConference)
      : m_id(id), m_conferenceId(conferenceId), m_inConference(inConference) {}

  HRESULT get_Id(LONG* value) override;
  HRESULT put_Id(LONG value) override;
  HRESULT get_ConferenceId(LONG* value) override;
  HRESULT put_ConferenceId(LONG value) override;
  HRESULT get_InConference(VARIANT_BOOL* value) override;
  HRESULT put_InConference(VARIANT_BOOL value) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMCall>& Handlers();

 private:
  std::atomic<std::int32_t> m_id{0};
  std::atomic<std::int32_t> m_conferenceId{0};
  std::atomic<bool> m_inConference{false};
};

// Holds the contact it was made with (a call request's); one a client made holds none and answers
// E_FAIL to every member.
class CCOMContact final : public Com::ComObject<CCOMContact, Com::DispatchImpl<CCOMContact, ICOMContact>> {
 public:
  CCOMContact() = default;
  explicit CCOMContact(std::unique_ptr<Contact> contact) : m_contact(std::move(contact)) {}

  HRESULT get_Name(BSTR* value) override;
  HRESULT put_Name(BSTR value) override;
  HRESULT get_FriendlyName(BSTR* value) override;
  HRESULT put_FriendlyName(BSTR value) override;
  HRESULT get_Id(LONG* value) override;
  HRESULT put_Id(LONG value) override;
  HRESULT get_SipUri(BSTR* value) override;
  HRESULT put_SipUri(BSTR value) override;
  HRESULT get_Phone(BSTR* value) override;
  HRESULT put_Phone(BSTR value) override;
  HRESULT get_Email(BSTR* value) override;
  HRESULT put_Email(BSTR value) override;
  HRESULT get_WorkPhone(BSTR* value) override;
  HRESULT put_WorkPhone(BSTR value) override;
  HRESULT get_MobilePhone(BSTR* value) override;
  HRESULT put_MobilePhone(BSTR value) override;
  HRESULT get_HomePhone(BSTR* value) override;
  HRESULT put_HomePhone(BSTR value) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMContact>& Handlers();

 private:
  HRESULT GetText(const char16_t* (Contact::*getter)(), BSTR* value);
  HRESULT SetText(void (Contact::*setter)(const char16_t*), BSTR value);

  std::mutex m_lock;  // clients' calls may overlap
  std::unique_ptr<Contact> m_contact;
};

// The runtime's call-manager state as the plug-in keeps it: released (slot 0) when the last view
// of it goes, so call information handed out lives as long as the state it belongs to.
using RuntimeCallState = std::shared_ptr<ICallManagerState>;
RuntimeCallState AdoptCallState(ICallManagerState* state);

struct CallInfoExtTables {
  static const Com::DispInterface& Description();
  static const Com::DispatchMap<class CCOMCallInfo>& Handlers();
};

class CCOMCallInfo final
    : public Com::ComObject<CCOMCallInfo, Com::DispatchImpl<CCOMCallInfo, ICOMCallInfo>,
                            Com::DispatchImpl<CCOMCallInfo, ICOMCallInfoExt, CallInfoExtTables>> {
 public:
  CCOMCallInfo() = default;
  CCOMCallInfo(ICallInfo* info, RuntimeCallState owner) : m_info(info), m_owner(std::move(owner)) {}

  HRESULT get_CallId(LONG* value) override;
  HRESULT get_SessionId(BSTR* value) override;
  HRESULT get_CallSource(BSTR* value) override;
  HRESULT get_CallActive(VARIANT_BOOL* value) override;
  HRESULT get_RingingDuration(double* value) override;
  HRESULT get_AnsweredInSoftphone(VARIANT_BOOL* value) override;
  HRESULT get_IncomingCall(VARIANT_BOOL* value) override;
  HRESULT get_CallDuration(double* value) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMCallInfo>& Handlers();

 private:
  ICallInfoExt* Ext() const;

  ICallInfo* m_info = nullptr;
  RuntimeCallState m_owner;
};

struct CallManagerStateExtTables {
  static const Com::DispInterface& Description();
  static const Com::DispatchMap<class CCOMCallManagerState>& Handlers();
};

class CCOMCallManagerState final
    : public Com::ComObject<CCOMCallManagerState, Com::DispatchImpl<CCOMCallManagerState, ICOMCallManagerState>,
                            Com::DispatchImpl<CCOMCallManagerState, ICOMCallManagerStateExt, CallManagerStateExtTables>> {
 public:
  CCOMCallManagerState() = default;
  explicit CCOMCallManagerState(RuntimeCallState state) : m_state(std::move(state)) {}

  HRESULT get_HasActiveCall(VARIANT_BOOL* value) override;
  HRESULT get_NumberOfHoldCalls(std::int16_t* value) override;
  HRESULT get_Calls(SAFEARRAY** value) override;
  HRESULT GetCallById(LONG callId, IDispatch** info) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMCallManagerState>& Handlers();

 private:
  RuntimeCallState m_state;
};

}  // namespace Velmora::ComBridge
